// The Smalltalk process scheduler.  Its state lives in image objects:
// processes, linked lists, semaphores and the process scheduler (registry
// slot 3), whose slot 0 holds the Array of run lists (element p - 1 for
// priority p) and slot 1 the active process.  The engine keeps only a
// cached upper bound of the runnable priorities.  Every object is checked
// for the slots read before use, since an image may hold anything there.
#pragma once
#include "mman/mmTypes.h"

// Slots of a process, of a linked list or semaphore, and of the scheduler.
enum ProcessSlot : q32 { nextLinkX, suspendedContextX, priorityX, myListX, processSlots };
enum LinkedListSlot : q32 { firstLinkX, lastLinkX, excessSignalsX, linkedListSlots = 2, semaphoreSlots = 3 };
enum SchedulerSlot : q32 { processListsX, activeProcessX, schedulerSlots };

// The bound on the priority of every non-empty run list (0: none), and
// where the run-list Array's body lay when the bound was last set to N.
extern int currentHighestRunnablePriority;
extern q32 processListsBase;

// N, the number of run lists, as a SmallInteger (0 when the scheduler is unusable).
oop highestProcessPriority();
// Sets the active process's priority to [priorityInt] (a SmallInteger
// 1..N, else nothing changes) and answers the previous one; a lowered
// priority posts the process-switch request.
oop requestActiveProcessPriority(oop priorityInt);
// The waiter of highest priority (the first among equals), removed; nil when none.
oop removeHighestPriorityProcess(oop semaphore);
void removeFromList(oop list, oop link);
bool objOnList(oop list, oop obj);
bool processIsRunnable(oop process);
// The best runnable process, removed from its run list; 0 when none.
// Terminated processes met on the way are dropped, and so is one whose
// suspendedContext a program replaced by anything but a context (with a
// report).  A run list a program broke on the way ends the engine with a
// fatal report naming it: the scheduler cannot go on without it.
oop getBestRunnableProcess();
// The active process (scheduler slot 1), nil when idle; nonOop without a scheduler.
oop activeProcess();
// Makes [process] (nil: none, while the engine idles) the active process,
// in Processor and in the engine's own record, against which every switch
// checks Processor's slot: a program that replaced it is found out.
void makeProcessActive(oop process);

void initProcessPrims();

// ---- Switching ------------------------------------------------------------------
// How the scheduler continues native code once a context is resumed: the
// glue's re-entry routines.  None returns.
enum class NativeEntry { inToNcode, inToNcodePopResult, backToNcode };
extern void (*processEnterNative)(NativeEntry how);

// The one test of "is this a Semaphore?": a Semaphore or an instance of a
// subclass (registry slot 13) whose slots the scheduler can use: its
// excessSignals a SmallInteger (or nil, as basicNew leaves it), and its
// firstLink and lastLink both nil or both Processes waiting on it, the last
// one ending the chain.  What a program broke in one is told by
// semaphoreFault.
bool objIsSemaphore(oop o);
// A kind of the Process class (which the registry does not name: the
// highest class above the running process's own with a process's slots).
bool objIsProcess(oop o);
// Appends [process] to [semaphore]'s waiters; false, and nothing changed,
// when the Semaphore is none (objIsSemaphore).
bool appendWaiter(oop semaphore, oop process);
// Signals [semaphore] from engine code: never switches, posts the
// process-switch request when the woken process outranks the active one.
// False (and nothing signalled) for an object that is no Semaphore: a
// program may have put anything where the engine keeps its Semaphores.  A
// Semaphore whose slots or whose best waiter a program broke loses the
// signal too, with a report that names what is broken.
bool asynchSignal(oop semaphore);
// Every process waiting on [semaphore] becomes runnable with its suspended
// context as it is: a primitive committed with restart runs again.  Never
// switches; posts the process-switch request as asynchSignal does.
void wakeWaitersToRetry(oop semaphore);
// Puts the active process first on its run list and runs the best process.
[[noreturn]] void processSwitch();
// Suspends the active process (its top frame becomes its suspended
// context; nil when terminating) and runs the best process, idling until
// one is runnable.  When none is and nothing can ever make one runnable
// (no request pending, no descriptor watched, no wake source answering
// true), the program ends with a report and status 1.
[[noreturn]] void preemptActiveProcess(bool terminateWithExtremePrejudice);
// The call-out wait: false when an excess signal was consumed; otherwise
// the active process waits on [semaphore] and the primitive answers [result].
bool waitOnCalloutSemaphore(oop semaphore, oop result);
// Something outside the processes that may still signal a semaphore while
// none runs (a timer set, a signal, a thread or callback): the modules that
// own one add a test of it at start-up.
typedef bool (*WakeSource)();
void addWakeSource(WakeSource mayWake);
// Whether a process below the top priority waits on [semaphore]: the
// top priority is the kernel's watchers', which only end the program (on
// SIGTERM, say), so a signal that only they wait for wakes no program.
bool waitedOnBelowWatchers(oop semaphore);

// Resumes the image's active process (the best runnable one when there is
// none); without one the fatal "Image has no processes ready to be activated.".
[[noreturn]] void rebootSystem();

