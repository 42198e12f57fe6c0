// Provisional declarations of services the heap spaces use before their
// owners' headers are on main.  Each goes as soon as the real one arrives;
// the weak definitions in mmOldSpaceProvisional.cpp give way to the real ones.
#pragma once
#include "mman/mmTypes.h"
#include "mman/mmOldSpace.h"

// spacesB (mmLargeSpace, mmFixedSpace, mmPermSpace, mmSearch, mmPolicyPrims).
void reRegisterLargeObj(oop originalOop, oop replacementOop);
void reRegisterFixedObj(oop originalOop, oop replacementOop);
extern oldSpaceSegment permSpace;
extern bool permSpaceExists;
extern q32 lowSpaceLimit;
bool sufficientFreeContiguousSpace(memUIndex contigFreeSlots);
memUIndex slotsFreeInOldSpaceMinusReserve();
void recyclePermData(oop ooop, q32 dp, memUIndex slots);
void nilPermSpacePtrs(q32 basePtr);
// image (mmRemember): the collector's threading of perm objects' old data
// and the re-caching of both remembered tables after a compaction.
void scanOldRtCreatingBackPtrs();
void updateRtPtrs(bool otWasCompacted);
void updateOldRtPtrs(bool otWasCompacted);
