// Services of other owners that the object model calls, gathered in one
// place.  Provisional, until the owner's header reaches the tree: the
// relocation of loaded words (owner image: mmRelocate.h).  Weak
// placeholders in mmObjProvisional.cpp stand in for definitions that are
// still missing.
#pragma once
#include "mman/mmTypes.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOldGrow.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmVerify.h"

// Relocates the saved oop at [oopPtr] in place.
void updateOopFunc(oop *oopPtr);
// Relocates the data address of a perm object.
void updatePermDataPtrFunc(oop ooop);
