// Oop stacks: unbounded stacks of oops kept in a ring of ByteArray segments
// of 1000 entries each.  Being byte objects, segments keep nothing alive;
// each owner decides how its entries are marked, updated and relocated.
//
// Ring order from the top segment along next: the empty spares, then the
// bottom segment (the first with entries), the full segments, and the top.
// The stack is empty when the top holds 0 entries.
#pragma once
#include "mman/mmObj.h"
#include "mman/mmTypes.h"
#include "plat/lnxArena.h"

#include <cstddef>

constexpr memIndex oopStackSegSize = 1000;

// The body of a segment.
struct oopStackSegS {
  memIndex used;  // entries in use, 0..1000
  oop next;       // the following segment of the ring
  oop prev;       // the preceding segment
  oop contents[oopStackSegSize];
};
typedef oopStackSegS oopStackSeg;
static_assert(sizeof(oopStackSeg) == 4012);
static_assert(offsetof(oopStackSegS, next) == 4 && offsetof(oopStackSegS, contents) == 12);

inline oopStackSeg *oopStackSegOf(oop segment) { return hostPtrTo<oopStackSeg>(objDataPtr(segment)); }
inline bool oopStackIsEmpty(oop top) { return oopStackSegOf(top)->used == 0; }

// The top is full: moves the variable at [mep] to the next (spare) segment,
// or to a new segment inserted after the top.  False when none can be had.
bool pushOopStackCallout(oop *mep);
// The top just became empty: moves the variable to the top's prev.
void popOopStackCallout(oop *mep);

// Pushes [value]; false when a segment was needed and none could be had
// (the entry is lost and the owner handles it).
inline bool pushOopStack(oop *mep, oop value) {
  oopStackSeg *s = oopStackSegOf(*mep);
  if (s->used == oopStackSegSize) {
    if (!pushOopStackCallout(mep)) return false;
    s = oopStackSegOf(*mep);
    s->contents[0] = value;
    s->used = 1;
    return true;
  }
  s->contents[s->used++] = value;
  return true;
}

// Pops the top entry; nonOop on an empty stack.
inline oop popOopStack(oop *mep) {
  oopStackSeg *s = oopStackSegOf(*mep);
  if (s->used == 0) return nonOop;
  oop value = s->contents[--s->used];
  if (s->used == 0) popOopStackCallout(mep);
  return value;
}

// A new one-segment stack, or nonOop when no segment can be allocated.
oop createOopStack();
// The bottom segment: the first after the top with entries, or the top.
oop oopStackFirstSegOop(oop top);
// Clears the variable, then gives up the data of every segment.
void releaseOopStack(oop *oopStackPtr);
// Frees every segment at once.
void recycleOopStack(oop oopStack);
// Releases the spare segments after the top.
void shrinkOopStack(oop *oopStackPtr);

// Answers whether [entry] stays; may set *aborted to stop.
typedef bool (*oopStackApplyProc)(oop entry, bool *aborted);
// Called just before a rejected entry is removed.
typedef void (*oopStackPreRemovalProc)(oop entry);

// Enumerates from position [startX] (segment number * 1000 + index, from
// the bottom): at most [objs] entries (and [bytes] bytes of their objects
// unless maxOopUInt); answers the position to resume from.
memUIndex incEnumOopStack(oop *oopStackPtr, oopStackApplyProc applyProc, oopStackPreRemovalProc preRemovalProc,
                          memUIndex startX, bool isInterruptable, memUIndex objs, q32 bytes, bool *finished,
                          bool *aborted, memUIndex *oDoneP);
memUIndex incEnumOopStackNBL(oop *oopStackPtr, oopStackApplyProc applyProc, oopStackPreRemovalProc preRemovalProc,
                             memUIndex startX, memUIndex objs, bool *finished, bool *aborted, memUIndex *oDoneP);
// A complete enumeration.
void enumOopStack(oop *oopStackPtr, oopStackApplyProc applyProc, oopStackPreRemovalProc preRemovalProc);
// Enumerates, then leaves only the top segment, empty and linked to itself.
void emptyOopStack(oop *oopStackPtr, oopStackApplyProc applyProc, oopStackPreRemovalProc preRemovalProc);

// Converts and relocates a stack loaded with an image.  Answers false, with
// the rest of the ring untouched, at a segment that is no 4012-byte byte
// object, holds more than 1000 entries, or whose link leads nowhere.
bool initOopStack(bool byteSwapRequired, bool permSpaceUnitialized, oop oopStackOop);
// Forwards links and entries after an object-table compaction.
void sweepOopStack(oop oopStackOop);
void markOopStack(oop oopStackOop);
void checkMarkOopStack(oop oopStackOop);
bool objIsOopStackSeg(oop oopStackOop, oop objOop);
memUIndex totalEntriesInOopStack(oop oopStackOop);
memUIndex liveEntriesInOopStack(oop oopStackOop);
bool oopOnOopStack(oop ooop, oop oopStackOop);
// A preRemovalProc for enumerations that keep every entry.
void neverCalled(oop objOop);
