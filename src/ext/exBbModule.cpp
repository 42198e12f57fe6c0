// The BitBlt module: loading a transfer from the image's BitBlt and Form
// objects, copyBits with every depth, pixel order, colour map and rule,
// the raw-memory transfer and the export table through which the image
// reaches these functions.  Loading checks every slot it reads and fails
// with the line of the check.
#include "ext/exBbModule.h"

#include "ext/exBbState.h"
#include "ext/exNamedVars.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"

#include <cmath>
#include <cstdint>
#include <cstring>

// ---- Numeric slots ----------------------------------------------------------
constexpr double maxTruncatedFloat = 2147480000.0;

// The two modes fail at different lines: 2311 and 2315 when nil is refused, 2347 and 2351 when it
// is allowed.
int fetchIntegerOrTruncFloat(oop o, int index, bool nilAllowed, int nilValue) {
  oop v = objSlot(o, q32(index));
  if (oopIsInt(v)) return oopIntVal(v);
  if (nilAllowed && v == nilOop()) return nilValue;
  int typeLine = nilAllowed ? 2347 : 2311, rangeLine = nilAllowed ? 2351 : 2315;
  if (!oopIsObj(v) || objHasPtrs(v)) bbFail(typeLine);
  double value;
  oop cls = objClass(v);
  if (cls == sysOop(floatClassX) && objDataSize(v) >= 4) {
    float f;
    memcpy(&f, objBytePtr(v), 4);
    value = f;
  } else if (cls == sysOop(doubleClassX) && objDataSize(v) >= 8) {
    memcpy(&value, objBytePtr(v), 8);
  } else {
    bbFail(typeLine);
  }
  // Negated so that a NaN, which fails both comparisons, is refused too. The bound lies a little
  // under 2^31, so the conversion to int below cannot overflow.
  if (!(value >= -maxTruncatedFloat && value <= maxTruncatedFloat)) bbFail(rangeLine);
  return int(std::trunc(value));
}

// ---- Forms ------------------------------------------------------------------
struct FormLines {
  // The failure line of each check in loadForm. A zero in immutable switches that check off.
  int notForm, width, height, negative, depth, character, surface, immutable, bits;
};
static const FormLines destLines = {2506, 2515, 2521, 2523, 2531, 2536, 3597, 2548, 2555};
// A source is only read, so its bits may lie in an immutable object; a destination's may not.
static const FormLines sourceLines = {2574, 2583, 2589, 2591, 2599, 2604, 3616, 0, 2619};

static bool isSupportedDepth(int depth) {
  return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16 || depth == 32;
}

static int intSlot(oop o, int index, int line) {
  oop v = objSlot(o, q32(index));
  if (!oopIsInt(v)) bbFail(line);
  return oopIntVal(v);
}

struct LoadedForm {
  q32 bits;
  int pitch, width, height, depth, ppw, msb;
};

// Describes the bitmap without touching bb; the two callers copy the result there. Six slots are
// required because those callers go on to read slot 5.
static LoadedForm loadForm(oop form, const FormLines &lines) {
  if (!oopIsObj(form) || !objHasPtrs(form) || objOopDataSlots(form) < 6) bbFail(lines.notForm);
  LoadedForm f;
  f.width = intSlot(form, 1, lines.width);
  f.height = intSlot(form, 2, lines.height);
  if (f.width < 0 || f.height < 0) bbFail(lines.negative);
  int depth = intSlot(form, 4, lines.depth);
  // The sign of the depth carries the pixel order: 8 is most significant pixel first, -8 the same
  // depth least significant first. Depth 0 is refused before it can reach the division below.
  f.msb = depth > 0;
  f.depth = depth < 0 ? -depth : depth;
  if (!isSupportedDepth(f.depth)) bbFail(lines.depth);
  oop bits = objSlot(form, 0);
  if (oopIsChar(bits)) bbFail(lines.character);
  if (oopIsInt(bits)) bbFail(lines.surface);
  if (lines.immutable && oopIsImmutable(bits)) bbFail(lines.immutable);
  f.ppw = 32 / f.depth;
  // Rows are padded to whole words: 10 pixels at depth 8 are 4 to a word, so they take (10 + 3) /
  // 4 = 3 words, a pitch of 12 bytes.
  f.pitch = 4 * ((f.width + f.ppw - 1) / f.ppw);
  if (!oopIsObj(bits) || objHasPtrs(bits) || objDataSize(bits) != q32(f.pitch) * q32(f.height)) bbFail(lines.bits);
  f.bits = objDataPtr(bits);
  return f;
}

// Must run before the width, height and clip slots are fetched, since nil there falls back to
// destWidth or destHeight.
static void loadDestForm(oop form) {
  LoadedForm f = loadForm(form, destLines);
  bb.destForm = form, bb.destBits = f.bits, bb.destPitch = f.pitch, bb.destWidth = f.width;
  bb.destHeight = f.height, bb.destDepth = f.depth, bb.destPPW = f.ppw, bb.destMSB = f.msb;
  bb.dstCmFlags = loadColorMapFromintoCLUTshiftsmasks(objSlot(form, 5), dstCm);
}

static void loadSourceForm(oop form) {
  LoadedForm f = loadForm(form, sourceLines);
  bb.sourceForm = form, bb.sourceBits = f.bits, bb.sourcePitch = f.pitch, bb.sourceWidth = f.width;
  bb.sourceHeight = f.height, bb.sourceDepth = f.depth, bb.sourcePPW = f.ppw, bb.sourceMSB = f.msb;
  bb.sourceBytes = q32(f.pitch) * q32(f.height);
  bb.srcCmFlags = loadColorMapFromintoCLUTshiftsmasks(objSlot(form, 5), srcCm);
}

static void loadHalftoneForm(oop form) {
  if (!oopIsObj(form) || !objHasPtrs(form) || objOopDataSlots(form) < 4) bbFail(2758);
  int height = intSlot(form, 2, 2765);
  if (height < 1) bbFail(2765);
  oop bits = objSlot(form, 0);
  // Rows are single words whatever the form's width and depth, so those are not read, and surplus
  // bits are accepted.
  if (!oopIsObj(bits) || objHasPtrs(bits) || objDataSize(bits) / 4 < q32(height)) bbFail(2767);
  bb.halftoneBase = objDataPtr(bits);
  bb.halftoneHeight = height;
}

// A negative origin moves to 0 and shortens the extent before the far edge is trimmed: with
// destWidth 10, clipX -5 and clipWidth 20 give 15, then 10. A clip wholly outside leaves a zero or
// negative extent, which is not corrected here.
static void limitClipToDestination() {
  if (bb.clipX < 0) bb.clipWidth += bb.clipX, bb.clipX = 0;
  if (bb.clipY < 0) bb.clipHeight += bb.clipY, bb.clipY = 0;
  if (bb.clipX + bb.clipWidth > bb.destWidth) bb.clipWidth = bb.destWidth - bb.clipX;
  if (bb.clipY + bb.clipHeight > bb.destHeight) bb.clipHeight = bb.destHeight - bb.clipY;
}

// Fills bb step by step, and a failed check leaves the fields set so far, so bb holds a complete
// transfer only once this returns.
void loadBitBltFromwarping(oop bbObj, bool warping) {
  bb.bitBltOop = bbObj;
  bb.isWarping = warping;
  if (!oopIsObj(bbObj) || !objHasPtrs(bbObj) || objOopDataSlots(bbObj) < 22) bbFail(2479);
  oop nil = nilOop();
  int rule = intSlot(bbObj, 9, 2479);
  if (!bbRuleExists(rule)) bbFail(2484);
  bb.combinationRule = rule;
  oop sourceFormOop = objSlot(bbObj, 3), halftoneOop = objSlot(bbObj, 6);
  // Rules 0, 5, 10 and 15 skip both forms, so a malformed source or halftone does not fail under
  // them.
  bb.noSource = sourceFormOop == nil || bbRuleIgnoresSource(rule);
  bb.noHalftone = halftoneOop == nil || bbRuleIgnoresSource(rule);
  loadDestForm(objSlot(bbObj, 0));
  bb.destX = fetchIntegerOrTruncFloat(bbObj, 10, true, 0);
  bb.destY = fetchIntegerOrTruncFloat(bbObj, 11, true, 0);
  bb.width = fetchIntegerOrTruncFloat(bbObj, 12, true, bb.destWidth);
  bb.height = fetchIntegerOrTruncFloat(bbObj, 13, true, bb.destHeight);
  // Reset first, so that a transfer without source does not see the origin, map flags or size of
  // an earlier one.
  bb.sourceX = bb.sourceY = 0;
  bb.srcCmFlags = 0;
  bb.sourceBytes = 0;
  bb.sourceForm = nonOop;
  if (!bb.noSource) {
    loadSourceForm(sourceFormOop);
    bb.sourceX = fetchIntegerOrTruncFloat(bbObj, 14, true, 0);
    bb.sourceY = fetchIntegerOrTruncFloat(bbObj, 15, true, 0);
    // Equal depths with matching palettes need no colour conversion under these rules, so both
    // maps are turned off. This has to follow both form loads, which set the flags.
    if (rule <= 16 && bb.sourceDepth == bb.destDepth && palettesMatch()) bb.srcCmFlags = bb.dstCmFlags = 0;
  }
  if (!bb.noHalftone) loadHalftoneForm(halftoneOop);
  bb.clipX = fetchIntegerOrTruncFloat(bbObj, 18, true, 0);
  bb.clipY = fetchIntegerOrTruncFloat(bbObj, 19, true, 0);
  bb.clipWidth = fetchIntegerOrTruncFloat(bbObj, 20, true, bb.destWidth);
  bb.clipHeight = fetchIntegerOrTruncFloat(bbObj, 21, true, bb.destHeight);
  limitClipToDestination();
}

int loadBitBltFrom(oop bbObj) {
  loadBitBltFromwarping(bbObj, false);
  return 1;
}

// ---- copyBits -----------------------------------------------------------------
static bool usesAlphaSourceBlend() {
  // Rule 34 from a 32-bit source has its own loops. A transfer within one form stays on the
  // general path, as does an 8-bit destination without a colour map.
  if (bb.combinationRule != 34 || bb.noSource || bb.sourceDepth != 32 || bb.sourceForm == bb.destForm) return false;
  return bb.destDepth == 32 || bb.destDepth == 16 || (bb.destDepth == 8 && bb.dstCmFlags != 0);
}

// The transfer of the loaded state; [alphaLine] is the failure line of
// rules 30 and 31 without a constant alpha.
static void copyBitsFailingAt(int alphaLine) {
  // Cleared ahead of the early return, so rule 32 answers 0 when clipping leaves nothing.
  bb.bitCount = 0;
  clipRange();
  if (bb.bbW <= 0 || bb.bbH <= 0) return;
  if (usesAlphaSourceBlend()) {
    if (bb.destDepth == 32) alphaSourceBlendBits32();
    else if (bb.destDepth == 16) alphaSourceBlendBits16();
    else alphaSourceBlendBits8();
    return;
  }
  // Tested after clipping, so an empty transfer does not fail for want of an alpha.
  if ((bb.combinationRule == 30 || bb.combinationRule == 31) && (bb.sourceAlpha < 0 || bb.sourceAlpha > 255))
    bbFail(alphaLine);
  copyLoopSetUp();
  copyLoopDispatch();
}

int copyBits() {
  copyBitsFailingAt(1574);
  return 0;
}

static oop answerAfterCopy(oop rcvr, int countLine) {
  if (bb.combinationRule != 32) return rcvr;
  if (!fitsSmallInt(bb.bitCount)) bbFail(countLine);
  return oopFromInt(bb.bitCount);
}

oop primitiveCopyBits(oop rcvr) {
  // The load does not set sourceAlpha, so a value left by an earlier translucency call must be
  // cleared here. Rules 30 and 31 then fail unless the clipped area is empty.
  bb.sourceAlpha = -1;
  loadBitBltFrom(rcvr);
  copyBits();
  return answerAfterCopy(rcvr, 3244);
}

oop primitiveCopyBitstranslucency(oop rcvr, oop translucencyOop) {
  if (!oopIsInt(translucencyOop)) bbFail(3254);
  int alpha = oopIntVal(translucencyOop);
  if (alpha < 0 || alpha > 255) bbFail(3256);
  bb.sourceAlpha = alpha;
  loadBitBltFrom(rcvr);
  copyBits();
  return answerAfterCopy(rcvr, 3263);
}

// stopX is exclusive: 10 to 15 gives a width of 5. Height, sourceY, rule and clip are used as they
// stand in bb, so a load must have come first.
int copyBitsFromtoat(int startX, int stopX, int yValue) {
  bb.destX = startX, bb.destY = yValue, bb.sourceX = startX, bb.width = stopX - startX;
  copyBits();
  return 0;
}

// ---- Raw memory ---------------------------------------------------------------
static void describeRawBitmap(q32 bits, int stride, int height, bool asSource) {
  // The width is the full stride at one bit a pixel: a stride of 2 words is 8 bytes and 64 pixels.
  // The address doubles as the form's identity.
  if (asSource) {
    bb.sourceForm = bits, bb.sourceBits = bits, bb.sourcePitch = 4 * stride, bb.sourceWidth = 32 * stride;
    bb.sourceHeight = height, bb.sourceDepth = 1, bb.sourcePPW = 32, bb.sourceMSB = 1;
    bb.sourceBytes = q32(bb.sourcePitch) * q32(height);
  } else {
    bb.destForm = bits, bb.destBits = bits, bb.destPitch = 4 * stride, bb.destWidth = 32 * stride;
    bb.destHeight = height, bb.destDepth = 1, bb.destPPW = 32, bb.destMSB = 1;
  }
}

q32 sourceBLTstridedeststridedxdysxsywhruledoTile(q32 sourceBitsArg, int sourceStride, q32 destBitsArg,
                                                  int destStride, int dxArg, int dyArg, int sxArg, int syArg,
                                                  int w, int h, int r, int doTile) {
  if (w < 0 || h < 0) return sourceBitsArg;
  // A rule without a function transfers nothing.
  if (!bbRuleExists(r)) return 0;
  // No bitmap height is passed in, so the bitmap is taken to end where the rectangle does: dyArg 4
  // and h 10 give 14 rows, which the caller must have in memory.
  describeRawBitmap(destBitsArg, destStride, dyArg + h, false);
  bb.combinationRule = r;
  bb.sourceAlpha = -1;
  bb.destX = dxArg, bb.destY = dyArg, bb.width = w, bb.height = h;
  bb.clipX = dxArg, bb.clipY = dyArg, bb.clipWidth = w, bb.clipHeight = h;
  bb.srcCmFlags = bb.dstCmFlags = 0;
  bb.sourceX = bb.sourceY = 0;
  bb.sourceBytes = 0;
  bb.sourceForm = 0;
  // A tile goes in as the halftone, one word for each of its 32 rows, so sourceStride, sxArg and
  // syArg are not used for it.
  if (doTile) {
    bb.noSource = 1;
    bb.noHalftone = bbRuleIgnoresSource(r);
    bb.halftoneBase = sourceBitsArg, bb.halftoneHeight = 32;
  } else {
    bb.noSource = bbRuleIgnoresSource(r);
    bb.noHalftone = 1;
    describeRawBitmap(sourceBitsArg, sourceStride, syArg + h, true);
    bb.sourceX = sxArg, bb.sourceY = syArg;
  }
  copyBitsFailingAt(3947);
  return 0;
}

// ---- The module's identity and exports -------------------------------------------
static const char moduleName[] = "BitBltPlugin";
static bool surfaceFunctionsLoaded;

const char *getModuleName() { return "BitBltPlugin September 14, 2004 (i)"; }
int initialiseModule() { return 1; }
int moduleUnloaded(const char *aModuleName) {
  if (strcmp(aModuleName, "SurfacePlugin") == 0) surfaceFunctionsLoaded = false;
  return 0;
}

// The table holds 32-bit addresses, so the functions and strings must lie below 4 GB; higher
// address bits would be dropped.
template <class T> static q32 addressOf(T *p) { return q32(reinterpret_cast<uintptr_t>(p)); }
#define BB_EXPORT(fn, count) {addressOf(moduleName), addressOf(#fn), addressOf(fn), q32(count)}
// Each count is one less than the function's C++ parameters: primitiveCopyBitstranslucency takes
// two and has 1, copyBits takes none and has -1. Another entry needs a larger size here and in the
// header.
HOST_PRIVATE BbExport BitBltPlugin_exports[13] = {
    BB_EXPORT(getModuleName, -1),
    BB_EXPORT(initialiseModule, -1),
    BB_EXPORT(copyBitsFromtoat, 2),
    BB_EXPORT(primitiveCopyBits, 0),
    BB_EXPORT(primitiveDisplayStringstringfromtomapxTablekern, 6),
    BB_EXPORT(copyBits, -1),
    BB_EXPORT(sourceBLTstridedeststridedxdysxsywhruledoTile, 11),
    BB_EXPORT(primitiveWarpBitssmoothing, 1),
    BB_EXPORT(primitiveCopyBitstranslucency, 1),
    BB_EXPORT(loadBitBltFrom, 0),
    BB_EXPORT(primitiveDrawLoopXY, 2),
    BB_EXPORT(moduleUnloaded, 0),
    {0, 0, 0, 0},
};
#undef BB_EXPORT

// A second call adds nothing, because the name is looked up first. The length passed leaves out
// the terminating zero: 12 for this name.
void registerBitBltModule() {
  if (findRegisteredNamedObject(moduleName) == nullptr)
    addRegisteredNamedObject({moduleName, BitBltPlugin_exports, nullptr, int(sizeof moduleName - 1), 10, 0});
}
