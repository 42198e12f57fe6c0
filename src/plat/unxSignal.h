// Signal handling on Unix: the engine's handlers, the signals the image asks
// to be told of (each through a semaphore), the child-status semaphore,
// critical sections that hold the handled signals off, the wake-up of the
// Smalltalk thread and the signal state of a forked child.
//
// A handler never runs Smalltalk code: it records the signal in one atomic
// word and posts requests; the Smalltalk thread delivers the semaphores when
// it serves request 5.  Signals are the host's own numbers.
#pragma once
#include "mman/mmTypes.h"

struct registeredNamedObject;

// Installs the engine's handlers (faults, I/O, timer, child, pipe, urgent
// data, termination), ignores HUP, TTIN, TTOU, XCPU and XFSZ, and installs
// the servers of requests 3 and 5 and the wake-up of posts from other
// threads.
void initSignals();
// Installs the handlers of SIGSEGV, SIGBUS and SIGILL alone: a fault inside
// a call-out fails the call, any other takes the default action.
void installFaultHandlers();
// Adds the 11 named signal records ("SIGCHLD" .. "SIGUSR2") to the table of
// named engine variables, contiguously.
void initSignalRegistration();
// Installs the engine's handler for [sig] (1..31) and holds it in critical
// sections from now on; a handler installed before is chained.  Answers 1,
// or 0 for a signal outside 1..31.
int registerSignal(int sig);
// The setter of the 11 signal records: nil or a Semaphore (else entry 5);
// installs the handler (entry 12 when registerSignal refuses).
oop regSignalSem(oop value, registeredNamedObject *record);

// Server of request 5: signals, once each, the semaphores registered for
// the signals received since the last call; queues the quit event of a
// SIGTERM when acceptQuitEvents is set.
void SIGNALSemaphoreResponse();
// Signals the registered semaphores of the signals in [signalledSet] (bit
// n-1 for signal n).
void signalSIGNALSemaphores(q32 signalledSet);
// Server of request 3: signals the child-status semaphore when one is set.
void signalChildStatusSemaphore();
// Registry slot of the child-status semaphore (-1 until primitive 310).
extern int cdSemX;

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

// Registers primitive 310 (the child-status semaphore).
void initSignalPrimitives();
