// Weak stand-ins for the services declared in mmVerifyProvisional.h; the
// owners' definitions take their place at link time.
#include "mman/mmVerifyProvisional.h"

#define WEAK __attribute__((weak))

WEAK int objReallyInOldRt(oop) { return 1; }
WEAK bool oldRtOk() { return true; }
WEAK memUIndex oldDataWithPermOtEntries() { return 0; }
WEAK q32 allInstancesCallsPerMillisecond;
