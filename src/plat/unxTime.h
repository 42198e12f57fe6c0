// The clock and the interval timer on Unix.
#pragma once
#include "mman/mmTypes.h"

// Microseconds since an arbitrary origin.
ulonglong pdMicrosecondClock();
// Disarms the interval timer.
void pdTerminateTimer();

// Set-up of the timer and registration of the time primitives.
void initTime();
void initTimePrimitives();
