// The generation scavenger: entry points and tenuring policies, the driver
// with its remembered-table roots, and the evacuation of single objects by
// copying to future space or tenuring to old space.  The ephemeron and
// weak-pointer passes are in mmEphemerons.cpp.
//
// A scavenge is a Cheney copy: future space between the scan pointer and the
// fill point is the queue of objects still to scan.  Tenured objects are
// scanned as remembered-table entries instead, so the table is both a root
// set and the queue of old objects still to scan.
#include "mman/mmScavenge.h"

#include "ext/exError.h"
#include "mman/mmAlloc.h"
#include "mman/mmCompact.h"
#include "mman/mmEnumPrims.h"
#include "mman/mmFinalPrims.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmGarbage.h"
#include "mman/mmIncMark.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjCheck.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldGrow.h"
#include "mman/mmOldRt.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmScavengeInternal.h"
#include "mman/mmSearch.h"
#include "mman/mmTrusted.h"
#include "plat/lnxArena.h"
#include "plat/lnxExit.h"
#include "stack/fatal.h"
#include "stack/flavour.h"
#include "stack/frameEnum.h"
#include "stack/processes.h"
#include "stack/requests.h"
#include "tran/nmServices.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

q32 numScavenges;
q32 breakAtScavenge;

namespace scav {
bool noWeakPtrs, delayingEphemerons;
oop headOfWeakPtrList, headOfEphemeronList, tailOfEphemeronList, lastScannedOnEphemeronList;
q32 firstPostTriggeringFutureSpaceObj;
oopUInt ephemeronCount;
q32 fsFirstUnscavengedSlot;
bool marksAlreadyScavenged;
}  // namespace scav

using namespace scav;

// ---- Tenuring policy ----------------------------------------------------------

namespace {

q32 tenureAge;
HOST_PRIVATE tenureCriterion additionalTenureCriterion;
oop tenureClassTag, tenureOwnersOfOop, tenureOop1, tenureOop2;
memIndex lsSlotsToTenure, lsSlotsTenured;

// The flag words of reference counts 0 to 7 in the three borrowed bits
// (inOldRt is count bit 0, inRt bit 1, isMarked bit 2).
constexpr oopUInt refCountValues[8] = {0x0,        0x8000,     0x10000000, 0x10008000,
                                       0x20000000, 0x20008000, 0x30000000, 0x30008000};
oopUInt refCountFlagsThreshold;
q32 refCountTenureAge;

constexpr q32 platformTenureThreshold = 40960;

memUIndex edenSlotsUsed() { return (eden.firstFreeSlot - eden.firstSlot) / 4; }

// Calls [visit] with each slot of [o] from [i] below [end] that may hold a
// new oop (and with some that do not), passing over runs of slots that hold
// none.  A run is tested without an early exit, so that the compiler tests
// many words at once: a remembered Array of millions of old references is
// scanned at every scavenge.  The slots are read afresh for each run, since
// a visit may move the body.
template <typename Visit> void forSlotsMaybeNew(oop o, q32 i, q32 end, Visit visit) {
  constexpr q32 run = 64;
  const q32 low = newSpaceLowerBound, span = oldNewSpaceBoundary - newSpaceLowerBound;
  while (i < end) {
    q32 n = std::min(run, end - i);
    const oop *w = objOopPtr(o) + i;
    q32 any = 0;
    for (q32 j = 0; j < n; j++) any |= q32(w[j] - low < span);
    if (any)
      for (q32 stop = i + n; i < stop; i++) visit(i);
    else
      i += n;
  }
}

inline q32 refCountOf(oop o) {
  q32 f = objMisc(o) & refCountMask;
  return ((f >> 15) & 1) | ((f >> 27) & 6);
}

// A saturating count: the gaps between the three bits are set so the carry
// runs through them.
void incRefCount(oop o) {
  otEntry *e = oteOf(o);
  q32 c = e->misc & refCountMask;
  if (c == refCountMask) return;
  c = ((c | ~refCountMask) + 1) & refCountMask;
  e->misc = (e->misc & ~refCountMask) | c;
}

bool isBodyInLargeSpace(oop o) { return objSizeField(o) == sizeLargeSpaceVal; }

bool tenuredByAge(oop o, q32 age) { return o < age && !isBodyInLargeSpace(o); }

bool decidesToTenure(oop o, bool objShouldBeTenured) {
  if (tenuredByAge(o, tenureAge)) return true;
  if (additionalTenureCriterion && additionalTenureCriterion(o)) return true;
  return objShouldBeTenured;
}

}  // namespace

bool oldSpaceTooFull() { return !sufficientFreeContiguousSpace(edenSlotsUsed() + slotsUsed(pastSpace)); }

q32 badTimesTenureAge() {
  return pastSpace.firstSlot + 4 * (memIndex(slotsUsed(pastSpace)) - memIndex(getTenureThreshold()));
}

bool tenureEveryone(oop) { return true; }
bool tenureAccordingToClass(oop objOop) { return objClassTag(objOop) == tenureClassTag; }
bool tenureAccordingToOwnership(oop objOop) { return oopInObj(tenureOwnersOfOop, objOop); }
bool tenureDesignatedObjs(oop objOop) { return objOop == tenureOop1 || objOop == tenureOop2; }

bool tenureLargeSpaceObjects(oop objOop) {
  if (!isBodyInLargeSpace(objOop) || lsSlotsTenured >= lsSlotsToTenure) return false;
  lsSlotsTenured += memIndex((objSizeOvfl(objOop) + 3) / 4);
  return true;
}

bool tenureAccordingToReferenceCount(oop objOop) {
  q32 flags = objMisc(objOop) & refCountMask;
  if (flags) objClearMiscBits(objOop, refCountMask);
  if (flags >= refCountFlagsThreshold) return true;
  return tenuredByAge(objOop, refCountTenureAge);
}

oopUInt referenceCountRt() {
  memUIndex n = rtCount();
  for (memUIndex x = 0; x < n; x++) {
    oop e = rtEntry(x);
    if (isNew(objClassTag(e))) incRefCount(objClassTag(e));
    forSlotsMaybeNew(e, 0, slotsOf(e), [e](q32 i) {
      if (isNew(objSlot(e, i))) incRefCount(objSlot(e, i));
    });
  }
  memUIndex counts[8] = {};
  for (memUIndex x = 0; x < n; x++) {
    oop e = rtEntry(x);
    q32 minimum = 7;
    if (isNew(objClassTag(e))) minimum = refCountOf(objClassTag(e));
    forSlotsMaybeNew(e, 0, slotsOf(e), [e, &minimum](q32 i) {
      if (isNew(objSlot(e, i))) minimum = std::min(minimum, refCountOf(objSlot(e, i)));
    });
    if (minimum == 0) vmFailHere("non-zero ref count expected");
    counts[minimum]++;
  }
  memUIndex half = n / 2;
  if (half == 0) {
    // Fewer than two entries: no count qualifies, nothing is tenured by count.
    refCountFlagsThreshold = refCountMask + 1;
    return refCountFlagsThreshold;
  }
  int c = 7;
  for (memUIndex total = 0; c > 0; c--) {
    total += counts[c];
    if (total >= half) break;
  }
  refCountFlagsThreshold = refCountValues[c];
  return refCountFlagsThreshold;
}

// ---- Evacuation -------------------------------------------------------------

namespace {

// Appends the old entry of a weak object or a delayed ephemeron to its list;
// the class word of a forwarded entry is free for the link.
void listSpecialObj(oop oldOop, oop newOop) {
  if (objIsWeak(newOop)) {
    oteOf(oldOop)->classOop = headOfWeakPtrList;
    headOfWeakPtrList = oldOop;
  } else if (objIsEphemeron(newOop) && keyUnreached(newOop)) {
    oteOf(oldOop)->classOop = 0;
    if (headOfEphemeronList == 0) headOfEphemeronList = oldOop;
    else oteOf(tailOfEphemeronList)->classOop = oldOop;
    tailOfEphemeronList = oldOop;
  }
}

// Bodies are mostly a few words long: a word loop of eight at a time with
// an entry jump for the rest costs less than a call for them.
inline void copyBodyWords(q32 dst, q32 src, q32 slots) {
  if (slots == 0) return;
  if (slots > 64) {
    memcpy(hostPtr(dst), hostPtr(src), 4 * slots);
    return;
  }
  q32 *d = hostPtrTo<q32>(dst);
  const q32 *s = hostPtrTo<q32>(src);
  q32 rounds = (slots + 7) / 8;
  switch (slots % 8) {
  case 0: do { *d++ = *s++; [[fallthrough]];
  case 7: *d++ = *s++; [[fallthrough]];
  case 6: *d++ = *s++; [[fallthrough]];
  case 5: *d++ = *s++; [[fallthrough]];
  case 4: *d++ = *s++; [[fallthrough]];
  case 3: *d++ = *s++; [[fallthrough]];
  case 2: *d++ = *s++; [[fallthrough]];
  case 1: *d++ = *s++;
          } while (--rounds > 0);
  }
}

oop copyToFutureSpace(oop oldOop) {
  const otEntry old = *oteOf(oldOop);
  q32 size = objSizeField(oldOop);
  q32 newOop = futureSpace.firstFreeSlot, src = old.ptr, dst = newOop + newEntryBytes, newPtr = old.ptr;
  q32 slots = 0;
  if (size == sizeLongVal) {
    src = old.ptr - 4;
    slots = (objSizeOvfl(oldOop) + 7) / 4;
    newPtr = dst + 4;
  } else if (size < sizeLongVal) {
    slots = (size + 3) / 4;
    newPtr = dst;
  }
  q32 fill = dst + 4 * slots;
  if (fill > futureSpace.boundary || fill < newOop) return nonOop;
  futureSpace.firstFreeSlot = fill;
  *hostPtrTo<otEntry>(newOop) = {newPtr, old.classOop, old.misc};
  if (slots) copyBodyWords(dst, src, slots);
  if (objIsGCSpecial(newOop) && objHasPtrs(newOop) && !noWeakPtrs) listSpecialObj(oldOop, newOop);
  return newOop;
}

oop tenureObject(oop oldOop, bool markOnTenure) {
  const otEntry old = *oteOf(oldOop);
  oop newOop;
  if (old.ptr != 0 && old.ptr < oldNewSpaceBoundary) {
    q32 dataSize = objDataSize(oldOop);
    newOop = bumpInOldSpace(old.classOop, dataSize, old.misc);
    if (newOop == nonOop) newOop = allocInOldSpace(old.classOop, oopInt(dataSize), old.misc, 1, true);
    if (newOop == nonOop) return nonOop;
    if (dataSize) copyBodyWords(objDataPtr(newOop), old.ptr, (dataSize + 3) / 4);
    // Its slots (or its class, which the store check of allocInOldSpace
    // covers) may still name unevacuated new objects: the table scans it.
    bool mayReferToNew = (objHasPtrs(newOop) && dataSize != 0) || isNew(old.classOop);
    if (mayReferToNew && !objInRt(newOop) && !registerInRt(newOop)) {
      recycleObj(newOop);
      return nonOop;
    }
  } else {
    // The body lies in large or fixed space and stays there; its block
    // follows the forwarding after the copy.
    newOop = allocInOldSpace(old.classOop, 0, old.misc, 1, true);
    if (newOop == nonOop) return nonOop;
    oteOf(newOop)->ptr = old.ptr;
    oteOf(newOop)->misc = (oteOf(newOop)->misc & ~miscSizeBits) | (old.misc & miscSizeBits);
  }
  if (markOnTenure) incMarkObj(newOop);
  return newOop;
}

// Past the memory limit old space grows only by what finishes a few
// scavenges: twice the size of new space in all.
bool growOldSpacePastLimit(ulonglong bytes) {
  ulonglong newSpaceBytes = newSpaceUpperBound - newSpaceLowerBound;
  if (ulonglong(slotsInOldSpace()) * 4 + bytes > oldSpaceLimitBytes + 2 * newSpaceBytes) return false;
  return growOldSpace(memIndex(bytes / 4));
}

// A survivor that neither future space nor old space can take: the
// scavenge must still finish.  Old space grows by what new space may yet
// bring, within the memory limit when it may, past it when it must: the
// free room the program may count on (primitive 112) stops at the limit,
// so the memory policy then ends the program with its "out of memory"
// error.  The compaction is the last road, when the system gives no memory;
// a program whose ending never came (its exit: recursing in the watcher
// that reports, a kernel the program broke) ends here with the same words.
oop emergencyTenureObject(oop oldOop, bool markOnTenure) {
  ulonglong bytes = ulonglong(edenSlotsUsed() + slotsUsed(pastSpace) + osReserveSlots) * 4;
  if (!growOldSpaceWithinLimit(bytes) && !growOldSpacePastLimit(bytes)) compact();
  oop newOop = tenureObject(oldOop, markOnTenure);
  if (newOop == nonOop) endOutOfMemory();
  return newOop;
}

}  // namespace

void copyAndForward(oop oldOop, bool markOnTenure, bool objShouldBeTenured) {
  oop newOop;
  if (decidesToTenure(oldOop, objShouldBeTenured)) {
    newOop = tenureObject(oldOop, markOnTenure);
    if (newOop == nonOop) newOop = copyToFutureSpace(oldOop);
  } else {
    newOop = copyToFutureSpace(oldOop);
    if (newOop == nonOop) newOop = tenureObject(oldOop, markOnTenure);
  }
  if (newOop == nonOop) newOop = emergencyTenureObject(oldOop, markOnTenure);
  oteOf(oldOop)->ptr = newOop | forwardedBit;
}

bool updateNewObjRef(oop *refPtr) {
  oop o = *refPtr;
  if (!isNew(o) || inFuture(o)) return true;
  if (!objIsForwarded(o)) return false;
  *refPtr = forwardOf(o);
  return true;
}

namespace scav {

oop classAfterForwarding(oop o) {
  oop tag = objClassTag(o);
  if (classTagIsIndex(tag)) return objClass(o);
  if (isNew(tag) && !inFuture(tag) && objIsForwarded(tag)) return forwardOf(tag);
  return tag;
}

q32 namedSlotsOf(oop o) { return std::min(classFixedFields(classAfterForwarding(o)), slotsOf(o)); }

bool scavengeClassOf(oop o, bool markOnTenure) {
  oop tag = objClassTag(o);
  if (!isNew(tag)) return false;
  if (!inFuture(tag)) {
    if (!objIsForwarded(tag)) copyAndForward(tag, markOnTenure, true);
    oteOf(o)->classOop = forwardOf(tag);
  }
  return true;
}

void scavengeSlotsOf(oop owner, q32 first, q32 count, bool markOnTenure, bool tenureReferents, bool *found,
                     bool *tenured, bool *evacuated) {
  forSlotsMaybeNew(owner, first, first + count, [&](q32 i) {
    oop v = objSlot(owner, i);
    if (!isNew(v)) return;
    if (!inFuture(v)) {
      if (!objIsForwarded(v)) {
        copyAndForward(v, markOnTenure, tenureReferents);
        *evacuated = true;
      }
      v = forwardOf(v);
      objSetSlotNoCheck(owner, i, v);
    }
    if (isNew(v)) *found = true;
    else *tenured = true;
  });
}

void scavengeFutureSpace(q32 currentOop, bool markOnTenure) {
  bool found, tenured, evacuated;
  while (currentOop < futureSpace.firstFreeSlot) {
    oop o = currentOop;
    scavengeClassOf(o, markOnTenure);
    if (objHasPtrs(o)) {
      q32 count = slotsOf(o);
      if (objIsWeak(o) && !noWeakPtrs) count = namedSlotsOf(o);
      else if (objIsEphemeron(o) && delayingEphemerons && keyUnreached(o)) count = 0;
      scavengeSlotsOf(o, 0, count, markOnTenure, false, &found, &tenured, &evacuated);
    }
    q32 size = objSizeField(o);
    if (size > sizeLongVal) currentOop += newEntryBytes;
    else if (size == sizeLongVal) currentOop += newEntryBytes + ((objSizeOvfl(o) + 7) & ~3u);
    else currentOop += newEntryBytes + ((size + 3) & ~3u);
  }
}

bool scanFutureSpaceIfMoved(bool markOnTenure) {
  if (futureSpace.firstFreeSlot <= fsFirstUnscavengedSlot) return false;
  scavengeFutureSpace(fsFirstUnscavengedSlot, markOnTenure);
  fsFirstUnscavengedSlot = futureSpace.firstFreeSlot;
  return true;
}

void registerInOldRtOrDie(oop o) {
  if (objInOldRt(o) || registerInOldRt(o)) return;
  reportErrorHere(nullptr, 0x4605);
  abort();
}

bool scavengeReferentsOfAlt(oop referrer, q32 numRefs, bool tenureReferents, bool markOnTenure, bool *forwardedPtr) {
  bool found = false, tenured = false, evacuated = false;
  oop classBefore = objClassTag(referrer);
  if (scavengeClassOf(referrer, markOnTenure)) {
    if (isNew(objClassTag(referrer))) found = true;
    else tenured = true;
    if (!inFuture(classBefore) && classBefore != objClassTag(referrer)) evacuated = true;
  }
  if (objHasPtrs(referrer))
    scavengeSlotsOf(referrer, 0, std::min(numRefs, slotsOf(referrer)), markOnTenure, tenureReferents, &found,
                    &tenured, &evacuated);
  if (tenured && objIsPerm(referrer)) registerInOldRtOrDie(referrer);
  if (evacuated) *forwardedPtr = true;
  return found;
}

bool scavengeReferentsOf(oop referrer, q32 numRefs, bool markOnTenure) {
  bool ignored = false;
  return scavengeReferentsOfAlt(referrer, numRefs, false, markOnTenure, &ignored);
}

// ---- The remembered table as roots ------------------------------------------

void rtRemoveEntry(memUIndex x) {
  objClearMiscBits(rtEntry(x), inRtBit);
  rt.firstFreeSlot -= 4;
  rtEntry(x) = *hostPtrTo<oop>(rt.firstFreeSlot);
}

void rtMoveToWeak(memUIndex x) {
  memUIndex s = rtStrongX();
  std::swap(rtEntry(x), rtEntry(s));
  rt.firstStrongSlot += 4;
}

void scavengeRt(memUIndex currentRtEntryX, bool marksScanned) {
  for (memUIndex x = currentRtEntryX; x < rtCount();) {
    oop e = rtEntry(x);
    if (marksScanned && objIsMarked(e)) {
      if (!noWeakPtrs && objIsWeak(e)) rtMoveToWeak(x);
    } else if (!noWeakPtrs && objIsEphemeron(e) && keyUnreached(e)) {
      rtMoveToWeak(x);
    } else if (!noWeakPtrs && objIsWeak(e)) {
      scavengeReferentsOf(e, namedSlotsOf(e), false);
      rtMoveToWeak(x);
    } else if (!scavengeReferentsOf(e, slotsOf(e), false)) {
      rtRemoveEntry(x);
      continue;
    }
    x++;
  }
}

}  // namespace scav

namespace {

void scavengeMarkedRt(memUIndex currentRtEntryX) {
  for (memUIndex x = currentRtEntryX; x < rtCount();) {
    oop e = rtEntry(x);
    if (objIsMarked(e)) {
      if (!noWeakPtrs && objIsWeak(e)) {
        scavengeReferentsOf(e, namedSlotsOf(e), true);
      } else if (!scavengeReferentsOf(e, slotsOf(e), true)) {
        rtRemoveEntry(x);
        continue;
      }
    }
    x++;
  }
}

// The finalization queue is a weak entry of the table in every scavenge, so
// that what the weak-pointer pass appends to it is remembered.
bool ensureFinalQueueRegisteredIfRequired() {
  oop q = sysOop(finalQueueOopX);
  if (!oopIsObj(q) || q == nilOop() || isNew(q)) return false;
  if (objIsPerm(q)) registerInOldRtOrDie(q);
  if (objInRt(q)) return false;
  if (!registerInRt(q)) storeCheckOverflow(__FILE__, __LINE__);
  memUIndex last = rtCount() - 1;
  std::swap(rtEntry(last), rtEntry(rtStrongX()));
  rt.firstStrongSlot += 4;
  return true;
}

void lowSpaceCheck() {
  if (lowSpaceLimit == 0) return;
  memUIndex gap = (oldSpace.firstFreeOtEntry + bytesInOtEntry - oldSpace.firstFreeSlot) / 4;
  memUIndex limitSlots = lowSpaceLimit / 4;
  if (gap >= osReserveSlots && gap + oldSpaceSegs.numThreadedDataSlots >= limitSlots + osReserveSlots) return;
  if (sufficientFreeContiguousSpace(osReserveSlots) && slotsFreeInOldSpaceMinusReserve() >= limitSlots) return;
  setRequest(lowSpaceRequest);
}

void resetScavengeLists(bool specialScavenge) {
  noWeakPtrs = specialScavenge;
  scav::delayingEphemerons = !specialScavenge;
  headOfWeakPtrList = headOfEphemeronList = tailOfEphemeronList = lastScannedOnEphemeronList = 0;
  firstPostTriggeringFutureSpaceObj = 0;
  ephemeronCount = 0;
}

void chooseTenuring(tenureCriterion additionalTenureFunc) {
  memIndex used = memIndex(slotsUsed(pastSpace));
  tenureAge = used > memIndex(getTenureThreshold()) ? badTimesTenureAge() : 0;
  lsSlotsToTenure = largeSlotsToTenure();
  lsSlotsTenured = 0;
  additionalTenureCriterion = additionalTenureFunc;
  if (!additionalTenureCriterion && lsSlotsToTenure > 0) additionalTenureCriterion = tenureLargeSpaceObjects;
}

void checkBeforeAndAfter(rtLooks look) {
  vmDeepAssert(1, rtLooksOk(look, 0));
  vmDeepAssert(1, largeSpaceOk(false));
  vmDeepAssert(2, objectMemoryOk(false));
}

// Roots: marked entries while the incremental collector marks, the stacks,
// then the whole table, each followed by the future space it filled.
// The stack walk's copy: what the stacks hold is tenured by the usual rule, unmarked.
void copyForStacks(oop o) { copyAndForward(o, false, false); }

void scavengeRoots(memUIndex *rtFirstUnscavengedX) {
  rt.firstStrongSlot = rt.firstSlot;
  fsFirstUnscavengedSlot = futureSpace.firstSlot;
  marksAlreadyScavenged = false;
  if (incGCIsMarking()) {
    marksAlreadyScavenged = true;
    memUIndex x = 0;
    do {
      scavengeMarkedRt(x);
      x = rtCount();
      scanFutureSpaceIfMoved(true);
    } while (rtCount() > x);
  }
  rt.firstStrongSlot = 0;
  scavengeStacks(copyForStacks);
  rt.firstStrongSlot = rt.firstSlot;
  *rtFirstUnscavengedX = 0;
  do {
    scavengeRt(*rtFirstUnscavengedX, marksAlreadyScavenged);
    *rtFirstUnscavengedX = rtCount();
    scanFutureSpaceIfMoved(false);
  } while (rtCount() > *rtFirstUnscavengedX);
  if (ensureFinalQueueRegisteredIfRequired()) *rtFirstUnscavengedX += 1;
}

void finishScavenge() {
  setRtWarningThreshold();
  resetLargeSpaceAfterScavenge();
  resetFixedSpaceAfterScavenge();
  eden.firstFreeSlot = eden.firstSlot;
  pastSpace.firstFreeSlot = pastSpace.firstSlot;
  std::swap(pastSpace, futureSpace);
  writeNewSpaceSentinels();
  shrinkRt();
  signalFinalizationSemaphoreIfRequired();
  if (tenureToShrinkRememberedTable) setRequest(scavengeRequest);
  else clearRequest(scavengeRequest);
}

}  // namespace

oop scavengedOop(oop o) {
  if (!isNew(o) || inFuture(o)) return o;
  return objIsForwarded(o) ? forwardOf(o) : nonOop;
}

bool generationScavenger(tenureCriterion additionalTenureFunc, bool attemptTheScavenge, bool specialScavenge) {
  resetScavengeLists(specialScavenge);
  checkBeforeAndAfter(rtLooksOkPreScavenge);
  if (!attemptTheScavenge && oldSpaceTooFull()) return false;
  chooseTenuring(additionalTenureFunc);
  numScavenges++;
  if (aidsBuilt && breakAtScavenge != 0 && breakAtScavenge == numScavenges) pdInvokeDebugger();
  vmAssert(!scavengeInProgress);
  scavengeInProgress = true;
  if (additionalTenureCriterion == tenureAccordingToReferenceCount) {
    referenceCountRt();
    refCountTenureAge = tenureAge;
    tenureAge = 0;
    tenureToShrinkRememberedTable = false;
  }
  memUIndex rtFirstUnscavengedX = 0;
  scavengeRoots(&rtFirstUnscavengedX);
  ephemeronsWithSurvivingKeys(&rtFirstUnscavengedX);
  firstPostTriggeringFutureSpaceObj = fsFirstUnscavengedSlot;
  scav::delayingEphemerons = false;
  ephemeronsWithUnreachedKeys(&rtFirstUnscavengedX);
  triggerEphemerons();
  vmDeepAssert(1, rtLooksOk(noWeakPtrs ? rtLooksOkMidSpecialScavenge : rtLooksOkMidScavenge, memIndex(rtCount())));
  nmUpdateNewRefs(updateNewObjRef);
  if (forwardNewOopsKeptOutside) forwardNewOopsKeptOutside(scavengedOop);
  updateWeakPtrs();
  finishScavenge();
  trustedKindsForget();  // a class the scavenge tenured has another oop
  vmAssert(scavengeInProgress);
  scavengeInProgress = false;
  checkBeforeAndAfter(noWeakPtrs ? rtLooksOkPostSpecialScavenge : rtLooksOkPostScavenge);
  lowSpaceCheck();
  return true;
}

// ---- Entry points -----------------------------------------------------------

void scavengeOccurredResponse() {
  if (scavengeSemaphoreX <= 0) return;
  oop semaphore = sysOop(scavengeSemaphoreX);
  if (semaphore != nilOop()) asynchSignal(semaphore);
}

namespace {
bool scavengeThenRespond(tenureCriterion criterion, bool specialScavenge) {
  if (!generationScavenger(criterion, false, specialScavenge)) return false;
  scavengeOccurredResponse();
  return true;
}
}  // namespace

void scavengeNewSpace() {
  tenureCriterion criterion = tenureToShrinkRememberedTable ? tenureAccordingToReferenceCount : nullptr;
  if (generationScavenger(criterion, true, false)) scavengeOccurredResponse();
}

// Served from the program's start, before any test or start-up step runs.
[[maybe_unused]] static const bool scavengeServed = (setRequestServer(ScavengeRequest, scavengeNewSpace), true);

bool flushEden() { return scavengeThenRespond(nullptr, true); }

bool flushNewSpace() {
  if (!scavengeThenRespond(tenureEveryone, false)) return false;
  return pastSpace.firstFreeSlot == pastSpace.firstSlot;
}

bool scavengeTenuringEveryone() { return scavengeThenRespond(tenureEveryone, true); }

bool scavengeTenuringInstancesOf(oop classTag) {
  tenureClassTag = classTag;
  return generationScavenger(tenureAccordingToClass, false, true);
}

bool scavengeTenuringOwnersOf(oop o) {
  tenureOwnersOfOop = o;
  return generationScavenger(tenureAccordingToOwnership, false, true);
}

bool scavengeTenuringTheseObjs(oop oop1, oop oop2) {
  tenureOop1 = oop1;
  tenureOop2 = oop2;
  return generationScavenger(tenureDesignatedObjs, false, true);
}

// ---- Diagnostics of the ephemeron list --------------------------------------

bool headOnTailOfEphemeronList() {
  if (headOfEphemeronList == 0) return tailOfEphemeronList == 0;
  oop e = headOfEphemeronList;
  for (memUIndex n = 0; e != 0 && n < (newSpaceUpperBound - newSpaceLowerBound) / newEntryBytes; n++) {
    if (e == tailOfEphemeronList) return true;
    e = oteOf(e)->classOop;
  }
  return false;
}

bool ephemeronListIsOk() {
  CHECK_OK((headOfEphemeronList == 0) == (tailOfEphemeronList == 0));
  CHECK_OK(headOnTailOfEphemeronList());
  for (oop e = headOfEphemeronList; e != 0; e = oteOf(e)->classOop) {
    CHECK_OK(isNew(e) && !inFuture(e));
    CHECK_OK(objIsForwarded(e));
    if (e == tailOfEphemeronList) break;
  }
  return true;
}

bool forwardedObjOnEphemeronList(oop anEphemeron) {
  if (!headOnTailOfEphemeronList()) return false;
  for (oop e = headOfEphemeronList; e != 0; e = oteOf(e)->classOop) {
    if (forwardOf(e) == anEphemeron) return true;
    if (e == tailOfEphemeronList) break;
  }
  return false;
}
