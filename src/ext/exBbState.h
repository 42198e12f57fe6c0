// The state of one bit-block transfer, shared by every BitBlt entry: the
// loaders fill it, the loops read and update it.  One transfer runs at a
// time, on the Smalltalk thread, and nothing here outlives the next load.
// Bitmaps are described by 32-bit arena addresses; words are handled in
// their logical form (pixel 0 in the high bits for most-significant-first
// bitmaps) and converted on every access.
#pragma once
#include "mman/mmTypes.h"
#include "plat/lnxArena.h"

struct BitBltState {
  // Destination bitmap.
  q32 destForm;     // identifies the bitmap (an oop, or an address)
  q32 destBits;     // address of pixel (0, 0)
  int destPitch;    // bytes a row, a multiple of 4
  int destWidth, destHeight, destDepth, destPPW;
  int destMSB;      // 1: most significant pixel first, big-endian words
  // Source bitmap.
  q32 sourceForm, sourceBits;
  int sourcePitch, sourceWidth, sourceHeight, sourceDepth, sourcePPW, sourceMSB;
  q32 sourceBytes;  // readable bytes from sourceBits; words beyond read as 0
  int noSource;
  // Halftone: one big-endian word a row, at least halftoneHeight of them.
  q32 halftoneBase;
  int halftoneHeight, noHalftone;
  // The request.
  int combinationRule, destX, destY, width, height, sourceX, sourceY;
  int clipX, clipY, clipWidth, clipHeight;
  int srcCmFlags, dstCmFlags;
  // Derived by the transfer.
  int sx, sy, dx, dy, bbW, bbH;
  q32 mask1, mask2;
  int nWords, hDir, vDir;
  q32 destIndex, sourceIndex;
  int destDelta, sourceDelta;
  int skew;
  bool preload;
  q32 destMask;     // mask of the word being written (read by some rules)
  // Extras of the module's entries.
  oop bitBltOop;
  bool isWarping;
  int sourceAlpha;  // constant alpha 0-255, -1 when none
  int bitCount;     // the counter of rule 32
};
extern BitBltState bb;

// Colour-map flags: bit 0 a map is present, bit 1 fixed form, bit 2 table.
constexpr int cmPresent = 1, cmFixed = 2, cmTable = 4;
// A loaded colour map: shifts and masks red, green, blue, alpha; masks[4]
// is the index mask of a table (at most 255), table its expanded colours.
struct ColorMapState {
  int shifts[4];
  q32 masks[5];
  q32 table[256];
};
extern ColorMapState srcCm, dstCm;

typedef q32 (*BbRuleFn)(q32 sourceWord, q32 destWord);
// Entry r + 1 holds rule r (0-40); rules without a function hold null.
extern BbRuleFn opTable[42];
constexpr int bbRuleCount = 41;
inline bool bbRuleExists(int rule) { return rule >= 0 && rule < bbRuleCount && opTable[rule + 1] != nullptr; }
// Rules that read neither source nor halftone.
inline bool bbRuleIgnoresSource(int rule) { return rule == 0 || rule == 5 || rule == 10 || rule == 15; }

// maskTable[k] = 2^k - 1.
extern const q32 maskTable[33];

inline q32 byteSwapped(q32 w) { return __builtin_bswap32(w); }
inline q32 loadWord(q32 addr) { return *hostPtrTo<q32>(addr); }
inline void storeWord(q32 addr, q32 w) { *hostPtrTo<q32>(addr) = w; }
// A word of a most-significant-first bitmap (big-endian in memory) or of a
// least-significant-first one (little-endian), in logical form.
inline q32 logicalWord(q32 stored, int msb) { return msb ? byteSwapped(stored) : stored; }

// A shift left by [n] when n >= 0, logical right by -n otherwise; 0 when
// |n| >= 32.
inline q32 shiftBy(q32 w, int n) {
  if (n >= 32 || n <= -32) return 0;
  return n >= 0 ? w << n : w >> -n;
}

inline q32 srcLongAt(q32 addr) {
  if (bb.sourceBytes < 4 || addr - bb.sourceBits > bb.sourceBytes - 4) return 0;
  return logicalWord(loadWord(addr), bb.sourceMSB);
}
inline q32 dstLongAt(q32 addr) { return logicalWord(loadWord(addr), bb.destMSB); }
inline void dstLongAtput(q32 addr, q32 w) { storeWord(addr, logicalWord(w, bb.destMSB)); }
inline q32 halftoneAt(int row) { return byteSwapped(loadWord(bb.halftoneBase + 4 * q32(row))); }
inline int floorMod(int a, int b) { int m = a % b; return m < 0 ? m + b : m; }

// The steps of a transfer (the copy engine).
void clipRange();
// Masks, word count, addresses and direction; then the word loop, the
// pixel-map loop or the loop without source.
void copyLoopSetUp();
void copyLoopDispatch();
void copyLoop();
void copyLoopNoSource();
// Masks, word count and addresses only, always left to right, top down.
void copyLoopMasksAndAddresses();
// The pixel-map loop and the colour services.
void copyLoopPixMap();
// Combines [source] (gathered pixels and halftone) into the destination
// word at destIndex: whole under an all-ones [mask], else only inside it;
// advances destIndex.
void storeGatheredWord(BbRuleFn f, q32 source, q32 mask);
q32 mapSourcePixel(q32 pixel);
q32 mapDestPixel(q32 colour);
int loadColorMapFromintoCLUTshiftsmasks(oop paletteOop, ColorMapState &map);
bool palettesMatch();
void alphaSourceBlendBits32();
void alphaSourceBlendBits16();
void alphaSourceBlendBits8();
const q32 *default8To32Table();
// Rule 34's blend: premultiplied source over destination, byte by byte.
q32 alphaBlendScaledwith(q32 s, q32 d);

// Slot [index] of [o], a SmallInteger, Float or Double, as an integer
// (floats truncated toward zero); [nilValue] when the slot is nil and
// [nilAllowed] is set.  Fails at the numeric-slot lines.
int fetchIntegerOrTruncFloat(oop o, int index, bool nilAllowed, int nilValue);

// Fails the running primitive with [line] (never returns).
[[noreturn]] void bbFail(int line);
