// The global mark-sweep-compact collector: one stop-the-world pass that
// frees every unreachable object of new, old, large and fixed space (and,
// in its perm variant, of perm space), then compacts old space with its
// object table, large space and fixed space.  It runs only inside
// primitives 138 and 406 (mmGarbagePrims).
#pragma once
#include "mman/mmNewSpace.h"
#include "mman/mmTypes.h"

// Counters read by the memory usage report, counted up and never reset.
extern q32 numGCs, numGlobalGCs;
extern q32 numMarkStackOverflows, numWeakObjectListOverflows;
// Caps on the borrowed mark and weak lists, in words (maxOopUInt: none);
// tests lower them to force overflow rescans and a full weak list.
extern q32 markListSlotsLimit, weakListSlotsLimit;

// The whole collection; [global] collects perm space too.  False, with
// nothing collected, when the stacks could not become contexts.
bool markSweepAndCompact(bool global);
// Compacts old space without collecting: bodies slide down, oops stay.
void compact();


// The phases and their per-object operations.
void markLiveObjects(bool global);
void sweepWeakPtrs();
void markObjFunc(oop obj);
void addToMarkListFunc(oop objOop);
void markObjRefs(oop objOop);
bool markObjRefsIfPerm(oop obj, bool *aborted);
void scanMarkedButUnscannedObjects();
void scanMarkedButUnscannedObjectsInNewSpace(contiguousSpace space);
void moveIneligibleEphemeronsToMarkList();
bool noObjectsNeedScanning();
