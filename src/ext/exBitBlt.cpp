// The copy engine for bitmaps of equal depth (clipping, edge masks,
// direction, skew and the word loops) and the two byte-bitmap primitives
// that drive it on 1-bit bitmaps.  No entry reads or writes outside the
// bitmaps it was given: source words wholly outside the source read as 0.
#include "ext/exBitBlt.h"

#include "ext/exBbModule.h"
#include "ext/exBbState.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "prim/prCApi.h"
#include "prim/prUserApi.h"
#include "tran/nmPrimTable.h"

#include <algorithm>

// Moves rectangles of pixels between bitmaps a 32-bit word at a time, with the whole transfer
// described by the one shared state bb. A transfer runs in a fixed order: clipRange derives the
// visible rectangle, copyLoopSetUp derives masks, word count, direction and addresses, and
// copyLoopDispatch picks the loop. The loops use up sourceIndex and destIndex, so both must be
// computed again before another transfer. The byte-bitmap primitives check their arguments, fill
// bb themselves and then take the same path. Because bb is shared, a value left by an earlier load
// stays until it is overwritten.
BitBltState bb;

// Entry n has the low n bits set. The table reaches 32, a width for which (1 << n) - 1 would be an
// undefined shift.
const q32 maskTable[33] = {
    0x0,       0x1,       0x3,       0x7,        0xF,        0x1F,       0x3F,       0x7F,      0xFF,
    0x1FF,     0x3FF,     0x7FF,     0xFFF,      0x1FFF,     0x3FFF,     0x7FFF,     0xFFFF,    0x1FFFF,
    0x3FFFF,   0x7FFFF,   0xFFFFF,   0x1FFFFF,   0x3FFFFF,   0x7FFFFF,   0xFFFFFF,   0x1FFFFFF, 0x3FFFFFF,
    0x7FFFFFF, 0xFFFFFFF, 0x1FFFFFFF, 0x3FFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF};

// Does not return, which is why callers go on to use a value right after its check without an else
// branch.
void bbFail(int line) { UPFailPrimitiveAtLine(line); }

// ---- Clipping ---------------------------------------------------------------
static void clipAxis(int dest, int source, int extent, int clip, int clipExtent, int &d, int &s, int &n) {
  // Example: dest 2, source 0, extent 10, clip 5, clipExtent 4 gives s = 3, d = 5, n = 7, and the
  // cut at the far end brings n to 4. Without overlap n comes out zero or negative, so callers
  // must test it before copying.
  if (dest < clip) {
    s = source + (clip - dest);
    n = extent - (clip - dest);
    d = clip;
  } else {
    s = source;
    n = extent;
    d = dest;
  }
  if (d + n > clip + clipExtent) n -= d + n - (clip + clipExtent);
}

// What is cut from the front of the source moves the destination by as much. With s = -2, d = 10,
// n = 8 and a source extent of 5, d becomes 12, n becomes 6 and then 5.
static void clipToSource(int &s, int &d, int &n, int sourceExtent) {
  if (s < 0) {
    d -= s;
    n += s;
    s = 0;
  }
  if (s + n > sourceExtent) n -= s + n - sourceExtent;
}

// Reads the requested rectangle and writes only the derived fields, so a caller can move destX or
// destY and clip again from the same load.
void clipRange() {
  clipAxis(bb.destX, bb.sourceX, bb.width, bb.clipX, bb.clipWidth, bb.dx, bb.sx, bb.bbW);
  clipAxis(bb.destY, bb.sourceY, bb.height, bb.clipY, bb.clipHeight, bb.dy, bb.sy, bb.bbH);
  // Without a source the source extents may be left from an earlier load and must not cut the
  // rectangle.
  if (bb.noSource) return;
  clipToSource(bb.sx, bb.dx, bb.bbW, bb.sourceWidth);
  clipToSource(bb.sy, bb.dy, bb.bbH, bb.sourceHeight);
}

// ---- Masks, addresses, direction, skew ----------------------------------
static void computeDestAddresses() {
  bb.destIndex = bb.destBits + q32(bb.dy * bb.destPitch) + 4 * q32(bb.dx / bb.destPPW);
  // The loops have already moved past nWords words when they add this. With a pitch of 40 and 3
  // words it is 28 going down, -52 going up, and 52 when the words run right to left.
  bb.destDelta = bb.destPitch * bb.vDir - 4 * bb.nWords * bb.hDir;
}

// Needs bbW of at least 1. Example at depth 1, MSB order, dx = 5, bbW = 40: startBits is 27 and
// endBits 13, so mask1 is 0x07FFFFFF, mask2 is 0xFFF80000 and nWords is 2.
void copyLoopMasksAndAddresses() {
  int pixPerM1 = bb.destPPW - 1;
  int startBits = bb.destPPW - (bb.dx & pixPerM1);
  int endBits = ((bb.dx + bb.bbW - 1) & pixPerM1) + 1;
  if (bb.destMSB) {
    bb.mask1 = shiftBy(~0u, -(32 - startBits * bb.destDepth));
    bb.mask2 = shiftBy(~0u, 32 - endBits * bb.destDepth);
  } else {
    bb.mask1 = shiftBy(~0u, 32 - startBits * bb.destDepth);
    bb.mask2 = shiftBy(~0u, -(32 - endBits * bb.destDepth));
  }
  // Both ends fall in one word, so the masks are intersected. With dx = 5 and bbW = 3 at depth 1,
  // MSB order, 0x07FFFFFF and 0xFF000000 leave 0x07000000, three pixels.
  if (bb.bbW < startBits) {
    bb.mask1 &= bb.mask2;
    bb.mask2 = 0;
    bb.nWords = 1;
  } else {
    bb.nWords = (bb.bbW - startBits + pixPerM1) / bb.destPPW + 1;
  }
  // Each set-up starts left to right and top to bottom; chooseDirection may then reverse one of
  // the two.
  bb.hDir = bb.vDir = 1;
  computeDestAddresses();
}

// Within one bitmap, source words must be read before the copy overwrites them. A move down
// therefore runs bottom up, and a move right on the same rows runs right to left.
static void chooseDirection() {
  if (bb.noSource || bb.sourceForm != bb.destForm || bb.dy < bb.sy) return;
  if (bb.dy > bb.sy) {
    bb.vDir = -1;
    bb.sy += bb.bbH - 1;
    bb.dy += bb.bbH - 1;
  } else if (bb.dx > bb.sx) {
    bb.hDir = -1;
    bb.sx += bb.bbW - 1;
    bb.dx += bb.bbW - 1;
    // Going leftward, the first word written is the right edge, so the masks change places. A
    // single word keeps its combined mask in mask1.
    if (bb.nWords > 1) std::swap(bb.mask1, bb.mask2);
  }
  computeDestAddresses();
}

// Finds how far source pixels must shift to line up with the destination, and whether the first
// destination word needs two source words. Example at depth 1, MSB order, sx = 10, dx = 4, bbW =
// 40: the first word takes 28 pixels, 10 + 28 passes 31, so preload is set and the skew of 6
// becomes -26.
static void computeSkewAndPreload() {
  int pixPerM1 = bb.destPPW - 1;
  int sxLow = bb.sx & pixPerM1, dxLow = bb.dx & pixPerM1;
  if (bb.hDir > 0) {
    int dWid = std::min(bb.bbW, bb.destPPW - dxLow);
    bb.preload = sxLow + dWid > pixPerM1;
  } else {
    int dWid = std::min(bb.bbW, dxLow + 1);
    bb.preload = sxLow - dWid + 1 < 0;
  }
  bb.skew = (bb.destMSB ? sxLow - dxLow : dxLow - sxLow) * bb.destDepth;
  // Equal alignment with preload turns 0 into -32, which Skewer handles as a case of its own.
  if (bb.preload) bb.skew += bb.skew < 0 ? 32 : -32;
  bb.sourceIndex = bb.sourceBits + q32(bb.sy * bb.sourcePitch) + 4 * q32(bb.sx / (32 / bb.sourceDepth));
  // A row reads nWords source words plus the preloaded one, and both are taken back here.
  bb.sourceDelta = bb.sourcePitch * bb.vDir - 4 * bb.nWords * bb.hDir - (bb.preload ? 4 * bb.hDir : 0);
}

// The order matters: chooseDirection swaps the masks and uses the word count that the first call
// computes.
void copyLoopSetUp() {
  copyLoopMasksAndAddresses();
  chooseDirection();
}

// Whole words can be copied only when no pixel needs a change of depth, order within the word, or
// colour.
static bool usesWordLoop() {
  return bb.sourceDepth == bb.destDepth && bb.sourceMSB == bb.destMSB && bb.srcCmFlags == 0;
}

void copyLoopDispatch() {
  if (bb.noSource) {
    copyLoopNoSource();
  } else if (usesWordLoop()) {
    computeSkewAndPreload();
    copyLoop();
  } else {
    copyLoopPixMap();
  }
}

// ---- The word loops ---------------------------------------------------------
namespace {
// Aligns source words to destination words.
struct Skewer {
  // The two shifts have opposite signs and differ by 32; positive moves left and negative right.
  // The masks are complements, so each bit of the result comes from exactly one of the two words.
  int skew, unskew;
  q32 skewMask, notSkewMask;
  explicit Skewer(int s) {
    // Everything comes from the previous word. Without this case, the next branch would shift by
    // 32, which is undefined.
    if (s == -32) {
      skew = 0, unskew = 0, skewMask = 0;
    } else if (s < 0) {
      // For s = -26 the previous word moves left 6 and supplies the upper 26 bits, and the top 6
      // bits of the current word fill the low end.
      skew = s, unskew = s + 32, skewMask = ~0u << -s;
    } else if (s > 0) {
      skew = s, unskew = s - 32, skewMask = ~0u >> s;
    } else {
      skew = 0, unskew = 0, skewMask = ~0u;
    }
    notSkewMask = ~skewMask;
  }
  q32 word(q32 previous, q32 current) const {
    return shiftBy(previous & notSkewMask, unskew) | shiftBy(current & skewMask, skew);
  }
};
}  // namespace

// Bits outside the mask keep their old destination value. bb.destMask is set before the call to f,
// so a rule function that consults it sees the mask of this word.
static inline void combineMasked(q32 addr, BbRuleFn f, q32 source, q32 mask) {
  bb.destMask = mask;
  q32 d = dstLongAt(addr);
  dstLongAtput(addr, (mask & f(source, d)) | (~mask & d));
}

// Middle words are written whole, so no mask is merged. The count nWords - 2 may be -1 or 0, and
// then the loops do nothing. previous is passed by reference because the last word of the row
// still needs it.
static void copyMiddleWords(const Skewer &sk, BbRuleFn f, q32 halftoneWord, q32 &previous, int hInc) {
  int n = bb.nWords - 2;
  // Rule 3 stores the source as it is, so aligned words under a full halftone need neither
  // shifting nor a read of the destination.
  if (bb.combinationRule == 3 && sk.skew == 0 && halftoneWord == ~0u) {
    // Aligned leftward copies have no preload, so each word is read and stored directly. Aligned
    // rightward copies this wide run one word ahead, which is why the other branch stores previous
    // before reading on.
    if (bb.hDir < 0) {
      for (int i = 0; i < n; ++i, bb.sourceIndex += hInc, bb.destIndex += hInc)
        dstLongAtput(bb.destIndex, srcLongAt(bb.sourceIndex));
    } else {
      for (int i = 0; i < n; ++i, bb.sourceIndex += hInc, bb.destIndex += hInc) {
        dstLongAtput(bb.destIndex, previous);
        previous = srcLongAt(bb.sourceIndex);
      }
    }
    return;
  }
  for (int i = 0; i < n; ++i, bb.destIndex += hInc) {
    q32 current = srcLongAt(bb.sourceIndex);
    bb.sourceIndex += hInc;
    q32 s = sk.word(previous, current) & halftoneWord;
    previous = current;
    dstLongAtput(bb.destIndex, bb.combinationRule == 3 ? s : f(s, dstLongAt(bb.destIndex)));
  }
}

// Expects the masks, addresses, skew and deltas to be ready. Each row handles a masked first word,
// whole middle words and a masked last word.
void copyLoop() {
  BbRuleFn f = opTable[bb.combinationRule + 1];
  int hInc = 4 * bb.hDir;
  Skewer sk(bb.skew);
  // A local row count: the loaded height must survive for the next
  // transfer of the same load (line drawing, strings).
  int rows = bb.noHalftone || bb.halftoneHeight == 1 ? 0 : bb.halftoneHeight;
  q32 halftoneWord = bb.noHalftone ? ~0u : halftoneAt(0);
  int y = bb.dy;
  for (int row = 0; row < bb.bbH; ++row) {
    if (rows != 0) {
      // y is the destination row itself and follows vDir, so the pattern stays in place on the
      // bitmap even when rows are copied bottom up.
      halftoneWord = halftoneAt(floorMod(y, rows));
      y += bb.vDir;
    }
    q32 previous = 0;
    if (bb.preload) {
      previous = srcLongAt(bb.sourceIndex);
      bb.sourceIndex += hInc;
    }
    q32 current = srcLongAt(bb.sourceIndex);
    bb.sourceIndex += hInc;
    combineMasked(bb.destIndex, f, sk.word(previous, current) & halftoneWord, bb.mask1);
    previous = current;
    bb.destIndex += hInc;
    bb.destMask = ~0u;
    copyMiddleWords(sk, f, halftoneWord, previous, hInc);
    // With a single word, mask1 has already covered both edges.
    if (bb.nWords > 1) {
      current = srcLongAt(bb.sourceIndex);
      bb.sourceIndex += hInc;
      combineMasked(bb.destIndex, f, sk.word(previous, current) & halftoneWord, bb.mask2);
      bb.destIndex += hInc;
    }
    bb.sourceIndex += bb.sourceDelta;
    bb.destIndex += bb.destDelta;
  }
}

// Always runs left to right and top to bottom, since chooseDirection leaves the direction alone
// without a source; hence the fixed step of 4 and the row dy + row. The halftone word, or all ones
// without a halftone, stands in for the source.
void copyLoopNoSource() {
  BbRuleFn f = opTable[bb.combinationRule + 1];
  for (int row = 0; row < bb.bbH; ++row) {
    q32 halftoneWord = bb.noHalftone ? ~0u : halftoneAt(floorMod(bb.dy + row, bb.halftoneHeight));
    combineMasked(bb.destIndex, f, halftoneWord, bb.mask1);
    bb.destIndex += 4;
    bb.destMask = ~0u;
    for (int i = 0; i < bb.nWords - 2; ++i, bb.destIndex += 4)
      dstLongAtput(bb.destIndex, bb.combinationRule == 3 ? halftoneWord : f(halftoneWord, dstLongAt(bb.destIndex)));
    if (bb.nWords > 1) {
      combineMasked(bb.destIndex, f, halftoneWord, bb.mask2);
      bb.destIndex += 4;
    }
    bb.destIndex += bb.destDelta;
  }
}

// ---- The byte-bitmap primitives --------------------------------------------
static bool isNilOrNonPointer(oop o) { return o == nilOop() || isByteObject(o); }

// The line number passed in identifies the argument that failed.
static int intArg(oop o, int line) {
  if (!oopIsInt(o)) bbFail(line);
  return oopIntVal(o);
}

// Rows of a byte bitmap: whole rows of 4 x [stride] bytes.
static int byteBitmapHeight(oop bitmap, int stride) { return int(objDataSize(bitmap) / (4 * q32(stride))); }

// Fixes the format at 1 bit a pixel, 32 pixels a word, MSB first. The height counts whole rows
// only: 100 bytes with a stride of 2 give 12 rows, and the last 4 bytes are not part of the
// bitmap.
static void describeByteBitmap(oop bitmap, int stride, int width, int height, bool asSource) {
  q32 bits = objDataPtr(bitmap);
  if (asSource) {
    bb.sourceForm = bitmap, bb.sourceBits = bits, bb.sourcePitch = 4 * stride;
    bb.sourceWidth = width, bb.sourceHeight = height, bb.sourceDepth = 1, bb.sourcePPW = 32, bb.sourceMSB = 1;
    bb.sourceBytes = q32(bb.sourcePitch) * q32(height);
  } else {
    bb.destForm = bitmap, bb.destBits = bits, bb.destPitch = 4 * stride;
    bb.destWidth = width, bb.destHeight = height, bb.destDepth = 1, bb.destPPW = 32, bb.destMSB = 1;
  }
}

// The checks and set-up of the two primitives, then one transfer.
oop byteArrayCopyBitsstridewidthxysourcestridewidthxyhalftonestridewidthheigthrule(
    oop destByteArrayOop, oop destStrideOop, oop destWidthOop, oop destXOop, oop destYOop,
    oop sourceByteArrayOrNilOop, oop sourceStrideOop, oop sourceWidthOop, oop sourceXOop, oop sourceYOop,
    oop tileByteArrayOrNilOop, oop tileStrideOop, oop widthOop, oop heightOop, oop ruleOop) {
  if (!isByteObject(destByteArrayOop) || !isNilOrNonPointer(sourceByteArrayOrNilOop) ||
      !isNilOrNonPointer(tileByteArrayOrNilOop))
    bbFail(1150);
  int destWidth = intArg(destWidthOop, 1154);
  int destStride = intArg(destStrideOop, 1157);
  int destX = intArg(destXOop, 1163);
  int destY = intArg(destYOop, 1166);
  int width = intArg(widthOop, 1169);
  int height = intArg(heightOop, 1172);
  if (destStride <= 0 || destWidth <= 0) bbFail(1174);
  // The stride counts 32-bit words and the width counts pixels, so a stride of 2 allows a width of
  // up to 64.
  if (destWidth > 32 * destStride) bbFail(1175);
  // A negative size answers the receiver untouched before the rule or position is looked at. A
  // zero size still goes through the remaining checks and ends after clipping.
  if (width < 0 || height < 0) return destByteArrayOop;
  int destHeight = byteBitmapHeight(destByteArrayOop, destStride);
  int rule = intArg(ruleOop, 1182);
  if (rule < 0 || rule > 15) bbFail(1184);
  if (destX < 0 || destY < 0 || destX + width > destWidth || destY + height > destHeight) bbFail(1187);
  bool hasSource = sourceByteArrayOrNilOop != nilOop();
  int sourceWidth = 0, sourceStride = 0, sourceX = 0, sourceY = 0, sourceHeight = 0;
  if (hasSource) {
    sourceWidth = intArg(sourceWidthOop, 1192);
    sourceStride = intArg(sourceStrideOop, 1195);
    sourceX = intArg(sourceXOop, 1198);
    sourceY = intArg(sourceYOop, 1201);
    if (sourceX < 0 || sourceY < 0 || sourceStride <= 0 || sourceWidth <= 0) bbFail(1203);
    if (sourceWidth > 32 * sourceStride) bbFail(1204);
    sourceHeight = byteBitmapHeight(sourceByteArrayOrNilOop, sourceStride);
    if (sourceX + width > sourceWidth || sourceY + height > sourceHeight) bbFail(1207);
  }
  bool hasTile = tileByteArrayOrNilOop != nilOop();
  if (hasTile) {
    int tileStride = intArg(tileStrideOop, 1224);
    // One word a row and 32 rows make the tile 32 x 32 bits, so it must hold 128 to 131 bytes.
    if (tileStride != 1) bbFail(1226);
    if (byteBitmapHeight(tileByteArrayOrNilOop, tileStride) != 32) bbFail(1230);
  }

  describeByteBitmap(destByteArrayOop, destStride, destWidth, destHeight, false);
  // A source given with a rule that ignores it has still been checked above, but it is not read.
  bb.noSource = !hasSource || bbRuleIgnoresSource(rule);
  bb.sourceX = bb.sourceY = 0;
  bb.sourceBytes = 0;
  if (hasSource) {
    describeByteBitmap(sourceByteArrayOrNilOop, sourceStride, sourceWidth, sourceHeight, true);
    bb.sourceX = sourceX, bb.sourceY = sourceY;
  }
  bb.noHalftone = !hasTile || bbRuleIgnoresSource(rule);
  if (hasTile) bb.halftoneBase = objDataPtr(tileByteArrayOrNilOop), bb.halftoneHeight = 32;
  bb.combinationRule = rule;
  bb.destX = destX, bb.destY = destY, bb.width = width, bb.height = height;
  // The clip rectangle equals the destination rectangle, which is already known to fit, so
  // clipRange here only fills in the derived fields.
  bb.clipX = destX, bb.clipY = destY, bb.clipWidth = width, bb.clipHeight = height;
  // Clears what an earlier load may have left. With no source map flags and equal formats, a
  // transfer with a source takes the word loop.
  bb.srcCmFlags = bb.dstCmFlags = 0;
  bb.sourceAlpha = -1;
  clipRange();
  if (bb.bbW <= 0 || bb.bbH <= 0) return destByteArrayOop;
  copyLoopSetUp();
  copyLoopDispatch();
  return destByteArrayOop;
}

oop byteArrayCopyBitsstridewidthxysourcestridewidthxywidthheigthrule(
    oop rcvr, oop destStrideOop, oop destWidthOop, oop destXOop, oop destYOop, oop sourceByteArrayOrNilOop,
    oop sourceStrideOop, oop sourceWidthOop, oop sourceXOop, oop sourceYOop, oop widthOop, oop heightOop,
    oop ruleOop) {
  // Passes nil as the tile, so the tile stride of 0 is not checked and no halftone applies.
  return runUserPrimitive([&] {
    return byteArrayCopyBitsstridewidthxysourcestridewidthxyhalftonestridewidthheigthrule(
        rcvr, destStrideOop, destWidthOop, destXOop, destYOop, sourceByteArrayOrNilOop, sourceStrideOop,
        sourceWidthOop, sourceXOop, sourceYOop, nilOop(), oopFromInt(0), widthOop, heightOop, ruleOop);
  });
}

oop tileArrayCopyBitsstridewidthxysourcestridewidthxywidthheigthrule(
    oop rcvr, oop destStrideOop, oop destWidthOop, oop destXOop, oop destYOop, oop sourceByteArrayOop,
    oop sourceStrideOop, oop, oop, oop, oop widthOop, oop heightOop, oop ruleOop) {
  oop zero = oopFromInt(0);
  // Passes the tile as the halftone and nil as the source, so the zeros for the source arguments
  // are not examined and the transfer takes copyLoopNoSource.
  return runUserPrimitive([&] {
    return byteArrayCopyBitsstridewidthxysourcestridewidthxyhalftonestridewidthheigthrule(
        rcvr, destStrideOop, destWidthOop, destXOop, destYOop, nilOop(), zero, zero, zero, zero,
        sourceByteArrayOop, sourceStrideOop, widthOop, heightOop, ruleOop);
  });
}

void initBitBltPrimitives() {
  // The count of 12 leaves out the receiver, which each function takes as an extra first
  // parameter.
  addCPrimitive(933, byteArrayCopyBitsstridewidthxysourcestridewidthxywidthheigthrule, 12);
  addCPrimitive(934, tileArrayCopyBitsstridewidthxysourcestridewidthxywidthheigthrule, 12);
  initialiseModule();
}
