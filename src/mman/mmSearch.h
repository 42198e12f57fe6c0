// Searches and scans over all objects: the engine of the enumeration
// primitives, one-way become and the owner printers, plus small measures of
// old space.  Candidates are the live objects of new, perm and old space;
// while an incremental sweep runs, unmarked entries it has yet to reach are
// dead and never offered.
#pragma once
#include "mman/mmTypes.h"

struct oldSpaceSegmentS;

// Answers whether [candidateOop] matches [searchCriterionOop].  It may change
// the candidate's fields but must not allocate.
typedef bool (*searchCriterionFunc)(oop searchCriterionOop, oop candidateOop);

// The first selected perm or old object after [startOop] (nonOop: from the
// start; a new-space oop restarts at the beginning), or nonOop.
oop searchObjectMemory(oop startOop, oop searchOop, searchCriterionFunc searchFunc);
oop searchSpace(oop startOop, oop searchOop, searchCriterionFunc searchFunc,
                oldSpaceSegmentS *startSegPtr);
oop searchSpaceSeg(oop startOop, oop searchOop, searchCriterionFunc searchFunc,
                   oldSpaceSegmentS *segPtr);

// Offers every candidate; selected ones go into [containerStart,
// containerBoundary) while there is room (0, 0: count only).  Answers the
// count when all fitted, else the count negated.
oopInt scanObjectMemory(oop searchCriterionOop, searchCriterionFunc func,
                        q32 containerStart, q32 containerBoundary);
// The same over the objects that can refer to [searchCriterionOop] only.
oopInt scanReferentsOf(oop searchCriterionOop, searchCriterionFunc func,
                       q32 containerStart, q32 containerBoundary);

// A new Array (or WeakArray) of every selected object; on failure the byte
// size the container needed, as an integer object (never a pointer object).
oop collectAllSpecifiedObjects(oop searchCriterionOop, searchCriterionFunc func,
                               bool weakContainer, bool restrictToReferents);

// Whether [o] is an immediate or the oop of a live object: an entry that
// a walk of eden or past space reaches, or a used, aligned entry of a perm
// or old object table that is not free and not left dead by the sweep.  For
// words of unknown origin, such as a C function's answer; a new-space oop
// costs a walk of its area.
bool isLiveObject(oop o);

memUIndex slotsLeftInOldSpace();
memUIndex slotsUsedInOldSpace();
// Every old segment's slots, its header and table included.
memUIndex slotsInOldSpace();
bool sufficientFreeContiguousSpace(memUIndex contigFreeSlots);
memUIndex otEntriesUsedInOldSpace();
memUIndex numOldSpaceSegs();
memUIndex maximalFreeThreadedDataSlots();
