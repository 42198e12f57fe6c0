// New space: eden, where every new object is made, and the two survivor
// spaces past and future.  Each area is a bump-filled range whose objects
// keep their 12-byte object-table entry inline, in front of the body, so an
// area is a tiling of entries, bodies and fillers from firstSlot to
// firstFreeSlot that can be walked.  The word at firstFreeSlot always exists.
#pragma once
#include "mman/mmObjLayout.h"
#include "mman/mmTypes.h"
#include "plat/lnxArena.h"
#include "stack/flavour.h"

#include <cstddef>

// A bump-filled range of word addresses: firstSlot <= firstFreeSlot <= boundary.
struct contiguousSpace {
  q32 firstSlot;      // first word of the area
  q32 firstFreeSlot;  // allocation pointer; the end sentinel goes here
  q32 boundary;       // end of the area (one spare word follows it)
};
static_assert(sizeof(contiguousSpace) == 12);

// The same with a threshold: allocation past warningThreshold asks for a
// scavenge (scavengeRequest) and goes on up to boundary.  Generated code reads
// firstFreeSlot and compares with warningThreshold at these offsets.
struct contiguousSpaceWithThreshold {
  q32 firstSlot;
  q32 firstFreeSlot;
  q32 warningThreshold;
  q32 boundary;
};
static_assert(sizeof(contiguousSpaceWithThreshold) == 16);
static_assert(offsetof(contiguousSpaceWithThreshold, firstFreeSlot) == 4);
static_assert(offsetof(contiguousSpaceWithThreshold, warningThreshold) == 8);

extern contiguousSpaceWithThreshold eden;
extern contiguousSpace pastSpace, futureSpace;
extern q32 newSpaceLowerBound;  // start of the first survivor area
extern q32 newSpaceUpperBound;  // eden.boundary; equals oldNewSpaceBoundary
extern memUIndex scavengeWarningThreshold;  // slots from eden's threshold to its boundary
extern oop prevNewSpaceOkObj;               // last object the checker passed (debug aid)
// True while a scavenge runs (the scavenger sets it).
extern bool scavengeInProgress;
// The tenure threshold in slots: how much of past space may be copied again
// before its oldest part is tenured.
q32 getTenureThreshold();
void setTenureThreshold(memIndex slots);
// Sets the tenure threshold from a preferred size in bytes, capped by the
// survivor space less 250 slots; answers it in bytes.
q32 initScavenger(q32 bytesInPreferredThreshold);

// Written at firstFreeSlot of each area before every walk.
constexpr q32 bogusSentinel = 0xFFFFFFFC;

// ---- Layout -----------------------------------------------------------------
// object, body 0..2015 bytes: entry {ptr = entry+12, class, misc}, body in words
// object, body >= 2016 bytes: entry, size word (byte count), body; size field 2016
// entry whose body lies elsewhere: the entry alone; a SmallInteger n in the
//   word behind it (a vacated body) skips n further words
// filler: {ptr 0, classOop 0, misc n}, then n dead words
constexpr q32 newEntryBytes = 12;

inline q32 *newWordAt(q32 addr) { return hostPtrTo<q32>(addr); }

// Puts the end sentinel at the first free slot of eden, past and future space.
void writeNewSpaceSentinels();
// Answers the entry that follows [objOop] in its area (maybe firstFreeSlot).
oop getNextNewSpaceObj(oop objOop);

// Answers a new object in eden, else in past space, else 0.  Past eden's
// threshold posts scavengeRequest.  [flagWord]'s size field is replaced; [initVal]
// fills every body word unless it is 1.
oop allocInNewSpace(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal);
// The same in past space only; 0 when it has no room (nothing posted).
oop allocInPastSpace(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal);

// Takes the entry alone for an object whose body lives elsewhere (large or
// fixed space): eden's next entry, else, when eden is full, past space's next.
// Past eden's threshold posts scavengeRequest.  Answers nonOop, taking
// nothing, when past space is full too.  A caller that named eden's next
// entry as the body's owner beforehand moves the owner when the answer differs.
oop newEntryFromEdenElsePast();

// The inline fast path that primitives and generated code repeat: bump eden
// up to its threshold, else undo the bump and answer [fallback]'s object.
typedef oop (*newObjAllocator)(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal);
inline oop allocInEdenInline(oop clssTag, q32 bytes, oopUInt flagWord, oop initVal,
                             newObjAllocator fallback) {
  vmAssert(!scavengeInProgress);
  q32 newOop = eden.firstFreeSlot;
  bool isLong = bytes > maxSizeInHeader;
  q32 dataPtr = newOop + newEntryBytes + (isLong ? 4 : 0);
  q32 next = dataPtr + ((bytes + 3) & ~3u);
  if (next > eden.warningThreshold || next < newOop) return fallback(clssTag, bytes, flagWord, initVal);
  eden.firstFreeSlot = next;
  q32 *e = newWordAt(newOop);
  e[0] = dataPtr;
  e[1] = clssTag;
  e[2] = (flagWord & ~miscSizeBits) | ((isLong ? sizeLongVal : bytes) << miscSizeShift);
  if (isLong) e[3] = bytes;
  if (initVal != 1)
    for (q32 *w = newWordAt(dataPtr), *end = newWordAt(next); w < end; w++) *w = initVal;
  return newOop;
}

// Turns the entry at [objOop] into a filler skipping [jumpSlots] words.
void recycleNewOtEntry(oop objOop, memUIndex jumpSlots);
// Frees a dead new object: its large or fixed body, then a filler over its footprint.
void recycleNewObj(oop objOop);
// Shrinks a new pointer object to [newSlots] words in place, or answers a
// shortened copy (nonOop when no copy could be made); 0 for a byte object
// or a request to grow.
oop shrinkOrCopyNewObj(oop obj, memUIndex newSlots);
// The global collector's pass over eden and past space: unmarks the live,
// forwards references to moved old entries, recycles the dead.
void sweepNewSpace();
// First object in [startPtr, stopPtr) whose class is [classOop], else 0.
oop searchNewSpace(q32 startPtr, q32 stopPtr, oop classOop);

// Checkers (answer true when sound; report failures through assertFail).
bool newSpaceOk(bool fullSearch);
bool newSpaceObjOk(oop ooop);
bool newSpaceOkScavenge();
bool newSpaceObjOkScavenge(oop ooop);

// The oop lies in the allocated part of the area.
inline bool objInEden(oop o) { return o >= eden.firstSlot && o < eden.firstFreeSlot; }
inline bool objInPastSpace(oop o) { return o >= pastSpace.firstSlot && o < pastSpace.firstFreeSlot; }
inline bool objInFutureSpace(oop o) { return o >= futureSpace.firstSlot && o < futureSpace.firstFreeSlot; }

// Words used in an area.
inline memUIndex slotsUsed(const contiguousSpace &s) { return (s.firstFreeSlot - s.firstSlot) / 4; }
