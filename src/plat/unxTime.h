// The clock and the one timer on Unix.  The clock counts microseconds since
// 1 January 1901 00:00 UTC; the timer signals the timer semaphore (registry
// slot timerSemaphoreX) when the clock reaches the time the image named,
// through the real-time interval timer, SIGALRM and request 1.
#pragma once
#include "mman/mmTypes.h"

// Microseconds since 1901 (wall clock).  A failing clock is fatal.
ulonglong pdMicrosecondClock();
// The clock's tick in milliseconds, rounded up (10 for 100 ticks a second).
extern int sysClockResolution;
void pdInitTime();
void initTime();

// The one function the timer calls when its time comes: the timer
// primitives (ext/exTimePrims.h) set it to their semaphore's signal when
// they are registered.
extern void (*timerDueHook)();
// Arms the timer that calls [func] for [microsec] on the clock (0 clears
// it); answers the index of the entry set, 0.  Only timerDueHook owns an
// entry: any other function is reported and answers -1.
int setAbsTimer(ulonglong microsec, void (*func)());
// The time the timer is armed for; 0 when it is not.
ulonglong armedTimerTime();
// Server of request 1: signals the semaphore when its time has come, else
// re-arms for the time still ahead.
void timeExpired();
// Whether the interval timer is armed.
bool isTimerActive();
// Arms the interval timer for [whenMicroseconds]; answers 1 (also when the
// time is already past, after timeExpired), or 0 when it lies more than a
// year ahead, with the farthest feasible time in [feasibleUsecs] if given.
int pdSignalAtMicroseconds(ulonglong whenMicroseconds, ulonglong *feasibleUsecs);
// Disarms the interval timer.
void pdTerminateTimer();
// Milliseconds the idle wait may sleep: 500 without an armed timer, else
// the time left plus the clock's tick; never more than a year, never
// negative.
int pollTimeout();
// After an idle poll: posts request 1 when the interval timer has less than
// a millisecond left (or, with [close], a tick) and its signal has not come
// yet, and answers 1; prints "lost time signal in [who], milliseconds N"
// only when the timer has run out without its signal.
int pdCheckTimer(int close, const char *who);
