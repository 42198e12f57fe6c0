// The old remembered table: registration, binding at load, creation from
// perm space, and the checks.  Its segments form an oop stack ring.
#include "mman/mmOldRt.h"

#include "ext/exError.h"
#include "ext/exReverse.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmOldGrow.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRt.h"
#include "mman/mmRelocate.h"
#include "plat/lnxArena.h"
#include "stack/requests.h"

#include <cstring>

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

bool registerInOldRt(oop ooop) {
  if (objInOldRt(ooop)) return true;
  if (oldRtOop == nonOop) return false;
  OldRtSeg *s = segOf(oldRtOop);
  if (memIndex(s->used) >= oldRtSegEntries) {
    oop next = s->next;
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
      if (objInOldRt(w)) continue;
      objSetMiscBits(w, inOldRtBit);
      s->contents[kept++] = w;
    }
    s->used = kept;
    seg = s->next;
  } while (seg != head);
  // Links must agree both ways.
  seg = head;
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
  for (q32 e = lowest; e <= permSpace.firstOtEntry; e += 12) {
    if (dummyObj(e) || !objPointsToOldSpace(e)) continue;
    if (!registerInOldRt(e)) {
      emptyOldRt();
      oldRtOop = nonOop;
      return false;
    }
  }
  registerSysOop(oldRtOop, oldRtOopX);
  return true;
}

void cacheOldRtOop() { registerSysOop(oldRtOop ? oldRtOop : nilOop(), oldRtOopX); }

void emptyOldRt() {
  if (oldRtOop == nonOop) return;
  oop seg = oldRtOop;
  do {
    OldRtSeg *s = segOf(seg);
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
    for (q32 i = 0; i < s->used; i++) CHECK_OK(objInOldRt(s->contents[i]));
    seg = s->next;
  } while (seg != oldRtOop);
  return true;
}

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
  updatePermDataPtrFunc(objOop);
  if (objHasPtrs(objOop))
    for (q32 i = 0, n = objOopDataSlots(objOop); i < n; i++) updateOopFunc(&objOopPtr(objOop)[i]);
  return true;
}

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


void scanOldRtCreatingBackPtrs() {}
void updateOldRtPtrs(bool) {}
