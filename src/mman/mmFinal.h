// The finalization queue: a weak object of the image (registry slot 36)
// whose indexed part holds, from firstSlot up to firstFreeSlot, the weak
// objects that lost a referent and the activated ephemerons; every other
// slot of the queue area holds nil.  Saved entries are packed from baseSlot.
#pragma once
#include "mman/mmTypes.h"

// Four word addresses into the queue object's body.
struct finalQueueS {
  q32 baseSlot;       // first indexed slot
  q32 firstSlot;      // oldest entry not yet fetched
  q32 firstFreeSlot;  // where the next entry goes
  q32 boundary;       // first word past the body
};
static_assert(sizeof(finalQueueS) == 16);

extern finalQueueS finalQueue;
// Entries lost for want of room since the last overflow was reported.
extern oopInt fqOverflow;
// Registry slot of the finalization semaphore, -1 until one is installed.
extern oopInt finalSemaphoreX;

// Binds the queue at load, creating one when slot 36 holds nil.  Failure to
// create one is the fatal "Unable to create finalization queue.".
void initFinalQueue();
// Recomputes the pointers after the queue object moved or grew.
void updateFinalQueuePtrs(bool otWasCompacted);
// Moves the entries down to baseSlot (before a snapshot).
void shiftFinalQueueEntries();
// The number of entries.
memUIndex finalQueueEntryCount();
// Forgets the queue (test teardown of a heap).
void resetFinalQueue();

// Appends a weak object that lost a referent (or counts it as lost).
void addToFinalQueue(oop objOop);
// Makes room for [newSlotsNeeded] ephemerons; on failure records the
// shortfall as the overflow and answers false.
bool reserveOnEphemeronQueue(memIndex newSlotsNeeded);
// Appends an activated ephemeron (room reserved) and makes it ordinary.
void addToEphemeronQueue(oop objOop);
// At the end of a global collection: gives back free room beyond 250 slots.
void shrinkFinalQueue();
// The installed semaphore (maybe nil), or 0 when no slot was ever allocated.
oop finalSemaphore();
// The queue object (registry slot 36), whether the queue is bound to one,
// and the queue word at address [p].
oop finalQueueObj();
bool finalQueueIsBound();
oop *finalQueueWord(q32 p);
// The queue slot holding [ooop], or null.
oop *objReallyInFinalQueue(oop ooop);

// Whether [ooop]'s GC-special and ephemeron flags agree with its class's
// format; reports through assertFail and answers false when not.
bool objHasValidWeaknessProperties(oop ooop);
