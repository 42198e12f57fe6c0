// Provisional declarations of services that the spaces' checkers and
// reports use before their owners deliver them.  Each goes as soon as the
// owner's header reaches main.
//  - objReallyInOldRt, oldRtOk, oldDataWithPermOtEntries: the old
//    remembered table's owner (image, mman/mmRemember.h)
//  - allInstancesCallsPerMillisecond: objprims (mman/mmEnumPrims.h)
#pragma once
#include "mman/mmTypes.h"

int objReallyInOldRt(oop ooop);
bool oldRtOk();
memUIndex oldDataWithPermOtEntries();

extern q32 allInstancesCallsPerMillisecond;
