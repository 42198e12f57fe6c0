// The warp: each destination row samples the source along a line between
// two points moving down the edges of a source quadrilateral (positions in
// fixed point with 14 fraction bits), optionally averaging n x n samples a
// pixel.  Samples outside the source read 0.  Positions are kept in 64
// bits so that no quadrilateral overflows the arithmetic.
#include "ext/exBbModule.h"
#include "ext/exBbState.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmTypes.h"

namespace {
// Draws a warped copy one destination row at a time. The primitive loads the shared state bb,
// clips against the destination alone, lets copyLoopMasksAndAddresses set the edge masks and word
// count, and then runs the warp loop. That loop walks two points down opposite edges of the
// quadrilateral and, for each row, steps from one to the other, sampling as it goes. Samples are
// packed into destination words and stored through the combination rule. The table ws must be
// filled from the current source form before the first sample is taken.
struct Point64 {
  longlong x, y;
};

struct WarpSource {
  q32 srcMask;
  int alignShift, alignMask;
  int bitShift[32];
};
WarpSource ws;
}  // namespace

// Spreads the distance plus one whole pixel (16384) over n + 1 samples, so both end pixels get a
// share. From 0 to 147456 (9 pixels) in 9 steps gives 163840 / 10 + 1 = 16385, and the last sample
// lands at 147465, still inside pixel 9.
static longlong deltaFromtonSteps(longlong x1, longlong x2, longlong n) {
  if (x1 == x2) return 0;
  longlong distance = x2 > x1 ? x2 - x1 : x1 - x2;
  longlong step = (distance + 16384) / (n + 1) + 1;
  return x2 > x1 ? step : -step;
}

// Needs a depth that is a power of two. At depth 8 alignShift is 2 and alignMask 3, so pixel 6 is
// in word 1 at place 2, with shift 8 in MSB order and 16 in LSB order.
static void setUpWarpSource() {
  int log2Depth = __builtin_ctz(q32(bb.sourceDepth));
  ws.srcMask = maskTable[bb.sourceDepth];
  ws.alignShift = 5 - log2Depth;
  ws.alignMask = (1 << ws.alignShift) - 1;
  for (int i = 0; i <= ws.alignMask; ++i)
    ws.bitShift[i] = bb.sourceMSB ? 32 - (i + 1) * bb.sourceDepth : i * bb.sourceDepth;
}

// The source pixel at fixed-point position (x, y), 0 outside the source.
static q32 warpSample(longlong x, longlong y) {
  // Negative positions must be caught here, because the upper-bound tests below would let them
  // through to the address arithmetic.
  if (x < 0 || y < 0) return 0;
  longlong px = x >> 14, py = y >> 14;
  if (px >= bb.sourceWidth || py >= bb.sourceHeight) return 0;
  q32 addr = bb.sourceBits + q32(py * bb.sourcePitch) + 4 * q32(px >> ws.alignShift);
  return (srcLongAt(addr) >> ws.bitShift[px & ws.alignMask]) & ws.srcMask;
}

// The red, green, blue and alpha of a source pixel for averaging.
static void sampleComponents(q32 p, q32 rgba[4]) {
  if (bb.srcCmFlags & cmFixed) {
    for (int c = 0; c < 4; ++c) rgba[c] = shiftBy(p & srcCm.masks[c], -srcCm.shifts[c]);
    return;
  }
  q32 colour = bb.srcCmFlags & cmTable ? srcCm.table[p & srcCm.masks[4]] : p;
  rgba[0] = colour >> 16 & 0xFF, rgba[1] = colour >> 8 & 0xFF, rgba[2] = colour & 0xFF, rgba[3] = colour >> 24;
}

// The shift rounds a negative delta down while the division rounds toward zero: -3 gives -2 for n
// = 2, but -3 / 3 gives -1.
static longlong subStep(longlong delta, int n) { return n == 2 ? delta >> 1 : delta / n; }

// Gathers [nPixels] averaged pixels from (x, y) on, advancing the position.
static q32 warpPickSmoothPixelsxDeltahyDeltahxDeltavyDeltavsmoothingdstShiftInc(
    int nPixels, longlong xDeltah, longlong yDeltah, longlong xDeltav, longlong yDeltav, int n, int dstShift,
    int dstShiftInc, longlong &x, longlong &y) {
  // Each destination pixel covers one step along the row and one down the edge; both are cut into
  // n parts to form the sample grid.
  longlong xdh = subStep(xDeltah, n), ydh = subStep(yDeltah, n);
  longlong xdv = subStep(xDeltav, n), ydv = subStep(yDeltav, n);
  q32 gathered = 0, dstPixMask = maskTable[bb.destDepth];
  for (int k = 0; k < nPixels; ++k, dstShift += dstShiftInc) {
    q32 sum[4] = {0, 0, 0, 0};
    int count = 0;
    longlong rowX = x, rowY = y;
    for (int i = 0; i < n; ++i, rowX += xdv, rowY += ydv) {
      longlong sampleX = rowX, sampleY = rowY;
      for (int j = 0; j < n; ++j, sampleX += xdh, sampleY += ydh) {
        q32 p = warpSample(sampleX, sampleY);
        // Under rule 25 a zero sample is left out of both sum and count, so it does not darken the
        // average.
        if (bb.combinationRule == 25 && p == 0) continue;
        q32 rgba[4];
        sampleComponents(p, rgba);
        for (int c = 0; c < 4; ++c) sum[c] += rgba[c];
        ++count;
      }
    }
    q32 pixel = 0;
    // Rule 25 also leaves the pixel 0 when too few samples counted: with n = 3 at least 4 of the 9
    // are needed.
    if (count > 0 && !(bb.combinationRule == 25 && count < n * n / 2)) {
      q32 avg[4], total = 0;
      for (int c = 0; c < 4; ++c) avg[c] = sum[c] / q32(count), total += avg[c];
      for (int c = 0; c < 4; ++c) pixel += shiftBy(avg[c], dstCm.shifts[c]) & dstCm.masks[c];
      if (pixel == 0 && total > 0)
        pixel = shiftBy(1, dstCm.shifts[0]) + shiftBy(1, dstCm.shifts[1]) + shiftBy(1, dstCm.shifts[2]);
    }
    gathered |= shiftBy(pixel & dstPixMask, dstShift);
    // x and y are the caller's variables, so the next word of the row continues where this one
    // stopped.
    x += xDeltah, y += yDeltah;
  }
  return gathered;
}

static Point64 warpPoint(int firstSlot) {
  return {fetchIntegerOrTruncFloat(bb.bitBltOop, firstSlot, false, 0),
          fetchIntegerOrTruncFloat(bb.bitBltOop, firstSlot + 1, false, 0)};
}

// The start of an edge from [from] to [to] in [nSteps], and its step.
static void edgeStart(Point64 from, Point64 to, longlong nSteps, Point64 &start, Point64 &step) {
  step = {deltaFromtonSteps(from.x, to.x, nSteps), deltaFromtonSteps(from.y, to.y, nSteps)};
  start = from;
  // A falling coordinate is anchored at its far end. From 147456 to 0 in 9 steps the step is
  // -16385; starting at 147465 ends exactly on 0, where starting at 147456 would end at -9,
  // outside the source.
  if (step.x < 0) start.x = to.x - nSteps * step.x;
  if (step.y < 0) start.y = to.y - nSteps * step.y;
}

void warpLoopSmoothing(int n) {
  if (objOopDataSlots(bb.bitBltOop) < 34) bbFail(4184);
  Point64 p1 = warpPoint(22), p2 = warpPoint(25), p3 = warpPoint(28), p4 = warpPoint(31);
  // Steps come from the full height, not the clipped one, so clipping hides rows without changing
  // the mapping of the rest. The minimum of 1 covers a height of 1 or less.
  longlong nSteps = bb.height - 1 < 1 ? 1 : bb.height - 1;
  Point64 pA, pB, deltaP12, deltaP43;
  edgeStart(p1, p2, nSteps, pA, deltaP12);
  edgeStart(p4, p3, nSteps, pB, deltaP43);
  longlong hSteps = bb.width - 1 < 1 ? 1 : bb.width - 1;
  // Moves both edge points past the rows hidden above the clip rectangle.
  if (bb.destY < bb.clipY) {
    longlong skipped = bb.clipY - bb.destY;
    pA.x += skipped * deltaP12.x, pA.y += skipped * deltaP12.y;
    pB.x += skipped * deltaP43.x, pB.y += skipped * deltaP43.y;
  }
  setUpWarpSource();
  int dstInc = bb.destMSB ? -bb.destDepth : bb.destDepth;
  q32 dstPixMask = maskTable[bb.destDepth];
  BbRuleFn f = opTable[bb.combinationRule + 1];
  // With 4 pixels a word, dx = 5 and bbW = 10, the first word takes 3 pixels, a middle word 4 and
  // the last (14 % 4) + 1 = 3.
  int firstPixels = bb.bbW < bb.destPPW - bb.dx % bb.destPPW ? bb.bbW : bb.destPPW - bb.dx % bb.destPPW;
  int lastPixels = (bb.dx + bb.bbW - 1) % bb.destPPW + 1;
  for (int row = 0; row < bb.bbH; ++row) {
    longlong xDelta = deltaFromtonSteps(pA.x, pB.x, hSteps), yDelta = deltaFromtonSteps(pA.y, pB.y, hSteps);
    // Uses the same far-end anchoring as edgeStart, here for the walk across the row.
    longlong x = xDelta < 0 ? pB.x - hSteps * xDelta : pA.x;
    longlong y = yDelta < 0 ? pB.y - hSteps * yDelta : pA.y;
    if (bb.destX < bb.clipX) x += (bb.clipX - bb.destX) * xDelta, y += (bb.clipX - bb.destX) * yDelta;
    q32 halftoneWord = bb.noHalftone ? ~0u : halftoneAt(floorMod(bb.dy + row, bb.halftoneHeight));
    for (int w = 0; w < bb.nWords; ++w) {
      bool first = w == 0, last = w == bb.nWords - 1;
      int nPixels = first ? firstPixels : last ? lastPixels : bb.destPPW;
      q32 mask = first ? bb.mask1 : last ? bb.mask2 : ~0u;
      int k0 = first ? bb.dx % bb.destPPW : 0;
      // Shift of the first pixel gathered: for depth 8 and k0 = 1 it is 16 in MSB order and 8 in
      // LSB order. dstInc then moves it one pixel at a time.
      int dstShift = bb.destMSB ? 32 - bb.destDepth - k0 * bb.destDepth : k0 * bb.destDepth;
      q32 gathered = 0;
      if (n == 1) {
        for (int k = 0; k < nPixels; ++k, dstShift += dstInc, x += xDelta, y += yDelta)
          gathered |= shiftBy(mapDestPixel(mapSourcePixel(warpSample(x, y))) & dstPixMask, dstShift);
      } else {
        gathered = warpPickSmoothPixelsxDeltahyDeltahxDeltavyDeltavsmoothingdstShiftInc(
            nPixels, xDelta, yDelta, deltaP12.x, deltaP12.y, n, dstShift, dstInc, x, y);
      }
      storeGatheredWord(f, gathered & halftoneWord, mask);
    }
    bb.destIndex += bb.destDelta;
    pA.x += deltaP12.x, pA.y += deltaP12.y;
    pB.x += deltaP43.x, pB.y += deltaP43.y;
  }
}

// Answers true or fails the primitive; it does not answer false. Entries are compared by identity.
static bool sameColourMaps() {
  oop srcMap = objSlot(bb.sourceForm, 5), dstMap = objSlot(bb.destForm, 5);
  if (srcMap == dstMap) return true;
  if (objDataSize(srcMap) != objDataSize(dstMap)) bbFail(3516);
  for (q32 i = 0; i < objOopDataSlots(srcMap); ++i)
    if (objSlot(srcMap, i) != objSlot(dstMap, i)) bbFail(3521);
  return true;
}

oop primitiveWarpBitssmoothing(oop rcvr, oop smoothingCountOop) {
  if (!oopIsInt(smoothingCountOop)) bbFail(3496);
  // A count below 1 would divide by zero: it samples once.
  int n = oopIntVal(smoothingCountOop) < 1 ? 1 : oopIntVal(smoothingCountOop);
  loadBitBltFromwarping(rcvr, true);
  bb.bitCount = 0;
  // Below 16 bits the warp neither converts depth nor averages, so depths must match, the count
  // must be 1, and two different forms must have equal colour maps.
  if (bb.destDepth < 16 && !bb.noSource) {
    if (bb.sourceDepth != bb.destDepth) bbFail(3500);
    if (n > 1) bbFail(3503);
    if (bb.sourceForm != bb.destForm) sameColourMaps();
  }
  int noSource = bb.noSource;
  // With noSource set, clipRange stops after the destination clip. The source rectangle must not
  // cut the area, since the quadrilateral decides what is sampled. The real flag is restored
  // before it is tested.
  bb.noSource = 1;
  clipRange();
  bb.noSource = noSource;
  if (!bb.noSource && bb.bbW > 0 && bb.bbH > 0) {
    copyLoopMasksAndAddresses();
    warpLoopSmoothing(n);
  }
  // Rule 32 answers the count kept in bb.bitCount, which was cleared above so that it covers this
  // call alone.
  if (bb.combinationRule != 32) return rcvr;
  if (!fitsSmallInt(bb.bitCount)) bbFail(3580);
  return oopFromInt(bb.bitCount);
}
