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

memUIndex slotsLeftInOldSpace();
memUIndex slotsUsedInOldSpace();
// Every old segment's slots, its header and table included.
memUIndex slotsInOldSpace();
bool sufficientFreeContiguousSpace(memUIndex contigFreeSlots);
memUIndex otEntriesUsedInOldSpace();
memUIndex numOldSpaceSegs();
memUIndex maximalFreeThreadedDataSlots();
