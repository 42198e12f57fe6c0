// Perm space: objects that the scavenger, the incremental collector and the
// collection without perm space treat as permanent (every perm entry carries
// the mark bit).  Nothing allocates here at run time; recycled perm objects
// leave their entry as a permanent empty ByteArray and their data on a flat
// free list.
#pragma once
#include "mman/mmTypes.h"

struct oldSpaceSegmentS;
// The perm segment's record (the same layout as an old segment's header):
// data from firstSlot to firstFreeSlot, entries above firstFreeOtEntry up to
// and including firstOtEntry.
extern oldSpaceSegmentS permSpace;

struct permSpaceSegmentList {
  q32 firstSeg, lastSeg, currentSeg;
  oop firstThreadedOtEntry;
  memUIndex numThreadedOtEntries;
  q32 firstThreadedData;  // head of the flat free-data list, 0 when empty
  q32 prevThreadedData;
  memUIndex numThreadedData;
  memUIndex numThreadedDataSlots;
};
extern permSpaceSegmentList permSpaceSegs;
extern bool permSpaceExists;

void recyclePermObj(oop objOop);
void recyclePermOtEntry(oop otEnt);
// Pushes the block [dp, dp + slots) on the perm free list (nothing for 0).
void recyclePermData(oop ooop, q32 dp, memUIndex slots);
// Frees a data block of old or perm space to the free structures of its space.
void recycleNonNewData(oop ooop, q32 dataPtr, memUIndex slots);
void markPermSpace(bool markBitValue);
void nilPermSpacePtrs(q32 basePtr);
int writePermSpace(int snapshotFile, memUIndex *bytesWritten);
bool objBelongsInOldRt(oop objOop);
// Slot length of a block of the flat free-data list.
memUIndex slotsInThreadedData(q32 block);

bool permCtxAtStartupOk();
bool permSpaceObjOk(oop ooop);
bool permSpaceOk(bool fullSearch);
