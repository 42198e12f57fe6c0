// Provisional declarations of the space allocators until their owners'
// headers reach the tree (owners: spacesA for new and old space in
// mmNewSpace.h and mmOldSpace.h, spacesB for large and fixed space in
// mmLargeSpace.h and mmFixedSpace.h; growth of old objects: spacesA in
// mmOldGrow.h).  Each allocator answers a new object or nonOop.
#pragma once
#include "mman/mmTypes.h"

oop allocInNewSpace(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal);
oop allocInOldSpace(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal, bool dipIntoReserves);
oop allocInLargeSpace(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal);
oop allocInFixedSpace(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal);

// Slots added to or removed from an old object's body, or 0.
memUIndex growOldObject(oop objOop, memUIndex maxNewSlots, memUIndex minNewSlots);
memUIndex shrinkOldObject(oop obj, memUIndex maxRemovableSlots, memUIndex minRemovableSlots);
