// Process lists, priorities, semaphores and the process primitives.  Every
// object the scheduler reads comes from the image, and a program may store
// anything into it, so each is checked before use: a process is a kind of
// the Process class, a list's ends agree and are processes linked on it.  A
// primitive whose receiver, lists or scheduler a program broke fails before
// its first store with a text that names the broken field; the same fault
// met where nothing can fail (a switch the engine makes) ends the engine
// with that text.  A process that ends gives up its entries from C
// (stack/cEntries): the levels of its messages, and what its threaded
// calls and callbacks do for it.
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

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// The fields of the trusted table checked where they are read are the
// slots read here: a row that drifted from these enums would name a field
// no check guards.
namespace {
struct SlotName {
  std::string_view className, field;
  int slot;
};
constexpr SlotName slotsReadHere[] = {
    {"LinkedList", "firstLink", firstLinkX},   {"LinkedList", "lastLink", lastLinkX},
    {"Semaphore", "excessSignals", excessSignalsX}, {"Link", "nextLink", nextLinkX},
    {"Process", "suspendedContext", suspendedContextX}, {"Process", "priority", priorityX},
    {"Process", "myList", myListX},            {"ProcessorScheduler", "runLists", processListsX},
    {"ProcessorScheduler", "activeProcess", activeProcessX},
};
constexpr int slotReadHere(std::string_view className, std::string_view field) {
  for (const SlotName &s : slotsReadHere)
    if (s.className == className && s.field == field) return s.slot;
  return -1;
}
}  // namespace
#define TRUSTED_FIELD(kind, className, field, slot, rule)
#define TRUSTED_ELEMENTS(kind, className, rule)
#define CHECKED_FIELD(className, field, slot, guard)                                      \
  static_assert(std::string_view(#guard) != "atRead" || slotReadHere(#className, #field) == (slot), \
                #className "'s " #field " is not the slot the scheduler reads");
#include "mman/mmTrustedFields.def"
#undef TRUSTED_FIELD
#undef TRUSTED_ELEMENTS
#undef CHECKED_FIELD

int currentHighestRunnablePriority = 0;
q32 processListsBase = 0;

static bool hasSlots(oop o, q32 slots) { return oopIsObj(o) && objHasPtrs(o) && objOopDataSlots(o) >= slots; }
static oop slotOf(oop o, q32 i) { return objSlot(o, i); }
static void store(oop o, q32 i, oop v) { objStoreSlot(o, i, v); }
static oop nil() { return nilOop(); }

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

// What the engine keeps of the scheduler, in a private Array of the
// registry, where the collectors keep its references right and no program
// reaches them: the process it made active last (kept while it idles),
// which Processor's activeProcess must be while a process runs, and the
// Process and LinkedList classes as they were found when it was made
// active: the highest classes above its own class and above Semaphore
// whose instances still have a process's and a list's slots (a program's
// subclass of Process leads to Process itself).
enum RecordSlot : q32 { lastActiveR, processClassR, listClassR, recordSlots };

static int recordX = -1;

// nonOop before the first process was made active (or without room for it).
static oop schedulerRecord() {
  if (recordX < numGuaranteedIndices || recordX > maxValidSysOopX()) return nonOop;
  oop r = sysOop(recordX);
  return hasSlots(r, recordSlots) ? r : nonOop;
}

// The highest class from [cls] up whose instances still have [slots] named
// slots; nonOop when [cls] itself has fewer.
static oop highestWithSlots(oop cls, q32 slots) {
  if (!classFormatIsReadable(cls) || classFixedFields(cls) < slots) return nonOop;
  for (int guard = 0; guard < 10000; ++guard) {
    oop super = classSuperclass(cls);
    if (!classFormatIsReadable(super) || classFixedFields(super) < slots) return cls;
    cls = super;
  }
  return nonOop;
}

// The two classes found from [process].
static void findClasses(oop process, oop *processClass, oop *listClass) {
  *processClass = hasSlots(process, processSlots) ? highestWithSlots(objClass(process), processSlots) : nonOop;
  *listClass = highestWithSlots(sysOop(semaphoreClassX), linkedListSlots);
}

static oop orNil(oop o) { return o == nonOop ? nilOop() : o; }
static oop orNonOop(oop o) { return o == nilOop() ? nonOop : o; }

// Records [process] as made active; the classes are found again only when
// its class is not the last one's.
static void recordActive(oop process) {
  oop r = schedulerRecord();
  if (r == nonOop) {
    r = allocVSObj(sysOop(arrayClassX), recordSlots);
    if (r == nonOop || (recordX = registerNewPrivateSysOop(r)) < 0) return;
  }
  oop last = slotOf(r, lastActiveR);
  store(r, lastActiveR, process);
  // The record holds nil until a process was made active, and nil is no process.
  if (objClassTag(last) == objClassTag(process) && slotOf(r, processClassR) != nil()) return;
  oop processClass, listClass;
  findClasses(process, &processClass, &listClass);
  store(r, processClassR, orNil(processClass));
  store(r, listClassR, orNil(listClass));
}

// The process a loaded image resumes, before any was made active: its
// active process, or else the first process of the highest run list that
// holds one.  nonOop when there is none.
static oop imageProcess(const Sched &s) {
  if (hasSlots(s.active, processSlots)) return s.active;
  for (int p = s.n; p >= 1; --p) {
    oop l = slotOf(s.lists, q32(p - 1));
    if (hasSlots(l, linkedListSlots) && hasSlots(slotOf(l, firstLinkX), processSlots)) return slotOf(l, firstLinkX);
  }
  return nonOop;
}

// The view's Processor part alone: what the active process and N are read
// from (a message from C and a threaded call ask for them on every call).
static Sched readProcessor() {
  Sched s = {nonOop, nonOop, 0, nonOop, nonOop, nonOop, nonOop};
  oop p = sysOop(processorSchedulerX);
  if (hasSlots(p, schedulerSlots)) {
    s.processor = p;
    s.active = slotOf(p, activeProcessX);
    oop a = slotOf(p, processListsX);
    if (isPointerObject(a) && objClassTag(a) == sysOop(arrayClassX)) s.lists = a, s.n = int(objOopDataSlots(a));
  }
  return s;
}

static Sched readScheduler() {
  Sched s = readProcessor();
  if (oop r = schedulerRecord(); r != nonOop) {
    s.lastActive = slotOf(r, lastActiveR);
    s.processClass = orNonOop(slotOf(r, processClassR));
    s.listClass = orNonOop(slotOf(r, listClassR));
  } else {
    findClasses(imageProcess(s), &s.processClass, &s.listClass);
  }
  return s;
}

// The view with the two classes alone, all a check of one list's links
// reads: no Processor.
static Sched readClasses() {
  oop r = schedulerRecord();
  if (r == nonOop) return readScheduler();
  Sched s = {nonOop, nonOop, 0, nonOop, nonOop, nonOop, nonOop};
  s.processClass = orNonOop(slotOf(r, processClassR));
  s.listClass = orNonOop(slotOf(r, listClassR));
  return s;
}

// An instance of [cls] itself passes at a compare of its class word, an
// instance of a subclass by a walk up from its class.
static bool isKindWithSlots(oop o, oop cls, q32 slots) {
  if (!hasSlots(o, slots)) return false;
  return cls != nonOop && (objClassTag(o) == cls || isKindOf(o, cls));
}

// A process: a kind of the Process class.  The slot count alone would take
// an Array, a class or a method for one, and the scheduler would write into it.
static bool isProcess(const Sched &s, oop o) { return isKindWithSlots(o, s.processClass, processSlots); }
static bool isRunListShaped(const Sched &s, oop o) { return isKindWithSlots(o, s.listClass, linkedListSlots); }
static bool isSemaphoreKind(oop o) { return isKindWithSlots(o, sysOop(semaphoreClassX), semaphoreSlots); }
// A process linked on [list]: what every link of a sound list is.
static bool isLinkOf(const Sched &s, oop p, oop list) { return isProcess(s, p) && slotOf(p, myListX) == list; }

// The run list of priority [p], nonOop when p is outside 1..N or the
// element is no list.
static oop processList(const Sched &s, int p) {
  if (p < 1 || p > s.n) return nonOop;
  oop l = slotOf(s.lists, q32(p - 1));
  return isRunListShaped(s, l) ? l : nonOop;
}

// The run list of priority [p] once runListFault found it sound: the
// walks of the run lists ask for each one twice.
static oop checkedRunList(const Sched &s, int p) {
  vmDeepAssert(1, processList(s, p) != nonOop);
  return slotOf(s.lists, q32(p - 1));
}

// A process's priority when it is a SmallInteger in 1..N, else 0.
static int priorityOf(const Sched &s, oop process) {
  oop p = slotOf(process, priorityX);
  if (!oopIsInt(p)) return 0;
  oopInt v = oopIntVal(p);
  return v >= 1 && v <= s.n ? int(v) : 0;
}

bool objIsProcess(oop o) { return isProcess(readScheduler(), o); }

oop activeProcess() { return readProcessor().active; }

// ---- Faults ---------------------------------------------------------------------
// A fault tells what a program broke in an object the scheduler was about
// to use, field first ("the lastLink of this Semaphore is a String, not a
// Process"); nullptr when the object is sound.  The text lives until the
// next fault is made.

typedef const char *Fault;

static char faultText[320];

// Made only off the common path: the compiler keeps its calls out of the way.
[[gnu::format(printf, 1, 2), gnu::cold]] static Fault fault(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(faultText, sizeof faultText, format, args);
  va_end(args);
  return faultText;
}

// [o] as a fault names it: nil, 7, a String, the class Foo.  Two texts
// live at a time, for a fault that names two objects.
static const char *described(oop o) {
  static char texts[2][80];
  static int turn;
  char *text = texts[turn ^= 1];
  return describedByClass(o, text, sizeof texts[0]);
}

// How a fault names a list: [what] ("this Semaphore"), or the run list of
// [priority] when that is above 0.  Composed only when a fault is made.
struct ListName {
  const char *what;
  int priority;
};

static const char *named(ListName n) {
  static char text[48];
  if (n.priority <= 0) return n.what;
  snprintf(text, sizeof text, "the run list of priority %d", n.priority);
  return text;
}

// Why [process] ([whose]: "the active process") has no run list to be put
// on: its priority is no SmallInteger in 1..N.
static Fault priorityFault(const Sched &s, oop process, const char *whose) {
  if (priorityOf(s, process) != 0) return nullptr;
  return fault("the priority of %s is %s, not a SmallInteger from 1 to %d", whose,
               described(slotOf(process, priorityX)), s.n);
}

// Why [list] cannot be used, told once listFault found it broken.
[[gnu::noinline, gnu::cold]] static Fault brokenListFault(const Sched &s, oop list, ListName name) {
  oop first = slotOf(list, firstLinkX), last = slotOf(list, lastLinkX);
  if (first == nil() || last == nil())
    return fault("the firstLink of %s is %s but its lastLink %s: both must be nil or both Processes", named(name),
                 described(first), described(last));
  if (!isProcess(s, first)) return fault("the firstLink of %s is %s, not a Process", named(name), described(first));
  if (!isProcess(s, last)) return fault("the lastLink of %s is %s, not a Process", named(name), described(last));
  if (slotOf(first, myListX) != list || slotOf(last, myListX) != list)
    return fault("the %s of %s is a Process linked on another list",
                 slotOf(first, myListX) != list ? "firstLink" : "lastLink", named(name));
  if (slotOf(last, nextLinkX) != nil()) return fault("the lastLink of %s is followed by another link", named(name));
  oop next = slotOf(first, nextLinkX);
  return fault("the firstLink of %s is followed by %s, not a Process linked on it", named(name), described(next));
}

// Why [list] cannot be used: its ends must be both nil or both processes
// linked on it, the last ending the chain, the first followed by one
// linked on it.  That is all a list needs to be appended to or to lose its
// first link; a longer chain is checked link by link where it is walked.
static Fault listFault(const Sched &s, oop list, ListName name) {
  oop nil = nilOop(), first = slotOf(list, firstLinkX), last = slotOf(list, lastLinkX);
  if (first == nil && last == nil) return nullptr;
  if (isLinkOf(s, first, list) &&
      (first == last || (isLinkOf(s, last, list) && isLinkOf(s, slotOf(first, nextLinkX), list))) &&
      slotOf(last, nextLinkX) == nil)
    return nullptr;
  return brokenListFault(s, list, name);
}

// Why [sem]'s count cannot be used: a SmallInteger, or nil as basicNew leaves it.
static Fault countFault(oop sem, ListName name) {
  oop n = slotOf(sem, excessSignalsX);
  if (oopIsInt(n) || n == nil()) return nullptr;
  return fault("the excessSignals of %s is %s, not a SmallInteger", named(name), described(n));
}

// Why [sem], a kind of Semaphore, cannot be signalled or waited on.
static Fault semaphoreFault(const Sched &s, oop sem, ListName name) {
  if (Fault f = countFault(sem, name)) return f;
  return listFault(s, sem, name);
}

// A Semaphore nothing waits on, as most are when handed to a primitive,
// passes without a look at the scheduler.
bool objIsSemaphore(oop o) {
  if (!isSemaphoreKind(o)) return false;
  if (slotOf(o, firstLinkX) == nil() && slotOf(o, lastLinkX) == nil()) return !countFault(o, {"the Semaphore", 0});
  return !semaphoreFault(readClasses(), o, {"the Semaphore", 0});
}

// Walks [list]'s chain from firstLink to lastLink: every link a process
// linked on it, and no loop.  [visit] sees each link in turn.  A list of
// one link is whole once listFault passed it; a longer one is walked with
// a mark left at the link of each power of two, which the walk meets again
// only in a loop (Brent's test: one compare a link).
template <class Visit> static Fault chainFault(const Sched &s, oop list, ListName name, Visit visit) {
  if (Fault f = listFault(s, list, name)) return f;
  oop nil = nilOop(), first = slotOf(list, firstLinkX), last = slotOf(list, lastLinkX);
  if (first == nil) return nullptr;
  visit(first);
  oop mark = first, p = slotOf(first, nextLinkX);
  for (q32 steps = 1, power = 1; first != last; ++steps) {
    if (p == nil) return fault("the links of %s end before its lastLink", named(name));
    if (p == mark) return fault("the links of %s run in a loop", named(name));
    if (!isLinkOf(s, p, list))
      return fault("the links of %s hold %s, not a Process linked on it", named(name), described(p));
    visit(p);
    if (p == last) break;
    if (steps == power) mark = p, power *= 2, steps = 0;
    p = slotOf(p, nextLinkX);
  }
  return nullptr;
}

// Why Processor has no run lists to use.
static Fault runListsFault(const Sched &s) {
  oop p = sysOop(processorSchedulerX);
  if (s.processor == nonOop) return fault("Processor is %s, not a ProcessorScheduler", described(p));
  if (s.n == 0)
    return fault("the runLists of Processor is %s, not an Array of LinkedLists", described(slotOf(p, processListsX)));
  return nullptr;
}

// Why the run list of priority [p] (in 1..N) cannot be used.
static Fault runListFault(const Sched &s, int p) {
  oop l = slotOf(s.lists, q32(p - 1));
  if (!isRunListShaped(s, l))
    return fault("the element %d of Processor's runLists is %s, not a LinkedList", p, described(l));
  return listFault(s, l, {nullptr, p});
}

// Why [process] cannot be made runnable: the run lists, its priority or
// its run list.
static Fault runnableFault(const Sched &s, oop process, const char *whose) {
  if (Fault f = runListsFault(s)) return f;
  if (Fault f = priorityFault(s, process, whose)) return f;
  return runListFault(s, priorityOf(s, process));
}

// Why the scheduler cannot leave the active process waiting: Processor,
// its run lists, and the active process (the one the engine made active)
// with a priority that a wake-up can put it on a run list by.
static Fault activeFault(const Sched &s) {
  if (Fault f = runListsFault(s)) return f;
  if ((s.active != s.lastActive && s.lastActive != nonOop) || !isProcess(s, s.active))
    return fault("the activeProcess of Processor is %s, not the process that runs", described(s.active));
  return priorityFault(s, s.active, "the active process");
}

// Why the scheduler cannot put the active process back on its run list.
static Fault schedulerFault(const Sched &s) {
  if (Fault f = activeFault(s)) return f;
  return runListFault(s, priorityOf(s, s.active));
}

// The bound getBestRunnableProcess searches down from.
static int searchBound(const Sched &s) {
  int from = objDataPtr(s.lists) == processListsBase ? currentHighestRunnablePriority : s.n;
  return from < s.n ? from : s.n;
}

// What getBestRunnableProcess would meet that a program broke: the run
// lists it looks at, from its bound down to the first that holds a process.
static Fault nextProcessFault(const Sched &s) {
  for (int p = searchBound(s); p >= 1; --p) {
    if (Fault f = runListFault(s, p)) return f;
    if (slotOf(checkedRunList(s, p), firstLinkX) != nil()) return nullptr;
  }
  return nullptr;
}

// Why a switch from the active process would meet something broken:
// [waits] when the active process goes to wait rather than back on its run list.
static Fault switchFault(const Sched &s, bool waits = false) {
  if (Fault f = waits ? activeFault(s) : schedulerFault(s)) return f;
  return nextProcessFault(s);
}

// Why [process] ([whose]) could not run once chosen: a suspendedContext
// that is neither nil (terminated, to be dropped) nor a context.
static Fault contextFault(oop process, const char *whose) {
  oop ctx = slotOf(process, suspendedContextX);
  if (ctx == nil() || isContextShaped(ctx)) return nullptr;
  return fault("the suspendedContext of %s is %s, not a context", whose, described(ctx));
}

// A fault met where nothing can fail: the program broke the scheduler itself.
[[noreturn]] static void schedulerDestroyed(Fault f) {
  char text[400];
  snprintf(text, sizeof text, "the scheduler cannot go on: %s", f);
  doReportError(text, errBlameUser | errFatal, nullptr, 0);
  abort();
}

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
  if (isProcess(s, link) && !chainFault(s, list, {"the list", 0}, [](oop) {})) unlink(list, link);
}

bool objOnList(oop list, oop obj) {
  bool found = false;
  chainFault(readClasses(), list, {"the list", 0}, [&](oop p) { found = found || p == obj; });
  return found;
}

static void appendWaiterTo(oop semaphore, oop process) {
  appendToList(semaphore, process);
  store(process, myListX, semaphore);
}

bool appendWaiter(oop semaphore, oop process) {
  Sched s = readClasses();
  if (!isSemaphoreKind(semaphore) || semaphoreFault(s, semaphore, {"the Semaphore", 0}) || !isProcess(s, process))
    return false;
  appendWaiterTo(semaphore, process);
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

// The waiter of highest priority (the first among equals); nonOop when the
// Semaphore has none, or when [f] is set to what is broken in its links.
static oop bestWaiter(const Sched &s, oop semaphore, ListName name, Fault *f) {
  oop best = nonOop;
  int bestPriority = -1;
  *f = chainFault(s, semaphore, name, [&](oop p) {
    int pri = priorityOf(s, p);
    if (best == nonOop || pri > bestPriority) best = p, bestPriority = pri;
  });
  return *f ? nonOop : best;
}

oop removeHighestPriorityProcess(oop semaphore) {
  Fault f;
  oop best = bestWaiter(readScheduler(), semaphore, {"the Semaphore", 0}, &f);
  if (best == nonOop) return nil();
  unlink(semaphore, best);
  store(best, myListX, nil());
  return best;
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
static Fault wakeFault(const Sched &s, oop semaphore, ListName name, oop *w) {
  Fault f;
  *w = bestWaiter(s, semaphore, name, &f);
  if (f || *w == nonOop) return f;
  if (Fault g = runnableFault(s, *w, "the waiting process")) return g;
  return contextFault(*w, "the waiting process");
}

// Wakes [w], the best waiter of [semaphore] as wakeFault found it: it
// becomes runnable and, with [answer], its wait primitive answers rather
// than runs again.
static void wake(const Sched &s, oop semaphore, oop w, bool answer) {
  unlink(semaphore, w);
  store(w, myListX, nil());
  makeRunnable(s, w);
  if (answer) convertRestartToReturn(slotOf(w, suspendedContextX));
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
  oop w;
  FAIL_ON(wakeFault(s, sem, {"this Semaphore", 0}, &w), 0);
  if (w == nonOop) {
    addExcessSignal(sem);
    return sem;
  }
  bool switches = outranksActive(s, w);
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
  appendWaiterTo(sem, s.active);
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

// Why [p], not active, cannot be taken off the list its myList names: that
// must be a Semaphore or a run list whose chain is sound.
static Fault leaveFault(const Sched &s, oop p) {
  oop list = slotOf(p, myListX);
  if (list == nil()) return nullptr;
  if (!isSemaphoreKind(list) && !isRunListShaped(s, list))
    return fault("the myList of this process is %s, not a Semaphore or a LinkedList", described(list));
  return chainFault(s, list, {"the list this process is on", 0}, [](oop) {});
}

// What suspending or terminating [p] would meet that a program broke.
static Fault suspendFault(const Sched &s, oop p) { return p == s.active ? switchFault(s, true) : leaveFault(s, p); }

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
  oop w = nonOop;
  Fault f = countFault(semaphore, {"the Semaphore", 0});
  if (!f) f = wakeFault(s, semaphore, {"the Semaphore", 0}, &w);
  if (f) {
    reportLostSignal(f);
    return false;
  }
  if (w == nonOop) {
    addExcessSignal(semaphore);
    return true;
  }
  wake(s, semaphore, w, true);
  if (outranksActive(s, w)) setRequest(processSwitchRequest);
  return true;
}

void wakeWaitersToRetry(oop semaphore) {
  if (!isSemaphoreKind(semaphore)) return;
  Sched s = readScheduler();
  oop w;
  while (!wakeFault(s, semaphore, {"the Semaphore", 0}, &w) && w != nonOop) {
    wake(s, semaphore, w, false);
    if (outranksActive(s, w)) setRequest(processSwitchRequest);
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
  if (chainFault(s, semaphore, {"the Semaphore", 0}, [&](oop p) { below = below || priorityOf(s, p) < s.n; }))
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
  appendWaiterTo(semaphore, s.active);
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
