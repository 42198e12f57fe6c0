// The two remembered tables.  The remembered table lists every old or perm
// object that may refer to new space (flag inRt); the old remembered table
// lists every perm object that may refer to old space (flag inOldRt).  An
// object is listed exactly while its flag is set, so it is never listed twice.
// Both tables are objects of the image (registry slots 31 and 35) and hold
// raw 32-bit oops; every address here is a 32-bit low-arena address.
#pragma once
#include "mman/mmTypes.h"

// Five word addresses into the body of the table object (registry slot 31).
struct rememberedTable {
  q32 firstSlot;         // first word of the body
  q32 firstFreeSlot;     // next word to fill; entries lie below it
  q32 firstStrongSlot;   // 0 outside a scavenge; below it the weak prefix
  q32 warningThreshold;  // reaching it makes a registration check the size
  q32 boundary;          // first word past the body
};
static_assert(sizeof(rememberedTable) == 20);

extern rememberedTable rt;
extern oop rtOop;
// Set by a registration that finds the table larger than survivor space.
extern bool tenureToShrinkRememberedTable;
// The old remembered table's current (filling) segment, 0 when none.
extern oop oldRtOop;

// Old remembered table segment body: an oop stack segment of 4012 bytes.
constexpr memIndex oldRtSegEntries = 1000;
constexpr q32 oldRtSegBytes = 12 + 4 * oldRtSegEntries;

// Records [ooop], an old or perm object, as possibly referring to new space.
// Answers true when recorded or already listed; false only when the table is
// full and cannot grow (callers report "Remembered table overflow.").
bool registerInRt(oop ooop);
// Records the perm object [ooop] as possibly referring to old space.  Answers
// false only when a new segment was needed and none could be had.
bool registerInOldRt(oop ooop);

// Zeroes the free tail of the table before a snapshot.
void canonicalizeRt();
// Applies the warning rule to the current pointers.
void setRtWarningThreshold();
// Binds the table at load: relocates (and byte swaps) its entries.
// Answers false when slot 31 holds no usable table (the caller reports).
bool initRt(bool byteSwapRequired, bool permSpaceUnitialized);
// 1-based position of [ooop] among the entries, 0 when absent.
int objReallyInRt(oop ooop);

// Binds the old remembered table at load (before initRt).  Answers false
// when a saved segment is malformed (the caller reports).
bool initOldRt(bool byteSwapRequired, bool permSpaceUnitialized);
// Builds a table from every perm object that refers to old space.
bool createOldRt();
// Stores the current segment (nil when none) into registry slot 35.
void cacheOldRtOop();
// Empties the table and clears every listed object's flag.
void emptyOldRt();
// Relocates one perm object whose space was not walked by the loader.
bool initPermObj(oop objOop, bool *aborted);
bool initPermObjIfNotSystemObj(oop objOop, bool *aborted);
// Diagnostics of the old remembered table: whether [objOop] is listed (true
// when there is no table; an int for the checkers' sake), whether the table
// and its entries' flags agree, and the old data slots owned by listed perm
// objects.
int objReallyInOldRt(oop objOop);
bool oldRtOk();
memUIndex oldDataWithPermOtEntries();
// Number of entries of the old remembered table (all segments).
memUIndex oldRtEntryCount();
// Forgets both tables (test teardown of a heap).
void resetRememberedTables();
