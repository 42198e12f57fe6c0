// Class change and instance adoption.
#include "mman/mmClassChange.h"
#include "mman/mmObj.h"
#include "stack/primCall.h"

oop primChangeClass(oop rcvr, oop arg) { FAIL_PRIM(primErrGeneral, 1); }
oop primAdoptInstance(oop rcvr, oop arg) { FAIL_PRIM(primErrGeneral, 1); }
