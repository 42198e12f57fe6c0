// The incremental mark-sweep collector: the bounded steps of a cycle (mark,
// nil weak references, sweep or abandon and unmark), its primitives and its
// checkers.  The marker's state and marking are mmIncMark's.
#pragma once
#include "mman/mmTypes.h"

// Cycles run, read by the memory usage report.
extern q32 numIncGCs;
// Brings the collector to rest at once: a cycle still marking is abandoned
// and unmarked, one that finished marking is nilled and swept to its end.
void blowAwayIncGC();
// Registers primitives 324 and 327.
void initIncGCPrims();

// ---- The cycle ----------------------------------------------------------------
// Whether this cycle has walked the whole old remembered table.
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

// ---- Nilling ------------------------------------------------------------------
// Nils the dead weak references of every recorded weak object; answers true.
bool incNilWeakPtrs();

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
