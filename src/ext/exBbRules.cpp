// The combination rules: each takes a source and a destination word in
// logical form and answers the new destination word.  Rules 0-15 are
// bitwise; the others work on pixels or colour components of the
// destination depth and may read destMask, sourceAlpha or add to bitCount.
#include "ext/exBbState.h"
#include "mman/mmTypes.h"

#include <algorithm>

// ---- Bitwise rules ----------------------------------------------------------
static q32 clearWordwith(q32, q32) { return 0; }
// A bitwise rule's number is the truth table of its result: bit 0 for source and destination both
// 1, bit 1 for source 1 and destination 0, bit 2 for 0 and 1, bit 3 for both 0. Rule 6 sets bits 1
// and 2, which is exclusive or.
static q32 bitAndwith(q32 s, q32 d) { return s & d; }
static q32 bitAndInvertwith(q32 s, q32 d) { return s & ~d; }
static q32 sourceWordwith(q32 s, q32) { return s; }
static q32 bitInvertAndwith(q32 s, q32 d) { return ~s & d; }
static q32 destinationWordwith(q32, q32 d) { return d; }
static q32 bitXorwith(q32 s, q32 d) { return s ^ d; }
static q32 bitOrwith(q32 s, q32 d) { return s | d; }
static q32 bitInvertAndInvertwith(q32 s, q32 d) { return ~(s | d); }
static q32 bitInvertXorwith(q32 s, q32 d) { return ~s ^ d; }
static q32 bitInvertDestinationwith(q32, q32 d) { return ~d; }
static q32 bitOrInvertwith(q32 s, q32 d) { return s | ~d; }
static q32 bitInvertSourcewith(q32 s, q32) { return ~s; }
static q32 bitInvertOrwith(q32 s, q32 d) { return ~s | d; }
static q32 bitInvertOrInvertwith(q32 s, q32 d) { return ~(s & d); }
static q32 setWordwith(q32, q32) { return ~0u; }

// ---- Partitions -------------------------------------------------------------
// Each helper works on [nParts] fields of [nBits] bits from the low end.
template <class Op> static q32 partitioned(q32 w1, q32 w2, int nBits, int nParts, Op op) {
  // Masking what op answers keeps a field from spilling into its neighbour. Bits above the last
  // field come out 0, so three 8-bit fields clear the top byte.
  q32 m = maskTable[nBits], result = 0;
  for (int i = 0, shift = 0; i < nParts && shift < 32; ++i, shift += nBits)
    result |= (op((w1 >> shift) & m, (w2 >> shift) & m, m) & m) << shift;
  return result;
}

// A sum stops at the field's maximum: 200 + 100 in 8 bits gives 255.
static q32 partitionedAddtonBitsnPartitions(q32 w1, q32 w2, int nBits, int nParts) {
  return partitioned(w1, w2, nBits, nParts, [](q32 a, q32 b, q32 m) { return std::min<ulonglong>(m, ulonglong(a) + b); });
}
// The absolute difference, not a subtraction stopped at 0: 3 and 10 give 7 in either order.
static q32 partitionedSubfromnBitsnPartitions(q32 w1, q32 w2, int nBits, int nParts) {
  return partitioned(w1, w2, nBits, nParts, [](q32 a, q32 b, q32) { return a > b ? a - b : b - a; });
}
static q32 partitionedMaxwithnBitsnPartitions(q32 w1, q32 w2, int nBits, int nParts) {
  return partitioned(w1, w2, nBits, nParts, [](q32 a, q32 b, q32) { return a > b ? a : b; });
}
static q32 partitionedMinwithnBitsnPartitions(q32 w1, q32 w2, int nBits, int nParts) {
  return partitioned(w1, w2, nBits, nParts, [](q32 a, q32 b, q32) { return a < b ? a : b; });
}
static q32 partitionedANDtonBitsnPartitions(q32 w1, q32 w2, int nBits, int nParts) {
  return partitioned(w1, w2, nBits, nParts, [](q32 a, q32 b, q32 m) { return a == m ? b : 0; });
}
// Always the three lowest fields: the high half of ((p1 + 1)(p2 + 1) - 1).
static q32 partitionedMulwithnBitsnPartitions(q32 w1, q32 w2, int nBits, int) {
  // Adding 1 to both factors makes the full value neutral: 255 and 100 give (256 * 101 - 1) >> 8 =
  // 100, while 0 and 255 give 255 >> 8 = 0.
  return partitioned(w1, w2, nBits, 3, [nBits](q32 a, q32 b, q32) {
    return q32(((ulonglong(a) + 1) * (ulonglong(b) + 1) - 1) >> nBits);
  });
}

typedef q32 (*PartitionFn)(q32, q32, int, int);
// [op] by colour component of the destination depth.
static q32 byComponent(PartitionFn op, q32 s, q32 d) {
  if (bb.destDepth < 16) return op(s, d, bb.destDepth, bb.destPPW);
  // The two pixels are handled apart because 5-bit fields do not line up across the 16-bit
  // boundary. Bit 15 of both results is 0, as is the top byte at depth 32.
  if (bb.destDepth == 16) return op(s & 0xFFFF, d & 0xFFFF, 5, 3) | op(s >> 16, d >> 16, 5, 3) << 16;
  return op(s, d, 8, 3);
}

// ---- Arithmetic and colour rules -----------------------------------------
static q32 addWordwith(q32 s, q32 d) { return s + d; }
// Like addWordwith this works on the whole word, so borrows and carries cross pixel boundaries,
// unlike in the rgb rules.
static q32 subWordwith(q32 s, q32 d) { return s - d; }
static q32 rgbAddwith(q32 s, q32 d) { return byComponent(partitionedAddtonBitsnPartitions, s, d); }
static q32 rgbSubwith(q32 s, q32 d) { return byComponent(partitionedSubfromnBitsnPartitions, s, d); }
static q32 rgbMaxwith(q32 s, q32 d) { return byComponent(partitionedMaxwithnBitsnPartitions, s, d); }
static q32 rgbMinwith(q32 s, q32 d) { return byComponent(partitionedMinwithnBitsnPartitions, s, d); }
static q32 rgbMinInvertwith(q32 s, q32 d) { return byComponent(partitionedMinwithnBitsnPartitions, ~s, d); }
static q32 rgbMulwith(q32 s, q32 d) { return byComponent(partitionedMulwithnBitsnPartitions, s, d); }

// Adding 254 rounds up: 200 over 100 at alpha 128 is 38554 / 255 = 151. Alpha 0 gives exactly d
// and 255 exactly s.
static q32 blendByte(q32 s, q32 d, q32 alpha) { return (s * alpha + d * (255 - alpha) + 254) / 255; }
static q32 blendBytes(q32 s, q32 d, q32 alpha) {
  q32 result = 0;
  for (int shift = 0; shift < 32; shift += 8)
    result |= blendByte((s >> shift) & 0xFF, (d >> shift) & 0xFF, alpha) << shift;
  return result;
}

// The alpha is the source's top byte. The two early answers equal what blendBytes would give and
// only save work.
static q32 alphaBlendwith(q32 s, q32 d) {
  q32 alpha = s >> 24;
  if (alpha == 0) return d;
  if (alpha == 255) return s;
  return blendBytes(s, d, alpha);
}

static q32 pixPaintwith(q32 s, q32 d) {
  if (s == 0) return d;
  // ~s is all ones just in the pixels where s is 0, so d survives there: at depth 8, source
  // 00120000 over AABBCCDD gives AA12CCDD.
  return partitionedANDtonBitsnPartitions(~s, d, bb.destDepth, bb.destPPW) | s;
}

// Calls [each](k, shift) for pixel k of a destination word and its shift.
template <class Each> static void forEachPixel(Each each) {
  for (int k = 0; k < bb.destPPW; ++k) each(k, k * bb.destDepth);
}

// The opposite of pixPaintwith's source: d stays where the source pixel is 0 and is cleared
// elsewhere.
static q32 pixMaskwith(q32 s, q32 d) {
  q32 m = maskTable[bb.destDepth], result = 0;
  forEachPixel([&](int, int shift) {
    if (((s >> shift) & m) == 0) result |= d & (m << shift);
  });
  return result;
}

// The constant-alpha blend of one 5-5-5 pixel.
static q32 blend555(q32 s, q32 d, q32 alpha) {
  // Reads only the low 15 bits, so alphaConst may pass a word with another pixel still above. Bit
  // 15 of the answer is 0.
  q32 result = 0;
  for (int shift = 0; shift < 15; shift += 5)
    result |= ((((s >> shift) & 31) * alpha + ((d >> shift) & 31) * (255 - alpha) + 254) / 255) << shift;
  return result;
}

static q32 alphaConst(q32 s, q32 d, bool paint) {
  if (bb.destDepth < 16) return d;
  if (paint && s == 0) return d;
  q32 alpha = q32(bb.sourceAlpha) & 0xFF;
  if (bb.destDepth == 32) return blendBytes(s, d, alpha);
  q32 result = d;
  for (int shift = 0; shift < 32; shift += 16) {
    q32 field = 0xFFFFu << shift;
    if ((bb.destMask & field) == 0 || (paint && (s & field) == 0)) continue;
    result = (result & ~field) | blend555(s >> shift, d >> shift, alpha) << shift;
  }
  return result;
}
static q32 alphaBlendConstwith(q32 s, q32 d) { return alphaConst(s, d, false); }
static q32 alphaPaintConstwith(q32 s, q32 d) { return alphaConst(s, d, true); }

static q32 componentDifference(q32 s, q32 d, int bits, int shift) {
  q32 m = maskTable[bits], a = (s >> shift) & m, b = (d >> shift) & m;
  return a > b ? a - b : b - a;
}

// Measures instead of drawing: d is answered unchanged and the difference goes to bitCount. Below
// depth 16 a differing pixel counts 1; otherwise the three low components' differences are summed,
// so at depth 32 00100000 against 00000005 adds 16 + 5 = 21. Pixels outside destMask do not count.
static q32 rgbDiffwith(q32 s, q32 d) {
  q32 m = maskTable[bb.destDepth];
  forEachPixel([&](int, int shift) {
    if ((bb.destMask & (m << shift)) == 0) return;
    if (bb.destDepth < 16) {
      bb.bitCount += ((s >> shift) & m) != ((d >> shift) & m);
    } else {
      int bits = bb.destDepth == 16 ? 5 : 8;
      for (int c = 0; c < 3; ++c) bb.bitCount += int(componentDifference(s, d, bits, shift + c * bits));
    }
  });
  return d;
}

// Source bytes are added unscaled, since they already include the alpha. The shift divides by 256,
// not 255, so under an all-zero source a destination byte of 255 becomes 254. The limit of 255
// stops a carry into the next byte.
q32 alphaBlendScaledwith(q32 s, q32 d) {
  q32 unAlpha = 255 - (s >> 24), result = 0;
  for (int shift = 0; shift < 32; shift += 8)
    result |= std::min<q32>(255, ((s >> shift) & 0xFF) + ((((d >> shift) & 0xFF) * unAlpha) >> 8)) << shift;
  return result;
}

// Reverses the pixels within the word: at depth 8, 11223344 becomes 44332211.
static q32 pixSwapwith(q32, q32 d) {
  if (bb.destPPW == 1) return d;
  q32 m = maskTable[bb.destDepth], result = 0;
  forEachPixel([&](int k, int shift) {
    result |= ((d >> shift) & m) << ((bb.destPPW - 1 - k) * bb.destDepth);
  });
  return result;
}

static q32 pixClearwith(q32 s, q32 d) {
  if (bb.destDepth == 32) return s == d ? 0 : d;
  q32 m = maskTable[bb.destDepth], result = d;
  forEachPixel([&](int, int shift) {
    if (((s >> shift) & m) == ((d >> shift) & m)) result &= ~(m << shift);
  });
  return result;
}

// A nonzero d whose top byte is 0 takes the top byte of s: 00123456 with source FF000000 becomes
// FF123456. An all-zero d stays 0.
static q32 fixAlphawith(q32 s, q32 d) {
  if (bb.destDepth != 32 || d == 0) return d;
  if (d < 0x1000000) return (s & 0xFF000000) | d;
  return d;
}

// Position decides the rule number, so the nulls must stay in place. They also make bbRuleExists
// refuse their rules before a transfer is set up.
HOST_PRIVATE BbRuleFn opTable[42] = {
    nullptr,
    clearWordwith, bitAndwith, bitAndInvertwith, sourceWordwith, bitInvertAndwith, destinationWordwith,
    bitXorwith, bitOrwith, bitInvertAndInvertwith, bitInvertXorwith, bitInvertDestinationwith,
    bitOrInvertwith, bitInvertSourcewith, bitInvertOrwith, bitInvertOrInvertwith, setWordwith,
    nullptr, nullptr,                                      // 16, 17
    addWordwith, subWordwith, rgbAddwith, rgbSubwith,      // 18-21
    nullptr, nullptr,                                      // 22, 23
    alphaBlendwith, pixPaintwith, pixMaskwith, rgbMaxwith, rgbMinwith, rgbMinInvertwith,
    alphaBlendConstwith, alphaPaintConstwith, rgbDiffwith, // 30-32
    nullptr, alphaBlendScaledwith, nullptr, nullptr,       // 33-36
    rgbMulwith, pixSwapwith, pixClearwith, fixAlphawith,   // 37-40
};
