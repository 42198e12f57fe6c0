// Provisional, weak declarations of what the residence printer reads from
// owners that have not delivered it yet; each goes away when its owner's
// header reaches the tree.  A weak symbol nobody defines has address 0, and
// the printer then treats the value as absent.
//  - minGluePC, maxGluePC: the bounds of the assembly glue (owner: objmodel,
//    the send runtime under src/stack).
//  - minNZonePC, maxNZonePC: the code range of the native-method zone
//    (owner: objmodel, the zone under src/tran).
//  - objReallyInOldRt: the old remembered table's membership walk (owner:
//    image, mman/mmRemember.h).
#pragma once
#include "mman/mmTypes.h"

extern q32 minGluePC __attribute__((weak));
extern q32 maxGluePC __attribute__((weak));
extern q32 minNZonePC __attribute__((weak));
extern q32 maxNZonePC __attribute__((weak));
int objReallyInOldRt(oop ooop) __attribute__((weak));

inline q32 provisionalValue(const q32 *weakVar) { return weakVar ? *weakVar : 0; }
