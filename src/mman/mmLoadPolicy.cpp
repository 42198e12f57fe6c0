// Load policies.  After a promoting load perm space is the loaded space with
// no room to grow and old space is the headroom segment; after a demoting
// load there is no perm space and no entry carries the perm mark.
#include "mman/mmLoadPolicy.h"

#include "mman/mmFixedSpace.h"
#include "mman/mmImageFile.h"
#include "mman/mmImageFormat.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldGrow.h"
#include "mman/mmOldRt.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmTypes.h"

namespace {

// Entries are 12 bytes and are handed out downwards, so those in use run from just above
// firstFreeOtEntry up to and including firstOtEntry. With a free entry at 1000 and a first entry
// at 1024 the loop visits 1012 and 1024; an empty table has both equal and visits none.
void setMarkOnTable(const oldSpaceSegment &s, bool marked) {
  for (q32 e = s.firstFreeOtEntry + 12; e <= s.firstOtEntry; e += 12)
    if (marked)
      objSetMarked(e);
    else
      objClearMarked(e);
}

// Owners of large and fixed blocks outside new space enter the old
// remembered table: their bodies lie outside perm space.
bool registerBlockOwners(q32 first, memIndex budget) {
  for (q32 b = first; b && budget-- > 0; b = ltAt(b)->nextBlock) {
    oop owner = ltAt(b)->objOop;
    if (owner && !objIsNew(owner) && !registerInOldRt(owner)) return false;
  }
  return true;
}

}  // namespace

bool loadOldIntoPerm() {
  if (imageLayout.bytesInPermSpace || imageLayout.bytesInPermOt) return false;
  // Must come before the segment records are read: both the emptiness test and the bounds given to
  // perm space are taken from them.
  writeBackOldSpace();
  q32 full = oldSpaceSegs.firstSeg;
  q32 empty = segAt(full)->nextSeg;
  if (!empty || segAt(empty)->firstSlot != segAt(empty)->firstFreeSlot ||
      segAt(empty)->firstOtEntry != segAt(empty)->firstFreeOtEntry)
    return false;
  oldSpaceSegment *f = segAt(full);
  oop byteArray = sysOop(byteArrayClassX);
  // Free entries (class 0) become byte arrays of size 0, so every entry that passes to perm space
  // has a class and carries the mark.
  for (q32 e = f->firstFreeOtEntry + 12; e <= f->firstOtEntry; e += 12) {
    otEntry *o = oteOf(e);
    if (o->classOop == 0) {
      o->classOop = byteArray;
      o->misc &= ~(miscSizeBits | hasPtrsBit);
      o->ptr = dataPtrForNonNewNoData;
    }
    o->misc |= isMarkedBit;
  }
  permSpace.firstSlot = f->firstSlot;
  permSpace.firstFreeSlot = f->firstFreeSlot;
  permSpace.firstFreeOtEntry = f->firstFreeOtEntry;
  permSpace.firstOtEntry = f->firstOtEntry;
  // Has to precede resetThreadedData, which starts old space's list of free data afresh.
  permSpaceSegs.firstThreadedData = flattenThreadedDataForPermLoad();
  oldSpaceSegment *s = segAt(empty);
  s->prevSeg = s->nextSeg = 0;
  oldSpaceSegs.firstSeg = oldSpaceSegs.lastSeg = oldSpaceSegs.currentSeg = empty;
  // The threaded free entries have just become byte arrays in perm space. Old space must forget
  // the list, or it would hand them out again.
  oldSpaceSegs.firstThreadedOtEntry = 0;
  oldSpaceSegs.numThreadedOtEntries = 0;
  resetThreadedData();
  reloadOldSpace();
  oldPermSpaceBoundary = permSpace.firstOtEntry + 12;
  permSpaceExists = true;
  return true;
}

bool registerPromotedBlockOwners() {
  if (!registerBlockOwners(largeSpace.firstBlock, memIndex(1) << 30)) return false;
  for (q32 seg = fixedSpaceSegs.firstSeg; seg; seg = fsSegAt(seg)->nextSeg) {
    const fixedSpaceSegment *v = fixedSegmentView(seg);
    if (!registerBlockOwners(v->firstBlock, memIndex(1) << 30)) return false;
  }
  return true;
}

bool loadPermIntoOld() {
  writeBackOldSpace();
  // The marks are cleared while both spaces still have their own bounds, which absorbPermSpace
  // merges.
  for (q32 seg = oldSpaceSegs.firstSeg; seg; seg = segAt(seg)->nextSeg) setMarkOnTable(*segAt(seg), false);
  setMarkOnTable(permSpace, false);
  if (permSpaceSegs.firstThreadedData) {
    memUIndex blocks = 0, blockSlots = 0;
    // Perm's free data joins old space's list, and the counts move with it so that the totals
    // still match the list.
    assimilateOldFreeList(&permSpaceSegs.firstThreadedData, &blocks, &blockSlots);
    oldSpaceSegs.numThreadedData += blocks;
    oldSpaceSegs.numThreadedDataSlots += blockSlots;
    permSpaceSegs.numThreadedData = permSpaceSegs.numThreadedDataSlots = 0;
  }
  absorbPermSpace();
  emptyOldRt();
  permSpaceExists = false;
  return true;
}
