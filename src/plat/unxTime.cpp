// The clock and the timer.  One timer entry exists (the timer semaphore's);
// the interval timer is armed for it at most a year ahead and re-armed when
// it fires early.
#include "plat/unxTime.h"

#include "ext/exError.h"
#include "stack/flavour.h"
#include "stack/requests.h"

#include <cstdio>
#include <sys/time.h>
#include <unistd.h>

int sysClockResolution = 10;
HOST_PRIVATE void (*timerDueHook)() = nullptr;

namespace {

constexpr ulonglong secondsFrom1901To1970 = 2177452800ull;
// The farthest the interval timer is armed ahead: 0x1CB3 * 2^32 us, about
// 365 days.
constexpr ulonglong oneYear = 0x1CB3ull << 32;

// The timer semaphore's entry: its time on the clock, 0 when unused.
ulonglong timerTime;
bool current;      // the interval timer is armed for the entry
bool timerActive;  // the interval timer is armed

void disarm() {
  if (!timerActive) return;
  timerActive = false;
  pdTerminateTimer();
}

void checkTimers() {
  if (timerTime == 0) {
    current = false;
    disarm();
    return;
  }
  if (current) return;
  disarm();
  clearRequest(timerRequest);
  current = true;
  timerActive = true;
  ulonglong latest = 0;
  if (!pdSignalAtMicroseconds(timerTime, &latest) && !pdSignalAtMicroseconds(latest, nullptr))
    reportErrorHere("Unable to set feasible timer!", 0x49000);
}

// Microseconds left on the interval timer, or -1 when it cannot be read.
longlong remainingMicroseconds() {
  itimerval left;
  if (getitimer(ITIMER_REAL, &left) != 0) return -1;
  return longlong(left.it_value.tv_sec) * 1000000 + left.it_value.tv_usec;
}

longlong remainingMilliseconds() {
  longlong micros = remainingMicroseconds();
  return micros < 0 ? -1 : micros / 1000;
}

}  // namespace

ulonglong pdMicrosecondClock() {
  timeval now;
  if (gettimeofday(&now, nullptr) != 0) doReportError(nullptr, 0x9400, __FILE__, __LINE__);
  return (ulonglong(now.tv_sec) + secondsFrom1901To1970) * 1000000u + ulonglong(now.tv_usec);
}

void pdInitTime() {
  long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) ticks = 100;
  sysClockResolution = int((4000 / ticks + 3) >> 2);
}

void initTime() {
  pdInitTime();
  setRequestServer(TimerRequest, timeExpired);
}

int setAbsTimer(ulonglong microsec, void (*func)()) {
  if (func == nullptr || func != timerDueHook) {
    vmFailHere("failed to set/clear timer", reportWhileAsserting);
    return -1;
  }
  current = false;
  timerTime = microsec;
  checkTimers();
  return 0;
}

ulonglong armedTimerTime() { return timerTime; }

void timeExpired() {
  if (current) {
    ulonglong now = pdMicrosecondClock(), expiry = timerTime;
    timerTime = 0;
    current = false;
    if (expiry <= now) timerDueHook();
    else setAbsTimer(expiry, timerDueHook);
  }
  checkTimers();
}

bool isTimerActive() { return timerActive; }

int pdSignalAtMicroseconds(ulonglong whenMicroseconds, ulonglong *feasibleUsecs) {
  ulonglong now = pdMicrosecondClock();
  if (whenMicroseconds <= now) {
    timeExpired();
    return 1;
  }
  ulonglong interval = whenMicroseconds - now;
  if (interval > oneYear) {
    if (feasibleUsecs) *feasibleUsecs = now + oneYear;
    return 0;
  }
  itimerval tv = {};
  tv.it_value.tv_sec = time_t(interval / 1000000);
  tv.it_value.tv_usec = suseconds_t(interval % 1000000);
  if (setitimer(ITIMER_REAL, &tv, nullptr) != 0) reportErrorHere("Unable to set timer", 0x49000);
  return 1;
}

void pdTerminateTimer() {
  itimerval zero = {};
  if (setitimer(ITIMER_REAL, &zero, nullptr) != 0) reportErrorHere("Unable to clear delay timer", 0x49000);
}

int pollTimeout() {
  if (!timerActive) return 500;
  longlong left = remainingMilliseconds();
  if (left < 0) return 2 * sysClockResolution;
  // At most a year ahead, so this fits an int; the clamp guards the sum.
  longlong wait = left + sysClockResolution;
  return wait > 0x7FFFFFFF ? 0x7FFFFFFF : int(wait);
}

// A timer that has just run out may have its signal on the way: taken by
// another of the process's threads, whose handler posts the request a moment
// later.  Waits up to two milliseconds for it before calling it lost.
static bool timerSignalArrives() {
  for (int i = 0; i < 20; i++) {
    if (isRequested(timerRequest)) return true;
    usleep(100);
  }
  return isRequested(timerRequest);
}

int pdCheckTimer(int close, const char *who) {
  if (isRequested(timerRequest) || !timerActive) return 0;
  longlong micros = remainingMicroseconds();
  if (micros < 0) {
    reportErrorHere("Unable to get timer", 0x49000);
    return 0;
  }
  longlong left = micros / 1000;
  if (left > sysClockResolution || (!close && left != 0) || isRequested(timerRequest)) return 0;
  // A poll that another signal ended in the last millisecond (or, when
  // close, the last tick) before the timer runs out only serves the timer
  // a little early: its signal is still to come.  Only a timer that has run
  // out without its signal arriving has lost one.
  if (micros == 0) {
    if (timerSignalArrives()) return 0;
    printf("lost time signal in %s, milliseconds %d\n", who, int(left));
    fflush(stdout);
  }
  setRequest(timerRequest);
  return 1;
}
