// The scheduler until it is built: nothing can be resumed.
#include "stack/processes.h"

#include "ext/exError.h"

#include <cstdlib>

void asynchSignal(oop) {}

void rebootSystem() {
  doReportError("Image has no processes ready to be activated.", 0x400, __FILE__, __LINE__);
  abort();
}

void initProcessPrims() {}
