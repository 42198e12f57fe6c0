// The old remembered table lists every perm object that may refer to old
// space (flag inOldRt).  An object is listed exactly while its flag is set.
// The table is an oop stack of the image (registry slot 35).
#pragma once
#include "mman/mmTypes.h"

// The old remembered table's current (filling) segment, 0 when none.
extern oop oldRtOop;

// Old remembered table segment body: an oop stack segment of 4012 bytes.
constexpr memIndex oldRtSegEntries = 1000;
constexpr q32 oldRtSegBytes = 12 + 4 * oldRtSegEntries;

// Records the perm object [ooop] as possibly referring to old space.  Answers
// false only when a new segment was needed and none could be had.
bool registerInOldRt(oop ooop);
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

// Table maintenance that the collectors drive: threading perm objects' old
// data before a compaction, and re-caching the table after one.  Until the
// collectors exist no compaction moves a listed object, so these do nothing.
void scanOldRtCreatingBackPtrs();
void updateOldRtPtrs(bool otWasCompacted);
