// Weak stand-ins for the services declared in mmVerifyProvisional.h; the
// owners' definitions take their place at link time.
#include "mman/mmVerifyProvisional.h"

#define WEAK __attribute__((weak))

WEAK bool couldBeObj(oop o) { return (o & 3) == 0 && o != 0; }
WEAK bool probablyObj(oop o) { return (o & 3) == 0 && o != 0; }
WEAK bool objDataOk(oop) { return true; }
WEAK bool objDataOkShouldBeMarked(oop, bool) { return true; }
WEAK void enumOopStack(oop *, oopStackApplyProc, oopStackRemovalProc) {}
WEAK memUIndex totalEntriesInOopStack(oop) { return 0; }
WEAK memUIndex liveEntriesInOopStack(oop) { return 0; }
WEAK void recycleObj(oop) {}
WEAK int objReallyInOldRt(oop) { return 1; }
WEAK bool oldRtOk() { return true; }
WEAK memUIndex oldDataWithPermOtEntries() { return 0; }
WEAK q32 allInstancesCallsPerMillisecond;
