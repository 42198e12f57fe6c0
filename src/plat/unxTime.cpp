// The monotonic clock and the interval timer; the timer primitives are not
// built yet.
#include "plat/unxTime.h"

#include "ext/exError.h"

#include <ctime>
#include <sys/time.h>

ulonglong pdMicrosecondClock() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ulonglong(ts.tv_sec) * 1000000u + ulonglong(ts.tv_nsec) / 1000u;
}

void pdTerminateTimer() {
  itimerval zero = {};
  if (setitimer(ITIMER_REAL, &zero, nullptr) != 0)
    reportErrorHere("Unable to clear delay timer", 0x49000);
}

void initTime() {}
void initTimePrimitives() {}
