// Old-space compaction on the threaded form of old space: a live block's
// first word holds its entry's address (the entry's ptr keeps the displaced
// word), a free block's first word its slot count as a SmallInteger.
#include "mman/mmCompact.h"

#include "mman/mmFinal.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldGrow.h"
#include "mman/mmOldRt.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmVerify.h"
#include "plat/svr4Map.h"
#include "stack/flavour.h"

#include <algorithm>
#include <cstring>

using namespace spaceWords;

q32 numDataCompactions;

namespace {

inline bool isFreeBlockWord(q32 w) { return (w & 3) != 0; }
// A free block's length; its first word must be an encoded count above 0.
inline memUIndex freeBlockSlots(q32 w) {
  vmAssert((w & 3) == 3 && decodeSlots(w) > 0);
  return decodeSlots(w);
}
inline bool hasOldBlock(oop e) {
  q32 code = entSizeCode(e);
  return code >= 1 && code <= longCode && entPtr(e) >= oldPermSpaceBoundary;
}

// First slot of an entry's data block (the size word of a long body).
inline q32 blockStart(oop e) { return entPtr(e) - (entSizeCode(e) == longCode ? 4 : 0); }

// Block length in slots of a live entry; [sizeWord] is the long body's byte count.
inline memUIndex liveBlockSlots(oop e, q32 sizeWord) {
  q32 code = entSizeCode(e);
  return code == longCode ? (sizeWord + 3) / 4 + 1 : (code + 3) / 4;
}

void threadEntry(oop e) {
  q32 *first = wordAt(blockStart(e));
  entPtr(e) = *first;
  *first = e;
}

void freeEntryData(oop e) {
  if (entClass(e) == 0 || !hasOldBlock(e)) return;
  q32 *first = wordAt(blockStart(e));
  memUIndex slots = liveBlockSlots(e, entSizeCode(e) == longCode ? *first : 0);
  *first = encodeSlots(slots);
}

// Puts the threaded block at [src] into place at [dst] (maybe src itself),
// copying its words with forwarding when [forward]; answers its slots.
memUIndex restoreBlock(q32 src, q32 dst, bool forward) {
  oop e = wordAt(src)[0];
  vmAssert(oopIsObj(e) && entClass(e) != 0);
  q32 displaced = entPtr(e);
  bool isLong = entSizeCode(e) == longCode;
  memUIndex slots = liveBlockSlots(e, displaced);
  q32 *from = wordAt(src), *to = wordAt(dst);
  bool ptrs = forward && entHasPtrs(e);
  to[0] = ptrs && !isLong ? forwardedOop(displaced) : displaced;
  if (ptrs) {
    q32 previous = nonOop, forwarded = nonOop;  // a run of one value is forwarded once
    for (memUIndex i = 1; i < slots; i++) {
      if (from[i] != previous) previous = from[i], forwarded = forwardedOop(previous);
      to[i] = forwarded;
    }
  } else if (slots > 1 && src != dst) {
    memmove(to + 1, from + 1, (slots - 1) * 4);
  }
  entPtr(e) = dst + (isLong ? 4 : 0);
  return slots;
}

// ---- The two-finger table compaction ------------------------------------------

struct Fingers {
  q32 topSeg, bottomSeg;
  oop topUnmarked, bottomMarked;
  bool met() const { return topSeg == bottomSeg && bottomMarked > topUnmarked; }
};

void topAdvance(Fingers &f) {
  while (f.topUnmarked < segAt(f.topSeg)->firstFreeSlot && f.topSeg != f.bottomSeg) {
    oldSpaceSegment *s = segAt(f.topSeg);
    s->newFirstFreeOtEntry = f.topUnmarked;
    s->firstUnavailableSlot = f.topUnmarked + bytesInOtEntry;
    f.topSeg = s->nextSeg;
    f.topUnmarked = segAt(f.topSeg)->firstOtEntry;
  }
}

void bottomAdvance(Fingers &f) {
  while (f.bottomMarked > segAt(f.bottomSeg)->firstOtEntry && f.bottomSeg != f.topSeg) {
    oldSpaceSegment *s = segAt(f.bottomSeg);
    s->newFirstFreeOtEntry = s->firstOtEntry;
    s->firstUnavailableSlot = s->firstFreeOtEntry + 4;
    f.bottomSeg = s->prevSeg;
    f.bottomMarked = segAt(f.bottomSeg)->firstFreeOtEntry + bytesInOtEntry;
  }
}

bool isUsedEntry(q32 seg, oop e) { return e > segAt(seg)->firstFreeOtEntry; }

// [arrived]: an entry was just copied to the top finger.  Without one, a
// slot below the used entries is a hole like a dead entry.
void holeSearch(Fingers &f, bool arrived) {
  do {
    if (f.met()) return;
    oop e = f.topUnmarked;
    bool used = isUsedEntry(f.topSeg, e);
    if (used ? !entIsMarked(e) : !arrived) return;
    arrived = false;
    entMisc(e) &= ~markBit;
    if (hasOldBlock(e)) threadEntry(e);
    f.topUnmarked -= bytesInOtEntry;
    topAdvance(f);
  } while (isUsedEntry(f.topSeg, f.topUnmarked));
}

void liveSearch(Fingers &f) {
  bottomAdvance(f);
  while (!f.met() && !entIsMarked(f.bottomMarked)) {
    freeEntryData(f.bottomMarked);
    f.bottomMarked += bytesInOtEntry;
    bottomAdvance(f);
  }
}

// Whether the sweep's table compaction moved an entry: when none moved,
// every oop forwards to itself and the data compaction copies the slots as
// they are.  Outside a sweep it holds true, so that the data compaction
// called alone forwards.
bool entriesMoved = true;

void compactTables(Fingers &f) {
  holeSearch(f, false);
  liveSearch(f);
  while (f.topSeg != f.bottomSeg || f.bottomMarked < f.topUnmarked) {
    if (isUsedEntry(f.topSeg, f.topUnmarked)) freeEntryData(f.topUnmarked);
    q32 *from = wordAt(f.bottomMarked), *to = wordAt(f.topUnmarked);
    to[0] = from[0], to[1] = from[1], to[2] = from[2];
    entPtr(f.bottomMarked) = f.topUnmarked;
    entriesMoved = true;
    f.bottomMarked += bytesInOtEntry;
    holeSearch(f, true);
    liveSearch(f);
  }
  oldSpaceSegment *s = segAt(f.topSeg);
  s->newFirstFreeOtEntry = f.topUnmarked;
  s->firstUnavailableSlot = std::min<q32>(s->firstFreeOtEntry, f.topUnmarked) + bytesInOtEntry;
}

}  // namespace

oop forwardedOop(oop o) {
  if ((o & 1) == 0 && o >= oldPermSpaceBoundary && o != 0 && entIsMarked(o)) return entPtr(o) & ~q32(3);
  return o;
}

void updateOopAfterOtCompFunc(oop *oopPtr) { *oopPtr = forwardedOop(*oopPtr); }

namespace {
// Marked entries of every table (before) or entries of the new tables,
// which must all be unmarked (after).
memUIndex countEntries(bool newTables, bool &anyMarked) {
  memUIndex n = 0;
  anyMarked = false;
  for (q32 s = oldSpaceSegs.firstSeg; s; s = segAt(s)->nextSeg) {
    const oldSpaceSegment *h = segAt(s);
    oop low = newTables ? h->newFirstFreeOtEntry : h->firstFreeOtEntry;
    for (oop e = low + bytesInOtEntry; e <= h->firstOtEntry; e += bytesInOtEntry) {
      if (newTables) {
        n++;
        anyMarked |= entIsMarked(e);
      } else if (entIsMarked(e)) {
        n++;
      }
    }
  }
  return n;
}
}  // namespace

void compactOt() {
  memUIndex aliveBefore = 0;
  bool anyMarked = false;
  // Walks of every table: deep checks.
  bool counting = checksBuilt && dassertsOn >= 1;
  if (counting) {
    vmAssert(oldSpaceSegsOk(nullptr));
    aliveBefore = countEntries(false, anyMarked);
  }
  entriesMoved = false;
  Fingers f{};
  f.topSeg = oldSpaceSegs.firstSeg;
  if (permSpaceAbsorbed) f.topSeg = segAt(f.topSeg)->nextSeg;
  f.bottomSeg = oldSpaceSegs.lastSeg;
  f.bottomMarked = segAt(f.bottomSeg)->firstFreeOtEntry + bytesInOtEntry;
  bottomAdvance(f);
  f.topUnmarked = segAt(f.topSeg)->firstOtEntry;
  topAdvance(f);
  compactTables(f);
  if (permSpaceAbsorbed) {
    Fingers p{};
    p.topSeg = p.bottomSeg = oldSpaceSegs.firstSeg;
    p.topUnmarked = segAt(p.topSeg)->firstOtEntry;
    p.bottomMarked = segAt(p.topSeg)->firstFreeOtEntry + bytesInOtEntry;
    compactTables(p);
  }
  if (counting) {
    memUIndex aliveAfter = countEntries(true, anyMarked);
    vmAssert(aliveBefore == aliveAfter);
    vmAssert(!anyMarked);
  }
}

void sweepOt() {
  for (q32 s = oldSpaceSegs.firstSeg; s; s = segAt(s)->nextSeg) {
    const oldSpaceSegment *h = segAt(s);
    for (oop e = h->newFirstFreeOtEntry + bytesInOtEntry; e <= h->firstOtEntry; e += bytesInOtEntry)
      entClass(e) = forwardedOop(entClass(e));
  }
}

q32 findFirstFreeBlock() {
  q32 p = oldSpace.firstSlot;
  while (p < oldSpace.firstFreeSlot) {
    q32 w = wordAt(p)[0];
    if (isFreeBlockWord(w)) return p;
    p += restoreBlock(p, p, entriesMoved) * 4;
  }
  return 0;
}

void compactSegmentData(q32 segPtr) {
  oldSpace = *segAt(segPtr);
  vmDeepAssert(1, verifyDataWalk(segAt(segPtr)));
  q32 dest = findFirstFreeBlock();
  if (dest == 0) return;
  q32 end = segAt(segPtr)->firstFreeSlot;
  q32 source = dest + freeBlockSlots(wordAt(dest)[0]) * 4;
  while (source < end) {
    q32 w = wordAt(source)[0];
    if (isFreeBlockWord(w)) {
      source += freeBlockSlots(w) * 4;
    } else {
      memUIndex slots = restoreBlock(source, dest, entriesMoved);
      dest += slots * 4;
      source += slots * 4;
    }
  }
  segAt(segPtr)->firstFreeSlot = dest;
}

void copyToSegmentFromSegment(q32 segPtr, q32 sourceSegPtr, memUIndex largeHoleSize) {
  oldSpaceSegment *target = segAt(segPtr);
  q32 dest = target->firstFreeSlot, limit = target->firstUnavailableSlot;
  bool holeStillLarge = true;
  q32 src = sourceSegPtr;
  while (src && src != segPtr && dest < limit && holeStillLarge) {
    q32 source = segAt(src)->firstSlot, end = segAt(src)->firstFreeSlot;
    while (source < end && dest < limit) {
      q32 w = wordAt(source)[0];
      if (isFreeBlockWord(w)) {
        source += freeBlockSlots(w) * 4;
        continue;
      }
      memUIndex slots = liveBlockSlots(w, entPtr(w));
      if (ulonglong(dest) + slots * 4 <= limit) {
        restoreBlock(source, dest, entriesMoved);
        wordAt(source)[0] = encodeSlots(slots);
        dest += slots * 4;
      } else {
        holeStillLarge = (limit - dest) / 4 >= largeHoleSize;
        if (!holeStillLarge) break;
      }
      source += slots * 4;
    }
    src = segAt(src)->prevSeg;
  }
  target->firstFreeSlot = dest;
}

void compactOsSlots() {
  q32 s = oldSpaceSegs.firstSeg;
  if (permSpaceAbsorbed) {
    compactSegmentData(s);
    s = segAt(s)->nextSeg;
  }
  for (; s; s = segAt(s)->nextSeg) {
    compactSegmentData(s);
    copyToSegmentFromSegment(s, oldSpaceSegs.lastSeg, 1000);
  }
}

HOST_PRIVATE void (*forwardOopsKeptOutside)();
HOST_PRIVATE void (*forwardNewOopsKeptOutside)(oop (*scavenged)(oop));

void updateCachedDataPtrs(bool otWasCompacted) {
  if (otWasCompacted && forwardOopsKeptOutside) forwardOopsKeptOutside();
  updateSysOopRegistryPtrs(otWasCompacted);
  updateRtPtrs(otWasCompacted);
  updateOldRtPtrs(otWasCompacted);
  updateFinalQueuePtrs(otWasCompacted);
}

void prepareThreadedDataForCompaction(bool global) {
  memStrategy(memAdviceRandom);
  for (memUIndex k = 1; k <= maxListSlots; k++) {
    for (q32 b = oldSpaceSegs.freeDataLists[k]; b;) {
      q32 next = wordAt(b)[0];
      wordAt(b)[0] = encodeSlots(k);
      b = next;
    }
  }
  if (global) {
    for (q32 b = permSpaceSegs.firstThreadedData; b;) {
      q32 link = wordAt(b)[0];
      wordAt(b)[0] = (link & 1) ? encodeSlots(1) : encodeSlots(wordAt(b)[1]);
      b = link & ~q32(1);
    }
    permSpaceSegs.firstThreadedData = 0;
  }
  memStrategy(memAdviceNormal);
  resetThreadedData();
}

void sweepAndCompactOldSpace(bool global) {
  writeBackOldSpace();
  prepareThreadedDataForCompaction(global);
  oldSpaceSegs.firstThreadedOtEntry = 0;
  oldSpaceSegs.numThreadedOtEntries = 0;
  scanOldRtCreatingBackPtrs();
  compactOt();
  sweepOt();
  compactOsSlots();
  entriesMoved = true;
  for (q32 s = oldSpaceSegs.firstSeg; s; s = segAt(s)->nextSeg)
    segAt(s)->firstFreeOtEntry = segAt(s)->newFirstFreeOtEntry;
  reloadOldSpace();
  updateCachedDataPtrs(true);
}

// Entries whose body lies outside old space are left alone: their data
// are not in any block that the slide walks.
void reversePointersInOldSpace() {
  writeBackOldSpace();
  for (q32 s = oldSpaceSegs.firstSeg; s; s = segAt(s)->nextSeg) {
    const oldSpaceSegment *h = segAt(s);
    for (oop e = h->firstFreeOtEntry + bytesInOtEntry; e <= h->firstOtEntry; e += bytesInOtEntry)
      if (entClass(e) != 0 && hasOldBlock(e)) threadEntry(e);
  }
  reloadOldSpace();
}

void compactOldSpace() {
  writeBackOldSpace();
  numDataCompactions++;
  memStrategy(memAdviceSequential);
  for (q32 s = oldSpaceSegs.firstSeg; s; s = segAt(s)->nextSeg) {
    oldSpaceSegment *h = segAt(s);
    q32 dst = h->firstSlot, end = h->firstFreeSlot;
    while (dst < end && !isFreeBlockWord(wordAt(dst)[0])) dst += restoreBlock(dst, dst, false) * 4;
    if (dst < end) {
      q32 src = dst + freeBlockSlots(wordAt(dst)[0]) * 4;
      while (src < end) {
        q32 w = wordAt(src)[0];
        if (isFreeBlockWord(w)) {
          src += freeBlockSlots(w) * 4;
        } else {
          memUIndex slots = restoreBlock(src, dst, false);
          dst += slots * 4;
          src += slots * 4;
        }
      }
    }
    h->firstFreeSlot = dst;
  }
  memStrategy(memAdviceNormal);
  reloadOldSpace();
  vmAssert(oldSpaceSegsOk(nullptr));
  updateCachedDataPtrs(false);
  resetFragmentationCounts();
}
