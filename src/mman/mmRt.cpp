// The remembered table: registration, growth and shrinking, the collectors'
// maintenance (compaction, pointer update, sweep), binding at load,
// preparation for a snapshot and the checkers.  Every operation keeps the
// flag and the listing in step: the flag is set exactly when the object is
// an entry.  At load every old and perm entry arrives with its flags
// cleared (the loader clears them), and binding sets them again for exactly
// the listed objects, dropping duplicates.
#include "mman/mmRt.h"

#include "mman/mmCompact.h"
#include "mman/mmFinal.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldGrow.h"
#include "mman/mmOldRt.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRelocate.h"
#include "mman/mmVerify.h"
#include "plat/lnxArena.h"
#include "stack/flavour.h"
#include "stack/requests.h"

#include <cstring>

rememberedTable rt;
oop rtOop;
bool tenureToShrinkRememberedTable;
bool beExhaustive;

namespace {

constexpr memUIndex rtGrowSlots = 5000;
constexpr memUIndex rtMaxFreeSlots = 5000;
constexpr q32 rtNeverShrunkBytes = 1024;

inline oop *rtWord(q32 p) { return hostPtrTo<oop>(p); }

q32 bodyBoundary(oop o) { return objDataPtr(o) + ((objDataSize(o) + 3) & ~q32(3)); }

// Slots of the table's body; from the bounds, which a test heap sets
// without a table object.
memUIndex rtBodySlots() { return (rt.boundary - rt.firstSlot) / 4; }

// Points the table at the body of rtOop again, keeping the used count and
// the weak prefix's length, then applies the warning rule.
void rebindRtPtrs() {
  q32 used = rt.firstFreeSlot - rt.firstSlot;
  q32 weak = rt.firstStrongSlot - rt.firstSlot;
  bool hasWeakPrefix = rt.firstStrongSlot != 0;
  rt.firstSlot = objDataPtr(rtOop);
  rt.firstFreeSlot = rt.firstSlot + used;
  rt.boundary = bodyBoundary(rtOop);
  rt.firstStrongSlot = hasWeakPrefix ? rt.firstSlot + weak : 0;
  setRtWarningThreshold();
}

// A failed growth leaves the table as it was.  Without a table object
// (bounds only) there is nothing to grow.
void growRt() {
  if (rtOop == nonOop) return;
  if (growOldObject(rtOop, rtGrowSlots, 1) == 0) return;
  rebindRtPtrs();
}

}  // namespace

void setRtWarningThreshold() {
  rt.warningThreshold = rt.boundary - 10 * 4;
  if (rt.firstFreeSlot + (rtBodySlots() / 10) * 4 >= rt.warningThreshold) rt.warningThreshold = rt.boundary;
}

bool registerInRt(oop ooop) {
  if (objInRt(ooop)) return true;
  if (rt.boundary == 0) return false;  // no table bound yet: a damaged image stores too early
  if (rt.firstFreeSlot >= rt.warningThreshold) {
    rt.warningThreshold = rt.boundary;
    if (rtBodySlots() > (pastSpace.boundary - pastSpace.firstSlot) / 4) {
      if (!scavengeInProgress) setRequest(scavengeRequest);
      tenureToShrinkRememberedTable = true;
    }
    if (rt.firstFreeSlot >= rt.boundary) {
      growRt();
      if (rt.firstFreeSlot >= rt.boundary) return false;
    }
  }
  *rtWord(rt.firstFreeSlot) = ooop;
  rt.firstFreeSlot += 4;
  objSetMiscBits(ooop, inRtBit);
  return true;
}

void canonicalizeRt() {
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
  q32 kept = rt.firstSlot;
  for (q32 p = rt.firstSlot; p < rt.boundary; p += 4) {
    oop w = *rtWord(p);
    if (w == 0) break;
    if (byteSwapRequired) w = __builtin_bswap32(w);
    w = relocatedOop(w);
    if (relocationFailed() || !oopIsObj(w) || objIsNew(w)) return false;
    if (objInRt(w)) continue;  // listed twice: keep one
    if (permSpaceUnitialized && objIsPerm(w) && !objInOldRt(w)) {
      bool aborted = false;
      initPermObjIfNotSystemObj(w, &aborted);
    }
    objSetMiscBits(w, inRtBit);
    *rtWord(kept) = w;
    kept += 4;
  }
  rt.firstFreeSlot = kept;
  canonicalizeRt();
  setRtWarningThreshold();
  return true;
}

int objReallyInRt(oop ooop) {
  for (q32 p = rt.firstSlot; p < rt.firstFreeSlot; p += 4)
    if (*rtWord(p) == ooop) return int((p - rt.firstSlot) / 4 + 1);
  return 0;
}

void resetRememberedTables() {
  rt = {};
  rtOop = 0;
  oldRtOop = 0;
  tenureToShrinkRememberedTable = false;
}

void compactRt() {
  vmAssert(rt.firstStrongSlot == 0);
  for (q32 p = rt.firstSlot; p < rt.firstFreeSlot;) {
    oop o = *rtWord(p);
    if (objIsMarked(o)) {
      p += 4;
      continue;
    }
    objClearMiscBits(o, inRtBit);
    rt.firstFreeSlot -= 4;
    *rtWord(p) = *rtWord(rt.firstFreeSlot);
  }
  setRtWarningThreshold();
}

void shrinkRt() {
  if (rtOop != nonOop && objDataSize(rtOop) > rtNeverShrunkBytes) {
    memUIndex freeSlots = (rt.boundary - rt.firstFreeSlot) / 4;
    if (freeSlots > rtMaxFreeSlots) {
      memUIndex excess = freeSlots - rtMaxFreeSlots;
      if (shrinkOldObject(rtOop, excess, excess) == excess) rebindRtPtrs();
    }
  }
  rt.firstStrongSlot = 0;
}

// A table bound by bounds only (test heaps) has no object to follow.
void updateRtPtrs(bool otWasCompacted) {
  if (rtOop == nonOop) return;
  if (otWasCompacted) rtOop = sysOop(rtOopX);
  rebindRtPtrs();
}

void sweepRt() {
  for (q32 p = rt.firstSlot; p < rt.firstFreeSlot; p += 4) updateOopAfterOtCompFunc(rtWord(p));
}

// ---- Checkers ------------------------------------------------------------------

namespace {

inline bool isNewReferent(oop v) { return oopIsObj(v) && objIsNew(v); }

// The bounds agree with the table object (when there is one) and hold the
// entries.
bool rtPtrsOk() {
  if (rtOop != nonOop) {
    CHECK_OK(oopIsObj(rtOop) && !objIsNew(rtOop));
    CHECK_OK(!objHasPtrs(rtOop) && !objDataInTaggedSpace(rtOop));
    CHECK_OK(rt.firstSlot == objDataPtr(rtOop));
    CHECK_OK(rt.boundary == bodyBoundary(rtOop));
    CHECK_OK(objDataInOldSpace(rtOop) || (objDataPtr(rtOop) >= oldNewSpaceBoundary &&
                                          objDataPtr(rtOop) < oldPermSpaceBoundary));
  }
  CHECK_OK(rt.firstSlot <= rt.firstFreeSlot && rt.firstFreeSlot <= rt.boundary);
  CHECK_OK(((rt.firstFreeSlot - rt.firstSlot) & 3) == 0);
  return true;
}

// An entry names a live old or perm object that carries its flag and is
// listed only here ([p] is its word).
bool rtEntryOk(q32 p) {
  oop e = *rtWord(p);
  CHECK_OK(oopIsObj(e) && !objIsNew(e));
  CHECK_OK(!dummyObj(e));
  CHECK_OK(objInRt(e));
  CHECK_OK(objReallyInRt(e) == int((p - rt.firstSlot) / 4 + 1));
  return true;
}

// Whether [v], a new referent of the entry at index [x], may be where it is
// at phase [look].  Before and after a scavenge it is an unforwarded object
// of eden or past space; during one, an entry already scanned (and outside
// the weak prefix of an ordinary scavenge) refers into future space only.
bool newReferentOk(oop v, rtLooks look, memIndex x, memIndex weakEntries, memIndex rtFirstUnscavengedX) {
  bool mid = look == rtLooksOkMidScavenge || look == rtLooksOkMidSpecialScavenge;
  if (!mid) {
    if (!(objInEden(v) || objInPastSpace(v))) return vmFailHere("objInEden(referent) || objInPastSpace(referent)");
    if (objIsForwarded(v)) return vmFailHere("!objIsForwarded(referent)");
  } else if (x >= rtFirstUnscavengedX || x < weakEntries) {
    if (!(objInEden(v) || objInPastSpace(v) || objInFutureSpace(v)))
      return vmFailHere("objInEden(referent) || objInPastSpace(referent) || objInFutureSpace(referent)");
  } else if (!objInFutureSpace(v)) {
    return vmFailHere("objInFutureSpace(referent)");
  }
  if (!objIsForwarded(v) && (objMisc(v) & refCountMask) != 0)
    return vmFailHere("(objMisc(referent) & refCountMask) == 0");
  return true;
}

// The class word and the pointer slots of [e]; answers whether one of them
// is a new referent, through [refersToNew].
bool referentsOk(oop e, rtLooks look, memIndex x, memIndex weakEntries, memIndex rtFirstUnscavengedX,
                 bool &refersToNew) {
  refersToNew = false;
  oop cls = objClassTag(e);
  if (!classTagIsIndex(cls) && isNewReferent(cls)) {
    refersToNew = true;
    if (!newReferentOk(cls, look, x, weakEntries, rtFirstUnscavengedX)) return false;
  }
  if (!objHasPtrs(e)) return true;
  for (q32 i = 0, n = objOopDataSlots(e); i < n; i++) {
    oop v = objSlot(e, i);
    if (!isNewReferent(v)) continue;
    refersToNew = true;
    if (!newReferentOk(v, look, x, weakEntries, rtFirstUnscavengedX)) return false;
  }
  return true;
}

// The finalization queue and semaphore stay listed without new referents.
bool exemptFromNewRefs(oop e) {
  if (sysOopRegistry == 0) return false;
  oopInt slots = sysOopRegistrySlots();
  if (finalQueueOopX < slots && e == sysOop(finalQueueOopX)) return true;
  return finalSemaphoreX >= 0 && finalSemaphoreX < slots && e == sysOop(finalSemaphoreX);
}

}  // namespace

bool rtOk(bool objsShouldBeUnmarked) {
  if constexpr (!checksBuilt) return true;
  if (rtOop == nonOop && rt.boundary == 0) return true;  // nothing bound
  CHECK_OK(rtPtrsOk());
  for (q32 p = rt.firstSlot; p < rt.firstFreeSlot; p += 4) {
    CHECK_OK(rtEntryOk(p));
    oop e = *rtWord(p);
    if (objIsPerm(e)) {
      CHECK_OK(permSpaceObjOk(e));
    } else {
      CHECK_OK(oldSpaceObjOk(e, false));
      if (objsShouldBeUnmarked) CHECK_OK(!objIsMarked(e));
    }
  }
  return true;
}

bool rtLooksOk(rtLooks rtLook, memIndex rtFirstUnscavengedX) {
  if constexpr (!checksBuilt) return true;
  CHECK_OK(rtLook >= rtLooksOkPreScavenge && rtLook <= rtLooksOkPostSpecialScavenge);
  if (rtOop == nonOop && rt.boundary == 0) return true;
  CHECK_OK(rtPtrsOk());
  memIndex weakEntries = 0;
  if (rtLook == rtLooksOkMidScavenge) {
    if (rt.firstStrongSlot != 0) {
      CHECK_OK(rt.firstSlot <= rt.firstStrongSlot && rt.firstStrongSlot <= rt.firstFreeSlot);
      weakEntries = memIndex((rt.firstStrongSlot - rt.firstSlot) / 4);
    }
    CHECK_OK(checkWeakObjsInRt());
  }
  memIndex x = 0;
  for (q32 p = rt.firstSlot; p < rt.firstFreeSlot; p += 4, x++) {
    CHECK_OK(rtEntryOk(p));
    oop e = *rtWord(p);
    bool refersToNew = false;
    CHECK_OK(referentsOk(e, rtLook, x, weakEntries, rtFirstUnscavengedX, refersToNew));
    if (rtLook == rtLooksOkPostScavenge && !exemptFromNewRefs(e)) CHECK_OK(refersToNew);
  }
  return true;
}

oop *offendingGCSSpecialEntryInRt() {
  if constexpr (!checksBuilt) return nullptr;
  if (rt.firstStrongSlot == 0) return nullptr;
  for (q32 p = rt.firstSlot; p < rt.firstFreeSlot; p += 4) {
    oop e = *rtWord(p);
    bool hasKey = objIsEphemeron(e) && objHasPtrs(e) && objDataSize(e) >= 4;
    oop key = hasKey ? objSlot(e, 0) : nonOop;
    if (p < rt.firstStrongSlot) {
      if (objIsWeak(e)) continue;
      if (hasKey && isNewReferent(key)) continue;
      return rtWord(p);
    }
    if (objIsWeak(e)) return rtWord(p);
    if (objIsEphemeron(e) && !(hasKey && (oopIsImm(key) || !objIsNew(key) || objInFutureSpace(key))))
      return rtWord(p);
  }
  return nullptr;
}

bool checkWeakObjsInRt() {
  if constexpr (!checksBuilt) return true;
  if (!scavengeInProgress) return true;
  CHECK_OK(offendingGCSSpecialEntryInRt() == nullptr);
  return true;
}

bool checkObjsInRt() {
  if constexpr (!checksBuilt) return true;
  bool ok = true;
  for (q32 p = rt.firstSlot; p < rt.firstFreeSlot; p += 4) {
    oop e = *rtWord(p);
    if (!objHasPtrs(e)) continue;
    for (q32 i = 0, n = objOopDataSlots(e); i < n; i++) {
      oop v = objSlot(e, i);
      if (!isNewReferent(v) || objInFutureSpace(v)) continue;
      vmFailHere("oopIsImm(referent) || !objIsNew(referent) || objInFutureSpace(referent)");
      ok = false;
      if (!beExhaustive) return false;
    }
  }
  return ok;
}
