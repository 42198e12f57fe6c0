// The engine's signal handlers.  Handlers only touch async-signal-safe
// state: one atomic word of received signals, one atomic flag for a quit,
// the request counters and the ending watch's semaphore.  Also owns how
// the engine ends on a terminating signal (endOnSignal, whoever calls it),
// the ending watch, the thread that ends the engine for one the Smalltalk
// thread cannot answer because it is held inside C, and the alternate
// stacks the fault handler runs on.
#include "plat/unxSignal.h"

#include "ext/exError.h"
#include "plat/ppcJit.h"
#include "plat/unxIO.h"
#include "stack/requests.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>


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
// SIGHUP is not among them: a hangup ends the engine as it ends any
// command-line program (nohup's ignoring it is inherited and kept).
constexpr int ignoredSignals[] = {SIGTTIN, SIGTTOU, SIGXCPU, SIGXFSZ};
// The signals that end a process unless it handles them.
constexpr q32 endingSignals = signalBit(SIGTERM) | signalBit(SIGINT) | signalBit(SIGHUP) | signalBit(SIGQUIT);

// Posts from other threads wake the Smalltalk thread; their cookie is 2.
void wakeForPost(void *cookie, bool force) { pdWakeup(int(reinterpret_cast<intptr_t>(cookie)), force); }

// ---- The ending watch -----------------------------------------------------------------
//
// A terminating signal is answered on the Smalltalk thread, when it serves
// its requests.  A synchronous call-out that does not return (C that
// sleeps, or waits for a callback only the Smalltalk thread could serve)
// would keep it from ever doing so; the watch, a thread of its own, ends
// the engine when the signal is still unanswered after the grace period
// and the Smalltalk thread is inside C.

constexpr int endingGraceMs = 2000;
constexpr int endingPollMs = 20;
sem_t endingPosted;
std::atomic<bool> endingPostedReady, endingWatchRunning;
// The signal of the last post (posts before the watch starts wait in the
// semaphore for it).
std::atomic<int> lastEndingSignal;
std::atomic<SmalltalkInCProbe> smalltalkInC;

void postEnding(int sig) {
  if (!(signalBit(sig) & endingSignals) || !endingPostedReady.load()) return;
  lastEndingSignal.store(sig);
  sem_post(&endingPosted);
}

void sleepMs(int ms) {
  timespec step = {0, long(ms) * 1000000};
  while (nanosleep(&step, &step) != 0 && errno == EINTR) {
  }
}

bool unanswered(int sig) { return (sigsReceived.load() & signalBit(sig)) != 0; }

bool smalltalkThreadInC() {
  SmalltalkInCProbe probe = smalltalkInC.load();
  return probe && probe();
}

[[noreturn]] void endForUnanswered(int sig) {
  char why[120];
  snprintf(why, sizeof why,
           "arrived while a C call-out held the Smalltalk thread, and the call has not returned within %d s",
           endingGraceMs / 1000);
  endOnSignal(sig, why);
}

// The watch takes the terminating signals sent to the process whenever the
// Smalltalk thread holds them off (its C code may block every signal), so
// that they are recorded and watched for all the same; it holds every
// other signal, which only the Smalltalk thread answers.
void *watchEndings(void *) {
  sigset_t endings;
  sigemptyset(&endings);
  for (int sig = 1; sig < 32; ++sig)
    if (signalBit(sig) & endingSignals) sigaddset(&endings, sig);
  pthread_sigmask(SIG_UNBLOCK, &endings, nullptr);
  for (;;) {
    if (sem_wait(&endingPosted) != 0) continue;
    int sig = lastEndingSignal.load();
    // Watched for as long as the signal is unanswered: a Smalltalk thread
    // that runs Smalltalk answers it within a few milliseconds, one in a
    // long collection a little later.
    for (int waited = 0; unanswered(sig); waited += endingPollMs) {
      if (waited >= endingGraceMs && smalltalkThreadInC()) endForUnanswered(sig);
      sleepMs(endingPollMs);
    }
  }
  return nullptr;
}

void startWatchThread() {
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  pthread_t watch;
  if (pthread_create(&watch, nullptr, watchEndings, nullptr) == 0) {
    pthread_detach(watch);
    endingWatchRunning.store(true);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// ---- Handlers -------------------------------------------------------------------------

// Ends the Smalltalk thread's poll with SIGIO while it waits there (always
// with [force]); the answer of pthread_kill, 0 when nothing was sent.
// Async-signal-safe.
int wakeSmalltalkThread(bool force) {
  // Any thread may post: one of them clears the flag and sends the signal.
  if (!__atomic_exchange_n(&needMessageToWakeup, false, __ATOMIC_SEQ_CST) && !force) return 0;
  return smalltalkThreadKnown ? pthread_kill(smalltalkThread, SIGIO) : 0;
}

// A signal is recorded on whichever thread takes it (one raised on a worker,
// or one sent to the process while the Smalltalk thread's C code holds it
// off, which the watch then takes): what it records and posts is atomic,
// and the Smalltalk thread, woken from its idle poll, serves it as one it
// took itself.  Sending it on to the Smalltalk thread instead would leave it
// pending for as long as that thread's mask holds it.
void doSignal(int sig, siginfo_t *info, void *context) {
  int savedErrno = errno;
  sigsReceived.fetch_or(signalBit(sig));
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
  postEnding(sig);
  if (!onSmalltalkThread()) wakeSmalltalkThread(false);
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

// The call-out layer leaves a fault by a long jump, which keeps the mask
// the handler runs with: the interrupted code's mask is put back first, so
// that nothing stays held after it (a sanitizer's wrapper runs handlers
// with every signal held, and a fault that a thread holds ends the process).
void putBackInterruptedMask(void *context) {
  if (context) pthread_sigmask(SIG_SETMASK, &static_cast<ucontext_t *>(context)->uc_sigmask, nullptr);
}

void doFatalSignal(int sig, siginfo_t *info, void *context) {
  if (leftGuardedMove(sig, context)) return;
  if (CallFaultHandler handler = callFaultHandler) {
    putBackInterruptedMask(context);
    handler(sig, faultingPc(context));
  }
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
  doReportError(makeMsg(what), 0x90400, __FILE__, __LINE__);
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

// ---- Alternate signal stacks -----------------------------------------------------------
//
// A call-out whose C code recurses without end faults on the guard below its
// stack, with no stack left to run the fault handler on: the handler runs
// on a stack of its own on every thread that makes call-outs, and so fails
// that call as it fails any faulting one.
namespace {
constexpr size_t altStackBytes = 128 * 1024;
// A stack a sanitizer gave the thread is kept when it is at least this big.
constexpr size_t altStackKept = 64 * 1024;
thread_local void *ownAltStack;
}  // namespace

bool pdUseAlternateSignalStack() {
  stack_t now;
  if (sigaltstack(nullptr, &now) == 0 && !(now.ss_flags & SS_DISABLE) && now.ss_size >= altStackKept) return true;
  void *area = mmap(nullptr, altStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return false;
  stack_t wanted = {};
  wanted.ss_sp = area;
  wanted.ss_size = altStackBytes;
  if (sigaltstack(&wanted, nullptr) != 0) {
    munmap(area, altStackBytes);
    return false;
  }
  ownAltStack = area;
  return true;
}

void pdDropAlternateSignalStack() {
  if (!ownAltStack) return;
  stack_t off = {};
  off.ss_flags = SS_DISABLE;
  if (sigaltstack(&off, nullptr) != 0) return;  // still in use: kept for the thread's life
  munmap(ownAltStack, altStackBytes);
  ownAltStack = nullptr;
}

void installFaultHandlers() {
  struct sigaction fault = {};
  sigemptyset(&fault.sa_mask);
  fault.sa_flags = SA_SIGINFO | SA_NOCLDSTOP | SA_NODEFER | SA_ONSTACK;
  fault.sa_sigaction = doFatalSignal;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
    if (sigaction(sig, &fault, nullptr) != 0)
      doReportError(makeMsg("setting fault handler"), 0x90400, __FILE__, __LINE__);
}

void initSignals() {
  if (!endingPostedReady.exchange(true)) sem_init(&endingPosted, 0, 0);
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
  sigsToHold |= signalBit(sig);
  sigaddset(&sigact.sa_mask, sig);
  pdBeginCritical();
  sigact.sa_flags = SA_SIGINFO | SA_NOCLDSTOP;
  sigact.sa_sigaction = doSignal;
  struct sigaction previous;
  if (sigaction(sig, &sigact, &previous) != 0)
    doReportError(makeMsg("setting signal handler"), 0x90400, __FILE__, __LINE__);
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

bool endingSignalPending() { return (sigsReceived.load(std::memory_order_relaxed) & endingSignals) != 0; }

bool isEndingSignal(int sig) { return sig >= 1 && sig <= 31 && (signalBit(sig) & endingSignals) != 0; }

// ---- How the engine ends on a signal ----------------------------------------------------

namespace {
std::atomic<void (*)(int)> orderlyExitOfSmalltalk{nullptr};
}

const char *signalName(int sig) {
  for (const NamedSignal &s : namedSignals)
    if (s.sig == sig) return s.name;
  return "a signal";
}

void endOnSignal(int sig, const char *why) {
  int status = 128 + sig;
  if (why) {
    char line[300];
    int n = snprintf(line, sizeof line, "Error: %s %s: the engine ends with status %d\n", signalName(sig), why, status);
    if (n > 0) {
      ssize_t written = write(2, line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);
      (void)written;
    }
  }
  void (*orderly)(int) = orderlyExitOfSmalltalk.load();
  if (!onSmalltalkThread()) _exit(status);
  if (orderly) orderly(status);
  exit(status);
}

void setOrderlyExit(void (*orderlyExit)(int status)) { orderlyExitOfSmalltalk.store(orderlyExit); }

void setSmalltalkInCProbe(SmalltalkInCProbe probe) { smalltalkInC.store(probe); }

void startEndingWatch() {
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  if (endingWatchRunning.load(std::memory_order_relaxed)) return;
  pthread_once(&once, startWatchThread);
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
  pdUseAlternateSignalStack();
}

bool onSmalltalkThread() { return !smalltalkThreadKnown || pthread_equal(pthread_self(), smalltalkThread); }

void pdWakeup(int thingy, int force) {
  if (thingy == 1) return;
  if (int result = wakeSmalltalkThread(force)) {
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
    if (sigsToHold & signalBit(sig)) sigaction(sig, &toss, nullptr);
  struct sigaction byDefault = {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int sig : ignoredSignals) sigaction(sig, &byDefault, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}
