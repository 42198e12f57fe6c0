// Large space: the bodies of pointer-free objects whose entries live in new,
// old or perm space.  One fixed region: data blocks grow up from its bottom,
// the block table grows down from its top.  The last block is always free, so
// the table can grow into it, and freeSlots always equals the data slots less
// the occupied ones.
#pragma once
#include "mman/mmTypes.h"
#include "plat/lnxArena.h"

#include <cstddef>

// One block-table entry.  Image files hold the table exactly as it lies in
// memory, so every field is a 32-bit word.
struct ltEntryS {
  q32 prevBlock;          // entry of the block just below, 0 for the first
  q32 nextBlock;          // entry of the block just above, 0 for the last
  oop objOop;             // the owner, nonOop for a free block
  q32 dataPtr;            // the block's first slot (its size word); 0: remove
  memIndex slotsInBlock;  // the block's length in slots
};
typedef ltEntryS ltEntry;
static_assert(sizeof(ltEntry) == 20);
static_assert(offsetof(ltEntry, objOop) == 8 && offsetof(ltEntry, slotsInBlock) == 16);

constexpr memIndex slotsInLtEntry = 5;
constexpr q32 bytesInLtEntry = 20;

struct largeSpaceS {
  q32 topLtEntry;              // highest table entry
  q32 bottomLtEntry;           // lowest table entry; the last block ends here
  q32 firstBlock;              // entry of the lowest block
  q32 firstFreeBlock;          // first free block in block order (search hint)
  q32 lastBlock;               // entry of the highest block, always free
  memIndex freeSlots;          // slots of all free blocks
  memIndex lowSpaceThreshold;  // below this many free slots the scavenger tenures
};
extern largeSpaceS largeSpace;
extern q32 largeSpaceBaseSlot;    // start of the region
extern q32 largeSpaceUpperBound;  // end of the region

inline ltEntry *ltAt(q32 entry) { return hostPtrTo<ltEntry>(entry); }
inline bool lsBlockIsFree(q32 entry) { return ltAt(entry)->objOop == nonOop; }
// Data slots of the region: from the first block up to the table.
memIndex lsDataSlotsFunc();

// Formats [base, base + slots) as an empty large space: one free block and a
// one-entry table at the top.  Used when an image brings no large data.
void initializeEmptyLargeSpace(q32 base, memIndex slots);

// Answers a new object whose entry is in eden (or past space) and whose body
// is in large space, or nonOop (pointer objects, no block, no entry room).
oop allocInLargeSpace(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal);
// First free block of at least slotsNeeded slots from the first-free hint, or 0.
q32 findFreeLsBlock(memIndex slotsNeeded);
// Gives the block of originalOop to replacementOop; nonOop frees it.
void reRegisterLargeObj(oop originalOop, oop replacementOop);
void resetLargeSpaceAfterScavenge();
void sweepLt();
void sweepAndCompactLargeSpace();
void compactLargeSpace();
void compactLargeSpaceResponse();
memIndex largeSlotsToTenure();
memIndex numLargeSpaceObjects();
memIndex occupiedLsDataSlots();
// The block owned by ooop, or 0.
q32 lsBlockForObj(oop ooop);
// The largest request (slots, table entry included) that failed since request
// 7 was last served; 0 when none.
memIndex largeSpacePendingSlots();

// Writes [bytes] from [addr] to fd and adds what was written to
// *bytesWritten; answers 0, or the error number of an incomplete write (-1
// when none was given).  Shared by the writers of large, fixed and perm space.
int writeSpaceSection(int snapshotFile, q32 addr, q32 bytes, memUIndex *bytesWritten);

// Writes the data of the occupied blocks and then the table to fd; answers 0,
// or the error number of the first incomplete write (-1 when none was given).
int writeLargeSpace(int snapshotFile, memUIndex *bytesWritten);

// Checkers: false after reporting the first broken rule (always true in the
// fast flavour).
bool lsBlockOk(oop ooop);
bool largeSpaceOk(bool fullSearch);

// ---- Block tables, shared with fixed space ----------------------------------
// Large space and every fixed-space segment keep their blocks the same way; a
// view names the fields of one such table.
struct BlockTableView {
  q32 &topEntry, &bottomEntry, &firstBlock, &firstFreeBlock, &lastBlock;
  memIndex &freeSlots;
};
// First free block of at least [slotsNeeded] from [start] along the blocks.
q32 btFindFreeFrom(q32 start, memIndex slotsNeeded);
// Cuts a block of exactly [slotsInBlock] out of the free block [freeBlock],
// making a table entry for the remainder out of the last block; answers
// false, changing nothing, when the last block cannot give the slots.
bool btTakeBlock(BlockTableView v, q32 freeBlock, memIndex slotsInBlock);
// Removes the entries marked with dataPtr 0, giving their room to the last
// block; resets the first-free hint.
void btCompactTable(BlockTableView v);
// After a scavenge: follows moved new owners, frees dead ones and merges
// free neighbours; recounts freeSlots; compacts the table.
void btResetAfterScavenge(BlockTableView v);
// Frees the block of every unmarked old or perm owner (global collection).
void btSweepUnmarked(BlockTableView v);
// Replaces owners moved by the object-table compaction.
void btForwardOwners(BlockTableView v);
// Entries in the table, from bottom to top.
inline memIndex btEntryCount(q32 top, q32 bottom) { return memIndex((top - bottom) / 20 + 1); }
// Whether [owner] is a dead new object after a scavenge (no forwarding mark).
bool btOwnerDiedInScavenge(oop owner);
// Checks one block of a large or fixed table: owner with size code
// [sizeCode], body of (byte count + [extraBytes]) bytes filling the block.
bool btBlockOk(q32 block, q32 sizeCode, q32 extraBytes);
// The owner that an object-table compaction moved [owner] to (or [owner]).
oop btForwardedOwner(oop owner);
