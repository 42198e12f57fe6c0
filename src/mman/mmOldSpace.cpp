// Old-space segments, free data lists and tree, and the old-space allocators.
// Invariants: the segment list is sorted by address and doubly linked; every
// free block of 1-64 slots is on the list of its size, every larger one in
// the tree (sizes unique, equal sizes chained); numThreadedData and
// numThreadedDataSlots count exactly those blocks; oldSpace is the current
// segment's header whenever code outside allocation looks at headers.
#include "mman/mmOldSpace.h"

#include "ext/exError.h"
#include "ext/exMem.h"
#include "mman/mmLoad.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmOldGrow.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmSearch.h"
#include "mman/mmVerify.h"
#include "plat/svr4Map.h"
#include "plat/unxImage.h"
#include "stack/flavour.h"
#include "stack/requests.h"

#include <vector>

using namespace spaceWords;

// Hands out and takes back memory for old objects, each made of an object-table entry and a data
// body, in segments where data grows up from the header and the table grows down from the end. An
// allocation tries the free lists, then the tree of large free blocks, then the unused middle of
// the current segment, and last another segment. The oldSpace variable is a working copy of the
// current segment's header, so code that walks headers through segAt writes it back first and
// reloads it after a change. The later parts carry the free blocks through snapshots and loads,
// classify addresses and write the segments out.
oldSpaceSegmentList oldSpaceSegs;
oldSpaceSegment oldSpace;
// Slots that an allocation leaves untouched unless its caller passes dipIntoReserves.
memUIndex osReserveSlots;
// Held in bytes, so the low-space test divides it by 4 to compare it with slots; 0 turns that test
// off.
q32 lowSpaceLimit;
memUIndex maxContiguousFreeBytesInOldSpace;
q32 maxSpacePtr;
// Address of the free block that carries a copy of the list heads, set by
// prepareThreadedFreeListForSnapshot.
q32 threadedDataForSnapshot;
memUIndex oldSpaceNumThreadedDataAtPreparation;
dataListStatsS dataListStats;
q32 incSweepAllocCount, incSweepAllocBytes, incSweepCount, incSweepReclaimedCount,
    incSweepReclaimedBytes, incUnmarkCount;

namespace {


inline bool isNewObj(oop o) {
  return isObjOop(o) && o >= newSpaceLowerBound && o < oldNewSpaceBoundary;
}

// The first word of a free block is the link to the next one, so even a one-slot block can be
// listed. Bit slots - 1 of the mask stands for list slots: size 1 sets bit 0 and size 64 sets bit
// 63.
inline void pushOnList(q32 block, memUIndex slots) {
  wordAt(block)[0] = oldSpaceSegs.freeDataLists[slots];
  oldSpaceSegs.freeDataLists[slots] = block;
  oldSpaceSegs.freeDataListsMask |= 1ull << (slots - 1);
}

// Files a block without counting it.
inline void fileFreeBlock(q32 block, memUIndex slots) {
  if (slots <= maxListSlots)
    pushOnList(block, slots);
  else
    freeLargeOldDataNoOop(block, slots);
}

// The head of list n, or 0 after clearing a stale mask bit.
q32 popList(memUIndex n, q32 &probes) {
  // Taking the last block of a list leaves its mask bit set. The next call for that list finds the
  // head 0, clears the bit and counts a probe for it, so a set bit is only a hint while a clear
  // bit lets a search skip the list.
  probes++;
  q32 head = oldSpaceSegs.freeDataLists[n];
  if (head == 0) {
    oldSpaceSegs.freeDataListsMask &= ~(1ull << (n - 1));
    return 0;
  }
  oldSpaceSegs.freeDataLists[n] = wordAt(head)[0];
  return head;
}

// Searches the lists for [dataSlots] (1-64); answers the block and its size.
q32 searchLists(memUIndex dataSlots, memUIndex &found, q32 &probes) {
  // The first pass tries the size itself and its multiples, so that what remains after a split can
  // serve the same size again: a request for 5 looks at lists 5, 10, 15 and so on up to 60.
  for (memUIndex n = dataSlots; n <= maxListSlots; n += dataSlots) {
    // With no bit set for size n or above, no further list can help, so the pass ends early.
    if ((oldSpaceSegs.freeDataListsMask >> (n - 1)) == 0) break;
    if (oldSpaceSegs.freeDataListsMask & (1ull << (n - 1)))
      if (q32 b = popList(n, probes)) return found = n, b;
  }
  // The second pass takes whatever larger size comes first, so a request for 5 goes on with 6, 7,
  // 8 and so on.
  for (memUIndex n = dataSlots + 1; n <= maxListSlots; n++) {
    if ((oldSpaceSegs.freeDataListsMask >> (n - 1)) == 0) break;
    if (oldSpaceSegs.freeDataListsMask & (1ull << (n - 1)))
      if (q32 b = popList(n, probes)) return found = n, b;
  }
  return 0;
}

// Makes [replacement] (maybe 0) take [node]'s place under its parent.
void replaceInParent(freeTreeNode *node, q32 nodeAddr, q32 replacement) {
  if (replacement) treeNodeAt(replacement)->parent = node->parent;
  // A parent of 0 marks the root, whose address is kept in freeDataLists[0] rather than in another
  // node.
  if (node->parent == 0) {
    oldSpaceSegs.freeDataLists[0] = replacement;
    return;
  }
  freeTreeNode *parent = treeNodeAt(node->parent);
  if (parent->smaller == nodeAddr)
    parent->smaller = replacement;
  else
    parent->larger = replacement;
}

// Takes [nodeAddr] out of the tree.
void removeTreeNode(q32 nodeAddr) {
  // Only the node's own place in the tree is handled here; a chain of equal-sized blocks hanging
  // from it would be lost, so searchTree comes here only when next is 0.
  freeTreeNode *node = treeNodeAt(nodeAddr);
  q32 replacement;
  if (node->smaller == 0) {
    replacement = node->larger;
  } else if (node->larger == 0) {
    replacement = node->smaller;
  } else {
    freeTreeNode *larger = treeNodeAt(node->larger);
    // A larger child without a smaller subtree moves up as it is and keeps its own larger side.
    // This case must be split off, because removeSmallest needs at least one step to the smaller
    // side.
    if (larger->smaller == 0) {
      replacement = node->larger;
    } else {
      // The next larger size takes the node's place, which keeps the order. For node 100 with
      // children 80 and 150, where 150 has the smaller child 120, block 120 moves up with 80 and
      // 150 below it, and what was larger than 120 becomes the smaller side of 150.
      replacement = removeSmallest(node->larger);
      treeNodeAt(replacement)->larger = node->larger;
      larger->parent = replacement;
    }
    freeTreeNode *r = treeNodeAt(replacement);
    r->smaller = node->smaller;
    treeNodeAt(node->smaller)->parent = replacement;
  }
  replaceInParent(node, nodeAddr, replacement);
}

// One descent without backtracking; answers a block of at least [dataSlots].
q32 searchTree(memUIndex dataSlots, memUIndex &found, q32 &probes) {
  // The walk ends at an exact match or at the last node on the path, and only that node is
  // considered. With root 200 and smaller child 80, a request for 100 ends at 80 and answers 0
  // although 200 would fit; the caller then takes fresh space from a segment.
  q32 nodeAddr = oldSpaceSegs.freeDataLists[0], last = 0;
  while (nodeAddr) {
    probes++;
    last = nodeAddr;
    memUIndex size = decodeSlots(treeNodeAt(nodeAddr)->blockSize);
    if (size == dataSlots) break;
    nodeAddr = dataSlots < size ? treeNodeAt(nodeAddr)->smaller : treeNodeAt(nodeAddr)->larger;
  }
  if (last == 0) return 0;
  freeTreeNode *node = treeNodeAt(last);
  found = decodeSlots(node->blockSize);
  if (found < dataSlots) return 0;
  // A chained block of the same size is preferred to the node itself, since unlinking it leaves
  // the shape of the tree alone.
  if (node->next) {
    q32 block = node->next;
    node->next = hostPtrTo<freeListNode>(block)->next;
    return block;
  }
  removeTreeNode(last);
  return last;
}

// The low-space test after an allocation; posts lowSpaceRequest.
void checkLowSpace() {
  // Nothing is posted during a scavenge.
  if (scavengeInProgress || lowSpaceLimit == 0) return;
  ulonglong freeSlots = currentFreeSlots();
  // The cheap test looks at the current segment plus the free blocks. With a limit of 4000 bytes
  // and a reserve of 500 slots, it passes when the segment has 500 free slots and the sum reaches
  // 1000 + 500.
  if (freeSlots >= osReserveSlots &&
      freeSlots + oldSpaceSegs.numThreadedDataSlots >= lowSpaceLimit / 4 + ulonglong(osReserveSlots))
    return;
  // Before a request is posted, the totals beyond the current segment get a say, so a nearly full
  // current segment alone does not raise it.
  if (sufficientFreeContiguousSpace(osReserveSlots) &&
      slotsFreeInOldSpaceMinusReserve() >= lowSpaceLimit / 4)
    return;
  setRequest(lowSpaceRequest);
}

// Gives up a new entry whose body could not be had.
void abandonEntry(oop e) {
  // An entry with neither bit set goes back to the free entry list, linked through its body
  // pointer. A marked or remembered one stays out of that list and becomes an empty byte array, so
  // that whatever still knows it finds a valid object.
  if (!(entMisc(e) & (markBit | inRtBit))) {
    entClass(e) = 0;
    entPtr(e) = oldSpaceSegs.firstThreadedOtEntry;
    oldSpaceSegs.firstThreadedOtEntry = e;
    oldSpaceSegs.numThreadedOtEntries++;
    return;
  }
  setSizeCode(e, 0);
  entPtr(e) = 0;
  objStoreClass(e, sysOop(byteArrayClassX));
}

// Writes [len] bytes at [addr] with one retry of a short write.
// Writes [len] bytes through the image-file layer; answers 0 or the error.
int writeBytes(int fd, const void *buf, q32 len, memUIndex *bytesWritten) {
  // One pdWrite call is made. The count grows by what was really written, even on failure, and a
  // short write that brings no error code answers -1.
  if (len == 0) return 0;
  int error = 0;
  longlong n = pdWrite(fd, buf, len, &error);
  if (n > 0) *bytesWritten += memUIndex(n);
  if (n == longlong(len)) return 0;
  return error ? error : -1;
}

int writeSection(int fd, q32 addr, q32 len, memUIndex *bytesWritten) {
  return writeBytes(fd, hostPtr(addr), len, bytesWritten);
}

}  // namespace

// Works in unsigned numbers, so each subtraction is guarded. With 1000 slots left, a reserve of
// 600 and 50 in free blocks the answer is 450; with 400 left the shortfall of 200 is taken from
// the free blocks, giving 100 if they hold 300 and 0 if they hold 50.
memUIndex slotsFreeInOldSpaceMinusReserve() {
  memUIndex left = slotsLeftInOldSpace(), free = oldSpaceSegs.numThreadedDataSlots;
  memUIndex reserve = osReserveSlots;
  if (left >= reserve) return left - reserve + free;
  memUIndex deficit = reserve - left;
  return free > deficit ? free - deficit : 0;
}

memUIndex otEntriesInOldSpaceMinusReserve() {
  memUIndex left = slotsLeftInOldSpace(), free = oldSpaceSegs.numThreadedDataSlots;
  memUIndex reserve = osReserveSlots;
  if (left >= reserve) return (left - reserve) / 10 + free;
  memUIndex deficit = (reserve - left) / 10;
  return free > deficit ? free - deficit : 0;
}

// ---- The cache and the segments ----------------------------------------------

void writeBackOldSpace() {
  // Needed before anything reads the current segment through segAt, whose header is out of date
  // while allocation moves the bounds in oldSpace.
  if (oldSpaceSegs.currentSeg) *segAt(oldSpaceSegs.currentSeg) = oldSpace;
}

// Overwrites the working copy, so bounds changed in oldSpace since the last writeBackOldSpace
// would be lost.
void reloadOldSpace() {
  if (oldSpaceSegs.currentSeg) oldSpace = *segAt(oldSpaceSegs.currentSeg);
}

// Adds the full extent of eden and past space, not the part in use, to the stack space. The bounds
// are byte addresses, hence the division by 4.
memUIndex recommendedOsReserveSlots() {
  return (eden.boundary - eden.firstSlot) / 4 + (pastSpace.boundary - pastSpace.firstSlot) / 4 +
         realSlotsInStackSpace();
}

// Sets up a single segment whose first dataSlots slots and last otEntries entries are already in
// use. The table runs downwards: firstOtEntry is the highest entry, and firstFreeOtEntry is the
// next one to hand out, just below those in use.
void initOldSpaceBounds(q32 startAddress, memUIndex dataSlots, memUIndex otEntries,
                        memUIndex totalSlots, oop firstThreadedOtEntry,
                        memUIndex numThreadedOtEntries, q32 firstThreadedData,
                        memUIndex numThreadedData, memUIndex numThreadedDataSlots) {
  oldSpaceSegs.firstSeg = oldSpaceSegs.lastSeg = oldSpaceSegs.currentSeg = startAddress;
  oldSpace = {};
  oldSpace.firstSlot = startAddress + slotsInOldSpaceSegStruct * 4;
  oldSpace.firstFreeSlot = oldSpace.firstSlot + dataSlots * 4;
  oldSpace.firstOtEntry = startAddress + totalSlots * 4 - bytesInOtEntry;
  oldSpace.firstFreeOtEntry = oldSpace.firstOtEntry - otEntries * bytesInOtEntry;
  oldSpace.newFirstFreeOtEntry = oldSpace.firstFreeOtEntry;
  oldSpace.firstUnavailableSlot = oldSpace.firstFreeSlot;
  writeBackOldSpace();
  oldSpaceSegs.firstThreadedOtEntry = firstThreadedOtEntry;
  oldSpaceSegs.numThreadedOtEntries = numThreadedOtEntries;
  oldSpaceSegs.numThreadedData = numThreadedData;
  oldSpaceSegs.numThreadedDataSlots = numThreadedDataSlots;
  for (q32 &head : oldSpaceSegs.freeDataLists) head = 0;
  oldSpaceSegs.freeDataListsMask = 0;
  // For now this head holds the saved block rather than a tree root; updateThreadedDataPointers
  // reads all the real heads out of that block. The loop above must therefore come first.
  oldSpaceSegs.freeDataLists[0] = firstThreadedData;
  osReserveSlots = recommendedOsReserveSlots();
  maxContiguousFreeBytesInOldSpace = totalSlots * 4;
  maxSpacePtr = startAddress + totalSlots * 4;
  resetAfterIncSweepOfOldSpace();
}

// Unlike a plain retry loop, a block below the boundary is given back at
// once and the search stops after one more attempt: the mapping layer looks
// above the boundary itself, so a second bad block means there is none.
q32 allocateOldSpaceSegment(memUIndex slotsNeeded, bool canMap, bool *wasMapped,
                            memUIndex *slotsAllocatedP) {
  if (slotsAllocatedP) *slotsAllocatedP = 0;
  // The upper limit keeps the byte count within 32 bits: 0x3FFFFFFF slots times 4 is 0xFFFFFFFC.
  if (slotsNeeded == 0 || slotsNeeded > 0x3FFFFFFF) return 0;
  for (int attempt = 0; attempt < 2; attempt++) {
    bool mapped = false;
    memUIndex bytes = 0;
    q32 seg = moreMemory(slotsNeeded * 4, canMap, oldPermSpaceBoundary, 4, MemProtReadWrite,
                         &mapped, &bytes);
    if (seg == 0) return 0;
    // Code such as objPointsToOldSpace tells old space by comparing addresses with this boundary,
    // so a segment below it cannot be used.
    if (seg >= oldPermSpaceBoundary && bytes >= slotsNeeded * 4) {
      if (wasMapped) *wasMapped = mapped;
      // The size obtained may exceed the request, so the caller should set up the segment with
      // this figure.
      if (slotsAllocatedP) *slotsAllocatedP = bytes / 4;
      return seg;
    }
    lessMemory(seg, bytes, mapped);
  }
  return 0;
}

// Links an empty segment into the sorted list without making it current. The list must already
// hold a segment, since both ends are read.
void initOldSpaceSegment(q32 newSeg, memUIndex slotsAllocated, bool mapped) {
  // The new neighbour may be the current segment, whose links are then changed in its stored
  // header. Saving the bounds first and reloading at the end keeps both the bounds and the new
  // links.
  writeBackOldSpace();
  oldSpaceSegment *seg = segAt(newSeg);
  *seg = {};
  seg->firstSlot = seg->firstFreeSlot = newSeg + slotsInOldSpaceSegStruct * 4;
  seg->firstOtEntry = seg->firstFreeOtEntry =
      seg->firstSlot + (slotsAllocated - slotsInOldSpaceSegStruct) * 4 - bytesInOtEntry;
  seg->newFirstFreeOtEntry = seg->firstFreeOtEntry;
  seg->firstUnavailableSlot = seg->firstSlot;
  seg->memoryWasMapped = mapped;
  if (newSeg < oldSpaceSegs.firstSeg) {
    seg->nextSeg = oldSpaceSegs.firstSeg;
    segAt(oldSpaceSegs.firstSeg)->prevSeg = newSeg;
    oldSpaceSegs.firstSeg = newSeg;
  } else if (newSeg < oldSpaceSegs.lastSeg) {
    // The new address lies between the first and the last segment here, so the walk stops before
    // it runs off the list.
    q32 prev = oldSpaceSegs.firstSeg;
    while (segAt(prev)->nextSeg < newSeg) prev = segAt(prev)->nextSeg;
    q32 next = segAt(prev)->nextSeg;
    seg->prevSeg = prev;
    seg->nextSeg = next;
    segAt(prev)->nextSeg = newSeg;
    segAt(next)->prevSeg = newSeg;
  } else {
    seg->prevSeg = oldSpaceSegs.lastSeg;
    segAt(oldSpaceSegs.lastSeg)->nextSeg = newSeg;
    oldSpaceSegs.lastSeg = newSeg;
  }
  reloadOldSpace();
}

bool findContiguousSlotsInOldSpaceSlowly(memUIndex requestedFreeSlots, bool dipIntoReserves) {
  writeBackOldSpace();
  // Summed in 64 bits so that a huge request plus the reserve cannot wrap round to a small number.
  ulonglong required = ulonglong(requestedFreeSlots) + (dipIntoReserves ? 0 : osReserveSlots);
  if (ulonglong(currentFreeSlots()) >= required) return true;
  q32 chosen = 0;
  memIndex chosenFree = 0;
  q32 seg = oldSpaceSegs.firstSeg;
  // With an absorbed perm space the first segment is not a candidate, though the reserve check
  // below still counts it.
  if (permSpaceAbsorbed && seg) seg = segAt(seg)->nextSeg;
  for (; seg; seg = segAt(seg)->nextSeg) {
    memIndex f = segFreeSlots(*segAt(seg));
    // Best fit: the segment with the least free space that still exceeds the request is chosen,
    // which leaves the roomier ones for larger requests.
    if (f > 0 && memUIndex(f) > requestedFreeSlots && (chosen == 0 || f < chosenFree))
      chosen = seg, chosenFree = f;
  }
  if (chosen == 0) return false;
  // The reserve must survive in one piece, in the chosen segment after the request or in another
  // one. For 100 slots with a reserve of 500, segments with 150 and 800 free give the one with
  // 150, since 800 exceeds 500; with 150 and 400 free the answer is false.
  if (!dipIntoReserves) {
    bool reserveKept = false;
    for (q32 s = oldSpaceSegs.firstSeg; s && !reserveKept; s = segAt(s)->nextSeg) {
      memIndex f = segFreeSlots(*segAt(s));
      if (s == chosen)
        reserveKept = f > 0 && ulonglong(f) > required;
      else
        reserveKept = f > 0 && memUIndex(f) > osReserveSlots;
    }
    if (!reserveKept) return false;
  }
  // Only the success path switches segments; on failure the current one stays.
  oldSpaceSegs.currentSeg = chosen;
  reloadOldSpace();
  return true;
}

// ---- Data and objects -------------------------------------------------------

void freeLargeOldDataNoOop(q32 dataPtr, memUIndex dataSlots) {
  // Sizes are stored and compared in encoded form, here and in prepareThreadedFreeListForSnapshot.
  // The counters are left to the caller.
  oopUInt blockSize = encodeSlots(dataSlots);
  freeTreeNode *block = treeNodeAt(dataPtr);
  q32 nodeAddr = oldSpaceSegs.freeDataLists[0], last = 0;
  while (nodeAddr) {
    freeTreeNode *node = treeNodeAt(nodeAddr);
    // A block of a size already present goes right behind the node, so the tree keeps one node per
    // size and needs no relinking. Its other node words are left unset and must not be read.
    if (node->blockSize == blockSize) {
      block->blockSize = blockSize;
      block->next = node->next;
      node->next = dataPtr;
      return;
    }
    last = nodeAddr;
    nodeAddr = blockSize > node->blockSize ? node->larger : node->smaller;
  }
  *block = {blockSize, 0, 0, 0, last};
  if (last == 0)
    oldSpaceSegs.freeDataLists[0] = dataPtr;
  else if (blockSize <= treeNodeAt(last)->blockSize)
    treeNodeAt(last)->smaller = dataPtr;
  else
    treeNodeAt(last)->larger = dataPtr;
}

// The entry point that also counts; blocks put back by fileFreeBlock alone need their counters
// adjusted by the caller.
void freeOldData(q32 dataPtr, memUIndex dataSlots) {
  if (dataSlots == 0) return;
  fileFreeBlock(dataPtr, dataSlots);
  oldSpaceSegs.numThreadedData++;
  oldSpaceSegs.numThreadedDataSlots += dataSlots;
}

// The given node must have a smaller child, or its own parent would be changed wrongly. The larger
// subtree of the removed node moves into its place, and the removed node keeps old links that
// removeTreeNode then overwrites.
q32 removeSmallest(q32 tree) {
  q32 nodeAddr = tree;
  while (treeNodeAt(nodeAddr)->smaller) nodeAddr = treeNodeAt(nodeAddr)->smaller;
  freeTreeNode *node = treeNodeAt(nodeAddr);
  freeTreeNode *parent = treeNodeAt(node->parent);
  parent->smaller = node->larger;
  if (node->larger) treeNodeAt(node->larger)->parent = node->parent;
  return nodeAddr;
}

// With [dipIntoReserves] only the reserve is waived: the segment must still
// hold the slots, and when it does not another segment is looked for; the
// data end is never bumped into the object table.
q32 allocOldData(memUIndex dataSlots, bool dipIntoReserves) {
  if (dataSlots == 0) {
    reportErrorHere("allocOldData slots == 0", 0x60400);
    return 0;
  }
  q32 probes = 0, block = 0;
  memUIndex found = 0;
  if (dataSlots <= maxListSlots) block = searchLists(dataSlots, found, probes);
  if (block == 0) block = searchTree(dataSlots, found, probes);
  dataListStats.probes += probes;
  if (block == 0) {
    // A search that met no list head or tree node is not counted as a failure.
    if (probes) dataListStats.failures++;
    ulonglong required = ulonglong(dataSlots) + (dipIntoReserves ? 0 : osReserveSlots);
    // The search for another segment runs only when the current one cannot hold the request plus
    // any reserve; on success it has switched oldSpace to the segment used below.
    if (required > currentFreeSlots() &&
        !findContiguousSlotsInOldSpaceSlowly(dataSlots, dipIntoReserves))
      return 0;
    if (dataSlots > currentFreeSlots()) return 0;
    block = oldSpace.firstFreeSlot;
    oldSpace.firstFreeSlot += dataSlots * 4;
  } else if (found > dataSlots) {
    // The tail goes back as a free block, so the number of blocks stays the same and only the
    // slots drop. Taking 4 slots from a block of 10 files 6 slots at block + 16.
    fileFreeBlock(block + dataSlots * 4, found - dataSlots);
    oldSpaceSegs.numThreadedDataSlots -= dataSlots;
    dataListStats.splits++;
  } else {
    oldSpaceSegs.numThreadedData--;
    oldSpaceSegs.numThreadedDataSlots -= dataSlots;
    dataListStats.exactMatches++;
  }
  checkLowSpace();
  incSweepAllocBytes += dataSlots * 4;
  return block;
}

// Takes an entry first and a body second, and undoes the earlier steps when a later one fails, so
// nonOop leaves no half-built object behind.
oop allocInOldSpace(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal,
                    bool dipIntoReserves) {
  if (dataSize < 0) return nonOop;
  q32 bytes = q32(dataSize);
  // Rounds up to whole slots, so 5 bytes take 2.
  memUIndex slots = (bytes + 3) / 4;
  oop e;
  if (oldSpaceSegs.firstThreadedOtEntry) {
    e = oldSpaceSegs.firstThreadedOtEntry;
    oldSpaceSegs.firstThreadedOtEntry = entPtr(e);
    oldSpaceSegs.numThreadedOtEntries--;
  } else {
    // A fresh entry costs 3 slots from the same gap that data grows into, so it is held to the
    // same reserve rule.
    ulonglong required = 3ull + (dipIntoReserves ? 0 : osReserveSlots);
    if (required > currentFreeSlots() && !findContiguousSlotsInOldSpaceSlowly(3, dipIntoReserves))
      return nonOop;
    if (currentFreeSlots() < 3) return nonOop;
    e = oldSpace.firstFreeOtEntry;
    oldSpace.firstFreeOtEntry -= bytesInOtEntry;
  }
  entClass(e) = clssTag;
  entMisc(e) = flagWord;
  // The sweep has yet to reach entries from nextObjToSweep on, and without the mark it would take
  // this new object for a dead one.
  if (e >= nextObjToSweep) entMisc(e) |= markBit;
  incSweepAllocCount++;
  // A size too big for the size code is kept in an extra slot in front of the body. A body of n
  // slots then takes a block of n + 1, and the entry points 4 bytes into it.
  bool isLong = bytes > maxSizeInHeader;
  memUIndex blockSlots = slots + (isLong ? 1 : 0);
  q32 block = 0, body = 0;
  if (bytes != 0) {
    block = allocOldData(blockSlots, dipIntoReserves);
    if (block == 0) {
      abandonEntry(e);
      return nonOop;
    }
    body = block + (isLong ? 4 : 0);
  }
  entPtr(e) = body;
  setSizeCode(e, isLong ? longCode : bytes);
  if (isLong) wordAt(block)[0] = bytes;
  // An initVal of 1 leaves the body unfilled, so the caller must fill it; other values go into
  // every slot, including the padding of the last one.
  if (initVal != 1)
    for (q32 *w = wordAt(body), *end = w + slots; w < end; w++) *w = initVal;
  // An old object that refers to new space has to be in the remembered table, or a scavenge would
  // miss the reference. If it cannot be listed, the object is given up.
  if ((isNewObj(clssTag) || isNewObj(initVal)) && !registerInRt(e)) {
    if (block) {
      // The whole block goes back, with the size slot of a long object, and it is counted here
      // because fileFreeBlock does not count.
      fileFreeBlock(block, blockSlots);
      oldSpaceSegs.numThreadedData++;
      oldSpaceSegs.numThreadedDataSlots += blockSlots;
    }
    setSizeCode(e, 0);
    entPtr(e) = 0;
    abandonEntry(e);
    return nonOop;
  }
  if (!scavengeInProgress) vmDeepAssert(2, oldSpaceOk(false));
  return e;
}

// ---- Free data across snapshots and loads -----------------------------------

bool prepareThreadedFreeListForSnapshot() {
  q32 nodeAddr = oldSpaceSegs.freeDataLists[0];
  // Sizes grow towards the larger side, so this walk finds a node big enough if the tree has one.
  while (nodeAddr && treeNodeAt(nodeAddr)->blockSize < encodeSlots(FreeListSlots) &&
         treeNodeAt(nodeAddr)->larger)
    nodeAddr = treeNodeAt(nodeAddr)->larger;
  if (nodeAddr == 0 || decodeSlots(treeNodeAt(nodeAddr)->blockSize) < FreeListSlots) {
    // The reserve may be used here. The new block is filed in the tree at once, so it stays free
    // data and only lends its contents to the copy.
    nodeAddr = allocOldData(FreeListSlots, true);
    if (nodeAddr == 0) return false;
    freeLargeOldDataNoOop(nodeAddr, FreeListSlots);
    oldSpaceSegs.numThreadedDataSlots += FreeListSlots;
    oldSpaceSegs.numThreadedData++;
  }
  threadedDataForSnapshot = nodeAddr;
  // The first five words belong to the tree node, so the heads go behind them. The copy is made
  // after the block is filed; allocating or freeing old data afterwards would make it out of date.
  for (memUIndex i = 0; i < NumFreeLists; i++) wordAt(nodeAddr)[5 + i] = oldSpaceSegs.freeDataLists[i];
  oldSpaceNumThreadedDataAtPreparation = oldSpaceSegs.numThreadedData;
  return true;
}

// Restores the heads from the saved block and, given an update function, moves each link to its
// new address. Without one the addresses are taken as they are and only the heads and the mask are
// set.
void updateThreadedDataPointers(threadedDataUpdateFunc update) {
  q32 saved = oldSpaceSegs.freeDataLists[0];
  if (saved == 0) return;
  q32 node = update ? update(saved) : saved;
  for (memUIndex i = 0; i < NumFreeLists; i++) oldSpaceSegs.freeDataLists[i] = wordAt(node)[5 + i];
  if (update) {
    for (memUIndex n = 1; n <= maxListSlots; n++) {
      q32 *link = &oldSpaceSegs.freeDataLists[n];
      // Each link is translated before it is followed, as the block can be reached only at its new
      // address.
      while (*link) {
        *link = update(*link);
        link = wordAt(*link);
      }
    }
    if (oldSpaceSegs.freeDataLists[0]) oldSpaceSegs.freeDataLists[0] = update(oldSpaceSegs.freeDataLists[0]);
    std::vector<q32> work;
    if (q32 root = oldSpaceSegs.freeDataLists[0]) {
      treeNodeAt(root)->parent = 0;
      work.push_back(root);
    }
    while (!work.empty()) {
      freeTreeNode *n = treeNodeAt(work.back());
      q32 self = work.back();
      work.pop_back();
      // Chained blocks of equal size have no children, so only their next links need translating.
      for (q32 *link = &n->next; *link; link = &hostPtrTo<freeListNode>(*link)->next) *link = update(*link);
      if (n->larger) {
        n->larger = update(n->larger);
        // The parent is set from the walk instead of being translated, so each parent link agrees
        // with the path that led to it.
        treeNodeAt(n->larger)->parent = self;
        work.push_back(n->larger);
      }
      if (n->smaller) {
        n->smaller = update(n->smaller);
        treeNodeAt(n->smaller)->parent = self;
        work.push_back(n->smaller);
      }
    }
  }
  // The occupancy mask is not saved: mark every list that holds blocks, so
  // that the saved free data are found again.
  for (memUIndex n = 1; n <= maxListSlots; n++)
    if (oldSpaceSegs.freeDataLists[n]) oldSpaceSegs.freeDataListsMask |= 1ull << (n - 1);
}

// Reads the chain format written by flattenThreadedDataForPermLoad and files its blocks. The
// totals go to the caller and are not added to the counters of old space.
void assimilateOldFreeList(q32 *listPtr, memUIndex *numDatap, memUIndex *numSlotsp) {
  q32 block = *listPtr;
  *listPtr = 0;
  memUIndex count = 0, slotSum = 0;
  while (block) {
    // Link and size are read before the block is filed, since filing overwrites those words. A set
    // low bit marks a one-slot block, which has no room for a size word: link 0x1001 means one
    // slot, with the next block at 0x1000.
    q32 link = wordAt(block)[0];
    memUIndex size = (link & 1) ? 1 : wordAt(block)[1];
    count++;
    slotSum += size;
    // A block with size 0 is counted but not filed.
    if (size) fileFreeBlock(block, size);
    block = link & ~q32(1);
  }
  if (numDatap) *numDatap = count;
  if (numSlotsp) *numSlotsp = slotSum;
}

// Turns the tree and the lists into one chain and answers its first block, or 0 when there is
// none. The blocks no longer have tree or list form afterwards, so the old heads must not be used
// for allocation.
q32 flattenThreadedDataForPermLoad() {
  struct Block { q32 addr; memUIndex slots; };
  std::vector<Block> chain;
  // Post-order over the tree: chain, smaller subtree, larger subtree, node.
  struct Visit { q32 node; bool expanded; };
  std::vector<Visit> work;
  if (oldSpaceSegs.freeDataLists[0]) work.push_back({oldSpaceSegs.freeDataLists[0], false});
  while (!work.empty()) {
    Visit v = work.back();
    work.pop_back();
    freeTreeNode *n = treeNodeAt(v.node);
    memUIndex size = decodeSlots(n->blockSize);
    if (v.expanded) {
      chain.push_back({v.node, size});
      continue;
    }
    for (q32 c = n->next; c; c = hostPtrTo<freeListNode>(c)->next) chain.push_back({c, size});
    // The stack gives back the last push first, so the smaller subtree is handled before the
    // larger one, and the node itself after both.
    work.push_back({v.node, true});
    if (n->larger) work.push_back({n->larger, false});
    if (n->smaller) work.push_back({n->smaller, false});
  }
  for (memUIndex s = 2; s <= maxListSlots; s++)
    for (q32 b = oldSpaceSegs.freeDataLists[s]; b; b = wordAt(b)[0]) chain.push_back({b, s});
  for (q32 b = oldSpaceSegs.freeDataLists[1]; b; b = wordAt(b)[0] & ~q32(1)) chain.push_back({b, 1});
  // Links are written only once all blocks are gathered, because they overwrite the node words and
  // list links that the walks above depend on.
  for (size_t i = 0; i < chain.size(); i++) {
    q32 next = i + 1 < chain.size() ? chain[i + 1].addr : 0;
    q32 *w = wordAt(chain[i].addr);
    if (chain[i].slots == 1) {
      w[0] = next | 1;
    } else {
      w[0] = next;
      w[1] = chain[i].slots;
    }
  }
  return chain.empty() ? 0 : chain[0].addr;
}

// Forgets the free blocks without touching their contents. Mask bits that stay set are cleared by
// popList when it finds the head empty.
void resetThreadedData() {
  for (q32 &head : oldSpaceSegs.freeDataLists) head = 0;
  oldSpaceSegs.numThreadedData = 0;
  oldSpaceSegs.numThreadedDataSlots = 0;
}

// ---- Address classification ---------------------------------------------------

namespace {
template <class Test> q32 findOldSegment(Test test) {
  for (q32 s = oldSpaceSegs.firstSeg; s; s = segHeader(s)->nextSeg) {
    const oldSpaceSegment *h = segHeader(s);
    // For the current segment the answer is the address of the working copy, whose bounds are up
    // to date. Callers get a header to read, not necessarily the start of the segment.
    if (test(*h, s)) return s == oldSpaceSegs.currentSeg ? lowAddr(&oldSpace) : s;
  }
  return 0;
}
}  // namespace

q32 addressInOldSegment(q32 a) {
  return findOldSegment([a](const oldSpaceSegment &h, q32) { return h.firstSlot <= a && a <= h.firstOtEntry; });
}
q32 addressInOldSegmentData(q32 a) {
  // The end of the data, firstFreeSlot, still counts as inside.
  return findOldSegment([a](const oldSpaceSegment &h, q32) { return h.firstSlot <= a && a <= h.firstFreeSlot; });
}
q32 addressInOldOt(q32 a) {
  // The lower bound is excluded because firstFreeOtEntry is not yet in use, while firstOtEntry is
  // the highest real entry.
  return findOldSegment([a](const oldSpaceSegment &h, q32) { return h.firstFreeOtEntry < a && a <= h.firstOtEntry; });
}
q32 addressInOldNewOt(q32 a) {
  return findOldSegment([a](const oldSpaceSegment &h, q32 s) {
    // The current segment is judged by its live table end, the others by newFirstFreeOtEntry.
    oop low = s == oldSpaceSegs.currentSeg ? h.firstFreeOtEntry : h.newFirstFreeOtEntry;
    return low < a && a <= h.firstOtEntry;
  });
}
q32 addressInPermSegment(q32 a) {
  return permSpace.firstSlot < a && a <= permSpace.firstOtEntry ? lowAddr(&permSpace) : 0;
}
q32 addressInPermOt(q32 a) {
  return permSpace.firstFreeOtEntry < a && a <= permSpace.firstOtEntry ? lowAddr(&permSpace) : 0;
}
q32 addressInAnySegment(q32 a) {
  if (permSpace.firstSlot <= a && a <= permSpace.firstOtEntry) return lowAddr(&permSpace);
  return addressInOldSegment(a);
}
q32 addressInAnySegmentData(q32 a) {
  if (permSpace.firstSlot <= a && a <= permSpace.firstFreeSlot) return lowAddr(&permSpace);
  return addressInOldSegmentData(a);
}
q32 addressInAnyOt(q32 a) {
  if (q32 p = addressInPermOt(a)) return p;
  return addressInOldOt(a);
}
q32 addressInAnyNewOt(q32 a) {
  if (permSpace.newFirstFreeOtEntry < a && a <= permSpace.firstOtEntry) return lowAddr(&permSpace);
  return addressInOldNewOt(a);
}

// ---- Other operations -----------------------------------------------------------

bool objPointsToOldSpace(oop objOop) {
  oop cls = entClass(objOop);
  if (isObjOop(cls) && cls >= oldPermSpaceBoundary) return true;
  q32 code = entSizeCode(objOop);
  // The body address is compared only for size codes below largeCode; for the others the class and
  // the slots decide.
  if (code < largeCode && entPtr(objOop) >= oldPermSpaceBoundary) return true;
  // Bodies without pointers hold raw data that could look like oops, so their words are not
  // examined.
  if (!entHasPtrs(objOop) || entPtr(objOop) == 0) return false;
  memUIndex words = (entByteSize(objOop) + 3) / 4;
  const q32 *body = wordAt(entPtr(objOop));
  for (memUIndex i = 0; i < words; i++)
    if (isObjOop(body[i]) && body[i] >= oldPermSpaceBoundary) return true;
  return false;
}

void resetIncUnmarkCounts() { incUnmarkCount = 0; }
void resetIncSweepCounts() {
  incSweepAllocCount = incSweepAllocBytes = incSweepCount = 0;
  incSweepReclaimedCount = incSweepReclaimedBytes = 0;
}
void resetFragmentationCounts() { dataListStats = {}; }

// Writes the data of all segments in address order, then the segment records if there are several,
// then the object tables in the same order. It stops at the first error, with bytesWritten showing
// how far it got.
int writeOldSpace(int snapshotFilePtr, memUIndex *bytesWritten) {
  *bytesWritten = 0;
  // The walks below read stored headers, and that of the current segment may be out of date.
  writeBackOldSpace();
  int segments = 0;
  for (q32 s = oldSpaceSegs.firstSeg; s; s = segAt(s)->nextSeg, segments++) {
    const oldSpaceSegment *h = segAt(s);
    if (int err = writeSection(snapshotFilePtr, h->firstSlot, h->firstFreeSlot - h->firstSlot, bytesWritten))
      return err;
  }
  if (segments > 1) {
    for (q32 s = oldSpaceSegs.firstSeg; s; s = segAt(s)->nextSeg) {
      const oldSpaceSegment *h = segAt(s);
      // Gives data start, data bytes, lowest used entry and table bytes. The used entries begin 12
      // bytes above firstFreeOtEntry, which is itself still free, and the same range is written in
      // the last loop.
      q32 record[4] = {h->firstSlot, h->firstFreeSlot - h->firstSlot, h->firstFreeOtEntry + 12,
                       h->firstOtEntry - h->firstFreeOtEntry};
      if (int err = writeBytes(snapshotFilePtr, record, sizeof record, bytesWritten))
        return err;
    }
  }
  for (q32 s = oldSpaceSegs.firstSeg; s; s = segAt(s)->nextSeg) {
    const oldSpaceSegment *h = segAt(s);
    if (int err = writeSection(snapshotFilePtr, h->firstFreeOtEntry + 12,
                               h->firstOtEntry - h->firstFreeOtEntry, bytesWritten))
      return err;
  }
  return 0;
}

// ---- Primitives ---------------------------------------------------------------

void memStrategy(int flavor) { pdMemStrategy(flavor, newSpaceUpperBound, maxPtr); }
