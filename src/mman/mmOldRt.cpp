// The old remembered table on the engine's oop stack: registration, binding
// and creation at load, the collectors' maintenance (back pointers, sweeps,
// incremental marking) and the checks.  Every walk is an enumeration of the
// stack with one of the per-entry functions below.
#include "mman/mmOldRt.h"

#include "mman/mmCompact.h"
#include "mman/mmIncMark.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOopStack.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRelocate.h"
#include "plat/lnxArena.h"
#include "stack/flavour.h"

oop oldRtOop;
memUIndex incMarkX;
oop testOop;
memIndex osDataSlotsWithPsOtEnt;

namespace {

constexpr oopUInt noLimit = 0xFFFFFFFF;

// A body that neither is absent nor lies in large, fixed or handle space,
// at or above the perm boundary: old-space data of its own.
bool ownsOldBlock(oop o) {
  q32 code = objSizeField(o);
  return code >= 1 && code <= sizeLongVal && objDataPtr(o) >= oldPermSpaceBoundary;
}

// The first word of an old block: the size word of a long body.
q32 *blockFirstWord(oop o) {
  q32 p = objDataPtr(o);
  return hostPtrTo<q32>(objSizeField(o) == sizeLongVal ? p - 4 : p);
}

bool refersToOld(oop v) { return oopIsObj(v) && objIsOld(v); }

// Walks every entry with [apply], removing the rejected ones through
// [removal]; answers whether [apply] stopped the walk.
bool enumOldRt(oopStackApplyProc apply, oopStackPreRemovalProc removal) {
  if (oldRtOop == nonOop) return false;
  bool finished = false, aborted = false;
  memUIndex done = 0;
  incEnumOopStackNBL(&oldRtOop, apply, removal, 0, noLimit, &finished, &aborted, &done);
  return aborted;
}

void noRemoval(oop) {}

// At load: every entry names a non-new object; a second listing of one
// object is dropped, the first gets the flag.
bool loadedEntryBad;
bool flagLoadedEntry(oop w, bool *aborted) {
  if (!oopIsObj(w) || !oopIsLoadedEntry(w) || objIsNew(w)) {
    loadedEntryBad = true;
    *aborted = true;
    return true;
  }
  if (objInOldRt(w)) return false;
  objSetMiscBits(w, inOldRtBit);
  return true;
}

// Undoes flagLoadedEntry on a table being refused: the bad entry and those
// after it may name nothing.
bool unflagLoadedEntry(oop w, bool *) {
  if (oopIsObj(w) && oopIsLoadedEntry(w) && !objIsNew(w)) objClearMiscBits(w, inOldRtBit);
  return true;
}

// A loaded segment: a byte object in old or perm space with a whole body,
// whose links agree both ways.
bool loadedSegmentOk(oop seg) {
  if (!oopIsLoadedEntry(seg) || objIsNew(seg) || objHasPtrs(seg) || objDataInTaggedSpace(seg)) return false;
  if (objDataSize(seg) < sizeof(oopStackSeg) || !rangeInOldOrPermData(objDataPtr(seg), sizeof(oopStackSeg)))
    return false;
  oop next = oopStackSegOf(seg)->next;
  return oopIsLoadedEntry(next) && oopStackSegOf(next)->prev == seg;
}

bool oldRtEntryFault;

}  // namespace

// ---- Registration, load and creation -------------------------------------------

bool registerInOldRt(oop ooop) {
  if (objInOldRt(ooop)) return true;
  if (oldRtOop == nonOop) return false;
  if (!pushOopStack(&oldRtOop, ooop)) return false;
  objSetMiscBits(ooop, inOldRtBit);
  return true;
}

bool initOldRt(bool byteSwapRequired, bool permSpaceUnitialized) {
  oldRtOop = nonOop;
  oop head = sysOop(oldRtOopX);
  if (head == nilOop()) return true;
  if (!oopIsLoadedEntry(head) || objIsNew(head)) return false;
  if (!initOopStack(byteSwapRequired, permSpaceUnitialized, head) || relocationFailed()) return false;
  // initOopStack came back to the head, so the ring is finite.
  oop seg = head;
  do {
    if (!loadedSegmentOk(seg)) return false;
    seg = oopStackSegOf(seg)->next;
  } while (seg != head);
  oldRtOop = head;
  loadedEntryBad = false;
  enumOldRt(flagLoadedEntry, noRemoval);
  if (loadedEntryBad) {
    enumOldRt(unflagLoadedEntry, noRemoval);
    oldRtOop = nonOop;
    return false;
  }
  if (permSpaceUnitialized) enumOldRt(initPermObjIfNotSystemObj, neverCalled);
  return true;
}

bool createOldRt() {
  oop stack = createOopStack();
  if (stack == nonOop) return false;
  for (oop e = permSpace.firstFreeOtEntry + 12; e <= permSpace.firstOtEntry; e += 12) {
    if (dummyObj(e) || !objBelongsInOldRt(e)) continue;
    if (!pushOopStack(&stack, e)) {
      oldRtOop = stack;
      enumOldRt(setNotInOldRt, noRemoval);
      oldRtOop = nonOop;
      releaseOopStack(&stack);
      return false;
    }
    objSetMiscBits(e, inOldRtBit);
  }
  oldRtOop = stack;
  registerSysOop(oldRtOop, oldRtOopX);
  return true;
}

void cacheOldRtOop() { registerSysOop(oldRtOop ? oldRtOop : nilOop(), oldRtOopX); }

void emptyOldRt() {
  if (oldRtOop == nonOop) return;
  emptyOopStack(&oldRtOop, setNotInOldRt, neverCalled);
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
  if (oldRtOop != nonOop && objIsOopStackSeg(oldRtOop, objOop)) return true;
  return initPermObj(objOop, aborted);
}

// ---- Collector maintenance -----------------------------------------------------

void scanOldRtCreatingBackPtrs() { enumOldRt(createBackPtrInPermObj, neverCalled); }

void updateOldRtPtrs(bool otWasCompacted) {
  if (!otWasCompacted || oldRtOop == nonOop) return;
  oldRtOop = forwardedOop(oldRtOop);
  registerSysOop(oldRtOop, oldRtOopX);
  sweepOopStack(oldRtOop);
}

void compactOldRt() { enumOldRt(isEntryMarked, clearInOldRtFlag); }

void sweepOldRt() { enumOldRt(sweepPermObj, clearInOldRtFlag); }

void shrinkOldRt() {
  if (oldRtOop != nonOop) shrinkOopStack(&oldRtOop);
}

void prepareOldRtForIncMark() {
  incMarkX = 0;
  cacheOldRtOop();
  if (oldRtOop != nonOop) markOopStack(oldRtOop);
}

oopUInt incMarkOldRtEntries(bool isInterruptable, oopUInt objs, oopUInt bytes, bool *finished, bool *aborted) {
  *aborted = false;
  if (oldRtOop == nonOop) {
    *finished = true;
    return 0;
  }
  memUIndex done = 0;
  incMarkX = incEnumOopStack(&oldRtOop, incMarkPermObjRefs, clearInOldRtFlag, incMarkX, isInterruptable, objs,
                             bytes, finished, aborted, &done);
  return done;
}

oopUInt incMarkOldRtEntriesNBL(oopUInt objs, bool *finished, bool *aborted) {
  *aborted = false;
  if (oldRtOop == nonOop) {
    *finished = true;
    return 0;
  }
  memUIndex done = 0;
  incMarkX = incEnumOopStackNBL(&oldRtOop, incMarkPermObjRefs, clearInOldRtFlag, incMarkX, objs, finished, aborted,
                                &done);
  return done;
}

// ---- Per-entry functions -----------------------------------------------------------

bool isEntryMarked(oop objOop, bool *) { return objIsMarked(objOop); }

// Forwards the class and the slots of a listed perm object after an
// object-table compaction; answers whether it still refers to old space.
// A body in old space keeps it listed: the compactor rewrote its slots.
bool sweepPermObj(oop objOop, bool *) {
  if (!objIsPerm(objOop)) return true;
  otEntry *e = oteOf(objOop);
  bool refers = false;
  if (refersToOld(e->classOop)) {
    refers = true;
    e->classOop = forwardedOop(e->classOop);
  }
  if (e->ptr >= oldPermSpaceBoundary) return true;
  if (!objHasPtrs(objOop) || e->ptr == 0) return refers;
  oop *slots = objOopPtr(objOop);
  for (q32 i = 0, n = objOopDataSlots(objOop); i < n; i++) {
    if (!refersToOld(slots[i])) continue;
    refers = true;
    slots[i] = forwardedOop(slots[i]);
  }
  return refers;
}

// Threads a perm owner into its old block: the block's first word moves
// into ptr and names the owner, as the compactor threads old owners.
bool createBackPtrInPermObj(oop objOop, bool *) {
  if (!objIsPerm(objOop) || !ownsOldBlock(objOop)) return true;
  q32 *first = blockFirstWord(objOop);
  oteOf(objOop)->ptr = *first;
  *first = objOop;
  return true;
}

bool setNotInOldRt(oop objOop, bool *) {
  objClearMiscBits(objOop, inOldRtBit);
  return true;
}

void clearInOldRtFlag(oop objOop) { objClearMiscBits(objOop, inOldRtBit); }

bool measureOsData(oop objOop, bool *) {
  if (!objIsPerm(objOop) || !ownsOldBlock(objOop)) return true;
  q32 bytes = objDataSize(objOop);
  osDataSlotsWithPsOtEnt += memIndex(objSizeField(objOop) == sizeLongVal ? (bytes + 7) / 4 : (bytes + 3) / 4);
  return true;
}

// A checker's visitor: reports an unflagged entry and stops the walk.
bool assertObjInOldRt(oop objOop, bool *aborted) {
  if (!objInOldRt(objOop)) {
    vmFailHere("objInOldRt(objOop)");
    oldRtEntryFault = true;
    *aborted = true;
  }
  return true;
}

bool compareOop(oop objOop, bool *aborted) {
  if (objOop == testOop) *aborted = true;
  return true;
}

// ---- Diagnostics ---------------------------------------------------------------------

bool objReallyInOldRt(oop objOop) {
  if (oldRtOop == nonOop) return true;
  testOop = objOop;
  bool found = enumOldRt(compareOop, neverCalled);
  testOop = 0;
  return found;
}

bool oldRtOk() {
  if constexpr (!checksBuilt) return true;
  if (oldRtOop == nonOop) {
    CHECK_OK(!permSpaceExists);
    return true;
  }
  // A sound ring has fewer segments than the old and perm tables have entries.
  memUIndex budget = (permSpace.firstOtEntry - permSpace.firstFreeOtEntry) / 12 + 1;
  for (q32 s = oldSpaceSegs.firstSeg; s; s = segHeader(s)->nextSeg)
    budget += (segHeader(s)->firstOtEntry - segHeader(s)->firstFreeOtEntry) / 12;
  oop seg = oldRtOop;
  do {
    CHECK_OK(budget-- > 0);
    CHECK_OK(oopIsObj(seg) && !objIsNew(seg));
    CHECK_OK(!objHasPtrs(seg) && !objDataInTaggedSpace(seg) && objDataSize(seg) >= sizeof(oopStackSeg));
    CHECK_OK(objDataPtr(seg) >= oldNewSpaceBoundary);
    const oopStackSeg *s = oopStackSegOf(seg);
    CHECK_OK(s->used >= 0 && s->used <= oopStackSegSize);
    CHECK_OK(oopIsObj(s->next) && oopStackSegOf(s->next)->prev == seg);
    seg = s->next;
  } while (seg != oldRtOop);
  oldRtEntryFault = false;
  enumOldRt(assertObjInOldRt, neverCalled);
  return !oldRtEntryFault;
}

memIndex oldDataWithPermOtEntries() {
  osDataSlotsWithPsOtEnt = 0;
  enumOldRt(measureOsData, neverCalled);
  return osDataSlotsWithPsOtEnt;
}
