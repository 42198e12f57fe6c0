// New space: the three area records, the walk step, the slow allocators,
// recycling, in-place shrinking, the global collector's sweep, checkers and
// printers.  Every operation that frees or shrinks keeps each area tiled
// exactly from firstSlot to firstFreeSlot.
#include "mman/mmNewSpace.h"

contiguousSpaceWithThreshold eden;
contiguousSpace pastSpace, futureSpace;
q32 newSpaceLowerBound, newSpaceUpperBound;
memUIndex scavengeWarningThreshold;
oop prevNewSpaceOkObj;

void writeNewSpaceSentinels() {
  *newWordAt(eden.firstFreeSlot) = bogusSentinel;
  *newWordAt(pastSpace.firstFreeSlot) = bogusSentinel;
  *newWordAt(futureSpace.firstFreeSlot) = bogusSentinel;
}
