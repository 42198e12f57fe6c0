// The global collector until it is built: its counters stay 0.
#include "mman/mmGarbage.h"

#include "mman/mmCompact.h"
#include "mman/mmOldRt.h"

q32 numGCs, numGlobalGCs;
q32 numMarkStackOverflows, numWeakObjectListOverflows;

void initGarbagePrims() {}

void compact() {
  scanOldRtCreatingBackPtrs();
  reversePointersInOldSpace();
  prepareThreadedDataForCompaction(false);
  compactOldSpace();
}
