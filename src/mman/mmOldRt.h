// The old remembered table lists every perm object that may refer to old
// space (through its class, a slot, or a body lying in old space), flagged
// inOldRt exactly while listed.  It is an oop stack of the image: registry
// slot 35 holds a copy of its top segment, refreshed by cacheOldRtOop.
#pragma once
#include "mman/mmTypes.h"

// The table's current (filling) segment, 0 when there is no table.
extern oop oldRtOop;
// Where the incremental marker resumes its walk of the table.
extern memUIndex incMarkX;
// The object objReallyInOldRt is looking for.
extern oop testOop;
// Accumulator of oldDataWithPermOtEntries, in slots.
extern memIndex osDataSlotsWithPsOtEnt;

// Records the perm object [ooop] as possibly referring to old space.  Answers
// true when listed (also when already listed), false only when a new segment
// was needed and none could be had (the flag then stays clear).
bool registerInOldRt(oop ooop);
// Binds the table at load (before initRt).  Answers false when the saved
// ring or one of its entries is malformed (the caller reports).
bool initOldRt(bool byteSwapRequired, bool permSpaceUnitialized);
// Builds a table from every perm object that refers to old space and stores
// it into registry slot 35; false (nothing listed) when out of old space.
bool createOldRt();
// Stores the current segment (nil when none) into registry slot 35.
void cacheOldRtOop();
// Empties the table and clears every listed object's flag.
void emptyOldRt();
// Relocate one perm object whose space was not walked by the loader.  Both
// answer true (they are also enumeration callbacks).
bool initPermObj(oop objOop, bool *aborted);
bool initPermObjIfNotSystemObj(oop objOop, bool *aborted);

// ---- Collector maintenance -------------------------------------------------

// Before old-space data slides: threads every listed perm object that owns
// an old-space body into that body, like the old owners.
void scanOldRtCreatingBackPtrs();
// After an object-table compaction: forwards the table's oop, its links and
// its entries, and stores the table into slot 35 again.
void updateOldRtPtrs(bool otWasCompacted);
// After global marking: unmarked entries leave the table.
void compactOldRt();
// After a global collection compacted the spaces: forwards class and slots
// of the listed perm objects and drops those no longer referring to old space.
void sweepOldRt();
// Releases the spare empty segments after the current one.
void shrinkOldRt();
// When incremental marking starts: resets the walk, caches the table and
// marks its segments.
void prepareOldRtForIncMark();
// One resumable step of incremental marking through the table (within
// [objs] entries and [bytes] bytes, interruptable when asked); sets
// *[finished] at the end of the table; answers the entries visited.
oopUInt incMarkOldRtEntries(bool isInterruptable, oopUInt objs, oopUInt bytes, bool *finished, bool *aborted);
oopUInt incMarkOldRtEntriesNBL(oopUInt objs, bool *finished, bool *aborted);

// ---- Per-entry functions of the table's enumerations ------------------------
// Each answers whether the entry stays; clearInOldRtFlag is the removal
// function that goes with the ones that may reject.

bool isEntryMarked(oop objOop, bool *aborted);
bool sweepPermObj(oop objOop, bool *aborted);
bool createBackPtrInPermObj(oop objOop, bool *aborted);
bool setNotInOldRt(oop objOop, bool *aborted);
void clearInOldRtFlag(oop objOop);
bool measureOsData(oop objOop, bool *aborted);
bool assertObjInOldRt(oop objOop, bool *aborted);
bool compareOop(oop objOop, bool *aborted);

// ---- Diagnostics --------------------------------------------------------------

// Whether [objOop] is listed (linear search; true when there is no table).
bool objReallyInOldRt(oop objOop);
// The table object is a sound ring of segments in old or perm space and every
// entry is flagged; without a table, true only when no perm space exists.
// Reports the first broken rule through assertFail.
bool oldRtOk();
// Slots of old-space data owned by listed perm objects.
memIndex oldDataWithPermOtEntries();
