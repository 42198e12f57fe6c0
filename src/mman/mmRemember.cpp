// The remembered table and the old remembered table: registration, growth,
// binding at load and preparation for a snapshot.  Registration keeps the
// flag and the listing in step: the flag is set exactly when the object is
// an entry.  At load every old and perm entry arrives with its flags
// cleared (the loader clears them), and binding sets them again for exactly
// the listed objects, dropping duplicates.
#include "mman/mmRemember.h"

#include "ext/exError.h"
#include "ext/exReverse.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmOldGrow.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRelocate.h"
#include "plat/lnxArena.h"
#include "stack/requests.h"

#include <cstring>

// The slot positions in rt are data addresses inside the body of rtOop, not indices, so growing
// that body means deriving them again. A boundary of 0 means no table is bound.
rememberedTable rt;
oop rtOop;
bool tenureToShrinkRememberedTable;
// Names the segment now being filled, which moves along the ring as segments fill up. Walks may
// start at any segment because they end on returning to it.
oop oldRtOop;

namespace {

// Segment body of the old remembered table: used, next, prev, contents.
struct OldRtSeg {
  q32 used;
  oop next, prev;
  oop contents[oldRtSegEntries];
};
static_assert(sizeof(OldRtSeg) == oldRtSegBytes);

inline OldRtSeg *segOf(oop seg) { return hostPtrTo<OldRtSeg>(objDataPtr(seg)); }

constexpr q32 rtGrowSlots = 5000;

// End of the body rounded up to a whole slot: a 10-byte body ends 12 bytes after its start.
q32 bodyBoundary(oop o) { return objDataPtr(o) + ((objDataSize(o) + 3) & ~q32(3)); }

void growRt() {
  // Positions are saved as slot counts because the addresses are taken afresh from the object
  // after it grows. If growth fails, rt stays as it was, and registerInRt notices by testing for a
  // full table again.
  memIndex used = memIndex(rt.firstFreeSlot - rt.firstSlot) / 4;
  memIndex weak = rt.firstStrongSlot ? memIndex(rt.firstStrongSlot - rt.firstSlot) / 4 : -1;
  if (growOldObject(rtOop, rtGrowSlots, 1) == 0) return;
  rt.firstSlot = objDataPtr(rtOop);
  rt.firstFreeSlot = rt.firstSlot + q32(used) * 4;
  rt.boundary = bodyBoundary(rtOop);
  if (weak >= 0) rt.firstStrongSlot = rt.firstSlot + q32(weak) * 4;
  setRtWarningThreshold();
}

// A new, empty segment linked after [after] (or into a ring of its own).
oop newOldRtSegment(oop after) {
  oop seg = allocInOldSpace(sysOop(byteArrayClassX), oldRtSegBytes, 0, 0, true);
  if (seg == nonOop) return nonOop;
  OldRtSeg *s = segOf(seg);
  s->used = 0;
  if (after) {
    OldRtSeg *a = segOf(after);
    s->next = a->next;
    s->prev = after;
    // The old successor must be relinked before a->next is overwritten. When [after] is alone in
    // its ring, that successor is [after] itself, which gives a correct ring of two.
    segOf(a->next)->prev = seg;
    a->next = seg;
  } else {
    s->next = s->prev = seg;
  }
  return seg;
}

// A loaded segment: a byte object with room for its record.
bool segmentShapeOk(oop seg) {
  return oopIsObj(seg) && oopIsLoadedEntry(seg) && !objHasPtrs(seg) && !objDataInTaggedSpace(seg) &&
         objDataSize(seg) >= oldRtSegBytes && rangeInOldOrPermData(objDataPtr(seg), oldRtSegBytes);
}

}  // namespace

void setRtWarningThreshold() {
  rt.warningThreshold = rt.boundary - 10 * 4;
  q32 capacity = (rt.boundary - rt.firstSlot) / 4;
  // The early warning is dropped when too little room is left for it to be useful. With 1000 slots
  // the threshold is slot 990, so from 890 used slots on (890 + 100 >= 990) it moves to the
  // boundary.
  if (rt.firstFreeSlot + (capacity / 10) * 4 >= rt.warningThreshold) rt.warningThreshold = rt.boundary;
}

bool registerInRt(oop ooop) {
  if (objInRt(ooop)) return true;
  if (rt.boundary == 0) return false;  // no table bound yet: a damaged image stores too early
  if (rt.firstFreeSlot >= rt.warningThreshold) {
    // Moving the threshold to the boundary makes the early warning fire once, not on each later
    // registration. The table grows only when it is really full; before that, one with more slots
    // than past space just asks for tenuring.
    rt.warningThreshold = rt.boundary;
    if ((objDataSize(rtOop) + 3) / 4 > (pastSpace.boundary - pastSpace.firstSlot) / 4) {
      if (!scavengeInProgress) setRequest(6);
      tenureToShrinkRememberedTable = true;
    }
    if (rt.firstFreeSlot >= rt.boundary) {
      growRt();
      if (rt.firstFreeSlot >= rt.boundary) return false;
    }
  }
  *hostPtrTo<oop>(rt.firstFreeSlot) = ooop;
  rt.firstFreeSlot += 4;
  objSetMiscBits(ooop, inRtBit);
  return true;
}

void canonicalizeRt() {
  // Zeroes the unused tail, because initRt takes the first zero word as the end of the list.
  if (rt.firstFreeSlot < rt.boundary) memset(hostPtr(rt.firstFreeSlot), 0, rt.boundary - rt.firstFreeSlot);
}

bool initRt(bool byteSwapRequired, bool permSpaceUnitialized) {
  rtOop = sysOop(rtOopX);
  if (!oopIsObj(rtOop) || objHasPtrs(rtOop) || objDataInTaggedSpace(rtOop) ||
      !rangeInOldOrPermData(objDataPtr(rtOop), objDataSize(rtOop)))
    return false;
  if (permSpaceUnitialized && objIsPerm(rtOop)) {
    bool aborted = false;
    initPermObj(rtOop, &aborted);
  }
  rt.firstSlot = objDataPtr(rtOop);
  rt.boundary = bodyBoundary(rtOop);
  rt.firstStrongSlot = 0;
  // Entries are compacted in place: A, B, A, C becomes A, B, C. [kept] never passes [p], so no
  // unread word is overwritten.
  q32 kept = rt.firstSlot;
  for (q32 p = rt.firstSlot; p < rt.boundary; p += 4) {
    oop w = *hostPtrTo<oop>(p);
    if (w == 0) break;
    if (byteSwapRequired) w = __builtin_bswap32(w);
    w = relocatedOop(w);
    if (relocationFailed() || !oopIsObj(w) || objIsNew(w)) return false;
    if (objInRt(w)) continue;  // listed twice: keep one
    // initOldRt relocates the objects it lists, and relocating a body twice would shift its
    // addresses twice. The inOldRt flag prevents that only if initOldRt has run before this.
    if (permSpaceUnitialized && objIsPerm(w) && !objInOldRt(w)) {
      bool aborted = false;
      initPermObjIfNotSystemObj(w, &aborted);
    }
    objSetMiscBits(w, inRtBit);
    *hostPtrTo<oop>(kept) = w;
    kept += 4;
  }
  rt.firstFreeSlot = kept;
  canonicalizeRt();
  setRtWarningThreshold();
  return true;
}

// Searches the table itself instead of trusting the flag. Answers the position counted from one,
// so the second entry gives 2, and 0 means not listed.
int objReallyInRt(oop ooop) {
  for (q32 p = rt.firstSlot; p < rt.firstFreeSlot; p += 4)
    if (*hostPtrTo<oop>(p) == ooop) return int((p - rt.firstSlot) / 4 + 1);
  return 0;
}

// ---- The old remembered table ------------------------------------------------------------------

bool registerInOldRt(oop ooop) {
  if (objInOldRt(ooop)) return true;
  if (oldRtOop == nonOop) return false;
  OldRtSeg *s = segOf(oldRtOop);
  if (memIndex(s->used) >= oldRtSegEntries) {
    oop next = s->next;
    // emptyOldRt leaves emptied segments in the ring, so an empty successor is reused before a new
    // one is allocated.
    if (next != oldRtOop && segOf(next)->used == 0) {
      oldRtOop = next;
    } else {
      oop seg = newOldRtSegment(oldRtOop);
      if (seg == nonOop) return false;
      oldRtOop = seg;
    }
    s = segOf(oldRtOop);
  }
  s->contents[s->used++] = ooop;
  objSetMiscBits(ooop, inOldRtBit);
  return true;
}

bool initOldRt(bool byteSwapRequired, bool permSpaceUnitialized) {
  oop head = sysOop(oldRtOopX);
  // Stays nonOop until the whole ring has passed its checks, so a failed load leaves no table
  // bound. A nil registry entry counts as success without a table.
  oldRtOop = nonOop;
  if (head == nilOop()) return true;
  if (!segmentShapeOk(head)) return false;
  // The ring has at most one segment per loaded object; each is visited once.
  q32 budget = (oldSpace.firstOtEntry - oldSpace.firstFreeOtEntry) / 12 +
               (permSpace.firstOtEntry - permSpace.firstFreeOtEntry) / 12 + 1;
  oop seg = head;
  do {
    if (budget-- == 0) return false;
    OldRtSeg *s = segOf(seg);
    // Only used, next and prev are reversed here, since [used] must be readable and checked before
    // it can bound the loop that reverses the contents one by one.
    if (byteSwapRequired) reverseWords(lowAddr(s), 12);
    if (s->used > q32(oldRtSegEntries)) return false;
    s->next = relocatedOop(s->next);
    s->prev = relocatedOop(s->prev);
    if (relocationFailed() || !segmentShapeOk(s->next) || !segmentShapeOk(s->prev)) return false;
    q32 kept = 0;
    for (q32 i = 0; i < s->used; i++) {
      oop w = s->contents[i];
      if (byteSwapRequired) w = __builtin_bswap32(w);
      w = relocatedOop(w);
      if (relocationFailed() || !oopIsObj(w) || objIsNew(w)) return false;
      // The flag serves as the mark for already seen, across segments too: an object listed in two
      // segments stays in the one visited first.
      if (objInOldRt(w)) continue;
      objSetMiscBits(w, inOldRtBit);
      s->contents[kept++] = w;
    }
    s->used = kept;
    seg = s->next;
  } while (seg != head);
  // Links must agree both ways.
  seg = head;
  // This needs its own walk, because a segment's prev is relocated only when the first walk
  // reaches that segment.
  do {
    if (segOf(segOf(seg)->next)->prev != seg) return false;
    seg = segOf(seg)->next;
  } while (seg != head);
  if (permSpaceUnitialized) {
    seg = head;
    do {
      OldRtSeg *s = segOf(seg);
      for (q32 i = 0; i < s->used; i++) {
        bool aborted = false;
        initPermObjIfNotSystemObj(s->contents[i], &aborted);
      }
      seg = s->next;
    } while (seg != head);
  }
  oldRtOop = head;
  return true;
}

bool createOldRt() {
  oop seg = newOldRtSegment(nonOop);
  if (seg == nonOop) return false;
  oldRtOop = seg;
  q32 lowest = permSpace.firstFreeOtEntry + 12;
  // Table entries are 12 bytes apart, and those in use run from just above firstFreeOtEntry up to
  // and including firstOtEntry.
  for (q32 e = lowest; e <= permSpace.firstOtEntry; e += 12) {
    if (dummyObj(e) || !objPointsToOldSpace(e)) continue;
    if (!registerInOldRt(e)) {
      // The flags must be cleared while the ring can still be reached; otherwise objects would
      // stay marked as listed in a table that is gone.
      emptyOldRt();
      oldRtOop = nonOop;
      return false;
    }
  }
  registerSysOop(oldRtOop, oldRtOopX);
  return true;
}

// Nil in the registry stands for no table, which is how initOldRt reads it back.
void cacheOldRtOop() { registerSysOop(oldRtOop ? oldRtOop : nilOop(), oldRtOopX); }

void emptyOldRt() {
  if (oldRtOop == nonOop) return;
  oop seg = oldRtOop;
  do {
    OldRtSeg *s = segOf(seg);
    // Flags are cleared before [used] is zeroed, because [used] is what tells which entries are
    // listed.
    for (q32 i = 0; i < s->used; i++) objClearMiscBits(s->contents[i], inOldRtBit);
    s->used = 0;
    seg = s->next;
  } while (seg != oldRtOop);
}

memUIndex oldRtEntryCount() {
  if (oldRtOop == nonOop) return 0;
  memUIndex n = 0;
  oop seg = oldRtOop;
  do {
    n += segOf(seg)->used;
    seg = segOf(seg)->next;
  } while (seg != oldRtOop);
  return n;
}

// Answers 1 or 0, not a position as objReallyInRt does, and 1 when there is no table.
int objReallyInOldRt(oop objOop) {
  if (oldRtOop == nonOop) return 1;
  oop seg = oldRtOop;
  do {
    OldRtSeg *s = segOf(seg);
    for (q32 i = 0; i < s->used; i++)
      if (s->contents[i] == objOop) return 1;
    seg = s->next;
  } while (seg != oldRtOop);
  return 0;
}

bool oldRtOk() {
  // Without a table there is nothing to check (test heaps build perm space
  // without one; a load always binds or creates one).
  if (oldRtOop == nonOop) return true;
  oop seg = oldRtOop;
  do {
    CHECK_OK(!objIsNew(seg) && !objHasPtrs(seg) && objDataSize(seg) >= oldRtSegBytes);
    OldRtSeg *s = segOf(seg);
    CHECK_OK(s->used <= q32(oldRtSegEntries));
    // Checks one direction only: listed objects must carry the flag, but a flagged object missing
    // from the ring goes unnoticed here.
    for (q32 i = 0; i < s->used; i++) CHECK_OK(objInOldRt(s->contents[i]));
    seg = s->next;
  } while (seg != oldRtOop);
  return true;
}

// Counts the slots that listed perm objects occupy in old space. A 10-byte body counts 3 slots; a
// size field of sizeLongVal adds one, so 300 bytes count 76 instead of 75.
memUIndex oldDataWithPermOtEntries() {
  memUIndex slots = 0;
  if (oldRtOop == nonOop) return 0;
  oop seg = oldRtOop;
  do {
    OldRtSeg *s = segOf(seg);
    for (q32 i = 0; i < s->used; i++) {
      oop o = s->contents[i];
      if (objIsPerm(o) && objSizeField(o) <= sizeLongVal && objSizeField(o) != 0 && objDataInOldSpace(o))
        slots += objSizeField(o) == sizeLongVal ? (objDataSize(o) + 7) / 4 : (objDataSize(o) + 3) / 4;
    }
    seg = s->next;
  } while (seg != oldRtOop);
  return slots;
}

bool initPermObj(oop objOop, bool *) {
  otEntry *e = oteOf(objOop);
  if (!oopIsImm(e->classOop)) e->classOop = relocatedOop(e->classOop);
  // The body pointer has to be relocated before the loop below reads the slots through it. An
  // immediate class word is no address and is left alone.
  updatePermDataPtrFunc(objOop);
  if (objHasPtrs(objOop))
    for (q32 i = 0, n = objOopDataSlots(objOop); i < n; i++) updateOopFunc(&objOopPtr(objOop)[i]);
  return true;
}

// Passes over the registry, the remembered table object and the old table's segments, answering
// true without touching them. initRt relocates the remembered table object itself, so doing it
// here would move it twice.
bool initPermObjIfNotSystemObj(oop objOop, bool *aborted) {
  if (objOop == sysOopRegistryOop || objOop == sysOop(rtOopX)) return true;
  if (oldRtOop) {
    oop seg = oldRtOop;
    do {
      if (seg == objOop) return true;
      seg = segOf(seg)->next;
    } while (seg != oldRtOop);
  }
  return initPermObj(objOop, aborted);
}

// Drops the bindings only; the flags on objects are not cleared. With the boundary at 0,
// registerInRt refuses unflagged objects until initRt binds a table again.
void resetRememberedTables() {
  rt = {};
  rtOop = 0;
  oldRtOop = 0;
  tenureToShrinkRememberedTable = false;
}

void scanOldRtCreatingBackPtrs() {}
void updateRtPtrs(bool) {}
void updateOldRtPtrs(bool) {}
