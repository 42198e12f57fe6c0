// The incremental mark-sweep collector's state as the object model, the
// spaces and the old remembered table see it.  Until the collector is built
// it always rests: no cycle starts, so nothing is marked incrementally.
#pragma once
#include "mman/mmTypes.h"

// The incremental collector's state letter: 'r' resting, 'm' marking,
// 'n' nilling weak slots, 's' sweeping, 'a' aborting.
extern char currentIncGCState;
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

// Prepares a non-new object whose class or shape is about to change.
// Answers 1, or 0 when a needed registration failed.
int validateOldObj(oop ooop);

// Abandons or completes the incremental cycle.
void blowAwayIncGC();

bool oopOnIncMarkStack(oop ooop);
bool oopOnIncEphemeronStack(oop ooop);
