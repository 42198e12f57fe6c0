// Old-space segments, free data lists and tree, and the old-space allocators.
#include "mman/mmOldSpace.h"

oldSpaceSegmentList oldSpaceSegs;
oldSpaceSegment oldSpace;
memUIndex osReserveSlots;
memUIndex maxContiguousFreeBytesInOldSpace;
q32 maxSpacePtr;
q32 threadedDataForSnapshot;
memUIndex oldSpaceNumThreadedDataAtPreparation;
dataListStatsS dataListStats;
q32 incSweepAllocCount, incSweepAllocBytes, incSweepCount, incSweepReclaimedCount,
    incSweepReclaimedBytes, incUnmarkCount;

void writeBackOldSpace() {
  if (oldSpaceSegs.currentSeg) *segAt(oldSpaceSegs.currentSeg) = oldSpace;
}

void reloadOldSpace() {
  if (oldSpaceSegs.currentSeg) oldSpace = *segAt(oldSpaceSegs.currentSeg);
}
