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
// After marking in a global or incremental collection: drops every entry
// whose object is unmarked (clearing its flag), then applies the warning
// rule.  The weak prefix must be empty (firstStrongSlot 0).
void compactRt();
// At the end of every collection: once the body is larger than 1024 bytes,
// gives back the free slots beyond 5000; a failed shrink changes nothing.
// Always ends the weak prefix (firstStrongSlot 0).
void shrinkRt();
// Recomputes the pointers after the table's body moved; with
// [otWasCompacted] the table object is read again from the registry,
// whose own pointers are already updated.
void updateRtPtrs(bool otWasCompacted);
// After an object-table compaction: every entry naming a moved old entry
// (left marked with its new address) takes the new address.
void sweepRt();
// Forgets both remembered tables (test teardown of a heap, and a reload).
void resetRememberedTables();

// ---- Diagnostics ------------------------------------------------------------
// Each answers true when the table is sound, else reports the broken rule
// through assertFail and answers false; none changes the heap, and in the
// fast flavour each answers true at once.  A test heap may bind bounds
// without a table object: then the rules on the object are skipped, and a
// table with no bounds at all is sound.

// The scavenge phase at which the table is checked.
enum rtLooks : int {
  rtLooksOkPreScavenge = 0,
  rtLooksOkMidScavenge = 1,
  rtLooksOkMidSpecialScavenge = 2,
  rtLooksOkPostScavenge = 3,
  rtLooksOkPostSpecialScavenge = 4,
};

// Debug switch: checkObjsInRt reports every offending slot instead of
// stopping at the first.
extern bool beExhaustive;

// The pointers match the table object, the entries lie within them, and
// every entry is a sound old or perm object carrying its flag, listed once
// (and, with [objsShouldBeUnmarked], an old entry is unmarked; perm
// entries always carry the mark).
bool rtOk(bool objsShouldBeUnmarked);
// The table at one phase of a scavenge; entries from index
// [rtFirstUnscavengedX] on are not scanned yet (mid phases only).
bool rtLooksOk(rtLooks rtLook, memIndex rtFirstUnscavengedX);
// The weak prefix during an ordinary scavenge (true outside a scavenge).
bool checkWeakObjsInRt();
// The first entry word that breaks the weak-prefix rules, or null.
oop *offendingGCSSpecialEntryInRt();
// After the copy of a scavenge: every pointer slot of every entry holds an
// immediate, an old or perm object, or an object in future space.
bool checkObjsInRt();
