// The guard of C code the engine runs: the records' thread-local chain, the
// fault handler's call-out side and a user primitive's ending on a worker,
// both of which leave the C code in progress for its recovery point, and
// the ending watch's probe of synchronous call-outs.
#include "ext/exCallGuard.h"

#include "prim/prQvCore.h"

#include <cstdio>
#include <pthread.h>
#include <unistd.h>

bool catchExternalCallErrors = true;
constinit thread_local CallRecord *currentCallRecord = nullptr;
int errnoBetweenCalls;

namespace {

// Leaves the C code in progress on this thread for its recovery point when
// that code itself runs, its call failing with [sig] and [pc].
void leaveForRecoveryPoint(int sig, ulonglong pc) {
  CallRecord *record = currentCallRecord;
  if (!record || !record->armed) return;
  record->armed = false;
  record->signal = sig;
  record->pc = pc;
  siglongjmp(record->recovery, 1);
}

// A user primitive's ending called from C on a worker: the threaded call in
// progress there fails as a fault does, with no signal and no address.
void failWorkerCallOfEnding() {
  if (!onSmalltalkThread()) leaveForRecoveryPoint(0, 0);
}

// What the ending watch asks: a synchronous call-out holds the Smalltalk
// thread, which then cannot answer a terminating signal.
bool smalltalkThreadInCallout() { return synchronousCallDepth.load() > 0; }

}  // namespace

static std::atomic<bool> refusalSaid{false};

void sayCallbackRefusalsAgain() { refusalSaid = false; }

std::string callbackRefusalText(CallbackRefusal why, int kind) {
  std::string k = std::to_string(kind);
  switch (why) {
  case CallbackRefusal::couldNotRun:
    return "a callback of the call could not run (callbacks nested too deeply, or no room for its message): C was "
           "given its failure value";
  case CallbackRefusal::notAnswered:
    return "a callback gave no answer (it had no process to run in, or its block was left by another road than its "
           "return): C was given its failure value";
  case CallbackRefusal::calledFreed: return "C called a callback that was freed: C was given its failure value";
  case CallbackRefusal::freedWhileRunning:
    return "a callback was freed before its answer went back to C: C was given its failure value";
  case CallbackRefusal::answerRefused:
    return "a callback answered what its result kind " + k + " cannot take: C was given its failure value";
  case CallbackRefusal::answerOfEarlierRun:
    return "a callback answered a C pointer or callback made in an earlier run of the image, which its result kind " +
           k + " cannot take: C was given its failure value";
  default: return "";
  }
}

void noteCallbackRefusal(CallRecord *record, CallbackRefusal why, int kind) {
  if (record) {
    if (record->callbackRefused == CallbackRefusal::none) {
      record->callbackRefused = why;
      record->refusedKind = q8(kind);
    }
    return;
  }
  if (!refusalSaid.exchange(true))
    fprintf(stderr, "%s; no call-out waits for that C code (said once).\n", callbackRefusalText(why, kind).c_str());
}

void endEngineWithSmalltalkThread() {
  static pthread_key_t key;
  static bool made = pthread_key_create(&key, [](void *) {
    if (synchronousCallDepth.load() < 1) return;
    static const char line[] = "Error: C code that a call-out ran ended the Smalltalk thread (pthread_exit): the "
                               "engine ends with status 1\n";
    ssize_t written = write(2, line, sizeof line - 1);
    (void)written;
    _exit(1);
  }) == 0;
  // Any value but null has the destructor run.
  if (made) pthread_setspecific(key, &key);
}

void maybeCallCFatalError(int code, ulonglong pc) {
  if (catchExternalCallErrors) leaveForRecoveryPoint(code, pc);
}

// Installed from the program's start, so that whoever installs the fault
// handlers or starts the ending watch finds the guard behind them.
[[maybe_unused]] static const bool faultsFailCalls = (setCallFaultHandler(maybeCallCFatalError), true);
[[maybe_unused]] static const bool endingsFailWorkerCalls = (leaveCallOffThread = failWorkerCallOfEnding, true);
[[maybe_unused]] static const bool calloutsProbed = (setSmalltalkInCProbe(smalltalkThreadInCallout), true);
