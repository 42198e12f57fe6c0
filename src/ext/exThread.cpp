// The Smalltalk thread's side of the threaded call-out interface.  Records
// hold no object references: slot i of the Semaphore table and of the
// process table (both Arrays in registry slots taken at every start) belong
// to the record of index i, SmallInteger 0 meaning none.  Everything here
// runs on the Smalltalk thread.
#include "ext/exThread.h"

#include "ext/exCallGuard.h"
#include "ext/exDynLoad.h"
#include "ext/exError.h"
#include "ext/exMessages.h"
#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmRestartRecord.h"
#include "plat/unxIO.h"
#include "plat/unxSignal.h"
#include "plat/unxTime.h"
#include "stack/cEntries.h"
#include "stack/contexts.h"
#include "stack/perform.h"
#include "stack/primCall.h"
#include "stack/processes.h"
#include "stack/requests.h"
#include "stack/stackZone.h"
#include "stack/zemOptions.h"
#include "tran/nmPrimTable.h"

#include <cstdint>
#include <cstdio>
#include <vector>

HOST_PRIVATE oop (*threadCallbackArguments)(void *pThunk, void *args) = nullptr;
HOST_PRIVATE CallbackRefusal (*NBAPIReapCallbackReturn)(void *pThunk, oop answer, void *result) = nullptr;
HOST_PRIVATE oop (*threadCallbackIndex)(void *pThunk) = nullptr;

namespace {

int semaphoreTableX = -1, processTableX = -1;
// The registry slot of the Semaphore signalled whenever a worker frees up
// (primitive 1057), for callers that wait for one rather than be refused.
int workerFreedSemaphoreX = -1;
const oop none = oopFromInt(0);

void signalWorkerFreed() {
  if (workerFreedSemaphoreX < 0) return;
  oop sem = sysOop(workerFreedSemaphoreX);
  if (sem != nilOop()) asynchSignal(sem);
}

oop codeOop(int32_t code) { return oop(q32(code)); }

// ---- The tables -----------------------------------------------------------------------

oop newTable(int size) {
  oop table = allocVSObj(sysOop(arrayClassX), q32(size));
  if (table == nonOop) return 0;
  for (q32 i = 0; i < q32(size); ++i) objSetSlotNoCheck(table, i, none);
  return table;
}

// A foreign thread's record may lie beyond the tables until the service
// routine grows them: such a record has no Semaphore and no process.
bool inTables(const ThreadInfo *t) { return t->oopTableIndex < threadPool.oopTableSize; }
// A record's Semaphore is handed to the process that waits on it, and a
// program may re-class it or exchange it by become, as it may its process:
// what no longer has the shape the service routine reads counts as none.
oop tinfoSemaphore(const ThreadInfo *t) {
  oop s = inTables(t) ? objSlot(sysOop(semaphoreTableX), q32(t->oopTableIndex)) : none;
  return objIsSemaphore(s) ? s : none;
}
// The record's process slot as it is: none, or what was bound, which a
// program may have changed since.
oop boundSlot(const ThreadInfo *t) {
  return inTables(t) ? objSlot(sysOop(processTableX), q32(t->oopTableIndex)) : none;
}
oop procOf(const ThreadInfo *t) {
  oop p = boundSlot(t);
  return p != none && objIsProcess(p) ? p : none;
}
// Whether the record is bound to no process: none, or no longer a process.
bool unboundRecord(const ThreadInfo *t) { return procOf(t) == none; }
void setSem(const ThreadInfo *t, oop s) {
  if (inTables(t)) objStoreSlot(sysOop(semaphoreTableX), q32(t->oopTableIndex), s);
}
void setProc(const ThreadInfo *t, oop p) {
  if (inTables(t)) objStoreSlot(sysOop(processTableX), q32(t->oopTableIndex), p);
}

// Both tables grown to [size] slots, the new ones none.
bool growTables(int size) {
  oop grown[2];
  for (int k = 0; k < 2; ++k) {
    grown[k] = newTable(size);
    if (!grown[k]) return false;
  }
  for (int k = 0; k < 2; ++k) {
    oop from = k == 0 ? sysOop(semaphoreTableX) : sysOop(processTableX);
    for (q32 i = 0; i < objOopDataSlots(from) && i < q32(size); ++i) objStoreSlot(grown[k], i, objSlot(from, i));
  }
  registerSysOop(grown[0], semaphoreTableX);
  registerSysOop(grown[1], processTableX);
  threadPool.oopTableSize = size;
  return true;
}

// Empties [sem], a Semaphore (objIsSemaphore).
void clearSemaphore(oop sem) {
  objStoreSlot(sem, firstLinkX, nilOop());
  objStoreSlot(sem, lastLinkX, nilOop());
  objSetSlotNoCheck(sem, excessSignalsX, oopFromInt(0));
}

void emptySemaphore(oop sem) {
  if (objIsSemaphore(sem)) clearSemaphore(sem);
}

oop NewSmalltalkSemaphore() {
  oop sem = allocFSObj(sysOop(semaphoreClassX));
  if (sem == nonOop) return 0;
  clearSemaphore(sem);
  return sem;
}

// Whether [proc] waits alone on [sem].
bool waitsAlone(oop proc, oop sem) {
  return oopIsObj(proc) && oopIsObj(sem) && objSlot(sem, firstLinkX) == proc && objSlot(sem, lastLinkX) == proc &&
         objSlot(proc, myListX) == sem;
}

// Whether the record is bound to [process]: its slot holds it, and it is
// still a process, asked only of the record that holds it.
bool boundTo(const ThreadInfo *t, oop process) { return boundSlot(t) == process && objIsProcess(process); }

// The record bound to [process] (list lock held), or 0.
ThreadInfo *boundRecord(oop process) {
  for (ThreadInfo *t = threadPool.threads; t; t = t->next)
    if (boundTo(t, process)) return t;
  return nullptr;
}

ThreadInfo *lockedBoundRecord(oop process) {
  lockThreadList();
  ThreadInfo *t = boundRecord(process);
  unlockThreadList();
  return t;
}

// ---- Binding -----------------------------------------------------------------------------

// The worker bound to [process], bound now when it had none, with its
// Semaphore ready and emptied in [*sem]; 0 with [code] set.
ThreadInfo *NBAPIThreadForCall(oop process, int32_t *code, oop *sem) {
  if (!threadPool.initialized) {
    *code = nbNotInitialised;
    return nullptr;
  }
  if (tracingThreads()) traceThreads("NBAPIThreadForCall process:0x%x locking..\n", unsigned(process));
  lockThreadList();
  ThreadInfo *existing = nullptr, *unbound = nullptr;
  for (ThreadInfo *t = threadPool.threads; t && !existing; t = t->next) {
    if (boundTo(t, process)) existing = t;
    else if (!unbound && !isForeignAllegiance(t->allegiance) && t->state == tsQuiescent && t->callOutCount < 1 &&
             unboundRecord(t))
      unbound = t;
  }
  ThreadInfo *t = existing ? existing : unbound;
  if (tracingThreads())
    traceThreads(existing ? "NBAPIThreadForCall found existing thread\n"
                 : unbound ? "NBAPIThreadForCall found unbound thread\n"
                           : "NBAPIThreadForCall found new thread\n");
  if (!t) t = NewIOThread(freelance, code);
  else if (!existing) t->allegiance = freelance;
  unlockThreadList();
  if (!t) return nullptr;
  if (tracingThreads())
    traceThreads("NBAPIThreadForCall got %s %s thread (callOutCount: %d tinfo: %x)\n", stateof(t->state),
                 allegianceName(t->allegiance), int(t->callOutCount), unsigned(uintptr_t(t)));
  if (!existing) setProc(t, process);
  *sem = tinfoSemaphore(t);
  if (*sem != none) {
    clearSemaphore(*sem);
    return t;
  }
  *sem = NewSmalltalkSemaphore();
  if (!*sem) {
    *code = nbTablesFull;
    return nullptr;
  }
  setSem(t, *sem);
  return t;
}

bool NBAPIProcessHasAttachedThread(oop process) {
  ThreadInfo *t = lockedBoundRecord(process);
  return t && isTiedAllegiance(t->allegiance);
}

int32_t NBAPIAttachProcessToThread(oop process) {
  if (NBAPIProcessHasAttachedThread(process)) return 0;
  int32_t code = 0;
  oop sem;
  ThreadInfo *t = NBAPIThreadForCall(process, &code, &sem);
  if (!t) return code;
  lockThreadList();
  t->allegiance = isForeignAllegiance(t->allegiance) ? foreignTied : tied;
  unlockThreadList();
  return 0;
}

int32_t NBAPIDetachProcessFromThread(oop process) {
  lockThreadList();
  ThreadInfo *t = boundRecord(process);
  int32_t code = t && isTiedAllegiance(t->allegiance) ? 0 : nbNotTied;
  if (!code) t->allegiance = t->allegiance == foreignTied ? foreign : freelance;
  unlockThreadList();
  return code;
}

// ---- Callbacks ---------------------------------------------------------------------------

bool insideCallback(const ThreadInfo *t) { return t->sm && t->sm->prevThunk; }

// Every callback running on a waiting process is an entry of the one list
// of entries from C (stack/cEntries), with its record as the owner, the
// call buffer its thunk brought as the data and its activation as the
// object; a record's own ones lie innermost last.
ThreadInfo *recordOf(int entry) { return static_cast<ThreadInfo *>(callbackOwner(entry)); }

void forgetInnermostCallback(const ThreadInfo *t) {
  int i = innermostCallbackOf(t);
  if (i >= 0) forgetCEntry(i);
}

void forgetCallbacksOf(const ThreadInfo *t) {
  for (int i; (i = innermostCallbackOf(t)) >= 0;) forgetCEntry(i);
}

// A callback of a worker whose thread its C code ended goes back to no C:
// its buffer is dropped, and the call it came from fails as the worker's
// call did (serveEndedWorker) once its process waits for it again.
void endedWorkerCallbackReturn(ThreadInfo *t) {
  CallBuffer *b = t->sm;
  t->sm = b->prevShmem;
  t->pThunk = t->sm ? t->sm->prevThunk : nullptr;
  freeCallBuffer(b);
  t->state = tsReturning;
  setRequest(ThreadServiceRequest);
}

// The image's answer (or none when failed) goes back to the waiting thread.
void DoCallbackReturn(ThreadInfo *t, oop value) {
  if (t->endedInCall) return endedWorkerCallbackReturn(t);
  t->pThunk = t->sm->prevThunk;
  if (t->callbackArgs != callbackFailed && NBAPIReapCallbackReturn) {
    if (tracingThreads()) traceThreads("DoCallbackReturn reaping result\n");
    t->sm->refusal = NBAPIReapCallbackReturn(t->pThunk, value, t->sm->callbackResult);
  }
  if (t->allegiance == foreign && t->callOutCount < 2) {
    setProc(t, none);
    if (tinfoSemaphore(t) != none) asynchSignal(tinfoSemaphore(t));
  }
  t->state = tsReturningBack;
  NBAPISignal(t);
}

void failCallback(ThreadInfo *t) {
  t->callbackArgs = callbackFailed;
  DoCallbackReturn(t, 0);
}

// The callback's value while its worker still unwinds calls cut inside it:
// converted now into the C result its thunk brought, and handed back when
// the last of them has ended (serveCutReturn).
int32_t deferCallbackReturn(ThreadInfo *t, oop value) {
  int i = innermostCallbackOf(t);
  if (i < 0 || t->returnDeferred) return nbNotBound;
  CallBuffer *b = static_cast<CallBuffer *>(callbackData(i));
  forgetCEntry(i);
  if (NBAPIReapCallbackReturn) b->refusal = NBAPIReapCallbackReturn(b->prevThunk, value, b->callbackResult);
  t->returnDeferred = true;
  return 0;
}

int32_t NBAPICallbackReturn(oop process, oop value) {
  if (tracingThreads()) traceThreads("NBAPICallbackReturn\n");
  lockThreadList();
  ThreadInfo *t = boundRecord(process);
  if (t && t->cutUnwatched) {
    int32_t code = deferCallbackReturn(t, value);
    unlockThreadList();
    return code;
  }
  // Outside a callback there is no thread waiting for a value.
  if (!t || !insideCallback(t) || t->state == tsReturningBack) {
    unlockThreadList();
    return nbNotBound;
  }
  forgetInnermostCallback(t);
  t->callbackArgs = nullptr;  // a callback inside this one that failed left its mark
  DoCallbackReturn(t, value);
  if (tracingThreads()) traceThreads("NBAPICallbackReturn returning back\n");
  unlockThreadList();
  return 0;
}

// Whether the worker of [t] waits in its innermost callback (the process
// runs it).
bool waitsInCallback(const ThreadInfo *t) { return t->state == tsQuiescent && insideCallback(t); }

// Primitive 1067's work: the process's innermost callback is left by another
// road than its return.  Its worker's callback fails (the thunk answers its
// failure value and the C code goes on) and the call the callback came from
// is cut: when it ends it is dropped and the record's Semaphore signalled.
// Answers that Semaphore, for the process to wait on until then, or 0 when
// there is nothing to wait for.
oop giveUpCallback(oop process) {
  lockThreadList();
  ThreadInfo *t = boundRecord(process);
  oop sem = 0;
  if (t && !t->cutUnwatched && innermostCallbackOf(t) >= 0 && waitsInCallback(t)) {
    forgetInnermostCallback(t);
    if (!isForeignAllegiance(t->allegiance)) {
      t->cutCalls = 1;
      sem = tinfoSemaphore(t);
      emptySemaphore(sem);
    }
    failCallback(t);
  }
  unlockThreadList();
  return sem;
}

// The callbacks of [t] were cut by a road that told the threaded side
// nothing: every call of the record is cut, the callback the worker waits
// in fails, and each cut call, when it ends, is dropped and fails the
// callback around it until the worker is free.  The process is unbound.
void cutAllCallbacks(ThreadInfo *t) {
  forgetCallbacksOf(t);
  if (waitsInCallback(t)) failCallback(t);
  if (isForeignAllegiance(t->allegiance)) return;
  dropDeferred(t);
  t->cutCalls = t->callOutCount;
  setProc(t, none);
  emptySemaphore(tinfoSemaphore(t));
  t->allegiance = freelance;
}

// The same for the callbacks of [t] from callback entry [gone] on (the cut
// takes a record's innermost ones).  When callbacks of it below them live
// on, only the calls made inside the innermost of those are cut, and the
// process stays bound: that callback goes on, and its return or a call it
// makes waits for the worker to be back in it.
void cutCallbacksFrom(ThreadInfo *t, int gone) {
  int kept = callbacksOfBelow(t, gone);
  if (kept == 0 || isForeignAllegiance(t->allegiance)) return cutAllCallbacks(t);
  while (innermostCallbackOf(t) >= gone) forgetInnermostCallback(t);
  if (waitsInCallback(t)) failCallback(t);
  t->cutCalls = t->callOutCount - kept;
  t->cutUnwatched = true;
}

// ---- The service routine ---------------------------------------------------------------------

struct Sweep {
  int nAlive = 0, nInactive = 0;
  bool recordedPage = false, needToPoll = false;
  q32 previousCurrentStack = 0;
};

void dropCall(ThreadInfo *t) {
  if (t->sm && t->sm->call) {
    freePreparedCall(t->sm->call);
    t->sm->call = nullptr;
  }
}

void deliverResult(ThreadInfo *t, oop ctxt, oop sem) {
  CallError err = {};
  oop value = NBAPIReapInnerCall(t->sm->call, topOfStack(ctxt), &err);
  dropCall(t);
  oop answer = value ? value : callFailureValue(err);
  if (tracingThreads()) traceThreads("NBAPIServiceThreads got result (%s prim)\n", value ? "recommitting" : "failing");
  asynchSignal(sem);
  asynchReCommitOrFailPrimitive(ctxt, answer, value == 0);
  t->state = tsQuiescent;
  t->callOutCount -= 1;
  if (t->callOutCount < 1 && !isTiedAllegiance(t->allegiance)) {
    setProc(t, none);
    signalWorkerFreed();
  }
}

// The worker is back in the callback that outlived a cut: what that
// callback did meanwhile goes on.
void resumeAfterCut(ThreadInfo *t) {
  t->cutUnwatched = false;
  if (PreparedCall *call = t->deferredCall) {
    t->deferredCall = nullptr;
    t->sm->call = call;
    return NBAPISignalThreadForCallout(t);
  }
  if (!t->returnDeferred) return;
  t->returnDeferred = false;
  t->callbackArgs = nullptr;
  t->pThunk = t->sm->prevThunk;
  t->state = tsReturningBack;
  NBAPISignal(t);
}

// A cut call ended: dropped.  It fails the callback around it when that one
// was cut too; else the process that gave its callback up, waiting on the
// record's Semaphore, goes on, and the worker waits in the callback around
// (or, with none, is free).
void serveCutReturn(ThreadInfo *t) {
  dropCall(t);
  t->callOutCount -= 1;
  t->cutCalls -= 1;
  if (t->cutCalls > 0 && insideCallback(t)) return failCallback(t);
  t->cutCalls = 0;
  t->state = tsQuiescent;
  if (t->cutUnwatched) return resumeAfterCut(t);
  if (procOf(t) != none && tinfoSemaphore(t) != none) asynchSignal(tinfoSemaphore(t));
  if (t->callOutCount >= 1) return;
  if (procOf(t) == none || !isTiedAllegiance(t->allegiance)) {
    setProc(t, none);
    t->allegiance = freelance;
  }
  signalWorkerFreed();
}

// C ended the worker's thread inside its call: the call fails, saying so,
// once its process waits for it.  A call made inside a callback leaves the
// record for the callback to return into no C (endedWorkerCallbackReturn),
// and the call around it fails the same way; after the last, or when the
// calls were cut (the process went, or gave their callback up), the record
// goes with the thread.
void serveEndedWorker(ThreadInfo *t, Sweep &sweep) {
  oop proc = procOf(t), sem = tinfoSemaphore(t);
  oop ctxt = proc != none && sem != none ? objSlot(proc, suspendedContextX) : nilOop();
  if (t->cutCalls < 1 && ctxt != nilOop()) {
    if (!waitsAlone(proc, sem)) {
      sweep.needToPoll = true;  // its thread cannot ask again
      return;
    }
    dropCall(t);
    asynchSignal(sem);
    asynchReCommitOrFailPrimitive(ctxt, callFailureValue({workerEndedType, 0, 0}), true);
    t->state = tsQuiescent;
    if (--t->callOutCount >= 1) return;
  } else if (sem != none && objSlot(sem, firstLinkX) != nilOop()) {
    asynchSignal(sem);  // a process that gave a callback up waits for the cut calls
  }
  if (tracingThreads()) traceThreads("NBAPIServiceThreads worker ended inside its call\n");
  forgetCallbacksOf(t);
  dropDeferred(t);
  setProc(t, none);
  t->allegiance = freelance;
  KillOtherThread(t, true);
  retireRecord(t);
  signalWorkerFreed();
}

void serveReturning(ThreadInfo *t) {
  if (tracingThreads())
    traceThreads("NBAPIServiceThreads Returning %s %d\n", allegianceName(t->allegiance), int(t->callOutCount));
  if (t->cutCalls > 0) return serveCutReturn(t);
  oop proc = procOf(t), sem = tinfoSemaphore(t);
  oop ctxt = proc != none && sem != none ? objSlot(proc, suspendedContextX) : nilOop();
  if (proc != none && sem != none && ctxt != nilOop()) {
    if (waitsAlone(proc, sem)) deliverResult(t, ctxt, sem);
    else if (tracingThreads()) traceThreads("NBAPI: process unready to receive result\n");
    return;  // not waiting yet: the worker reposts until it is
  }
  if (proc != none && proc == activeProcess()) {
    if (tracingThreads()) traceThreads("NBAPI: active process not ready to receive result\n");
    return;
  }
  // Orphaned: nobody waits for this result any more.
  if (tracingThreads()) traceThreads("NBAPIServiceThreads orphaned I/O thread!\n");
  dropCall(t);
  t->callOutCount -= 1;
  if (isForeignAllegiance(t->allegiance) || t->callOutCount >= 1) {
    if (insideCallback(t)) {
      forgetInnermostCallback(t);
      return failCallback(t);
    }
  }
  t->state = tsQuiescent;
  setProc(t, none);
  emptySemaphore(sem);
  t->allegiance = freelance;  // a tied worker whose process is gone is untied
  signalWorkerFreed();
}

// The interrupted activation's page goes back to the head of the page list
// before each callback is built on another page: a pass that starts more
// callbacks than there are free pages evicts the least recently used ones,
// and the interrupted page, stabilised and reused under the activation that
// still runs on it, would leave its process returning into another's frames.
void keepRecordedPage(const Sweep &sweep) {
  q32 page = sweep.previousCurrentStack;
  if (page != 0 && currentStack != page) stackAtHead(stackAt(page));
}

bool startCallback(ThreadInfo *t, oop proc, oop sem, Sweep &sweep) {
  if (proc == none || sem == none || !waitsAlone(proc, sem)) return false;
  oop ctxt = objSlot(proc, suspendedContextX);
  if (ctxt == nilOop() || callbackClassX < 1 || nbCallbackSelectorX < 1 || !threadCallbackArguments ||
      !threadCallbackIndex)
    return false;
  oop margs[3] = {threadCallbackArguments(t->pThunk, t->callbackArgs), 0, proc};
  margs[1] = margs[0];
  margs[0] = threadCallbackIndex(t->pThunk);
  if (!margs[0]) {  // freed before it could start
    t->sm->refusal = CallbackRefusal::freedWhileRunning;
    return false;
  }
  if (!sweep.recordedPage) {
    sweep.recordedPage = true;
    sweep.previousCurrentStack = currentStack;
  }
  keepRecordedPage(sweep);
  if (!roomForCEntry() || !resumeContext(ctxt)) return false;
  oop activation = buildActivationOfSendWithArgs(sysOop(callbackClassX), sysOop(nbCallbackSelectorX), margs, 3);
  if (!activation) {
    if (tracingThreads()) traceThreads("NBAPIServiceThreads CallingBack send activation failed\n");
    objStoreSlot(proc, suspendedContextX, suspendTopContext());
    return false;
  }
  objStoreSlot(proc, suspendedContextX, activation);
  enterCallback(t, t->sm, activation);
  if (t->allegiance == foreign && t->callOutCount < 2) registerSysOop(nilOop(), nbForeignCallbackProcessX);
  asynchSignal(sem);
  t->state = tsQuiescent;
  return true;
}

// A foreign thread's callback waits for a process to run in: one waiting
// alone on a Semaphore of its own, which the kernel keeps installed (each
// foreign callback installs the next) and which may not have reached its
// wait yet.  Said once, when one has waited this long with none while the
// Smalltalk thread served the threads, every 50 ms as the waiting thread
// asks (a longer gap, a synchronous call-out say, starts the wait afresh):
// the program took the kernel's process away.
constexpr ulonglong processlessCallbackNoticeUs = 1000000, serviceGapUs = 250000;
ulonglong processlessSince = 0, processlessSeen = 0;

void noteProcesslessCallback(bool waiting) {
  static bool reported = false;
  if (!waiting) {
    processlessSince = 0;
    return;
  }
  ulonglong now = pdMicrosecondClock();
  if (processlessSince == 0 || now - processlessSeen > serviceGapUs) processlessSince = now;
  processlessSeen = now;
  if (reported || now - processlessSince < processlessCallbackNoticeUs) return;
  reported = true;
  fprintf(stderr, "A callback from a foreign thread waits for a process to run in, and none is installed "
                  "(CCallback installForeignProcess installs one).\n");
}

// The installed foreign callback process, when it waits alone on its
// Semaphore; none else.
oop waitingForeignProcess() {
  oop proc = nbForeignCallbackProcessX >= 1 ? sysOop(nbForeignCallbackProcessX) : nilOop();
  if (!objIsProcess(proc)) return none;
  oop sem = objSlot(proc, myListX);
  return objIsSemaphore(sem) && waitsAlone(proc, sem) ? proc : none;
}

void serveCallingBack(ThreadInfo *t, Sweep &sweep) {
  if (tracingThreads())
    traceThreads("NBAPIServiceThreads CallingBack %s %d\n", allegianceName(t->allegiance), int(t->callOutCount));
  oop proc, sem;
  if (t->allegiance == foreign && t->callOutCount <= 1) {
    oop foreignProcess = t->initialized ? waitingForeignProcess() : none;
    if (t->initialized) noteProcesslessCallback(foreignProcess == none);
    if (foreignProcess == none) {
      if (tracingThreads())
        traceThreads("NBAPIServiceThreads CallingBack %s\n",
                     t->initialized ? "no foreign callback process" : "foreign thread not yet initialized");
      return;  // it waits
    }
    proc = foreignProcess;
    sem = objSlot(proc, myListX);
    setProc(t, proc);
    setSem(t, objIsSemaphore(sem) ? sem : none);
    sem = tinfoSemaphore(t);
  } else {
    proc = procOf(t);
    sem = tinfoSemaphore(t);
  }
  // Callbacks from inside a cut call have no Smalltalk side to run on.
  if (t->cutCalls < 1 && startCallback(t, proc, sem, sweep)) return;
  if (tracingThreads()) traceThreads("NBAPIServiceThreads CallingBack process validation failed\n");
  t->callbackArgs = callbackFailed;
  if (t->allegiance == foreign && t->callOutCount <= 1) {
    setProc(t, none);
    sweep.needToPoll = true;
  }
  t->state = tsReturningBack;
  NBAPISignal(t);
}

// A road took the activation of callback [entry] without primitive 1067:
// its worker gives it up (see cutAllCallbacks).
void cutCallback(int entry) {
  lockThreadList();
  cutCallbacksFrom(recordOf(entry), entry);
  unlockThreadList();
}

}  // namespace

void NBAPIServiceThreads() {
  if (!threadPool.initialized) return;
  if (tracingThreads()) traceThreads("things to do...\n");
  Sweep sweep;
  lockThreadList();
  reclaimEndedRecords();
  // Foreign threads took records beyond the tables: they grow here, doubling.
  if (threadPool.ntinfos > threadPool.oopTableSize) {
    int size = threadPool.oopTableSize > 0 ? threadPool.oopTableSize : 1;
    while (size < threadPool.ntinfos) size *= 2;
    growTables(size);
  }
  for (ThreadInfo *t = threadPool.threads, *next; t; t = next) {
    next = t->next;
    if (t->endedInCall) {
      if (t->state == tsReturning) serveEndedWorker(t, sweep);
      continue;
    }
    if (t->state == tsReturning) serveReturning(t);
    else if (t->state == tsCallingBack) serveCallingBack(t, sweep);
    if (isForeignAllegiance(t->allegiance)) continue;
    sweep.nAlive += 1;
    if (isIdleWorker(t)) sweep.nInactive += 1;
  }
  unlockThreadList();
  stopSurplusWorkers(sweep.nAlive, sweep.nInactive);
  // A threaded call that ended may have been the last in a closed library.
  if (closesWaiting) unloadFinishedLibraries();
  if (sweep.recordedPage && sweep.previousCurrentStack != currentStack) {
    if (sweep.previousCurrentStack) stackAtHead(stackAt(sweep.previousCurrentStack));
    else setCurrentStack(0);
  }
  if (sweep.needToPoll) setRequest(ThreadServiceRequest);
}

oop startThreadedCall(PreparedCall *call, CallError *err) {
  giveUpCutCallbacks();  // a callback left by a road no cut reported
  int32_t code = 0;
  oop sem;
  ThreadInfo *t = NBAPIThreadForCall(activeProcess(), &code, &sem);
  if (!t) {
    freePreparedCall(call);
    err->type = code;
    return 0;
  }
  if (t->endedInCall) {
    // C ended the thread of the call this one is made from a callback of.
    freePreparedCall(call);
    err->type = workerEndedType;
    return 0;
  }
  if (t->cutUnwatched) {
    // Its worker still unwinds calls cut inside the callback this one is
    // made from: it starts when the worker is back there.
    if (t->deferredCall) freePreparedCall(t->deferredCall);
    t->deferredCall = call;
    return sem;
  }
  dropCall(t);
  t->sm->call = call;
  NBAPISignalThreadForCallout(t);
  return sem;
}

oop NBAPISemaphoreForCurrentProcess() {
  if (tracingThreads()) traceThreads("NBAPISemaphoreForCurrentProcess\n");
  ThreadInfo *t = lockedBoundRecord(activeProcess());
  if (!t) return codeOop(nbNotBound);
  if (tinfoSemaphore(t) == none) return codeOop(nbThreadLibrary);
  setRequest(ThreadServiceRequest);
  return tinfoSemaphore(t);
}

// The release of a thread bound to the terminated [process].
static void NBAPICheckProcessTermination(oop process) {
  if (!threadPool.initialized || semaphoreTableX < 0) return;
  lockThreadList();
  ThreadInfo *t = boundRecord(process);
  if (!t) return unlockThreadList();
  forgetCallbacksOf(t);
  dropDeferred(t);
  setProc(t, none);
  emptySemaphore(tinfoSemaphore(t));
  if (isForeignAllegiance(t->allegiance)) {
    // Not ours to stop: untie it, fail the callback it waits in, and its
    // thread lets the record go when it leaves its outermost callback.
    if (insideCallback(t) && t->state != tsReturningBack) {
      t->callbackArgs = callbackFailed;
      t->pThunk = t->sm->prevThunk;
      t->state = tsReturningBack;
      NBAPISignal(t);
    }
    t->allegiance = foreign;
    return unlockThreadList();
  }
  if (t->state == tsQuiescent && t->callOutCount < 1) {
    t->allegiance = freelance;
    return unlockThreadList();
  }
  // C code that has called back finishes: its calls are cut, its callbacks
  // fail from here on, and the worker is free once it is back.  Other C
  // code loses its worker, which counts as busy until its thread has ended.
  if (t->callOutCount >= 1 && !cancelOpenCall(t)) {
    cutAllCallbacks(t);
    return unlockThreadList();
  }
  KillOtherThread(t, true);
  retireRecord(t);
  unlockThreadList();
}

// The processes a saved run left waiting on its records' Semaphores (in a
// threaded call, or for a callback given up) have no worker in this start:
// each runs its primitive again, which finds no thread bound to its process
// and fails with -15, and the program goes on.  The saved run's table lies
// in the slot this start gave its own, as start-up takes the same slots
// each time; anything else found there is left alone.
static void wakeWaitersOfEarlierRun(oop table) {
  if (!oopIsObj(table) || table == nilOop() || objClass(table) != sysOop(arrayClassX)) return;
  for (q32 i = 0; i < objOopDataSlots(table); ++i) {
    oop sem = objSlot(table, i);
    if (sem != none && !objIsSemaphore(sem)) return;
  }
  for (q32 i = 0; i < objOopDataSlots(table); ++i)
    if (objSlot(table, i) != none) wakeWaitersToRetry(objSlot(table, i));
}

[[maybe_unused]] static const bool callbacksServed =
    (setCCallbackHooks({cutCallback, NBAPICheckProcessTermination}), true);

void InitializeNBAPI() {
  resetThreadPool();
  // Set while no worker runs: workers read it without a lock.
  threadTraceLine = nullptr;
  if (zemOptionSet(zem_traceThreadedCallouts))
    threadTraceLine = [](const char *line) {
      if (FILE *log = pdDebugLog(0)) fputs(line, log);
    };
  if (tracingThreads()) traceThreads("InitializeNBAPI\n");
  initThreadPool();
  endEngineWithSmalltalkThread();
  oop sems = newTable(threadPool.maxThreads), procs = newTable(threadPool.maxThreads);
  if (!sems || !procs) {
    reportErrorHere("Coudn't allocate NBAPI oopTables", 0x10F406);
    return;
  }
  workerFreedSemaphoreX = -1;
  forgetCEntries();
  semaphoreTableX = registerNewPrivateSysOop(sems);
  processTableX = registerNewPrivateSysOop(procs);
  if (semaphoreTableX < 0 || processTableX < 0) {
    reportErrorHere("Couldn't allocate NBAPI sysOop slots", 0x10F406);
    threadPool.initialized = false;
    return;
  }
  threadPool.oopTableSize = threadPool.maxThreads;
  wakeWaitersOfEarlierRun(loadedRunTimeSysOop(semaphoreTableX));
  threadServicePost = [](bool force) { asyncSetRequest(ThreadServiceRequest, reinterpret_cast<void *>(2), force); };
  threadTablesGrow = growTables;
  threadInnerCall = [](CallBuffer *b) { NBAPIInnerCall(b->call); };
  threadCallRelease = freePreparedCall;
  threadStarts = [] { pdUseAlternateSignalStack(); };
  threadEnds = pdDropAlternateSignalStack;
  setRequestServer(ThreadServiceRequest, NBAPIServiceThreads);
  if (tracingThreads()) traceThreads("InitializeNBAPI OK\n");
}

// ---- Primitives ------------------------------------------------------------------------------
namespace {

oop failWithCode(int32_t code, int numArgs) { FAIL_PRIM_WITH(primErrThreadedCall, codeOop(code), numArgs); }

// Primitive 1051: the value of a callback for the thread bound to [process].
oop primReturnToThread(oop receiver, oop value, oop process) {
  if (!objIsProcess(process)) FAIL_PRIM(primErrBadArgument, 2);
  int32_t code = NBAPICallbackReturn(process, value);
  if (code) return failWithCode(code, 2);
  return receiver;
}

// Primitive 1054: nil asks whether the receiver is tied to a thread; true
// ties it, false unties it.
oop primThreadAttachment(oop process, oop arg) {
  if (!objIsProcess(process)) FAIL_PRIM(primErrBadReceiver, 1);
  if (arg == nilOop()) return boolOop(NBAPIProcessHasAttachedThread(process));
  if (arg != trueOop() && arg != falseOop()) FAIL_PRIM(primErrBadArgument, 1);
  int32_t code = arg == trueOop() ? NBAPIAttachProcessToThread(process) : NBAPIDetachProcessFromThread(process);
  if (code) return failWithCode(code, 1);
  return process;
}

// Primitive 1067: the innermost callback of [process] is left by another
// road than its return (the kernel's unwind block of the callback's
// activation); answers the Semaphore to wait on until the worker has left
// the call the callback came from, or nil.
oop primGiveUpCallback(oop receiver, oop process) {
  if (!objIsProcess(process)) FAIL_PRIM(primErrBadArgument, 1);
  oop sem = giveUpCallback(process);
  return sem ? sem : nilOop();
}

// Primitive 1055.
oop primGetThreadLevels(oop) {
  oop levels = allocVSObj(sysOop(arrayClassX), 8);
  if (levels == nonOop) FAIL_PRIM(primErrNoMemory, 0);
  ThreadLevels l = NBAPIGetThreadLevels();
  int values[7] = {l.maxActive + 1, l.minActive + 1, l.active + 1, l.live + 1, l.strangers, l.created, l.killed};
  for (q32 i = 0; i < 7; ++i) objSetSlotNoCheck(levels, i, oopFromInt(values[i]));
  if (l.processors > 0) objSetSlotNoCheck(levels, 7, oopFromInt(l.processors));
  return levels;
}

// Primitive 1056.
oop primSetThreadLevels(oop receiver, oop limit, oop lowTide) {
  if (!oopIsInt(limit) || !oopIsInt(lowTide) || limit == oopFromInt(0) || lowTide == oopFromInt(0))
    FAIL_PRIM(primErrBadArgument, 2);
  if (!NBAPISetThreadLevels(int(oopIntVal(limit) - 1), int(oopIntVal(lowTide) - 1))) FAIL_PRIM(primErrBadArgument, 2);
  setRequest(ThreadServiceRequest);
  return receiver;
}

// Primitive 1057: the Semaphore signalled whenever a worker frees up, or nil
// for none.
oop primWorkerFreedSemaphore(oop receiver, oop sem) {
  if (sem != nilOop() && !objIsSemaphore(sem)) FAIL_PRIM(primErrBadArgument, 1);
  if (workerFreedSemaphoreX < 0) {
    int slot = allocSysOopSlot();
    if (slot < 0) FAIL_PRIM(primErrNoMemory, 1);
    workerFreedSemaphoreX = slot;
  }
  registerSysOop(sem, workerFreedSemaphoreX);
  keepRegistration(kept_workerFreed, receiver, {sem});
  return receiver;
}

}  // namespace

// A worker inside a call-out or a callback posts for service when it is
// done; an idle worker waits for work and posts nothing.
static bool threadMayWake() {
  if (threadListLockedByMe()) return true;  // in the middle of a change: as if busy
  lockThreadList();
  bool busy = false;
  for (ThreadInfo *t = threadPool.threads; t && !busy; t = t->next) {
    int8_t state = t->state.load();
    busy = state != tsQuiescent && state != tsDead;
  }
  unlockThreadList();
  return busy;
}

void initThreadPrimitives() {
  addWakeSource(threadMayWake);
  addCPrimitive(1051, primReturnToThread, 2);
  addCPrimitive(1054, primThreadAttachment, 1);
  addCPrimitive(1055, primGetThreadLevels, 0);
  addCPrimitive(1056, primSetThreadLevels, 2);
  addCPrimitive(1057, primWorkerFreedSemaphore, 1);
  addCPrimitive(1067, primGiveUpCallback, 1);
}
