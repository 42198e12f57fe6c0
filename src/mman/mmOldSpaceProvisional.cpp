// Weak stand-ins for the services declared in mmOldSpaceProvisional.h; the
// owners' definitions take their place at link time.
#include "mman/mmOldSpaceProvisional.h"
#include <cstdio>
#include <cstdlib>

#define WEAK __attribute__((weak))

WEAK oop oldNewSpaceBoundary, oldPermSpaceBoundary;
WEAK void setRequest(int) {}
WEAK bool scavengeInProgress;
WEAK oop sysOop(int) { return nonOop; }
WEAK void reRegisterLargeObj(oop, oop) {}
WEAK void reRegisterFixedObj(oop, oop) {}
WEAK oldSpaceSegment permSpace;
WEAK bool permSpaceExists;
WEAK q32 lowSpaceLimit;
WEAK bool sufficientFreeContiguousSpace(memUIndex) { return true; }
WEAK memUIndex slotsFreeInOldSpaceMinusReserve() { return 0xFFFFFFFF; }
WEAK q32 anyReq, anyAck;
WEAK bool anyAsyncRequests() { return false; }
WEAK void handleAsyncRequests() { anyAck = anyReq; }
WEAK bool isRequested(int) { return false; }
WEAK char currentIncGCState = 'r';
WEAK void incMarkObj(oop) {}
WEAK void scanOldRtCreatingBackPtrs() {}
WEAK void updateSysOopRegistryPtrs(bool) {}
WEAK oop createShallowCopyOf(oop) { return nonOop; }
WEAK void updateRtPtrs(bool) {}
WEAK void updateOldRtPtrs(bool) {}
WEAK void updateFinalQueuePtrs(bool) {}
WEAK void recyclePermData(oop, q32, memUIndex) {}
WEAK void nilPermSpacePtrs(q32 basePtr) {
  permSpace.firstSlot = permSpace.firstFreeSlot = basePtr;
  permSpace.firstOtEntry = permSpace.firstFreeOtEntry = basePtr - 12;
  permSpace.newFirstFreeOtEntry = permSpace.firstFreeOtEntry;
}
