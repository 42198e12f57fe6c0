// The incremental mark-sweep collector: its state as the object model, the
// spaces and the old remembered table see it, the marking the store check
// calls, the bounded steps of a cycle (mark, nil weak references, sweep or
// abandon and unmark) and its checkers.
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

// Counters read by the memory usage report; the incremental ones are zeroed
// when a cycle starts.
extern q32 numIncGCs;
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
// Brings the collector to rest at once: a cycle still marking is abandoned
// and unmarked, one that finished marking is nilled and swept to its end.
void blowAwayIncGC();
// Registers primitives 324 and 327.
void initIncGCPrims();

// ---- The cycle ----------------------------------------------------------------
// The grey stack (0 outside marking) and whether this cycle has walked the
// whole old remembered table.
extern oop incMarkStack;
extern bool finishedIncMarkingOldRt;

// One step within the bounds (maxOopUInt: none); true when it completed a
// cycle (finished the sweep).
bool incMarkSweep(bool isInterruptable, oopUInt objs, oopUInt bytes);
// Abandons marking (state 'a') and unmarks within the bounds; true when old
// space is entirely unmarked (state 'r').
bool undoIncMark(bool isInterruptable, oopUInt objs, oopUInt bytes);
// Creates the three stacks and starts marking; false when one cannot be had.
bool initiateIncMark();
// One marking step, including the end of marking.
void incMark(bool isInterruptable, oopUInt objs, oopUInt bytes, bool *finished, bool *aborted);
void resetIncMarkCounts();

// ---- Marking ------------------------------------------------------------------
// The bounded mark loop; answers the objects it scanned.
oopUInt incMarkLoop(bool isInterruptable, oopUInt objs, oopUInt bytes, bool *finished, bool *aborted);
// Nils the dead weak references of every recorded weak object; answers true.
bool incNilWeakPtrs();
// The stack-root callback: marks an unmarked object.
void incMarkObjFunc(oop ooop);
// Pushes onto the grey stack without marking.
void pushMarkStackFunc(oop ooop);
// Callbacks over the ephemeron stack (true keeps the entry).
bool ephemeronNotActivatedFunc(oop objOop, bool *aborted);
bool ephemeronMustBeActivatedFunc(oop objOop, bool *aborted);
bool addToEphemeronQueueGC(oop objOop, bool *aborted);
bool alwaysFalse(oop objOop, bool *aborted);

// ---- Primitives ------------------------------------------------------------------
oop incGCPrim(oop receiver, oop isInterruptableOop, oop objsOop, oop bytesOop);
oop abortIncMarkPrim(oop receiver);
// The milliseconds a non-interruptable step announces for these bounds.
q32 incGCStepEstimate(oopUInt objs, oopUInt bytes);

// ---- The check-marking verifier (deep checks) ------------------------------------
// Recomputes reachability from the collector's roots into check marks (the
// check map) and compares them with the marks of old space: true when every
// check-marked old object is marked.  New space must be empty.
bool checkMark();
void checkMarkLiveObjects();
void checkMarkObjRefs(oop objOop);
void checkMarkObjFunc(oop obj);
bool checkMarkObjRefsIfPerm(oop obj, bool *aborted);
void addToCheckMarkListFunc(oop objOop);
void scanCheckMarkedButNotScannedObjects();
void uncheckMarkAllNonPermOldObjects();
// The verifier's list over past space, whether it overflowed, and a cap on
// its words (maxOopUInt: none) with which tests force the overflow walk.
struct contiguousSpace;
extern contiguousSpace checkMarkList;
extern bool checkMarkListOverflow;
extern q32 checkMarkListSlotsLimit;

bool oopOnIncMarkStack(oop ooop);
bool oopOnIncEphemeronStack(oop ooop);
