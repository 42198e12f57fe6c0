// Resumable incremental sweep and unmark of the old object tables.  Both
// walk segments from the first along nextSeg and each table upwards, keep
// their position between calls, and stop early when a quota is used up or,
// when interruptible, a process switch has been requested.
#pragma once
#include "mman/mmTypes.h"

extern q32 segBeingSwept;
// Next entry the sweep will look at: entries at or above it (and all of the
// later segments) are yet to be swept.  maxPtr when no sweep is under way.
extern oop nextObjToSweep;
extern q32 nextSegToUnmark;
extern oop nextOopToUnmark;

void saveOtBaseAfterIncMark();
// 1 when the sweep has finished, 0 when it stopped early.
int incSweepOldSpace(bool isInterruptable, memUIndex objs, memUIndex bytes);
void resetAfterIncSweepOfOldSpace();
void prepareToUnmarkOldSpace();
// 1 when every old entry is unmarked, 0 when it stopped early.
int incUnmarkOldSpace(bool isInterruptable, memUIndex objs, memUIndex bytes);
