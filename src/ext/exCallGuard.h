// The guard of C code that the engine runs: every call-out, and every touch
// of C memory, runs its C code under a recovery point of its own, a
// CallRecord that the fault handler finds through the calling thread's
// currentCallRecord.  With catchExternalCallErrors set, a fault inside that
// code (maybeCallCFatalError), or a user primitive's ending that C code
// calls on a worker, leaves for the point, and the call fails instead of
// the engine ending.
//
// A synchronous call-out holds the Smalltalk thread and takes one road:
// openSynchronousCall sets it up (its record, the ending watch, the depth
// that the watch and foreign threads' callbacks read), guardedSynchronousCall
// runs the C code (errno as the thread's last call left it, and kept after
// it for the next), and closeSynchronousCall tears it down (a callback that
// C left by a long jump, the depth, a priority a callback left to put
// back).  Any other C code (a worker's call, a touch of C memory) takes
// guardedCall, the recovery point alone.
#pragma once
#include "ext/exMessages.h"
#include "ext/exThreadPool.h"
#include "mman/mmTypes.h"
#include "plat/unxSignal.h"
#include "stack/cEntries.h"

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <string>

// Whether a fault inside C code fails its call rather than end the engine
// (the engine variable "catchExternalCallErrors", initially true).
extern bool catchExternalCallErrors;

// The text of [why] for a callback of result kind [kind].
std::string callbackRefusalText(CallbackRefusal why, int kind);

// The C code in progress on this thread, found by the fault handler without
// locking.  It is armed only while that C code itself runs.
struct CallRecord {
  sigjmp_buf recovery;
  bool armed = false;
  bool synchronous = false;  // a synchronous call-out, not a touch of C memory
  // The first callback of its C code that gave C its failure value, and
  // that callback's result kind.
  CallbackRefusal callbackRefused = CallbackRefusal::none;
  q8 refusedKind = 0;
  int entriesAtStart = 0;    // of the runtime's entries from C, when it began
  q32 ownLevelSerial = 0;    // of the level of the message its own C code sent last
  int signal = 0;
  ulonglong pc = 0;
  CallRecord *outer = nullptr;
};
// Notes that a callback gave C its failure value, for [why]: in the call
// of [record] when there is one, else once on standard error (a foreign
// thread's callback outside any call).
void noteCallbackRefusal(CallRecord *record, CallbackRefusal why, int kind);
// Each start says it once again.
void sayCallbackRefusalsAgain();
extern constinit thread_local CallRecord *currentCallRecord;

// What a guarded call left: errno after it, or the fault that ended it, or
// why a callback of it gave C its failure value.
struct CallOutcome {
  int callErrno = 0;
  bool faulted = false;
  CallbackRefusal callbackRefused = CallbackRefusal::none;
  q8 refusedKind = 0;
  int signal = 0;
  ulonglong pc = 0;
  bool failed() const { return faulted || callbackRefused != CallbackRefusal::none; }
};

// Called by the fault handler with the signal and the faulting pc (0 when
// unknown); does not return when it turns the fault into the failure of
// the C code in progress on this thread.
void maybeCallCFatalError(int code, ulonglong pc);

// Runs [call] with [record] armed when catchExternalCallErrors is set (and
// its recovery point set): a fault inside it then leaves for that point;
// without the switch a fault takes its default action.  The point is set
// by each guard itself, in the frame that lives as long as the call.
template <class Call> void runArmed(CallRecord &record, const Call &call) {
  record.armed = catchExternalCallErrors;
  call();
  record.armed = false;
}

// ---- The synchronous road ------------------------------------------------------------

// errno as the Smalltalk thread's last C call left it: the engine's own work
// between two calls (a collection's probing of memory, say) sets it too, and
// C that reads it in the next call must see its own.
extern int errnoBetweenCalls;

// Only the Smalltalk thread makes synchronous calls, so the depth takes a
// plain store that other threads may read, not a locked add (which cost a
// tenth of a quick call).
inline void addSynchronousDepth(int change) {
  synchronousCallDepth.store(synchronousCallDepth.load(std::memory_order_relaxed) + change, std::memory_order_release);
}

inline void openSynchronousCall(CallRecord &record) {
  record.outer = currentCallRecord;
  record.synchronous = true;
  record.entriesAtStart = cEntryCount();
  currentCallRecord = &record;
  startEndingWatch();
  addSynchronousDepth(1);
}

// [returned]: whether the C code returned, rather than faulted.
inline void closeSynchronousCall(CallRecord &record, bool returned, CallOutcome *out) {
  if (returned) {
    // A call-out made inside a callback of this call, which C left by a
    // long jump, left its own record here.
    if (currentCallRecord != &record) endAfterSkippedCallback(record.entriesAtStart);
    out->callbackRefused = record.callbackRefused;
    out->refusedKind = record.refusedKind;
  } else {
    out->faulted = true;
    out->signal = record.signal;
    out->pc = record.pc;
  }
  addSynchronousDepth(-1);
  putBackDeferredPriority(&record);
  currentCallRecord = record.outer;
}

// A synchronous call-out's C code, [call], on the Smalltalk thread, with
// errno as the thread's last call left it; [*out] is a fresh outcome.
template <class Call> void guardedSynchronousCall(const Call &call, CallOutcome *out) {
  CallRecord record;
  openSynchronousCall(record);
  bool returned = sigsetjmp(record.recovery, 0) == 0;
  if (returned) runArmed(record, [&] {
      errno = errnoBetweenCalls;
      call();
      out->callErrno = errnoBetweenCalls = errno;
    });
  closeSynchronousCall(record, returned, out);
}

// ---- Any other C code -------------------------------------------------------------------

// C code that does not hold the Smalltalk thread: a worker's call, a touch
// of C memory; [*out] is a fresh outcome.
template <class Call> void guardedCall(const Call &call, CallOutcome *out) {
  CallRecord record;
  record.outer = currentCallRecord;
  currentCallRecord = &record;
  if (sigsetjmp(record.recovery, 0) == 0) {
    runArmed(record, [&] {
      call();
      out->callErrno = errno;
    });
    out->callbackRefused = record.callbackRefused;
    out->refusedKind = record.refusedKind;
  } else {
    out->faulted = true;
    out->signal = record.signal;
    out->pc = record.pc;
  }
  currentCallRecord = record.outer;
}

// Makes the end of the calling thread, the Smalltalk thread, inside a
// synchronous call-out end the engine: C code ended it (pthread_exit), and
// nothing of Smalltalk can run without it.
void endEngineWithSmalltalkThread();

// While Smalltalk runs a callback of the C code in progress on this thread,
// that code is no longer the innermost: a fault meanwhile is not its own.
// [record] is that code's record, null when none is in progress.
class CallbackUnderWay {
public:
  CallbackUnderWay() : record(currentCallRecord), wasArmed(record && record->armed) {
    if (record) record->armed = false;
  }
  ~CallbackUnderWay() {
    if (record) record->armed = wasArmed;
  }
  CallbackUnderWay(const CallbackUnderWay &) = delete;
  CallbackUnderWay &operator=(const CallbackUnderWay &) = delete;
  CallRecord *const record;

private:
  bool wasArmed;
};
