// The memory usage report (primitive 326) and the primitives with which the
// image grows and shrinks old and fixed space.
#pragma once
#include "mman/mmTypes.h"

oop memoryUsage(oop receiver, oop resetFragStats);
oop growOldSpaceMemory(oop receiver, oop howManyBytesOop);
oop shrinkOldSpaceMemory(oop receiver, oop howManyBytesOop);
oop growFixedSpaceMemory(oop receiver, oop howManyBytesOop);
oop shrinkFixedSpaceMemory(oop receiver, oop howManyBytesOop);

// Registers 323, 326, 328, 329, 409, 1042 and 1043.
void initOldSpacePrims();
