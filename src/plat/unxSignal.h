// Signal handling on Unix: the engine's handlers, the words they record
// signals in, critical sections that hold the handled signals off, the
// wake-up of the Smalltalk thread and the signal state of a forked child.
//
// A handler never runs Smalltalk code: it records the signal in one atomic
// word and posts requests; the Smalltalk thread delivers the semaphores when
// it serves request 5 (ext/exSignalPrims).  Signals are the host's own
// numbers.  How the engine ends on a terminating signal is here too.
#pragma once
#include "mman/mmTypes.h"

#include <csignal>

// Installs the engine's handlers (faults, I/O, timer, child, pipe, urgent
// data, termination), ignores TTIN, TTOU, XCPU and XFSZ, and installs the
// wake-up of posts from other threads.  A handled signal taken by another
// thread is recorded there, and the Smalltalk thread woken from its poll.
void initSignals();
// Installs the handlers of SIGSEGV, SIGBUS, SIGILL and SIGFPE alone: a fault
// inside a call-out fails the call, any other takes the default action.
// They run on the thread's alternate stack when it has one.
void installFaultHandlers();
// Gives the calling thread an alternate signal stack (a C stack overflow
// can then still be served), keeping one it has of a useful size; false
// when none could be made.  Drop frees the one made here; a thread that
// ends calls it.
bool pdUseAlternateSignalStack();
void pdDropAlternateSignalStack();
// What the fault handler calls first with the signal and the faulting pc:
// the call-out layer installs it, and it leaves the handler only when the
// fault is one of a call-out's.
typedef void (*CallFaultHandler)(int sig, ulonglong pc);
void setCallFaultHandler(CallFaultHandler handler);
// Moves one value of [width] bytes (1, 2, 4 or 8) from [from] to [to];
// false when either access faulted (the fault handler then resumes the
// move at its failure answer, whose signal pdGuardedMoveSignal answers on
// this thread).  With no fault handler installed a fault takes its default
// action.
bool pdGuardedMove(void *to, const void *from, unsigned width);
int pdGuardedMoveSignal();
// Installs the engine's handler for [sig] (1..31) and holds it in critical
// sections from now on; a handler installed before is chained.  Answers 1,
// or 0 for a signal outside 1..31.
int registerSignal(int sig);

// The signals received since the last call (bit n-1 for signal n), and
// whether a SIGTERM came; each call takes what it answers.
q32 takeReceivedSignals();
bool takeQuitReceived();

// Critical sections: the outermost begin blocks exactly the held set on this
// thread, the outermost end unblocks everything.  Nesting is counted; an end
// without a begin leaves the count at 0.
void pdBeginCritical();
void pdEndCritical();
void pdResetCritical();
// Nesting depth of critical sections (0 outside).
int pdCriticalDepth();

// Wakes the Smalltalk thread from its poll: [thingy] 1 is a signal handler
// (nothing to do), any other value a thread, which sends SIGIO to the
// Smalltalk thread while it is blocked (or always with [force]).
void pdWakeup(int thingy, int force);
// Records the calling thread as the one that runs Smalltalk.
void recordSmalltalkThread();
// Whether the caller runs on the Smalltalk thread (taken to be so until one
// is recorded).
bool onSmalltalkThread();

// In a freshly forked child: disarms the interval timers, lets registered
// signals do nothing, restores HUP, TTIN, TTOU, XCPU and XFSZ to their
// defaults and clears the signal mask.  Async-signal-safe.
void setupChildSignals();

// Whether a received signal is recorded and not yet delivered (tests).
q32 pendingSignalSet();
// Whether a signal that ends a process unless it is handled (TERM, INT,
// HUP, QUIT) arrived and waits to be delivered.
bool endingSignalPending();
bool isEndingSignal(int sig);

// ---- How the engine ends on a signal ----------------------------------------------

// A signal's bit in a signal set: bit n-1 for signal n.
constexpr q32 signalBit(int sig) { return q32(1) << (sig - 1); }
// The signals a program may register a Semaphore for, by their names, in
// the order of their named engine variables.
struct NamedSignal {
  int sig;
  const char *name;
};
constexpr NamedSignal namedSignals[] = {
    {SIGCHLD, "SIGCHLD"}, {SIGCONT, "SIGCONT"}, {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},
    {SIGIO, "SIGIO"},     {SIGPIPE, "SIGPIPE"}, {SIGQUIT, "SIGQUIT"}, {SIGTERM, "SIGTERM"},
    {SIGURG, "SIGURG"},   {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}};
// The name of one of them ("SIGTERM"), "a signal" for any other.
const char *signalName(int sig);
// A terminating signal that nothing in the image hears ends the engine
// with 128 + the signal, the status a shell reports for a process the
// signal ended; with [why], after the line "Error: SIGTERM [why]: the
// engine ends with status 143" on standard error.  On the Smalltalk thread
// the exit is the orderly one (setOrderlyExit); on any other thread it
// touches nothing that thread may hold: the line is written with write()
// and the process ends with _exit.
[[noreturn]] void endOnSignal(int sig, const char *why = nullptr);
// The runtime's orderly exit, which endOnSignal takes on the Smalltalk
// thread (exit() until it is set).
void setOrderlyExit(void (*orderlyExit)(int status));

// The ending watch: once started, a terminating signal the Smalltalk thread
// has not taken 2 s after it came, while the probe says that thread is
// inside C, ends the engine with 128 + the signal and a line on standard
// error.  The watch itself takes the terminating signals sent to the
// process while the Smalltalk thread's C code blocks them.  The call-out
// layer installs the probe and starts the watch before its first
// synchronous call.
typedef bool (*SmalltalkInCProbe)();
void setSmalltalkInCProbe(SmalltalkInCProbe probe);
void startEndingWatch();
