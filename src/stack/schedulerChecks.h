// The scheduler's checks (stack/processes runs on them alone).  Every object
// the scheduler reads comes from the image, and a program may store anything
// into it, so each is checked before use: a process is a kind of the
// Process class, a list's ends agree and are processes linked on it, a
// priority is a SmallInteger from 1 to the number of run lists.  A check
// answers a Fault: what the program broke in an object the scheduler was
// about to use, field first ("the lastLink of this Semaphore is a String,
// not a Process"), or nullptr when the object is sound; the text lives
// until the next fault is made.  The checks a switch makes on every run
// are inline here; the texts are made off the common path.
#pragma once
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTypes.h"
#include "prim/prUserApi.h"
#include "stack/flavour.h"
#include "stack/processes.h"

inline bool hasSlots(oop o, q32 slots) { return oopIsObj(o) && objHasPtrs(o) && objOopDataSlots(o) >= slots; }

// ---- The view -------------------------------------------------------------------
// The scheduler's objects as one operation reads them, once: Processor,
// its run-list Array (element p - 1 the run list of priority p) and size N,
// its active process, and the Process and LinkedList classes, which the
// registry does not name.  Every entry into the scheduler reads it afresh:
// a program may have changed any of them since, and a collection moved them.
struct Sched {
  oop processor;  // nonOop when registry slot 3 has no scheduler's slots
  oop lists;      // nonOop when Processor holds no run-list Array
  int n;          // N, 0 without run lists
  oop active;     // Processor's activeProcess, nonOop without Processor
  oop lastActive;  // the process the engine made active last, nonOop before the first
  oop processClass, listClass;  // nonOop when not found
};

// The view's Processor part alone: what the active process and N are read
// from (a message from C and a threaded call ask for them on every call).
Sched readProcessor();
Sched readScheduler();
// The view with the two classes alone, all a check of one list's links
// reads: no Processor.
Sched readClasses();
// Records [process] as made active in the engine's own record of the
// scheduler, which the view reads the classes and the last active process from.
void recordActive(oop process);

// An instance of [cls] itself passes at a compare of its class word, an
// instance of a subclass by a walk up from its class.
inline bool isKindWithSlots(oop o, oop cls, q32 slots) {
  if (!hasSlots(o, slots)) return false;
  return cls != nonOop && (objClassTag(o) == cls || isKindOf(o, cls));
}

// A process: a kind of the Process class.  The slot count alone would take
// an Array, a class or a method for one, and the scheduler would write into it.
inline bool isProcess(const Sched &s, oop o) { return isKindWithSlots(o, s.processClass, processSlots); }
inline bool isRunListShaped(const Sched &s, oop o) { return isKindWithSlots(o, s.listClass, linkedListSlots); }
inline bool isSemaphoreKind(oop o) { return isKindWithSlots(o, sysOop(semaphoreClassX), semaphoreSlots); }
// A process linked on [list]: what every link of a sound list is.
inline bool isLinkOf(const Sched &s, oop p, oop list) { return isProcess(s, p) && objSlot(p, myListX) == list; }

// The run list of priority [p], nonOop when p is outside 1..N or the
// element is no list.
inline oop processList(const Sched &s, int p) {
  if (p < 1 || p > s.n) return nonOop;
  oop l = objSlot(s.lists, q32(p - 1));
  return isRunListShaped(s, l) ? l : nonOop;
}

// The run list of priority [p] once runListFault found it sound: the
// walks of the run lists ask for each one twice.
inline oop checkedRunList(const Sched &s, int p) {
  vmDeepAssert(1, processList(s, p) != nonOop);
  return objSlot(s.lists, q32(p - 1));
}

// A process's priority when it is a SmallInteger in 1..N, else 0.
inline int priorityOf(const Sched &s, oop process) {
  oop p = objSlot(process, priorityX);
  if (!oopIsInt(p)) return 0;
  oopInt v = oopIntVal(p);
  return v >= 1 && v <= s.n ? int(v) : 0;
}

// The bound getBestRunnableProcess searches down from.
inline int searchBound(const Sched &s) {
  int from = objDataPtr(s.lists) == processListsBase ? currentHighestRunnablePriority : s.n;
  return from < s.n ? from : s.n;
}

// ---- Faults ---------------------------------------------------------------------

typedef const char *Fault;

[[gnu::format(printf, 1, 2), gnu::cold]] Fault fault(const char *format, ...);
// [o] as a fault names it: nil, 7, a String, the class Foo.  Two texts
// live at a time, for a fault that names two objects.
const char *described(oop o);

// How a fault names a list: [what] ("this Semaphore"), or the run list of
// [priority] when that is above 0.  Composed only when a fault is made.
struct ListName {
  const char *what;
  int priority;
};
const char *named(ListName n);

// Why [process] ([whose]: "the active process") has no run list to be put
// on: its priority is no SmallInteger in 1..N.
Fault priorityFault(const Sched &s, oop process, const char *whose);

// Why [list] cannot be used, told once listFault found it broken.
[[gnu::noinline, gnu::cold]] Fault brokenListFault(const Sched &s, oop list, ListName name);

// Why [list] cannot be used: its ends must be both nil or both processes
// linked on it, the last ending the chain, the first followed by one
// linked on it.  That is all a list needs to be appended to or to lose its
// first link; a longer chain is checked link by link where it is walked.
inline Fault listFault(const Sched &s, oop list, ListName name) {
  oop nil = nilOop(), first = objSlot(list, firstLinkX), last = objSlot(list, lastLinkX);
  if (first == nil && last == nil) return nullptr;
  if (isLinkOf(s, first, list) &&
      (first == last || (isLinkOf(s, last, list) && isLinkOf(s, objSlot(first, nextLinkX), list))) &&
      objSlot(last, nextLinkX) == nil)
    return nullptr;
  return brokenListFault(s, list, name);
}

// Why [sem]'s count cannot be used: a SmallInteger, or nil as basicNew leaves it.
Fault countFault(oop sem, ListName name);

// Why [sem], a kind of Semaphore, cannot be signalled or waited on.
inline Fault semaphoreFault(const Sched &s, oop sem, ListName name) {
  if (Fault f = countFault(sem, name)) return f;
  return listFault(s, sem, name);
}

// Walks the chain of [list], whose ends listFault passed, on from the
// link after [before] (from its firstLink when nonOop; [before] a link of
// it the walk passed before) up to its lastLink: every link a process
// linked on it, and no loop.  [visit] sees each link in turn with the one
// before it (nonOop before the first), and ends the walk by answering
// true.  A walk is checked with a mark left at the link of each power of
// two, which it meets again only in a loop (Brent's test: one compare a
// link).
template <class Visit> Fault linksFault(const Sched &s, oop list, ListName name, oop before, Visit visit) {
  oop nil = nilOop(), last = objSlot(list, lastLinkX);
  if (last == nil || before == last) return nullptr;
  oop p = before == nonOop ? objSlot(list, firstLinkX) : objSlot(before, nextLinkX), mark = nonOop;
  for (q32 steps = 0, power = 1;; ++steps) {
    if (p == nil) return fault("the links of %s end before its lastLink", named(name));
    if (p == mark) return fault("the links of %s run in a loop", named(name));
    if (!isLinkOf(s, p, list))
      return fault("the links of %s hold %s, not a Process linked on it", named(name), described(p));
    if (visit(p, before) || p == last) return nullptr;
    if (steps == power || mark == nonOop) mark = p, power *= 2, steps = 0;
    before = p;
    p = objSlot(p, nextLinkX);
  }
}

// The same for the whole chain from firstLink to lastLink, its ends
// checked first (listFault).
template <class Visit> Fault chainFault(const Sched &s, oop list, ListName name, Visit visit) {
  if (Fault f = listFault(s, list, name)) return f;
  return linksFault(s, list, name, nonOop, visit);
}

// Why Processor has no run lists to use.
Fault runListsFault(const Sched &s);
// Why the run list of priority [p] (in 1..N) cannot be used.
Fault runListFault(const Sched &s, int p);
// Why [process] cannot be made runnable: the run lists, its priority or
// its run list.
Fault runnableFault(const Sched &s, oop process, const char *whose);
// Why the scheduler cannot leave the active process waiting: Processor,
// its run lists, and the active process (the one the engine made active)
// with a priority that a wake-up can put it on a run list by.
Fault activeFault(const Sched &s);
// Why the scheduler cannot put the active process back on its run list.
Fault schedulerFault(const Sched &s);
// What getBestRunnableProcess would meet that a program broke: the run
// lists it looks at, from its bound down to the first that holds a process.
Fault nextProcessFault(const Sched &s);
// Why a switch from the active process would meet something broken:
// [waits] when the active process goes to wait rather than back on its run list.
Fault switchFault(const Sched &s, bool waits = false);
// Why [process] ([whose]) could not run once chosen: a suspendedContext
// that is neither nil (terminated, to be dropped) nor a context.
Fault contextFault(oop process, const char *whose);
// Why [p], not active, cannot be taken off the list its myList names: that
// must be a Semaphore or a run list whose chain is sound.
Fault leaveFault(const Sched &s, oop p);
// What suspending or terminating [p] would meet that a program broke.
inline Fault suspendFault(const Sched &s, oop p) { return p == s.active ? switchFault(s, true) : leaveFault(s, p); }

// A fault met where nothing can fail: the program broke the scheduler itself.
[[noreturn]] void schedulerDestroyed(Fault f);
