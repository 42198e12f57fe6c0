// The scheduler until it is built: nothing can be resumed.
#include "stack/processes.h"

#include "ext/exError.h"

#include <cstdlib>

void asynchSignal(oop) {}

void rebootSystem() {
  reportErrorHere("Image has no processes ready to be activated.", 0x400);
  abort();
}

void initProcessPrims() {}
