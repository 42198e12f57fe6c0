// The clock and the timer.  Arming the interval timer is process-wide, so
// those tests run in a forked child.
#include "plat/osFixture.h"
#include "ext/exTimePrims.h"
#include "plat/unxSignal.h"
#include "plat/unxTime.h"
#include "stack/requests.h"
#include "support/assertReports.h"
#include "mman/mmInteger.h"
#include <gmock/gmock.h>

#include <ctime>
#include <sys/time.h>
#include <unistd.h>

namespace {

class Clock : public OsFixture {
protected:
  void SetUp() override {
    OsFixture::SetUp();
    initTime();
    initTimePrimitives();
    timerSemaphoreX = allocSysOopSlot();
  }
  void TearDown() override {
    setAbsTimer(0, signalTimerSemaphore);
    timerSemaphoreX = -1;
    OsFixture::TearDown();
  }
  static ulonglong value(oop integer) {
    ulonglong v = 0;
    stOopToCValue(&v, integer, Unsigned, 8);
    return v;
  }
  ulonglong clockIn(double seconds) { return pdMicrosecondClock() + ulonglong(seconds * 1e6); }
  oop at(ulonglong microseconds) { return cUnsignedToOop(microseconds); }
  oop remainingTimerSemaphore() { return sysOop(timerSemaphoreX); }
};

TEST_F(Clock, CountsMicrosecondsSince1901) {
  ulonglong expected = (ulonglong(time(nullptr)) + 2177452800ull) * 1000000ull;
  ulonglong clock = pdMicrosecondClock();
  EXPECT_NEAR(double(clock), double(expected), 2e6);
  PrimOutcome first = callPrimitive(351, nil(), {});
  ASSERT_FALSE(first.failed);
  EXPECT_EQ(objClass(first.answer), heap.largePositiveClass);
  EXPECT_EQ(objDataSize(first.answer), 7u);
  usleep(2000);
  ulonglong later = value(callPrimitive(351, nil(), {}).answer);
  EXPECT_GE(later - value(first.answer), 2000u);
  EXPECT_EQ(sysClockResolution, 10);  // 100 ticks a second on Linux
}

TEST_F(Clock, TimerArgumentFailures) {
  oop s = semaphore(), nine = bytes(9);
  oteOf(nine)->classOop = heap.largePositiveClass;
  struct Case {
    const char *what;
    oop semaphore, time;
  } cases[] = {
      {"a semaphore that is no Semaphore", array({}), I(1)},
      {"a negative time", s, I(-1)},
      {"a nine-byte LargePositiveInteger", s, nine},
      {"a string", s, str("12")},
      {"a LargeNegativeInteger", s, cSignedToOop(-(1ll << 40))},
  };
  for (const Case &c : cases) EXPECT_EQ(callPrimitive(352, nil(), {c.semaphore, c.time}).error, entry(primErrBadArgument)) << c.what;
}

TEST_F(Clock, OnlyTheTimerSemaphoreOwnsATimerEntry) {
  ExpectAssertReports reports;
  EXPECT_EQ(setAbsTimer(clockIn(10), timeExpired), -1);
  EXPECT_FALSE(isTimerActive()) << "nothing was armed";
  EXPECT_LE(reports.count(), 1);
}

TEST_F(Clock, PastTimesSignalAtOnce) {
  struct Case {
    const char *what;
    oop time;
  } cases[] = {{"a SmallInteger lies far in the past", I(1000)}, {"a second ago", at(pdMicrosecondClock() - 1000000)}};
  for (const Case &c : cases) {
    oop s = semaphore();
    PrimOutcome out = callPrimitive(352, nil(), {s, c.time});
    EXPECT_EQ(out.answer, s) << c.what;
    EXPECT_EQ(remainingTimerSemaphore(), nil()) << c.what << ": signalled and taken out";
    EXPECT_FALSE(isTimerActive()) << c.what;
    EXPECT_EQ(excessSignals(s), 1) << c.what;
  }
}

TEST_F(Clock, TimerFiresThroughSigalrm) {
  EXPECT_EQ(inChild([this] {
              initSignals();
              std::string why;
              oop s = semaphore();
              // 30 ms ahead, further each time a loaded machine let the
              // time pass before the primitive ran (it then signals at once).
              ulonglong due = 0;
              double ahead = 0.03;
              for (;; ahead *= 4) {
                due = clockIn(ahead);
                callPrimitive(352, nil(), {s, at(due)});
                if (isTimerActive() || ahead > 100) break;
              }
              if (!isTimerActive()) why += "not armed; ";
              // At most the time asked for, and at least what was left
              // after asking: a loaded machine may take any time between.
              int wait = pollTimeout();
              longlong leftAfter = (longlong(due) - longlong(pdMicrosecondClock())) / 1000;
              if (wait < leftAfter || wait > int(ahead * 1000) + sysClockResolution)
                why += "poll timeout " + std::to_string(wait) + "; ";
              ulonglong giveUp = clockIn(20);
              while (!isRequested(timerRequest) && pdMicrosecondClock() < giveUp) usleep(1000);
              if (!isRequested(timerRequest)) return why + "no request 1";
              clearRequest(timerRequest);
              timeExpired();
              if (remainingTimerSemaphore() != nil()) why += "semaphore not signalled; ";
              if (isTimerActive()) why += "still armed; ";
              if (pollTimeout() != 500) why += "poll timeout without a timer not 500; ";
              return why;
            }),
            "");
}

TEST_F(Clock, FarTimesAreArmedAYearAheadAndRearmed) {
  EXPECT_EQ(inChild([this] {
              std::string why;
              oop s = semaphore();
              ulonglong twoYears = clockIn(2 * 365.25 * 86400);
              callPrimitive(352, nil(), {s, at(twoYears)});
              itimerval left;
              getitimer(ITIMER_REAL, &left);
              double seconds = double(left.it_value.tv_sec) + left.it_value.tv_usec / 1e6;
              if (seconds < 31555124.0 - 5 || seconds > 31555124.723712) why += "armed for " + std::to_string(seconds) + "; ";
              timeExpired();  // as if it fired early
              if (remainingTimerSemaphore() != s) why += "signalled early; ";
              if (!isTimerActive()) why += "not re-armed; ";
              callPrimitive(352, nil(), {nil(), I(0)});
              if (!isTimerActive()) why += "nil disarmed the timer; ";
              callPrimitive(352, nil(), {s, I(0)});
              if (isTimerActive()) why += "time 0 left it armed; ";
              return why;
            }),
            "");
}

TEST_F(Clock, LostTimerSignalIsMadeGood) {
  ChildRun run = runInChild([this] {
    initSignals();
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    // Armed a little ahead (further each time a loaded machine let the time
    // pass before the primitive ran), then left to run out while its signal
    // is held: the check waits for the signal to be pending, not for a time.
    for (double ahead = 0.01; !isTimerActive() && ahead < 100; ahead *= 4)
      callPrimitive(352, nil(), {semaphore(), at(clockIn(ahead))});
    sigset_t pending;
    sigemptyset(&pending);
    for (int i = 0; i < 200000 && !sigismember(&pending, SIGALRM); ++i) {
      usleep(1000);
      sigpending(&pending);
    }
    clearRequest(timerRequest);
    int found = pdCheckTimer(0, "test");
    printf("%d %d\n", found, isRequested(timerRequest));
  });
  // How late the check comes depends on the machine's load, not on the code.
  EXPECT_THAT(run.out, ::testing::MatchesRegex("lost time signal in test, milliseconds [0-9]+\n1 1\n"));
}

// A poll ended by another signal (a worker's SIGIO) in the last millisecond
// before the timer runs out: the timer still runs and its signal is still to
// come, so nothing is reported lost.  If the signal comes first, its request
// is pending and the check does nothing either.
TEST_F(Clock, ATimerInItsLastMillisecondIsNotReportedLost) {
  ChildRun run = runInChild([this] {
    initSignals();
    // Caught in its last millisecond, or tried again when a loaded machine
    // let it run out meanwhile.
    int caught = 0;
    for (int attempt = 0; attempt < 50 && !caught; attempt++) {
      if (isRequested(timerRequest)) {
        clearRequest(timerRequest);
        timeExpired();
      }
      for (double ahead = 0.005; !isTimerActive() && ahead < 100; ahead *= 4)
        callPrimitive(352, nil(), {semaphore(), at(clockIn(ahead))});
      itimerval left = {};
      do getitimer(ITIMER_REAL, &left);
      while (left.it_value.tv_sec > 0 || left.it_value.tv_usec >= 1000);
      if (left.it_value.tv_usec == 0) {
        for (int i = 0; i < 20000 && !isRequested(timerRequest); i++) usleep(100);
        continue;
      }
      caught = pdCheckTimer(0, "test");
    }
    printf("checked\n");
  });
  EXPECT_EQ(run.out, "checked\n");
}

}  // namespace
