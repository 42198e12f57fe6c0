// Large space: one region of data blocks described by a block table that
// grows down from its top.  Invariants kept by every operation: the blocks
// tile the data area in address order along nextBlock, the last block is
// free (the table grows into it), freeSlots is the data slots less the
// occupied ones, and no free block lies before firstFreeBlock.
#include "mman/mmLargeSpace.h"

#include "mman/mmFixedSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjCheck.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldSpace.h"
#include "plat/unxImage.h"
#include "stack/flavour.h"
#include "stack/requests.h"

#include <cstring>

// Byte data too big for ordinary spaces is placed here by first fit, while the owning object's
// table entry stays in eden or past space and points at the data. A block begins with one word
// giving the byte size, and the owner's ptr addresses the word after it. Allocation reserves a
// block first and creates the owner second, correcting the registration if the owner lands
// elsewhere. Collections then free blocks whose owners died, follow owners that moved, and close
// up the data and the table. An allocation that finds no room records its need and posts a
// request, which compactLargeSpaceResponse later serves by sliding data or moving old owners' data
// to old space.
largeSpaceS largeSpace;
q32 largeSpaceBaseSlot;
q32 largeSpaceUpperBound;

// The largest failed request (slots, table entry included) since
// largeSpaceCompactionRequest was last served.
static memIndex largeSpaceSlotsNeeded;

memIndex largeSpacePendingSlots() { return largeSpaceSlotsNeeded; }

// The view gives the bt functions access to these globals, so the same table code can change
// firstFreeBlock, lastBlock and freeSlots in place.
static BlockTableView largeView() {
  return {largeSpace.topLtEntry,     largeSpace.bottomLtEntry, largeSpace.firstBlock,
          largeSpace.firstFreeBlock, largeSpace.lastBlock,     largeSpace.freeSlots};
}

// Whether a large space has been set up (a heap without one has no table).
static bool largeSpaceExists() { return largeSpace.firstBlock != 0; }

// Measures from the first block's data to the bottom of the table, so the answer shrinks by
// slotsInLtEntry whenever an entry is added. Free and occupied slots together must equal it, which
// largeSpaceOk checks.
memIndex lsDataSlotsFunc() {
  if (!largeSpaceExists()) return 0;
  return memIndex((largeSpace.bottomLtEntry - ltAt(largeSpace.firstBlock)->dataPtr) / 4);
}

void initializeEmptyLargeSpace(q32 base, memIndex slots) {
  // The single entry sits in the topmost slots of the region and describes everything below it as
  // one free block, so the entry's own slots are not counted as free.
  q32 entry = base + q32(slots) * 4 - bytesInLtEntry;
  ltEntry *e = ltAt(entry);
  *e = {0, 0, nonOop, base, slots - slotsInLtEntry};
  largeSpace.topLtEntry = largeSpace.bottomLtEntry = entry;
  largeSpace.firstBlock = largeSpace.firstFreeBlock = largeSpace.lastBlock = entry;
  largeSpace.freeSlots = slots - slotsInLtEntry;
  largeSpaceBaseSlot = base;
  largeSpaceUpperBound = base + q32(slots) * 4;
  largeSpaceSlotsNeeded = 0;
}

// ---- Block tables ------------------------------------------------------------

q32 btFindFreeFrom(q32 start, memIndex slotsNeeded) {
  // First fit in address order. A need of 0 accepts any free block, even an empty one, which is
  // how callers look up the first free block.
  for (q32 b = start; b; b = ltAt(b)->nextBlock)
    if (ltAt(b)->objOop == nonOop && ltAt(b)->slotsInBlock >= slotsNeeded) return b;
  return 0;
}

// Trims a free block to the wanted size and puts the rest in a new entry. The caller still has to
// set the owner and subtract slotsInBlock from freeSlots; only the cost of the new entry is
// charged here.
bool btTakeBlock(BlockTableView v, q32 freeBlock, memIndex slotsInBlock) {
  ltEntry *fb = ltAt(freeBlock);
  memIndex excessSlots = fb->slotsInBlock - slotsInBlock;
  // An exact fit needs no new entry, except in the last block, which must leave a free block
  // behind it even if that one is empty.
  if (excessSlots > 0 || freeBlock == v.lastBlock) {
    bool isLast = freeBlock == v.lastBlock;
    memIndex neededFromLast = isLast ? slotsInBlock + slotsInLtEntry : slotsInLtEntry;
    // With entries of E slots, taking 30 from a last block of 100 leaves a remainder of 70 - E.
    // Taking 30 from an inner block of 50 leaves 20, and the last block pays the E slots instead.
    memIndex remainder = isLast ? excessSlots - slotsInLtEntry : excessSlots;
    ltEntry *last = ltAt(v.lastBlock);
    // This test comes before any change, so a refusal leaves the table as it was. An inner block
    // that is large enough can still be refused here when the last block cannot pay for the entry.
    if (last->slotsInBlock < neededFromLast) return false;
    v.freeSlots -= slotsInLtEntry;
    // The last block's data ends where the table begins, so shortening it frees exactly the memory
    // that the new entry is about to occupy.
    last->slotsInBlock -= slotsInLtEntry;
    v.bottomEntry -= bytesInLtEntry;
    q32 newEntry = v.bottomEntry;
    ltEntry *n = ltAt(newEntry);
    n->prevBlock = freeBlock;
    n->nextBlock = fb->nextBlock;
    if (fb->nextBlock)
      ltAt(fb->nextBlock)->prevBlock = newEntry;
    else
      v.lastBlock = newEntry;
    fb->nextBlock = newEntry;
    // For the last block the entry's slots are already gone, so 100 - E less the remainder 70 - E
    // gives the 30 asked for.
    fb->slotsInBlock -= remainder;
    n->slotsInBlock = remainder;
    n->dataPtr = fb->dataPtr + q32(fb->slotsInBlock) * 4;
    n->objOop = nonOop;
  }
  return true;
}

// Closes holes in the table, where a dataPtr of 0 marks a removed entry. Live entries change
// address, so block addresses held from before this call are stale afterwards.
void btCompactTable(BlockTableView v) {
  q32 oldBottom = v.bottomEntry;
  auto skipRemoved = [&] {
    while (v.bottomEntry < v.topEntry && ltAt(v.bottomEntry)->dataPtr == 0)
      v.bottomEntry += bytesInLtEntry;
  };
  skipRemoved();
  // Holes are filled from the top down with the lowest live entry, so the table shrinks toward its
  // fixed top. Table order therefore need not match address order; the links alone carry that.
  for (q32 e = v.topEntry; e > v.bottomEntry; e -= bytesInLtEntry) {
    if (ltAt(e)->dataPtr != 0) continue;
    ltEntry *moved = ltAt(e);
    *moved = *ltAt(v.bottomEntry);
    v.bottomEntry += bytesInLtEntry;
    // The neighbours still point at the entry's old place, and an entry without a neighbour on one
    // side is the first or last block, so the view must be corrected instead.
    if (moved->prevBlock)
      ltAt(moved->prevBlock)->nextBlock = e;
    else
      v.firstBlock = e;
    if (moved->nextBlock)
      ltAt(moved->nextBlock)->prevBlock = e;
    else
      v.lastBlock = e;
    skipRemoved();
  }
  // Looked up afresh, since the first free block's entry may have moved or been merged away.
  v.firstFreeBlock = btFindFreeFrom(v.firstBlock, 0);
  memIndex freed = memIndex((v.bottomEntry - oldBottom) / 4);
  // The slots given up by the table adjoin the last block's data, so they return to that block and
  // to the free count.
  ltAt(v.lastBlock)->slotsInBlock += freed;
  v.freeSlots += freed;
}

bool btOwnerDiedInScavenge(oop owner) {
  // The answer holds only after survivors have been forwarded and while the forwarding marks are
  // still in place. Callers test for nonOop first.
  return owner < oldNewSpaceBoundary && !objIsForwarded(owner);
}

// Merges into [first] every following block that is free or owned by a new
// object that died; fixes the links (and lastBlock when the merge reaches
// the end).
static void btCoalesce(BlockTableView v, q32 first) {
  ltEntry *f = ltAt(first);
  q32 n = f->nextBlock;
  while (n && (ltAt(n)->objOop == nonOop || btOwnerDiedInScavenge(ltAt(n)->objOop))) {
    // freeSlots is left alone here; the caller adds the merged size once. A removed entry keeps
    // its nextBlock, so the walk can continue through it.
    f->slotsInBlock += ltAt(n)->slotsInBlock;
    ltAt(n)->dataPtr = 0;
    n = ltAt(n)->nextBlock;
  }
  if (n)
    ltAt(n)->prevBlock = first;
  else
    v.lastBlock = first;
  f->nextBlock = n;
}

void btResetAfterScavenge(BlockTableView v) {
  // The free count is rebuilt from zero during the walk, because merging mixes blocks already free
  // with blocks that have just lost their owners.
  v.freeSlots = 0;
  for (q32 b = v.firstBlock; b; b = ltAt(b)->nextBlock) {
    ltEntry *e = ltAt(b);
    if (e->objOop == nonOop) {
      btCoalesce(v, b);
      v.freeSlots += e->slotsInBlock;
    } else if (e->objOop < oldNewSpaceBoundary) {
      if (objIsForwarded(e->objOop)) {
        // The owner survived and moved, so the block follows it to its new address; the data stay
        // where they are.
        e->objOop = objForwardingPtr(e->objOop);
      } else {
        btCoalesce(v, b);
        e->objOop = nonOop;
        v.freeSlots += e->slotsInBlock;
      }
    }
  }
  btCompactTable(v);
}

// Frees blocks of unmarked owners at or above oldNewSpaceBoundary; blocks of new owners are left
// for the scavenge to judge. Neighbouring free blocks are not merged here, so the table may hold
// several in a row afterwards.
void btSweepUnmarked(BlockTableView v) {
  for (q32 b = v.firstBlock; b; b = ltAt(b)->nextBlock) {
    ltEntry *e = ltAt(b);
    if (e->objOop != nonOop && e->objOop >= oldNewSpaceBoundary && !objIsMarked(e->objOop)) {
      e->objOop = nonOop;
      v.freeSlots += e->slotsInBlock;
    }
  }
  v.firstFreeBlock = btFindFreeFrom(v.firstBlock, 0);
}

oop btForwardedOwner(oop owner) {
  // For a marked owner in this range the ptr field holds the new address, with flag bits in its
  // low two bits that must be masked off. Any other owner is answered unchanged.
  if (oopIsObj(owner) && owner >= oldPermSpaceBoundary && objIsMarked(owner))
    return oteOf(owner)->ptr & ~q32(3);
  return owner;
}

void btForwardOwners(BlockTableView v) {
  for (q32 b = v.firstBlock; b; b = ltAt(b)->nextBlock)
    if (ltAt(b)->objOop != nonOop) ltAt(b)->objOop = btForwardedOwner(ltAt(b)->objOop);
}

// ---- Allocation and owners --------------------------------------------------------

q32 findFreeLsBlock(memIndex slotsNeeded) {
  return btFindFreeFrom(largeSpace.firstFreeBlock, slotsNeeded);
}

// Takes a block of [slotsInBlock] for [objOop]; null, remembering the need
// and posting largeSpaceCompactionRequest, when there is none.
static q32 registerLargeObj(oop objOop, memIndex slotsInBlock) {
  vmDeepAssert(1, largeSpaceOk(false));
  q32 freeBlock = findFreeLsBlock(slotsInBlock);
  if (freeBlock == 0 || !btTakeBlock(largeView(), freeBlock, slotsInBlock)) {
    // The entry is added to the need because splitting a block costs one, so a compaction that
    // frees just the data slots could fail again.
    memIndex slotsNeeded = slotsInBlock + slotsInLtEntry;
    if (slotsNeeded > largeSpaceSlotsNeeded) largeSpaceSlotsNeeded = slotsNeeded;
    setRequest(largeSpaceCompactionRequest);
    return 0;
  }
  largeSpace.freeSlots -= slotsInBlock;
  ltAt(freeBlock)->objOop = objOop;
  // The search may start at the block just taken, since no free block lies before it and its
  // owner, set above, makes the search pass over it.
  if (largeSpace.firstFreeBlock == freeBlock) largeSpace.firstFreeBlock = findFreeLsBlock(0);
  return ltAt(freeBlock)->dataPtr;
}

// Answers nonOop for pointer objects, for sizes out of range and when either the block or the
// object entry cannot be had. The upper size limit keeps dataSize + 3 within 31 bits.
oop allocInLargeSpace(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal) {
  if (flagWord & hasPtrsBit) return nonOop;
  if (dataSize < 0 || dataSize > 0x7ffffff0) return nonOop;
  oop edenOop = eden.firstFreeSlot;
  // The block is registered under the address the next eden entry would have, so a full large
  // space is noticed before an entry is used up. For 10 bytes the request is 3 body slots plus 1
  // for the size word, 4 in total.
  q32 block = registerLargeObj(edenOop, ((dataSize + 3) >> 2) + 1);
  if (block == 0) return nonOop;
  oop newOop = newEntryFromEdenElsePast();
  // The entry may have come from past space, or not at all. In the latter case newOop is nonOop
  // and this call gives the block back.
  if (newOop != edenOop) reRegisterLargeObj(edenOop, newOop);
  if (newOop == nonOop) return nonOop;
  otEntry *e = hostPtrTo<otEntry>(newOop);
  e->ptr = block + 4;
  e->classOop = clssTag;
  // The size field holds only the code for large space; the true byte count is in the word before
  // the body.
  e->misc = (flagWord & ~miscSizeBits) | sizeLargeSpaceVal << miscSizeShift;
  hostPtrTo<q32>(block)[0] = q32(dataSize);
  // An initVal of 1 means that the body is left unfilled. Otherwise whole slots are written, so
  // padding after the last byte is filled too.
  if (initVal != 1) {
    oop *body = hostPtrTo<oop>(block + 4);
    for (q32 i = 0, n = (q32(dataSize) + 3) / 4; i < n; i++) body[i] = initVal;
  }
  vmDeepAssert(1, largeSpaceOk(false));
  return newOop;
}

// Hands a block to another owner, or frees it when the replacement is nonOop. A freed block is not
// merged with its neighbours here. An owner without a block is a failed assertion.
void reRegisterLargeObj(oop originalOop, oop replacementOop) {
  if (originalOop == nonOop) return;
  for (q32 b = largeSpace.firstBlock; b; b = ltAt(b)->nextBlock) {
    if (ltAt(b)->objOop != originalOop) continue;
    ltAt(b)->objOop = replacementOop;
    if (replacementOop == nonOop) {
      largeSpace.freeSlots += ltAt(b)->slotsInBlock;
      // The freed block may lie before the current first free one, so the search restarts at the
      // beginning.
      largeSpace.firstFreeBlock = btFindFreeFrom(largeSpace.firstBlock, 0);
    }
    return;
  }
  vmAssert(false);
}

q32 lsBlockForObj(oop ooop) {
  if (ooop == nonOop) return 0;
  // The entry count bounds the walk, so a damaged chain that loops still ends. nonOop is refused
  // above because it would match a free block.
  memIndex limit = btEntryCount(largeSpace.topLtEntry, largeSpace.bottomLtEntry);
  for (q32 b = largeSpace.firstBlock; b && limit-- > 0; b = ltAt(b)->nextBlock)
    if (ltAt(b)->objOop == ooop) return b;
  return 0;
}

// ---- Scavenge and global collection --------------------------------------------------

void resetLargeSpaceAfterScavenge() {
  if (largeSpaceExists()) btResetAfterScavenge(largeView());
}

void sweepLt() {
  if (largeSpaceExists()) btSweepUnmarked(largeView());
}

// Slides every occupied block from [dest] on down over the free ones; the one
// free block left is the last.  [forwardOwners]: the owners were moved by an
// object-table compaction (global collection) rather than by a scavenge.
static void slideLargeSpaceData(q32 dest, bool forwardOwners) {
  // On each pass dest is a free block. With 10 free slots followed by 30 occupied ones, the data
  // move down 10 slots, dest becomes the occupied block of 30, and the source entry becomes the
  // free 10 after it, ready to be the next dest.
  while (dest) {
    ltEntry *d = ltAt(dest);
    q32 source = d->nextBlock;
    while (source && lsBlockIsFree(source)) {
      d->slotsInBlock += ltAt(source)->slotsInBlock;
      ltAt(source)->dataPtr = 0;
      source = ltAt(source)->nextBlock;
    }
    if (source) {
      ltEntry *s = ltAt(source);
      // Source and destination overlap when the data are larger than the gap, hence memmove.
      memmove(hostPtr(d->dataPtr), hostPtr(s->dataPtr), size_t(s->slotsInBlock) * 4);
      memIndex freeSlots = d->slotsInBlock;
      d->slotsInBlock = s->slotsInBlock;
      s->slotsInBlock = freeSlots;
      oop owner = forwardOwners ? btForwardedOwner(s->objOop) : s->objOop;
      d->objOop = owner;
      otEntry *e = oteOf(owner);
      // After a scavenge the owner may still be a forwarded entry, whose ptr leads to the
      // surviving copy. The copy must receive the new data address, and the forwarding pointer
      // must stay intact.
      if (!forwardOwners && (e->ptr & forwardedBit))
        oteOf(e->ptr & ~q32(3))->ptr = d->dataPtr + 4;
      else
        e->ptr = d->dataPtr + 4;
      s->prevBlock = dest;
      s->dataPtr = d->dataPtr + q32(d->slotsInBlock) * 4;
    } else {
      largeSpace.lastBlock = dest;
      // The source entry kept its old owner while it served as the gap, so the final block has to
      // be marked free explicitly.
      d->objOop = nonOop;
    }
    d->nextBlock = source;
    dest = source;
  }
}

// Blocks before firstFreeBlock stay put, so that field must be accurate on entry. Sliding does not
// alter the free count; btCompactTable adds the slots regained from dropped entries.
void compactLargeSpace() {
  vmAssert(!scavengeInProgress);
  if (!largeSpaceExists()) return;
  slideLargeSpaceData(largeSpace.firstFreeBlock, false);
  btCompactTable(largeView());
}

void sweepAndCompactLargeSpace() {
  if (!largeSpaceExists()) return;
  q32 b = largeSpace.firstBlock;
  // The leading occupied blocks do not move, but their owners may have, so they are forwarded
  // here. Later owners are forwarded as their data slide.
  for (; b && !lsBlockIsFree(b); b = ltAt(b)->nextBlock)
    ltAt(b)->objOop = btForwardedOwner(ltAt(b)->objOop);
  slideLargeSpaceData(b, true);
  btCompactTable(largeView());
}

// ---- largeSpaceCompactionRequest ---------------------------------------------------

// Moves the data of [lsBlock]'s (old or perm) owner into old space; answers
// the slots freed, or 0 when old space has no room.
static memIndex moveLsDataToOldSpace(q32 lsBlock) {
  ltEntry *b = ltAt(lsBlock);
  oop owner = b->objOop;
  q32 n = objSizeOvfl(owner);
  q32 bodySlots = (n + 3) >> 2;
  // A size that does not fit the header field needs an extra word in front of the body, so one
  // more slot is allocated and the body starts 4 bytes in.
  bool isLong = n > maxSizeInHeader;
  q32 block = allocOldData(bodySlots + (isLong ? 1 : 0), false);
  if (block == 0) return 0;
  q32 body = isLong ? block + 4 : block;
  // The copy must come before ptr is overwritten, since ptr is still the way to the old data.
  memmove(hostPtr(body), hostPtr(oteOf(owner)->ptr), size_t(bodySlots) * 4);
  otEntry *e = oteOf(owner);
  e->ptr = body;
  e->misc = (e->misc & ~miscSizeBits) | (isLong ? sizeLongVal : n) << miscSizeShift;
  if (isLong) hostPtrTo<q32>(body)[-1] = n;
  b->objOop = nonOop;
  largeSpace.freeSlots += b->slotsInBlock;
  return b->slotsInBlock;
}

static bool moveOldObjectsFromLargeSpace(memIndex slotsNeeded) {
  // Works back from the end and stops once enough slots are free. A block that old space cannot
  // take is passed over, and the next one is tried.
  for (q32 b = largeSpace.lastBlock; b && largeSpace.freeSlots < slotsNeeded;
       b = ltAt(b)->prevBlock)
    if (ltAt(b)->objOop != nonOop && ltAt(b)->objOop >= oldNewSpaceBoundary)
      moveLsDataToOldSpace(b);
  // Moving data out frees blocks without updating firstFreeBlock, and compactLargeSpace starts
  // sliding from there.
  largeSpace.firstFreeBlock = btFindFreeFrom(largeSpace.firstBlock, 0);
  compactLargeSpace();
  return largeSpace.freeSlots >= slotsNeeded;
}

void compactLargeSpaceResponse() {
  if (!largeSpaceExists()) {
    largeSpaceSlotsNeeded = 0;
    return;
  }
  // With a need of 500, 600 free slots only require sliding, while 200 free of 1000 also require
  // moving old data out. If the whole area has no more than 500 slots, nothing is done and the
  // need is dropped.
  if (largeSpace.freeSlots >= largeSpaceSlotsNeeded)
    compactLargeSpace();
  else if (lsDataSlotsFunc() > largeSpaceSlotsNeeded)
    moveOldObjectsFromLargeSpace(largeSpaceSlotsNeeded);
  largeSpaceSlotsNeeded = 0;
}

// Served from the program's start, before any test or start-up step runs.
[[maybe_unused]] static const bool compactionServed =
    (setRequestServer(CompactLargeSpaceRequest, compactLargeSpaceResponse), true);

// Answers the shortfall below the threshold, or 0: a threshold of 1000 with 700 slots free gives
// 300.
memIndex largeSlotsToTenure() {
  return largeSpace.lowSpaceThreshold > largeSpace.freeSlots
             ? largeSpace.lowSpaceThreshold - largeSpace.freeSlots
             : 0;
}

memIndex numLargeSpaceObjects() {
  memIndex n = 0;
  for (q32 b = largeSpace.firstBlock; b; b = ltAt(b)->nextBlock)
    if (!lsBlockIsFree(b)) n++;
  return n;
}

// Counts whole blocks, so size words and padding are included.
memIndex occupiedLsDataSlots() {
  memIndex n = 0;
  for (q32 b = largeSpace.firstBlock; b; b = ltAt(b)->nextBlock)
    if (!lsBlockIsFree(b)) n += ltAt(b)->slotsInBlock;
  return n;
}

// ---- Image sections ---------------------------------------------------------------

int writeSpaceSection(int snapshotFile, q32 addr, q32 bytes, memUIndex *bytesWritten) {
  if (bytes == 0) return 0;
  int error = 0;
  longlong n = pdWrite(snapshotFile, hostPtr(addr), bytes, &error);
  // Bytes from a partial write are counted even though the call then reports failure. A short
  // write without an error code answers -1, so 0 always means complete.
  if (n > 0) *bytesWritten += memUIndex(n);
  if (n == longlong(bytes)) return 0;
  return error ? error : -1;
}

int writeLargeSpace(int snapshotFile, memUIndex *bytesWritten) {
  *bytesWritten = 0;
  if (!largeSpaceExists()) return 0;
  q32 dataStart = ltAt(largeSpace.firstBlock)->dataPtr;
  // Writing stops where the last block starts, as that block is free. Free blocks further down are
  // written along with the data.
  q32 dataEnd = ltAt(largeSpace.lastBlock)->dataPtr;
  if (int err = writeSpaceSection(snapshotFile, dataStart, dataEnd - dataStart, bytesWritten))
    return err;
  // topLtEntry is the start of the highest entry, so one entry's size is added to include it.
  q32 tableBytes = largeSpace.topLtEntry - largeSpace.bottomLtEntry + bytesInLtEntry;
  return writeSpaceSection(snapshotFile, largeSpace.bottomLtEntry, tableBytes, bytesWritten);
}

// ---- Checkers ------------------------------------------------------------------------


bool lsBlockOk(oop ooop) {
  if constexpr (!checksBuilt) return true;
  q32 lsBlock = lsBlockForObj(ooop);
  if (lsBlock == 0) {
    // An object without a block is accepted only during a scavenge, and then only if it is not
    // new.
    CHECK_OK(scavengeInProgress && !objIsNew(ooop));
    return true;
  }
  q32 ovflSlots = 1;
  CHECK_OK(ltAt(lsBlock)->dataPtr + 4 == objDataPtr(ooop));
  CHECK_OK(objOopDataSlots(ooop) == (oopUInt)(ltAt(lsBlock)->slotsInBlock - ovflSlots));
  return true;
}

// Whether [p] could be the address of some object's data.
static bool couldBeBlockDataPtr(q32 p) {
  if (p & 3) return false;
  if (p >= pastSpace.firstSlot && p <= pastSpace.firstFreeSlot) return true;
  if (p >= eden.firstSlot && p <= eden.firstFreeSlot) return true;
  if (addressInOldSegment(p)) return true;
  // The upper end is inclusive, so the start of the last free block passes.
  if (p >= ltAt(largeSpace.firstBlock)->dataPtr && p <= ltAt(largeSpace.lastBlock)->dataPtr)
    return true;
  if (existsFixedSpaceSegmentFor(p)) return true;
  return addressInPermSegment(p);
}

// Checks the block [b] of a large or fixed table; [sizeCode] is the owner's
// expected size field, [bodySlotsFor] the body slots the block must hold.
bool btBlockOk(q32 b, q32 sizeCode, q32 extraBytes) {
  ltEntry *e = ltAt(b);
  // An empty last block starts where the table begins, outside the data.
  if (e->slotsInBlock != 0) CHECK_OK(couldBeBlockDataPtr(e->dataPtr));
  CHECK_OK((e->dataPtr & 3) == 0);
  if (e->objOop == nonOop) return true;
  oop owner = e->objOop;
  CHECK_OK(couldBeObj(owner));
  CHECK_OK(!objHasPtrs(owner));
  CHECK_OK(objSizeField(owner) == sizeCode);
  // A forwarded owner's own ptr is a forwarding address, so the data address is taken from the
  // copy.
  q32 dataPtr = objIsForwarded(owner) ? oteOf(objForwardingPtr(owner))->ptr : objDataPtr(owner);
  CHECK_OK(dataPtr == e->dataPtr + 4);
  q32 bytes = hostPtrTo<q32>(e->dataPtr)[0];
  CHECK_OK(bytes != 0 || extraBytes != 0);
  // One slot of the block is the size word: 10 bytes with no extra round up to 3 slots, which must
  // equal a block of 4 less 1.
  CHECK_OK((bytes + extraBytes + 3) >> 2 == (oopUInt)(e->slotsInBlock - 1));
  if (objIsPerm(owner)) CHECK_OK(objInOldRt(owner));
  return true;
}

bool largeSpaceOk(bool fullSearch) {
  if constexpr (!checksBuilt) return true;
  if (!largeSpaceExists()) return true;
  bool ok = true;
  memIndex freeCounted = 0, occupiedCounted = 0;
  memIndex limit = btEntryCount(largeSpace.topLtEntry, largeSpace.bottomLtEntry);
  q32 last = 0;
  for (q32 b = largeSpace.firstBlock; b; last = b, b = ltAt(b)->nextBlock) {
    // Visiting more blocks than the table has entries means that the chain loops.
    CHECK_OK(--limit >= 0);
    CHECK_OK(b >= largeSpace.bottomLtEntry && b <= largeSpace.topLtEntry);
    if (!btBlockOk(b, sizeLargeSpaceVal, 0)) {
      ok = false;
      if (!fullSearch) return false;
    }
    (lsBlockIsFree(b) ? freeCounted : occupiedCounted) += ltAt(b)->slotsInBlock;
  }
  CHECK_OK(last == largeSpace.lastBlock);
  CHECK_OK(lsBlockIsFree(largeSpace.lastBlock));
  CHECK_OK(freeCounted == largeSpace.freeSlots);
  // Together with the free count this shows that the block sizes add up to the data area, with no
  // slots lost or counted twice.
  CHECK_OK(occupiedCounted == lsDataSlotsFunc() - freeCounted);
  return ok;
}
