// The memory usage report (primitive 326) and the primitives with which the
// image grows and shrinks old and fixed space.
#pragma once
#include "mman/mmTypes.h"

// The most bytes old space may reach by growing on the image's request
// (primitive 323); start-up sets it, and the load's headroom is not counted
// against it.  A refused growth answers false, as when memory runs out.
extern ulonglong oldSpaceLimitBytes;

// Adds an old segment of at least [bytes] within oldSpaceLimitBytes; false
// when the limit or the memory refuses it.
bool growOldSpaceWithinLimit(ulonglong bytes);

oop memoryUsage(oop receiver, oop resetFragStats);
oop growOldSpaceMemory(oop receiver, oop howManyBytesOop);
oop shrinkOldSpaceMemory(oop receiver, oop howManyBytesOop);
oop growFixedSpaceMemory(oop receiver, oop howManyBytesOop);
oop shrinkFixedSpaceMemory(oop receiver, oop howManyBytesOop);

// Registers 323, 326, 328, 329, 409, 1042 and 1043.
void initOldSpacePrims();
