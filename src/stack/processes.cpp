// Process lists, priorities, semaphores and the process primitives.  Every
// object the scheduler reads comes from the image, so each is checked for
// the slots read before it is used; a primitive whose receiver or list is
// malformed fails before its first store.  A process that ends gives up its
// entries from C (stack/cEntries): the levels of its messages, and what its
// threaded calls and callbacks do for it.
#include "stack/processes.h"

#include "ext/exError.h"
#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "plat/unxGui.h"
#include "plat/unxIO.h"
#include "prim/prUserApi.h"
#include "stack/cEntries.h"
#include "stack/contexts.h"
#include "stack/dumps.h"
#include "stack/flavour.h"
#include "stack/frames.h"
#include "stack/glue.h"
#include "stack/primCall.h"
#include "stack/requests.h"
#include "stack/stackZone.h"
#include "stack/unwind.h"
#include "stack/zemOptions.h"
#include "tran/nmPrimTable.h"
#include "tran/tServices.h"

#include <cstdio>
#include <cstdlib>

int currentHighestRunnablePriority = 0;
q32 processListsBase = 0;

// ---- Shapes ---------------------------------------------------------------------

static bool hasSlots(oop o, q32 slots) { return oopIsObj(o) && objHasPtrs(o) && objOopDataSlots(o) >= slots; }
static bool isProcess(oop o) { return hasSlots(o, processSlots); }
static bool isList(oop o) { return hasSlots(o, linkedListSlots); }

static bool isSemaphore(oop o) {
  if (!hasSlots(o, semaphoreSlots)) return false;
  oop semaphoreClass = sysOop(semaphoreClassX);
  return objClass(o) == semaphoreClass || isKindOf(o, semaphoreClass);
}

static oop slotOf(oop o, q32 i) { return objSlot(o, i); }
static void store(oop o, q32 i, oop v) { objStoreSlot(o, i, v); }
static oop nil() { return nilOop(); }

// The Process class, which the registry does not name: the highest class
// above the active process's own whose instances still have a process's
// slots (a program's subclass of Process leads to Process itself).  nonOop
// when there is no active process, or it is a class.
static oop processClass() {
  oop active = activeProcess();
  if (!hasSlots(active, processSlots) || classType(active) != notAClass) return nonOop;
  oop c = objClass(active);
  if (!classFormatIsReadable(c) || classFixedFields(c) < processSlots) return nonOop;
  for (int guard = 0; guard < 10000; ++guard) {
    oop super = classSuperclass(c);
    if (!classFormatIsReadable(super) || classFixedFields(super) < processSlots) return c;
    c = super;
  }
  return nonOop;
}

// What a process primitive takes for its receiver: a kind of the Process
// class.  The slot count alone would take an Array, a class or a method
// for one, and the primitive would write into it.
static bool isProcessObject(oop o) {
  if (!isProcess(o)) return false;
  oop cls = processClass();
  return cls != nonOop && isKindOf(o, cls);
}

static oop scheduler() {
  oop s = sysOop(processorSchedulerX);
  return hasSlots(s, schedulerSlots) ? s : nonOop;
}

// The run-list Array, nonOop when the scheduler has none.
static oop processLists() {
  oop s = scheduler();
  if (s == nonOop) return nonOop;
  oop a = slotOf(s, processListsX);
  return oopIsObj(a) && objHasPtrs(a) && objClass(a) == sysOop(arrayClassX) ? a : nonOop;
}

static int numPriorities() {
  oop a = processLists();
  return a == nonOop ? 0 : int(objOopDataSlots(a));
}

// The run list of priority [p], nonOop when p is outside 1..N or the
// element is no list.
static oop processList(int p) {
  if (p < 1 || p > numPriorities()) return nonOop;
  oop l = slotOf(processLists(), q32(p - 1));
  return isList(l) ? l : nonOop;
}

// A process's priority when it is a SmallInteger in 1..N, else 0.
static int priorityOf(oop process) {
  oop p = slotOf(process, priorityX);
  if (!oopIsInt(p)) return 0;
  oopInt v = oopIntVal(p);
  return v >= 1 && v <= numPriorities() ? int(v) : 0;
}

oop activeProcess() {
  oop s = scheduler();
  return s == nonOop ? nonOop : slotOf(s, activeProcessX);
}

static bool isActive(oop process) { return process == activeProcess(); }

// ---- List operations --------------------------------------------------------------

static void appendToList(oop list, oop process) {
  vmAssert(slotOf(process, nextLinkX) == nil() && slotOf(list, lastLinkX) != process);
  oop last = slotOf(list, lastLinkX);
  if (slotOf(list, firstLinkX) == nil()) store(list, firstLinkX, process);
  else store(last, nextLinkX, process);
  store(list, lastLinkX, process);
}

static oop removeFirstFromList(oop list) {
  oop first = slotOf(list, firstLinkX);
  vmAssert(first != nil());
  if (slotOf(list, lastLinkX) == first) {
    store(list, firstLinkX, nil());
    store(list, lastLinkX, nil());
  } else {
    store(list, firstLinkX, slotOf(first, nextLinkX));
  }
  store(first, nextLinkX, nil());
  return first;
}

// Walks stop at a link that is no process, so a corrupt chain ends the walk.
void removeFromList(oop list, oop link) {
  if (slotOf(list, firstLinkX) == link) {
    removeFirstFromList(list);
    return;
  }
  oop q = slotOf(list, firstLinkX);
  while (isProcess(q) && slotOf(q, nextLinkX) != link) q = slotOf(q, nextLinkX);
  if (!isProcess(q)) return;
  if (slotOf(list, lastLinkX) == link) store(list, lastLinkX, q);
  store(q, nextLinkX, slotOf(link, nextLinkX));
  store(link, nextLinkX, nil());
}

bool objOnList(oop list, oop obj) {
  for (oop p = slotOf(list, firstLinkX); isProcess(p); p = slotOf(p, nextLinkX))
    if (p == obj) return true;
  return false;
}

// Puts a process that is not active at the end of its priority's run list.
static void makeRunnable(oop process) {
  int p = priorityOf(process);
  oop list = processList(p);
  if (list == nonOop) return;
  vmDeepAssert(1, !processIsRunnable(process));
  if (p > currentHighestRunnablePriority) currentHighestRunnablePriority = p;
  appendToList(list, process);
  store(process, myListX, list);
}

bool processIsRunnable(oop process) {
  oop list = slotOf(process, myListX);
  bool runnable = list != nil() && !isSemaphore(list);
  if constexpr (checksBuilt) {
    if (assertsOn) {
      int onLists = 0;
      for (int p = 1; p <= numPriorities(); ++p)
        if (processList(p) != nonOop && objOnList(processList(p), process)) ++onLists;
      vmAssert(onLists == (runnable ? 1 : 0));
      vmAssert(!runnable || (list == processList(priorityOf(process)) && objOnList(list, process)));
    }
  }
  return runnable;
}

oop getBestRunnableProcess() {
  oop lists = processLists();
  if (lists == nonOop) return 0;
  q32 base = objDataPtr(lists);
  if (base != processListsBase) {
    currentHighestRunnablePriority = numPriorities();
    processListsBase = base;
  }
  for (int p = currentHighestRunnablePriority; p >= 1; --p) {
    oop list = processList(p);
    if (list == nonOop) continue;
    while (isProcess(slotOf(list, firstLinkX))) {
      oop first = removeFirstFromList(list);
      store(first, myListX, nil());
      if (slotOf(first, suspendedContextX) != nil()) {
        currentHighestRunnablePriority = p;
        return first;
      }
      giveUpCallbacksOfProcess(first);
    }
  }
  currentHighestRunnablePriority = 0;
  return 0;
}

oop removeHighestPriorityProcess(oop semaphore) {
  oop best = nonOop;
  int bestPriority = -1;
  for (oop p = slotOf(semaphore, firstLinkX); isProcess(p); p = slotOf(p, nextLinkX)) {
    int pri = priorityOf(p);
    if (best == nonOop || pri > bestPriority) best = p, bestPriority = pri;
  }
  if (best == nonOop) return nil();
  removeFromList(semaphore, best);
  store(best, myListX, nil());
  return best;
}

// ---- Services ---------------------------------------------------------------------

oop highestProcessPriority() { return oopFromInt(numPriorities()); }

// Whether a process above priority [p] may be runnable: false only when
// no run list between p and the bound that getBestRunnableProcess searches
// from holds one, and then the bound comes down to p.  A message from C
// lowers its process's priority back on every return, and with nothing
// above it the switch would only resume the same process.  The bound must
// come down too: a switch served while the process ran raised leaves it at
// the raised priority, and every later return would switch again.
static bool mayRunAbove(int p) {
  oop lists = processLists();
  if (lists == nonOop || objDataPtr(lists) != processListsBase) return true;
  for (int q = currentHighestRunnablePriority; q > p; --q) {
    oop list = processList(q);
    if (list == nonOop || isProcess(slotOf(list, firstLinkX))) return true;
  }
  if (currentHighestRunnablePriority > p) currentHighestRunnablePriority = p;
  return false;
}

// After the raise of a message from C has cleared the switch that the
// last return posted: with nothing else pending the limits go back to the
// page's, else every callback's first send would trap only to find
// nothing to serve.  A post that races with this lowers them again, by its
// own stores or by the second look.
static void putLimitsBackIfNothingPending() {
  if (currentStack == 0 || anyRequestPending()) return;
  stackS *p = stackAt(currentStack);
  setPageLimit(p, p->realLimit);
  setStackLimit(p->realLimit);
  if (!anyRequestPending()) return;
  setPageLimit(p, ~q32(0));
  setStackLimit(~q32(0));
}

oop requestActiveProcessPriority(oop priorityInt) {
  oop active = activeProcess();
  if (!isProcess(active)) return nil();
  oop prev = slotOf(active, priorityX);
  if (!oopIsInt(priorityInt) || oopIntVal(priorityInt) < 1 || oopIntVal(priorityInt) > numPriorities()) return prev;
  store(active, priorityX, priorityInt);
  int to = int(oopIntVal(priorityInt));
  if (oopIsInt(prev) && to < oopIntVal(prev) && mayRunAbove(to)) setRequest(processSwitchRequest);
  // Raised above every ready process, the process would only be resumed
  // again by a pending switch: a message from C raises its priority on
  // every call, and the switch its last return posted for a process it
  // outranks now is posted again when it lowers the priority back.
  if (oopIsInt(prev) && to > oopIntVal(prev) && isRequested(processSwitchRequest) && !mayRunAbove(to)) {
    clearRequest(processSwitchRequest);
    putLimitsBackIfNothingPending();
  }
  return prev;
}

// Bumps a semaphore's excess count, saturating at the SmallInteger maximum.
static void addExcessSignal(oop semaphore) {
  oop n = slotOf(semaphore, excessSignalsX);
  oopInt v = oopIsInt(n) ? oopIntVal(n) : 0;
  if (v < maxSmallInt) objSetSlotNoCheck(semaphore, excessSignalsX, oopFromInt(v + 1));
}

// Takes one excess signal; false when there is none (a negative count is none).
static bool takeExcessSignal(oop semaphore) {
  oop n = slotOf(semaphore, excessSignalsX);
  if (!oopIsInt(n) || oopIntVal(n) <= 0) return false;
  objSetSlotNoCheck(semaphore, excessSignalsX, oopFromInt(oopIntVal(n) - 1));
  return true;
}

// Wakes the best waiter of [semaphore] (it must have one): it becomes
// runnable and its wait primitive answers rather than runs again.
static oop wakeWaiter(oop semaphore) {
  oop w = removeHighestPriorityProcess(semaphore);
  makeRunnable(w);
  convertRestartToReturn(slotOf(w, suspendedContextX));
  return w;
}

static bool outranksActive(oop process) {
  oop active = activeProcess();
  return !isProcess(active) || priorityOf(process) > priorityOf(active);
}

// Whether the scheduler is sound enough to switch: an active process and run lists.
static bool schedulerUsable() { return isProcess(activeProcess()) && numPriorities() > 0; }

// The terminated process's page no longer records a primitive in progress,
// so no frame is built for it.
static void clearPrimitiveInProgress() {
  primFields().primRcvr = 0;
}

// ---- Primitives -------------------------------------------------------------------

static oop signalSemaphore(oop s) {
  if (!isSemaphore(s) || !schedulerUsable()) FAIL_PRIM(primErrInappropriate, 0);
  if (isProcess(slotOf(s, firstLinkX))) {
    oop w = wakeWaiter(s);
    if (outranksActive(w)) {
      commitPrimitive(s);
      processSwitch();
    }
  } else {
    addExcessSignal(s);
  }
  return s;
}

static oop waitOnSemaphore(oop s) {
  if (!isSemaphore(s) || !schedulerUsable()) FAIL_PRIM(primErrInappropriate, 0);
  if (takeExcessSignal(s)) return s;
  oop a = activeProcess();
  appendToList(s, a);
  store(a, myListX, s);
  commitPrimitiveWithRestart(s);
  preemptActiveProcess(false);
}

static oop resumeProcess(oop p) {
  if (!isProcessObject(p) || !schedulerUsable() || priorityOf(p) == 0) FAIL_PRIM(primErrInappropriate, 0);
  if (slotOf(p, myListX) != nil() || isActive(p)) FAIL_PRIM(primErrInappropriate, 0);
  makeRunnable(p);
  if (outranksActive(p)) {
    commitPrimitive(p);
    processSwitch();
  }
  return p;
}

// Suspends (or terminates) [p]; false when suspending a process that is
// already suspended or terminated.
static bool suspendOrTerminateProcess(oop p, bool terminate) {
  if (isActive(p)) {
    if (terminate) clearPrimitiveInProgress();
    else commitPrimitive(p);
    preemptActiveProcess(terminate);
  }
  oop list = slotOf(p, myListX);
  if (list != nil()) {
    store(p, myListX, nil());
    if (isList(list)) removeFromList(list, p);
    return true;
  }
  return terminate;
}

static oop suspendProcess(oop p) {
  if (!isProcessObject(p) || !schedulerUsable()) FAIL_PRIM(primErrInappropriate, 0);
  if (!isActive(p) && slotOf(p, myListX) == nil()) FAIL_PRIM(primErrInappropriate, 0);
  suspendOrTerminateProcess(p, false);
  return p;
}

[[noreturn]] static void terminateActive() {
  clearPrimitiveInProgress();
  preemptActiveProcess(true);
}

// A process that dies inside messages from C first gives their levels up
// (stack/cEntries): the active one all of its own, another one those that
// are the innermost levels; levels of another process's above its own keep
// them pending, and its own are given up as soon as they are innermost.
static oop terminateProcess(oop p) {
  if (!isProcessObject(p) || !schedulerUsable()) FAIL_PRIM(primErrInappropriate, 0);
  giveUpCallbacksOfProcess(p);
  if (isActive(p)) {
    int level = lowestEntryOnChain(CEntryKind::message, stackAt(currentStack)->fp, 0, nil());
    if (level >= 0) abandonLevels(level, terminateActive);
  } else if (slotOf(p, suspendedContextX) != nil()) {
    oop chain = slotOf(p, suspendedContextX);
    int count, level = lowestEntryOnChain(CEntryKind::message, 0, chain, nil(), &count);
    if (level >= 0 && count == cEntriesFrom(level, CEntryKind::message)) {
      suspendOrTerminateProcess(p, true);
      abandonLevelsAnswering(level, p);
    }
    if (level >= 0) lowestEntryOnChain(CEntryKind::message, 0, chain, nil(), nullptr, orphanLevel);
  }
  suspendOrTerminateProcess(p, true);
  return p;
}

static oop changePriority(oop p, oop newPriority) {
  if (!isProcessObject(p) || !schedulerUsable()) FAIL_PRIM(primErrInappropriate, 1);
  if (!oopIsInt(newPriority)) FAIL_PRIM(primErrBadArgument, 1);
  oopInt v = oopIntVal(newPriority);
  if (v < 1 || v > numPriorities()) FAIL_PRIM(primErrIndexOutOfBounds, 1);
  oop active = activeProcess();
  oop prev = slotOf(active, priorityX);
  int activePri = priorityOf(active);
  if (p == active) {
    store(p, priorityX, newPriority);
    if (v < activePri) {
      commitPrimitive(prev);
      processSwitch();
    }
    return prev;
  }
  oop list = slotOf(p, myListX);
  if (list == nil() || isSemaphore(list) || !isList(list)) {
    store(p, priorityX, newPriority);
    return prev;
  }
  store(p, myListX, nil());
  removeFromList(list, p);
  store(p, priorityX, newPriority);
  makeRunnable(p);
  if (v > activePri) {
    commitPrimitive(prev);
    processSwitch();
  }
  return prev;
}

static oop yieldProcess(oop p) {
  if (!isProcessObject(p) || !schedulerUsable() || !isActive(p) || priorityOf(p) == 0) FAIL_PRIM(primErrInappropriate, 0);
  oop list = processList(priorityOf(p));
  if (list == nonOop || !isProcess(slotOf(list, firstLinkX))) return p;
  appendToList(list, p);
  store(p, myListX, list);
  commitPrimitive(p);
  preemptActiveProcess(false);
}

void initProcessPrims() {
  addCPrimitive(85, signalSemaphore, 0);
  addCPrimitive(86, waitOnSemaphore, 0);
  addCPrimitive(87, resumeProcess, 0);
  addCPrimitive(88, suspendProcess, 0);
  addCPrimitive(311, changePriority, 1);
  addCPrimitive(312, terminateProcess, 0);
  addCPrimitive(313, yieldProcess, 0);
}

// ---- Switching --------------------------------------------------------------------

[[noreturn]] static void glueEntry(NativeEntry how) {
  switch (how) {
  case NativeEntry::inToNcode: inToNcode();
  case NativeEntry::inToNcodePopResult: inToNcodePopResult();
  case NativeEntry::backToNcode: backToNcode();
  }
  abort();
}
HOST_PRIVATE void (*processEnterNative)(NativeEntry) = glueEntry;

[[noreturn]] static void enterNative(NativeEntry how) {
  processEnterNative(how);
  abort();  // the re-entry routines never return
}

bool objIsSemaphore(oop o) { return isSemaphore(o); }

bool asynchSignal(oop semaphore) {
  if (!isSemaphore(semaphore)) return false;
  if (isProcess(slotOf(semaphore, firstLinkX))) {
    oop w = wakeWaiter(semaphore);
    if (outranksActive(w)) setRequest(processSwitchRequest);
  } else {
    addExcessSignal(semaphore);
  }
  return true;
}

void wakeWaitersToRetry(oop semaphore) {
  if (!isSemaphore(semaphore)) return;
  while (isProcess(slotOf(semaphore, firstLinkX))) {
    oop w = removeHighestPriorityProcess(semaphore);
    makeRunnable(w);
    if (outranksActive(w)) setRequest(processSwitchRequest);
  }
}

void processSwitch() {
  oop a = activeProcess();
  int p = priorityOf(a);
  oop list = processList(p);
  vmDeepAssert(1, isProcess(a) && !processIsRunnable(a));
  if (list != nonOop) {
    if (p > currentHighestRunnablePriority) currentHighestRunnablePriority = p;
    if (slotOf(list, firstLinkX) == nil()) store(list, lastLinkX, a);
    else store(a, nextLinkX, slotOf(list, firstLinkX));
    store(list, firstLinkX, a);
    store(a, myListX, list);
  }
  preemptActiveProcess(false);
}

// Served from the program's start, before any test or start-up step runs.
[[maybe_unused]] static const bool switchServed = (setRequestServer(ProcessSwitchRequest, processSwitch), true);

namespace {

constexpr int mostWakeSources = 16;
WakeSource wakeSources[mostWakeSources];
int wakeSourceCount;

// Whether anything could still make a process runnable while none is: a
// request on its way, a descriptor that may become ready (the display's
// among them), a poll handler of C code, or a source a module added.
bool somethingMayWake() {
  if (anyAsyncRequests() || anyDescriptorWatched() || userPollHandler) return true;
  for (int i = 0; i < wakeSourceCount; i++)
    if (wakeSources[i]()) return true;
  return false;
}

}  // namespace

bool waitedOnBelowWatchers(oop semaphore) {
  if (!isSemaphore(semaphore)) return false;
  int watchers = numPriorities();
  // A list a program made circular is taken to hold one.
  long steps = 0;
  for (oop p = slotOf(semaphore, firstLinkX); isProcess(p); p = slotOf(p, nextLinkX))
    if (priorityOf(p) < watchers || ++steps > (1L << 20)) return true;
  return false;
}

void addWakeSource(WakeSource mayWake) {
  for (int i = 0; i < wakeSourceCount; i++)
    if (wakeSources[i] == mayWake) return;
  vmAssert(wakeSourceCount < mostWakeSources);
  if (wakeSourceCount < mostWakeSources) wakeSources[wakeSourceCount++] = mayWake;
}

void preemptActiveProcess(bool terminateWithExtremePrejudice) {
  oop a = activeProcess();
  oop ctx = terminateWithExtremePrejudice ? nil() : suspendTopContext();
  if (isProcess(a)) store(a, suspendedContextX, ctx);
  oop b;
  while ((b = getBestRunnableProcess()) == 0) {
    if (scheduler() != nonOop) store(scheduler(), activeProcessX, nil());
    setCurrentStack(0);
    // Every process has ended or waits for a signal that nothing can send:
    // idling would wait for ever.
    if (!somethingMayWake())
      doReportError("no process can run: every process has ended or waits for a signal that nothing can send",
                    errBlameUser | errFatal, nullptr, 0);
    if (!isRequested(threadedCallRequest) && !zemOptionSet(zem_neverBlockWhenIdle)) pdBlockUntilEvent();
    handleAsyncRequests();
  }
  clearRequest(processSwitchRequest);
  store(scheduler(), activeProcessX, b);
  vmAssert(slotOf(b, myListX) == nil() && activeProcess() == b);
  ctx = slotOf(b, suspendedContextX);
  store(b, suspendedContextX, nil());
  resumeContext(ctx);
  enterNative(NativeEntry::backToNcode);
}

bool waitOnCalloutSemaphore(oop semaphore, oop result) {
  if (zemOptionSet(zem_traceThreadedCallouts)) {
    oop n = isSemaphore(semaphore) ? slotOf(semaphore, excessSignalsX) : oopFromInt(0);
    fprintf(pdDebugLog(0), "waitOnCalloutSemaphore %lx sigs: %d %s\n", (unsigned long)semaphore,
            oopIsInt(n) ? int(oopIntVal(n)) : 0, className(result));
  }
  if (!isSemaphore(semaphore) || takeExcessSignal(semaphore)) return false;
  oop a = activeProcess();
  vmDeepAssert(1, !objOnList(semaphore, a));
  appendToList(semaphore, a);
  store(a, myListX, semaphore);
  commitPrimitiveWithRestart(result);
  preemptActiveProcess(false);
}

// A snapshot context: its method starts with the method-primitive bytecode
// and it stands right after it.
static bool isSnapshotContext(oop ctx) {
  if (!oopIsObj(ctx) || !objHasPtrs(ctx) || objOopDataSlots(ctx) < contextSlots) return false;
  if (objSlot(ctx, ctxPc) != oopFromInt(4)) return false;
  oop method = objSlot(ctx, ctxMethod);
  if (!hasSlots(method, 1)) return false;
  oop bytes = objSlot(method, 0);
  q32 first;
  if (oopIsImm(bytes)) {
    first = bytes >> 24;
  } else {
    if (!oopIsObj(bytes) || objHasPtrs(bytes) || objByteDataSize(bytes) < 5) return false;
    const q8 *b = objBytePtr(bytes);
    first = b[0] < 0x80 ? b[1] : b[4];
  }
  return first == 254;
}

// The object on top of a stable context's operand stack (its receiver when
// the stack is empty).
static oop stableTopOfStack(oop ctx) {
  oop sp = objSlot(ctx, ctxStackp), a = objSlot(ctx, ctxStacka);
  if (!oopIsInt(sp) || oopIntVal(sp) <= 0 || !oopIsObj(a) || objOopDataSlots(a) < q32(oopIntVal(sp)))
    return objSlot(ctx, ctxReceiver);
  return objSlot(a, q32(oopIntVal(sp) - 1));
}

void rebootSystem() {
  oop s = scheduler();
  oop a = activeProcess();
  if (s != nonOop && !isProcess(a)) {
    a = getBestRunnableProcess();
    if (a) store(s, activeProcessX, a);
  }
  oop ctx = s != nonOop && a && isProcess(a) ? slotOf(a, suspendedContextX) : nil();
  if (ctx == nil() || !isContextShaped(ctx)) {
    reportErrorHere("Image has no processes ready to be activated.", 0xB400);
    abort();
  }
  store(a, suspendedContextX, nil());
  if (isSnapshotContext(ctx) && isContextShaped(objSlot(ctx, ctxSender))) {
    resumeContext(objSlot(ctx, ctxSender));
    oop answer = stableTopOfStack(ctx);
    store(ctx, ctxSender, nil());
    objSetSlotNoCheck(ctx, ctxPc, oopFromInt(-oopInt(nMethodCannotResumeEntry)));
    stackS *stk = stackAt(currentStack);
    stk->sp -= 4;
    *pageWord(stk->sp, 0) = answer;
    enterNative(NativeEntry::inToNcodePopResult);
  }
  resumeContext(ctx);
  enterNative(NativeEntry::inToNcode);
}
