// Provisional declarations of services that the spaces' checkers, searches
// and reports use before their owners deliver them.  Each goes as soon as
// the owner's header reaches main.
//  - couldBeObj, probablyObj, objDataOk, objDataOkShouldBeMarked: objmodel
//    (mman/mmObjCheck.h)
//  - enumOopStack, totalEntriesInOopStack, liveEntriesInOopStack: objmodel
//    (mman/mmOopStack.h)
//  - recycleObj: objmodel (mman/mmClassChange.h)
//  - objReallyInOldRt, oldRtOk, oldDataWithPermOtEntries: image
//    (mman/mmRemember.h)
//  - allInstancesCallsPerMillisecond: objprims (mman/mmEnumPrims.h)
#pragma once
#include "mman/mmTypes.h"

bool couldBeObj(oop ooop);
bool probablyObj(oop ooop);
bool objDataOk(oop o);
bool objDataOkShouldBeMarked(oop objOop, bool referentsShouldBeMarked);

typedef bool (*oopStackApplyProc)(oop entry, bool *aborted);
typedef void (*oopStackRemovalProc)(oop entry);
void enumOopStack(oop *oopStackPtr, oopStackApplyProc applyProc, oopStackRemovalProc preRemovalProc);
memUIndex totalEntriesInOopStack(oop oopStackOop);
memUIndex liveEntriesInOopStack(oop oopStackOop);

void recycleObj(oop objOop);

int objReallyInOldRt(oop ooop);
bool oldRtOk();
memUIndex oldDataWithPermOtEntries();

extern q32 allInstancesCallsPerMillisecond;
