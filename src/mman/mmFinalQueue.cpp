// The finalization queue's structure and its binding at load.
#include "mman/mmFinalQueue.h"

finalQueueS finalQueue;
oopInt fqOverflow;
oopInt finalSemaphoreX = -1;

void initFinalQueue() {}
void updateFinalQueuePtrs(bool) {}
void shiftFinalQueueEntries() {}
memUIndex finalQueueEntryCount() { return (finalQueue.firstFreeSlot - finalQueue.firstSlot) / 4; }
void resetFinalQueue() {
  finalQueue = {};
  fqOverflow = 0;
  finalSemaphoreX = -1;
}
