// The scheduler's checks: the view of its objects one operation reads, the
// engine's own record of it, and the texts of what a program broke.
#include "stack/schedulerChecks.h"

#include "ext/exError.h"
#include "mman/mmAlloc.h"
#include "stack/contexts.h"
#include "stack/dumps.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// The fields of the trusted table checked where they are read are the
// slots the scheduler reads and these checks test (stack/processes.h): a
// row that drifted from those enums would name a field no check guards.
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
void recordActive(oop process) {
  oop r = schedulerRecord();
  if (r == nonOop) {
    r = allocVSObj(sysOop(arrayClassX), recordSlots);
    if (r == nonOop || (recordX = registerNewPrivateSysOop(r)) < 0) return;
  }
  oop last = objSlot(r, lastActiveR);
  objStoreSlot(r, lastActiveR, process);
  // The record holds nil until a process was made active, and nil is no process.
  if (objClassTag(last) == objClassTag(process) && objSlot(r, processClassR) != nilOop()) return;
  oop processClass, listClass;
  findClasses(process, &processClass, &listClass);
  objStoreSlot(r, processClassR, orNil(processClass));
  objStoreSlot(r, listClassR, orNil(listClass));
}

// The process a loaded image resumes, before any was made active: its
// active process, or else the first process of the highest run list that
// holds one.  nonOop when there is none.
static oop imageProcess(const Sched &s) {
  if (hasSlots(s.active, processSlots)) return s.active;
  for (int p = s.n; p >= 1; --p) {
    oop l = objSlot(s.lists, q32(p - 1));
    if (hasSlots(l, linkedListSlots) && hasSlots(objSlot(l, firstLinkX), processSlots)) return objSlot(l, firstLinkX);
  }
  return nonOop;
}

// The view's Processor part alone: what the active process and N are read
// from (a message from C and a threaded call ask for them on every call).
Sched readProcessor() {
  Sched s = {nonOop, nonOop, 0, nonOop, nonOop, nonOop, nonOop};
  oop p = sysOop(processorSchedulerX);
  if (hasSlots(p, schedulerSlots)) {
    s.processor = p;
    s.active = objSlot(p, activeProcessX);
    oop a = objSlot(p, processListsX);
    if (isPointerObject(a) && objClassTag(a) == sysOop(arrayClassX)) s.lists = a, s.n = int(objOopDataSlots(a));
  }
  return s;
}

Sched readScheduler() {
  Sched s = readProcessor();
  if (oop r = schedulerRecord(); r != nonOop) {
    s.lastActive = objSlot(r, lastActiveR);
    s.processClass = orNonOop(objSlot(r, processClassR));
    s.listClass = orNonOop(objSlot(r, listClassR));
  } else {
    findClasses(imageProcess(s), &s.processClass, &s.listClass);
  }
  return s;
}

// The view with the two classes alone, all a check of one list's links
// reads: no Processor.
Sched readClasses() {
  oop r = schedulerRecord();
  if (r == nonOop) return readScheduler();
  Sched s = {nonOop, nonOop, 0, nonOop, nonOop, nonOop, nonOop};
  s.processClass = orNonOop(objSlot(r, processClassR));
  s.listClass = orNonOop(objSlot(r, listClassR));
  return s;
}

bool objIsProcess(oop o) { return isProcess(readScheduler(), o); }

static char faultText[320];

// Made only off the common path: the compiler keeps its calls out of the way.
[[gnu::format(printf, 1, 2), gnu::cold]] Fault fault(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(faultText, sizeof faultText, format, args);
  va_end(args);
  return faultText;
}

// [o] as a fault names it: nil, 7, a String, the class Foo.  Two texts
// live at a time, for a fault that names two objects.
const char *described(oop o) {
  static char texts[2][80];
  static int turn;
  char *text = texts[turn ^= 1];
  return describedByClass(o, text, sizeof texts[0]);
}

const char *named(ListName n) {
  static char text[48];
  if (n.priority <= 0) return n.what;
  snprintf(text, sizeof text, "the run list of priority %d", n.priority);
  return text;
}

// Why [process] ([whose]: "the active process") has no run list to be put
// on: its priority is no SmallInteger in 1..N.
Fault priorityFault(const Sched &s, oop process, const char *whose) {
  if (priorityOf(s, process) != 0) return nullptr;
  return fault("the priority of %s is %s, not a SmallInteger from 1 to %d", whose,
               described(objSlot(process, priorityX)), s.n);
}

// Why [list] cannot be used, told once listFault found it broken.
[[gnu::noinline, gnu::cold]] Fault brokenListFault(const Sched &s, oop list, ListName name) {
  oop first = objSlot(list, firstLinkX), last = objSlot(list, lastLinkX);
  if (first == nilOop() || last == nilOop())
    return fault("the firstLink of %s is %s but its lastLink %s: both must be nil or both Processes", named(name),
                 described(first), described(last));
  if (!isProcess(s, first)) return fault("the firstLink of %s is %s, not a Process", named(name), described(first));
  if (!isProcess(s, last)) return fault("the lastLink of %s is %s, not a Process", named(name), described(last));
  if (objSlot(first, myListX) != list || objSlot(last, myListX) != list)
    return fault("the %s of %s is a Process linked on another list",
                 objSlot(first, myListX) != list ? "firstLink" : "lastLink", named(name));
  if (objSlot(last, nextLinkX) != nilOop()) return fault("the lastLink of %s is followed by another link", named(name));
  oop next = objSlot(first, nextLinkX);
  return fault("the firstLink of %s is followed by %s, not a Process linked on it", named(name), described(next));
}

// Why [sem]'s count cannot be used: a SmallInteger, or nil as basicNew leaves it.
Fault countFault(oop sem, ListName name) {
  oop n = objSlot(sem, excessSignalsX);
  if (oopIsInt(n) || n == nilOop()) return nullptr;
  return fault("the excessSignals of %s is %s, not a SmallInteger", named(name), described(n));
}

// A Semaphore nothing waits on, as most are when handed to a primitive,
// passes without a look at the scheduler.
bool objIsSemaphore(oop o) {
  if (!isSemaphoreKind(o)) return false;
  if (objSlot(o, firstLinkX) == nilOop() && objSlot(o, lastLinkX) == nilOop()) return !countFault(o, {"the Semaphore", 0});
  return !semaphoreFault(readClasses(), o, {"the Semaphore", 0});
}

// Why Processor has no run lists to use.
Fault runListsFault(const Sched &s) {
  oop p = sysOop(processorSchedulerX);
  if (s.processor == nonOop) return fault("Processor is %s, not a ProcessorScheduler", described(p));
  if (s.n == 0)
    return fault("the runLists of Processor is %s, not an Array of LinkedLists", described(objSlot(p, processListsX)));
  return nullptr;
}

// Why the run list of priority [p] (in 1..N) cannot be used.
Fault runListFault(const Sched &s, int p) {
  oop l = objSlot(s.lists, q32(p - 1));
  if (!isRunListShaped(s, l))
    return fault("the element %d of Processor's runLists is %s, not a LinkedList", p, described(l));
  return listFault(s, l, {nullptr, p});
}

// Why [process] cannot be made runnable: the run lists, its priority or
// its run list.
Fault runnableFault(const Sched &s, oop process, const char *whose) {
  if (Fault f = runListsFault(s)) return f;
  if (Fault f = priorityFault(s, process, whose)) return f;
  return runListFault(s, priorityOf(s, process));
}

// Why the scheduler cannot leave the active process waiting: Processor,
// its run lists, and the active process (the one the engine made active)
// with a priority that a wake-up can put it on a run list by.
Fault activeFault(const Sched &s) {
  if (Fault f = runListsFault(s)) return f;
  if ((s.active != s.lastActive && s.lastActive != nonOop) || !isProcess(s, s.active))
    return fault("the activeProcess of Processor is %s, not the process that runs", described(s.active));
  return priorityFault(s, s.active, "the active process");
}

// Why the scheduler cannot put the active process back on its run list.
Fault schedulerFault(const Sched &s) {
  if (Fault f = activeFault(s)) return f;
  return runListFault(s, priorityOf(s, s.active));
}

// What getBestRunnableProcess would meet that a program broke: the run
// lists it looks at, from its bound down to the first that holds a process.
Fault nextProcessFault(const Sched &s) {
  for (int p = searchBound(s); p >= 1; --p) {
    if (Fault f = runListFault(s, p)) return f;
    if (objSlot(checkedRunList(s, p), firstLinkX) != nilOop()) return nullptr;
  }
  return nullptr;
}

// Why a switch from the active process would meet something broken:
// [waits] when the active process goes to wait rather than back on its run list.
Fault switchFault(const Sched &s, bool waits) {
  if (Fault f = waits ? activeFault(s) : schedulerFault(s)) return f;
  return nextProcessFault(s);
}

// Why [process] ([whose]) could not run once chosen: a suspendedContext
// that is neither nil (terminated, to be dropped) nor a context.
Fault contextFault(oop process, const char *whose) {
  oop ctx = objSlot(process, suspendedContextX);
  if (ctx == nilOop() || isContextShaped(ctx)) return nullptr;
  return fault("the suspendedContext of %s is %s, not a context", whose, described(ctx));
}

// A fault met where nothing can fail: the program broke the scheduler itself.
[[noreturn]] void schedulerDestroyed(Fault f) {
  char text[400];
  snprintf(text, sizeof text, "the scheduler cannot go on: %s", f);
  doReportError(text, errBlameUser | errFatal, nullptr, 0);
  abort();
}

// Why [p], not active, cannot be taken off the list its myList names: that
// must be a Semaphore or a run list whose chain is sound.
Fault leaveFault(const Sched &s, oop p) {
  oop list = objSlot(p, myListX);
  if (list == nilOop()) return nullptr;
  if (!isSemaphoreKind(list) && !isRunListShaped(s, list))
    return fault("the myList of this process is %s, not a Semaphore or a LinkedList", described(list));
  return chainFault(s, list, {"the list this process is on", 0}, [](oop, oop) { return false; });
}

