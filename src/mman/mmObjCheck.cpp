// Object checkers.  Liveness follows each space's own bookkeeping: the
// allocated part of the new-space areas and the used part of each object
// table (which grows downward from a segment's end).
#include "mman/mmObjCheck.h"

#include "mman/mmFixedSpace.h"
#include "mman/mmIncMark.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmVerify.h"
#include "plat/lnxArena.h"
#include "stack/flavour.h"

// The object rules are reported only while assertions are on, as vmAssert
// reports.
#define CHECK_RULE(c, text) CHECK_OK_TEXT(c, text, reportWhileAsserting)

// Only the tag and the address range are tested, so an oop that passes may still name a free
// entry. objIsAlive asks this first and then consults the bookkeeping of the space the address
// falls in.
bool couldBeObj(oop ooop) {
  return (ooop & 3) == 0 && ooop >= newSpaceLowerBound && !(ooop >= startOfStackZone && ooop < endOfStackZone);
}

// The range is half-open, so an area whose two bounds are equal contains nothing.
static bool inArea(oop o, q32 first, q32 firstFree) { return o >= first && o < firstFree; }

// Future space counts here whether or not a scavenge runs, whereas objIsAlive accepts it only
// during one.
bool probablyObj(oop ooop) {
  if ((ooop & 3) != 0) return false;
  return inArea(ooop, eden.firstSlot, eden.firstFreeSlot) || inArea(ooop, pastSpace.firstSlot, pastSpace.firstFreeSlot) ||
         inArea(ooop, futureSpace.firstSlot, futureSpace.firstFreeSlot) || addressInAnyOt(ooop) != 0;
}

// The entry lies in the used part of [seg]'s object table.
static bool oteIsAliveInSeg(oop o, const oldSpaceSegment &seg) {
  // With firstOtEntry 1200 and firstFreeOtEntry 1176 the used entries are 1200 and 1188; 1176
  // itself is still free.
  return o > seg.firstFreeOtEntry && o <= seg.firstOtEntry;
}
// Call this only after oteIsAliveInSeg: for an oop above the top entry the unsigned difference
// would wrap, and 2^32 is no multiple of 12.
static bool oteIsAlignedInSeg(oop o, const oldSpaceSegment &seg) { return (seg.firstOtEntry - o) % 12 == 0; }

bool objIsAlive(oop ooop) {
  if constexpr (!checksBuilt) return true;
  if (oopIsImm(ooop)) return true;
  CHECK_RULE(couldBeObj(ooop), "couldBeObj(ooop)");
  if (ooop < oldNewSpaceBoundary) {
    bool alive = inArea(ooop, eden.firstSlot, eden.firstFreeSlot) ||
                 inArea(ooop, pastSpace.firstSlot, pastSpace.firstFreeSlot) ||
                 (scavengeInProgress && inArea(ooop, futureSpace.firstSlot, futureSpace.firstFreeSlot));
    CHECK_RULE(alive, "objIsAlive in newSpace");
    return true;
  }
  if (ooop < oldPermSpaceBoundary) {
    if (!oteIsAliveInSeg(ooop, permSpace)) return vmFailHere("objIsAlive in permSpace", reportWhileAsserting);
    if (dassertsOn) CHECK_RULE(oteIsAlignedInSeg(ooop, permSpace), "oteIsAlignedInSeg(ooop, permSpace)");
    return true;
  }
  // While perm space is absorbed, oldPermSpaceBoundary lies at its first slot, so perm entries
  // reach this loop and are found through the first segment.
  for (q32 seg = oldSpaceSegs.firstSeg; seg != 0; seg = segAt(seg)->nextSeg) {
    const oldSpaceSegment &s = *segHeader(seg);
    if (!oteIsAliveInSeg(ooop, s)) continue;
    if (dassertsOn) CHECK_RULE(oteIsAlignedInSeg(ooop, s), "oteIsAlignedInSeg(ooop, *segPtr)");
    return true;
  }
  return vmFailHere("objIsAlive", reportWhileAsserting);
}

bool objOk(oop obj) {
  if constexpr (!checksBuilt) return true;
  if (oopIsImm(obj)) {
    CHECK_RULE(oopIsInt(obj) || oopIsChar(obj), "oopIsInt(obj) || oopIsChar(obj)");
    return true;
  }
  // Liveness comes before the space checkers, and a failure has already been reported by
  // objIsAlive.
  if (!objIsAlive(obj)) return false;
  if (objIsNew(obj)) return newSpaceObjOk(obj);
  if (objIsPerm(obj)) return permSpaceObjOk(obj);
  return oldSpaceObjOk(obj, true);
}

// The object may be excused from the marking invariant.
static bool excusedFromMarking(oop objOop, oop field, q32 wordIndex) {
  if (field == objBeingIncMarked) return true;
  // Weak slots follow the fixed fields and do not keep their referents alive. With two fixed
  // fields, words 0 and 1 must still be marked and word 2 onward need not be.
  if (objIsWeak(objOop) && wordIndex >= classFixedFields(objClass(objOop))) return true;
  if (objIsEphemeron(objOop) && oopOnIncEphemeronStack(objOop)) return true;
  oop first = objOopDataSlots(objOop) ? objSlot(objOop, 0) : nonOop;
  if (oopIsObj(first) && !objIsMarked(first)) return true;
  // An owner still on the mark stack has its fields traced later, so an unmarked referent is no
  // fault yet.
  return oopOnIncMarkStack(objOop);
}

bool objDataOkShouldBeMarked(oop objOop, bool referentsShouldBeMarked) {
  if constexpr (!checksBuilt) return true;
  bool request = referentsShouldBeMarked && incGCIsMarking() && objIsMarked(objOop);
  oop cls = objClassTag(objOop);
  // A tag with the low bit set is an index, not an oop, so there is no class object to check
  // through it.
  if (request && !classTagIsIndex(cls)) {
    CHECK_RULE(objIsAlive(cls), "objIsAlive(dataOop)");
    if (objIsNew(cls)) CHECK_RULE(objInRt(objOop), "objInRt(objOop)");
    else if (!objIsMarked(cls)) {
      if (oopOnIncMarkStack(objOop)) request = false;
      else return vmFailHere("!objIsMarked(objClass(objOop))", reportWhileAsserting);
    }
  }
  if (!objHasPtrs(objOop)) return true;
  const oop *fields = objOopPtr(objOop);
  for (q32 i = 0, n = objDataSize(objOop) / 4; i < n; ++i) {
    oop v = fields[i];
    if (oopIsImm(v)) continue;
    CHECK_RULE(objIsAlive(v), "objIsAlive(dataOop)");
    if (objIsNew(v)) {
      // A scavenge finds old-to-new references through the remembered table, so an owner outside
      // new space must be listed there.
      CHECK_RULE(objIsNew(objOop) || objInRt(objOop), "objInRt(objOop)");
      continue;
    }
    // A classless old or perm entry is free: the reference would name
    // whatever object takes the entry next.
    CHECK_RULE(!dummyObj(v), "!dummyObj(dataOop)");
    if (!request || objIsMarked(v)) continue;
    // One excuse ends the marking test for the remaining fields, but their liveness and
    // remembered-table tests go on.
    if (excusedFromMarking(objOop, v, i)) request = false;
    else return vmFailHere("objIsMarked(dataOop)", reportWhileAsserting);
  }
  return true;
}

bool objDataOk(oop o) {
  // The old test is needed because the mark bit, bit 29, lies within refCountMask, which the
  // scavenger borrows in new objects.
  bool request = objIsOld(o) && objIsMarked(o) && incGCIsMarking();
  return objDataOkShouldBeMarked(o, request);
}

bool objectMemoryOk(bool fullSearch) {
  if constexpr (!checksBuilt) return true;
  bool (*const checks[])(bool) = {permSpaceOk, oldSpaceOk, largeSpaceOk, fixedSpaceOk, newSpaceOk};
  bool ok = true;
  for (auto check : checks) {
    // The checker is called on the left of the &&, so a full search still runs it after an earlier
    // failure.
    ok = check(fullSearch) && ok;
    if (!ok && !fullSearch) return false;
  }
  return ok;
}
