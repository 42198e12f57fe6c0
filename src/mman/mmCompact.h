// Old-space compaction.  While it runs, the first word of every live data
// block holds a back pointer to its entry (whose ptr keeps the displaced
// word) and every free block starts with its slot count as a SmallInteger,
// so one word per block tells live from free and gives the length.
// Two compactions: the global collector's sweep with object-table
// compaction (moved entries stay marked and forward to their new place
// until the next entry is allocated), and a data-only slide.
#pragma once
#include "mman/mmTypes.h"

extern q32 numDataCompactions;

// After marking: compacts the tables, frees dead data, slides and refills
// every segment; [global] includes absorbed perm space.
void sweepAndCompactOldSpace(bool global);
void compactOt();
void sweepOt();
void compactOsSlots();
void compactSegmentData(q32 segPtr);
void copyToSegmentFromSegment(q32 segPtr, q32 sourceSegPtr, memUIndex largeHoleSize);
q32 findFirstFreeBlock();
// Applies the forwarding rule to the oop at [oopPtr].
void updateOopAfterOtCompFunc(oop *oopPtr);
// Refreshes the body pointers that the registry, remembered tables and
// finalization queue cache.
void updateCachedDataPtrs(bool otWasCompacted);

// Data-only compaction, in this order (after scanOldRtCreatingBackPtrs).
void reversePointersInOldSpace();
void prepareThreadedDataForCompaction(bool global);
void compactOldSpace();

// The forwarding rule: the oop that [o] stands for after a table compaction.
oop forwardedOop(oop o);
// Called after a table compaction, while forwardedOop still applies, so
// that oops kept outside the heap follow their objects (null: none).
extern void (*forwardOopsKeptOutside)();
// Called at that point of every scavenge with the scavenger's rule (a
// surviving new object's copy, nonOop for one that died, any other oop
// itself), likewise.  It sits here beside the compaction's hook so that
// units below the scavenger can set it.
extern void (*forwardNewOopsKeptOutside)(oop (*scavenged)(oop));
