// Growing and shrinking old bodies behind unchanged entries, adding and
// giving back segments, and absorbing perm space as the first old segment.
#include "mman/mmOldGrow.h"

#include "ext/exMem.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldRt.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmSearch.h"
#include "stack/flavour.h"

#include <algorithm>

using namespace spaceWords;

// Set from absorbPermSpace until restorePermSpace. Both test it, so a repeated call does nothing.
bool permSpaceAbsorbed;

namespace {

// Slots are four bytes, so this is 400000 bytes; osReserveSlots can raise the amount but not lower
// it.
constexpr memUIndex minKeptFreeSlots = 100000;

// Absorbing perm space lowers the upper bound to perm's first slot, after which its bodies count
// as old data.
inline bool isPermAddress(q32 a) { return a >= oldNewSpaceBoundary && a < oldPermSpaceBoundary; }

// The size field or the size word for a body of [bytes].
void setBodySize(oop o, q32 bytes) {
  // The count of a long body goes into the word before it, so entPtr must already name the final
  // body and that word must belong to its block.
  if (bytes > maxSizeInHeader) {
    setSizeCode(o, longCode);
    wordAt(entPtr(o) - 4)[0] = bytes;
  } else {
    setSizeCode(o, bytes);
  }
}

// A body of 503 slots is 2012 bytes and fits the size field; 504 slots are 2016 bytes and need a
// block of 505.
inline memUIndex blockSlotsFor(memUIndex bodySlots) { return bodySlots + (bodySlots * 4 > maxSizeInHeader ? 1 : 0); }

bool segIsFreeable(const oldSpaceSegment &s) {
  return s.memoryWasMapped && s.firstFreeSlot == s.firstSlot && s.firstFreeOtEntry == s.firstOtEntry;
}

}  // namespace

// Allocates a larger block, copies the body, fills the new slots, frees the old block and only
// then redirects the entry. References to the object stay valid because they name the entry, not
// the body.
memUIndex growOldObject(oop objOop, memUIndex maxNewSlots, memUIndex minNewSlots) {
  vmAssert(minNewSlots > 0);
  vmAssert(minNewSlots <= maxNewSlots);
  if (minNewSlots == 0 || minNewSlots > maxNewSlots) return 0;
  q32 code = entSizeCode(objOop), body = entPtr(objOop);
  // Size codes above longCode mark bodies in large, fixed or handle space, which this method does
  // not move.
  bool oldData = code <= longCode && body >= oldPermSpaceBoundary;
  bool permData = isPermAddress(body);
  if (!(oldData || permData || body == 0)) return 0;
  memUIndex oldBodySlots = body ? (entByteSize(objOop) + 3) / 4 : 0;
  memUIndex oldDataSlots = oldBodySlots + (code >= longCode ? 1 : 0);
  // A perm entry about to own an old block must be in the old remembered table, where the
  // collectors look for such owners. Registering before allocating means a refusal leaves no block
  // to give back.
  if (isPermAddress(objOop) && !registerInOldRt(objOop)) return 0;
  longlong range = longlong(maxNewSlots) - minNewSlots;
  // A range of 1000 slots gives steps of 50; ranges up to 519 use 25.
  longlong step = range > 519 ? range / 20 : 25;
  longlong least = longlong(oldBodySlots) + minNewSlots;
  longlong dataSlots = longlong(oldBodySlots) + maxNewSlots;
  q32 block = 0;
  // Sizes are tried from the largest down. Growing 10 slots by 10 to 100 tries 110, 85, 60 and 35.
  // The bound keeps the byte size within 32 bits.
  for (; dataSlots >= least && block == 0; dataSlots -= step)
    if (dataSlots < 0x3FFFFFFF) block = allocOldData(blockSlotsFor(memUIndex(dataSlots)), true);
  if (block) {
    // The loop takes off one more step after a successful allocation, so it is put back to get the
    // size that was allocated.
    dataSlots += step;
  } else {
    // The steps can jump over the smallest acceptable size, 20 in that example, so it gets a try
    // of its own.
    dataSlots = least;
    if (dataSlots >= 0x3FFFFFFF) return 0;
    block = allocOldData(blockSlotsFor(memUIndex(dataSlots)), true);
    if (block == 0) return 0;
  }
  memUIndex newSlots = memUIndex(dataSlots);
  bool isLong = newSlots * 4 > maxSizeInHeader;
  q32 newBody = block + (isLong ? 4 : 0);
  q32 *to = wordAt(newBody);
  // The copy must precede the freeing below, after which the old words may be reused.
  if (oldBodySlots) std::copy_n(wordAt(body), oldBodySlots, to);
  // Pointer slots must hold valid oops as soon as the object is seen, so they get nil; byte bodies
  // get zeros.
  q32 fill = entHasPtrs(objOop) ? nilOop() : 0;
  std::fill(to + oldBodySlots, to + newSlots, fill);
  // A long body's block begins one word earlier, at its size word.
  q32 oldBlock = body - (code >= longCode ? 4 : 0);
  if (oldData && body)
    freeOldData(oldBlock, oldDataSlots);
  else if (permData)
    recyclePermData(objOop, oldBlock, oldDataSlots);
  // The pointer is set first because setBodySize writes a long body's count through it; the other
  // order would write into the freed block.
  entPtr(objOop) = newBody;
  setBodySize(objOop, newSlots * 4);
  return newSlots - oldBodySlots;
}

// The body stays where it is and loses slots at its end. Perm bodies, empty bodies and those in
// large, fixed or handle space are left alone.
memUIndex shrinkOldObject(oop obj, memUIndex maxRemovableSlots, memUIndex minRemovableSlots) {
  vmAssert(minRemovableSlots <= maxRemovableSlots);
  if (minRemovableSlots > maxRemovableSlots) return 0;
  q32 code = entSizeCode(obj), body = entPtr(obj);
  if (code >= largeCode || body < oldPermSpaceBoundary || body == 0) return 0;
  memUIndex oldDataSlots = (entByteSize(obj) + 3) / 4;
  if (oldDataSlots < minRemovableSlots) return 0;
  memUIndex excess = std::min(oldDataSlots, maxRemovableSlots);
  q32 newBytes = (oldDataSlots - excess) * 4;
  bool wasLong = code == longCode;
  if (excess) freeOldData(body + newBytes, excess);
  // A body that stops being long gives up its size word as well. Cutting 200 of 600 slots leaves
  // 1600 bytes, so 200 slots and this one word are freed, yet the answer is 200.
  if (wasLong && newBytes <= maxSizeInHeader) freeOldData(body - 4, 1);
  // An empty body has no block left, so its pointer must become zero.
  if (newBytes == 0) {
    setSizeCode(obj, 0);
    entPtr(obj) = 0;
  } else {
    setBodySize(obj, newBytes);
  }
  return excess;
}

bool growOldSpace(memIndex extraSlotsWanted) {
  if (extraSlotsWanted <= 0) return true;
  writeBackOldSpace();
  // The segment's own header takes part of the memory, so its slots are added to the request.
  memUIndex extraSlotsNeeded = memUIndex(extraSlotsWanted) + slotsInOldSpaceSegStruct;
  bool mapped = false;
  memUIndex slotsAllocated = 0;
  q32 seg = allocateOldSpaceSegment(extraSlotsNeeded, true, &mapped, &slotsAllocated);
  if (seg == 0) return false;
  if (ulonglong(extraSlotsNeeded) * 4 > maxContiguousFreeBytesInOldSpace)
    maxContiguousFreeBytesInOldSpace = extraSlotsNeeded * 4;
  if (seg + slotsAllocated * 4 > maxSpacePtr) maxSpacePtr = seg + slotsAllocated * 4;
  initOldSpaceSegment(seg, slotsAllocated, mapped);
  reloadOldSpace();
  return true;
}

ulonglong oldSpaceLimitBytes = ~0ull;

bool growOldSpaceWithinLimit(ulonglong bytes) {
  // Testing the request alone first refuses an oversized one before it enters the sum.
  if (bytes > oldSpaceLimitBytes || ulonglong(slotsInOldSpace()) * 4 + bytes > oldSpaceLimitBytes) return false;
  // Bytes are rounded up to whole slots, so 5 bytes ask for 2.
  return growOldSpace(memIndex((bytes + 3) / 4));
}

// A segment is unlinked and counted only once its memory is really gone.
// Memory that lies in the heap block (the image's own segment) was never
// mapped on its own and is never freeable; the first segment is passed over
// even when it was, so that old space never loses its head.
memUIndex shrinkOldSpace(memUIndex slotsRequested) {
  writeBackOldSpace();
  memUIndex minFree = std::max(osReserveSlots, minKeptFreeSlots);
  q32 keep = 0;
  // A segment that holds objects and has enough room is preferred as the one to keep, since it
  // could not be given back anyway.
  for (q32 s = oldSpaceSegs.firstSeg; s && !keep; s = segAt(s)->nextSeg)
    if (!segIsFreeable(*segAt(s)) && segFreeSlots(*segAt(s)) >= memIndex(minFree)) keep = s;
  if (!keep) {
    // Otherwise the smallest segment with enough room is kept, which leaves the larger ones to
    // give back.
    memIndex keepFree = 0;
    for (q32 s = oldSpaceSegs.firstSeg; s; s = segAt(s)->nextSeg) {
      memIndex f = segFreeSlots(*segAt(s));
      if (f >= memIndex(minFree) && (keep == 0 || f < keepFree)) keep = s, keepFree = f;
    }
  }
  if (!keep) return 0;
  // The current segment may be about to go, so allocation is moved to the first one, which stays.
  oldSpaceSegs.currentSeg = oldSpaceSegs.firstSeg;
  reloadOldSpace();
  memUIndex given = 0;
  q32 s = segAt(oldSpaceSegs.firstSeg)->nextSeg;
  // Whole segments are given back, so the total can exceed the request.
  while (s && given < slotsRequested) {
    // The header lies inside the segment, so it is copied before lessMemory takes that memory
    // away.
    oldSpaceSegment h = *segAt(s);
    q32 next = h.nextSeg;
    if (s != keep && segIsFreeable(h)) {
      memUIndex usable = segUsableSlots(h);
      if (lessMemory(s, (usable + slotsInOldSpaceSegStruct) * 4, true)) {
        segAt(h.prevSeg)->nextSeg = next;
        if (next)
          segAt(next)->prevSeg = h.prevSeg;
        else
          oldSpaceSegs.lastSeg = h.prevSeg;
        given += usable;
      }
    }
    s = next;
  }
  // The first segment's successor may have been unlinked, so the link in oldSpace is refreshed.
  oldSpace.nextSeg = segAt(oldSpaceSegs.currentSeg)->nextSeg;
  memUIndex largest = 0;
  for (q32 t = oldSpaceSegs.firstSeg; t; t = segHeader(t)->nextSeg)
    largest = std::max(largest, segUsableSlots(*segHeader(t)) * 4);
  maxContiguousFreeBytesInOldSpace = largest;
  q32 lastEnd = segHeader(oldSpaceSegs.lastSeg)->firstOtEntry + bytesInOtEntry;
  if (lastEnd > maxSpacePtr) maxSpacePtr = lastEnd;
  return given;
}

void absorbPermSpace() {
  if (!permSpaceExists || permSpaceAbsorbed) return;
  writeBackOldSpace();
  // The header is laid into the words just below perm's first slot.
  q32 hdr = permSpace.firstSlot - slotsInOldSpaceSegStruct * 4;
  vmAssert(hdr < oldSpaceSegs.firstSeg);
  // Clearing the header leaves prevSeg zero, as the list head needs, and memoryWasMapped false, so
  // segIsFreeable rejects this segment.
  oldSpaceSegment *seg = segAt(hdr);
  *seg = {};
  seg->firstSlot = permSpace.firstSlot;
  seg->firstFreeSlot = permSpace.firstFreeSlot;
  seg->firstFreeOtEntry = seg->newFirstFreeOtEntry = permSpace.firstFreeOtEntry;
  seg->firstOtEntry = permSpace.firstOtEntry;
  seg->firstUnavailableSlot = permSpace.firstFreeSlot;
  seg->nextSeg = oldSpaceSegs.firstSeg;
  segAt(oldSpaceSegs.firstSeg)->prevSeg = hdr;
  oldSpaceSegs.firstSeg = hdr;
  // From here address tests take perm objects for old ones.
  oldPermSpaceBoundary = permSpace.firstSlot;
  nilPermSpacePtrs(permSpace.firstSlot);
  reloadOldSpace();
  permSpaceAbsorbed = true;
}

void restorePermSpace() {
  if (!permSpaceExists || !permSpaceAbsorbed) return;
  writeBackOldSpace();
  q32 permSeg = oldSpaceSegs.firstSeg;
  // The current segment must not be the one about to leave the list.
  vmAssert(oldSpaceSegs.currentSeg != oldSpaceSegs.firstSeg);
  vmAssert(oldSpaceSegs.currentSeg != permSeg);
  oldSpaceSegment *seg = segAt(permSeg);
  oldSpaceSegs.firstSeg = seg->nextSeg;
  segAt(oldSpaceSegs.firstSeg)->prevSeg = 0;
  // The bounds are copied back because they may have changed while the segment served as old
  // space.
  permSpace.firstSlot = seg->firstSlot;
  permSpace.firstFreeSlot = seg->firstFreeSlot;
  permSpace.firstOtEntry = seg->firstOtEntry;
  permSpace.firstFreeOtEntry = seg->firstFreeOtEntry;
  // The boundary returns to the address just past perm's highest entry.
  oldPermSpaceBoundary = permSpace.firstOtEntry + bytesInOtEntry;
  reloadOldSpace();
  permSpaceAbsorbed = false;
}

void absorbPermFreeList() {
  writeBackOldSpace();
  for (q32 block = permSpaceSegs.firstThreadedData; block;) {
    // The low bit of the link marks a block of one slot, which has no second word for a size:
    // 0x5001 means one slot, with the next block at 0x5000. Link and size are read before the
    // block is freed, since its words may then be reused.
    q32 link = wordAt(block)[0];
    memUIndex size = (link & 1) ? 1 : wordAt(block)[1];
    freeOldData(block, size);
    block = link & ~q32(1);
  }
  permSpaceSegs.firstThreadedData = 0;
  reloadOldSpace();
}
