// Segment management, enumeration and load-time conversion of oop stacks.
#include "mman/mmOopStack.h"

#include "mman/mmAlloc.h"
#include "mman/mmCompact.h"
#include "mman/mmIncMark.h"
#include "mman/mmObjCheck.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldGrow.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRelocate.h"
#include "mman/mmVerify.h"
#include "stack/flavour.h"
#include "stack/requests.h"

#include <vector>

// Keeps each oop stack as a circular list of old-space byte objects, with the owner's variable
// naming the top segment. The inline push and pop work on the top alone and call in here when it
// is full or has just become empty, which moves the variable along the ring. Emptied segments stay
// linked as spares and are used again before a new one is allocated. The other functions follow
// next until they are back where they began, so the links must form a closed ring whenever one of
// them runs. A stack loaded with an image has to pass through initOopStack before its links can be
// followed.
constexpr q32 oopStackSegBytes = sizeof(oopStackSeg);
constexpr q32 maxOopUIntValue = 0xFFFFFFFF;

static oop allocOopStackSeg() {
  oop seg = allocInOldSpace(sysOop(byteArrayClassX), oopStackSegBytes, 0, 1, true);
  if (seg == nonOop) return nonOop;
  // A segment allocated while incremental marking is under way gets its mark at once.
  if (incGCIsMarking()) objSetMarked(seg);
  return seg;
}

oop createOopStack() {
  oop seg = allocOopStackSeg();
  if (seg == nonOop) return nonOop;
  oopStackSeg *s = oopStackSegOf(seg);
  // One segment linked to itself is the smallest ring; the walks and the insertion in
  // pushOopStackCallout rely on it.
  s->used = 0;
  s->next = s->prev = seg;
  return seg;
}

bool pushOopStackCallout(oop *mep) {
  oop top = *mep;
  oopStackSeg *t = oopStackSegOf(top);
  vmAssert(t->used == oopStackSegSize);
  oop next = t->next;
  oopStackSeg *n = oopStackSegOf(next);
  // After a full top comes a spare, the full bottom segment, or the top itself in a ring of one.
  vmAssert(n->used == 0 || n->used == oopStackSegSize);
  if (next != top && n->used == 0) {
    *mep = next;
    return true;
  }
  // Nothing has been linked yet, so a failed allocation leaves the ring and the variable as they
  // were.
  oop seg = allocOopStackSeg();
  if (seg == nonOop) return false;
  oopStackSeg *s = oopStackSegOf(seg);
  s->used = 0;
  s->prev = top;
  s->next = next;
  n->prev = seg;
  t->next = seg;
  *mep = seg;
  return true;
}

void popOopStackCallout(oop *mep) {
  oopStackSeg *t = oopStackSegOf(*mep);
  // The emptied segment stays in place and so becomes the first spare after the new top. In a ring
  // of one, prev is the segment itself and the variable does not change.
  vmAssert(t->used == 0);
  *mep = t->prev;
}

oop oopStackFirstSegOop(oop top) {
  for (oop s = oopStackSegOf(top)->next; s != top; s = oopStackSegOf(s)->next)
    if (oopStackSegOf(s)->used != 0) return s;
  return top;
}

// Every segment of the ring starting at [first], in ring order.
static std::vector<oop> ringOf(oop first) {
  // The whole ring is listed before callers act on it, because releasing or recycling a segment
  // takes away the body that holds its next link.
  std::vector<oop> ring;
  oop s = first;
  do {
    ring.push_back(s);
    s = oopStackSegOf(s)->next;
  } while (s != first);
  return ring;
}

// Cuts a segment's data to nothing; its entry stays for the next collection.
// Data in perm space are kept.
static void releaseOopStackSeg(oop seg) {
  if (!objDataInOldSpace(seg)) return;
  memUIndex words = objOopDataSlots(seg);
  shrinkOldObject(seg, words, 0);
}

void releaseOopStack(oop *oopStackPtr) {
  oop top = *oopStackPtr;
  if (top == nonOop) return;
  *oopStackPtr = nonOop;
  for (oop s : ringOf(top)) releaseOopStackSeg(s);
}

// The oop comes by value, so the caller's own variable still names the recycled top and must not
// be used again.
void recycleOopStack(oop oopStack) {
  if (oopStack == nonOop) return;
  for (oop s : ringOf(oopStack)) recycleObj(s);
}

void shrinkOopStack(oop *oopStackPtr) {
  oop top = *oopStackPtr;
  if (top == nonOop) return;
  oop s = oopStackSegOf(top)->next;
  while (s != top && oopStackSegOf(s)->used == 0) {
    // The link is read before the release, which gives up the body holding it.
    oop next = oopStackSegOf(s)->next;
    releaseOopStackSeg(s);
    s = next;
  }
  // Closes the gap: with top T, spares X and Y and bottom B, T and B become neighbours. If all the
  // others were empty, s is the top and ends up linked to itself.
  oopStackSegOf(top)->next = s;
  oopStackSegOf(s)->prev = top;
}

// The bytes an entry's object occupies, for the byte limit of enumerations.
static q32 entryBytes(oop e) {
  if (!oopIsObj(e)) return 0;
  return objSizeInHeader(e) ? objSizeField(e) : objSizeOvfl(e) + 4;
}

memUIndex incEnumOopStack(oop *oopStackPtr, oopStackApplyProc applyProc, oopStackPreRemovalProc preRemovalProc,
                          memUIndex startX, bool isInterruptable, memUIndex objs, q32 bytes, bool *finished,
                          bool *aborted, memUIndex *oDoneP) {
  *finished = false;
  *aborted = false;
  if (*oopStackPtr == nonOop) {
    *finished = true;
    return startX;
  }
  oop bottom = oopStackFirstSegOop(*oopStackPtr);
  // A startX of 2345 means index 345 in the third segment from the bottom. Pushes add segments
  // behind the top, so they do not shift such positions between calls.
  memUIndex segNo = startX / oopStackSegSize, i = startX % oopStackSegSize;
  oop s = bottom;
  for (memUIndex k = 0; k < segNo; ++k) {
    oop next = oopStackSegOf(s)->next;
    if (next == bottom) {
      // A limit on the last entry of a full last segment answers the
      // position just past it: that is the end, anything further is not.
      bool justPastTheEnd = k + 1 == segNo && i == 0 && oopStackSegOf(s)->used == oopStackSegSize;
      if (!justPastTheEnd) vmAssert(false);
      *finished = true;
      return startX;
    }
    s = next;
  }
  memUIndex count = 0;
  q32 byteCount = 0;
  for (;;) {
    oopStackSeg *seg = oopStackSegOf(s);
    vmAssert(i <= q32(oopStackSegSize));
    while (i < memUIndex(seg->used)) {
      oop e = seg->contents[i];
      // Counted before applyProc and preRemovalProc run, so a rejected entry's bytes count towards
      // the limit too.
      byteCount += entryBytes(e);
      bool keep = applyProc(e, aborted);
      if (*aborted) {
        *oDoneP += count;
        // The entry that aborted is neither counted nor removed, and the position answered is its
        // own.
        return segNo * oopStackSegSize + i;
      }
      if (keep) {
        ++i;
      } else {
        preRemovalProc(e);
        oop last = popOopStack(oopStackPtr);
        // Removing the last entry pops it; otherwise the stack's last entry
        // takes the hole and is examined next.
        if (i < memUIndex(seg->used)) seg->contents[i] = last;
      }
      // Looked at only once the entry is kept or replaced, so that i is a valid place to resume.
      if (isInterruptable && anyReq != anyAck && anyAsyncRequests()) {
        handleAsyncRequests();
        if (isRequested(processSwitchRequest)) {
          *oDoneP += count;
          return segNo * oopStackSegSize + i;
        }
      }
      ++count;
      // Tested after the entry, so the one that crosses the byte limit is included: with a limit
      // of 100 and objects of 60 bytes, the call stops after the second.
      if (count >= objs || (bytes != maxOopUIntValue && byteCount >= bytes)) {
        *oDoneP += count;
        return segNo * oopStackSegSize + i;
      }
    }
    oop next = seg->next;
    // Spares lie between the top and the bottom; they are passed through with no entries to
    // examine.
    if (next == bottom) break;
    s = next;
    ++segNo;
    i = 0;
  }
  *finished = true;
  *oDoneP += count;
  return segNo * oopStackSegSize + i;
}

memUIndex incEnumOopStackNBL(oop *oopStackPtr, oopStackApplyProc applyProc, oopStackPreRemovalProc preRemovalProc,
                             memUIndex startX, memUIndex objs, bool *finished, bool *aborted, memUIndex *oDoneP) {
  return incEnumOopStack(oopStackPtr, applyProc, preRemovalProc, startX, false, objs, maxOopUIntValue, finished,
                         aborted, oDoneP);
}

void enumOopStack(oop *oopStackPtr, oopStackApplyProc applyProc, oopStackPreRemovalProc preRemovalProc) {
  bool finished, aborted;
  memUIndex done = 0;
  incEnumOopStackNBL(oopStackPtr, applyProc, preRemovalProc, 0, maxOopUIntValue, &finished, &aborted, &done);
}

void emptyOopStack(oop *oopStackPtr, oopStackApplyProc applyProc, oopStackPreRemovalProc preRemovalProc) {
  oop top = *oopStackPtr;
  if (top == nonOop) return;
  enumOopStack(oopStackPtr, applyProc, preRemovalProc);
  for (oop s : ringOf(top))
    if (s != top) releaseOopStackSeg(s);
  oopStackSeg *t = oopStackSegOf(top);
  t->next = t->prev = top;
  // Entries that applyProc chose to keep are dropped here as well.
  t->used = 0;
}

static q32 swapWord(q32 w) { return __builtin_bswap32(w); }

// A plausible segment: a live byte object with a whole segment body.
static bool segmentShapeOk(oop seg) {
  // The size test turns down a segment whose data were released, and lets a larger body pass.
  return oopIsObj(seg) && objIsAlive(seg) && !objHasPtrs(seg) && !objDataInTaggedSpace(seg) &&
         objDataPtr(seg) != 0 && objDataSize(seg) >= oopStackSegBytes;
}

bool initOopStack(bool byteSwapRequired, bool permSpaceUnitialized, oop oopStackOop) {
  oop s = oopStackOop;
  // A ring cannot have more segments than the heap has words for.
  for (memUIndex guard = 0; guard < (1u << 20); ++guard) {
    // A relocated link is read, or relocated through, only once it names a
    // loaded entry.
    if (!oopIsLoadedEntry(s)) return false;
    if (permSpaceUnitialized && objIsPerm(s)) {
      // A perm entry's class and data pointer are relocated first, since the shape check and the
      // body access depend on them.
      updateOopFunc(&oteOf(s)->classOop);
      updatePermDataPtrFunc(s);
    }
    if (!segmentShapeOk(s)) return false;
    oopStackSeg *seg = oopStackSegOf(s);
    q32 *words = hostPtrTo<q32>(objDataPtr(s));
    if (byteSwapRequired) words[0] = swapWord(words[0]);
    // The count bounds the loop over contents below. A count of 1000 left in the wrong byte order
    // would read as 0xE8030000, which is negative and refused.
    if (seg->used < 0 || seg->used > oopStackSegSize) return false;
    auto fix = [&](oop *p) {
      if (byteSwapRequired) *p = swapWord(*p);
      updateOopFunc(p);
    };
    fix(&seg->next);
    fix(&seg->prev);
    for (memIndex k = 0; k < seg->used; ++k) fix(&seg->contents[k]);
    // The link is already relocated, so oopStackOop must be passed in its relocated form for the
    // ring to close.
    s = seg->next;
    if (s == oopStackOop) return true;
  }
  return false;
}

void sweepOopStack(oop oopStackOop) {
  oop s = oopStackOop;
  do {
    oopStackSeg *seg = oopStackSegOf(s);
    // Links are forwarded before they are followed and compared, so oopStackOop must already be
    // the forwarded oop or the loop would not end.
    updateOopAfterOtCompFunc(&seg->next);
    updateOopAfterOtCompFunc(&seg->prev);
    for (memIndex k = 0; k < seg->used; ++k) updateOopAfterOtCompFunc(&seg->contents[k]);
    s = seg->next;
  } while (s != oopStackOop);
}

void markOopStack(oop oopStackOop) {
  for (oop s : ringOf(oopStackOop)) objSetMarked(s);
}

void checkMarkOopStack(oop oopStackOop) {
  for (oop s : ringOf(oopStackOop)) setCheckMapBit(s);
}

bool objIsOopStackSeg(oop oopStackOop, oop objOop) {
  for (oop s : ringOf(oopStackOop))
    if (s == objOop) return true;
  return false;
}

memUIndex totalEntriesInOopStack(oop oopStackOop) {
  // This is capacity, whatever is in use: three segments give 3000.
  return memUIndex(ringOf(oopStackOop).size()) * oopStackSegSize;
}

memUIndex liveEntriesInOopStack(oop oopStackOop) {
  memUIndex n = 0;
  for (oop s : ringOf(oopStackOop)) n += memUIndex(oopStackSegOf(s)->used);
  return n;
}

bool oopOnOopStack(oop ooop, oop oopStackOop) {
  for (oop s : ringOf(oopStackOop)) {
    oopStackSeg *seg = oopStackSegOf(s);
    // Popped values may remain above used and are not looked at.
    for (memIndex k = 0; k < seg->used; ++k)
      if (seg->contents[k] == ooop) return true;
  }
  return false;
}

void neverCalled(oop) { vmAssert(!"Enumeration problem."); }
