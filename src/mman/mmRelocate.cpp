// Pointer relocation and byte-order conversion at load.  Nothing in the file
// is trusted: every oop must land on an entry in use of its space's table,
// every body (size word and end included) inside its space's data, every
// block-table link on an entry of its table, and every chain walk is bounded
// by its count and region.  All tables are walked on every load, also when
// nothing moved, so a damaged image is refused before anything uses it.
#include "mman/mmRelocate.h"

#include "mman/mmFixedSpace.h"
#include "mman/mmImageFile.h"
#include "mman/mmImageFormat.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmLoad.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldGrow.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmReverse.h"
#include "plat/lnxArena.h"

#include <algorithm>
#include <vector>

RelocationOffsets reloc;
bool permSpaceUnitialized;
bool permSpaceSwizzled;

namespace {

constexpr const char *badOop = "Bad oop contained in image";

bool failed;
// One converted record per saved old segment.
struct convertedOldSpaceMapEntry {
  q32 dataSegmentBase, dataSegmentUpperBound;
  memIndex slotsInDataOffset;
  q32 otBase, otUpperBound;
  memIndex slotsInOtOffset;
};
std::vector<convertedOldSpaceMapEntry> sandbars;
// Entries of past space, in address order, and a bit per word marking them.
std::vector<q32> newEntries;
std::vector<bool> newEntryBit;
oop byteArrayClass;  // relocated registry slot 24, fetched when first needed

bool fail() {
  failed = true;
  return false;
}

inline q32 moved(q32 addr, memIndex offsetSlots) { return addr + q32(offsetSlots) * 4; }

// ---- Regions of the loaded spaces -----------------------------------------------

struct Region {
  q32 lo, hi;  // [lo, hi)
  bool holds(q32 addr, ulonglong bytes) const { return addr >= lo && ulonglong(addr) + bytes <= hi; }
};
Region oldData() { return {oldSpace.firstSlot, oldSpace.firstFreeSlot}; }
Region permData() { return {permSpace.firstSlot, permSpace.firstFreeSlot}; }
Region pastData() { return {pastSpace.firstSlot, pastSpace.firstFreeSlot}; }
Region largeData() { return {start.ofLargeSpace, start.ofLargeSpace + imageLayout.bytesInLargeSpace}; }
Region fixedData() { return {start.ofFixedSpace, start.ofFixedSpace + imageLayout.bytesInFixedSpace}; }

q32 lowestOldEntry() { return oldSpace.firstFreeOtEntry + imageOtEntryBytes; }
q32 lowestPermEntry() { return permSpace.firstFreeOtEntry + imageOtEntryBytes; }

bool isTableEntry(q32 o, q32 lowest, q32 top) {
  return o >= lowest && o <= top && (o - lowest) % imageOtEntryBytes == 0;
}
// An old entry on the free chain, as saved or already threaded: no class and
// none of the bits that make the loader keep a classless entry as a dummy.
bool isFreeEntry(q32 o) {
  const otEntry *e = hostPtrTo<otEntry>(o);
  return e->classOop == 0 && !(e->misc & (isMarkedBit | inRtBit));
}
bool isOldObjectEntry(q32 o) { return isTableEntry(o, lowestOldEntry(), oldSpace.firstOtEntry) && !isFreeEntry(o); }
bool isNewEntry(q32 o) {
  if (o < pastSpace.firstSlot || o >= pastSpace.firstFreeSlot || o % 4) return false;
  return newEntryBit[(o - pastSpace.firstSlot) / 4];
}

// Saved address classes (Part of the header's layout).
enum class Saved { newSpace, old, perm };
Saved savedClassOf(q32 w) {
  const memLayoutS &l = imageLayout;
  if (w < l.newSpaceCeiling) return Saved::newSpace;
  if (w >= l.oldSpaceBase && w < l.oldSpaceCeiling) return Saved::old;
  return Saved::perm;
}

inline q32 sizeFieldOf(q32 misc) { return (misc >> miscSizeShift) & miscSizeMask; }

// The byte count of a body at [dataPtr] whose size field is [sf], provided
// the size word (when there is one) lies in [r]; answers false otherwise.
bool bodyBytes(q32 dataPtr, q32 sf, const Region &r, q32 *bytes) {
  if (dataPtr % 4) return false;
  if (sf <= maxSizeInHeader) {
    *bytes = sf;
    return true;
  }
  if (dataPtr < r.lo + 4 || dataPtr > r.hi) return false;
  *bytes = hostPtrTo<q32>(dataPtr)[-1];
  return true;
}

// Whether the whole body, size word included, lies in [r].
bool bodyInside(q32 dataPtr, q32 sf, const Region &r, q32 *bytesOut = nullptr) {
  q32 bytes;
  if (!bodyBytes(dataPtr, sf, r, &bytes)) return false;
  q32 from = sf > maxSizeInHeader ? dataPtr - 4 : dataPtr;
  if (bytesOut) *bytesOut = bytes;
  return r.holds(from, ulonglong(dataPtr - from) + ((ulonglong(bytes) + 3) & ~3ULL));
}

}  // namespace

// ---- The rules ------------------------------------------------------------------------

bool relocationFailed() { return failed; }

memIndex calculateDataSandbarOffset(q32 dataPtr) {
  for (const convertedOldSpaceMapEntry &s : sandbars)
    if (s.dataSegmentUpperBound > dataPtr) {
      if (dataPtr < s.dataSegmentBase) break;  // in a gap between segments
      return s.slotsInDataOffset;
    }
  fail();
  return 0;
}

memIndex calculateOtSandbarOffset(oop objOop) {
  for (const convertedOldSpaceMapEntry &s : sandbars)
    if (s.otUpperBound > objOop) {
      if (objOop < s.otBase) break;
      return s.slotsInOtOffset;
    }
  fail();
  return 0;
}

oop relocatedOop(oop w) {
  if (w == 0 || oopIsImm(w)) return w;
  if (w & 2) {
    fail();
    return w;
  }
  q32 o;
  switch (savedClassOf(w)) {
  case Saved::newSpace:
    o = moved(w, reloc.pastSpaceOffset);
    if (!isNewEntry(o)) fail();
    return o;
  case Saved::old: {
    memIndex gap = sandbars.empty() ? 0 : calculateOtSandbarOffset(w);
    o = moved(w, reloc.otOffset - gap);
    if (!isOldObjectEntry(o)) fail();
    return o;
  }
  case Saved::perm:
  default:
    o = moved(w, reloc.permOtOffset);
    if (!isTableEntry(o, lowestPermEntry(), permSpace.firstOtEntry)) fail();
    return o;
  }
}

void updateOopFunc(oop *oopPtr) { *oopPtr = relocatedOop(*oopPtr); }

q32 updatedOldDataPtrFunc(q32 dataPtr) {
  if (dataPtr == 0) return 0;
  memIndex gap = sandbars.empty() ? 0 : calculateDataSandbarOffset(dataPtr);
  return moved(dataPtr, reloc.oldSpaceOffset - gap);
}

bool oopIsLoadedEntry(oop o) {
  return isOldObjectEntry(o) || isTableEntry(o, lowestPermEntry(), permSpace.firstOtEntry) || isNewEntry(o);
}

bool rangeInOldOrPermData(q32 addr, ulonglong bytes) {
  return oldData().holds(addr, bytes) || permData().holds(addr, bytes);
}

namespace {

// A class word: a class oop, or one of the two hybrid-context tags.
bool relocateClassWord(otEntry *e) {
  oop c = e->classOop;
  if (oopIsImm(c)) return c == hybridMethodContextTag || c == hybridBlockContextTag;
  if (c == 0) return false;
  e->classOop = relocatedOop(c);
  return !failed;
}

// The pointer fields of a body already relocated and checked.  No field of
// a pointer object may be 0, which names no object.
bool relocatePointerFields(q32 dataPtr, q32 bytes) {
  if (bytes % 4) return false;
  oop *field = hostPtrTo<oop>(dataPtr);
  for (q32 i = 0, n = bytes / 4; i < n; i++) {
    if (field[i] == 0) return fail();
    field[i] = relocatedOop(field[i]);
  }
  return !failed;
}

// The data address of an old or perm object's entry by its size field;
// checks the body against its space and relocates its fields.
bool relocateNonNewBody(otEntry *e, bool isPerm) {
  q32 sf = sizeFieldOf(e->misc);
  bool ptrs = (e->misc & hasPtrsBit) != 0;
  if (sf == 0) {
    e->ptr = dataPtrForNonNewNoData;
    return true;
  }
  if (sf == sizeHandleSpaceVal) return false;
  if (sf == sizeFixedSpaceVal) return !ptrs;  // set from the fixed block table
  q32 p = e->ptr;
  Region r;
  if (sf == sizeLargeSpaceVal) {
    if (ptrs) return false;
    p = moved(p, reloc.largeSpaceOffset);
    r = largeData();
  } else if (!isPerm || (p >= imageLayout.oldSpaceBase && p < imageLayout.oldSpaceCeiling)) {
    p = updatedOldDataPtrFunc(p);
    r = oldData();
  } else {
    p = moved(p, reloc.permSpaceOffset);
    r = permData();
  }
  q32 bytes;
  if (failed || !bodyInside(p, sf, r, &bytes)) return false;
  e->ptr = p;
  return !ptrs || relocatePointerFields(p, bytes);
}

// The ByteArray class of the image (registry slot 24), for free entries
// that become dummies.  Read before any entry is relocated, from the
// registry's saved entry; answers 0 (and leaves the failure flag as it was)
// when the registry holds none.
oop fetchByteArrayClass() {
  bool wasFailed = failed;
  otEntry *e = hostPtrTo<otEntry>(sysOopRegistryOop);
  q32 sf = sizeFieldOf(e->misc), p = e->ptr, bytes = 0;
  bool inOld = objIsOld(sysOopRegistryOop) || (p >= imageLayout.oldSpaceBase && p < imageLayout.oldSpaceCeiling);
  Region r = inOld ? oldData() : permData();
  p = inOld ? updatedOldDataPtrFunc(p) : moved(p, reloc.permSpaceOffset);
  oop answer = 0;
  if (!failed && (e->misc & hasPtrsBit) && sf < sizeLargeSpaceVal && bodyInside(p, sf, r, &bytes) &&
      bytes >= 4 * (byteArrayClassX + 1)) {
    answer = relocatedOop(hostPtrTo<oop>(p)[byteArrayClassX]);
    if (failed || oopIsImm(answer) || answer == 0) answer = 0;
  }
  failed = wasFailed;
  return answer;
}

// ---- Sandbars ---------------------------------------------------------------------------

bool convertSandbarTable() {
  sandbars.clear();
  const memLayoutS &l = imageLayout;
  if (l.numSandbars == 0) return true;
  auto *map = hostPtrTo<oldSpaceMapEntry>(oldSpaceMap.firstSlot);
  q32 dataSum = 0, otSum = 0;
  ulonglong dataTotal = 0, otTotal = 0;
  for (q32 i = 0; i <= l.numSandbars; i++) {
    const oldSpaceMapEntry m = map[i];
    if (m.dataSegmentBase % 4 || m.bytesInDataSegment % 4 || m.otBase % 4 || m.bytesInOt % imageOtEntryBytes)
      return false;
    if (ulonglong(m.dataSegmentBase) + m.bytesInDataSegment > 0xFFFFFFFFULL ||
        ulonglong(m.otBase) + m.bytesInOt > 0xFFFFFFFFULL)
      return false;
    convertedOldSpaceMapEntry c{};
    c.dataSegmentBase = m.dataSegmentBase;
    c.dataSegmentUpperBound = m.dataSegmentBase + m.bytesInDataSegment;
    c.otBase = m.otBase;
    c.otUpperBound = m.otBase + m.bytesInOt;
    if (i > 0) {
      const convertedOldSpaceMapEntry &prev = sandbars.back();
      if (c.dataSegmentBase < prev.dataSegmentUpperBound || c.otBase < prev.otUpperBound) return false;
      dataSum += c.dataSegmentBase / 4 - prev.dataSegmentUpperBound / 4;
      otSum += c.otBase / 4 - prev.otUpperBound / 4;
    } else if (c.dataSegmentBase != l.oldSpaceBase || c.otBase != l.otBase) {
      return false;
    }
    c.slotsInDataOffset = memIndex(dataSum);
    c.slotsInOtOffset = memIndex(otSum);
    dataTotal += m.bytesInDataSegment;
    otTotal += m.bytesInOt;
    sandbars.push_back(c);
  }
  return dataTotal == l.bytesInOldSpace && otTotal == l.bytesInOt;
}

// ---- New space ------------------------------------------------------------------------------

// Walks past space as saved, checking that entries, bodies and fillers tile
// it exactly, and records every entry.
bool scanNewSpace() {
  newEntries.clear();
  newEntryBit.assign((pastSpace.firstFreeSlot - pastSpace.firstSlot) / 4 + 1, false);
  q32 end = pastSpace.firstFreeSlot;
  q32 savedShift = q32(reloc.pastSpaceOffset) * 4;
  for (q32 e = pastSpace.firstSlot; e < end;) {
    if (end - e < newEntryBytes) return false;
    otEntry *o = hostPtrTo<otEntry>(e);
    ulonglong k = 0;
    if (o->classOop == 0) {
      if (o->ptr != 0) return false;
      k = o->misc;
    } else {
      q32 sf = sizeFieldOf(o->misc);
      q32 savedEntry = e - savedShift;
      bool inlineBody = sf <= maxSizeInHeader ? o->ptr == savedEntry + 12
                                              : sf == sizeLongVal && o->ptr == savedEntry + 16;
      if (inlineBody && sf <= maxSizeInHeader) {
        k = (sf + 3) / 4;
      } else if (inlineBody) {
        if (end - e < 16) return false;
        k = (ulonglong(hostPtrTo<q32>(e)[3]) + 7) / 4;
      } else if (e + 12 < end && (hostPtrTo<q32>(e)[3] & 3) == 3) {
        k = hostPtrTo<q32>(e)[3] >> 2;
      }
      newEntryBit[(e - pastSpace.firstSlot) / 4] = true;
      newEntries.push_back(e);
    }
    ulonglong next = ulonglong(e) + 12 + 4 * k;
    if (next > end) return false;
    e = q32(next);
  }
  return true;
}

bool relocateNewSpace() {
  Region past = pastData();
  for (q32 e : newEntries) {
    otEntry *o = hostPtrTo<otEntry>(e);
    if (!relocateClassWord(o)) return false;
    o->misc &= ~(isMarkedBit | inRtBit | inOldRtBit);
    q32 sf = sizeFieldOf(o->misc);
    bool ptrs = (o->misc & hasPtrsBit) != 0;
    if (sf == sizeFixedSpaceVal) {
      if (ptrs) return false;
      continue;
    }
    if (sf == sizeHandleSpaceVal) return false;
    q32 p = o->ptr;
    Region r = past;
    if (sf == sizeLargeSpaceVal) {
      if (ptrs) return false;
      p = moved(p, reloc.largeSpaceOffset);
      r = largeData();
    } else if (p < imageLayout.newSpaceCeiling) {
      p = moved(p, reloc.pastSpaceOffset);
    } else {
      return false;
    }
    q32 bytes;
    if (!bodyInside(p, sf, r, &bytes)) return false;
    o->ptr = p;
    if (ptrs && !relocatePointerFields(p, bytes)) return false;
  }
  return true;
}

// ---- Old space ---------------------------------------------------------------------------------

bool relocateOldTable() {
  oldSpaceSegs.firstThreadedOtEntry = 0;
  oldSpaceSegs.numThreadedOtEntries = 0;
  for (q32 e = lowestOldEntry(); e <= oldSpace.firstOtEntry; e += imageOtEntryBytes) {
    otEntry *o = hostPtrTo<otEntry>(e);
    if (o->classOop != 0) {
      if (!relocateClassWord(o) || !relocateNonNewBody(o, false)) return false;
      o->misc &= ~(isMarkedBit | inRtBit | inOldRtBit);
    } else if (!(o->misc & (isMarkedBit | inRtBit))) {
      o->ptr = oldSpaceSegs.firstThreadedOtEntry;
      oldSpaceSegs.firstThreadedOtEntry = e;
      oldSpaceSegs.numThreadedOtEntries++;
    } else {
      if (!byteArrayClass) return false;
      o->classOop = byteArrayClass;
      o->misc &= ~(miscSizeBits | isMarkedBit | inRtBit | inOldRtBit | hasPtrsBit);
      o->ptr = dataPtrForNonNewNoData;
    }
    if (failed) return false;
  }
  return true;
}

// A free block of [slots] slots at the saved address [saved], moved by the
// old data rule; 0 when it does not lie inside old (or, for the perm chain,
// perm) data.
q32 checkedFreeBlock(q32 saved, ulonglong slots, const Region &r, bool oldRule) {
  q32 p = oldRule ? updatedOldDataPtrFunc(saved) : moved(saved, reloc.permSpaceOffset);
  if (failed || p % 4 || slots == 0 || !r.holds(p, slots * 4)) return 0;
  return p;
}

// Walks the saved free lists and tree without changing them: each block must
// lie in old data and the walk visits at most numThreadedData blocks.
bool savedFreeDataOk() {
  const memLayoutS &l = imageLayout;
  if (l.firstThreadedData == 0) return true;
  Region r = oldData();
  q32 node = checkedFreeBlock(l.firstThreadedData, snapshotNodeMinSlots, r, true);
  if (!node) return false;
  q32 budget = l.numThreadedData + 1;
  const q32 *heads = hostPtrTo<q32>(node) + snapshotNodeFirstHeadWord;
  for (q32 n = 1; n <= maxListSlots; n++)
    for (q32 b = heads[n]; b;) {
      q32 p = checkedFreeBlock(b, n, r, true);
      if (budget-- == 0 || !p) return false;
      b = hostPtrTo<q32>(p)[0];
    }
  std::vector<q32> work;
  if (heads[0]) work.push_back(heads[0]);
  while (!work.empty()) {
    q32 saved = work.back();
    work.pop_back();
    if (budget-- == 0) return false;
    q32 p = checkedFreeBlock(saved, 5, r, true);
    if (!p) return false;
    const freeTreeNode *t = treeNodeAt(p);
    ulonglong size = decodeSlots(t->blockSize);
    if (size < 5 || !checkedFreeBlock(saved, size, r, true)) return false;
    for (q32 c = t->next; c;) {
      if (budget-- == 0) return false;
      q32 cp = checkedFreeBlock(c, size, r, true);
      if (!cp) return false;
      c = hostPtrTo<freeListNode>(cp)->next;
    }
    if (t->smaller) work.push_back(t->smaller);
    if (t->larger) work.push_back(t->larger);
  }
  return true;
}

// Subtypes 0 and 1: one flat chain from freeDataLists[0], links with bit 0.
bool relocateFlatFreeChain(q32 *head, const Region &r, bool oldRule, ulonglong budget) {
  for (q32 *link = head; *link >= 2;) {
    if (budget-- == 0) return false;
    q32 flag = *link & 1, saved = *link & ~q32(1);
    q32 p = checkedFreeBlock(saved, 1, r, oldRule);
    if (!p) return false;
    // A block's own link word has bit 0 set when the block is one slot long;
    // a longer block keeps its length in its second word.
    ulonglong size = (hostPtrTo<q32>(p)[0] & 1) ? 1 : (r.holds(p, 8) ? hostPtrTo<q32>(p)[1] : 0);
    if (!checkedFreeBlock(saved, size, r, oldRule)) return false;
    *link = p | flag;
    link = hostPtrTo<q32>(p);
  }
  return true;
}

// ---- Large space --------------------------------------------------------------------------

// A table entry left by a freed block (dataPtr 0, no links, no owner): it
// names no block and is skipped; table compaction removes it later.
bool entryHoldsNoBlock(const ltEntry *b) {
  return b->dataPtr == 0 && b->objOop == nonOop && b->prevBlock == 0 && b->nextBlock == 0;
}

bool isBlockEntry(q32 x, q32 bottom, q32 top) {
  return x >= bottom && x <= top && (x - bottom) % bytesInLtEntry == 0;
}

bool ownerOk(oop owner, q32 sizeCode) {
  if (failed || !oopIsLoadedEntry(owner)) return false;
  q32 misc = hostPtrTo<otEntry>(owner)->misc;
  return sizeFieldOf(misc) == sizeCode && !(misc & hasPtrsBit);
}

bool relocateLargeTable(memUIndex *ownersSet) {
  const memLayoutS &l = imageLayout;
  *ownersSet = 0;
  q32 top = largeSpace.topLtEntry, bottom = largeSpace.bottomLtEntry;
  if (l.bytesInLargeSpace == 0) {
    *ltAt(top) = {0, 0, nonOop, start.ofLargeSpace, memIndex((top - start.ofLargeSpace) / 4)};
    largeSpace.bottomLtEntry = largeSpace.firstBlock = largeSpace.firstFreeBlock = largeSpace.lastBlock = top;
    largeSpace.freeSlots = ltAt(top)->slotsInBlock;
    return true;
  }
  if (l.bytesInLt == 0) return false;
  Region data = largeData();
  q32 first = 0, last = 0;
  memIndex holes = 0;
  for (q32 e = top; e >= bottom && e <= top; e -= bytesInLtEntry) {
    ltEntry *b = ltAt(e);
    if (entryHoldsNoBlock(b)) {
      holes++;
      if (e == bottom) break;
      continue;
    }
    if (b->prevBlock) {
      b->prevBlock = moved(b->prevBlock, reloc.ltOffset);
      if (!isBlockEntry(b->prevBlock, bottom, top)) return false;
    } else if (first) {
      return false;
    } else {
      first = e;
    }
    if (b->nextBlock) {
      b->nextBlock = moved(b->nextBlock, reloc.ltOffset);
      if (!isBlockEntry(b->nextBlock, bottom, top)) return false;
    } else if (last) {
      return false;
    } else {
      last = e;
      b->slotsInBlock = 0;
    }
    b->dataPtr = moved(b->dataPtr, reloc.largeSpaceOffset);
    if (b->objOop) b->objOop = relocatedOop(b->objOop);
    if (failed || e == bottom) break;
  }
  if (!first || !last) return false;
  // Follow the list: every entry once, blocks tiling the data in order.
  memIndex freeSlots = 0, entries = memIndex(l.bytesInLt / bytesInLtEntry), seen = 0;
  q32 expected = start.ofLargeSpace, firstFree = 0, prev = 0;
  for (q32 e = first; e; prev = e, e = ltAt(e)->nextBlock) {
    ltEntry *b = ltAt(e);
    if (++seen > entries || b->prevBlock != prev || b->dataPtr != expected) return false;
    if (e == last) break;
    if (b->slotsInBlock < 1 || !data.holds(b->dataPtr, ulonglong(b->slotsInBlock) * 4)) return false;
    if (b->objOop == nonOop) {
      freeSlots += b->slotsInBlock;
      if (!firstFree) firstFree = e;
    } else {
      if (!ownerOk(b->objOop, sizeLargeSpaceVal)) return false;
      q32 bytes = hostPtrTo<q32>(b->dataPtr)[0];
      if (((ulonglong(bytes) + 3) >> 2) + 1 > ulonglong(b->slotsInBlock)) return false;
      ++*ownersSet;
    }
    expected = b->dataPtr + q32(b->slotsInBlock) * 4;
  }
  ltEntry *lb = ltAt(last);
  if (seen != entries - holes || lb->objOop != nonOop || lb->dataPtr != data.hi || lb->dataPtr > bottom)
    return false;
  lb->slotsInBlock = memIndex((bottom - lb->dataPtr) / 4);
  freeSlots += lb->slotsInBlock;
  largeSpace.firstBlock = first;
  largeSpace.lastBlock = last;
  largeSpace.firstFreeBlock = firstFree ? firstFree : last;
  largeSpace.freeSlots = freeSlots;
  return true;
}

// ---- Fixed space -------------------------------------------------------------------------------

namespace {

// What the passes over the fixed table learn: the ends of its block list,
// the entries that hold no block, and (after packing) the last used block
// and the end of the packed data.
struct FixedTableWalk {
  q32 firstBlock = 0, lastBlock = 0;
  memIndex holes = 0;
  q32 prevUsed = 0, cursor = 0;
};

// An image without fixed data: one free block spans the whole space.
void makeEmptyFixedTable(fixedSpaceSegment &fs) {
  q32 top = fs.topFtEntry;
  *ftAt(top) = {0, 0, nonOop, start.ofFixedSpace, memIndex((top - start.ofFixedSpace) / 4)};
  fs.bottomFtEntry = fs.firstBlock = fs.firstFreeBlock = fs.lastBlock = top;
  fs.freeSlots = ftAt(top)->slotsInBlock;
  *fsSegAt(fixedSpaceSegs.currentSeg) = fs;
}

// Pass 1: relocates the links segment by segment (each segment's mark gives
// its entry count and the offset in force for the next one) and joins the
// segments' lists into one.  Answers false on a broken list.
bool linkFixedTable(const fixedSpaceSegment &fs, FixedTableWalk &w) {
  q32 top = fs.topFtEntry, bottom = fs.bottomFtEntry;
  q32 segStart = bottom, nextSegStart = 0;
  memIndex tableOffset = reloc.ftOffset, inForce = tableOffset;
  q32 curLast = 0, prevSegLast = 0;
  for (q32 e = bottom; e <= top; e += bytesInFtEntry) {
    if (e == nextSegStart) segStart = e;
    if (e == segStart) {
      inForce = tableOffset;
      prevSegLast = curLast;
      curLast = 0;
      nextSegStart = 0;
    }
    ftEntry *b = ftAt(e);
    if (entryHoldsNoBlock(b)) {
      w.holes++;
      continue;
    }
    if (isFixedSegmentMark(b->objOop)) {
      q32 count = fixedSegmentMarkCount(b->objOop);
      ulonglong next = ulonglong(segStart) + ulonglong(count) * bytesInFtEntry;
      if (count == 0 || next <= e || next > ulonglong(top) + bytesInFtEntry || nextSegStart) return false;
      nextSegStart = q32(next);
      tableOffset = memIndex(nextSegStart / 4 - b->nextBlock / 4);
      b->nextBlock = 0;
      b->objOop = nonOop;
    }
    if (b->prevBlock == 0) {
      if (prevSegLast) {
        ftAt(prevSegLast)->nextBlock = e;
        b->prevBlock = prevSegLast;
        prevSegLast = 0;
      } else if (w.firstBlock) {
        return false;
      } else {
        w.firstBlock = e;
      }
    } else {
      b->prevBlock = moved(b->prevBlock, inForce);
      if (!isBlockEntry(b->prevBlock, bottom, top)) return false;
    }
    if (b->nextBlock == 0) {
      if (curLast) return false;
      curLast = e;
    } else {
      b->nextBlock = moved(b->nextBlock, inForce);
      if (!isBlockEntry(b->nextBlock, bottom, top)) return false;
    }
  }
  w.lastBlock = curLast;
  return w.firstBlock && curLast && nextSegStart == top + bytesInFtEntry;
}

// Pass 2: along the list, packing the used blocks from the start of the
// space and dropping the free ones; binds each owner to its data.
bool packFixedBlocks(const fixedSpaceSegment &fs, FixedTableWalk &w, memUIndex *ownersSet) {
  memIndex entries = memIndex(imageLayout.bytesInFt / bytesInFtEntry);
  Region data = fixedData();
  memIndex freeCount = 0, seen = 0;
  q32 prev = 0;
  w.cursor = start.ofFixedSpace;
  for (q32 e = w.firstBlock; e;) {
    ftEntry *b = ftAt(e);
    q32 next = b->nextBlock;
    if (++seen > entries || b->prevBlock != prev) return false;
    prev = e;
    if (e == w.lastBlock) break;
    if (b->slotsInBlock < 1 || b->slotsInBlock > memIndex(1 << 29)) return false;
    if (b->objOop == nonOop) {
      freeCount += b->slotsInBlock;
      b->dataPtr = 0;
      b->prevBlock = b->nextBlock = 0;
    } else {
      b->dataPtr = moved(b->dataPtr, reloc.fixedSpaceOffset - freeCount);
      b->objOop = relocatedOop(b->objOop);
      if (b->dataPtr != w.cursor || !data.holds(b->dataPtr, ulonglong(b->slotsInBlock) * 4)) return false;
      if (!ownerOk(b->objOop, sizeFixedSpaceVal)) return false;
      q32 bytes = hostPtrTo<q32>(b->dataPtr)[0];
      if (((ulonglong(bytes) + nullTerminationByteCount + 3) >> 2) + 1 > ulonglong(b->slotsInBlock)) return false;
      hostPtrTo<otEntry>(b->objOop)->ptr = b->dataPtr + 4;
      ++*ownersSet;
      b->prevBlock = w.prevUsed;
      if (w.prevUsed)
        ftAt(w.prevUsed)->nextBlock = e;
      else
        w.firstBlock = e;
      w.prevUsed = e;
      w.cursor = b->dataPtr + q32(b->slotsInBlock) * 4;
    }
    e = next;
  }
  return seen == entries - w.holes && prev == w.lastBlock && w.cursor == data.hi;
}

// The last block becomes the one free block, from the packed data up to
// the table.
bool closeFixedTable(fixedSpaceSegment &fs, FixedTableWalk &w) {
  ftEntry *lb = ftAt(w.lastBlock);
  if (lb->objOop != nonOop || w.cursor > fs.bottomFtEntry) return false;
  lb->prevBlock = w.prevUsed;
  lb->nextBlock = 0;
  lb->dataPtr = w.cursor;
  lb->slotsInBlock = memIndex((fs.bottomFtEntry - w.cursor) / 4);
  if (w.prevUsed)
    ftAt(w.prevUsed)->nextBlock = w.lastBlock;
  else
    w.firstBlock = w.lastBlock;
  fs.firstBlock = w.firstBlock;
  fs.lastBlock = fs.firstFreeBlock = w.lastBlock;
  fs.freeSlots = lb->slotsInBlock;
  *fsSegAt(fixedSpaceSegs.currentSeg) = fs;
  return true;
}

}  // namespace

bool relocateFixedTable(memUIndex *ownersSet) {
  *ownersSet = 0;
  if (imageLayout.bytesInFixedSpace == 0) {
    makeEmptyFixedTable(fixedSpace);
    return true;
  }
  if (imageLayout.bytesInFt == 0) return false;
  FixedTableWalk w;
  return linkFixedTable(fixedSpace, w) && packFixedBlocks(fixedSpace, w, ownersSet) &&
         closeFixedTable(fixedSpace, w);
}

// ---- Perm space ------------------------------------------------------------------------------

bool relocatePermTable() {
  for (q32 e = lowestPermEntry(); e <= permSpace.firstOtEntry; e += imageOtEntryBytes) {
    otEntry *o = hostPtrTo<otEntry>(e);
    if (!relocateClassWord(o) || !relocateNonNewBody(o, true)) return false;
    o->misc = (o->misc & ~(inRtBit | inOldRtBit)) | isMarkedBit;
  }
  return true;
}

// Counts the entries whose body is in large or fixed space ([sizeCode]), to
// match the owners of that space's table: no body is shared or missing.
memUIndex ownersInTables(q32 sizeCode) {
  memUIndex n = 0;
  auto count = [&](q32 e) {
    if (hostPtrTo<otEntry>(e)->classOop && sizeFieldOf(hostPtrTo<otEntry>(e)->misc) == sizeCode) n++;
  };
  for (q32 e = lowestOldEntry(); e <= oldSpace.firstOtEntry; e += imageOtEntryBytes) count(e);
  for (q32 e = lowestPermEntry(); e <= permSpace.firstOtEntry; e += imageOtEntryBytes) count(e);
  for (q32 e : newEntries) count(e);
  return n;
}

// Every used large block's owner has its body in exactly that block.
bool largeOwnersOk() {
  if (imageLayout.bytesInLargeSpace == 0) return true;
  memIndex budget = memIndex(imageLayout.bytesInLt / bytesInLtEntry);
  for (q32 e = largeSpace.firstBlock; e && budget-- > 0; e = ltAt(e)->nextBlock) {
    const ltEntry *b = ltAt(e);
    if (b->objOop && hostPtrTo<otEntry>(b->objOop)->ptr != b->dataPtr + 4) return false;
  }
  return true;
}

// The slots of the body of [e] (size word included) when it lies in [r].
ulonglong bodySlotsIn(const otEntry *e, const Region &r) {
  q32 sf = sizeFieldOf(e->misc);
  if (e->classOop == 0 || sf == 0 || sf > sizeLongVal || e->ptr == 0) return 0;
  q32 from = sf > maxSizeInHeader ? e->ptr - 4 : e->ptr;
  if (!r.holds(from, 4)) return 0;
  return sf <= maxSizeInHeader ? (sf + 3) / 4 : (ulonglong(hostPtrTo<q32>(e->ptr)[-1]) + 7) / 4;
}

// After a normal load: the bodies and free blocks of old and of perm data
// add up to exactly the data each space holds.  Each body was checked to
// lie inside its space; a damaged size field or data pointer can still make
// bodies overlap or leave words that belong to nothing.
bool dataAccountsExactly() {
  if (loadPolicy != normalLoad) return true;
  Region od = oldData(), pd = permData();
  ulonglong oldSlots = oldSpaceSegs.numThreadedDataSlots, permSlots = 0;
  for (q32 e = lowestOldEntry(); e <= oldSpace.firstOtEntry; e += imageOtEntryBytes)
    oldSlots += bodySlotsIn(hostPtrTo<otEntry>(e), od);
  for (q32 e = lowestPermEntry(); e <= permSpace.firstOtEntry; e += imageOtEntryBytes) {
    const otEntry *o = hostPtrTo<otEntry>(e);
    oldSlots += bodySlotsIn(o, od);
    permSlots += bodySlotsIn(o, pd);
  }
  // The chain was relocated block by block, but walk it as if it had not
  // been: every link inside perm data, at most one block per slot.
  ulonglong budget = (pd.hi - pd.lo) / 4;
  for (q32 dp = permSpaceSegs.firstThreadedData; dp; dp = hostPtrTo<q32>(dp)[0] & ~q32(1)) {
    if (budget-- == 0 || dp % 4 || !pd.holds(dp, 4)) return false;
    bool oneSlot = hostPtrTo<q32>(dp)[0] & 1;
    if (!oneSlot && !pd.holds(dp, 8)) return false;
    permSlots += oneSlot ? 1 : hostPtrTo<q32>(dp)[1];
  }
  return oldSlots == (od.hi - od.lo) / 4 && permSlots == (pd.hi - pd.lo) / 4;
}

// A bit for each word of a region: the words that start a body.
struct StartMap {
  Region r;
  std::vector<ulonglong> bits;
  explicit StartMap(Region region) : r(region), bits((ulonglong(region.hi - region.lo) / 4 + 63) / 64) {}
  // Marks the start [a]; false when another body starts there too.
  bool mark(q32 a) {
    q32 w = (a - r.lo) / 4;
    ulonglong bit = 1ull << (w % 64), was = bits[w / 64] & bit;
    bits[w / 64] |= bit;
    return !was;
  }
  // Whether a marked start lies after [from] and before [to], or the body
  // runs past the region's end.
  bool anyAfterUpTo(q32 from, ulonglong to) const {
    if (to > r.hi) return true;
    ulonglong first = (from - r.lo) / 4 + 1, past = (to - r.lo) / 4;
    for (ulonglong w = first; w < past;) {
      ulonglong word = bits[w / 64] >> (w % 64);
      ulonglong span = std::min<ulonglong>(64 - w % 64, past - w);
      if (span < 64) word &= (1ull << span) - 1;
      if (word) return true;
      w += span;
    }
    return false;
  }
};

// No two bodies of old or perm data share a word: a data pointer moved
// into a neighbour's body still lies inside its space and still adds up,
// but the first compaction would thread one block through the other.  Two
// bodies overlap exactly when they start at one word or one starts inside
// the other, so the starts are marked in a bitmap of each space and every
// body is then checked to hold none but its own (no sort, no list of them).
bool bodiesDisjoint() {
  StartMap maps[2] = {StartMap(oldData()), StartMap(permData())};
  // Calls [visit] with each body's map, first word and slots; false as
  // soon as it answers false.
  auto everyBody = [&](auto visit) {
    auto one = [&](q32 e) {
      const otEntry *o = hostPtrTo<otEntry>(e);
      for (StartMap &m : maps) {
        ulonglong slots = bodySlotsIn(o, m.r);
        if (slots == 0) continue;
        q32 from = sizeFieldOf(o->misc) > maxSizeInHeader ? o->ptr - 4 : o->ptr;
        return from % 4 == 0 && visit(m, from, slots);
      }
      return true;
    };
    for (q32 e = lowestOldEntry(); e <= oldSpace.firstOtEntry; e += imageOtEntryBytes)
      if (!one(e)) return false;
    for (q32 e = lowestPermEntry(); e <= permSpace.firstOtEntry; e += imageOtEntryBytes)
      if (!one(e)) return false;
    return true;
  };
  if (!everyBody([](StartMap &m, q32 from, ulonglong) { return m.mark(from); })) return false;
  return everyBody([](StartMap &m, q32 from, ulonglong slots) { return !m.anyAfterUpTo(from, from + 4 * slots); });
}

bool relocateAll() {
  const memLayoutS &l = imageLayout;
  if (!convertSandbarTable() || !scanNewSpace()) return false;
  // The registry oop first: the old walk may need its ByteArray class.
  sysOopRegistryOop = relocatedOop(savedRegistryOop);
  if (failed || sysOopRegistryOop == 0 || oopIsImm(sysOopRegistryOop) || objIsNew(sysOopRegistryOop)) return false;
  byteArrayClass = fetchByteArrayClass();
  if (!relocateOldTable()) return false;
  bool flatFreeData = l.imageType == imageTypeCurrent && l.imageSubType <= imageSubTypeFlatFreeData;
  if (flatFreeData) {
    if (!relocateFlatFreeChain(&oldSpaceSegs.freeDataLists[0], oldData(), true, ulonglong(l.numThreadedData) + 1))
      return false;
  } else {
    if (!savedFreeDataOk()) return false;
    writeBackOldSpace();
    updateThreadedDataPointers(updatedOldDataPtrFunc);
    if (failed) return false;
  }
  if (flatFreeData) {
    memUIndex count = 0, slotCount = 0;
    q32 chain = oldSpaceSegs.freeDataLists[0];
    oldSpaceSegs.freeDataLists[0] = 0;
    oldSpaceSegs.numThreadedData = oldSpaceSegs.numThreadedDataSlots = 0;
    assimilateOldFreeList(&chain, &count, &slotCount);
    oldSpaceSegs.numThreadedData = count;
    oldSpaceSegs.numThreadedDataSlots = slotCount;
  }
  memUIndex largeOwners, fixedOwners;
  if (!relocateLargeTable(&largeOwners)) return false;
  if (!relocateFixedTable(&fixedOwners)) return false;
  if (!relocateNewSpace()) return false;
  // Perm space's flat free chain.
  if (permSpaceSegs.firstThreadedData) {
    bool asOld = loadPolicy != normalLoad;
    Region r = asOld ? oldData() : permData();
    if (!relocateFlatFreeChain(&permSpaceSegs.firstThreadedData, r, asOld, ulonglong(r.hi - r.lo) / 4 + 1))
      return false;
  }
  if (!relocatePermTable()) return false;
  if (fixedOwners != ownersInTables(sizeFixedSpaceVal) || largeOwners != ownersInTables(sizeLargeSpaceVal) ||
      !largeOwnersOk())
    return false;
  if (!dataAccountsExactly() || !bodiesDisjoint()) return false;
  if (reloc.permOtOffset || reloc.permSpaceOffset) permSpaceSwizzled = true;
  if (loadPolicy != normalLoad) {
    permSpaceSwizzled = true;
    absorbPermFreeList();
  }
  return true;
}

}  // namespace

void computeRelocationOffsets() {
  const memLayoutS &l = imageLayout;
  auto offset = [](q32 now, q32 saved) { return memIndex(now / 4 - saved / 4); };
  reloc.pastSpaceOffset = offset(pastSpace.firstSlot, l.newSpaceBase);
  reloc.otOffset = offset(oldSpace.firstFreeOtEntry + imageOtEntryBytes, l.otBase);
  reloc.oldSpaceOffset = offset(oldSpace.firstSlot, l.oldSpaceBase);
  reloc.permOtOffset = offset(permSpace.firstFreeOtEntry + imageOtEntryBytes, l.permOtBase);
  reloc.permSpaceOffset = offset(permSpace.firstSlot, l.permSpaceBase);
  reloc.largeSpaceOffset = offset(start.ofLargeSpace, l.largeSpaceBase);
  reloc.ltOffset = offset(largeSpace.bottomLtEntry, l.ltBase);
  reloc.fixedSpaceOffset = offset(start.ofFixedSpace, l.fixedSpaceBase);
  reloc.ftOffset = offset(fixedSpace.bottomFtEntry, l.ftBase);
}

bool updatePtrs() {
  failed = false;
  byteArrayClass = 0;
  permSpaceSwizzled = false;
  // The sandbar table and the entry map stay until the next load: the
  // remembered tables relocate their entries by the same rules afterwards.
  bool ok = relocateAll() && !failed;
  if (!ok) return loadFailed(badOop, damagedImageCode);
  return true;
}

void forgetRelocation() {
  sandbars.clear();
  sandbars.shrink_to_fit();
  newEntries.clear();
  newEntries.shrink_to_fit();
  newEntryBit.clear();
  newEntryBit.shrink_to_fit();
}

void resetRelocation() {
  forgetRelocation();
  imageLayout = {};
  reloc = {};
  failed = false;
}

void updatePermDataPtrFunc(oop ooop) { relocateNonNewBody(hostPtrTo<otEntry>(ooop), true); }

void reverseImageByteOrder() {
  const memLayoutS &l = imageLayout;
  reverseWords(lowestOldEntry(), oldSpace.firstOtEntry + imageOtEntryBytes - lowestOldEntry());
  reverseWords(oldSpaceMap.firstSlot, bytesInOldSpaceMap);
  reverseWords(oldSpace.firstSlot, oldSpace.firstFreeSlot - oldSpace.firstSlot);
  reverseWords(lowestPermEntry(), permSpace.firstOtEntry + imageOtEntryBytes - lowestPermEntry());
  reverseWords(permSpace.firstSlot, permSpace.firstFreeSlot - permSpace.firstSlot);
  reverseWords(largeSpace.bottomLtEntry, l.bytesInLt);
  reverseWords(start.ofLargeSpace, l.bytesInLargeSpace);
  reverseWords(fixedSpace.bottomFtEntry, l.bytesInFt);
  reverseWords(start.ofFixedSpace, l.bytesInFixedSpace);
  reverseWords(pastSpace.firstSlot, pastSpace.firstFreeSlot - pastSpace.firstSlot);
}

namespace {

void fixUpOne(oop o) {
  otEntry *e = hostPtrTo<otEntry>(o);
  if (e->classOop == 0 || (e->misc & hasPtrsBit) || sizeFieldOf(e->misc) == 0) return;
  oop c = e->classOop;
  if (c == sysOop(floatClassX)) return;
  if (c == sysOop(doubleClassX)) {
    if (objDataSize(o) >= 8) {
      q32 *w = hostPtrTo<q32>(e->ptr);
      q32 t = w[0];
      w[0] = w[1];
      w[1] = t;
    }
  } else if (c == sysOop(twoByteStringClassX) || c == sysOop(twoByteSymbolClassX)) {
    objReverseTwoQ16s(o);
  } else {
    objReverseFourQ8s(o);
  }
}

}  // namespace

void fixUpNonPtrData() {
  for (q32 e = permSpace.firstOtEntry; e >= lowestPermEntry() && e <= permSpace.firstOtEntry; e -= imageOtEntryBytes)
    fixUpOne(e);
  for (q32 e = oldSpace.firstOtEntry; e >= lowestOldEntry() && e <= oldSpace.firstOtEntry; e -= imageOtEntryBytes)
    fixUpOne(e);
  writeNewSpaceSentinels();
  for (q32 e = pastSpace.firstSlot; e < pastSpace.firstFreeSlot; e = getNextNewSpaceObj(e))
    if (hostPtrTo<otEntry>(e)->classOop) fixUpOne(e);
}

bool convertImageFormat() { return true; }
void noteImageFormat() {}

oop permSpaceLoadedCleanly(oop) { return boolOop(!permSpaceSwizzled); }
