// Process lists, priorities, semaphores, the process primitives and the
// switch.  Each operation checks what it reads of the scheduler's objects
// first (stack/schedulerChecks): a primitive whose receiver, lists or
// scheduler a program broke fails before its first store with a text that
// names the broken field; the same fault met where nothing can fail (a
// switch the engine makes) ends the engine with that text.  A process that
// ends gives up its entries from C (stack/cEntries): the levels of its
// messages, and what its threaded calls and callbacks do for it.
#include "stack/processes.h"

#include "ext/exError.h"
#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTrusted.h"
#include "plat/unxGui.h"
#include "plat/unxIO.h"
#include "stack/cEntries.h"
#include "stack/contexts.h"
#include "stack/dumps.h"
#include "stack/flavour.h"
#include "stack/frames.h"
#include "stack/glue.h"
#include "stack/primCall.h"
#include "stack/requests.h"
#include "stack/schedulerChecks.h"
#include "stack/stackZone.h"
#include "stack/unwind.h"
#include "stack/zemOptions.h"
#include "tran/nmPrimTable.h"
#include "tran/tServices.h"

#include <cstdio>
#include <cstdlib>

int currentHighestRunnablePriority = 0;
q32 processListsBase = 0;

static oop slotOf(oop o, q32 i) { return objSlot(o, i); }
static void store(oop o, q32 i, oop v) { objStoreSlot(o, i, v); }
static oop nil() { return nilOop(); }

// ---- The order of long lists of waiters --------------------------------------------
// A signal wakes the waiter of highest priority, the first among equals,
// which a walk of the whole chain finds; waking the waiters of a long list
// one signal at a time would walk it once for each.  So of the few
// Semaphores whose lists a walk found long, the scheduler keeps where the
// next such waiter is searched from: the highest priority P any waiter
// has, and a link C up to which (itself included) every waiter has a
// priority below P, nil to search from the first.  The search goes on
// from C, every link it passes checked as a walk checks it, so that it
// passes each link once at each priority; a list with no waiter of P left
// is walked whole again.  What is kept holds while the list's ends are as
// the scheduler left them and the trusted gate was asked no change
// (instVarAt:put:, the C API's stores, exchanges, class changes): waits
// and wakes keep it, suspensions and priority changes of waiters drop it.
// A program's own method that rewires a waiting process (Link>>nextLink:)
// or stores its priority is not seen, and the waiters are then woken as
// the list was: the links met are checked all the same, and one of a
// priority above P, found out, has the list walked whole.

namespace {
constexpr int knownLists = 4;   // lists whose order is kept at once
constexpr q32 longList = 16;    // waiters a walk counts before it keeps the list's order
// Each list's oops, in a private Array of the registry (the collectors
// keep them right): the Semaphore, its ends as left, and C.
enum KnownSlot : q32 { knownSemR, knownFirstR, knownLastR, knownFromR, knownSlots };
struct KnownOrder {
  bool holds;
  q32 gateAsked;  // trustedGateAsked when the list was last as the scheduler left it
  int top;        // P
};
KnownOrder known[knownLists];
int knownX = -1, nextKnown;

oop knownTable() {
  if (knownX < numGuaranteedIndices || knownX > maxValidSysOopX()) return nonOop;
  oop t = sysOop(knownX);
  return hasSlots(t, knownLists * knownSlots) ? t : nonOop;
}

oop &knownSlot(oop t, int i, KnownSlot k) { return objOopPtr(t)[q32(i) * knownSlots + k]; }

void forgetKnown(oop t, int i) {
  known[i].holds = false;
  for (q32 k = 0; k < knownSlots; ++k) knownSlot(t, i, KnownSlot(k)) = nilOop();
}

// Records [sem]'s ends as the scheduler leaves them.
void noteEnds(oop t, int i, oop sem) {
  objStoreSlot(t, q32(i) * knownSlots + knownFirstR, objSlot(sem, firstLinkX));
  objStoreSlot(t, q32(i) * knownSlots + knownLastR, objSlot(sem, lastLinkX));
  known[i].gateAsked = trustedGateAsked;
}

void setFrom(oop t, int i, oop from) { objStoreSlot(t, q32(i) * knownSlots + knownFromR, from); }

// The entry that keeps [sem]'s order, -1 for none: one that is [sem]'s,
// with its ends as the scheduler left them and the gate asked nothing since.
int knownEntryOf(oop t, oop sem) {
  if (t == nonOop) return -1;
  for (int i = 0; i < knownLists; ++i) {
    if (!known[i].holds || knownSlot(t, i, knownSemR) != sem) continue;
    if (known[i].gateAsked == trustedGateAsked && knownSlot(t, i, knownFirstR) == objSlot(sem, firstLinkX) &&
        knownSlot(t, i, knownLastR) == objSlot(sem, lastLinkX))
      return i;
    forgetKnown(t, i);
  }
  return -1;
}

// Keeps [sem]'s order from a walk of its [count] waiters ([top] the
// highest priority), searched from its first; -1 when it is not kept.
int keepOrder(oop sem, q32 count, int top) {
  oop t = knownTable();
  if (t == nonOop && count >= longList) {
    t = allocVSObj(sysOop(arrayClassX), knownLists * knownSlots);
    if (t == nonOop || (knownX = registerNewPrivateSysOop(t)) < 0) return -1;
  }
  int i = knownEntryOf(t, sem);
  if (i < 0 && count < longList) return -1;
  if (i < 0) {
    i = nextKnown;
    nextKnown = (nextKnown + 1) % knownLists;
    objStoreSlot(t, q32(i) * knownSlots + knownSemR, sem);
  }
  setFrom(t, i, nilOop());
  known[i].holds = true;
  known[i].top = top;
  noteEnds(t, i, sem);
  return i;
}

// Drops what is kept of [sem]'s order: a waiter left it otherwise than
// woken, or changed its priority.
void forgetOrder(oop sem) {
  oop t = knownTable();
  if (int i = knownEntryOf(t, sem); i >= 0) forgetKnown(t, i);
}
}  // namespace

// A waiter, and the link before it on its list (nonOop: it is the first).
struct Waiter {
  oop w, before;
};

// ---- List operations --------------------------------------------------------------
// Callers check the lists first (listFault, chainFault): these only store.

static void appendToList(oop list, oop process) {
  vmAssert(slotOf(list, lastLinkX) != process);
  store(process, nextLinkX, nil());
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

// Takes [link] off [list], whose chain chainFault found sound; nothing
// changes when [link] is not on it.
static void unlink(oop list, oop link) {
  oop last = slotOf(list, lastLinkX);
  if (slotOf(list, firstLinkX) == link) {
    removeFirstFromList(list);
    return;
  }
  oop q = slotOf(list, firstLinkX);
  while (q != last && slotOf(q, nextLinkX) != link) q = slotOf(q, nextLinkX);
  if (q == last) return;
  if (last == link) store(list, lastLinkX, q);
  store(q, nextLinkX, slotOf(link, nextLinkX));
  store(link, nextLinkX, nil());
}

// A list whose chain a program broke is left as it is.
void removeFromList(oop list, oop link) {
  Sched s = readClasses();
  if (!isProcess(s, link) || chainFault(s, list, {"the list", 0}, [](oop, oop) { return false; })) return;
  forgetOrder(list);
  unlink(list, link);
}

bool objOnList(oop list, oop obj) {
  bool found = false;
  chainFault(readClasses(), list, {"the list", 0}, [&](oop p, oop) { return found = p == obj; });
  return found;
}

static void appendWaiterTo(const Sched &s, oop semaphore, oop process) {
  oop t = knownTable();
  int i = knownEntryOf(t, semaphore);
  oop last = slotOf(semaphore, lastLinkX);
  appendToList(semaphore, process);
  store(process, myListX, semaphore);
  if (i < 0) return;
  // A waiter above every other is the one to search for, after the others.
  if (int p = priorityOf(s, process); p > known[i].top) {
    known[i].top = p;
    setFrom(t, i, last);
  }
  noteEnds(t, i, semaphore);
}

bool appendWaiter(oop semaphore, oop process) {
  Sched s = readScheduler();
  if (!isSemaphoreKind(semaphore) || semaphoreFault(s, semaphore, {"the Semaphore", 0}) || !isProcess(s, process))
    return false;
  appendWaiterTo(s, semaphore, process);
  return true;
}

// Puts a process that is not active at the end of its priority's run list
// (runnableFault found nothing).
static void makeRunnable(const Sched &s, oop process) {
  int p = priorityOf(s, process);
  oop list = checkedRunList(s, p);
  vmDeepAssert(1, !processIsRunnable(process));
  if (p > currentHighestRunnablePriority) currentHighestRunnablePriority = p;
  appendToList(list, process);
  store(process, myListX, list);
}

bool processIsRunnable(oop process) {
  oop list = slotOf(process, myListX);
  bool runnable = list != nil() && !isSemaphoreKind(list);
  if constexpr (checksBuilt) {
    if (assertsOn) {
      Sched s = readScheduler();
      int onLists = 0;
      for (int p = 1; p <= s.n; ++p)
        if (processList(s, p) != nonOop && objOnList(processList(s, p), process)) ++onLists;
      vmAssert(onLists == (runnable ? 1 : 0));
      vmAssert(!runnable || (list == processList(s, priorityOf(s, process)) && objOnList(list, process)));
    }
  }
  return runnable;
}

// A process taken from its run list that cannot run: a program replaced its
// suspendedContext by something that is no context.
static void reportUnrunnable(oop ctx) {
  char text[200];
  snprintf(text, sizeof text, "a process is dropped from its run list: its suspendedContext is %s, not a context",
           described(ctx));
  doReportError(text, errBlameUser | errError, nullptr, 0);
}

// The best runnable process, taken off its run list.  With [looked], the
// caller checked the run lists this first looks at (nextProcessFault, and
// each list it has put a process on since), and no program ran since.
static oop bestRunnable(const Sched &s, bool looked) {
  if (s.n == 0) return 0;
  q32 base = objDataPtr(s.lists);
  if (base != processListsBase) {
    looked = false;  // moved since: the search starts at N, above what was checked
    currentHighestRunnablePriority = s.n;
    processListsBase = base;
  }
  for (int p = searchBound(s); p >= 1; --p) {
    for (bool firstLook = true;; firstLook = false) {
      if (!(looked && firstLook))
        if (Fault f = runListFault(s, p)) schedulerDestroyed(f);
      oop list = checkedRunList(s, p);
      if (slotOf(list, firstLinkX) == nil()) break;
      oop first = removeFirstFromList(list);
      store(first, myListX, nil());
      oop ctx = slotOf(first, suspendedContextX);
      if (isContextShaped(ctx)) {
        currentHighestRunnablePriority = p;
        return first;
      }
      if (ctx != nil()) reportUnrunnable(ctx);
      giveUpCallbacksOfProcess(first);
    }
  }
  currentHighestRunnablePriority = 0;
  return 0;
}

oop getBestRunnableProcess() { return bestRunnable(readScheduler(), false); }

oop activeProcess() { return readProcessor().active; }

// Why the waiter of highest priority of [semaphore] (the first among
// equals) cannot be found: what is broken in its links.  The waiter goes
// into [found], its w nonOop when the Semaphore has none or on a fault.
static Fault bestWaiterFault(const Sched &s, oop semaphore, ListName name, Waiter *found) {
  *found = {nonOop, nonOop};
  if (Fault f = listFault(s, semaphore, name)) return f;
  oop t = knownTable();
  if (int i = knownEntryOf(t, semaphore); i >= 0) {
    int top = known[i].top;
    bool above = false;
    oop from = knownSlot(t, i, knownFromR);
    Fault f = linksFault(s, semaphore, name, from == nil() ? nonOop : from, [&](oop p, oop before) {
      int pri = priorityOf(s, p);
      if (pri == top) *found = {p, before};
      above = pri > top;
      return pri >= top;
    });
    if (f) *found = {nonOop, nonOop};
    if (f || found->w != nonOop) return f;
    // None of the priority P is left, or the program set one above it.
    if (above) forgetKnown(t, i);
  }
  int best = -1;
  q32 count = 0;
  Fault f = linksFault(s, semaphore, name, nonOop, [&](oop p, oop before) {
    int pri = priorityOf(s, p);
    if (pri > best) *found = {p, before}, best = pri;
    ++count;
    return false;
  });
  if (f) *found = {nonOop, nonOop};
  else if (count > 0) keepOrder(semaphore, count, best);
  return f;
}

// Takes the waiter [found] of [semaphore] off its list, the link before it
// known: the search for the next one goes on from there.
static void takeWaiter(oop semaphore, const Waiter &found) {
  oop t = knownTable();
  int i = knownEntryOf(t, semaphore);
  if (found.before == nonOop) {
    removeFirstFromList(semaphore);
  } else {
    if (slotOf(semaphore, lastLinkX) == found.w) store(semaphore, lastLinkX, found.before);
    store(found.before, nextLinkX, slotOf(found.w, nextLinkX));
    store(found.w, nextLinkX, nil());
  }
  store(found.w, myListX, nil());
  if (i < 0) return;
  if (slotOf(semaphore, firstLinkX) == nil()) return forgetKnown(t, i);
  setFrom(t, i, found.before == nonOop ? nil() : found.before);
  noteEnds(t, i, semaphore);
}

oop removeHighestPriorityProcess(oop semaphore) {
  Waiter best;
  if (bestWaiterFault(readScheduler(), semaphore, {"the Semaphore", 0}, &best) || best.w == nonOop) return nil();
  takeWaiter(semaphore, best);
  return best.w;
}

static void activate(const Sched &s, oop process) {
  if (s.processor != nonOop) store(s.processor, activeProcessX, process);
  if (process != nil()) recordActive(process);
}

void makeProcessActive(oop process) { activate(readScheduler(), process); }

// ---- Services ---------------------------------------------------------------------

oop highestProcessPriority() { return oopFromInt(readProcessor().n); }

// Whether a process above priority [p] may be runnable: false only when
// no run list between p and the bound that getBestRunnableProcess searches
// from holds one, and then the bound comes down to p.  A message from C
// lowers its process's priority back on every return, and with nothing
// above it the switch would only resume the same process.  The bound must
// come down too: a switch served while the process ran raised leaves it at
// the raised priority, and every later return would switch again.
static bool mayRunAbove(const Sched &s, int p) {
  if (s.n == 0 || objDataPtr(s.lists) != processListsBase) return true;
  for (int q = currentHighestRunnablePriority; q > p; --q) {
    oop list = processList(s, q);
    if (list == nonOop || isProcess(s, slotOf(list, firstLinkX))) return true;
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
  Sched s = readScheduler();
  oop active = s.active;
  if (!isProcess(s, active)) return nil();
  oop prev = slotOf(active, priorityX);
  if (!oopIsInt(priorityInt) || oopIntVal(priorityInt) < 1 || oopIntVal(priorityInt) > s.n) return prev;
  store(active, priorityX, priorityInt);
  int to = int(oopIntVal(priorityInt));
  if (oopIsInt(prev) && to < oopIntVal(prev) && mayRunAbove(s, to)) setRequest(processSwitchRequest);
  // Raised above every ready process, the process would only be resumed
  // again by a pending switch: a message from C raises its priority on
  // every call, and the switch its last return posted for a process it
  // outranks now is posted again when it lowers the priority back.
  if (oopIsInt(prev) && to > oopIntVal(prev) && isRequested(processSwitchRequest) && !mayRunAbove(s, to)) {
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

// Why the best waiter of [semaphore] cannot be woken, the waiter (nonOop
// for none) in [w]: the Semaphore's links, or the waiter's priority, run
// list or context.
static Fault wakeFault(const Sched &s, oop semaphore, ListName name, Waiter *w) {
  if (Fault f = bestWaiterFault(s, semaphore, name, w); f || w->w == nonOop) return f;
  if (Fault g = runnableFault(s, w->w, "the waiting process")) return g;
  return contextFault(w->w, "the waiting process");
}

// Wakes [w], the best waiter of [semaphore] as wakeFault found it: it
// becomes runnable and, with [answer], its wait primitive answers rather
// than runs again.
static void wake(const Sched &s, oop semaphore, const Waiter &w, bool answer) {
  takeWaiter(semaphore, w);
  makeRunnable(s, w.w);
  if (answer) convertRestartToReturn(slotOf(w.w, suspendedContextX));
}

static bool outranksActive(const Sched &s, oop process) {
  return !isProcess(s, s.active) || priorityOf(s, process) > priorityOf(s, s.active);
}

// The terminated process's page no longer records a primitive in progress,
// so no frame is built for it.
static void clearPrimitiveInProgress() {
  primFields().primRcvr = 0;
}

// ---- Primitives -------------------------------------------------------------------
// A primitive checks everything it will store into, and the scheduler when
// it will switch, before its first store: a fault fails it with error-table
// entry 0 carrying the fault's text, which the kernel's method reports.

#define FAIL_ON(check, numA) \
  if (Fault f_ = (check)) FAIL_PRIM_TEXT(f_, numA)

[[noreturn]] static void switchToBest(const Sched &s);
[[noreturn]] static void preempt(Sched s, bool terminate);

static oop signalSemaphore(oop sem) {
  if (!isSemaphoreKind(sem)) FAIL_PRIM(primErrInappropriate, 0);
  Sched s = readScheduler();
  FAIL_ON(countFault(sem, {"this Semaphore", 0}), 0);
  Waiter w;
  FAIL_ON(wakeFault(s, sem, {"this Semaphore", 0}, &w), 0);
  if (w.w == nonOop) {
    addExcessSignal(sem);
    return sem;
  }
  bool switches = outranksActive(s, w.w);
  if (switches) FAIL_ON(switchFault(s), 0);
  wake(s, sem, w, true);
  if (switches) {
    commitPrimitive(sem);
    switchToBest(s);
  }
  return sem;
}

static oop waitOnSemaphore(oop sem) {
  if (!isSemaphoreKind(sem)) FAIL_PRIM(primErrInappropriate, 0);
  Sched s = readScheduler();
  FAIL_ON(semaphoreFault(s, sem, {"this Semaphore", 0}), 0);
  if (takeExcessSignal(sem)) return sem;
  FAIL_ON(switchFault(s, true), 0);
  appendWaiterTo(s, sem, s.active);
  commitPrimitiveWithRestart(sem);
  preempt(s, false);
}

static oop resumeProcess(oop p) {
  Sched s = readScheduler();
  if (!isProcess(s, p) || slotOf(p, myListX) != nil() || p == s.active) FAIL_PRIM(primErrInappropriate, 0);
  FAIL_ON(runnableFault(s, p, "this process"), 0);
  FAIL_ON(contextFault(p, "this process"), 0);
  bool switches = outranksActive(s, p);
  if (switches) FAIL_ON(switchFault(s), 0);
  makeRunnable(s, p);
  if (switches) {
    commitPrimitive(p);
    switchToBest(s);
  }
  return p;
}

// Suspends (or terminates) [p], which suspendFault found sound; false when
// suspending a process that is already suspended or terminated.
static bool suspendOrTerminateProcess(oop p, bool terminate) {
  if (p == activeProcess()) {
    if (terminate) clearPrimitiveInProgress();
    else commitPrimitive(p);
    preemptActiveProcess(terminate);
  }
  oop list = slotOf(p, myListX);
  if (list != nil()) {
    forgetOrder(list);
    store(p, myListX, nil());
    unlink(list, p);
    return true;
  }
  return terminate;
}

static oop suspendProcess(oop p) {
  Sched s = readScheduler();
  if (!isProcess(s, p) || (p != s.active && slotOf(p, myListX) == nil())) FAIL_PRIM(primErrInappropriate, 0);
  FAIL_ON(suspendFault(s, p), 0);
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
  Sched s = readScheduler();
  if (!isProcess(s, p)) FAIL_PRIM(primErrInappropriate, 0);
  FAIL_ON(suspendFault(s, p), 0);
  giveUpCallbacksOfProcess(p);
  if (p == s.active) {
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
  Sched s = readScheduler();
  if (!isProcess(s, p)) FAIL_PRIM(primErrInappropriate, 1);
  FAIL_ON(schedulerFault(s), 1);
  if (!oopIsInt(newPriority)) FAIL_PRIM(primErrBadArgument, 1);
  oopInt v = oopIntVal(newPriority);
  if (v < 1 || v > s.n) FAIL_PRIM(primErrIndexOutOfBounds, 1);
  oop prev = slotOf(s.active, priorityX);
  int activePri = priorityOf(s, s.active);
  if (p == s.active) {
    if (v < activePri) FAIL_ON(nextProcessFault(s), 1);
    store(p, priorityX, newPriority);
    if (v < activePri) {
      commitPrimitive(prev);
      switchToBest(s);
    }
    return prev;
  }
  oop list = slotOf(p, myListX);
  if (list == nil() || isSemaphoreKind(list)) {
    if (list != nil()) forgetOrder(list);
    store(p, priorityX, newPriority);
    return prev;
  }
  FAIL_ON(leaveFault(s, p), 1);
  FAIL_ON(runListFault(s, int(v)), 1);
  if (v > activePri) FAIL_ON(nextProcessFault(s), 1);
  store(p, myListX, nil());
  unlink(list, p);
  store(p, priorityX, newPriority);
  makeRunnable(s, p);
  if (v > activePri) {
    commitPrimitive(prev);
    switchToBest(s);
  }
  return prev;
}

static oop yieldProcess(oop p) {
  Sched s = readScheduler();
  if (!isProcess(s, p)) FAIL_PRIM(primErrInappropriate, 0);
  FAIL_ON(switchFault(s), 0);
  if (p != s.active) FAIL_PRIM(primErrInappropriate, 0);
  oop list = processList(s, priorityOf(s, p));
  if (slotOf(list, firstLinkX) == nil()) return p;
  appendToList(list, p);
  store(p, myListX, list);
  commitPrimitive(p);
  preempt(s, false);
}

#undef FAIL_ON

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

// A signal from the engine that a program's damage makes it lose.
static void reportLostSignal(Fault f) {
  char text[400];
  snprintf(text, sizeof text, "a signal the engine sends is lost: %s", f);
  doReportError(text, errBlameUser | errError, nullptr, 0);
}

bool asynchSignal(oop semaphore) {
  if (!isSemaphoreKind(semaphore)) return false;
  Sched s = readScheduler();
  Waiter w{nonOop, nonOop};
  Fault f = countFault(semaphore, {"the Semaphore", 0});
  if (!f) f = wakeFault(s, semaphore, {"the Semaphore", 0}, &w);
  if (f) {
    reportLostSignal(f);
    return false;
  }
  if (w.w == nonOop) {
    addExcessSignal(semaphore);
    return true;
  }
  wake(s, semaphore, w, true);
  if (outranksActive(s, w.w)) setRequest(processSwitchRequest);
  return true;
}

void wakeWaitersToRetry(oop semaphore) {
  if (!isSemaphoreKind(semaphore)) return;
  Sched s = readScheduler();
  Waiter w;
  while (!wakeFault(s, semaphore, {"the Semaphore", 0}, &w) && w.w != nonOop) {
    wake(s, semaphore, w, false);
    if (outranksActive(s, w.w)) setRequest(processSwitchRequest);
  }
}

// Puts the active process first on its run list and runs the best process
// (switchFault found nothing).
static void switchToBest(const Sched &s) {
  oop a = s.active;
  int p = priorityOf(s, a);
  oop list = processList(s, p);
  vmDeepAssert(1, isProcess(s, a) && !processIsRunnable(a));
  if (p > currentHighestRunnablePriority) currentHighestRunnablePriority = p;
  if (slotOf(list, firstLinkX) == nil()) {
    store(a, nextLinkX, nil());
    store(list, lastLinkX, a);
  } else {
    store(a, nextLinkX, slotOf(list, firstLinkX));
  }
  store(list, firstLinkX, a);
  store(a, myListX, list);
  preempt(s, false);
}

void processSwitch() {
  Sched s = readScheduler();
  if (Fault f = switchFault(s)) schedulerDestroyed(f);
  switchToBest(s);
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
  if (!isSemaphoreKind(semaphore)) return false;
  Sched s = readScheduler();
  bool below = false;
  // A chain a program broke (a loop, say) is taken to hold one.
  if (chainFault(s, semaphore, {"the Semaphore", 0}, [&](oop p, oop) { return below = priorityOf(s, p) < s.n; }))
    return true;
  return below;
}

void addWakeSource(WakeSource mayWake) {
  for (int i = 0; i < wakeSourceCount; i++)
    if (wakeSources[i] == mayWake) return;
  vmAssert(wakeSourceCount < mostWakeSources);
  if (wakeSourceCount < mostWakeSources) wakeSources[wakeSourceCount++] = mayWake;
}

// The switch itself, with [s] read since the running process last ran
// and the run lists checked (switchFault).
static void preempt(Sched s, bool terminate) {
  oop ctx = terminate ? nil() : suspendTopContext();
  if (hasSlots(s.active, processSlots)) store(s.active, suspendedContextX, ctx);
  for (;;) {
    oop b = bestRunnable(s, true);
    if (b == 0) {
      activate(s, nil());
      setCurrentStack(0);
      // Every process has ended or waits for a signal that nothing can send:
      // idling would wait for ever.
      if (!somethingMayWake())
        doReportError("no process can run: every process has ended or waits for a signal that nothing can send",
                      errBlameUser | errFatal, nullptr, 0);
      if (!isRequested(threadedCallRequest) && !zemOptionSet(zem_neverBlockWhenIdle)) pdBlockUntilEvent();
      handleAsyncRequests();
      s = readScheduler();  // the requests' servers may have collected
      continue;
    }
    clearRequest(processSwitchRequest);
    activate(s, b);
    vmAssert(slotOf(b, myListX) == nil() && activeProcess() == b);
    ctx = slotOf(b, suspendedContextX);
    store(b, suspendedContextX, nil());
    if (resumeContext(ctx)) enterNative(NativeEntry::backToNcode);
    // A context that cannot be resumed at all was reported: the process is dropped.
    giveUpCallbacksOfProcess(b);
  }
}

void preemptActiveProcess(bool terminateWithExtremePrejudice) {
  Sched s = readScheduler();
  if (Fault f = switchFault(s, true)) schedulerDestroyed(f);
  preempt(s, terminateWithExtremePrejudice);
}

bool waitOnCalloutSemaphore(oop semaphore, oop result) {
  if (zemOptionSet(zem_traceThreadedCallouts)) {
    oop n = isSemaphoreKind(semaphore) ? slotOf(semaphore, excessSignalsX) : oopFromInt(0);
    fprintf(pdDebugLog(0), "waitOnCalloutSemaphore %lx sigs: %d %s\n", (unsigned long)semaphore,
            oopIsInt(n) ? int(oopIntVal(n)) : 0, className(result));
  }
  if (!objIsSemaphore(semaphore) || takeExcessSignal(semaphore)) return false;
  Sched s = readScheduler();
  vmDeepAssert(1, !objOnList(semaphore, s.active));
  // The call-out committed already: a scheduler it cannot wait in is past failing it.
  if (Fault f = switchFault(s, true)) schedulerDestroyed(f);
  appendWaiterTo(s, semaphore, s.active);
  commitPrimitiveWithRestart(result);
  preempt(s, false);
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

// The fatal report of an image with nothing to resume, naming why.
[[noreturn]] static void noProcessToActivate(Fault why) {
  char text[400];
  snprintf(text, sizeof text, "Image has no processes ready to be activated.\n%s", why);
  doReportError(text, 0xB400 | errBlameUser, nullptr, 0);
  abort();
}

void rebootSystem() {
  Sched s = readScheduler();
  if (Fault f = runListsFault(s)) noProcessToActivate(f);
  oop a = s.active;
  if (!isProcess(s, a)) {
    a = getBestRunnableProcess();
    if (!a)
      noProcessToActivate(fault("the activeProcess of Processor is %s, and no run list holds a process to run",
                                described(s.active)));
  }
  makeProcessActive(a);
  oop ctx = slotOf(a, suspendedContextX);
  if (ctx == nil()) noProcessToActivate("the suspendedContext of the active process is nil");
  if (Fault f = contextFault(a, "the active process")) noProcessToActivate(f);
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
  if (!resumeContext(ctx)) noProcessToActivate("the suspendedContext of the active process cannot be resumed");
  enterNative(NativeEntry::inToNcode);
}
