// Fixed space: segments of immobile data blocks, each with its own block
// table.  The current segment's header is worked on through the copy
// `fixedSpace`; code that walks all segments writes the copy back first and
// reloads it when it changed headers.  Data never move: only tables are
// compacted.
#include "mman/mmFixedSpace.h"

#include "ext/exMem.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldSpace.h"
#include "plat/svr4Map.h"
#include "plat/unxIO.h"
#include "stack/flavour.h"

// Allocates, frees and checks pointer-free objects whose bodies must stay at one address. In a
// segment the data come first and the block table sits above them; a block belongs to the object
// named in its table entry and is free when that owner is nonOop. Allocation takes a block from
// the current segment, then from the others, and only then makes the object table entry. Scavenges
// and global collections update owners and release blocks through the tables, and segments are
// added or given back whole. The free-slot count and first free block in each header must follow
// every change of a block.
fixedSpaceSegmentList fixedSpaceSegs;
fixedSpaceSegment fixedSpace;

static void writeBackFixedSpace() {
  if (fixedSpaceSegs.currentSeg) *fsSegAt(fixedSpaceSegs.currentSeg) = fixedSpace;
}
static void reloadFixedSpace() {
  if (fixedSpaceSegs.currentSeg) fixedSpace = *fsSegAt(fixedSpaceSegs.currentSeg);
}
// Drops the working copy without storing it, so callers that changed it must write it back first.
static void makeCurrent(q32 seg) {
  fixedSpaceSegs.currentSeg = seg;
  fixedSpace = *fsSegAt(seg);
}

// The header of [seg] as it stands: the working copy for the current one.
static fixedSpaceSegment *segView(q32 seg) {
  return seg == fixedSpaceSegs.currentSeg ? &fixedSpace : fsSegAt(seg);
}
const fixedSpaceSegment *fixedSegmentView(q32 seg) { return segView(seg); }

// Hands the table routines the header's own fields, so the same code serves the working copy and a
// stored header.
static BlockTableView viewOf(fixedSpaceSegment *s) {
  return {s->topFtEntry, s->bottomFtEntry, s->firstBlock, s->firstFreeBlock, s->lastBlock,
          s->freeSlots};
}

void initializeEmptyFixedSpaceSegment(fixedSpaceSegment *segPtr, memIndex slotsInFS,
                                      q32 fixedSegFirstSlot, q32 entryBytes) {
  vmAssert(entryBytes == bytesInFtEntry);
  // The first table entry takes the last slots of the area, and one free block covers the rest.
  // The area thus loses one entry's slots to the table from the start.
  q32 entry = fixedSegFirstSlot + q32(slotsInFS) * 4 - entryBytes;
  *ftAt(entry) = {0, 0, nonOop, fixedSegFirstSlot, slotsInFS - slotsInFtEntry};
  segPtr->topFtEntry = segPtr->bottomFtEntry = entry;
  segPtr->firstBlock = segPtr->firstFreeBlock = segPtr->lastBlock = entry;
  segPtr->freeSlots = slotsInFS - slotsInFtEntry;
}

void initFixedSpaceSegmentList(q32 seg) {
  fsSegAt(seg)->nextSeg = fsSegAt(seg)->prevSeg = 0;
  fixedSpaceSegs = {seg, seg, seg};
  fixedSpace = *fsSegAt(seg);
}

void initializeFirstFixedSpaceSegment(q32 seg, memIndex slotsInFS) {
  fixedSpaceSegment *s = fsSegAt(seg);
  initializeEmptyFixedSpaceSegment(s, slotsInFS, seg + 4 * slotsInFixedSpaceSegStruct,
                                   bytesInFtEntry);
  s->memoryWasMapped = 0;
  initFixedSpaceSegmentList(seg);
}

// Counts from the first block's data up to the lowest table entry, so free blocks are included and
// the table is not.
memIndex fsDataSlotsIn(const fixedSpaceSegment *s) {
  return memIndex((s->bottomFtEntry - ftAt(s->firstBlock)->dataPtr) / 4);
}
memIndex slotsInFixedSpaceSeg(const fixedSpaceSegment *s) {
  return memIndex((s->topFtEntry - ftAt(s->firstBlock)->dataPtr + bytesInFtEntry) / 4);
}
// A segment is empty when its table has a single entry and that block is free; free blocks that
// are still split do not count as empty until the table is compacted.
static bool fixedSpaceSegIsEmpty(const fixedSpaceSegment *s) {
  return s->topFtEntry == s->bottomFtEntry && fsBlockIsFree(s->firstBlock);
}

// ---- Blocks -------------------------------------------------------------------

static q32 findFreeFsBlock(memIndex slotsNeeded) {
  return btFindFreeFrom(fixedSpace.firstFreeBlock, slotsNeeded);
}

static void compactFtIn(fixedSpaceSegment *s) { btCompactTable(viewOf(s)); }

// Searches every segment for a free block, compacting each table first when
// [makeRoom]; the segment that has one becomes current.  Null, with the
// current segment unchanged, when none has.
static q32 findContiguousSlotsInFixedSpace(memIndex slotsInBlock, bool makeRoom) {
  q32 remembered = fixedSpaceSegs.currentSeg;
  writeBackFixedSpace();
  for (q32 seg = fixedSpaceSegs.firstSeg; seg; seg = fsSegAt(seg)->nextSeg) {
    if (makeRoom) compactFtIn(fsSegAt(seg));
    // Loading the header after its table was compacted gives the working copy the new table bounds
    // and first free block.
    makeCurrent(seg);
    if (q32 block = findFreeFsBlock(slotsInBlock)) return block;
  }
  // The remembered segment may have been compacted in the loop, so its header is loaded again
  // rather than just its address restored.
  makeCurrent(remembered);
  return 0;
}

// Takes a block of [slotsInBlock] slots for [objOop] in the current segment
// or, failing that, in any segment (which becomes current); null when none
// has room.  No request is posted.
static q32 registerFixedObj(oop objOop, memIndex slotsInBlock, bool makeRoom) {
  q32 freeBlock = findFreeFsBlock(slotsInBlock);
  if (freeBlock == 0) freeBlock = findContiguousSlotsInFixedSpace(slotsInBlock, makeRoom);
  if (freeBlock == 0) return 0;
  // A free block may be found and still not be taken. Compacting the table can move entries, so
  // the old entry address is useless and the search is repeated before the second and last try.
  if (!btTakeBlock(viewOf(&fixedSpace), freeBlock, slotsInBlock)) {
    compactFtIn(&fixedSpace);
    freeBlock = findFreeFsBlock(slotsInBlock);
    if (freeBlock == 0 || !btTakeBlock(viewOf(&fixedSpace), freeBlock, slotsInBlock)) return 0;
  }
  fixedSpace.freeSlots -= slotsInBlock;
  ftAt(freeBlock)->objOop = objOop;
  // This must follow the setting of the owner, or the block just taken would still look free. A
  // request for 0 slots accepts the next free block of whatever size.
  if (fixedSpace.firstFreeBlock == freeBlock) fixedSpace.firstFreeBlock = findFreeFsBlock(0);
  return ftAt(freeBlock)->dataPtr;
}

static void freeFsBlock(fixedSpaceSegment *s, q32 block) {
  ftAt(block)->objOop = nonOop;
  s->freeSlots += ftAt(block)->slotsInBlock;
  // The freed block may lie before the old first free block, so the search restarts at the head of
  // the chain.
  s->firstFreeBlock = btFindFreeFrom(s->firstBlock, 0);
}

oop allocInFixedSpace(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal) {
  // Only pointer-free objects are admitted, a rule that fsBlockOk checks as well.
  if (flagWord & hasPtrsBit) return nonOop;
  if (dataSize < 0 || dataSize > 0x7ffffff0 || fixedSpaceSegs.currentSeg == 0) return nonOop;
  // The block is registered under the oop the next eden entry would get, before that entry exists.
  // If the entry turns out to be another one, the owner is corrected below; if there is none, the
  // block is freed again.
  oop edenOop = eden.firstFreeSlot;
  // One slot holds the size and the others hold the data plus two zero bytes, rounded up to words.
  // For 10 bytes this gives (15 >> 2) + 1 = 4 slots, for 11 bytes (16 >> 2) + 1 = 5.
  q32 block = registerFixedObj(edenOop, ((dataSize + 5) >> 2) + 1, true);
  if (block == 0) return nonOop;
  oop newOop = newEntryFromEdenElsePast();
  if (newOop != edenOop) {
    // The walk needs no end test: registerFixedObj left the segment holding the block current, so
    // its table has an entry with this data address.
    q32 entry = fixedSpace.firstBlock;
    while (ftAt(entry)->dataPtr != block) entry = ftAt(entry)->nextBlock;
    if (newOop == nonOop) {
      freeFsBlock(&fixedSpace, entry);
      return nonOop;
    }
    ftAt(entry)->objOop = newOop;
  }
  otEntry *e = hostPtrTo<otEntry>(newOop);
  e->ptr = block + 4;
  e->classOop = clssTag;
  // The size field of the flag word is replaced by the fixed-space mark, since the real byte size
  // is kept in the word in front of the body.
  e->misc = (flagWord & ~miscSizeBits) | sizeFixedSpaceVal << miscSizeShift;
  hostPtrTo<q32>(block)[0] = q32(dataSize);
  q8 *body = hostPtrTo<q8>(block + 4);
  // An initial value of 1 leaves the body unfilled. Otherwise the fill rounds up to whole words, 3
  // words for 10 bytes, and may cover the two terminating bytes, which is why these are cleared
  // after it.
  if (initVal != 1) {
    oop *words = hostPtrTo<oop>(block + 4);
    for (q32 i = 0, n = (q32(dataSize) + 3) / 4; i < n; i++) words[i] = initVal;
  }
  body[dataSize] = 0;
  body[dataSize + 1] = 0;
  return newOop;
}

void reRegisterFixedObj(oop originalOop, oop replacementOop) {
  if (originalOop == nonOop) return;
  // The segment is located through the data pointer of whichever oop survives, so the
  // replacement's table entry must already point to the data. With no replacement the block is
  // freed.
  oop holder = replacementOop != nonOop ? replacementOop : originalOop;
  fixedSpaceSegment *s = fixedSegmentFor(oteOf(holder)->ptr);
  if (s == nullptr) return;
  for (q32 b = s->firstBlock; b; b = ftAt(b)->nextBlock) {
    if (ftAt(b)->objOop != originalOop) continue;
    if (replacementOop == nonOop)
      freeFsBlock(s, b);
    else
      ftAt(b)->objOop = replacementOop;
    return;
  }
}

// ---- Locating segments ------------------------------------------------------------

bool fixedSegmentClaimsAddress(const fixedSpaceSegment *s, q32 a) {
  // A header without block links claims no address. Otherwise the range runs from the first
  // block's data to the end of the last block, that end excluded.
  if (s->firstBlock == 0 || s->lastBlock == 0) return false;
  const ftEntry *last = ftAt(s->lastBlock);
  return ftAt(s->firstBlock)->dataPtr <= a && a < last->dataPtr + q32(last->slotsInBlock) * 4;
}

fixedSpaceSegment *fixedSegmentFor(q32 dataPtr) {
  // The current segment is tested through the working copy and skipped in the loop, because its
  // stored header may be stale.
  if (fixedSpaceSegs.currentSeg && fixedSegmentClaimsAddress(&fixedSpace, dataPtr))
    return &fixedSpace;
  for (q32 seg = fixedSpaceSegs.firstSeg; seg; seg = segView(seg)->nextSeg)
    if (seg != fixedSpaceSegs.currentSeg && fixedSegmentClaimsAddress(fsSegAt(seg), dataPtr))
      return fsSegAt(seg);
  return nullptr;
}

bool existsFixedSpaceSegmentFor(q32 dataPtr) { return fixedSegmentFor(dataPtr) != nullptr; }

oop fixedSpaceOwnerOf(q32 dataPtr) {
  fixedSpaceSegment *s = fixedSegmentFor(dataPtr);
  if (s == nullptr) return nonOop;
  // The size word comes first in a block, so an object's data pointer is the block address plus 4.
  // An address inside a body therefore finds no owner.
  for (q32 b = s->firstBlock; b; b = ftAt(b)->nextBlock)
    if (ftAt(b)->dataPtr + 4 == dataPtr) return ftAt(b)->objOop;
  return nonOop;
}

// ---- Scavenge and global collection -------------------------------------------------

void resetFixedSpaceAfterScavenge() {
  writeBackFixedSpace();
  for (q32 seg = fixedSpaceSegs.firstSeg; seg; seg = fsSegAt(seg)->nextSeg)
    btResetAfterScavenge(viewOf(fsSegAt(seg)));
  // The walk changes the stored headers; without the reload the next write-back would put the old
  // counts and links over them.
  reloadFixedSpace();
}

void sweepFt() {
  writeBackFixedSpace();
  for (q32 seg = fixedSpaceSegs.firstSeg; seg; seg = fsSegAt(seg)->nextSeg) {
    vmAssert(fixedSpaceSegmentOk(fsSegAt(seg), false));
    btSweepUnmarked(viewOf(fsSegAt(seg)));
    vmAssert(fixedSpaceSegmentOk(fsSegAt(seg), false));
  }
  reloadFixedSpace();
}

void sweepAndCompactFixedSpace() {
  writeBackFixedSpace();
  for (q32 seg = fixedSpaceSegs.firstSeg; seg; seg = fsSegAt(seg)->nextSeg) {
    btForwardOwners(viewOf(fsSegAt(seg)));
    compactFtIn(fsSegAt(seg));
  }
  reloadFixedSpace();
}

void compactFt() {
  writeBackFixedSpace();
  for (q32 seg = fixedSpaceSegs.firstSeg; seg; seg = fsSegAt(seg)->nextSeg)
    compactFtIn(fsSegAt(seg));
  reloadFixedSpace();
}

void compactFixedSpace() { compactFt(); }

// ---- Growing and shrinking --------------------------------------------------------------

// Memory for a segment of [slotsWanted] slots plus its header at or above
// oldPermSpaceBoundary, formatted and linked in by address; null when none.
// A block below the boundary is given back and asked for once more.
// A segment's data holds at least its table entry, the entry a split adds
// and the smallest block: the process heap serves exactly the bytes asked,
// and a smaller segment would put its entry over its own header.
constexpr memIndex minFixedSegmentSlots = 2 * slotsInFtEntry + 2;

static q32 newFixedSpaceSegment(memIndex slotsWanted, bool canMap, memIndex *slotsAllocated) {
  // The limit keeps the sum of data and header slots small enough for the multiplication by 4 not
  // to wrap in 32 bits.
  if (slotsWanted > memIndex(0x3fffffff) - slotsInFixedSpaceSegStruct - 2 * slotsInFtEntry)
    return 0;
  if (slotsWanted < minFixedSegmentSlots) slotsWanted = minFixedSegmentSlots;
  memUIndex bytesWanted = memUIndex(slotsWanted + slotsInFixedSpaceSegStruct) * 4;
  q32 seg = 0;
  bool wasMapped = false;
  memUIndex quantaAllocated = 0;
  for (int attempt = 0; attempt < 2 && seg == 0; attempt++) {
    wasMapped = false;
    q32 block = moreMemory(bytesWanted, true, oldPermSpaceBoundary, 4, MemProtReadWrite,
                           &wasMapped, &quantaAllocated);
    if (block == 0) return 0;
    if (block >= oldPermSpaceBoundary)
      seg = block;
    else
      lessMemory(block, quantaAllocated, wasMapped);
  }
  if (seg == 0) return 0;
  *slotsAllocated = memIndex(quantaAllocated / 4);
  fixedSpaceSegment *s = fsSegAt(seg);
  // The allocator may give more than was asked, and all of it is used: the slots beyond the header
  // become the segment's data and table.
  initializeEmptyFixedSpaceSegment(s, *slotsAllocated - slotsInFixedSpaceSegStruct,
                                   seg + 4 * slotsInFixedSpaceSegStruct, bytesInFtEntry);
  s->memoryWasMapped = wasMapped;
  // The list stays in address order. The comparison reads stored headers, so the caller must have
  // written the working copy back.
  q32 after = fixedSpaceSegs.firstSeg;
  while (after && fsSegAt(after)->firstBlock < s->firstBlock) after = fsSegAt(after)->nextSeg;
  s->nextSeg = after;
  s->prevSeg = after ? fsSegAt(after)->prevSeg : fixedSpaceSegs.lastSeg;
  if (s->prevSeg)
    fsSegAt(s->prevSeg)->nextSeg = seg;
  else
    fixedSpaceSegs.firstSeg = seg;
  if (after)
    fsSegAt(after)->prevSeg = seg;
  else
    fixedSpaceSegs.lastSeg = seg;
  return seg;
}

static void raiseMaxSpacePtr(q32 end) {
  if (end > maxSpacePtr) maxSpacePtr = end;
}

bool growFixedSpace(memIndex slotsWanted) {
  if (slotsWanted <= 0) return true;
  writeBackFixedSpace();
  memIndex slotsAllocated = 0;
  q32 seg = newFixedSpaceSegment(slotsWanted, true, &slotsAllocated);
  if (seg == 0) {
    reloadFixedSpace();
    return false;
  }
  // The count includes the header, so this is the end of the segment's memory.
  raiseMaxSpacePtr(seg + q32(slotsAllocated) * 4);
  makeCurrent(seg);
  return true;
}

// Gives back empty mapped segments after the first until [slotsRequested]
// slots are released.  A segment counts only once its memory was really
// unmapped; one the system refuses stays linked and usable.
memUIndex shrinkFixedSpace(memUIndex slotsRequested) {
  writeBackFixedSpace();
  // The first segment becomes current because the loop never releases it; otherwise the working
  // copy could belong to memory that was given back.
  makeCurrent(fixedSpaceSegs.firstSeg);
  memUIndex released = 0;
  for (q32 seg = fsSegAt(fixedSpaceSegs.firstSeg)->nextSeg; seg && released < slotsRequested;) {
    fixedSpaceSegment *s = fsSegAt(seg);
    // Both links and the size are read before the memory goes, since the header lies inside it.
    q32 next = s->nextSeg, prev = s->prevSeg;
    if (s->memoryWasMapped && fixedSpaceSegIsEmpty(s)) {
      memUIndex slots = (s->topFtEntry - ftAt(s->firstBlock)->dataPtr + bytesInFtEntry) / 4;
      if (lessMemory(seg, (slots + slotsInFixedSpaceSegStruct) * 4, true)) {
        fsSegAt(prev)->nextSeg = next;
        if (next)
          fsSegAt(next)->prevSeg = prev;
        else
          fixedSpaceSegs.lastSeg = prev;
        // The count covers data and table but not the header, although the header's memory is
        // returned too.
        released += slots;
      }
    }
    seg = next;
  }
  // Releasing the second segment changes the first one's stored link, and the working copy was
  // loaded before that.
  fixedSpace.nextSeg = fsSegAt(fixedSpaceSegs.firstSeg)->nextSeg;
  const fixedSpaceSegment *last = segView(fixedSpaceSegs.lastSeg);
  raiseMaxSpacePtr(last->topFtEntry + bytesInFtEntry);
  return released;
}

// ---- Counts -----------------------------------------------------------------------------

memIndex occupiedFsDataSlotsIn(const fixedSpaceSegment *s, memIndex *numObjsPtr) {
  memIndex slots = 0, objs = 0;
  for (q32 b = s->firstBlock; b; b = ftAt(b)->nextBlock)
    if (!fsBlockIsFree(b)) {
      slots += ftAt(b)->slotsInBlock;
      objs++;
    }
  if (numObjsPtr) *numObjsPtr = objs;
  return slots;
}

memIndex occupiedFsDataSlots() {
  writeBackFixedSpace();
  memIndex n = 0;
  for (q32 seg = fixedSpaceSegs.firstSeg; seg; seg = fsSegAt(seg)->nextSeg)
    n += occupiedFsDataSlotsIn(fsSegAt(seg), nullptr);
  // No reload is needed because counting leaves the headers as they were written back.
  return n;
}

memIndex occupiedFtSlots() {
  writeBackFixedSpace();
  memIndex n = 0;
  for (q32 seg = fixedSpaceSegs.firstSeg; seg; seg = fsSegAt(seg)->nextSeg)
    n += slotsInFtEntry * btEntryCount(fsSegAt(seg)->topFtEntry, fsSegAt(seg)->bottomFtEntry);
  return n;
}

memIndex maximalFreeSlotsInFixedSpaceSeg(const fixedSpaceSegment *s) {
  memIndex best = 0;
  // Starting at the first free block skips only occupied ones; the answer is 0 when no block is
  // free.
  for (q32 b = s->firstFreeBlock; b; b = ftAt(b)->nextBlock)
    if (fsBlockIsFree(b) && ftAt(b)->slotsInBlock > best) best = ftAt(b)->slotsInBlock;
  return best;
}

memIndex numFixedSpaceSegs() {
  memIndex n = 0;
  for (q32 seg = fixedSpaceSegs.firstSeg; seg; seg = segView(seg)->nextSeg) n++;
  return n;
}

// ---- Image sections -------------------------------------------------------------------

int writeFixedSpace(int snapshotFile, memUIndex *bytesWritten) {
  *bytesWritten = 0;
  writeBackFixedSpace();
  for (q32 seg = fixedSpaceSegs.firstSeg; seg; seg = fsSegAt(seg)->nextSeg)
    for (q32 b = fsSegAt(seg)->firstBlock; b; b = ftAt(b)->nextBlock)
      if (!fsBlockIsFree(b))
        if (int err = writeSpaceSection(snapshotFile, ftAt(b)->dataPtr,
                                        q32(ftAt(b)->slotsInBlock) * 4, bytesWritten))
          return err;
  // The tables follow after the data of all segments, each as one run from its lowest entry to its
  // top.
  for (q32 seg = fixedSpaceSegs.firstSeg; seg; seg = fsSegAt(seg)->nextSeg) {
    fixedSpaceSegment *s = fsSegAt(seg);
    memIndex n = btEntryCount(s->topFtEntry, s->bottomFtEntry);
    ftEntry *last = ftAt(s->lastBlock);
    ftEntry saved = *last;
    // The last block is free, as fixedSpaceSegmentOk demands, so its owner field can carry the
    // number of entries in the written table.
    last->objOop = oopFromInt(n);
    if (s->nextSeg) {
      fixedSpaceSegment *next = fsSegAt(s->nextSeg);
      last->nextBlock = next->bottomFtEntry;
      // In the written table the last block stretches to the next segment's data: from 0x2000 to
      // 0x3000 it counts 0x1000 >> 2 = 1024 slots. The live entry is put back before the error
      // test, so a failed write leaves the table intact.
      last->slotsInBlock = memIndex(ftAt(next->firstBlock)->dataPtr - last->dataPtr) >> 2;
    }
    int err = writeSpaceSection(snapshotFile, s->bottomFtEntry, q32(n) * bytesInFtEntry,
                                bytesWritten);
    *last = saved;
    if (err) return err;
  }
  return 0;
}

// ---- Load-time checks ---------------------------------------------------------------------

// Calls [visit] with every entry of every table; stops when it answers true.
template <class Visit> static bool anyFtEntry(Visit visit) {
  for (q32 seg = fixedSpaceSegs.firstSeg; seg; seg = segView(seg)->nextSeg) {
    const fixedSpaceSegment *s = segView(seg);
    // Without block links the table is walked by address from bottom to top, and entries whose
    // owner word has its low bit set are passed over. Otherwise the chain is followed.
    if (s->firstBlock == 0) {
      for (q32 e = s->bottomFtEntry; e <= s->topFtEntry; e += bytesInFtEntry)
        if (!(ftAt(e)->objOop & 1) && visit(ftAt(e))) return true;
    } else {
      for (q32 b = s->firstBlock; b; b = ftAt(b)->nextBlock)
        if (visit(ftAt(b))) return true;
    }
  }
  return false;
}

bool objInFt(oop ooop) {
  return anyFtEntry([&](const ftEntry *e) { return e->objOop == ooop; });
}
bool objDataPtrInFt(q32 odp) {
  return anyFtEntry([&](const ftEntry *e) { return e->dataPtr + 4 == odp; });
}

// ---- Checkers --------------------------------------------------------------------------------

bool fsBlockOk(oop ooop) {
  if constexpr (!checksBuilt) return true;
  fixedSpaceSegment *aSegment = fixedSegmentFor(objDataPtr(ooop));
  CHECK_OK(aSegment != nullptr);
  q32 fsBlock = 0;
  for (q32 b = aSegment->firstBlock; b; b = ftAt(b)->nextBlock)
    if (ftAt(b)->objOop == ooop) {
      fsBlock = b;
      break;
    }
  if (fsBlock == 0) {
    // An object without a block is accepted only while a scavenge runs and only if it is not new.
    CHECK_OK(scavengeInProgress && !objIsNew(ooop));
    return true;
  }
  q32 ovflSlots = 1;
  CHECK_OK(ftAt(fsBlock)->dataPtr + 4 == objDataPtr(ooop));
  CHECK_OK(!objHasPtrs(ooop));
  // The block's size must match exactly: the byte size with its terminating bytes, rounded up to
  // words, plus the one slot for the size.
  CHECK_OK((objByteDataSize(ooop) + nullTerminationByteCount + 3) >> 2 ==
           (oopUInt)(ftAt(fsBlock)->slotsInBlock - ovflSlots));
  return true;
}

bool fixedSpaceSegmentOk(const fixedSpaceSegment *s, bool fullSearch) {
  if constexpr (!checksBuilt) return true;
  CHECK_OK(s->bottomFtEntry && s->topFtEntry && s->topFtEntry >= s->bottomFtEntry);
  CHECK_OK(s->firstBlock && s->lastBlock);
  bool ok = true, metFirstFree = false;
  memIndex freeCounted = 0, occupiedCounted = 0;
  memIndex limit = btEntryCount(s->topFtEntry, s->bottomFtEntry);
  q32 last = 0;
  for (q32 b = s->firstBlock; b; last = b, b = ftAt(b)->nextBlock) {
    // The chain may not be longer than the number of entries in the table, so a cycle fails the
    // check instead of looping forever.
    CHECK_OK(--limit >= 0);
    CHECK_OK(b >= s->bottomFtEntry && b <= s->topFtEntry);
    CHECK_OK(ftAt(b)->dataPtr != 0);
    if (fsBlockIsFree(b) && !metFirstFree) {
      metFirstFree = true;
      CHECK_OK(b == s->firstFreeBlock);
    }
    // A bad block ends the check at once unless a full search is wanted, which goes on to examine
    // the remaining blocks.
    if (!btBlockOk(b, sizeFixedSpaceVal, nullTerminationByteCount)) {
      ok = false;
      if (!fullSearch) return false;
    }
    (fsBlockIsFree(b) ? freeCounted : occupiedCounted) += ftAt(b)->slotsInBlock;
  }
  CHECK_OK(last == s->lastBlock);
  CHECK_OK(fsBlockIsFree(s->lastBlock));
  CHECK_OK(freeCounted == s->freeSlots);
  // Free and occupied slots together must fill the data area exactly, so a gap or an overlap
  // between blocks shows up as a wrong sum.
  CHECK_OK(occupiedCounted == fsDataSlotsIn(s) - freeCounted);
  return ok;
}

bool fixedSpaceOk(bool fullSearch) {
  if constexpr (!checksBuilt) return true;
  if (fixedSpaceSegs.currentSeg == 0) return true;
  // The stored header is kept aside and restored at the end, so the check sees the working copy's
  // values yet leaves the stored header as it was.
  fixedSpaceSegment saved = *fsSegAt(fixedSpaceSegs.currentSeg);
  writeBackFixedSpace();
  bool ok = true, foundCurrent = false;
  // The bound ends the walk should the segment list be circular.
  memIndex limit = 1 << 20;
  for (q32 seg = fixedSpaceSegs.firstSeg; seg && limit-- > 0; seg = fsSegAt(seg)->nextSeg) {
    if (seg == fixedSpaceSegs.currentSeg) foundCurrent = true;
    if (!fixedSpaceSegmentOk(fsSegAt(seg), fullSearch)) {
      ok = false;
      if (!fullSearch) break;
    }
  }
  *fsSegAt(fixedSpaceSegs.currentSeg) = saved;
  if (!foundCurrent) vmFailHere("foundCurrentSeg");
  return ok && foundCurrent;
}

// ---- Printers ---------------------------------------------------------------------------------

void printFixedSpaceSegmentsTo(FILE *f) {
  fprintf(f, "current 0x%lx first 0x%lx last 0x%lx\n", (unsigned long)fixedSpaceSegs.currentSeg,
          (unsigned long)fixedSpaceSegs.firstSeg, (unsigned long)fixedSpaceSegs.lastSeg);
  for (q32 seg = fixedSpaceSegs.firstSeg; seg; seg = segView(seg)->nextSeg) {
    const fixedSpaceSegment *s = segView(seg);
    long entries = 0, owned = 0, newOwners = 0, oldOwners = 0;
    for (q32 b = s->firstBlock; b; b = ftAt(b)->nextBlock) {
      entries++;
      // Owned entries are split by the owner's address: below oldNewSpaceBoundary counts as new,
      // the rest as old.
      if (oop o = ftAt(b)->objOop) {
        owned++;
        (o < oldNewSpaceBoundary ? newOwners : oldOwners)++;
      }
    }
    memIndex used = occupiedFsDataSlotsIn(s, nullptr);
    fprintf(f,
            "seg 0x%lx\tprev 0x%lx next 0x%lx\tbytes: %ld\tslots: %ld\n\tslots used: %ld\tfree: "
            "%ld\n\ttable entries: %ld used: %ld (n:%ld o:%ld)\tfree: %ld\n",
            (unsigned long)seg, (unsigned long)s->prevSeg, (unsigned long)s->nextSeg,
            long(fsDataSlotsIn(s)) * 4, long(fsDataSlotsIn(s)), long(used), long(s->freeSlots),
            entries, owned, newOwners, oldOwners, entries - owned);
  }
}

void printFixedSpaceSegs() { printFixedSpaceSegmentsTo(pdDebugLog(1)); }
