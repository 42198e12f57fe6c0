// The global mark-sweep-compact collector.  Marking allocates nothing: the
// mark stack borrows the free words of eden or future space (and degrades
// into address-ordered rescans when it is full), the weak list borrows the
// emptied native-method zone.  Every frame has become a context before
// marking, so no reference lives outside the heap and the compactions need
// not patch native code.  Marking trusts no word it reads: a reference into
// the free part of new space (where the mark list lies) or more marks than
// the heap holds objects mean a damaged heap, and end the process with a
// report rather than a crash or a loop.
#include "mman/mmGarbage.h"

#include "ext/exError.h"
#include "mman/mmCompact.h"
#include "mman/mmFinal.h"
#include "mman/mmFinalPrims.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmIncGC.h"
#include "mman/mmIncMark.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjCheck.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldGrow.h"
#include "mman/mmOldRt.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOopStack.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmScavenge.h"
#include "mman/mmTrusted.h"
#include "plat/lnxArena.h"
#include "plat/unxGui.h"
#include "stack/contexts.h"
#include "stack/flavour.h"
#include "stack/frameEnum.h"
#include "stack/frames.h"
#include "stack/stackZone.h"
#include "tran/nmZone.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

q32 numGCs, numGlobalGCs;
q32 numMarkStackOverflows, numWeakObjectListOverflows;
q32 markListSlotsLimit = maxOopUInt;
q32 weakListSlotsLimit = maxOopUInt;

namespace {

// The weak list: weak objects fill it from the bottom, delayed ephemerons
// from the top.
struct twoEndedContiguousSpace {
  q32 firstSlot, firstFreeSlot, lastFreeSlot, lastSlot;
};

contiguousSpace markList;
bool markListOverflow;
twoEndedContiguousSpace weakList;
// During an overflow rescan: the object being scanned.  A newly marked
// referent above it is flagged instead of pushed (the walk meets it later).
oop rescanPosition;

q32 &wordAt32(q32 addr) { return *hostPtrTo<q32>(addr); }

// The entry's ptr word without the needsScanning flag.
void setNeedsScanning(oop o) { oteOf(o)->ptr |= needsScanningBit; }
void clearNeedsScanning(oop o) { oteOf(o)->ptr &= ~needsScanningBit; }

bool isUnmarkedObj(oop v) { return oopIsObj(v) && !objIsMarked(v); }

// Objects this collection may still mark: every object of the heap once,
// and no more.
q32 marksLeft;

[[noreturn]] void heapDamaged(const char *what, oop referrer, oop ref) {
  objectMemoryOk(true);  // the checkers name what is broken, where they are built
  char text[200];
  snprintf(text, sizeof text, "The heap is damaged: %s (0x%08x, named by 0x%08x).", what, ref, referrer);
  reportErrorHere(text, errBlameEngine | errFatal);
  abort();
}

template <class Space> bool inUsedPart(oop v, const Space &space) { return v >= space.firstSlot && v < space.firstFreeSlot; }

// Whether [v], found in [referrer] (0: a root), is an object still to be
// marked.  During marking new space's objects lie below the free pointers
// of eden and past space.
bool unmarkedReferent(oop referrer, oop v) {
  if (!oopIsObj(v)) return false;
  if (v < oldNewSpaceBoundary && !inUsedPart(v, pastSpace) && !inUsedPart(v, eden))
    heapDamaged("a reference to free new space", referrer, v);
  return !objIsMarked(v);
}

void countMark(oop referrer, oop v) {
  if (marksLeft-- == 0) heapDamaged("more objects marked than the heap holds", referrer, v);
}

q32 objectsInHeap() {
  ulonglong n = (pastSpace.firstFreeSlot - pastSpace.firstSlot + eden.firstFreeSlot - eden.firstSlot) / newEntryBytes;
  n += (permSpace.firstOtEntry - permSpace.firstFreeOtEntry) / 12;
  for (q32 s = oldSpaceSegs.firstSeg; s; s = segAt(s)->nextSeg)
    n += (segAt(s)->firstOtEntry - segAt(s)->firstFreeOtEntry) / 12;
  return q32(std::min<ulonglong>(n + 16, maxOopUInt));
}

void pushMarkList(oop o) {
  if (markList.firstFreeSlot < markList.boundary) {
    wordAt32(markList.firstFreeSlot) = o;
    markList.firstFreeSlot += 4;
    return;
  }
  objSetMarked(o);
  setNeedsScanning(o);
  markListOverflow = true;
}

bool markListIsEmpty() { return markList.firstFreeSlot == markList.firstSlot; }

oop popMarkList() {
  markList.firstFreeSlot -= 4;
  return wordAt32(markList.firstFreeSlot);
}

// A referent found unmarked: marked, then pushed, or flagged when a rescan
// will still meet it.
void markReferent(oop referrer, oop v) {
  countMark(referrer, v);
  objSetMarked(v);
  if (rescanPosition != 0 && v > rescanPosition) {
    setNeedsScanning(v);
    return;
  }
  pushMarkList(v);
}

bool recordWeak(oop o) {
  if (weakList.firstFreeSlot > weakList.lastFreeSlot) return false;
  wordAt32(weakList.firstFreeSlot) = o;
  weakList.firstFreeSlot += 4;
  return true;
}

bool recordEphemeron(oop o) {
  if (weakList.lastFreeSlot < weakList.firstFreeSlot) return false;
  wordAt32(weakList.lastFreeSlot) = o;
  weakList.lastFreeSlot -= 4;
  return true;
}

}  // namespace

namespace {

bool ephemeronKeyIsUnmarked(oop e) { return objOopDataSlots(e) > 0 && isUnmarkedObj(objSlot(e, 0)); }

// Lays the mark list over the larger free part of eden and future space.
void layOutMarkList() {
  q32 edenFree = eden.boundary - eden.firstFreeSlot, futureFree = futureSpace.boundary - futureSpace.firstFreeSlot;
  q32 start = edenFree > futureFree ? eden.firstFreeSlot : futureSpace.firstFreeSlot;
  q32 end = (edenFree > futureFree ? eden.boundary : futureSpace.boundary) - 4;
  if (end < start) end = start;
  if (markListSlotsLimit != maxOopUInt) end = std::min(end, start + 4 * markListSlotsLimit);
  markList = {start, start, end};
}

void layOutWeakList() {
  q32 bottom, top;
  scratchNmzBounds(&bottom, &top);
  q32 last = top - 4;
  if (weakListSlotsLimit != maxOopUInt) last = std::min(last, bottom + 4 * weakListSlotsLimit - 4);
  weakList = {bottom, bottom, last, last};
}

void closeMarking();

}  // namespace

// ---- Marking -----------------------------------------------------------------

void markObjFunc(oop obj) {
  if (!unmarkedReferent(0, obj)) return;
  countMark(0, obj);
  objSetMarked(obj);
  pushMarkList(obj);
}

void addToMarkListFunc(oop objOop) { pushMarkList(objOop); }

void markObjRefs(oop objOop) {
  oop cls = objClassTag(objOop);
  if (unmarkedReferent(objOop, cls)) markReferent(objOop, cls);
  if (!objHasPtrs(objOop)) return;
  q32 words = objOopDataSlots(objOop), scanned = words;
  if (objIsWeak(objOop)) {
    if (recordWeak(objOop))
      scanned = firstWeakSlot(objOop);
    else
      numWeakObjectListOverflows++;
  } else if (objIsEphemeron(objOop) && delayingEphemerons && ephemeronKeyIsUnmarked(objOop)) {
    if (recordEphemeron(objOop)) return;
    numWeakObjectListOverflows++;
  }
  oop previous = nonOop;  // a run of one value (nil, mostly) is looked at once
  for (q32 i = 0; i < scanned; i++) {
    oop w = objSlot(objOop, i);
    if (w == previous) continue;
    previous = w;
    if (unmarkedReferent(objOop, w)) markReferent(objOop, w);
  }
}

bool markObjRefsIfPerm(oop obj, bool *) {
  if (obj >= oldNewSpaceBoundary && obj < oldPermSpaceBoundary) markObjRefs(obj);
  return true;
}

namespace {
// Scans a marked object whose flag a rescan walk has just cleared.
void rescanFlagged(oop o) {
  rescanPosition = o;
  markObjRefs(o);
  rescanPosition = 0;
}
bool takeNeedsScanning(oop o) {
  if (dummyObj(o) || !objNeedsScanning(o)) return false;
  clearNeedsScanning(o);
  return true;
}
}  // namespace

void scanMarkedButUnscannedObjectsInNewSpace(contiguousSpace space) {
  wordAt32(space.firstFreeSlot) = bogusSentinel;
  for (oop o = space.firstSlot; o < space.firstFreeSlot;) {
    // The flag sits in ptr, which the walk reads: it goes first.
    bool flagged = takeNeedsScanning(o);
    oop next = getNextNewSpaceObj(o);
    if (flagged) rescanFlagged(o);
    o = next;
  }
}

void scanMarkedButUnscannedObjects() {
  while (!markListIsEmpty()) setNeedsScanning(popMarkList());
  scanMarkedButUnscannedObjectsInNewSpace(pastSpace);
  if (eden.firstFreeSlot != eden.firstSlot)
    scanMarkedButUnscannedObjectsInNewSpace({eden.firstSlot, eden.firstFreeSlot, eden.boundary});
  writeBackOldSpace();
  for (q32 s = oldSpaceSegs.firstSeg; s; s = segAt(s)->nextSeg) {
    const oldSpaceSegment *seg = segAt(s);
    for (oop e = seg->firstFreeOtEntry + 12; e <= seg->firstOtEntry; e += 12)
      if (takeNeedsScanning(e)) rescanFlagged(e);
  }
}

void moveIneligibleEphemeronsToMarkList() {
  for (q32 p = weakList.lastSlot; p > weakList.lastFreeSlot;) {
    oop e = wordAt32(p);
    if (ephemeronKeyIsUnmarked(e)) {
      p -= 4;
      continue;
    }
    pushMarkList(e);
    weakList.lastFreeSlot += 4;
    wordAt32(p) = wordAt32(weakList.lastFreeSlot);
  }
}

bool noObjectsNeedScanning() {
  auto spaceClean = [](contiguousSpace space) {
    for (oop o = space.firstSlot; o < space.firstFreeSlot; o = getNextNewSpaceObj(o))
      if (!dummyObj(o) && objNeedsScanning(o)) return false;
    return true;
  };
  if (!spaceClean(pastSpace) || !spaceClean({eden.firstSlot, eden.firstFreeSlot, eden.boundary})) return false;
  if (!permSpaceAbsorbed)
    for (oop e = permSpace.firstFreeOtEntry + 12; e <= permSpace.firstOtEntry; e += 12)
      if (!dummyObj(e) && objNeedsScanning(e)) return false;
  writeBackOldSpace();
  for (q32 s = oldSpaceSegs.firstSeg; s; s = segAt(s)->nextSeg)
    for (oop e = segAt(s)->firstFreeOtEntry + 12; e <= segAt(s)->firstOtEntry; e += 12)
      if (!dummyObj(e) && objNeedsScanning(e)) return false;
  return true;
}

namespace {
void closeMarking() {
  do {
    while (!markListIsEmpty()) markObjRefs(popMarkList());
    if (markListOverflow) {
      numMarkStackOverflows++;
      markListOverflow = false;
      scanMarkedButUnscannedObjects();
    }
  } while (!markListIsEmpty() || markListOverflow);
}

// The ephemerons still recorded have keys reached only through ephemerons:
// queued (when the queue has room for all) and traced.
void fireRemainingEphemerons() {
  memIndex n = memIndex((weakList.lastSlot - weakList.lastFreeSlot) / 4);
  bool reserved = n > 0 && reserveOnEphemeronQueue(n);
  while (weakList.lastFreeSlot < weakList.lastSlot) {
    weakList.lastFreeSlot += 4;
    oop e = wordAt32(weakList.lastFreeSlot);
    if (reserved) addToEphemeronQueue(e);
    pushMarkList(e);
  }
}

void markRootsOutsidePermSpace(bool global) {
  if (!global) {
    if (rtOop != 0 && rtOop != nonOop && isUnmarkedObj(rtOop)) objSetMarked(rtOop);
    for (q32 p = rt.firstSlot; p < rt.firstFreeSlot; p += 4) {
      oop entry = wordAt32(p);
      if (oopIsObj(entry) && objIsPerm(entry)) markObjRefs(entry);
    }
  }
  if (oldRtOop == 0 || oldRtOop == nonOop) return;
  clearNeedsScanning(oldRtOop);
  markOopStack(oldRtOop);
  if (!global) enumOopStack(&oldRtOop, markObjRefsIfPerm, neverCalled);
}
}  // namespace

void markLiveObjects(bool global) {
  writeBackOldSpace();
  markListOverflow = false;
  delayingEphemerons = true;
  rescanPosition = 0;
  marksLeft = objectsInHeap();
  layOutMarkList();
  layOutWeakList();
  pushMarkList(sysOopRegistryOop);
  if (!objIsMarked(sysOopRegistryOop)) objSetMarked(sysOopRegistryOop);
  stackEnumerateOopsForGC(markObjFunc);
  markRootsOutsidePermSpace(global);
  while (!markListIsEmpty() || markListOverflow) {
    closeMarking();
    moveIneligibleEphemeronsToMarkList();
  }
  fireRemainingEphemerons();
  delayingEphemerons = false;
  closeMarking();
  vmDeepAssert(1, noObjectsNeedScanning());  // a walk of every space
}

void sweepWeakPtrs() {
  oop tombstone = sysOop(weakRefTombstoneOopX);
  for (q32 p = weakList.firstFreeSlot; p > weakList.firstSlot;) {
    p -= 4;
    oop w = wordAt32(p);
    bool replaced = false;
    for (q32 i = firstWeakSlot(w), n = objOopDataSlots(w); i < n; i++) {
      if (!isUnmarkedObj(objSlot(w, i))) continue;
      objSetSlotNoCheck(w, i, tombstone);
      replaced = true;
    }
    if (replaced) addToFinalQueue(w);
  }
}

// ---- The collection ------------------------------------------------------------

namespace {
// Called from C with no frame running (start-up, tests) there is no
// activation to suspend and resume.
bool frameIsRunning() { return currentStack != 0 && !frameIsRoot(stackAt(currentStack)->fp); }

void sweepAndCompactEverything(bool global) {
  memStrategy(1);
  compactRt();
  compactOldRt();
  sweepLt();
  sweepFt();
  sweepAndCompactOldSpace(global);
  sweepAndCompactLargeSpace();
  sweepAndCompactFixedSpace();
  sweepOldRt();
  sweepRt();
  sweepNewSpace();
}
}  // namespace

bool markSweepAndCompact(bool global) {
  pdStartLongComp(2000);
  blowAwayIncGC();
  cacheOldRtOop();
  bool inFrame = frameIsRunning();
  if (inFrame) registerSysOop(suspendTopContext(), temp1RegisteredOopX);
  bool stable = stabilizeAllStacks();
  if (stable) {
    reInitNMethods();
    flushEden();
    memStrategy(2);
    if (global) {
      markPermSpace(false);
      absorbPermSpace();
    }
    markLiveObjects(global);
    sweepWeakPtrs();
    sweepAndCompactEverything(global);
    trustedKindsForget();  // the compaction moves oops
    if (global) {
      restorePermSpace();
      markPermSpace(true);
    }
    signalFinalizationSemaphoreIfRequired();
    memStrategy(0);
    shrinkRt();
    shrinkOldRt();
    shrinkSysOopRegistry();
    shrinkFinalQueue();
    vmDeepAssert(2, objectMemoryOk(false));  // the first point where the heap is whole again
  }
  if (inFrame) {
    resumeContext(sysOop(temp1RegisteredOopX));
    registerSysOop(nilOop(), temp1RegisteredOopX);
  }
  pdFinishLongComp();
  return stable;
}

void compact() {
  scanOldRtCreatingBackPtrs();
  reversePointersInOldSpace();
  prepareThreadedDataForCompaction(false);
  compactOldSpace();
}
