// The check map and the consistency checks of old space.  The map is a side
// bitmap, one bit per word of the 32-bit address space, kept in pages that
// are made the first time a bit in them is set.
#include "mman/mmVerify.h"

#include "ext/exError.h"
#include "ext/exMem.h"
#include "mman/mmFinal.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjCheck.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldGrow.h"
#include "mman/mmOldRt.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOopStack.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRt.h"
#include "mman/mmSearch.h"
#include "mman/mmSweep.h"
#include "plat/lnxArena.h"
#include "plat/svr4Map.h"
#include "plat/unxIO.h"
#include "stack/flavour.h"

#include <cstring>

// ---- The check map ---------------------------------------------------------

static q32 checkMapPages[checkMapPageCount];  // page addresses, 0 when absent
static q32 mappedMemory;                      // chunk pages are carved from
static memIndex mappedMemoryRemaining;        // bytes of it not handed out
constexpr memIndex checkMapChunkBytes = 0x100000;

// An address splits into 13 bits of page, 14 of byte within the page and 3 of bit within the byte;
// the two lowest bits are dropped, since a map bit stands for a whole word. For 0x100024 that
// gives page 2, byte 1, bit 1. One page therefore covers 0x80000 bytes of address space.
static q32 pageIndexOf(q32 a) { return (a >> 19) & 0x1fff; }
static q32 byteIndexOf(q32 a) { return (a >> 5) & 0x3fff; }
static q32 bitIndexOf(q32 a) { return (a >> 2) & 7; }
static q8 *pageBytes(q32 page) { return hostPtrTo<q8>(page); }

// A zero-filled page from the current chunk; a new chunk when it is used up.
// Running out of memory here is fatal.
static q32 allocPage() {
  // Pages are handed out from the end of the chunk downwards. The chunk has to be a whole multiple
  // of checkMapPageBytes, or the remainder would step past zero and this test would not notice
  // that the chunk is used up.
  if (mappedMemoryRemaining == 0) {
    memIndex chunk = memIndex(pdGetPagesize()) > checkMapChunkBytes ? memIndex(pdGetPagesize())
                                                                     : checkMapChunkBytes;
    q32 mem = moreMemory(chunk, true, 0, 0, MemProtReadWrite, nullptr, nullptr);
    if (mem == 0)
      doReportError("failed to allocate memory for check-mark", 0x60406, nullptr, 0);
    // An absent page reads as all clear, so a new page must start out zero to leave the answers
    // for its other words unchanged.
    memset(hostPtr(mem), 0, chunk);
    mappedMemory = mem;
    mappedMemoryRemaining = chunk;
  }
  mappedMemoryRemaining -= checkMapPageBytes;
  return mappedMemory + mappedMemoryRemaining;
}

// Only setting a bit goes through here. Clearing and testing look at the page table directly, so
// they use no memory for regions that were never marked.
static q32 pageForSetting(q32 pageIndex) {
  if (checkMapPages[pageIndex] == 0) checkMapPages[pageIndex] = allocPage();
  return checkMapPages[pageIndex];
}

// Answers 0 when no bit of that page has been set yet. The index is masked, so an index past the
// table wraps round rather than reading beyond it.
q32 checkMapPageAt(q32 pageIndex) { return checkMapPages[pageIndex & 0x1fff]; }

// Answers the new state of the bit, 1 here and 0 in clearCheckMapBit, not the state it had before.
int setCheckMapBit(q32 a) {
  pageBytes(pageForSetting(pageIndexOf(a)))[byteIndexOf(a)] |= q8(1u << bitIndexOf(a));
  return 1;
}

int clearCheckMapBit(q32 a) {
  if (q32 page = checkMapPages[pageIndexOf(a)])
    pageBytes(page)[byteIndexOf(a)] &= q8(~(1u << bitIndexOf(a)));
  return 0;
}

int isCheckMapBitSet(q32 a) {
  q32 page = checkMapPages[pageIndexOf(a)];
  return page && (pageBytes(page)[byteIndexOf(a)] >> bitIndexOf(a) & 1);
}

// A range of map bits split into its parts: the partial first and last bytes
// and the whole bytes between, walked page by page.  Word indices are global
// (address >> 2); a page holds 2^17 words.
enum class MapOp { set, clear, testSet, testClear };

// Applies [op] to the bits of words [first, last] that lie in one page.
// Answers false when a test fails.
static bool applyInPage(MapOp op, q32 pageIndex, q32 first, q32 last) {
  // An absent page counts as 2^17 clear words: clearing it or testing it for clear succeeds at
  // once, testing it for set fails, and only setting has to make the page.
  q32 page = checkMapPages[pageIndex];
  if (page == 0) {
    if (op == MapOp::clear || op == MapOp::testClear) return true;
    if (op == MapOp::testSet) return false;
    page = pageForSetting(pageIndex);
  }
  q8 *bytes = pageBytes(page);
  q32 firstByte = (first >> 3) & 0x3fff, lastByte = (last >> 3) & 0x3fff;
  q32 firstBit = first & 7, lastBit = last & 7;
  // Applies the operation to the masked bits of one byte. Setting and clearing always answer true,
  // so a false answer comes from a test alone.
  auto edge = [&](q32 byte, q8 mask) {
    switch (op) {
      case MapOp::set: bytes[byte] |= mask; return true;
      case MapOp::clear: bytes[byte] &= q8(~mask); return true;
      case MapOp::testSet: return (bytes[byte] & mask) == mask;
      case MapOp::testClear: return (bytes[byte] & mask) == 0;
    }
    return false;
  };
  // When both ends fall in one byte the two masks are intersected: bits 2 to 5 give 0xfc & 0x3f =
  // 0x3c. Treating the ends separately here would touch bits outside the range.
  if (firstByte == lastByte)
    return edge(firstByte, q8((0xffu << firstBit) & (0xffu >> (7 - lastBit))));
  // For words 6 to 17 the first byte gets mask 0xc0, byte 1 is handled whole, and the last byte
  // gets mask 0x03 for words 16 and 17.
  if (!edge(firstByte, q8(0xffu << firstBit))) return false;
  q32 whole = lastByte - firstByte - 1;
  if (whole) {
    q8 *p = bytes + firstByte + 1;
    switch (op) {
      case MapOp::set: memset(p, 0xff, whole); break;
      case MapOp::clear: memset(p, 0, whole); break;
      case MapOp::testSet:
        for (q32 i = 0; i < whole; i++)
          if (p[i] != 0xff) return false;
        break;
      case MapOp::testClear:
        for (q32 i = 0; i < whole; i++)
          if (p[i] != 0) return false;
        break;
    }
  }
  return edge(lastByte, q8(0xffu >> (7 - lastBit)));
}

// The range runs from low up to but not including limit, both byte addresses. An empty or reversed
// range succeeds without touching the map. A word that is only partly covered counts as covered:
// 0x1000 up to 0x1006 takes in the words at 0x1000 and 0x1004.
static bool applyToRange(MapOp op, q32 low, q32 limit) {
  if (low >= limit) return true;
  q32 first = low >> 2, last = (limit - 1) >> 2;
  constexpr q32 wordsPerPage = 1u << 17;
  bool ok = true;
  for (q32 w = first;;) {
    // Cuts the range at page ends by filling in the low 17 bits of the word index. Words 0x1fffe
    // to 0x20001 become 0x1fffe to 0x1ffff in page 0 and 0x20000 to 0x20001 in page 1.
    q32 pageLast = (w | (wordsPerPage - 1)) < last ? (w | (wordsPerPage - 1)) : last;
    if (!applyInPage(op, w >> 17, w, pageLast)) {
      ok = false;
      if (op == MapOp::testSet || op == MapOp::testClear) return false;
    }
    // Leaving on equality, before stepping on, means the loop needs no word index beyond the last
    // one.
    if (pageLast == last) break;
    w = pageLast + 1;
  }
  return ok;
}

void setCheckMapFromUpto(q32 low, q32 limit) { applyToRange(MapOp::set, low, limit); }
void clearCheckMapFromUpto(q32 low, q32 limit) { applyToRange(MapOp::clear, low, limit); }
bool checkMapIsSetFromUpto(q32 low, q32 limit) { return applyToRange(MapOp::testSet, low, limit); }
bool checkMapIsClearFromUpto(q32 low, q32 limit) {
  return applyToRange(MapOp::testClear, low, limit);
}

void printCheckMapInfo(q32 a) {
  q32 bit = bitIndexOf(a), byte = byteIndexOf(a), page = pageIndexOf(a);
  // Shows 0 as the location when the page is absent, so that printing does not make one.
  q32 where = checkMapPages[page] ? checkMapPages[page] + byte : 0;
  fprintf(pdDebugLog(0), "bit %d(0x%x) byte %d(0x%x) page %d(0x%x) @0x%x\n", bit, bit, byte, byte,
          page, page, where);
}

// The inverse of the index split: bit 1, byte 1, page 2 gives ((2 << 17) + 8 + 1) * 4 = 0x100024.
q32 printCheckMapAddress(q32 bitIndex, q32 byteIndex, q32 pageIndex) {
  q32 a = ((pageIndex << 17) + byteIndex * 8 + bitIndex) * 4;
  fprintf(pdDebugLog(0), "address 0x%lx\n", (unsigned long)a);
  return a;
}

// ---- Old-space checks ----------------------------------------------------------

// Keeps the current segment's record while a check writes the cache into it,
// and gives the record its contents back on every path.
namespace {
struct CurrentRecordKept {
  oldSpaceSegment saved;
  bool restore = true;
  // The copy is taken in the initializer, before the body writes the cache over the record; the
  // other way round the old contents would be lost. It reads through currentSeg, so there must be
  // a current segment.
  CurrentRecordKept() : saved(*segAt(oldSpaceSegs.currentSeg)) { writeBackOldSpace(); }
  // Runs on early returns too, so a check that gives up halfway still puts the record back, unless
  // its caller has cleared restore.
  ~CurrentRecordKept() {
    if (restore) *segAt(oldSpaceSegs.currentSeg) = saved;
  }
};
}  // namespace

// A data block address: word aligned, in old space, inside some segment.  A
// segment runs to the end of its top table entry: while its table is empty,
// data may reach that far.
static bool couldBeOldDataPtr(q32 p) {
  if ((p & 3) != 0 || p < oldPermSpaceBoundary) return false;
  for (q32 seg = oldSpaceSegs.firstSeg; seg; seg = segAt(seg)->nextSeg) {
    const oldSpaceSegment &s = *segHeader(seg);
    if (s.firstSlot <= p && p < s.firstOtEntry + bytesInOtEntry) return true;
  }
  return false;
}

// Segment headers as they stand: the cache for the current one.
static const oldSpaceSegment &segNow(q32 seg) { return *segHeader(seg); }

// Checks the segment chain and the order of the pointers within each segment. countp may be null;
// otherwise it brings in the expected number of segments, negative for no expectation, and takes
// back the number found.
bool oldSpaceSegsOk(memIndex *countp) {
  if constexpr (!checksBuilt) return true;
  vmAssert(oldSpaceSegs.firstSeg && oldSpaceSegs.lastSeg);
  // Tested again after the assertion, because assertions can be switched off at run time and the
  // code below follows these links.
  if (!oldSpaceSegs.firstSeg || !oldSpaceSegs.lastSeg) return false;
  vmAssert(oldSpaceSegs.firstSeg <= oldSpaceSegs.lastSeg);
  vmAssert(!segAt(oldSpaceSegs.firstSeg)->prevSeg && !segAt(oldSpaceSegs.lastSeg)->nextSeg);
  vmAssert(oldSpaceSegs.currentSeg);
  // The cache carries its own copy of the links. They must agree with the record, since the walk
  // below takes its links from the records and its bounds from the cache.
  if (oldSpaceSegs.currentSeg)
    vmAssert(oldSpace.nextSeg == segAt(oldSpaceSegs.currentSeg)->nextSeg &&
            oldSpace.prevSeg == segAt(oldSpaceSegs.currentSeg)->prevSeg);
  memIndex count = 0;
  bool foundCurrentSeg = false;
  for (q32 segPtr = oldSpaceSegs.firstSeg; segPtr; segPtr = segAt(segPtr)->nextSeg) {
    // The bound ends the walk if the links form a cycle.
    CHECK_OK(++count < (1 << 20));
    if (segPtr == oldSpaceSegs.currentSeg) foundCurrentSeg = true;
    const oldSpaceSegment *sp = &segNow(segPtr);
    CHECK_OK(sp->firstSlot <= sp->firstFreeSlot);
    // Data grows upwards and the table downwards. The lowest entry in use is at firstFreeOtEntry +
    // 12, so the last data word in use must lie below that address.
    CHECK_OK(sp->firstFreeSlot - 4 < sp->firstFreeOtEntry + 12);
    CHECK_OK(sp->firstFreeOtEntry <= sp->firstOtEntry);
    q32 next = segAt(segPtr)->nextSeg;
    // Segments are linked in ascending address order, each back link must match its forward link,
    // and the segment without a successor must be the recorded last one.
    if (next)
      CHECK_OK(next > segPtr && segAt(next)->prevSeg == segPtr);
    else
      CHECK_OK(segPtr == oldSpaceSegs.lastSeg);
  }
  if (countp) {
    // The expected count is saved before the result overwrites it, so the caller learns the real
    // count even when the comparison fails.
    memIndex expectedCount = *countp;
    *countp = count;
    if (expectedCount >= 0) CHECK_OK(count == expectedCount);
  }
  CHECK_OK(foundCurrentSeg);
  return true;
}

// Free entries are chained through their ptr field. The recorded count limits the search, so a
// damaged, cyclic chain still ends it.
bool otEntryOnThreadedFreeList(oop ooop) {
  memUIndex limit = oldSpaceSegs.numThreadedOtEntries;
  for (oop e = oldSpaceSegs.firstThreadedOtEntry; e && limit-- > 0; e = oteOf(e)->ptr)
    if (e == ooop) return true;
  return false;
}

bool threadedOtEntriesOk() {
  if constexpr (!checksBuilt) return true;
  oop first = oldSpaceSegs.firstThreadedOtEntry;
  if (first) {
    CHECK_OK(couldBeObj(oldSpaceSegs.firstThreadedOtEntry));
    CHECK_OK(!objIsNew(oldSpaceSegs.firstThreadedOtEntry));
  }
  memUIndex howMany = 0;
  for (oop otEnt = first; otEnt; otEnt = oteOf(otEnt)->ptr) {
    // Counting comes first, so a cycle fails as soon as the walk exceeds the recorded number. A
    // chain that is too short is caught by the comparison after the loop.
    CHECK_OK(++howMany <= oldSpaceSegs.numThreadedOtEntries);
    CHECK_OK(!oopIsImm(otEnt));
    CHECK_OK(addressInAnyOt(otEnt));
    CHECK_OK(dummyObj(otEnt));
    // A free entry must carry no mark and no remembered-table flag; the collector's tables would
    // otherwise appear to refer to an entry that is no object.
    CHECK_OK(!objIsMarked(otEnt) && !objInRt(otEnt) && !objInOldRt(otEnt));
  }
  CHECK_OK(oldSpaceSegs.numThreadedOtEntries == howMany);
  return true;
}

memUIndex validSizeOf(q32 treeNode) {
  if constexpr (!checksBuilt) return 1;
  // A broken rule answers 0 slots.
  CHECK_OK_TEXT(couldBeOldDataPtr(treeNode), "couldBeOldDataPtr(treeNode)");
  // Read only after the address has passed, as the node may be a damaged link. The low two bits of
  // the stored size must both be set, which tells it from a word-aligned address.
  oopUInt size = treeNodeAt(treeNode)->blockSize;
  CHECK_OK_TEXT((size & 3) == 3, "fieldIsReallyEncoded(size = treeNode->blockSize)");
  size = decodeSlots(size);
  // Smaller blocks belong to the exact-size lists, so one found in the tree was filed wrongly.
  CHECK_OK_TEXT(size >= NumFreeLists, "(size = decodeBogusDataSize(size)) >= NumFreeLists");
  CHECK_OK_TEXT(couldBeOldDataPtr(treeNode + (size - 1) * 4), "couldBeOldDataPtr((oop *)treeNode + size)");
  return size;
}

namespace {
// Visits the free data: lists 1 to 64, then the tree depth first without a
// stack (smaller subtree first), a node's chained blocks on arrival and the
// node itself after both subtrees.  Each block is checked and counted; the
// walk stops at the first failure.
struct ThreadedDataWalk {
  // Called once for each block after its checks, with false ending the walk; null means check and
  // count only. The walk reads links out of a block after its visit, so a visitor must leave the
  // contents alone.
  bool (*visit)(q32 block, memUIndex slots) = nullptr;
  memUIndex n = 0, nSlots = 0;

  // Every block passes through here, from lists and tree alike, so the total is held to
  // numThreadedData and a cycle in a list cannot run on.
  bool count(q32 block, memUIndex slots) {
    CHECK_OK(++n <= oldSpaceSegs.numThreadedData);
    nSlots += slots;
    return visit == nullptr || visit(block, slots);
  }
  bool lists() {
    // The list index is the block size in slots, and a block's first word links to the next. Both
    // ends are checked: in list 3 a block at p must have p and p + 8 inside old space.
    for (memUIndex i = 1; i <= maxListSlots; i++)
      for (q32 smallListPtr = oldSpaceSegs.freeDataLists[i]; smallListPtr;
           smallListPtr = *hostPtrTo<q32>(smallListPtr)) {
        CHECK_OK(couldBeOldDataPtr(smallListPtr));
        CHECK_OK(couldBeOldDataPtr(smallListPtr + (i - 1) * 4));
        if (!count(smallListPtr, i)) return false;
      }
    return true;
  }
  // Handles the other blocks of the node's own size, which hang off it in a chain; each must have
  // exactly that size. The node itself is not counted here but in tree(), once its subtrees are
  // done.
  bool arrive(q32 node, memUIndex nodeSize) {
    memUIndex limit = oldSpaceSegs.numThreadedData;
    for (q32 b = treeNodeAt(node)->next; b; b = hostPtrTo<freeListNode>(b)->next) {
      CHECK_OK(limit-- > 0);
      memUIndex size = validSizeOf(b);
      if (size == 0 || size != nodeSize) return false;
      if (!count(b, size)) return false;
    }
    return true;
  }
  // Checks a child before the walk descends to it. Sizes must differ strictly, since equal ones
  // belong in the chain, and the parent link must point back, because tree() has no stack and
  // climbs by that link.
  bool child(q32 node, q32 kid, bool smaller) {
    memUIndex nodeSize = decodeSlots(treeNodeAt(node)->blockSize);
    memUIndex childSize = validSizeOf(kid);
    if (childSize == 0) return false;
    if (smaller)
      CHECK_OK(childSize < nodeSize);
    else
      CHECK_OK(childSize > nodeSize);
    CHECK_OK(node == treeNodeAt(kid)->parent);
    return true;
  }
  bool tree() {
    q32 root = oldSpaceSegs.freeDataLists[0];
    if (root == 0) return true;
    memUIndex rootSize = validSizeOf(root);
    if (rootSize == 0) return false;
    // Take a root R with children S (smaller) and L (larger). The walk arrives at R, descends to
    // S, counts S and climbs with from = S; that sends it on to L. Climbing again with from = L,
    // it finds nothing left below R, counts R and ends.
    q32 node = root, from = 0;  // from: where we came from (0: the parent)
    bool fromParent = true;
    for (;;) {
      freeTreeNode *t = treeNodeAt(node);
      if (fromParent) {
        if (!arrive(node, decodeSlots(t->blockSize))) return false;
        if (t->smaller) {
          if (!child(node, t->smaller, true)) return false;
          from = node, node = t->smaller;
          continue;
        }
      }
      // The larger side is due either on arrival, when there is no smaller child, or on return
      // from the smaller one. Returning from the larger child matches neither and falls through to
      // the count.
      if ((fromParent || from == t->smaller) && t->larger) {
        if (!child(node, t->larger, false)) return false;
        from = node, node = t->larger, fromParent = true;
        continue;
      }
      if (!count(node, decodeSlots(t->blockSize))) return false;
      if (node == root) return true;
      from = node, node = t->parent, fromParent = false;
    }
  }
};
}  // namespace

// Compares the walk's totals with the recorded ones, which also exposes blocks that have dropped
// out of a list. slotCount may be null, and is written only on success.
bool threadedDataOk(memUIndex *slotCount) {
  if constexpr (!checksBuilt) return true;
  ThreadedDataWalk walk;
  if (!walk.lists() || !walk.tree()) return false;
  CHECK_OK(oldSpaceSegs.numThreadedData == walk.n);
  CHECK_OK(oldSpaceSegs.numThreadedDataSlots == walk.nSlots);
  if (slotCount) *slotCount = walk.nSlots;
  return true;
}

bool applyToThreadedData(bool (*func)(q32 block, memUIndex slots)) {
  ThreadedDataWalk walk;
  walk.visit = func;
  if (!walk.lists() || !walk.tree()) return false;
  return walk.n == oldSpaceSegs.numThreadedData;
}

// Checks one table entry. A dummy has no contents to check, so only its address and its
// remembered-table flags are looked at.
bool oldSpaceObjOk(oop ooop, bool ifMarkedReferentsMustBeMarked) {
  if constexpr (!checksBuilt) return true;
  CHECK_OK(objIsOld(ooop) && addressInOldSegment(ooop));
  if (!dummyObj(ooop)) {
    q32 size = objSizeField(ooop);
    q32 ptr = objDataPtr(ooop);
    // An object without a body must have size 0; one with a body and a size held in the header
    // must have a size other than 0.
    if (ptr == 0) {
      CHECK_OK(size == 0);
    } else {
      if (size <= maxSizeInHeader) CHECK_OK(size != 0);
      CHECK_OK((ptr & 3) == 0 && ptr >= oldNewSpaceBoundary && ptr < maxSpacePtr);
    }
    CHECK_OK(objIsHybridContext(ooop) || probablyObj(objClass(ooop)));
    CHECK_OK(objHasValidWeaknessProperties(ooop));
    // Size values above sizeLongVal are codes for a body in large or fixed space. Such a body may
    // hold no pointers, and its block is checked by the rules of its own space.
    if (size > sizeLongVal) {
      if (objHasPtrs(ooop)) vmFailHere("!objHasPtrs(ooop)");
      // Fixed space holds empty bodies too (a size word and the NUL bytes).
      if (size != sizeFixedSpaceVal) CHECK_OK(objByteDataSize(ooop) != 0);
      if (size == sizeLargeSpaceVal) CHECK_OK(lsBlockOk(ooop));
      if (size == sizeFixedSpaceVal) CHECK_OK(fsBlockOk(ooop));
    }
    // The separate size word is for sizes the header cannot hold, so a smaller value there is an
    // error.
    if (size == sizeLongVal) CHECK_OK(objSizeOvfl(ooop) > maxSizeInHeader);
    CHECK_OK(objDataOkShouldBeMarked(ooop, ifMarkedReferentsMustBeMarked));
  }
  if (!permSpaceAbsorbed) CHECK_OK(!objInOldRt(ooop));
  if (objInRt(ooop)) CHECK_OK(objReallyInRt(ooop));
  return true;
}

// With fullSearch the walk goes on past a bad object, so that further ones are noted too, and
// answers false at the end; without it the first bad object ends the check. Besides the objects,
// it balances slots and table entries against the space's own figures.
bool oldSpaceOk(bool fullSearch) {
  if constexpr (!checksBuilt) return true;
  CurrentRecordKept kept;
  CHECK_OK(oldSpaceSegsOk(0));
  CHECK_OK(oldSpace.firstSlot <= oldSpace.firstFreeSlot);
  CHECK_OK(oldSpace.firstFreeSlot <= oldSpace.firstFreeOtEntry + 12);
  CHECK_OK(oldSpace.firstFreeOtEntry <= oldSpace.firstOtEntry);
  bool ok = true;
  memUIndex numOtEntries = 0, slotsInOldData = 0;
  // Halfway through an incremental sweep the dead objects it has yet to
  // reach may name objects it has freed: their contents are not checked.
  bool sweeping = nextObjToSweep != maxPtr && segBeingSwept != 0, sweepAhead = false;
  for (q32 s = oldSpaceSegs.firstSeg; s; s = segAt(s)->nextSeg) {
    const oldSpaceSegment *seg = segAt(s);
    // Stays true for the segments after the one being swept, as the sweep has not reached those
    // either.
    if (s == segBeingSwept) sweepAhead = sweeping;
    for (oop ooop = seg->firstOtEntry; ooop > seg->firstFreeOtEntry; ooop -= 12) {
      if (!dummyObj(ooop)) {
        numOtEntries++;
        q32 size = objSizeField(ooop), ptr = objDataPtr(ooop);
        // Adds up slots for bodies in old space only. 10 bytes take (10 + 3) / 4 = 3 slots; a long
        // body of 300 bytes takes (300 + 7) / 4 = 76, that is 75 for the data and one for its size
        // word.
        if (size <= sizeLongVal && ptr >= oldPermSpaceBoundary)
          slotsInOldData += size <= maxSizeInHeader ? (size + 3) / 4 : (objSizeOvfl(ooop) + 7) / 4;
        if (size <= sizeLongVal && ptr != 0 && ptr < oldPermSpaceBoundary &&
            !CHECK_NOTE(objDataInTaggedSpace(ooop) || (ptr == 0 && size == 0))) {
          ok = false;
          if (!fullSearch) return false;
        }
      }
      // Unmarked objects at or beyond the sweep position are dead but not yet freed. They were
      // still counted above, since their entries and bodies remain in use until the sweep gets
      // there.
      bool yetToBeFreed = sweepAhead && (s != segBeingSwept || ooop >= nextObjToSweep) && !dummyObj(ooop) &&
                          !objIsMarked(ooop);
      if (!yetToBeFreed && !CHECK_NOTE(oldSpaceObjOk(ooop, true))) {
        ok = false;
        if (!fullSearch) return false;
      }
    }
  }
  memUIndex totalSlotsInThreadedData = 0;
  CHECK_OK(threadedOtEntriesOk());
  CHECK_OK(threadedDataOk(&totalSlotsInThreadedData));
  // Live bodies, free blocks and bodies owned by perm entries must together fill exactly the slots
  // in use; a difference means a lost or doubly counted block.
  slotsInOldData += totalSlotsInThreadedData + oldDataWithPermOtEntries();
  CHECK_OK(slotsInOldData == slotsUsedInOldSpace());
  numOtEntries += oldSpaceSegs.numThreadedOtEntries;
  CHECK_OK(numOtEntries == otEntriesUsedInOldSpace());
  return ok;
}

// ---- The leak check ---------------------------------------------------------------

static bool clearCheckMapForThreadedDataBlock(q32 block, memUIndex slots) {
  clearCheckMapFromUpto(block, block + slots * 4);
  return true;
}

static bool clearThreadedDataEntries() {
  return applyToThreadedData(clearCheckMapForThreadedDataBlock);
}

// Marks each segment whole, from its first data slot through its top table entry, which takes 12
// bytes.
static void setCheckMapBits() {
  for (q32 s = oldSpaceSegs.firstSeg; s; s = segAt(s)->nextSeg)
    setCheckMapFromUpto(segAt(s)->firstSlot, segAt(s)->firstOtEntry + 12);
}

// Clears the old-space body of a perm object listed in the old remembered
// table; an oop-stack visitor that keeps every entry.
static bool clearOldDataWithPermOtEntries(oop objOop, bool *aborted) {
  q32 size = objSizeField(objOop), ptr = objDataPtr(objOop);
  if (size <= sizeLongVal && ptr >= oldPermSpaceBoundary) {
    // A long body starts one word before its data pointer, at the size word. With ptr 0x2004 and
    // 300 bytes, the range cleared is 0x2000 up to 0x2130.
    q32 start = size == sizeLongVal ? ptr - 4 : ptr;
    q32 bytes = size == sizeLongVal ? objSizeOvfl(objOop) + 4 : size;
    clearCheckMapFromUpto(start, start + ((bytes + 3) & ~q32(3)));
  }
  return true;
}
static void keepOopStackEntry(oop) {}

// Works by elimination: all words of old space are set in the map, then each owner's words are
// cleared. A word still set at the end in a used area belongs to nobody and is a leak; a word
// already clear when an object or free entry claims it has two owners.
static bool oldSpaceHasNoLeaksPrivate(bool checkPerm) {
  if constexpr (!checksBuilt) return true;
  CurrentRecordKept kept;
  if (!oldSpaceSegsOk(nullptr)) return false;
  setCheckMapBits();
  for (q32 s = oldSpaceSegs.firstSeg; s; s = segAt(s)->nextSeg) {
    const oldSpaceSegment *seg = segAt(s);
    for (oop ooop = seg->firstFreeOtEntry + 12; ooop <= seg->firstOtEntry; ooop += 12) {
      // Dummies are left set here. Those on the free list are cleared further down, so an entry
      // that is neither an object nor on that list shows up as a leak.
      if (dummyObj(ooop)) continue;
      clearCheckMapFromUpto(ooop, ooop + 12);
      q32 size = objSizeField(ooop), ptr = objDataPtr(ooop);
      if (size > sizeLongVal || ptr == 0) continue;
      q32 p = size == sizeLongVal ? ptr - 4 : ptr;
      q32 endp = p + (size == sizeLongVal ? objSizeOvfl(ooop) + 4 : size);
      // Must come before the clearing, which would hide an overlap with a body already claimed.
      if (!checkMapIsSetFromUpto(p, endp)) vmFailHere("checkMapIsSetFromUpto(p,endp)");
      clearCheckMapFromUpto(p, (endp + 3) & ~q32(3));
    }
  }
  // Perm objects are not met by the walk above when perm space is not being checked, so their
  // bodies in old space have to be cleared separately or they would be taken for leaks.
  if (!checkPerm && oldRtOop != nonOop)
    enumOopStack(&oldRtOop, clearOldDataWithPermOtEntries, keepOopStackEntry);
  memUIndex limit = oldSpaceSegs.numThreadedOtEntries;
  for (oop ooop = oldSpaceSegs.firstThreadedOtEntry; ooop && limit-- > 0; ooop = oteOf(ooop)->ptr) {
    if (!checkMapIsSetFromUpto(ooop, ooop + 12))
      vmFailHere("checkMapIsSetFromUpto(ooop,ooop + 1)");
    clearCheckMapFromUpto(ooop, ooop + 12);
  }
  if (!clearThreadedDataEntries()) vmFailHere("clearThreadedDataEntries()");
  if (checkPerm) {
    memUIndex permLimit = 1u << 28;
    // The lowest bit of the link word is not part of the address and is masked off. The limit ends
    // the walk should the chain be cyclic.
    for (q32 dp = permSpaceSegs.firstThreadedData; dp && permLimit-- > 0;
         dp = *hostPtrTo<q32>(dp) & ~q32(1)) {
      q32 end = dp + slotsInThreadedData(dp) * 4;
      if (!checkMapIsSetFromUpto(dp, end))
        vmFailHere("checkMapIsSetFromUpto(dp,dp + slotsInThreadedData(dp))");
      clearCheckMapFromUpto(dp, end);
    }
  }
  for (q32 s = oldSpaceSegs.firstSeg; s; s = segAt(s)->nextSeg) {
    const oldSpaceSegment *sp = segAt(s);
    // Only the used parts are tested: data below firstFreeSlot and entries above firstFreeOtEntry.
    // The gap between them is still set, as nobody owns it.
    if (!checkMapIsClearFromUpto(sp->firstSlot, sp->firstFreeSlot)) {
      // After a leak the segment record keeps the written-back contents instead of getting its old
      // ones back.
      kept.restore = false;
      CHECK_OK(checkMapIsClearFromUpto(sp->firstSlot, sp->firstFreeSlot));
    }
    if (!checkMapIsClearFromUpto(sp->firstFreeOtEntry + 12, sp->firstOtEntry + 12)) {
      kept.restore = false;
      CHECK_OK(checkMapIsClearFromUpto(sp->firstFreeOtEntry + 12, sp->firstOtEntry + 12));
    }
  }
  return true;
}

bool oldSpaceHasNoLeaks() { return oldSpaceHasNoLeaksPrivate(false); }

// Absorbs perm space for the check if that is not already done, and undoes only its own absorbing.
// The earlier state is saved first, and the result is held so that perm space is restored after a
// failure too.
bool permSpaceHasNoLeaks() {
  bool absorbed = permSpaceAbsorbed;
  if (!absorbed && permSpaceExists) absorbPermSpace();
  bool ok = oldSpaceHasNoLeaksPrivate(true);
  if (!absorbed && permSpaceExists) restorePermSpace();
  return ok;
}

// ---- Marks against the map, and the data walk of compaction --------------------------------

bool checkMarksInOt() {
  if constexpr (!checksBuilt) return true;
  writeBackOldSpace();
  bool ok = true;
  int conservative = 0;
  for (q32 s = oldSpaceSegs.firstSeg; s; s = segAt(s)->nextSeg) {
    const oldSpaceSegment *seg = segAt(s);
    for (oop objOop = seg->firstFreeOtEntry + 12; objOop <= seg->firstOtEntry; objOop += 12) {
      // The map bit tells whether check marking reached the object. Reached but not marked is an
      // error; marked but not reached is harmless and merely counted, as the incremental collector
      // may keep an object that has since died.
      bool checkMarked = isCheckMapBitSet(objOop);
      if (checkMarked && !objIsMarked(objOop)) {
        vmFailHere("!objIsCheckMarked(objOop)");
        fprintf(pdDebugLog(0), "checkMarksInOt: oop 0x%x has inconsistent marks\n", objOop);
        ok = false;
      } else if (!checkMarked && objIsMarked(objOop)) {
        conservative++;
      }
    }
  }
  if (conservative)
    fprintf(pdDebugLog(0), "checkMarksInOt: incremental GC was conservative by %d objects\n", conservative);
  return ok;
}

// Steps through a segment's data by the first word of each block, so it holds only while that word
// names the block's owner or encodes a free gap. Low bits 11 mean a gap with the slot count above
// them: 0x13 is a gap of 4 slots, or 16 bytes.
bool verifyDataWalk(oldSpaceSegmentS *segPtr) {
  if constexpr (!checksBuilt) return true;
  q32 currentPtr = segPtr->firstSlot;
  while (currentPtr < segPtr->firstFreeSlot) {
    q32 word = *hostPtrTo<q32>(currentPtr);
    if (word & 3) {
      CHECK_OK((word & 3) == 3);
      // A gap of zero slots would keep the walk on the same spot for ever.
      CHECK_OK((word >> 2) > 0);
      currentPtr += (word >> 2) * 4;
      continue;
    }
    oop currentOop = word;
    CHECK_OK(couldBeObj(currentOop));
    CHECK_OK(!dummyObj(currentOop));
    q32 size = objSizeField(currentOop);
    // For a size beyond the header's range the entry's ptr field holds the byte count at this
    // stage, not an address. The extra slot is the size word: 300 bytes make 75 + 1 = 76 slots.
    q32 slots = size <= maxSizeInHeader ? (size + 3) / 4 : (oteOf(currentOop)->ptr + 3) / 4 + 1;
    CHECK_OK(slots > 0);
    currentPtr += slots * 4;
  }
  // The walk must land exactly on the end; overshooting means that some block's size was wrong.
  CHECK_OK(currentPtr == segPtr->firstFreeSlot);
  return true;
}

// ---- Printers -----------------------------------------------------------------------------------

memUIndex slotsInOldSpaceSegFunc(const oldSpaceSegmentS *s) {
  // The added 12 bytes are the top table entry, which begins at firstOtEntry.
  return (s->firstOtEntry - s->firstSlot + 12) / 4;
}

void printOldSpaceSegmentsTo(FILE *f) {
  fprintf(f, "current 0x%lx first 0x%lx last 0x%lx\n", (unsigned long)oldSpaceSegs.currentSeg,
          (unsigned long)oldSpaceSegs.firstSeg, (unsigned long)oldSpaceSegs.lastSeg);
  // Reads the stored records, not the cache, so the current segment's figures are those of the
  // last write-back.
  for (q32 s = oldSpaceSegs.firstSeg; s; s = segAt(s)->nextSeg) {
    const oldSpaceSegment *seg = segAt(s);
    fprintf(f,
            "seg 0x%lx\tprev 0x%lx next 0x%lx\n\tbyte size: %ld\tused: %ld\tslots free: "
            "%ld\tused ot: %ld\n",
            (unsigned long)s, (unsigned long)seg->prevSeg, (unsigned long)seg->nextSeg,
            long(seg->firstOtEntry - seg->firstSlot + 12), long(seg->firstFreeSlot - seg->firstSlot),
            long(segFreeSlots(*seg)), long((seg->firstOtEntry - seg->firstFreeOtEntry) / 12));
  }
}

void printOldSpaceSegs() { printOldSpaceSegmentsTo(pdDebugLog(1)); }
