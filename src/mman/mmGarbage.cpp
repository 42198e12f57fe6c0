// The global collector until it is built: its counters stay 0.
#include "mman/mmGarbage.h"

q32 numGCs, numGlobalGCs;
q32 numMarkStackOverflows, numWeakObjectListOverflows;

void initGarbagePrims() {}
