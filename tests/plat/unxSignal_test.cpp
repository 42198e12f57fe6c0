// Signals, critical sections and wake-up.  Handlers and masks are
// process-wide, so each test runs in a forked child and reports in text.
#include "ext/exNamedVars.h"
#include "ext/exSignalPrims.h"
#include "plat/osFixture.h"
#include "plat/unxSignal.h"
#include "stack/requests.h"

#include <atomic>
#include <csignal>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

// Checks how signals travel from handler to Smalltalk code: a handler records the signal in a
// pending set and posts requests, and SIGNALSemaphoreResponse() later empties the set and signals
// the registered semaphores. Critical sections hold signals back by blocking them, and pdWakeup()
// uses SIGIO to interrupt the Smalltalk thread. Tests using inChild() collect complaints in a
// string, where empty means success; those using runInChild() look at how the process ended.
// initSignals() comes before any signal is sent, and recordSmalltalkThread() before other threads
// are involved.
class Signals : public OsFixture {
protected:
  void SetUp() override {
    OsFixture::SetUp();
    initSignalPrimitives();
  }
};

// Signal n is bit n - 1, so SIGHUP, 1, gives 1. [sig] must lie in 1 to 32, or the shift is
// undefined.
q32 bit(int sig) { return q32(1) << (sig - 1); }

bool blocked(int sig) {
  sigset_t now;
  // With a null new set the first argument is ignored and the mask is only read. It is the calling
  // thread's mask, not the process's.
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

TEST_F(Signals, EachHandledSignalRecordsItselfAndPostsItsRequest) {
  EXPECT_EQ(inChild([] {
              // An ignored SIGHUP, as under nohup, is inherited across fork and exec and would
              // upset the check for the default at the end.
              signal(SIGHUP, SIG_DFL);
              initSignals();
              // Every row must also post signalSemaphoreRequest; [request] is the one particular
              // to the signal. SIGTERM stands last because no response follows it: with no
              // semaphore registered, a response to it can end the process.
              struct Case {
                int sig, request;
              } cases[] = {{SIGIO, inputRequest},       {SIGPIPE, inputRequest}, {SIGURG, inputRequest},
                           {SIGALRM, timerRequest},     {SIGCHLD, childStatusRequest},
                           {SIGTERM, signalSemaphoreRequest}};
              std::string why;
              for (const Case &c : cases) {
                // Clears what the previous row left, so that an old request or pending bit cannot
                // satisfy this one.
                clearAllRequests();
                SIGNALSemaphoreResponse();
                // In a single-threaded process an unblocked signal sent to itself is delivered
                // before kill() returns, so the checks need no waiting.
                kill(getpid(), c.sig);
                if (!(pendingSignalSet() & bit(c.sig))) why += std::string(strsignal(c.sig)) + " not recorded; ";
                if (!isRequested(signalSemaphoreRequest) || !isRequested(c.request))
                  why += std::string(strsignal(c.sig)) + " posted no request; ";
              }
              // A hangup ends the engine as it ends any program.
              struct sigaction hup;
              sigaction(SIGHUP, nullptr, &hup);
              if (hup.sa_handler != SIG_DFL) why += "SIGHUP not left at its default; ";
              return why;
            }),
            "");
}

TEST_F(Signals, ResponseDeliversOnceAndKeepsLaterSignals) {
  EXPECT_EQ(inChild([] {
              initSignals();
              // The pending set has one bit per signal and no count, so two deliveries before a
              // response merge into one.
              kill(getpid(), SIGIO);
              kill(getpid(), SIGIO);
              q32 first = pendingSignalSet();
              SIGNALSemaphoreResponse();
              std::string why;
              if (first != bit(SIGIO)) why += "two SIGIOs are not one bit; ";
              if (pendingSignalSet() != 0) why += "response left signals; ";
              kill(getpid(), SIGCHLD);
              if (pendingSignalSet() != bit(SIGCHLD)) why += "later signal lost; ";
              return why;
            }),
            "");
}

// Written in a signal handler and read by the test body, hence atomic.
std::atomic<int> chainedSigno, chainedHadContext;
void chainedHandler(int sig, siginfo_t *info, void *context) {
  // The -1 keeps a missing info from passing for SIGUSR1.
  chainedSigno = info ? info->si_signo : -1;
  chainedHadContext = context != nullptr;
}

TEST_F(Signals, RegisterChainsAThreeArgumentHandler) {
  EXPECT_EQ(inChild([] {
              initSignals();
              struct sigaction mine = {};
              mine.sa_sigaction = chainedHandler;
              mine.sa_flags = SA_SIGINFO;
              // This handler must be in place before registerSignal(), which installs the engine's
              // own and has to pass the signal on to the one it found.
              sigaction(SIGUSR1, &mine, nullptr);
              std::string why;
              if (registerSignal(SIGUSR1) != 1) why += "SIGUSR1 refused; ";
              // registerSignal() answers 1 when it accepts a signal and 0 when it refuses; these
              // numbers lie outside the range it takes.
              for (int sig : {0, 32, -1})
                if (registerSignal(sig) != 0) why += "signal " + std::to_string(sig) + " accepted; ";
              kill(getpid(), SIGUSR1);
              if (chainedSigno != SIGUSR1 || !chainedHadContext) why += "chained handler not called with its info; ";
              if (!(pendingSignalSet() & bit(SIGUSR1))) why += "SIGUSR1 not recorded; ";
              // The check means something only if SIGUSR1 was open beforehand; otherwise it would
              // look held with or without the critical section.
              if (!blocked(SIGUSR1)) {
                pdBeginCritical();
                if (!blocked(SIGUSR1)) why += "registered signal not held; ";
                pdEndCritical();
              }
              return why;
            }),
            "");
}

TEST_F(Signals, NamedSignalRecordsRegisterSemaphoresOrNil) {
  EXPECT_EQ(inChild([this] {
              initSignals();
              initSignalRegistration();
              std::string why;
              // The record's tag is the signal number, and its address points to an int holding
              // the index of the semaphore's system oop slot.
              registeredNamedObject *usr2 = findRegisteredNamedObject("SIGUSR2");
              if (!usr2 || usr2->tag != SIGUSR2 || usr2->type != namedSignalSemaphore) return std::string("no record");
              // regSignalSem() answers 0 for success and an error entry otherwise.
              if (regSignalSem(array({}), usr2) != entry(primErrInappropriate)) why += "Array accepted; ";
              if (regSignalSem(nil(), usr2) != 0) why += "nil refused; ";
              struct sigaction now;
              sigaction(SIGUSR2, nullptr, &now);
              // Registering nil still installs the handler, which SA_SIGINFO in the flags reveals.
              if (!(now.sa_flags & SA_SIGINFO)) why += "handler not installed for nil; ";
              if (regSignalSem(semaphore(), usr2) != 0) why += "Semaphore refused; ";
              int *slot = static_cast<int *>(usr2->address);
              *slot = allocSysOopSlot();
              // The test itself puts the semaphore in the slot the record points to, which is
              // where a response finds it.
              oop s = semaphore();
              registerSysOop(s, *slot);
              // Only SIGUSR1's bit is passed, so the semaphore for SIGUSR2 must keep a count of 0.
              signalSIGNALSemaphores(bit(SIGUSR1));
              if (excessSignals(s) != 0) why += "signalled for another signal; ";
              // Two signals set the same bit, so the single response adds one excess signal, not
              // two.
              kill(getpid(), SIGUSR2);
              kill(getpid(), SIGUSR2);
              SIGNALSemaphoreResponse();
              if (excessSignals(s) != 1) why += "not signalled once; ";
              return why;
            }),
            "");
}

TEST_F(Signals, CriticalSectionsNest) {
  EXPECT_EQ(inChild([] {
              initSignals();
              std::string why;
              // The depth goes 1, 2, 1, so the signals must still be held after the first end.
              pdBeginCritical();
              pdBeginCritical();
              pdEndCritical();
              for (int sig : {SIGALRM, SIGIO, SIGCHLD, SIGFPE, SIGPIPE, SIGURG, SIGTERM})
                if (!blocked(sig)) why += std::string(strsignal(sig)) + " not held after begin begin end; ";
              // A blocked signal stays pending in the kernel, so nothing is recorded yet. It is
              // delivered as the second end opens the mask, before that call returns.
              kill(getpid(), SIGIO);
              if (pendingSignalSet()) why += "signal came through; ";
              pdEndCritical();
              if (blocked(SIGALRM) || pdCriticalDepth() != 0) why += "second end left signals held; ";
              if (!(pendingSignalSet() & bit(SIGIO))) why += "held signal not delivered at the end; ";
              // An end at depth 0 must leave the depth at 0; a negative depth would make the next
              // begin count wrongly.
              pdEndCritical();
              if (pdCriticalDepth() != 0) why += "end without begin went negative; ";
              sigset_t usr;
              sigemptyset(&usr);
              sigaddset(&usr, SIGUSR1);
              // SIGUSR1 is blocked by the test, not by the critical section. The end must open it
              // all the same: it does not restore the mask that the begin found.
              pthread_sigmask(SIG_BLOCK, &usr, nullptr);
              pdBeginCritical();
              pdEndCritical();
              if (blocked(SIGUSR1)) why += "end keeps what was blocked before; ";
              return why;
            }),
            "");
}

// Both the pointer and what it points to are volatile, so the compiler can neither assume the null
// value nor drop the store.
volatile int *volatile nowhere = nullptr;

// UBSan's null check would stop this store before it runs and exit with an
// error instead of the fault; the store itself must fault here.  (Not
// inlined, so the attribute holds in an optimised sanitizer build too.)
__attribute__((noinline, no_sanitize("null"))) void storeThroughNull() { *nowhere = 1; }

// Volatile, so that the division happens at run time and is not folded or rejected during
// compilation.
volatile int zeroDivisor = 0;
__attribute__((noinline, no_sanitize("integer-divide-by-zero"))) void divideByZero() {
  volatile int quotient = 7 / zeroDivisor;
  (void)quotient;
}

TEST_F(Signals, FaultOutsideACalloutTakesTheDefaultAction) {
  struct {
    const char *what;
    void (*fault)();
  } faults[] = {
      // The first is handled and brings the default action back.
      {"raised twice", [] {
         raise(SIGSEGV);
         raise(SIGSEGV);
       }},
      // The faulting store runs again under the default action.
      {"a store through null", storeThroughNull},
      // A division the processor traps is a fault too: outside a call-out
      // it ends the engine as before.
      {"a division by zero", divideByZero},
  };
  for (auto &f : faults) {
    ChildRun run = runInChild([&] {
      // These children crash on purpose; a core limit of zero keeps them from leaving core files.
      rlimit none = {0, 0};
      setrlimit(RLIMIT_CORE, &none);
      initSignals();
      f.fault();
    });
    // The child must die from the signal itself. A handler that swallowed the fault or turned it
    // into a normal exit would fail here.
    EXPECT_TRUE(run.signalled) << f.what;
    EXPECT_FALSE(run.returned) << f.what;
  }
}

TEST_F(Signals, WakeupFromAnotherThreadInterruptsTheSmalltalkThread) {
  EXPECT_EQ(inChild([] {
              initSignals();
              recordSmalltalkThread();
              std::string why;
              // With no need flagged and no force, pdWakeup(2, 0) must send nothing. The join
              // makes sure the call has finished before the set is checked.
              needMessageToWakeup = 0;
              std::thread([] { pdWakeup(2, 0); }).join();
              if (pendingSignalSet()) why += "woke without need; ";
              needMessageToWakeup = 1;
              std::thread([] { pdWakeup(2, 0); }).join();
              // The signal comes from another thread and may arrive a little later, so allow it
              // about 100 ms.
              for (int i = 0; i < 100 && !pendingSignalSet(); ++i) usleep(1000);
              if (pendingSignalSet() != bit(SIGIO) || !isRequested(inputRequest)) why += "no SIGIO; ";
              if (needMessageToWakeup) why += "need not cleared; ";
              // Empties the set so that the next check sees only the forced wake-up. The need flag
              // is 0 by now, which leaves the second argument, 1, as the only reason to send.
              SIGNALSemaphoreResponse();
              std::thread([] { pdWakeup(2, 1); }).join();
              for (int i = 0; i < 100 && !pendingSignalSet(); ++i) usleep(1000);
              if (pendingSignalSet() != bit(SIGIO)) why += "forced wake-up sent nothing; ";
              return why;
            }),
            "");
}

// A handled signal raised on another thread (C code on a worker, say) is
// handled on the Smalltalk thread, as one sent to the process is.
TEST_F(Signals, SignalTakenByAnotherThreadReachesTheSmalltalkThread) {
  EXPECT_EQ(inChild([] {
              initSignals();
              recordSmalltalkThread();
              std::string why;
              for (int sig : {SIGTERM, SIGCHLD}) {
                SIGNALSemaphoreResponse();
                takeQuitReceived();
                // raise() signals the calling thread, so the handler starts on the worker and not
                // on the Smalltalk thread.
                std::thread([sig] { raise(sig); }).join();
                for (int i = 0; i < 100 && !pendingSignalSet(); ++i) usleep(1000);
                if (pendingSignalSet() != bit(sig)) why += std::string(strsignal(sig)) + " lost; ";
                // Takes the signal out before the next round's response, which may end the process
                // when it meets a SIGTERM that no semaphore is registered for.
                takeReceivedSignals();
              }
              return why;
            }),
            "");
}

// C code may block every signal on the Smalltalk thread: one sent to the
// process meanwhile goes to a thread that takes it (the ending watch, say),
// and is recorded and posted there, not left pending on the Smalltalk
// thread.
TEST_F(Signals, SignalTheSmalltalkThreadHoldsOffIsRecordedWhereTaken) {
  EXPECT_EQ(inChild([] {
              initSignals();
              recordSmalltalkThread();
              sigset_t all, term;
              sigfillset(&all);
              sigemptyset(&term);
              sigaddset(&term, SIGTERM);
              // Must come before the thread is created, because a new thread inherits its
              // creator's mask. The taker thus starts with everything blocked and opens only
              // SIGTERM, which makes it the one thread that can take it.
              pthread_sigmask(SIG_BLOCK, &all, nullptr);
              std::atomic<bool> done{false};
              std::thread taker([&] {
                pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
                while (!done.load()) usleep(1000);
              });
              // If the taker has not opened SIGTERM yet, the signal stays pending on the process
              // until it does; the loop below allows about a second.
              kill(getpid(), SIGTERM);
              for (int i = 0; i < 200 && !(pendingSignalSet() & bit(SIGTERM)); ++i) usleep(5000);
              std::string why;
              if (!(pendingSignalSet() & bit(SIGTERM))) why += "not recorded; ";
              if (!isRequested(signalSemaphoreRequest)) why += "no request; ";
              // The taker loops until this is set, and it refers to local variables, so it must be
              // joined before they go away.
              done.store(true);
              taker.join();
              return why;
            }),
            "");
}

// A terminating signal nothing is registered for ends the engine from C
// with 128 + the signal; one whose semaphore is registered is the
// program's to answer.
TEST_F(Signals, UnheardTerminatingSignalEndsWithItsStatus) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    ChildRun run = runInChild([sig] {
      initSignals();
      initSignalRegistration();
      // initSignals() already handles SIGTERM. The others need registerSignal() to be recorded at
      // all, and it installs a handler without giving a semaphore.
      if (sig != SIGTERM) registerSignal(sig);
      kill(getpid(), sig);
      // The response is what ends the process; were it to return, the child would count as
      // returned.
      SIGNALSemaphoreResponse();
    });
    EXPECT_FALSE(run.returned) << strsignal(sig);
    // For instance, SIGTERM, 15, gives 143 and SIGINT, 2, gives 130.
    EXPECT_EQ(run.status, 128 + sig) << strsignal(sig);
  }
}

// The ending on a signal: 128 + the signal, the line when there is a why;
// the Smalltalk thread leaves through the orderly exit, another thread at
// once.
TEST_F(Signals, EndingOnASignalSaysWhyAndTakesItsStatus) {
  // [elsewhere] calls endOnSignal() from a second thread, and [err] is the exact text expected on
  // standard error.
  struct Case {
    int sig;
    const char *why;
    bool elsewhere;
    const char *err;
  } cases[] = {
      {SIGTERM, nullptr, false, "orderly\n"},
      {SIGINT, "arrived", false, "Error: SIGINT arrived: the engine ends with status 130\norderly\n"},
      {SIGHUP, "arrived late", true, "Error: SIGHUP arrived late: the engine ends with status 129\n"},
  };
  for (const Case &c : cases) {
    ChildRun run = runInChild([&] {
      recordSmalltalkThread();
      // The hook leaves a mark on standard error, so the output shows which way out was taken: the
      // row with [elsewhere] set must lack "orderly". It writes directly because _exit() flushes
      // no stdio buffers.
      setOrderlyExit([](int status) {
        ssize_t written = write(2, "orderly\n", 8);
        (void)written;
        _exit(status);
      });
      if (c.elsewhere) std::thread([&] { endOnSignal(c.sig, c.why); }).join();
      else endOnSignal(c.sig, c.why);
    });
    EXPECT_FALSE(run.returned) << c.sig;
    EXPECT_EQ(run.status, 128 + c.sig);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST_F(Signals, ForkedChildGetsDefaultsAndQuietRegisteredSignals) {
  EXPECT_EQ(inChild([] {
              initSignals();
              registerSignal(SIGUSR1);
              // A hundred seconds is far longer than the test runs, so the timer cannot fire and
              // only its disarming is checked.
              itimerval soon = {{0, 0}, {100, 0}};
              setitimer(ITIMER_REAL, &soon, nullptr);
              // Blocks the engine's signals first, so that the later check for an open mask has
              // something to detect.
              pdBeginCritical();
              setupChildSignals();
              std::string why;
              for (int sig : {SIGTTIN, SIGTTOU, SIGXCPU, SIGXFSZ}) {
                struct sigaction now;
                sigaction(sig, nullptr, &now);
                if (now.sa_handler != SIG_DFL) why += std::string(strsignal(sig)) + " not at its default; ";
              }
              itimerval left;
              getitimer(ITIMER_REAL, &left);
              if (left.it_value.tv_sec || left.it_value.tv_usec) why += "timer still armed; ";
              if (blocked(SIGALRM)) why += "mask not cleared; ";
              // The default action of SIGUSR1 would end this process, so getting past this line
              // shows that the signal was quieted and not merely reset.
              kill(getpid(), SIGUSR1);
              if (pendingSignalSet()) why += "registered signal still reaches the engine; ";
              return why;
            }),
            "");
}

TEST_F(Signals, ChildStatusSemaphorePrimitive) {
  // An instance of a subclass must be accepted as well as a plain Semaphore.
  oop sub = heap.makeClass("SubSemaphore", semaphoreClass, fmtPointers | 3);
  oop s = heap.ptrObj(fixtureNew, sub, 3);
  // Starts the count of excess signals at 0; with nobody waiting, the one signal sent below raises
  // it to 1.
  objSetSlotNoCheck(s, 2, I(0));
  PrimOutcome set = callPrimitive(310, T(), {s});
  EXPECT_FALSE(set.failed);
  EXPECT_EQ(set.answer, T());
  // cdSemX is the index of the system oop slot holding the semaphore, and a negative value means
  // none is set.
  ASSERT_GE(cdSemX, 0);
  EXPECT_EQ(sysOop(cdSemX), s);
  EXPECT_EQ(callPrimitive(310, T(), {nil()}).error, entry(primErrBadArgument));
  EXPECT_EQ(callPrimitive(310, T(), {I(3)}).error, entry(primErrBadArgument));
  signalChildStatusSemaphore();
  EXPECT_EQ(excessSignals(s), 1);
  // This test runs in the test process itself, so the global must be reset or later tests would
  // find a semaphore from this one.
  cdSemX = -1;
}

}  // namespace
