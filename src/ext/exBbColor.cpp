// Colour maps and pixel conversion: loading the maps Forms carry, the test
// that lets two Forms share them, the pixel-map loop for transfers between
// depths or through a map, and the alpha-blending loops of rule 34 for a
// 32-bit source.  Expanded tables hold 256 colours; no look-up leaves them.
#include "ext/exBbState.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmTypes.h"

#include <algorithm>
#include <array>

// Turns pixels of one depth into colours and back by way of two shared map records, each used
// together with its flag word in bb. The loaders fill a record and answer flags; mapSourcePixel
// and mapDestPixel do nothing while their flag word is 0. The transfer loops take their geometry
// from bb, which must be set up before they run. copyLoopPixMap also moves bb.sourceIndex and
// bb.destIndex as it goes, whereas the alpha loops work out their addresses afresh from the
// coordinates.
ColorMapState srcCm, dstCm;

// ---- Fixed tables -----------------------------------------------------------
static std::array<q32, 256> makeDefault8To32() {
  static const q32 first[16] = {0,          0xFF000001, 0xFFFFFFFF, 0xFF808080, 0xFFFF0000, 0xFF00FF00,
                                0xFF0000FF, 0xFF00FFFF, 0xFFFFFF00, 0xFFFF00FF, 0xFF202020, 0xFF404040,
                                0xFF606060, 0xFF9F9F9F, 0xFFBFBFBF, 0xFFDFDFDF};
  static const q8 greys[24] = {0x08, 0x10, 0x18, 0x28, 0x30, 0x38, 0x48, 0x50, 0x58, 0x68, 0x70, 0x78,
                               0x87, 0x8F, 0x97, 0xA7, 0xAF, 0xB7, 0xC7, 0xCF, 0xD7, 0xE7, 0xEF, 0xF7};
  std::array<q32, 256> t{};
  for (int i = 0; i < 16; ++i) t[i] = first[i];
  for (int i = 0; i < 24; ++i) t[16 + i] = 0xFF000000 | q32(greys[i]) * 0x010101;
  // Green varies fastest, then blue, then red: r=1, g=2, b=3 lands at 40+36+18+2 = 96 and holds
  // 0xFF336699. The last index is 40+180+30+5 = 255.
  for (q32 r = 0; r < 6; ++r)
    for (q32 b = 0; b < 6; ++b)
      for (q32 g = 0; g < 6; ++g) t[40 + 36 * r + 6 * b + g] = 0xFF000000 + 0x33 * r * 65536 + 0x33 * g * 256 + 0x33 * b;
  // The cube's black would be 0xFF000000; it takes entry 1's value instead, so its colour bits are
  // not all zero.
  t[40] = 0xFF000001;
  return t;
}
static const std::array<q32, 256> default8To32 = makeDefault8To32();
const q32 *default8To32Table() { return default8To32.data(); }

static const q8 ditherMatrix4x4[16] = {0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};
static const q8 ditherThresholds16[8] = {0, 2, 4, 6, 8, 12, 14, 16};
// One less than the 5-bit level, so that dither555 can add 1 without passing 31.
static q32 ditherValue16(q32 k) { return k == 0 ? 0 : k - 1; }

// ---- Loading a colour map -----------------------------------------------------
static q32 bigEndian16(const q8 *p) { return q32(p[0]) << 8 | p[1]; }

// Each entry is three big-endian 16-bit components, red, green, blue; the shift by 5 turns 8191
// into 255.
static int loadColourTable(oop table, ColorMapState &map) {
  q32 bytes = objDataSize(table);
  // More than 256 entries would not fit the expanded table.
  if (bytes % 6 != 0 || bytes / 6 > 256) bbFail(2687);
  // Finds the smallest 2^n - 1 that is not below the entry count: 15 entries give 15, 16 give 31.
  // 256 entries would give 511, hence the cap at 255.
  q32 entries = bytes / 6, indexMask = 1;
  while (indexMask < entries) indexMask = indexMask * 2 + 1;
  map.masks[4] = std::min<q32>(indexMask, 255);
  const q8 *p = objBytePtr(table);
  // Indices the mask lets through beyond the last entry must read 0, not what an earlier map left.
  for (q32 i = 0; i < 256; ++i, p += 6)
    map.table[i] = i < entries ? (bigEndian16(p) >> 5) * 65536 + (bigEndian16(p + 2) >> 5) * 256 + (bigEndian16(p + 4) >> 5) : 0;
  // mapDestPixel doesn't test for a table, so shifts left from an earlier fixed map would still
  // act there; cleared, they make it answer 0.
  for (int c = 0; c < 4; ++c) map.shifts[c] = 0, map.masks[c] = 0;
  return cmPresent | cmTable;
}

// Slots hold shift and mask pairs for red, green, blue and, from 8 slots up, alpha. The first
// three pairs must be SmallIntegers; an alpha pair that is absent or not integers becomes 0 and
// adds nothing.
static int loadFixedMap(oop paletteOop, ColorMapState &map) {
  q32 slots = objOopDataSlots(paletteOop);
  if (slots < 6) bbFail(2714);
  for (int c = 0; c < 4; ++c) {
    oop shiftOop = c < 3 || slots >= 8 ? objSlot(paletteOop, 2 * c) : nonOop;
    oop maskOop = c < 3 || slots >= 8 ? objSlot(paletteOop, 2 * c + 1) : nonOop;
    if (c < 3 && !oopIsInt(shiftOop)) bbFail(2722);
    if (c < 3 && !oopIsInt(maskOop)) bbFail(2727);
    bool given = oopIsInt(shiftOop) && oopIsInt(maskOop);
    map.shifts[c] = given ? oopIntVal(shiftOop) : 0;
    // Moves the mask to the field's place in the pixel, so mapThrough can mask first and then
    // shift back.
    map.masks[c] = given ? shiftBy(q32(oopIntVal(maskOop)), map.shifts[c]) : 0;
  }
  map.masks[4] = 0;
  return cmPresent | cmFixed;
}

// Slot 1 tells the two layouts apart: a pointer-free object there is a colour table, while a fixed
// map has its red mask, a SmallInteger, in that place.
int loadColorMapFromintoCLUTshiftsmasks(oop paletteOop, ColorMapState &map) {
  if (!oopIsObj(paletteOop) || !objHasPtrs(paletteOop) || objOopDataSlots(paletteOop) < 3) bbFail(2680);
  oop table = objSlot(paletteOop, 1);
  if (oopIsObj(table) && !objHasPtrs(table)) return loadColourTable(table, map);
  return loadFixedMap(paletteOop, map);
}

bool palettesMatch() {
  if (bb.sourceForm == bb.destForm) return true;
  oop srcMap = objSlot(bb.sourceForm, 5), dstMap = objSlot(bb.destForm, 5);
  if (srcMap == dstMap) return true;
  // Maps of different size are a failure, not a mismatch; only maps of equal size are compared,
  // slot by slot and by identity.
  if (objDataSize(srcMap) != objDataSize(dstMap)) bbFail(2941);
  for (q32 i = 0; i < objOopDataSlots(srcMap); ++i)
    if (objSlot(srcMap, i) != objSlot(dstMap, i)) return false;
  return true;
}

// ---- Pixel mapping ----------------------------------------------------------
static q32 mapThrough(const ColorMapState &map, int flags, q32 p) {
  if (flags == 0) return p;
  if (flags & cmTable) return map.table[p & map.masks[4]];
  q32 colour = shiftBy(p & map.masks[0], -map.shifts[0]) * 65536 | shiftBy(p & map.masks[1], -map.shifts[1]) * 256 |
               shiftBy(p & map.masks[2], -map.shifts[2]) | shiftBy(p & map.masks[3], -map.shifts[3]) << 24;
  // A non-zero pixel must not turn into 0, the value a zero pixel gives, so it becomes 1, the
  // faintest blue.
  return colour == 0 && p != 0 ? 1 : colour;
}

q32 mapSourcePixel(q32 pixel) { return mapThrough(srcCm, bb.srcCmFlags, pixel); }

q32 mapDestPixel(q32 v) {
  if (bb.dstCmFlags == 0) return v;
  // The unmasked higher channels still sit above each shifted value; the mask after the shift
  // removes them.
  return (shiftBy(v >> 24, dstCm.shifts[3]) & dstCm.masks[3]) + (shiftBy(v >> 16, dstCm.shifts[0]) & dstCm.masks[0]) +
         (shiftBy(v >> 8, dstCm.shifts[1]) & dstCm.masks[1]) + (shiftBy(v, dstCm.shifts[2]) & dstCm.masks[2]);
}

// ---- The pixel-map loop -------------------------------------------------------
// Shift of pixel [k] of a word, and the step to the next pixel.
static int pixelShift(int k, int depth, int msb) { return msb ? 32 - depth - k * depth : k * depth; }
static int pixelStep(int depth, int msb) { return msb ? -depth : depth; }

// The rule sees destination bits outside the mask as 0, and the merge puts the old ones back.
// Steps bb.destIndex, so call it once per word, in order.
void storeGatheredWord(BbRuleFn f, q32 source, q32 mask) {
  bb.destMask = mask;
  q32 d = dstLongAt(bb.destIndex);
  if (mask == ~0u)
    dstLongAtput(bb.destIndex, f(source, d));
  else
    dstLongAtput(bb.destIndex, (mask & f(source, mask & d)) | (~mask & d));
  bb.destIndex += 4;
}

void copyLoopPixMap() {
  BbRuleFn f = opTable[bb.combinationRule + 1];
  int sourcePPW = 32 / bb.sourceDepth;
  bb.sourceIndex = bb.sourceBits + q32(bb.sy * bb.sourcePitch) + 4 * q32(bb.sx / sourcePPW);
  int srcStart = sourcePPW - bb.sx % sourcePPW;
  // Counts how often a row steps to the next source word, which happens as soon as a word is used
  // up. With 4 pixels per word, sx%4 = 1 and width 7, that is after pixels 3 and 7, so 2.
  int sourceWords = bb.bbW < srcStart ? 0 : (bb.bbW - srcStart) / sourcePPW + 1;
  bb.sourceDelta = bb.sourcePitch - 4 * sourceWords;
  q32 srcMask = maskTable[bb.sourceDepth], dstPixMask = maskTable[bb.destDepth];
  int srcInc = pixelStep(bb.sourceDepth, bb.sourceMSB), dstInc = pixelStep(bb.destDepth, bb.destMSB);
  int firstSrcShift = pixelShift(bb.sx % sourcePPW, bb.sourceDepth, bb.sourceMSB);
  int firstPixels = std::min(bb.bbW, bb.destPPW - bb.dx % bb.destPPW);
  // With dx=5, width 6 and 4 pixels per word, the first word takes 3 pixels and the last (10 % 4)
  // + 1 = 3. A row of one word counts as first, so firstPixels is also limited by the width.
  int lastPixels = (bb.dx + bb.bbW - 1) % bb.destPPW + 1;
  for (int row = 0; row < bb.bbH; ++row) {
    q32 halftoneWord = bb.noHalftone ? ~0u : halftoneAt(floorMod(bb.dy + row, bb.halftoneHeight));
    int srcShift = firstSrcShift;
    q32 sourceWord = srcLongAt(bb.sourceIndex);
    for (int w = 0; w < bb.nWords; ++w) {
      bool first = w == 0, last = w == bb.nWords - 1;
      int nPixels = first ? firstPixels : last ? lastPixels : bb.destPPW;
      q32 mask = first ? bb.mask1 : last ? bb.mask2 : ~0u;
      int dstShift = pixelShift(first ? bb.dx % bb.destPPW : 0, bb.destDepth, bb.destMSB);
      q32 gathered = 0;
      for (int k = 0; k < nPixels; ++k, dstShift += dstInc) {
        gathered |= (mapSourcePixel((sourceWord >> srcShift) & srcMask) & dstPixMask) << dstShift;
        srcShift += srcInc;
        // Wraps to the other end of the next word: at depth 8, -8 becomes 24 and 32 becomes 0.
        if (srcShift < 0 || srcShift > 31) {
          srcShift += srcShift < 0 ? 32 : -32;
          bb.sourceIndex += 4;
          sourceWord = srcLongAt(bb.sourceIndex);
        }
      }
      storeGatheredWord(f, gathered & halftoneWord, mask);
    }
    bb.sourceIndex += bb.sourceDelta;
    bb.destIndex += bb.destDelta;
  }
}

// ---- Alpha blending from a 32-bit source ----------------------------------------
static q32 sourcePixelAddr(int x, int y) { return bb.sourceBits + q32(y * bb.sourcePitch) + 4 * q32(x); }

void alphaSourceBlendBits32() {
  for (int j = 0; j < bb.bbH; ++j) {
    q32 src = sourcePixelAddr(bb.sx, bb.sy + j);
    q32 dst = bb.destBits + q32((bb.dy + j) * bb.destPitch) + 4 * q32(bb.dx);
    for (int i = 0; i < bb.bbW; ++i, src += 4, dst += 4) {
      q32 s = srcLongAt(src), alpha = s >> 24;
      if (alpha == 255) dstLongAtput(dst, s);
      else if (alpha != 0) dstLongAtput(dst, alphaBlendScaledwith(s, dstLongAt(dst)));
    }
  }
}

// The field of pixel [x] in its destination word: the word's address and
// the pixel's shift.
static void destPixelAt(int x, int y, q32 &addr, int &shift) {
  addr = bb.destBits + q32(y * bb.destPitch) + 4 * q32(x / bb.destPPW);
  shift = pixelShift(x % bb.destPPW, bb.destDepth, bb.destMSB);
}

static q32 dither555(q32 colour, int threshold) {
  q32 result = 0;
  for (int c = 0; c < 3; ++c) {
    q32 v = (colour >> (16 - 8 * c)) & 0xFF;
    // The limit grows with the three bits dropped: v=100 has level 12 and remainder 4, so it gives
    // 12 where the threshold is below 8 and 11 elsewhere.
    q32 out = ditherValue16(v >> 3) + (threshold < ditherThresholds16[v & 7] ? 1 : 0);
    result |= out << (10 - 5 * c);
  }
  return result == 0 ? 1 : result;
}

void alphaSourceBlendBits16() {
  for (int j = 0; j < bb.bbH; ++j) {
    q32 src = sourcePixelAddr(bb.sx, bb.sy + j);
    // The dither column follows the source x, the row the destination y.
    int y = bb.dy + j, column = bb.sx % 4;
    for (int i = 0; i < bb.bbW; ++i, src += 4, column = (column + 1) % 4) {
      q32 s = srcLongAt(src), alpha = s >> 24;
      if (alpha == 0) continue;
      q32 addr;
      int shift;
      destPixelAt(bb.dx + i, y, addr, shift);
      q32 d = dstLongAt(addr), pixel = (d >> shift) & 0x7FFF;
      q32 colour = s;
      if (alpha != 255) {
        // Widens 5-5-5 to an opaque 32-bit colour with low bits 0: 0x7FFF becomes 0xFFF8F8F8.
        q32 expanded = 0xFF000000 + ((pixel >> 10 & 31) << 19) + ((pixel >> 5 & 31) << 11) + ((pixel & 31) << 3);
        colour = alphaBlendScaledwith(s, expanded);
      }
      q32 out = dither555(colour, ditherMatrix4x4[4 * (y % 4) + column]);
      dstLongAtput(addr, (d & ~(0xFFFFu << shift)) | out << shift);
    }
  }
}

void alphaSourceBlendBits8() {
  for (int j = 0; j < bb.bbH; ++j) {
    q32 src = sourcePixelAddr(bb.sx, bb.sy + j);
    for (int i = 0; i < bb.bbW; ++i, src += 4) {
      // Alternates along a row; on odd pixels the low five bits of each byte are set, so 100
      // becomes 127. No byte carries into the next.
      q32 adjust = (bb.dx + bb.dy + i + j * (bb.bbW + 1)) & 1 ? 0x1F1F1F1F : 0;
      q32 s = (srcLongAt(src) & ~adjust) + adjust, alpha = s >> 24;
      // This limit and 224 below are multiples of 32 apart from the border itself, so the
      // adjustment never changes which case a pixel falls in: alpha 0 becomes 31 and is still
      // skipped.
      if (alpha <= 31) continue;
      q32 addr;
      int shift;
      destPixelAt(bb.dx + i, bb.dy + j, addr, shift);
      q32 d = dstLongAt(addr);
      q32 colour = alpha >= 224 ? s : alphaBlendScaledwith(s, default8To32[(d >> shift) & 0xFF]);
      // The source map is what turns the blended colour into an 8-bit pixel; with no map its blue
      // byte is stored.
      q32 out = mapSourcePixel(colour) & 0xFF;
      dstLongAtput(addr, (d & ~(0xFFu << shift)) | out << shift);
    }
  }
}
