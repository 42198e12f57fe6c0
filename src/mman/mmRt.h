// The remembered table lists every old or perm object that may refer to new
// space (flag inRt).  An object is listed exactly while its flag is set, so it
// is never listed twice.  The table is a byte object of the image (registry
// slot 31) holding raw 32-bit oops; every address here is a 32-bit low-arena
// address.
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

// Records [ooop], an old or perm object, as possibly referring to new space.
// Answers true when recorded or already listed; false only when the table is
// full and cannot grow (callers report "Remembered table overflow.").
bool registerInRt(oop ooop);
// Zeroes the free tail of the table before a snapshot.
void canonicalizeRt();
// Applies the warning rule to the current pointers.
void setRtWarningThreshold();
// Binds the table at load: relocates (and byte swaps) its entries.
// Answers false when slot 31 holds no usable table (the caller reports).
bool initRt(bool byteSwapRequired, bool permSpaceUnitialized);
// 1-based position of [ooop] among the entries, 0 when absent.
int objReallyInRt(oop ooop);
// Recomputes the pointers after the table's body or entry moved.
void updateRtPtrs(bool otWasCompacted);
// Forgets both remembered tables (test teardown of a heap, and a reload).
void resetRememberedTables();
