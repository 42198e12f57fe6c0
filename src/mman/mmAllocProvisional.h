// Space allocators the creators route to.  New and old space, and the
// growth of old objects, are declared by their own headers; large and fixed
// space are declared here provisionally until their headers reach the tree
// (owner: spacesB, mmLargeSpace.h and mmFixedSpace.h).  Until the spaces
// define them, weak placeholders in mmAllocProvisional.cpp answer nonOop.
#pragma once
#include "mman/mmTypes.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOldGrow.h"

oop allocInLargeSpace(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal);
oop allocInFixedSpace(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal);
