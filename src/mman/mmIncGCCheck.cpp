// The check-marking verifier of the incremental collector: at the end of
// marking it recomputes, from the same roots and independently of the
// collector's own marks, which old objects are reachable, and compares.
// Check marks live in the check map: the bit of an object-table entry's
// address is its check mark, the bit of its class word (entry + 4) says it
// is check-marked but not yet scanned.  The list of objects to scan lies
// over the empty past space; when it fills, objects keep only their
// not-yet-scanned bit and a walk of old space in address order picks them
// up, as the global collector's rescan does.
#include "mman/mmIncGC.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldGrow.h"
#include "mman/mmOldRt.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOopStack.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmTypes.h"
#include "mman/mmVerify.h"
#include "plat/lnxArena.h"
#include "stack/flavour.h"
#include "stack/frameEnum.h"

#include <algorithm>

contiguousSpace checkMarkList;
bool checkMarkListOverflow = false;
q32 checkMarkListSlotsLimit = maxOopUInt;

namespace {

// The old object whose references a rescan walk is scanning, else 0.
oop checkRescanPosition = 0;

q32 &listWord(q32 address) { return *hostPtrTo<q32>(address); }

bool isCheckMarked(oop o) { return isCheckMapBitSet(o) != 0; }
bool awaitsCheckScan(oop o) { return isCheckMapBitSet(o + 4) != 0; }

void pushCheckMarkList(oop o) {
  if (checkMarkList.firstFreeSlot < checkMarkList.boundary) {
    listWord(checkMarkList.firstFreeSlot) = o;
    checkMarkList.firstFreeSlot += 4;
    return;
  }
  setCheckMapBit(o + 4);
  checkMarkListOverflow = true;
}

bool checkMarkListIsEmpty() { return checkMarkList.firstFreeSlot == checkMarkList.firstSlot; }

oop popCheckMarkList() {
  checkMarkList.firstFreeSlot -= 4;
  return listWord(checkMarkList.firstFreeSlot);
}

void layOutCheckMarkList() {
  q32 end = pastSpace.boundary;
  if (checkMarkListSlotsLimit != maxOopUInt)
    end = std::min(end, pastSpace.firstSlot + 4 * checkMarkListSlotsLimit);
  checkMarkList = {pastSpace.firstSlot, pastSpace.firstSlot, end};
  checkMarkListOverflow = false;
}

template <class Visit> void forEachOldEntry(Visit visit) {
  writeBackOldSpace();
  for (q32 s = oldSpaceSegs.firstSeg; s; s = segAt(s)->nextSeg)
    for (oop e = segAt(s)->firstFreeOtEntry + 12; e <= segAt(s)->firstOtEntry; e += 12) visit(e);
}

void drainCheckMarkList() {
  while (!checkMarkListIsEmpty()) checkMarkObjRefs(popCheckMarkList());
}

}  // namespace

void checkMarkObjFunc(oop obj) {
  if (!oopIsObj(obj) || isCheckMarked(obj)) return;
  setCheckMapBit(obj);
  if (checkRescanPosition != 0 && obj > checkRescanPosition && objIsOld(obj))
    setCheckMapBit(obj + 4);  // the walk reaches it later
  else
    pushCheckMarkList(obj);
}

void addToCheckMarkListFunc(oop objOop) { pushCheckMarkList(objOop); }

// The class and the strong words: a weak object's weak part is not
// followed, an ephemeron is followed like any object.
void checkMarkObjRefs(oop objOop) {
  checkMarkObjFunc(objClassTag(objOop));
  if (!objHasPtrs(objOop)) return;
  q32 n = objIsWeak(objOop) ? firstWeakSlot(objOop) : objOopDataSlots(objOop);
  for (q32 i = 0; i < n; i++) checkMarkObjFunc(objSlot(objOop, i));
}

bool checkMarkObjRefsIfPerm(oop obj, bool *) {
  if (oopIsObj(obj) && objIsPerm(obj)) checkMarkObjRefs(obj);
  return true;
}

void scanCheckMarkedButNotScannedObjects() {
  while (!checkMarkListIsEmpty()) setCheckMapBit(popCheckMarkList() + 4);
  checkMarkListOverflow = false;
  forEachOldEntry([](oop e) {
    if (!awaitsCheckScan(e)) return;
    clearCheckMapBit(e + 4);
    checkRescanPosition = e;
    checkMarkObjRefs(e);
    checkRescanPosition = 0;
  });
}

void uncheckMarkAllNonPermOldObjects() {
  forEachOldEntry([](oop e) {
    clearCheckMapBit(e);
    clearCheckMapBit(e + 4);
  });
  if (permSpaceAbsorbed) return;
  q32 low = permSpace.firstFreeOtEntry + 12, limit = permSpace.firstOtEntry + 12;
  if (low < limit) setCheckMapFromUpto(low, limit);
}

void checkMarkLiveObjects() {
  uncheckMarkAllNonPermOldObjects();
  layOutCheckMarkList();
  if (objIsPerm(sysOopRegistryOop))
    checkMarkObjRefs(sysOopRegistryOop);
  else
    checkMarkObjFunc(sysOopRegistryOop);
  stackEnumerateOopsForGC(checkMarkObjFunc);
  if (rtOop != 0 && rtOop != nonOop) checkMarkObjFunc(rtOop);
  for (q32 p = rt.firstSlot; p < rt.firstFreeSlot; p += 4) {
    oop entry = listWord(p);
    if (oopIsObj(entry) && objIsPerm(entry)) checkMarkObjRefs(entry);
  }
  if (oldRtOop != 0 && oldRtOop != nonOop) {
    checkMarkOopStack(oldRtOop);
    enumOopStack(&oldRtOop, checkMarkObjRefsIfPerm, neverCalled);
  }
  do {
    drainCheckMarkList();
    if (checkMarkListOverflow) scanCheckMarkedButNotScannedObjects();
  } while (!checkMarkListIsEmpty() || checkMarkListOverflow);
}

bool checkMark() {
  if constexpr (!checksBuilt) return true;
  CHECK_OK(eden.firstFreeSlot == eden.firstSlot && pastSpace.firstFreeSlot == pastSpace.firstSlot);
  checkMarkLiveObjects();
  return checkMarksInOt();
}
