// The tests' heap builder: the loader's layout in miniature, the kernels
// on top of it, and an independent check of old space's bookkeeping that
// does not trust the allocator's own view.
#include "support/testHeap.h"

#include "ext/exMem.h"
#include "mman/mmAlloc.h"
#include "mman/mmCompact.h"
#include "mman/mmFinal.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmIncGC.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjCheck.h"
#include "mman/mmOldGrow.h"
#include "mman/mmOldRt.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOopStack.h"
#include "mman/mmPermSpace.h"
#include "mman/mmPolicyPrims.h"
#include "mman/mmRegistry.h"
#include "mman/mmRelocate.h"
#include "mman/mmRt.h"
#include "mman/mmSearch.h"
#include "mman/mmSweep.h"
#include "mman/mmTrusted.h"
#include "mman/mmVerify.h"
#include "stack/flavour.h"
#include "stack/requests.h"

#include <cstring>
#include <map>
#include <vector>

using namespace spaceWords;

SpaceHeapLayout spaceHeap;
SpaceHeapKernel spaceKernel;

namespace {

// Kept from create to destroy, because lessMemory needs the size and the config is gone by then.
q32 rtBlockBytes;
// Perm room the kernel adds for the old remembered table's segment and entry.
constexpr memUIndex oldRtRoomSlots = (sizeof(oopStackSeg) + 12) / 4;

// Runs both before a heap is built and after one is given back, so a test starts from the same
// state whatever ran before it. It only resets variables and frees no memory, so spaceHeapDestroy
// must release the blocks first, while the segment list can still be walked.
void clearSpaceGlobals() {
  eden = {};
  pastSpace = futureSpace = {};
  newSpaceLowerBound = newSpaceUpperBound = 0;
  scavengeWarningThreshold = 0;
  oldNewSpaceBoundary = oldPermSpaceBoundary = 0;
  oldSpaceSegs = {};
  oldSpace = {};
  permSpace = {};
  permSpaceSegs = {};
  permSpaceExists = false;
  permSpaceAbsorbed = false;
  // Large and fixed space live in the test heap's block too; left set, they
  // point into freed memory that the next image unload would walk.
  largeSpace = {};
  fixedSpace = {};
  fixedSpaceSegs = {};
  osReserveSlots = 0;
  maxContiguousFreeBytesInOldSpace = 0;
  maxSpacePtr = 0;
  threadedDataForSnapshot = 0;
  dataListStats = {};
  resetIncSweepCounts();
  resetIncUnmarkCounts();
  numDataCompactions = 0;
  nextObjToSweep = maxPtr;
  segBeingSwept = 0;
  resetRememberedTables();
  sysOopRegistryOop = 0;
  sysOopRegistry = 0;
  trustedKindsForget();
  objForgetLoans();
  spaceKernel = {};
  clearAllRequests();
}

// nil, the booleans, a few classes and the registry, in perm space.
bool makeKernel() {
  SpaceHeapKernel &k = spaceKernel;
  k.nil = spaceHeapPermObj(0, 0, false, 1);
  if (!k.nil) return false;
  // nil is its own class here. It had to be made with class 0, since its oop was not known until
  // the entry existed.
  entClass(k.nil) = k.nil;
  k.objectClass = spaceHeapPermObj(k.nil, 12, true, k.nil);
  auto makeClass = [&](q32 format) {
    oop c = spaceHeapPermObj(k.objectClass, 12, true, k.nil);
    if (c) {
      // Slot 0 is the superclass and slot 2 the format word as a small integer; slot 1 keeps the
      // nil it was filled with.
      wordAt(entPtr(c))[0] = k.objectClass;
      wordAt(entPtr(c))[2] = oopFromInt(oopInt(format));
    }
    return c;
  };
  k.arrayClass = makeClass(fmtPointers | fmtIndexable);
  k.byteArrayClass = makeClass(fmtIndexable);
  k.smallIntegerClass = makeClass(0);
  k.characterClass = makeClass(0);
  k.trueObj = spaceHeapPermObj(k.objectClass, 0, false, 1);
  k.falseObj = spaceHeapPermObj(k.objectClass, 0, false, 1);
  k.registry = spaceHeapPermObj(k.arrayClass, 64 * 4, true, k.nil);
  // This one check also covers the objects made since nil: room in perm space only shrinks here,
  // and each of them asked for less than the registry's 256 bytes, so if one of them failed the
  // registry fails too.
  if (!k.registry) return false;
  q32 *slots = wordAt(entPtr(k.registry));
  slots[nilOopX] = k.nil;
  slots[trueOopX] = k.trueObj;
  slots[falseOopX] = k.falseObj;
  slots[smallIntegerClassX] = k.smallIntegerClass;
  slots[characterClassX] = k.characterClass;
  slots[arrayClassX] = k.arrayClass;
  slots[byteArrayClassX] = k.byteArrayClass;
  sysOopRegistryOop = k.registry;
  updateSysOopRegistryPtrs(false);
  // The old remembered table: one segment in perm space (its own room), so
  // that collections simulated by hand never free it.
  oop seg = spaceHeapPermObj(k.byteArrayClass, sizeof(oopStackSeg), false, 0);
  if (!seg) return false;
  // A list of one segment is circular: it is its own next and prev.
  oopStackSegOf(seg)->next = oopStackSegOf(seg)->prev = seg;
  oldRtOop = seg;
  slots[oldRtOopX] = seg;
  return true;
}

}  // namespace

oop layPermObj(oop cls, q32 bytes, q32 misc, oop fill) {
  // Bodies are rounded up to whole words, and those above 2015 bytes get one more word in front
  // for their size. So 10 bytes take 3 slots, and 2016 bytes take 504 + 1 = 505.
  q32 slots = (bytes + 3) / 4 + (bytes > 2015 ? 1 : 0);
  // Data grows up and the table grows down towards it. firstFreeOtEntry is the entry about to be
  // used, so the body may end exactly where that entry starts, but not beyond.
  if (permSpace.firstFreeSlot + slots * 4 > permSpace.firstFreeOtEntry) return nonOop;
  q32 block = permSpace.firstFreeSlot;
  permSpace.firstFreeSlot += slots * 4;
  oop e = permSpace.firstFreeOtEntry;
  permSpace.firstFreeOtEntry -= 12;
  q32 body = block + (bytes > 2015 ? 4 : 0);
  // An object without a body gets pointer 0 rather than the address where the next object's body
  // will start.
  entPtr(e) = bytes ? body : 0;
  entClass(e) = cls;
  entMisc(e) = misc;
  // Has to follow the store to entMisc, which overwrites the whole flag word, size field included.
  setSizeCode(e, bytes > 2015 ? longCode : bytes);
  if (bytes > 2015) wordAt(block)[0] = bytes;
  if (fill != 1)
    for (q32 i = 0; i < (bytes + 3) / 4; i++) wordAt(body)[i] = fill;
  return e;
}

oop spaceHeapPermObj(oop cls, q32 bytes, bool ptrs, oop fill) {
  return layPermObj(cls, bytes, (ptrs ? hasPtrsBit : 0) | isMarkedBit, fill);
}

bool spaceHeapCreate(const SpaceHeapConfig &c) {
  clearSpaceGlobals();
  // The table's segment comes out of perm spaces that keep at least as much
  // again for the test; smaller ones get room of their own beyond permSlots.
  bool roomOfItsOwn = c.kernel && c.permSlots < 2 * oldRtRoomSlots;
  memUIndex permSlots = c.permSlots + (roomOfItsOwn ? oldRtRoomSlots : 0);
  // The survivor areas and eden each have one slot more than their config says, lying just past
  // their boundary, and perm and fixed space each have a 9-slot record in front. The defaults give
  // 2 * 4097 + 16385 + 9 + 0 + 8192 + 9 + 4096 + 65536 = 102421 slots. This sum must match the
  // carving below, or old space would run past the block.
  memUIndex slotsTotal = 2 * (c.survivorSlots + 1) + c.edenSlots + 1 + 9 + permSlots +
                         c.largeSlots + 9 + c.fixedSlots + c.oldSlots;
  q32 block = moreMemory(slotsTotal * 4, false, 0, 32768, MemProtReadWrite, nullptr, nullptr);
  if (block == 0) return false;
  rtBlockBytes = c.rtSlots * 4 + 4;
  q32 rtBlock = moreMemory(rtBlockBytes, false, 0, 0, MemProtReadWrite, nullptr, nullptr);
  if (rtBlock == 0) {
    // spaceHeap.block is not set yet, so spaceHeapDestroy would do nothing; the first block is
    // given back by hand.
    lessMemory(block, 0, false);
    return false;
  }
  clearCheckMapFromUpto(block, block + slotsTotal * 4);  // earlier tests may have marked these addresses
  SpaceHeapLayout &h = spaceHeap;
  h = {};
  h.block = block;
  h.blockBytes = slotsTotal * 4;
  h.rtBlock = rtBlock;
  // The cursor walks the block in address order. The order matters: new space must end below
  // oldNewSpaceBoundary, perm space below oldPermSpaceBoundary, and the large, fixed and old
  // regions must come after both.
  q32 a = block;
  h.survivor1 = a, a += (c.survivorSlots + 1) * 4;
  h.survivor2 = a, a += (c.survivorSlots + 1) * 4;
  h.edenBase = a, a += (c.edenSlots + 1) * 4;
  h.permRecord = a, a += 9 * 4;
  h.permBase = a, a += permSlots * 4;
  h.largeBase = a, a += c.largeSlots * 4;
  h.fixedRecord = a, a += 9 * 4;
  h.fixedBase = a, a += c.fixedSlots * 4;
  h.oldBase = a;

  pastSpace = {h.survivor1, h.survivor1, h.survivor1 + c.survivorSlots * 4};
  futureSpace = {h.survivor2, h.survivor2, h.survivor2 + c.survivorSlots * 4};
  q32 edenEnd = h.edenBase + c.edenSlots * 4;
  // The third field is the threshold, the fourth the boundary. With the defaults the threshold
  // lies 1024 slots, or 4096 bytes, below the end of eden.
  eden = {h.edenBase, h.edenBase, edenEnd - c.thresholdSlots * 4, edenEnd};
  scavengeWarningThreshold = c.thresholdSlots;
  newSpaceLowerBound = block;
  newSpaceUpperBound = oldNewSpaceBoundary = edenEnd;

  permSpace = {};
  permSpace.firstSlot = permSpace.firstFreeSlot = h.permBase;
  // The table starts with the last 12 bytes of perm space and grows down. With no perm slots the
  // first entry falls 12 bytes below permBase, so layPermObj finds no room and loops over the used
  // entries run zero times.
  permSpace.firstOtEntry = permSpace.firstFreeOtEntry = h.permBase + permSlots * 4 - 12;
  permSpace.newFirstFreeOtEntry = permSpace.firstFreeOtEntry;
  permSpaceExists = permSlots > 0;
  oldPermSpaceBoundary = h.permBase + permSlots * 4;

  initOldSpaceBounds(h.oldBase, 0, 0, c.oldSlots, 0, 0, 0, 0, 0);
  initializeEmptyLargeSpace(h.largeBase, memIndex(c.largeSlots));
  initializeFirstFixedSpaceSegment(h.fixedRecord, memIndex(c.fixedSlots));
  // Zero is a real request for no reserve; a negative value leaves osReserveSlots as the calls
  // above left it.
  if (c.osReserveSlots >= 0) osReserveSlots = memUIndex(c.osReserveSlots);

  rt.firstSlot = rt.firstFreeSlot = rtBlock;
  rt.firstStrongSlot = 0;
  rt.boundary = rtBlock + c.rtSlots * 4;
  setRtWarningThreshold();
  writeNewSpaceSentinels();
  if (c.kernel && !makeKernel()) {
    // By now the layout is recorded, so the ordinary teardown can release both blocks.
    spaceHeapDestroy();
    return false;
  }
  return true;
}

void spaceHeapDestroy() {
  // Makes a second call harmless, as well as the one from ScopedSpaceHeap's destructor after a
  // failed create.
  if (spaceHeap.block == 0) return;
  // Must come before the segment records are read below.
  writeBackOldSpace();
  // Once perm space is absorbed it heads the segment list. It is part of the heap block, so the
  // walk starts after it.
  if (permSpaceAbsorbed) oldSpaceSegs.firstSeg = segAt(oldSpaceSegs.firstSeg)->nextSeg;
  for (q32 s = oldSpaceSegs.firstSeg; s;) {
    // Copied because the record lies inside the memory being released, and nextSeg is still needed
    // afterwards. Only segments that were mapped separately are released here; the first old
    // segment goes with the heap block.
    oldSpaceSegment h = *segAt(s);
    if (h.memoryWasMapped) lessMemory(s, (segUsableSlots(h) + slotsInOldSpaceSegStruct) * 4, true);
    s = h.nextSeg;
  }
  lessMemory(spaceHeap.rtBlock, rtBlockBytes, false);
  lessMemory(spaceHeap.block, spaceHeap.blockBytes, false);
  spaceHeap = {};
  clearSpaceGlobals();
}

// ---- The accounting oracle ----------------------------------------------------

namespace {

struct Claim {
  q32 from, to;  // word range [from, to)
  std::string what;
};

bool fail(std::string *why, const std::string &text) {
  if (why) *why = text;
  return false;
}

std::string hex(q32 v) {
  char b[16];
  snprintf(b, sizeof b, "0x%x", v);
  return b;
}

}  // namespace

// Works in three passes: it collects a claim for each old-space body and free block, checks the
// free structures and their counters on the way, then lays the claims sorted by address over each
// segment's used data. Any gap, overlap or stray claim breaks a rule. It stops at the first
// failure, so later rules may be broken as well.
bool oldSpaceAccountingOk(std::string *why) {
  writeBackOldSpace();
  std::vector<Claim> claims;
  memUIndex segCount = 0;
  std::vector<std::pair<q32, q32>> dataRanges;
  for (q32 s = oldSpaceSegs.firstSeg, prev = 0; s; prev = s, s = segAt(s)->nextSeg) {
    const oldSpaceSegment *h = segAt(s);
    if (++segCount > 100000) return fail(why, "segment list loops");
    if (h->prevSeg != prev) return fail(why, "prevSeg of " + hex(s));
    if (prev && s <= prev) return fail(why, "segments out of order");
    // firstFreeOtEntry + 12 is the lowest used entry, so data may fill the segment right up to the
    // table but not into it.
    if (h->firstFreeSlot < h->firstSlot || h->firstFreeSlot > h->firstFreeOtEntry + 12)
      return fail(why, "data end out of its segment " + hex(s));
    if (h->firstFreeOtEntry > h->firstOtEntry) return fail(why, "table bounds of " + hex(s));
    dataRanges.push_back({h->firstSlot, h->firstFreeSlot});
    for (oop e = h->firstFreeOtEntry + 12; e <= h->firstOtEntry; e += 12) {
      // Class 0 marks an entry that is not in use.
      if (entClass(e) == 0) continue;
      q32 code = entSizeCode(e), body = entPtr(e);
      // Leaves out objects without a body, size codes beyond longCode, and bodies that still lie
      // in new or perm space.
      if (code == 0 || code > longCode || body < oldPermSpaceBoundary) continue;
      q32 start = code == longCode ? body - 4 : body;
      // A long body's claim begins at its size word, and the 7 rounds up and adds that word: 2016
      // bytes give 2023 / 4 = 505 slots, 2017 give 506.
      q32 slots = code == longCode ? (wordAt(body - 4)[0] + 7) / 4 : (code + 3) / 4;
      claims.push_back({start, start + slots * 4, "body of " + hex(e)});
    }
  }
  // Perm objects may own old-space bodies too.
  for (oop e = permSpace.firstFreeOtEntry + 12; e <= permSpace.firstOtEntry && !permSpaceAbsorbed; e += 12) {
    // The same filter and arithmetic as for the segments' own entries; here most bodies lie in
    // perm space and drop out at the boundary test.
    q32 code = entSizeCode(e), body = entPtr(e);
    if (entClass(e) == 0 || code == 0 || code > longCode || body < oldPermSpaceBoundary) continue;
    q32 start = code == longCode ? body - 4 : body;
    q32 slots = code == longCode ? (wordAt(body - 4)[0] + 7) / 4 : (code + 3) / 4;
    claims.push_back({start, start + slots * 4, "body of perm " + hex(e)});
  }
  if (oldSpaceSegs.lastSeg && segAt(oldSpaceSegs.lastSeg)->nextSeg != 0)
    return fail(why, "lastSeg is not last");
  memUIndex blocks = 0, slotSum = 0;
  // List n holds blocks of exactly n slots, and mask bit n - 1 stands for it, so list 3 uses the
  // bit with value 4. Index 0 is not a list but the root of the tree of larger blocks.
  for (memUIndex n = 1; n <= maxListSlots; n++) {
    memUIndex guard = 0;
    for (q32 b = oldSpaceSegs.freeDataLists[n]; b; b = wordAt(b)[0]) {
      if (++guard > 10000000) return fail(why, "free list loops");
      if (!(oldSpaceSegs.freeDataListsMask & (1ull << (n - 1))))
        return fail(why, "list " + std::to_string(n) + " holds blocks but its mask bit is clear");
      claims.push_back({b, b + n * 4, "free block on list " + std::to_string(n)});
      blocks++, slotSum += n;
    }
  }
  std::vector<q32> work;
  if (q32 root = oldSpaceSegs.freeDataLists[0]) {
    if (treeNodeAt(root)->parent != 0) return fail(why, "tree root has a parent");
    work.push_back(root);
  }
  while (!work.empty()) {
    q32 n = work.back();
    work.pop_back();
    const freeTreeNode *node = treeNodeAt(n);
    if ((node->blockSize & 3) != 3) return fail(why, "tree node size not encoded " + hex(n));
    memUIndex size = decodeSlots(node->blockSize);
    if (size <= maxListSlots) return fail(why, "tree node of list size " + hex(n));
    claims.push_back({n, n + size * 4, "tree node"});
    blocks++, slotSum += size;
    // Blocks of equal size hang in a chain off one tree node, which is why the children checked
    // below must be strictly smaller or strictly larger.
    for (q32 c = node->next; c; c = hostPtrTo<freeListNode>(c)->next) {
      if (hostPtrTo<freeListNode>(c)->blockSize != node->blockSize) return fail(why, "chained block size");
      claims.push_back({c, c + size * 4, "chained tree block"});
      blocks++, slotSum += size;
    }
    if (node->smaller) {
      const freeTreeNode *s = treeNodeAt(node->smaller);
      if (s->parent != n || s->blockSize >= node->blockSize) return fail(why, "smaller child of " + hex(n));
      work.push_back(node->smaller);
    }
    if (node->larger) {
      const freeTreeNode *l = treeNodeAt(node->larger);
      if (l->parent != n || l->blockSize <= node->blockSize) return fail(why, "larger child of " + hex(n));
      work.push_back(node->larger);
    }
  }
  if (blocks != oldSpaceSegs.numThreadedData)
    return fail(why, "numThreadedData " + std::to_string(oldSpaceSegs.numThreadedData) + " but " +
                         std::to_string(blocks) + " blocks");
  if (slotSum != oldSpaceSegs.numThreadedDataSlots)
    return fail(why, "numThreadedDataSlots " + std::to_string(oldSpaceSegs.numThreadedDataSlots) +
                         " but " + std::to_string(slotSum) + " slots");
  // The map points into claims, so nothing may be added to that vector from here on.
  std::map<q32, const Claim *> byStart;
  for (const Claim &c : claims) {
    if (!byStart.emplace(c.from, &c).second) return fail(why, "two claims at " + hex(c.from));
  }
  // Each segment's used data is tiled exactly by the claims inside it.
  for (auto [from, to] : dataRanges) {
    q32 at = from;
    auto it = byStart.lower_bound(from);
    while (at < to) {
      // The next claim must start exactly where the last one ended. After a claim of [0x1000,
      // 0x1010), one at 0x1014 leaves a gap and one at 0x100c overlaps; both fail here.
      if (it == byStart.end() || it->first != at)
        return fail(why, "word " + hex(at) + " belongs to nothing");
      if (it->second->to > to) return fail(why, it->second->what + " runs past its segment's data");
      at = it->second->to;
      ++it;
    }
  }
  // The tiling looks only at addresses inside the segments' data, so a claim lying wholly
  // elsewhere would go unnoticed. Counting the claims that fit in some range finds it.
  size_t inside = 0;
  for (const Claim &c : claims)
    for (auto [from, to] : dataRanges)
      if (c.from >= from && c.to <= to) {
        inside++;
        break;
      }
  if (inside != claims.size()) return fail(why, "a body or free block lies outside every segment's data");
  return true;
}

bool spaceHeapChecksOk(std::string *why) {
  // Goes first because it fills in the precise rule that broke, while the engine's checkers below
  // only yield their names.
  if (!oldSpaceAccountingOk(why)) return false;
  if (!oldSpaceOk(true)) return fail(why, "oldSpaceOk");
  if (!oldSpaceHasNoLeaks()) return fail(why, "oldSpaceHasNoLeaks");
  if (!objectMemoryOk(true)) return fail(why, "objectMemoryOk");
  return true;
}
