// The remembered table: registration, growth, binding at load and
// preparation for a snapshot.  Registration keeps the
// flag and the listing in step: the flag is set exactly when the object is
// an entry.  At load every old and perm entry arrives with its flags
// cleared (the loader clears them), and binding sets them again for exactly
// the listed objects, dropping duplicates.
#include "mman/mmRt.h"

#include "mman/mmOldRt.h"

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

rememberedTable rt;
oop rtOop;
bool tenureToShrinkRememberedTable;

namespace {

constexpr q32 rtGrowSlots = 5000;

q32 bodyBoundary(oop o) { return objDataPtr(o) + ((objDataSize(o) + 3) & ~q32(3)); }

void growRt() {
  memIndex used = memIndex(rt.firstFreeSlot - rt.firstSlot) / 4;
  memIndex weak = rt.firstStrongSlot ? memIndex(rt.firstStrongSlot - rt.firstSlot) / 4 : -1;
  if (growOldObject(rtOop, rtGrowSlots, 1) == 0) return;
  rt.firstSlot = objDataPtr(rtOop);
  rt.firstFreeSlot = rt.firstSlot + q32(used) * 4;
  rt.boundary = bodyBoundary(rtOop);
  if (weak >= 0) rt.firstStrongSlot = rt.firstSlot + q32(weak) * 4;
  setRtWarningThreshold();
}

}  // namespace

void setRtWarningThreshold() {
  rt.warningThreshold = rt.boundary - 10 * 4;
  q32 capacity = (rt.boundary - rt.firstSlot) / 4;
  if (rt.firstFreeSlot + (capacity / 10) * 4 >= rt.warningThreshold) rt.warningThreshold = rt.boundary;
}

bool registerInRt(oop ooop) {
  if (objInRt(ooop)) return true;
  if (rt.boundary == 0) return false;  // no table bound yet: a damaged image stores too early
  if (rt.firstFreeSlot >= rt.warningThreshold) {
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
    oop w = *hostPtrTo<oop>(p);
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
    *hostPtrTo<oop>(kept) = w;
    kept += 4;
  }
  rt.firstFreeSlot = kept;
  canonicalizeRt();
  setRtWarningThreshold();
  return true;
}

int objReallyInRt(oop ooop) {
  for (q32 p = rt.firstSlot; p < rt.firstFreeSlot; p += 4)
    if (*hostPtrTo<oop>(p) == ooop) return int((p - rt.firstSlot) / 4 + 1);
  return 0;
}

void resetRememberedTables() {
  rt = {};
  rtOop = 0;
  oldRtOop = 0;
  tenureToShrinkRememberedTable = false;
}

void updateRtPtrs(bool) {}
