// The incremental marker as the object model, the spaces and the old
// remembered table see it: the collector's state, the marking the store
// check calls, the mark loop over the grey stack and the marker's stacks.
#pragma once
#include "mman/mmTypes.h"

// The incremental collector's states.  Each is a letter: the memory usage
// report answers it as a Character, and generated code compares the byte
// with 'm'.  What holds in each:
//  incResting 'r'          no cycle in progress; old space is unmarked.
//  incMarking 'm'          marking; the three oop stacks exist, the store check
//                          marks an unmarked object stored into a marked one,
//                          and new oop-stack segments are born marked.
//  incNillingWeakPtrs 'n'  marking finished; weak references not yet nilled.
//  incSweeping 's'         old space is being swept from the sweep position.
//  incUnmarking 'a'        the cycle was abandoned; old space is being
//                          unmarked from the unmark position.
enum incGCState : char {
  incResting = 'r',
  incMarking = 'm',
  incNillingWeakPtrs = 'n',
  incSweeping = 's',
  incUnmarking = 'a',
};
extern incGCState currentIncGCState;

inline bool incGCIsResting() { return currentIncGCState == incResting; }
inline bool incGCIsMarking() { return currentIncGCState == incMarking; }
inline bool incGCIsSweeping() { return currentIncGCState == incSweeping; }
// The object whose fields the incremental marker is scanning, else 0.
extern oop objBeingIncMarked;
// Set when the incremental mark stack overflowed without memory.
extern bool incMarkOverflow;

// Counters read by the memory usage report, zeroed when a cycle starts.
extern q32 incGCMarkCount, incGCMarkBytes, incGCWeakCount, incGCWeakBytes;
extern q32 incGCWeakNilCount, incGCWeakNilBytes;

// Marks [object] while the incremental collector marks (queues a pointer
// object for scanning).  Called only in state 'm'.
void incMarkObj(oop object);
// Called with every object incMarkObj marks when set: a test's view of the
// store check's marking.  Null in the engine.
extern void (*incMarkObjSeam)(oop object);

// The incremental marker's weak objects met while marking and its delayed
// ephemerons (oop stacks; 0 while no marking cycle has them), and whether
// ephemerons with an unmarked key are delayed rather than scanned.
extern oop incWeakList;
extern oop incEphemeronStack;
extern bool delayingEphemerons;

// The old remembered table's marking visitor: marks the old referents of
// the perm object [objOop] (class and strong words; a weak object is
// recorded, a delayed ephemeron put aside) and answers whether it still
// refers outside perm space.  [aborted] is not used.
bool incMarkPermObjRefs(oop objOop, bool *aborted);

// Called for an object whose contents changed wholesale (class change,
// become): while marking, a marked object is scanned again; a perm object
// enters the old remembered table.  Answers 1, or 0 when that failed.
int validateOldObj(oop ooop);

// Records a weak perm object whose referents the scavenger tenured, for the
// nilling of weak slots while the collector marks.
void addToIncWeakListFunc(oop weakObj);
// The grey stack (0 outside marking).
extern oop incMarkStack;
// Records a weak object met while marking, for the nilling of its weak slots.
void recordIncWeak(oop o);
// ---- Marking ------------------------------------------------------------------
// The bounded mark loop; answers the objects it scanned.
oopUInt incMarkLoop(bool isInterruptable, oopUInt objs, oopUInt bytes, bool *finished, bool *aborted);
// The stack-root callback: marks an unmarked object.
void incMarkObjFunc(oop ooop);
// Pushes onto the grey stack without marking.
void pushMarkStackFunc(oop ooop);
// Callbacks over the ephemeron stack (true keeps the entry).
bool ephemeronNotActivatedFunc(oop objOop, bool *aborted);
bool ephemeronMustBeActivatedFunc(oop objOop, bool *aborted);
bool addToEphemeronQueueGC(oop objOop, bool *aborted);
bool alwaysFalse(oop objOop, bool *aborted);

// Whether [ooop] waits on the grey stack or on the ephemeron stack.
bool oopOnIncMarkStack(oop ooop);
bool oopOnIncEphemeronStack(oop ooop);
