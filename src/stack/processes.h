// The process scheduler as the object memory and start-up call it.  Until it
// is built no process runs.
#pragma once
#include "mman/mmTypes.h"

// Signals [semaphore] from engine code.
void asynchSignal(oop semaphore);
// Resumes the image's active process; without a runnable one the fatal
// "Image has no processes ready to be activated.".
[[noreturn]] void rebootSystem();

void initProcessPrims();
