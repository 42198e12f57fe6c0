// Old space: a list of segments in address order, each a nine-word header,
// a data area growing up and an object table growing down from the block's
// end.  Free data blocks sit on 64 lists by exact slot count and, from 65
// slots, in a tree keyed by size; free object-table entries form one chain.
// Allocation works on `oldSpace`, the cached header of the current segment:
// it is written back before anything reads headers through the list.
#pragma once
#include "mman/mmObjLayout.h"
#include "mman/mmSweep.h"
#include "mman/mmTypes.h"
#include "plat/lnxArena.h"

// The header at the start of every segment (perm space's record and the
// cache have the same layout).  Stored in object memory: 32-bit fields.
struct oldSpaceSegmentS {
  q32 nextSeg;              // next segment in address order, 0 for the last
  q32 prevSeg;              // previous segment, 0 for the first
  q32 firstSlot;            // start of the data area: segment + 36
  q32 firstFreeSlot;        // end of the used data
  oop firstFreeOtEntry;     // next entry to hand out; used entries lie above it
  oop firstOtEntry;         // the highest entry: the segment's last 12 bytes
  oop newFirstFreeOtEntry;  // table end after object-table compaction
  q32 firstUnavailableSlot; // data limit while compaction fills the segment
  q32 memoryWasMapped;      // the block was mapped (only such are given back)
};
typedef oldSpaceSegmentS oldSpaceSegment;
static_assert(sizeof(oldSpaceSegment) == 36);
constexpr memUIndex slotsInOldSpaceSegStruct = 9;
constexpr q32 bytesInOtEntry = 12;

inline oldSpaceSegment *segAt(q32 addr) { return hostPtrTo<oldSpaceSegment>(addr); }
inline q32 *wordAt(q32 addr) { return hostPtrTo<q32>(addr); }

// The three words of an object-table entry as the space code reads them.
namespace spaceWords {
inline q32 &entPtr(oop o) { return hostPtrTo<q32>(o)[0]; }
inline q32 &entClass(oop o) { return hostPtrTo<q32>(o)[1]; }
inline q32 &entMisc(oop o) { return hostPtrTo<q32>(o)[2]; }
constexpr q32 markBit = isMarkedBit, sizeMask = miscSizeBits;
constexpr q32 longCode = sizeLongVal, largeCode = sizeLargeSpaceVal, fixedCode = sizeFixedSpaceVal;
inline q32 entSizeCode(oop o) { return (entMisc(o) & sizeMask) >> miscSizeShift; }
inline bool entIsMarked(oop o) { return entMisc(o) & markBit; }
inline bool entHasPtrs(oop o) { return entMisc(o) & hasPtrsBit; }
inline void setSizeCode(oop o, q32 code) { entMisc(o) = (entMisc(o) & ~sizeMask) | (code << miscSizeShift); }
// Byte count of the body: the size code, or the size word before the body.
inline q32 entByteSize(oop o) {
  q32 code = entSizeCode(o);
  return code < longCode ? code : wordAt(entPtr(o) - 4)[0];
}
inline bool isObjOop(q32 w) { return (w & 3) == 0 && w != 0; }
}  // namespace spaceWords

constexpr memUIndex NumFreeLists = 65;    // 0: tree root; n: blocks of n slots
constexpr memUIndex maxListSlots = 64;
constexpr memUIndex FreeListSlots = 70;   // least size of the snapshot's list-head node

struct oldSpaceSegmentList {
  q32 firstSeg, lastSeg, currentSeg;
  oop firstThreadedOtEntry;         // chain of free entries through ptr
  memUIndex numThreadedOtEntries;
  memUIndex numThreadedData;        // free data blocks on the lists and in the tree
  memUIndex numThreadedDataSlots;   // their slots
  q32 freeDataLists[NumFreeLists];  // [0] tree root, [n] list of n-slot blocks
  ulonglong freeDataListsMask;      // bit n-1: list n may be non-empty
};
extern oldSpaceSegmentList oldSpaceSegs;
extern oldSpaceSegment oldSpace;  // working copy of the current segment's header

// Free-tree node (65 slots or more); sizes are unique in the tree, further
// blocks of a node's size are chained from its next through word 1.
struct freeTreeNode {
  oopUInt blockSize;  // slots * 4 + 3
  q32 next, smaller, larger, parent;
};
struct freeListNode {
  oopUInt blockSize;
  q32 next;
};
inline freeTreeNode *treeNodeAt(q32 addr) { return hostPtrTo<freeTreeNode>(addr); }
inline oopUInt encodeSlots(memUIndex slots) { return slots * 4 + 3; }
inline memUIndex decodeSlots(oopUInt blockSize) { return blockSize >> 2; }

extern memUIndex osReserveSlots;
// Bytes of free old space (plus the reserve) below which the allocator posts
// lowSpaceRequest; 0 when disarmed.
extern q32 lowSpaceLimit;
// Free old data beyond the reserve, in slots, and in object-table entries
// (ten slots each).
memUIndex slotsFreeInOldSpaceMinusReserve();
memUIndex otEntriesInOldSpaceMinusReserve();
extern memUIndex maxContiguousFreeBytesInOldSpace;
extern q32 maxSpacePtr;
extern q32 threadedDataForSnapshot;
extern memUIndex oldSpaceNumThreadedDataAtPreparation;

struct dataListStatsS {
  q32 failures, splits, exactMatches, probes;
};
extern dataListStatsS dataListStats;
extern q32 incSweepAllocCount, incSweepAllocBytes, incSweepCount, incSweepReclaimedCount,
    incSweepReclaimedBytes, incUnmarkCount;

// ---- The cache and the segments ----------------------------------------------
void writeBackOldSpace();  // oldSpace -> current segment
void reloadOldSpace();     // current segment -> oldSpace
// The header of [seg] as it stands, read through the cache when it is current.
inline oldSpaceSegment *segHeader(q32 seg) {
  return seg == oldSpaceSegs.currentSeg ? &oldSpace : segAt(seg);
}
// Free slots between a segment's data end and its table (signed arithmetic).
inline memIndex segFreeSlots(const oldSpaceSegment &s) {
  return memIndex(s.firstFreeOtEntry - s.firstFreeSlot + 12) >> 2;
}
// Free slots of the current segment, never negative.
inline memUIndex currentFreeSlots() {
  memIndex f = segFreeSlots(oldSpace);
  return f < 0 ? 0 : memUIndex(f);
}
inline memUIndex segUsableSlots(const oldSpaceSegment &s) {
  return (s.firstOtEntry - s.firstSlot + 12) >> 2;
}

void initOldSpaceBounds(q32 startAddress, memUIndex dataSlots, memUIndex otEntries,
                        memUIndex totalSlots, oop firstThreadedOtEntry,
                        memUIndex numThreadedOtEntries, q32 firstThreadedData,
                        memUIndex numThreadedData, memUIndex numThreadedDataSlots);
// Memory for a new segment at or above oldPermSpaceBoundary, or 0.
q32 allocateOldSpaceSegment(memUIndex slotsNeeded, bool canMap, bool *wasMapped,
                            memUIndex *slotsAllocatedP);
void initOldSpaceSegment(q32 newSeg, memUIndex slotsAllocated, bool mapped);
// True when the current segment, maybe after switching, has the slots at its end.
bool findContiguousSlotsInOldSpaceSlowly(memUIndex requestedFreeSlots, bool dipIntoReserves);

// ---- Data and objects -------------------------------------------------------
// A block of [dataSlots] slots from the lists, the tree or the segment end;
// 0 when there is no room.  Without [dipIntoReserves] osReserveSlots stay free.
q32 allocOldData(memUIndex dataSlots, bool dipIntoReserves);
// Files a block of 65 slots or more in the tree (the counters are the caller's).
void freeLargeOldDataNoOop(q32 dataPtr, memUIndex dataSlots);
// Puts a block of any size on its list or in the tree and counts it as free.
void freeOldData(q32 dataPtr, memUIndex dataSlots);
// Detaches and answers the smallest node of a subtree that has a smaller child.
q32 removeSmallest(q32 tree);
// A new old object, or nonOop (nothing reported).
oop allocInOldSpace(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal,
                    bool dipIntoReserves);
memUIndex recommendedOsReserveSlots();

// The tenure area: the current segment's free gap above the reserve, where
// the scavenger lays out tenured objects by bumping the data end up (and the
// table end down when no free entry is chained), with no search of the free
// lists.  While the free lists hold more than that part of the gap, they
// serve instead: the gap is the only source of new object-table entries, and
// bumping data into it then would leave the table without room while free
// data lie unused.  Answers the new entry with its class, flag word (size field and
// incremental mark included), body pointer and size word set and the body
// unwritten, or nonOop when the gap is short; allocInOldSpace is the road
// then.  [flagWord]'s size field must already be the one of [dataSize].
inline oop bumpInOldSpace(oop clssTag, q32 dataSize, q32 flagWord) {
  using namespace spaceWords;
  bool isLong = dataSize > maxSizeInHeader;
  memUIndex blockSlots = (dataSize + 3) / 4 + (isLong ? 1 : 0);
  oop e = oldSpaceSegs.firstThreadedOtEntry;
  longlong need = longlong(blockSlots) + (e ? 0 : bytesInOtEntry / 4) + osReserveSlots +
                  oldSpaceSegs.numThreadedDataSlots;
  if (segFreeSlots(oldSpace) < need) return nonOop;
  if (e) {
    oldSpaceSegs.firstThreadedOtEntry = entPtr(e);
    oldSpaceSegs.numThreadedOtEntries--;
  } else {
    e = oldSpace.firstFreeOtEntry;
    oldSpace.firstFreeOtEntry -= bytesInOtEntry;
  }
  q32 block = oldSpace.firstFreeSlot;
  oldSpace.firstFreeSlot += 4 * blockSlots;
  q32 body = 0;
  if (blockSlots) body = isLong ? block + 4 : block;
  if (isLong) wordAt(block)[0] = dataSize;
  entPtr(e) = body;
  entClass(e) = clssTag;
  entMisc(e) = e >= nextObjToSweep ? flagWord | markBit : flagWord;
  incSweepAllocCount++;
  incSweepAllocBytes += 4 * blockSlots;
  return e;
}

// ---- Free data across snapshots and loads -----------------------------------
bool prepareThreadedFreeListForSnapshot();
typedef q32 (*threadedDataUpdateFunc)(q32 ptr);
void updateThreadedDataPointers(threadedDataUpdateFunc updateFuncOrNull);
void assimilateOldFreeList(q32 *listPtr, memUIndex *numDatap, memUIndex *numSlotsp);
q32 flattenThreadedDataForPermLoad();
void resetThreadedData();

// ---- Address classification (answer the containing segment record or 0) -----
q32 addressInOldSegment(q32 a);
q32 addressInOldSegmentData(q32 a);
q32 addressInAnySegment(q32 a);
q32 addressInAnySegmentData(q32 a);
q32 addressInOldOt(q32 a);
q32 addressInAnyOt(q32 a);
q32 addressInOldNewOt(q32 a);
q32 addressInAnyNewOt(q32 a);
q32 addressInPermSegment(q32 a);
q32 addressInPermOt(q32 a);

bool objPointsToOldSpace(oop objOop);
void resetIncUnmarkCounts();
void resetIncSweepCounts();
void resetFragmentationCounts();

// ---- Image section writer ---------------------------------------------------
// Writes the data, segment records and object tables of old space to
// [snapshotFilePtr]; adds the bytes to *[bytesWritten].  Answers 0, or the
// error number of the first short write (-1 when there is none).
int writeOldSpace(int snapshotFilePtr, memUIndex *bytesWritten);

// Paging advice for heavy phases over everything above new space: 0 normal,
// 1 sequential, 2 random.
void memStrategy(int flavor);
