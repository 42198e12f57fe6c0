// The time primitives and the timer semaphore they set.
#pragma once

// Signals the timer semaphore once and takes it out of its slot.
void signalTimerSemaphore();
// Registers primitives 351 (the clock) and 352 (the timer) and makes
// signalTimerSemaphore the timer's hook (plat/unxTime.h).
void initTimePrimitives();
