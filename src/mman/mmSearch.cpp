// Searches and scans over all objects, and the measures of old space that
// allocation and the reports use.  Every walk of old-space tables writes the
// cached current segment back first.
#include "mman/mmSearch.h"

#include "mman/mmAlloc.h"
#include "mman/mmInteger.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjCheck.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldRt.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOopStack.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmSweep.h"
#include "mman/mmVerify.h"
#include "plat/lnxArena.h"
#include "stack/flavour.h"

// Whether the old or perm entry [e] stands for a live object: below the
// sweep position every object entry, at or above it only marked ones (an
// unmarked one there is dead and waits for the sweep).
static bool oldCandidate(oop e) {
  if (dummyObj(e)) return false;
  return e < nextObjToSweep || objIsMarked(e);
}

// ---- Searches ------------------------------------------------------------------

// Whether a walk of the new-space area [first, end) reaches the entry [o].
static bool walkReaches(q32 first, q32 end, oop o) {
  // The bounds test keeps the walk inside its area. Bodies vary in size, so only stepping from
  // object to object proves that an address starts one: with objects at 100 and 140, asking for
  // 120 stops at 140 and answers false.
  if (o < first || o >= end) return false;
  oop e = first;
  while (e < o) e = getNextNewSpaceObj(e);
  return e == o && !dummyObj(o);
}

bool isLiveObject(oop o) {
  if (oopIsImm(o)) return true;
  if (!couldBeObj(o)) return false;
  if (o < oldNewSpaceBoundary) {
    // Objects are being moved while a scavenge runs, so a new-space oop is then answered false
    // without a walk.
    if (scavengeInProgress) return false;
    writeNewSpaceSentinels();
    return walkReaches(eden.firstSlot, eden.firstFreeSlot, o) ||
           walkReaches(pastSpace.firstSlot, pastSpace.firstFreeSlot, o);
  }
  q32 seg = addressInAnyOt(o);
  // Table entries are 12 bytes apart, counted down from the segment's highest one. A distance of
  // 24 is the entry two places below; a distance of 26 points into the middle of an entry and is
  // refused.
  if (seg == 0 || (segAt(seg)->firstOtEntry - o) % 12 != 0) return false;
  // The sweep rule of oldCandidate is applied to old entries only; a perm entry just has to be in
  // use.
  return o < oldPermSpaceBoundary ? !dummyObj(o) : oldCandidate(o);
}

oop searchSpaceSeg(oop startOop, oop searchOop, searchCriterionFunc searchFunc,
                   oldSpaceSegmentS *segPtr) {
  oop e;
  // The used entries lie above firstFreeOtEntry, up to and including firstOtEntry, and the start
  // itself is excluded. With 1000 and 1036 as these bounds the entries are 1012, 1024 and 1036,
  // and a start of 1024 resumes at 1036. A start outside this table finds nothing.
  if (startOop == nonOop)
    e = segPtr->firstFreeOtEntry + 12;
  else if (startOop >= segPtr->firstFreeOtEntry && startOop <= segPtr->firstOtEntry)
    e = startOop + 12;
  else
    return nonOop;
  for (; e <= segPtr->firstOtEntry; e += 12)
    if (oldCandidate(e) && searchFunc(searchOop, e)) return e;
  return nonOop;
}

oop searchSpace(oop startOop, oop searchOop, searchCriterionFunc searchFunc,
                oldSpaceSegmentS *startSegPtr) {
  writeBackOldSpace();
  vmAssert(oldSpaceSegsOk(nullptr));
  oldSpaceSegmentS *seg = startSegPtr;
  // Skipping by address relies on the segments being chained in ascending order. Only the segment
  // that holds the start is searched from the middle; the ones after it are searched from their
  // beginning.
  if (startOop != nonOop) {
    while (seg && seg->firstOtEntry < startOop) seg = seg->nextSeg ? segAt(seg->nextSeg) : nullptr;
    if (seg == nullptr) return nonOop;
    if (oop hit = searchSpaceSeg(startOop, searchOop, searchFunc, seg)) return hit;
    seg = seg->nextSeg ? segAt(seg->nextSeg) : nullptr;
  }
  for (; seg; seg = seg->nextSeg ? segAt(seg->nextSeg) : nullptr)
    if (oop hit = searchSpaceSeg(nonOop, searchOop, searchFunc, seg)) return hit;
  return nonOop;
}

oop searchObjectMemory(oop startOop, oop searchOop, searchCriterionFunc searchFunc) {
  oldSpaceSegmentS *first = segAt(oldSpaceSegs.firstSeg);
  // Perm space is searched before old space, so a caller can enumerate both by passing each hit
  // back as the next start. Once the start is an old oop, perm space is already done and is
  // skipped.
  if (startOop < oldPermSpaceBoundary) {
    oop permStart = startOop != nonOop && objIsPerm(startOop) ? startOop : nonOop;
    if (permSpace.firstOtEntry > permSpace.firstFreeOtEntry)
      if (oop hit = searchSpaceSeg(permStart, searchOop, searchFunc, &permSpace)) return hit;
    return searchSpace(nonOop, searchOop, searchFunc, first);
  }
  return searchSpace(startOop, searchOop, searchFunc, first);
}

// ---- Scans -----------------------------------------------------------------------

namespace {
// The state of one scan: the criterion and the result area being filled.
struct Offer {
  searchCriterionFunc func;
  oop criterion;
  // Addresses of the next free result slot and of the end of the result area, which is exclusive.
  q32 next, boundary;
  oopInt count;

  void operator()(oop candidate) {
    if (!func(criterion, candidate)) return;
    // Counting goes on after the area is full, so that the caller learns how much room a complete
    // result needs.
    count++;
    if (next < boundary) {
      *hostPtrTo<oop>(next) = candidate;
      next += 4;
    }
  }
};
}  // namespace

static void offerNewArea(Offer &offer, const contiguousSpace &area) {
  for (oop o = area.firstSlot; o < area.firstFreeSlot; o = getNextNewSpaceObj(o))
    if (!dummyObj(o)) offer(o);
}

static void offerNewSpace(Offer &offer) {
  writeNewSpaceSentinels();
  contiguousSpace edenArea{eden.firstSlot, eden.firstFreeSlot, eden.boundary};
  offerNewArea(offer, edenArea);
  offerNewArea(offer, pastSpace);
}

static void offerPermSpace(Offer &offer) {
  for (oop e = permSpace.firstFreeOtEntry + 12; e <= permSpace.firstOtEntry; e += 12)
    if (!dummyObj(e)) offer(e);
}

static void offerOldSpace(Offer &offer) {
  writeBackOldSpace();
  for (q32 s = oldSpaceSegs.firstSeg; s; s = segAt(s)->nextSeg) {
    oldSpaceSegmentS *seg = segAt(s);
    for (oop e = seg->firstFreeOtEntry + 12; e <= seg->firstOtEntry; e += 12)
      if (oldCandidate(e)) offer(e);
  }
}

static oopInt scanAnswer(const Offer &offer, q32 containerStart, q32 containerBoundary) {
  oopInt room = oopInt(containerBoundary - containerStart) / 4;
  // With room for 3 slots, 3 hits answer 3 and 5 hits answer -5. No hits answer 0 whatever the
  // room.
  return offer.count <= room ? offer.count : -offer.count;
}

oopInt scanObjectMemory(oop searchCriterionOop, searchCriterionFunc func, q32 containerStart,
                        q32 containerBoundary) {
  Offer offer{func, searchCriterionOop, containerStart, containerBoundary, 0};
  // During a scavenge the result covers perm and old space only.
  if (!scavengeInProgress) offerNewSpace(offer);
  offerPermSpace(offer);
  offerOldSpace(offer);
  return scanAnswer(offer, containerStart, containerBoundary);
}

// The scan of the old remembered table hands its state through these.
static HOST_PRIVATE searchCriterionFunc searchCriterionFuncForApply;
// These variables hold the state of a single scan, so a criterion function must not start another
// scan of the old remembered table.
static oop searchCriterionOopForApply;
static q32 containerPtrForApply, containerBoundaryForApply;
static oopInt numObjectsFoundInApply;

static bool applySearchCriterionFunc(oop obj, bool *aborted) {
  if (searchCriterionFuncForApply(searchCriterionOopForApply, obj)) {
    numObjectsFoundInApply++;
    if (containerPtrForApply < containerBoundaryForApply) {
      *hostPtrTo<oop>(containerPtrForApply) = obj;
      containerPtrForApply += 4;
    }
  }
  return true;
}

static void neverRemove(oop) {}

oopInt scanReferentsOf(oop searchCriterionOop, searchCriterionFunc func, q32 containerStart,
                       q32 containerBoundary) {
  Offer offer{func, searchCriterionOop, containerStart, containerBoundary, 0};
  offerNewSpace(offer);
  bool isObj = oopIsObj(searchCriterionOop);
  // Old and perm objects that refer into new space are recorded in the remembered table, so for a
  // new criterion its entries stand in for a walk of both spaces.
  if (isObj && objIsNew(searchCriterionOop)) {
    for (q32 p = rt.firstSlot; p < rt.firstFreeSlot; p += 4) offer(*hostPtrTo<oop>(p));
    return scanAnswer(offer, containerStart, containerBoundary);
  }
  // For an old criterion the old remembered table replaces the perm walk, since it records the
  // perm objects that refer to old ones. Old space itself must still be walked in full. Immediates
  // and perm objects have no such table and take the other branch.
  if (isObj && objIsOld(searchCriterionOop)) {
    searchCriterionFuncForApply = func;
    searchCriterionOopForApply = searchCriterionOop;
    containerPtrForApply = offer.next;
    containerBoundaryForApply = offer.boundary;
    numObjectsFoundInApply = 0;
    if (oldRtOop != nonOop) enumOopStack(&oldRtOop, applySearchCriterionFunc, neverRemove);
    // The fill position comes back from the callback's variables so that the old-space hits follow
    // on. The count is added, because the callback started from zero and new space has already
    // been counted.
    offer.next = containerPtrForApply;
    offer.boundary = containerBoundaryForApply;
    offer.count += numObjectsFoundInApply;
  } else {
    offerPermSpace(offer);
  }
  offerOldSpace(offer);
  return scanAnswer(offer, containerStart, containerBoundary);
}

// ---- Collecting into a new container -------------------------------------------------

static oop neededSizeAnswer(oopInt count, q32 fixedSlots) {
  // The sign only says that the hits did not fit. A count of -10 with 2 fixed slots gives (10 + 2)
  // * 4 = 48 bytes. Widening before the negation keeps the smallest oopInt from overflowing.
  ulonglong bytes = (ulonglong(count < 0 ? -longlong(count) : count) + fixedSlots) * 4;
  oop answer = cUnsignedToOop(bytes);
  // When no integer object can be made for the size, the largest small integer stands in, so the
  // caller never receives nonOop.
  return answer != nonOop ? answer : oopFromInt(maxSmallInt);
}

oop collectAllSpecifiedObjects(oop searchCriterionOop, searchCriterionFunc func,
                               bool weakContainer, bool restrictToReferents) {
  oop containerClass = sysOop(weakContainer ? weakArrayClassX : arrayClassX);
  q32 fixedSlots = classFixedFields(containerClass);
  auto scanFunc = restrictToReferents ? scanReferentsOf : scanObjectMemory;

  // The first attempt writes the hits straight into the free part of the roomier area, where the
  // container's body is expected to land, and allocates only afterwards. This saves a second scan
  // when the guess holds.
  bool usePast = pastSpace.boundary - pastSpace.firstFreeSlot > eden.boundary - eden.firstFreeSlot;
  q32 placeAt = usePast ? pastSpace.firstFreeSlot : eden.firstFreeSlot;
  q32 areaBoundary = usePast ? pastSpace.boundary : eden.boundary;
  // Leaves 16 bytes for the header of a large object, then the fixed slots. A small object's
  // header takes 12, which the move after the allocation makes up for.
  q32 areaStart = placeAt + 16 + 4 * fixedSlots;
  if (areaStart > areaBoundary) areaStart = areaBoundary;
  oopInt n = scanFunc(searchCriterionOop, func, areaStart, areaBoundary);

  oop container = nonOop;
  bool filled = false;
  if (n >= 0) {
    q32 bytes = (q32(n) + fixedSlots) * 4;
    container = usePast ? allocInPastSpace(containerClass, bytes, hasPtrsBit, 1)
                        : allocInNewSpace(containerClass, bytes, hasPtrsBit, 1);
    // Only a container at the predicted address already has the hits in its body. One placed
    // elsewhere is kept but filled by a second scan.
    if (container == placeAt) {
      filled = true;
      // A small body starts one slot earlier than assumed, so the hits sit one slot too high.
      // Moving the last one into the gap closes it: with no fixed slots and 3 hits in slots 1 to
      // 3, slot 3 goes to slot 0.
      if (bytes <= maxSizeInHeader && n > 0) {
        oop *body = objOopPtr(container);
        body[fixedSlots] = body[fixedSlots + n];
      }
    }
  }
  if (!filled) {
    q32 bytes = (q32(n < 0 ? -n : n) + fixedSlots) * 4;
    if (container == nonOop)
      container = allocInEdenInline(containerClass, bytes, hasPtrsBit, 1, allocSmallObj);
    if (container == nonOop) return neededSizeAnswer(n, fixedSlots);
    // Hide the container from the scan that fills it: a filler in new space,
    // a free-looking entry elsewhere.
    otEntry saved = *oteOf(container);
    // Both addresses are taken while the container's entry is still intact; the entry is
    // overwritten next and put back after the scan.
    q32 indexed = objDataPtr(container) + 4 * fixedSlots;
    q32 end = objDataPtr(container) + bytes;
    otEntry *e = oteOf(container);
    // The filler must span the whole container or a walk would lose its place: if the next object
    // is 52 bytes on, its size is (52 - 12) / 4 = 10 slots.
    if (objIsNew(container)) {
      *e = {0, 0, (getNextNewSpaceObj(container) - container - 12) / 4};
    } else {
      e->classOop = 0;
      e->misc &= ~(isMarkedBit | hasPtrsBit);
    }
    oopInt found = scanFunc(searchCriterionOop, func, indexed, end);
    *oteOf(container) = saved;
    // The container was sized from the first scan, so a different number of hits would leave
    // unfilled slots or lost hits. It is given back and the new count decides the size reported.
    if (found != oopInt(bytes / 4 - fixedSlots)) {
      recycleObj(container);
      return neededSizeAnswer(found, fixedSlots);
    }
  }
  for (q32 i = 0; i < fixedSlots; i++) objSetSlotNoCheck(container, i, nilOop());
  // The scan stored the hits without any store check, so the finished body is checked as a whole.
  storeCheckWholeObj(container);
  if (weakContainer) objSetMiscBits(container, isGCSpecialBit);
  return container;
}

// ---- Measures of old space --------------------------------------------------------

template <class F> static memUIndex sumOverSegments(F f) {
  writeBackOldSpace();
  memUIndex sum = 0;
  for (q32 s = oldSpaceSegs.firstSeg; s; s = segAt(s)->nextSeg) sum += f(*segAt(s));
  return sum;
}

memUIndex slotsLeftInOldSpace() {
  vmAssert(oldSpaceSegsOk(nullptr));
  return sumOverSegments([](const oldSpaceSegmentS &s) { return memUIndex(segFreeSlots(s)); });
}

memUIndex slotsUsedInOldSpace() {
  vmAssert(oldSpaceSegsOk(nullptr));
  return sumOverSegments(
      [](const oldSpaceSegmentS &s) { return memUIndex((s.firstFreeSlot - s.firstSlot) / 4); });
}

memUIndex slotsInOldSpace() {
  return sumOverSegments([](const oldSpaceSegmentS &s) { return segUsableSlots(s) + slotsInOldSpaceSegStruct; });
}

// The space must lie in one segment: two segments with 600 free slots each do not satisfy a
// request for 1000, although slotsLeftInOldSpace answers 1200.
bool sufficientFreeContiguousSpace(memUIndex contigFreeSlots) {
  writeBackOldSpace();
  vmAssert(oldSpaceSegsOk(nullptr));
  for (q32 s = oldSpaceSegs.firstSeg; s; s = segAt(s)->nextSeg)
    if (memUIndex(segFreeSlots(*segAt(s))) >= contigFreeSlots) return true;
  return false;
}

memUIndex otEntriesUsedInOldSpace() {
  return sumOverSegments([](const oldSpaceSegmentS &s) {
    return memUIndex((s.firstOtEntry - s.firstFreeOtEntry) / 12);
  });
}

memUIndex numOldSpaceSegs() {
  return sumOverSegments([](const oldSpaceSegmentS &) { return memUIndex(1); });
}

memUIndex maximalFreeThreadedDataSlots() {
  // List 0 is the root of a tree ordered by block size, so following the larger links ends at the
  // biggest block. The tree is consulted first, which relies on its blocks exceeding those in the
  // lists.
  if (q32 node = oldSpaceSegs.freeDataLists[0]) {
    while (treeNodeAt(node)->larger) node = treeNodeAt(node)->larger;
    return decodeSlots(treeNodeAt(node)->blockSize);
  }
  // The other lists are indexed by block size in slots, so the first non-empty one from the top
  // gives the answer.
  for (memUIndex k = maxListSlots; k >= 1; k--)
    if (oldSpaceSegs.freeDataLists[k]) return k;
  return 0;
}
