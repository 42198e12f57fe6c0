// Services of the collectors that the object model and the spaces call:
// the incremental collector's state and marking, the scavenger's entry points
// and counters, weakness checks and the registration routines of the
// collectors' primitives.  Until the collectors are built, the definitions
// in prGc.cpp are placeholders that do the least sound thing (no collection
// runs; a requested scavenge is refused).  The remembered tables live in
// mman/mmRemember.h, the finalization queue in mman/mmFinalQueue.h.
#pragma once
#include "mman/mmTypes.h"

// The incremental collector's state letter: 'r' resting, 'm' marking,
// 'n' nilling weak slots, 's' sweeping, 'a' aborting.
extern char currentIncGCState;
// The object whose fields the incremental marker is scanning, else 0.
extern oop objBeingIncMarked;
// Set when the incremental mark stack overflowed without memory.
extern bool incMarkOverflow;
// True while a scavenge runs.
extern bool scavengeInProgress;

// Counters of the collectors, read by the memory usage report.
extern q32 numScavenges, numIncGCs, numGCs, numGlobalGCs;
extern q32 numMarkStackOverflows, numWeakObjectListOverflows;
extern q32 incGCMarkCount, incGCMarkBytes, incGCWeakCount, incGCWeakBytes;
extern q32 incGCWeakNilCount, incGCWeakNilBytes;

// Marks [object] while the incremental collector marks (queues a pointer
// object for scanning).  Called only in state 'm'.
void incMarkObj(oop object);
// Number of times incMarkObj was called (placeholder bookkeeping for tests).
extern q32 incMarkObjCalls;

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
// A scavenge that empties eden; false when it was refused.
bool flushEden();
bool scavengeTenuringEveryone();
bool scavengeTenuringInstancesOf(oop classTag);
bool scavengeTenuringOwnersOf(oop o);
// The scavenger's tenure threshold.
q32 getTenureThreshold();
// Sets the tenure threshold; answers it in bytes.
q32 initScavenger(q32 bytesInPreferredThreshold);

// Whether [ooop]'s GC-special and ephemeron flags agree with its class's
// format; reports through assertFail and answers false when not.
bool objHasValidWeaknessProperties(oop ooop);

bool oopOnIncMarkStack(oop ooop);
bool oopOnIncEphemeronStack(oop ooop);

// Registration of the collectors' primitives.
void initBecomePrims();
void initFinalizationPrims();
void initGarbagePrims();
void initScavengePrims();
