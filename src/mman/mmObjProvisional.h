// Services of other owners that the object model calls before their owners
// define (or declare) them.  Each provisional item goes away when its owner's
// version reaches the tree.  Declared here: large and fixed space allocation
// (owner spacesB: mmLargeSpace.h, mmFixedSpace.h), relocation of loaded
// words (owner image: mmRelocate.h), the check map (owner spacesB:
// mmVerify.h).  Weak placeholders in mmObjProvisional.cpp stand in for
// definitions that are still missing, including those of new and old space.
#pragma once
#include "mman/mmTypes.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOldGrow.h"

oop allocInLargeSpace(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal);
oop allocInFixedSpace(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal);
// Relocates the saved oop at [oopPtr] in place.
void updateOopFunc(oop *oopPtr);
// Relocates the data address of a perm object.
void updatePermDataPtrFunc(oop ooop);
// Sets the check-map bit of [address]; answers 1.
int setCheckMapBit(q32 address);
// Freeing the blocks of large and fixed data, and perm objects (owner
// spacesB: mmLargeSpace.h, mmFixedSpace.h, mmPermSpace.h).
void reRegisterLargeObj(oop originalOop, oop replacementOop);
void reRegisterFixedObj(oop originalOop, oop replacementOop);
void recyclePermObj(oop objOop);
// Space checkers and the perm segment record (owner spacesB: mmPermSpace.h,
// mmVerify.h, mmLargeSpace.h, mmFixedSpace.h).
extern oldSpaceSegment permSpace;
bool permSpaceObjOk(oop ooop);
bool permSpaceOk(bool fullSearch);
bool oldSpaceObjOk(oop ooop, bool markedImpliesReferentsMarked);
bool oldSpaceOk(bool fullSearch);
bool largeSpaceOk(bool fullSearch);
bool fixedSpaceOk(bool fullSearch);
