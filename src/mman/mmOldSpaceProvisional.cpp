// Weak stand-ins for the services declared in mmOldSpaceProvisional.h; the
// owners' definitions take their place at link time.
#include "mman/mmOldSpaceProvisional.h"

#define WEAK __attribute__((weak))

WEAK void reRegisterLargeObj(oop, oop) {}
WEAK void reRegisterFixedObj(oop, oop) {}
WEAK oldSpaceSegment permSpace;
WEAK bool permSpaceExists;
WEAK q32 lowSpaceLimit;
WEAK bool sufficientFreeContiguousSpace(memUIndex) { return true; }
WEAK memUIndex slotsFreeInOldSpaceMinusReserve() { return 0xFFFFFFFF; }
WEAK void recyclePermData(oop, q32, memUIndex) {}
WEAK void nilPermSpacePtrs(q32 basePtr) {
  permSpace.firstSlot = permSpace.firstFreeSlot = basePtr;
  permSpace.firstOtEntry = permSpace.firstFreeOtEntry = basePtr - 12;
  permSpace.newFirstFreeOtEntry = permSpace.firstFreeOtEntry;
}
WEAK void scanOldRtCreatingBackPtrs() {}
WEAK void updateRtPtrs(bool) {}
WEAK void updateOldRtPtrs(bool) {}
