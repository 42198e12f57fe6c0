// The well-known-oop registry: the pointer object whose slot n holds the
// object the engine knows by number n, with a cached body address so that
// sysOop(n) is one load.  Slots 0-39 have fixed meanings; slots from 40 are
// handed out at run time.
#pragma once
#include "mman/mmTypes.h"
#include "plat/lnxArena.h"

// Fixed slots.
enum SysOopIndex : int {
  nilOopX = 0,
  trueOopX = 1,
  falseOopX = 2,
  processorSchedulerX = 3,
  methodContextClassX = 4, // hybrid method contexts carry class word 19
  blockContextClassX = 5,  // hybrid block contexts carry class word 23
  blockClosureClassX = 6,
  smallIntegerClassX = 7,
  characterClassX = 8,
  floatClassX = 9,
  pointClassX = 10,
  messageClassX = 11,
  arrayClassX = 12,
  semaphoreClassX = 13,
  doesNotUnderstandSelectorX = 14,
  cannotReturnSelectorX = 15,
  mustBeBooleanSelectorX = 16,
  specialSelectorsX = 17,
  errorCodeTableX = 18,
  byteStringClassX = 19,
  largePositiveIntegerClassX = 20,
  cDataByteClassX = 21,
  byteSymbolClassX = 22,
  cannotResumeSelectorX = 23,
  byteArrayClassX = 24,
  atSelectorX = 25,
  atPutSelectorX = 26,
  sizeSelectorX = 27,
  largeNegativeIntegerClassX = 28,
  twoByteStringClassX = 29,
  twoByteSymbolClassX = 30,
  rtOopX = 31,
  doubleClassX = 32,
  unwindSelectorX = 33,
  weakArrayClassX = 34,
  oldRtOopX = 35,
  finalQueueOopX = 36,
  weakRefTombstoneOopX = 37,
  badBytecodeSelectorX = 38,
  attemptToAssignSelectorX = 39,
  numGuaranteedIndices = 40,
};

// Run-time slots handed out at start-up, in this order, by allocSysOopSlot.
// These hold the indices; they are variables because the order of requests
// decides them.
extern int temp1RegisteredOopX; // 40
extern int temp2RegisteredOopX; // 41
extern int timerSemaphoreX;     // 44
extern int inputSemaphoreX;     // 45
// Registry slot of the scavenge semaphore (named variable
// "ScavengeSemaphore"), -1 until one is installed.
extern oopInt scavengeSemaphoreX;
// Registry slot of the class of messages from C (ExternalMessage), -1
// until the image installs it (primitive 380).
extern int externalMessageClassX;

// The registry object (outside new space), the address of its first slot,
// and the class table of immediates indexed by (oop & 2): element 0 the class
// of Characters, element 2 that of SmallIntegers.
extern oop sysOopRegistryOop;
extern q32 sysOopRegistry;
extern oop immediateTable[3];
// The first free slot recorded in the loaded image's header.
extern oopInt prevFirstFreeSlotX;

inline oop sysOop(int n) { return hostPtrTo<oop>(sysOopRegistry)[n]; }
inline oop nilOop() { return sysOop(nilOopX); }
inline oop trueOop() { return sysOop(trueOopX); }
inline oop falseOop() { return sysOop(falseOopX); }
inline oop boolOop(bool b) { return b ? trueOop() : falseOop(); }

// Grows the registry to 40 slots if needed, caches its body, sets
// immediateTable and nils every slot from min(prevFirstFreeSlotX, 40) on.
// A registry that is no pointer object, or one that cannot grow, is a
// fatal load failure (loadFailed); answers false then.
bool initSysOopRegistry();

// What the loaded image held in run-time slot [slotIndex] before
// initSysOopRegistry cleared it (nil for a slot it did not have): start-up
// reads there what a saved run left waiting.  Valid until start-up ends
// (forgetLoadedRunTimeSysOops), while nothing has been collected.
oop loadedRunTimeSysOop(int slotIndex);
void forgetLoadedRunTimeSysOops();

// Stores [objOop] into [slotIndex] with the store check.  Only slots the
// engine may set at run time are accepted: 18, 35, 36, 37 and allocated
// run-time slots; any other index is refused (answers false, changes nothing).
bool registerSysOop(oop objOop, int slotIndex);

// Stores [objOop] in a newly allocated run-time slot; answers the slot or -1.
int registerNewSysOop(oop objOop);
// Answers a new run-time slot (holding nil) or -1 when the registry cannot grow.
int allocSysOopSlot();
// The same for a private slot: one whose object the engine made for its own
// bookkeeping (a table, a record) and never hands to a program, which would
// break the engine by changing it.  A program's copy of the registry reads
// nil there, and no enumeration or finalization hands such an object out.
int registerNewPrivateSysOop(oop objOop);
int allocPrivateSysOopSlot();
bool sysOopSlotIsPrivate(int slotIndex);
// Whether [objOop] is the object of a private slot.
bool objIsPrivateSysOop(oop objOop);
// Clears an allocated run-time slot and answers its former oop; nonOop for
// any index outside 40 up to below the first free slot.
oop freeSysOopSlot(int slotIndex);
// Removes free slots at the end when more than a quarter are free, keeping 25.
void shrinkSysOopRegistry();
// Re-caches the body address (and forwards the registry after a table
// compaction).
void updateSysOopRegistryPtrs(bool otWasCompacted);
// The first slot never allocated; read through maxValidSysOopX.
extern oopInt firstFreeSlotX;
// The highest allocated slot.
inline oopInt maxValidSysOopX() { return firstFreeSlotX - 1; }
// The number of slots the registry object has.
oopInt sysOopRegistrySlots();
