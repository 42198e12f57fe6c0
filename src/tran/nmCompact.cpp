// Zone compaction: frees the least recently used native methods and PICs
// round robin over the six vToN tables, then slides the survivors down to
// the zone's bottom.  Between planning and the move every used block's
// first code word holds its move distance (minus the bytes of the free
// blocks below it), so relocating a reference to a block costs one load.
#include "tran/nmCompact.h"

#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "plat/lnxArena.h"
#include "plat/ppcFlush.h"
#include "stack/flavour.h"
#include "stack/frameEnum.h"
#include "stack/frames.h"
#include "stack/stackChecks.h"
#include "tran/nmLookup.h"
#include "tran/nmPIC.h"
#include "tran/nmQueries.h"
#include "tran/nmSend.h"
#include "tran/nmZone.h"
#include "tran/tAux.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

bool relocatingNMethods = false;

namespace {

// The freeing rover, kept between compactions.
q32 nNextFree = 0;
int nNextFreeTable = numVToNTables - 1;

q32 &moveDistance(nMethod *nm) { return codeWord(nmAddr(nm) + nMethodHeaderBytes); }
nMethod *moved(nMethod *nm) { return nmAt(nmAddr(nm) + moveDistance(nm)); }

void reverseChain(q32 *head) {
  q32 reversed = 0;
  for (q32 e = *head; e;) {
    q32 next = nmAt(e)->link;
    nmAt(e)->link = reversed;
    reversed = e;
    e = next;
  }
  *head = reversed;
}

template <class Visit> void forEachChainHead(Visit visit) {
  for (vToNTable &table : allVToNTables)
    for (q32 b = 0; table.table && b <= table.mask; ++b) visit(&table.table[b]);
}

// Frees the blocks of the chain at [head] whose mark has no bit of [mask],
// until [freed] reaches [quanta]; answers whether it did.
bool freeFromChain(q32 *head, q32 mask, q32 quanta, q32 *freed) {
  for (q32 *link = head; *link;) {
    nMethod *nm = nmAt(*link);
    if ((nmMarkField(nm) & mask) != 0) {
      link = &nm->link;
      continue;
    }
    *link = nm->link;
    *freed += nmUsedSize(nm);
    nMethodDealloc(nm);
    if (*freed >= quanta) return true;
  }
  return false;
}

// One pass of the rover over every bucket of every table; answers whether
// enough was freed.
bool freeingPass(q32 mask, q32 quanta, q32 *freed) {
  q32 steps = (nTable()->mask + 1) * numVToNTables;
  for (q32 s = 0; s < steps; ++s) {
    vToNTable &table = allVToNTables[nNextFreeTable];
    bool done = table.table && freeFromChain(&table.table[nNextFree & table.mask], mask, quanta, freed);
    if (--nNextFreeTable < 0) {
      nNextFreeTable = numVToNTables - 1;
      ++nNextFree;
    }
    if (done) return true;
  }
  return false;
}

void markFrameNMethod(q32 fp, q32 *) {
  nMethod *nm = nmAt(frameMethodSlot(fp) & ~q32(3));
  nmSetMarkField(nm, nmMarkField(nm) | 4);
}

void fixFrameNMethod(q32 fp, q32 *pc) {
  q32 field = frameMethodSlot(fp);
  nMethod *nm = nmAt(field & ~q32(3));
  vmAssert(!nmIsFree(nm));
  q32 reloc = moveDistance(nm);
  *pc += reloc;
  *frameWord(fp, -8) = (nmAddr(nm) + reloc) | (field & 3);
  // An unlinked method goes at the next freeing once no frame runs in it.
  if (nmIsUnlinked(nm)) nmSetMarkField(nm, 0);
}

nMethod *fixListNMethod(nMethod *nm) { return nmIsFree(nm) ? nullptr : moved(nm); }

void restoreFirstWord(nMethod *nm) {
  if (nmIsPIC(nm))
    restoreNPICPostRelocation(nm);
  else
    restoreNMethodPostRelocation(nmAddr(nm));
}

}  // namespace

void reverseAllChains() { forEachChainHead(reverseChain); }

q32 freeNMethods(q32 quantaToFree, q32 initialMarkMask, bool canKeepUnmarked) {
  if (quantaToFree == 0 && canKeepUnmarked) return 0;
  reverseAllChains();
  q32 freed = 0;
  for (q32 mask = initialMarkMask;; mask = (mask * 2) & 7) {
    if (freeingPass(mask, quantaToFree, &freed) || mask == 15 || mask == 4) break;
  }
  reverseAllChains();
  invalidatePostFreePICs(nPICFirstTargetFree);
  return freed;
}

void doPlanCompactNMethods(q32 bottom, q32 free) {
  relocatingNMethods = true;
  q32 offset = 0;
  for (q32 p = bottom; p < free;) {
    nMethod *nm = nmAt(p);
    q32 size = nmBlockSize(nm);
    vmAssert(size >= nMethodHeaderBytes + 4);
    if (nmIsFree(nm)) {
      offset -= size;
    } else {
      moveDistance(nm) = offset;
      nmSetMarkField(nm, nmMarkField(nm) >> 1);
    }
    p += size;
  }
}

void fixMoveNMethods() {
  ++lookupGeneration;
  for (q32 i = 0; i < mCacheEntries; ++i) {
    mCacheEntryS *e = mCacheEntry(i);
    if (e->classTag == 0) continue;
    nMethod *nm = nmAt(e->method);
    if (nmIsFree(nm))
      e->classTag = 0;
    else
      e->method = nmAddr(moved(nm));
  }
  nMethodSelectFromList(fixListNMethod);
  forEachChainHead([](q32 *head) {
    for (q32 *link = head; *link;) {
      nMethod *nm = nmAt(*link);
      vmAssert(!nmIsFree(nm));
      *link = nmAddr(moved(nm));
      if (nmIsPIC(nm))
        nPICRelocateLinks(nm);
      else
        nMethodRelocateLinks(nm);
      link = &nm->link;
    }
  });
}

q32 moveNMethods(q32 bottom, q32 free) {
  nmMakeFree(nmAt(free), 0);
  q32 p = bottom;
  for (; !nmIsFree(nmAt(p)); p += nmUsedSize(nmAt(p))) restoreFirstWord(nmAt(p));
  q32 to = p;
  for (;;) {
    nMethod *block = nmAt(p);
    if (nmIsFree(block)) {
      if (block->ms == 0) break;
      p += block->ms;
      continue;
    }
    q32 run = p;
    for (; !nmIsFree(nmAt(p)); p += nmUsedSize(nmAt(p))) restoreFirstWord(nmAt(p));
    memmove(hostPtr(to), hostPtr(run), p - run);
    to += p - run;
  }
  return to;
}

void moveNMethodsAndCollectFreeSpace() {
  nmZone.free = moveNMethods(nmZone.bottom, nmZone.free);
  nmZone.scan = nmZone.bottom;
  nmZone.holes = 0;
  relocatingNMethods = false;
}

namespace {
// A zone that the program's code outgrows frees, at every compaction,
// methods that are sent again soon after and translated again: the program
// runs many times slower and looks hung.  Once compactions have freed the
// zone's size this many times over, the engine says so, once.
constexpr ulonglong zoneOutgrownFactor = 16;
ulonglong bytesFreedByCompactions = 0;
bool zoneOutgrownTold = false;

void noteCompactionFreed(q32 bytes) {
  bytesFreedByCompactions += bytes;
  if (zoneOutgrownTold || bytesFreedByCompactions < zoneOutgrownFactor * nmZoneTotal) return;
  zoneOutgrownTold = true;
  fprintf(stderr,
          "Note: the native-method zone (%u bytes) is too small for this program: its methods are translated "
          "again and again, which slows it down many times; a larger zone (option -z) runs it faster.\n",
          nmZoneTotal);
  fflush(stderr);
}
}  // namespace

// The bump pointer the last compaction left, with no free block below it.
static q32 freeAfterCompaction;

bool nmZoneAsCompacted() { return nmZone.free == freeAfterCompaction && nmZone.holes == 0; }

void nmCompact(q32 freeQ) {
  vmAssert(nMethodsOK());
  enumerateFramesAndReturns(markFrameNMethod);
  noteCompactionFreed(freeNMethods(freeQ, 7, true));
  q32 oldFree = nmZone.free;
  doPlanCompactNMethods(nmZone.bottom, nmZone.free);
  enumerateFramesAndReturns(fixFrameNMethod);
  fixMoveNMethods();
  moveNMethodsAndCollectFreeSpace();
  freeAfterCompaction = nmZone.free;
  pdFlushICache(hostPtr(nmZone.bottom), hostPtr(std::max(oldFree, nmZone.free)));
  vmAssert(nMethodsOK());
}

bool tryCompactNMethods() {
  nzoneAllocsSinceCompaction = 0;
  q32 total = nmZoneTotal, available = (nmZone.top - nmZone.free) + nmZone.holes;
  oopInt want = oopInt(std::max(total / 3, total / 4 + nmAllocRequest)) - oopInt(available);
  nmCompact(q32(std::max<oopInt>(want, 0)));
  nMethod *probe = nMethodAlloc(nmAllocRequest);
  if (probe == nullptr) return false;
  nMethodDealloc(probe);
  return true;
}

bool compactNMethods() { return tryCompactNMethods() || tryCompactNMethods(); }

bool compactAllNMethods() {
  nmAllocRequest = nmZoneTotal;
  return compactNMethods();
}

// ---- Collector hooks ------------------------------------------------------------------------

static bool liveOrImmediate(oop o) { return o == 0 || oopIsImm(o) || objIsMarked(o); }

// Gives every used block mark 0 when [dead] says so and at least 1
// otherwise; answers whether any got 0.
template <class Dead> static bool markUsedBlocks(Dead dead) {
  bool any = false;
  nmForEachBlock([&](nMethod *nm) {
    if (nmIsFree(nm)) return;
    if (dead(nm)) {
      nmSetMarkField(nm, 0);
      any = true;
    } else if (nmMarkField(nm) == 0) {
      nmSetMarkField(nm, 1);
    }
  });
  return any;
}

bool markNMethodsWithMarkedObjs() {
  return markUsedBlocks([](nMethod *nm) {
    if (nmIsPIC(nm)) return !liveOrImmediate(nm->selector);
    return !(oopIsObj(nm->ms) && objIsMarked(nm->ms) && liveOrImmediate(nm->selector));
  });
}

bool markNMethodsAsNotReferringTo(oop object) {
  bool mustScan = nMethodRefersToMustScanNMethod(object);
  bool onlyNewRefs = oopIsObj(object) && objIsNew(object);
  return markUsedBlocks([&](nMethod *nm) {
    if (onlyNewRefs && !nmHasStatus(nm, nmStatusNewRef)) return false;
    return nMethodRefersTo(nm, object, mustScan);
  });
}

static nMethod *keepUsed(nMethod *nm) { return nmIsFree(nm) ? nullptr : nm; }

void unlinkAndFreeUnmarkedNMethods(bool anyUnmarked) {
  if (!anyUnmarked) return;
  nmForEachPIC([](nMethod *pic) {
    if (nmMarkField(pic) != 0 && nPICHasLinksToUnmarked(pic)) nmSetMarkField(pic, 0);
  });
  bool codeModified = false;
  forEachChainHead([&](q32 *head) {
    for (q32 e = *head; e; e = nmAt(e)->link) {
      nMethod *nm = nmAt(e);
      if (!nmIsPIC(nm) && nmMarkField(nm) != 0) codeModified |= nmInvalidateLinksToUnmarked(nm);
    }
  });
  q32 freed = freeNMethods(nmZone.top - nmZone.bottom, 15, false);
  vmAssert(freed > 0);
  nmEmptyCacheEntriesOfFreed();
  nMethodSelectFromList(keepUsed);
  if (codeModified) pdFlushICache(hostPtr(nmZone.bottom), hostPtr(nmZone.top));
  vmAssert(nMethodsOK());
}

// ---- The consistency check ------------------------------------------------------------------

bool nMethodOnNewList(nMethod *nm) {
  for (q32 e = nmZone.top; e > nmZone.list;) {
    e -= 4;
    if (*hostPtrTo<q32>(e) == nmAddr(nm)) return true;
  }
  return false;
}

namespace {
// Checks every block on the chains of the six tables; answers how many
// there are through [count].  A link outside the zone, or a chain longer
// than the zone can hold (a cycle), ends the walk of its chain.
bool tabledBlocksOK(q32 *count) {
  bool ok = true;
  q32 limit = (nmZone.free - nmZone.bottom) / nMethodHeaderBytes;
  forEachChainHead([&](q32 *head) {
    q32 steps = 0;
    for (q32 e = *head; e; e = nmAt(e)->link) {
      if (!CHECK_NOTE_TEXT(e >= nmZone.bottom && e < nmZone.free && (e & 3) == 0 && ++steps <= limit,
                           "a chain link lies on a block of the zone")) {
        ok = false;
        break;
      }
      nMethod *curr = nmAt(e);
      ++*count;
      ok &= nmIsPIC(curr) ? CHECK_NOTE(picOK(curr)) : CHECK_NOTE(nMethodOK(curr));
      if (nmHasStatus(curr, nmStatusNewRef)) ok &= CHECK_NOTE(nMethodOnNewList(curr));
    }
  });
  return ok;
}

// Counts the used blocks of the zone; at deep-check levels each must be on its chain.
bool zoneBlocksOK(q32 *count) {
  bool ok = true;
  for (q32 p = nmZone.bottom; p < nmZone.free;) {
    nMethod *nmeth = nmAt(p);
    q32 size = nmBlockSize(nmeth);
    if (!CHECK_NOTE_TEXT(size != 0 && (size & 3) == 0, "a zone block has a size")) return false;
    if (!nmIsFree(nmeth)) {
      ++*count;
      if (dassertsOn > 0) ok &= CHECK_NOTE(nMethodIsInTables(p));
    }
    p += size;
  }
  return ok;
}
}  // namespace

bool nMethodsOK() {
  CHECK_OK(!relocatingNMethods);
  bool ok = nMethodListOK();
  q32 numNMethodsInTables = 0, numNMethodsInZone = 0;
  ok &= tabledBlocksOK(&numNMethodsInTables);
  ok &= zoneBlocksOK(&numNMethodsInZone);
  ok &= CHECK_NOTE(numNMethodsInTables == numNMethodsInZone);
  ok &= CHECK_NOTE_TEXT(allPCsOK(false), "allPCsOK(FALSE)");
  return ok;
}

bool allNMethodsOK() { return nMethodsOK(); }
