// Provisional declarations of services the heap spaces use before their
// owners' headers are on main.  Each goes as soon as the real one arrives.
#pragma once
#include "mman/mmTypes.h"
#include "mman/mmOldSpace.h"

// objmodel (mmObj.h): address classes.
extern oop oldNewSpaceBoundary, oldPermSpaceBoundary;
// objmodel (request mechanism placeholder).
void setRequest(int index);
extern bool scavengeInProgress;
// objmodel (registry).
oop sysOop(int index);
// spacesB (mmLargeSpace, mmFixedSpace, mmPermSpace, mmSearch, mmPolicyPrims).
void reRegisterLargeObj(oop originalOop, oop replacementOop);
void reRegisterFixedObj(oop originalOop, oop replacementOop);
extern oldSpaceSegment permSpace;
extern bool permSpaceExists;
extern q32 lowSpaceLimit;
bool sufficientFreeContiguousSpace(memUIndex contigFreeSlots);
memUIndex slotsFreeInOldSpaceMinusReserve();
// objmodel (request mechanism placeholder, subsystem 5).
extern q32 anyReq, anyAck;
bool anyAsyncRequests();
void handleAsyncRequests();
bool isRequested(int index);
// objmodel (collector placeholders, subsystem 8) and its registry.
extern char currentIncGCState;
void incMarkObj(oop object);
void scanOldRtCreatingBackPtrs();
void updateSysOopRegistryPtrs(bool otWasCompacted);
oop createShallowCopyOf(oop master);
// image (mmRemember, mmFinalQueue).
void updateRtPtrs(bool otWasCompacted);
void updateOldRtPtrs(bool otWasCompacted);
void updateFinalQueuePtrs(bool otWasCompacted);
// spacesB (mmPermSpace).
void recyclePermData(oop ooop, q32 dp, memUIndex slots);
void nilPermSpacePtrs(q32 basePtr);
