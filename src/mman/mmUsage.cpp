// Primitive 326, the memory usage report, and the primitives with which the
// image grows and shrinks old and fixed space.
#include "mman/mmUsage.h"

#include "mman/mmAlloc.h"
#include "mman/mmCompact.h"
#include "mman/mmEnumPrims.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmGarbage.h"
#include "mman/mmIncGC.h"
#include "mman/mmIncMark.h"
#include "mman/mmInteger.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmLoad.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldGrow.h"
#include "mman/mmOldRt.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOopStack.h"
#include "mman/mmPermSpace.h"
#include "mman/mmPolicyPrims.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmScavenge.h"
#include "mman/mmSearch.h"
#include "mman/mmTrusted.h"
#include "stack/flavour.h"
#include "stack/primCall.h"
#include "stack/requests.h"
#include "stack/stackZone.h"
#include "tran/nmPrimTable.h"

namespace {
constexpr q32 minUsageFields = 62;

bool isConvertibleField(q32 field) {
  switch (field) {
    case 11: case 12: case 13: case 19: case 20: case 21: case 22: case 25: case 27:
    case 30: case 32: case 35: case 36: case 37: case 38: case 39: case 40: case 42:
    case 44: case 45: case 46: case 47: case 50: case 52: case 55: case 57: case 58:
    case 61: case 63: case 64: case 65:
      return true;
    default:
      return false;
  }
}

// The answer being filled; fields named as convertible become
// LargePositiveIntegers when they do not fit a SmallInteger.
struct UsageAnswer {
  oop obj;
  bool storedLarge = false;
  bool failed = false;

  void putSegField(q32 field, ulonglong value) {
    if (value <= ulonglong(maxSmallInt)) {
      objSetSlotNoCheck(obj, field, oopFromInt(oopInt(value)));
      return;
    }
    oop large = cUnsignedToOop(value);
    if (large == nonOop) {
      failed = true;
      return;
    }
    objSetSlotNoCheck(obj, field, large);
    storedLarge = true;
  }

  // A field of the fixed part: only the convertible ones may exceed a
  // SmallInteger.
  void put(q32 field, ulonglong value) {
    vmAssert(isConvertibleField(field) || value <= ulonglong(maxSmallInt));
    putSegField(field, value);
  }
};

// Whether a memory usage receiver's format fits: a pointer class with
// indexed slots and at least 62 named ones.  The answer is its instance,
// so it must be a class, as for every instance the engine makes, and one
// whose instances the engine trusts nothing of.
bool usageReceiverOk(oop receiver) {
  if (!isEngineClass(receiver) || trustedKindOfInstances(receiver) != TrustedKind::none) return false;
  q32 format = classFormat(receiver);
  return (format & classIndexableBit) && (format & classPointersBit) &&
         (format & classFixedFieldsMask) >= minUsageFields;
}

q32 fixedSegBytes(const fixedSpaceSegment *s) {
  return (s->topFtEntry + bytesInFtEntry - ftAt(s->firstBlock)->dataPtr) & ~q32(3);
}
q32 fixedSegEntries(const fixedSpaceSegment *s) {
  return q32(btEntryCount(s->topFtEntry, s->bottomFtEntry));
}

// Fields 0-22: the remembered table, new space, large space, the old
// free lists.
void putNewAndLargeFields(UsageAnswer &a) {
  const ltEntry *firstLs = ltAt(largeSpace.firstBlock);
  a.put(0, 12);
  a.put(1, 4);
  a.put(2, 4);
  a.put(3, (rt.boundary - rt.firstSlot) / 4);
  a.put(4, (rt.firstFreeSlot - rt.firstSlot) / 4);
  a.put(5, eden.boundary - eden.firstSlot);
  a.put(6, eden.firstFreeSlot - eden.firstSlot);
  a.put(7, eden.warningThreshold - eden.firstSlot);
  a.put(8, pastSpace.boundary - pastSpace.firstSlot);
  a.put(9, pastSpace.firstFreeSlot - pastSpace.firstSlot);
  a.put(10, ulonglong(getTenureThreshold()) * 4);
  a.put(11, (largeSpace.topLtEntry + bytesInLtEntry - firstLs->dataPtr) & ~q32(3));
  a.put(12, (ulonglong(occupiedLsDataSlots()) + 5 * ulonglong(numLargeSpaceObjects())) * 4);
  a.put(13, ulonglong(largeSpace.lowSpaceThreshold) * 4);
  a.put(14, q32(numLargeSpaceObjects()));
  a.put(15, bytesInLtEntry);
  a.put(16, oldSpaceSegs.numThreadedOtEntries);
  a.put(17, oldSpaceSegs.numThreadedData);
  a.put(18, ulonglong(oldSpaceSegs.numThreadedDataSlots) * 4);
  a.put(19, dataListStats.failures);
  a.put(20, dataListStats.splits);
  a.put(21, dataListStats.exactMatches);
  a.put(22, dataListStats.probes);
}

// Fields 23-39: the incremental collector's state and counts, old-space room.
void putIncGCFields(UsageAnswer &a) {
  objSetSlotNoCheck(a.obj, 23, oopFromChar(q8(currentIncGCState)));
  a.put(24, incGCMarkCount);
  a.put(25, incGCMarkBytes);
  a.put(26, incGCWeakCount);
  a.put(27, incGCWeakBytes);
  a.put(28, incUnmarkCount);
  a.put(29, incGCWeakNilCount);
  a.put(30, incGCWeakNilBytes);
  a.put(31, incSweepAllocCount);
  a.put(32, incSweepAllocBytes);
  a.put(33, incSweepCount);
  a.put(34, incSweepReclaimedCount);
  a.put(35, incSweepReclaimedBytes);
  a.put(36, ulonglong(slotsLeftInOldSpace()) * 4);
  a.put(37, ulonglong(osReserveSlots) * 4);
  a.put(38, ulonglong(slotsFreeInOldSpaceMinusReserve()) * 4);
  a.put(39, lowSpaceLimit);
}

// Three fields per old segment from [field] on, fields 40-43 their totals;
// answers the largest free gap of a segment, in slots.
memUIndex putOldSegments(UsageAnswer &a, q32 &field, q32 nOldSegs) {
  memUIndex largestGap = 0;
  writeBackOldSpace();
  ulonglong segBytes = 0, segEntries = 0, segData = 0;
  for (q32 s = oldSpaceSegs.firstSeg; s; s = segAt(s)->nextSeg) {
    const oldSpaceSegment *seg = segAt(s);
    q32 bytes = seg->firstOtEntry - seg->firstSlot + 12;
    q32 entries = (seg->firstOtEntry - seg->firstFreeOtEntry) / 12;
    q32 data = seg->firstFreeSlot - seg->firstSlot;
    a.putSegField(field++, bytes);
    a.putSegField(field++, entries);
    a.putSegField(field++, data);
    segBytes += bytes, segEntries += entries, segData += data;
    if (memUIndex(segFreeSlots(*seg)) > largestGap) largestGap = memUIndex(segFreeSlots(*seg));
  }
  a.put(40, segBytes);
  a.put(41, segEntries);
  a.put(42, segData);
  a.put(43, nOldSegs);
  return largestGap;
}

// Fields 44-55 and 61: collection counts, the stack and native-code zones,
// perm space and the old remembered table.
void putCounterFields(UsageAnswer &a) {
  a.put(44, numScavenges);
  a.put(45, numIncGCs);
  a.put(46, numGCs);
  a.put(47, numDataCompactions);
  a.put(48, ulonglong(slots.inStackSpace) * 4);
  a.put(49, ulonglong(slots.inNMethodZone) * 4);
  a.put(50, permSpace.firstOtEntry - permSpace.firstSlot + 12);
  a.put(51, (permSpace.firstOtEntry - permSpace.firstFreeOtEntry) / 12);
  a.put(52, permSpace.firstFreeSlot - permSpace.firstSlot);
  a.put(53, oldRtOop ? totalEntriesInOopStack(oldRtOop) : 0);
  a.put(54, oldRtOop ? liveEntriesInOopStack(oldRtOop) : 0);
  a.put(55, numGlobalGCs);
  a.put(61, allInstancesCallsPerMillisecond);
}

// Three fields per fixed segment (four in the longer answer) from [field]
// on, fields 56-60 their totals.
void putFixedSegments(UsageAnswer &a, q32 &field, q32 n, q32 nFixedSegs) {
  occupiedFsDataSlots();  // writes the working copy back
  ulonglong fsBytes = 0, fsUsed = 0, fsEntries = 0;
  for (q32 s = fixedSpaceSegs.firstSeg; s; s = fsSegAt(s)->nextSeg) {
    const fixedSpaceSegment *seg = fsSegAt(s);
    memIndex objs = 0;
    q32 occupiedBytes = q32(occupiedFsDataSlotsIn(seg, &objs)) * 4;
    a.putSegField(field++, fixedSegBytes(seg));
    a.putSegField(field++, fixedSegEntries(seg));
    a.putSegField(field++, occupiedBytes);
    if (n > minUsageFields) a.putSegField(field++, q32(maximalFreeSlotsInFixedSpaceSeg(seg)) * 4);
    fsBytes += fixedSegBytes(seg);
    fsUsed += occupiedBytes + ulonglong(objs) * bytesInFtEntry;
    fsEntries += fixedSegEntries(seg);
  }
  a.put(56, nFixedSegs);
  a.put(57, fsBytes);
  a.put(58, fsUsed);
  a.put(59, fsEntries);
  a.put(60, bytesInFtEntry);
}

// Fields 62-65, present in longer answers only.
void putExtendedFields(UsageAnswer &a, q32 n, memUIndex largestGap) {
  if (n > minUsageFields) {
    memUIndex largest = largestGap > maximalFreeThreadedDataSlots() ? largestGap
                                                                    : maximalFreeThreadedDataSlots();
    a.put(62, ulonglong(largest) * 4);
  }
  if (n >= 66) {
    a.put(63, stackCompactCount);
    a.put(64, numMarkStackOverflows);
    a.put(65, numWeakObjectListOverflows);
  }
}

}  // namespace

oop memoryUsage(oop receiver, oop resetFragStats) {
  if (!usageReceiverOk(receiver)) FAIL_PRIM(primErrInappropriate, 1);
  if (resetFragStats != trueOop() && resetFragStats != falseOop())
    FAIL_PRIM(primErrBadArgument, 1);
  q32 n = classFixedFields(receiver);
  q32 nOldSegs = numOldSpaceSegs(), nFixedSegs = q32(numFixedSpaceSegs());
  q32 perFixed = n == minUsageFields ? 3 : 4;
  q32 resultSlots = n + 3 * nOldSegs + perFixed * nFixedSegs;
  oop result = allocInEdenInline(receiver, resultSlots * 4, hasPtrsBit, 1, allocSmallObj);
  if (result == nonOop) FAIL_PRIM(primErrNoMemory, 1);
  // Nil first, so that an answer given up halfway holds no stale words.
  for (q32 i = 0; i < resultSlots; i++) objSetSlotNoCheck(result, i, nilOop());
  if (resetFragStats == trueOop()) resetFragmentationCounts();

  UsageAnswer a{result};
  q32 field = n;  // the per-segment fields follow the named ones
  putNewAndLargeFields(a);
  putIncGCFields(a);
  memUIndex largestGap = putOldSegments(a, field, nOldSegs);
  putCounterFields(a);
  putFixedSegments(a, field, n, nFixedSegs);
  putExtendedFields(a, n, largestGap);
  if (a.failed) FAIL_PRIM(primErrNoMemory, 1);
  if (a.storedLarge) storeCheckWholeObj(result);
  return result;
}

// ---- Growing and shrinking ---------------------------------------------------------

// Answers [answer], serving pending requests first when there are any.
static oop answerServingRequests(oop answer) {
  return anyReq != anyAck ? commitPrimitiveAndHandleRequests(answer) : answer;
}

static bool isByteCount(oop o) { return oopIsInt(o) && oopIntVal(o) >= 0; }

// A SmallInteger >= 0 or a four-byte LargePositiveInteger as a 32-bit count.
static bool shrinkCount(oop o, q32 *bytes) {
  if (oopIsInt(o)) {
    if (oopIntVal(o) < 0) return false;
    *bytes = q32(oopIntVal(o));
    return true;
  }
  if (!oopIsObj(o) || objClass(o) != sysOop(largePositiveIntegerClassX) || objDataSize(o) != 4)
    return false;
  return stOopToCValue(bytes, o, Unsigned, 4) != 0;
}

static oop bytesAnswer(ulonglong bytes) {
  oop answer = cUnsignedToOop(bytes);
  return answer != nonOop ? answer : oopFromInt(maxSmallInt);
}

oop growOldSpaceMemory(oop receiver, oop howManyBytesOop) {
  if (!isByteCount(howManyBytesOop)) FAIL_PRIM(primErrBadArgument, 1);
  return answerServingRequests(boolOop(growOldSpaceWithinLimit(q32(oopIntVal(howManyBytesOop)))));
}

oop growFixedSpaceMemory(oop receiver, oop howManyBytesOop) {
  if (!isByteCount(howManyBytesOop)) FAIL_PRIM(primErrBadArgument, 1);
  q32 bytes = q32(oopIntVal(howManyBytesOop));
  return answerServingRequests(boolOop(growFixedSpace(memIndex((bytes + 3) / 4))));
}

oop shrinkOldSpaceMemory(oop receiver, oop howManyBytesOop) {
  q32 bytes;
  if (!shrinkCount(howManyBytesOop, &bytes)) FAIL_PRIM(primErrBadArgument, 1);
  memUIndex slotsShrunk = shrinkOldSpace(memUIndex((ulonglong(bytes) + 3) / 4));
  return answerServingRequests(bytesAnswer(ulonglong(slotsShrunk) * 4));
}

oop shrinkFixedSpaceMemory(oop receiver, oop howManyBytesOop) {
  q32 bytes;
  if (!shrinkCount(howManyBytesOop, &bytes)) FAIL_PRIM(primErrBadArgument, 1);
  memUIndex slotsShrunk = shrinkFixedSpace(memUIndex((ulonglong(bytes) + 3) / 4));
  return answerServingRequests(bytesAnswer(ulonglong(slotsShrunk) * 4));
}

void initOldSpacePrims() {
  addCPrimitive(323, growOldSpaceMemory, 1);
  addCPrimitive(326, memoryUsage, 1);
  addCPrimitive(328, reserveSpaceForData, 1);
  addCPrimitive(329, shrinkOldSpaceMemory, 1);
  addCPrimitive(409, setOsReserve, 1);
  addCPrimitive(1042, growFixedSpaceMemory, 1);
  addCPrimitive(1043, shrinkFixedSpaceMemory, 1);
}
