// Weak stand-ins for the services declared in mmOldSpaceProvisional.h; the
// owners' definitions take their place at link time.
#include "mman/mmOldSpaceProvisional.h"

#define WEAK __attribute__((weak))

WEAK void scanOldRtCreatingBackPtrs() {}
WEAK void updateRtPtrs(bool) {}
WEAK void updateOldRtPtrs(bool) {}
