// The engine's signal handlers.  Handlers only touch async-signal-safe
// state: one atomic word of received signals, one atomic flag for a quit,
// and the request counters.
#include "plat/unxSignal.h"

#include "ext/exError.h"
#include "plat/ppcJit.h"
#include "plat/unxIO.h"
#include "stack/requests.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <sys/time.h>
#include <ucontext.h>


// The guarded move: one value of 1, 2, 4 or 8 bytes from [rsi] to [rdi]
// (the width in edx), answering 1 in eax.  A fault at either access
// resumes at guardedMoveFailed, which answers 0: the handler recognises
// the routine's code range, so a move needs no recovery point of its own.
extern "C" {
__attribute__((visibility("hidden"))) extern const char guardedMoveCode[], guardedMoveFailed[];
__attribute__((visibility("hidden"))) bool guardedMoveRoutine(void *to, const void *from, unsigned width);
}
asm(R"(
    .pushsection .text
    .p2align 4
    .globl guardedMoveRoutine, guardedMoveCode, guardedMoveFailed
    .hidden guardedMoveRoutine, guardedMoveCode, guardedMoveFailed
    .type guardedMoveRoutine, @function
guardedMoveRoutine:
guardedMoveCode:
    cmpl $4, %edx
    je 4f
    cmpl $8, %edx
    je 8f
    cmpl $2, %edx
    je 2f
    movzbl (%rsi), %eax
    movb %al, (%rdi)
    movl $1, %eax
    ret
2:  movzwl (%rsi), %eax
    movw %ax, (%rdi)
    movl $1, %eax
    ret
4:  movl (%rsi), %eax
    movl %eax, (%rdi)
    movl $1, %eax
    ret
8:  movq (%rsi), %rax
    movq %rax, (%rdi)
    movl $1, %eax
    ret
guardedMoveFailed:
    xorl %eax, %eax
    ret
    .size guardedMoveRoutine, . - guardedMoveRoutine
    .popsection
)");

namespace {

// The signal of the last fault a guarded move on this thread caught.
thread_local int guardedMoveSignal;

// The action every engine handler is installed from: its mask is the held
// set (the standard signals plus every signal the image registered).
HOST_PRIVATE struct sigaction sigact;
q32 sigsToHold;
std::atomic<q32> sigsReceived;
std::atomic<bool> quitReceived;
// The action each signal had before the engine took it over, when that was
// a handler of its own; doSignal calls it after its bookkeeping.
struct sigaction chainedActions[32];
volatile sig_atomic_t hasChainedAction[32];
int criticalCount;
pthread_t smalltalkThread;
bool smalltalkThreadKnown;
HOST_PRIVATE CallFaultHandler callFaultHandler;

constexpr int standardHeld[] = {SIGALRM, SIGIO, SIGCHLD, SIGFPE, SIGPIPE, SIGURG, SIGTERM};
constexpr int ignoredSignals[] = {SIGHUP, SIGTTIN, SIGTTOU, SIGXCPU, SIGXFSZ};

// Posts from other threads wake the Smalltalk thread; their cookie is 2.
void wakeForPost(void *cookie, bool force) { pdWakeup(int(reinterpret_cast<intptr_t>(cookie)), force); }

q32 bitOf(int sig) { return q32(1) << (sig - 1); }

void doSignal(int sig, siginfo_t *info, void *context) {
  int savedErrno = errno;
  sigsReceived.fetch_or(bitOf(sig));
  setRequest(signalSemaphoreRequest);
  if (hasChainedAction[sig]) {
    const struct sigaction &chained = chainedActions[sig];
    if (chained.sa_flags & SA_SIGINFO) chained.sa_sigaction(sig, info, context);
    else chained.sa_handler(sig);
  }
  switch (sig) {
  case SIGPIPE:
  case SIGURG:
  case SIGIO: setRequest(inputRequest); break;
  case SIGALRM: setRequest(timerRequest); break;
  case SIGCHLD: setRequest(childStatusRequest); break;
  case SIGTERM: quitReceived.store(true); break;
  default: break;
  }
  errno = savedErrno;
}

// A fault outside any call-out: the default action (a core image) takes
// place when the faulting instruction runs again.
// The faulting pc, all 64 bits of it (0 without a context).
ulonglong faultingPc(void *context) {
  if (!context) return 0;
  return ulonglong(static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RIP]);
}

// A fault inside the guarded move resumes at its failure answer.
bool leftGuardedMove(int sig, void *context) {
  if (!context) return false;
  greg_t &rip = static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RIP];
  const char *at = reinterpret_cast<const char *>(rip);
  if (at < guardedMoveCode || at >= guardedMoveFailed) return false;
  guardedMoveSignal = sig;
  rip = greg_t(reinterpret_cast<uintptr_t>(guardedMoveFailed));
  return true;
}

void doFatalSignal(int sig, siginfo_t *info, void *context) {
  if (leftGuardedMove(sig, context)) return;
  if (CallFaultHandler handler = callFaultHandler) handler(sig, faultingPc(context));
  // A fault in translated PowerPC code, or in one of the interpreter's data
  // accesses, is reported as the processor's (which ends the run, unless
  // none is left).
  ppcJitHostFault(info ? info->si_addr : nullptr, context);
  ppcInterpreterHostFault(info ? info->si_addr : nullptr, context);
  struct sigaction current;
  if (sigaction(sig, nullptr, &current) != 0) return;
  if (!(current.sa_flags & SA_SIGINFO) || current.sa_sigaction != doFatalSignal) return;
  current.sa_handler = SIG_DFL;
  current.sa_flags = (current.sa_flags & ~SA_SIGINFO) | SA_NODEFER | SA_NOCLDSTOP;
  sigaction(sig, &current, nullptr);
}

void sigToss(int) {}

void installOrDie(int sig, const char *what) {
  if (sigaction(sig, &sigact, nullptr) == 0) return;
  doReportError(makeMsg(what), 0x90400, engineSourcePath(__FILE__), __LINE__);
}

void installSignals() {
  installFaultHandlers();
  sigact.sa_flags = SA_SIGINFO | SA_NOCLDSTOP;
  sigact.sa_sigaction = doSignal;
  installOrDie(SIGIO, "setting POLL handler");
  installOrDie(SIGALRM, "setting ALRM handler");
  installOrDie(SIGCHLD, "setting CHILD handler");
  installOrDie(SIGPIPE, "setting PIPE handler");
  installOrDie(SIGURG, "setting URG handler");
  installOrDie(SIGTERM, "setting TERM handler");
}

void setupIgnoredSignals() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig : ignoredSignals) sigaction(sig, &ignore, nullptr);
}

}  // namespace

void installFaultHandlers() {
  struct sigaction fault = {};
  sigemptyset(&fault.sa_mask);
  fault.sa_flags = SA_SIGINFO | SA_NOCLDSTOP | SA_NODEFER;
  fault.sa_sigaction = doFatalSignal;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL})
    if (sigaction(sig, &fault, nullptr) != 0)
      doReportError(makeMsg("setting fault handler"), 0x90400, engineSourcePath(__FILE__), __LINE__);
}

void initSignals() {
  sigemptyset(&sigact.sa_mask);
  for (int sig : standardHeld) sigaddset(&sigact.sa_mask, sig);
  sigsReceived.store(0);
  quitReceived.store(false);
  installSignals();
  setupIgnoredSignals();
  pdWakeupHook = wakeForPost;
}

int registerSignal(int sig) {
  if (sig < 1 || sig > 31) return 0;
  sigsToHold |= bitOf(sig);
  sigaddset(&sigact.sa_mask, sig);
  pdBeginCritical();
  sigact.sa_flags = SA_SIGINFO | SA_NOCLDSTOP;
  sigact.sa_sigaction = doSignal;
  struct sigaction previous;
  if (sigaction(sig, &sigact, &previous) != 0)
    doReportError(makeMsg("setting signal handler"), 0x90400, engineSourcePath(__FILE__), __LINE__);
  bool nothingToChain = (previous.sa_flags & SA_SIGINFO) ? previous.sa_sigaction == doSignal
                                                         : previous.sa_handler == SIG_DFL ||
                                                               previous.sa_handler == SIG_IGN;
  if (!nothingToChain) {
    chainedActions[sig] = previous;
    hasChainedAction[sig] = 1;
  }
  pdEndCritical();
  return 1;
}

void setCallFaultHandler(CallFaultHandler handler) { callFaultHandler = handler; }

bool pdGuardedMove(void *to, const void *from, unsigned width) { return guardedMoveRoutine(to, from, width); }

int pdGuardedMoveSignal() { return guardedMoveSignal; }

q32 takeReceivedSignals() { return sigsReceived.exchange(0); }

bool takeQuitReceived() { return quitReceived.exchange(false); }

q32 pendingSignalSet() { return sigsReceived.load(); }

bool endingSignalPending() {
  constexpr q32 ending = q32(1) << (SIGTERM - 1) | q32(1) << (SIGINT - 1) | q32(1) << (SIGHUP - 1) |
                         q32(1) << (SIGQUIT - 1);
  return (sigsReceived.load(std::memory_order_relaxed) & ending) != 0;
}

void pdBeginCritical() {
  if (++criticalCount <= 1) pthread_sigmask(SIG_SETMASK, &sigact.sa_mask, nullptr);
}

void pdEndCritical() {
  if (--criticalCount >= 1) return;
  criticalCount = 0;
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

void pdResetCritical() {
  criticalCount = 0;
  pdEndCritical();
}

int pdCriticalDepth() { return criticalCount; }

void recordSmalltalkThread() {
  smalltalkThread = pthread_self();
  smalltalkThreadKnown = true;
}

bool onSmalltalkThread() { return !smalltalkThreadKnown || pthread_equal(pthread_self(), smalltalkThread); }

void pdWakeup(int thingy, int force) {
  if (thingy == 1) return;
  // Any thread may post: one of them clears the flag and sends the signal.
  if (!__atomic_exchange_n(&needMessageToWakeup, false, __ATOMIC_SEQ_CST) && !force) return;
  if (!smalltalkThreadKnown) return;
  if (int result = pthread_kill(smalltalkThread, SIGIO)) {
    char text[64];
    snprintf(text, sizeof text, "pthread_kill failed, error %d", result);
    reportErrorHere(text, 0x50000);
  }
}

void setupChildSignals() {
  itimerval zero = {};
  setitimer(ITIMER_REAL, &zero, nullptr);
  setitimer(ITIMER_VIRTUAL, &zero, nullptr);
  setitimer(ITIMER_PROF, &zero, nullptr);
  struct sigaction toss = {};
  toss.sa_handler = sigToss;
  sigemptyset(&toss.sa_mask);
  for (int sig = 1; sig < 32; ++sig)
    if (sigsToHold & bitOf(sig)) sigaction(sig, &toss, nullptr);
  struct sigaction byDefault = {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int sig : ignoredSignals) sigaction(sig, &byDefault, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}
