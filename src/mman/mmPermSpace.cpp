// Perm space outside the collection that includes it: recycling perm objects
// into permanent dummies, the flat free-data list, the permanent marks, the
// image writer and the perm checkers.
#include "mman/mmPermSpace.h"

#include "mman/mmFinal.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjCheck.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldRt.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "plat/lnxArena.h"
#include "stack/flavour.h"

// Takes perm objects out of use and keeps the books of perm space: freed data goes on a list
// threaded through the blocks themselves, while the entry lives on as an empty byte array pointing
// at the first data slot. The marking loop, the image writer and the checkers rely on the limits
// in permSpace, where entries are 12 bytes apart and firstFreeOtEntry sits one entry below the
// lowest used one. permSpaceOk ties this together: slots of live bodies plus slots on the free
// list must fill the data area exactly.
oldSpaceSegment permSpace;
permSpaceSegmentList permSpaceSegs;
bool permSpaceExists;

// Start and length in slots of the stored block of [objOop] (the size word
// included); 0 slots when it has no body.
static void dataBlockOf(oop objOop, q32 *start, memUIndex *slots) {
  otEntry *e = oteOf(objOop);
  // A size code above maxSizeInHeader means the byte count sits in the word before the body, so
  // the block starts 4 bytes early. With 70001 stored there it has (70001 + 7) >> 2 = 17502 slots:
  // 17501 for data and one for the size word.
  q32 code = objSizeField(objOop);
  if (e->ptr == 0) {
    *start = 0;
    *slots = 0;
  } else if (code > maxSizeInHeader) {
    *start = e->ptr - 4;
    *slots = (hostPtrTo<q32>(e->ptr)[-1] + 7) >> 2;
  } else {
    *start = e->ptr;
    *slots = (code + 3) >> 2;
  }
}

static bool addressIsPerm(q32 a) { return a >= oldNewSpaceBoundary && a < oldPermSpaceBoundary; }

memUIndex slotsInThreadedData(q32 block) {
  // Blocks are slot-aligned, so the link's low bit is free to tag a one-slot block; only longer
  // blocks have a second word for the length.
  q32 *w = hostPtrTo<q32>(block);
  return (w[0] & 1) ? 1 : w[1];
}

void recyclePermData(oop ooop, q32 dp, memUIndex slots) {
  if (slots == 0) return;
  q32 *w = hostPtrTo<q32>(dp);
  if (slots == 1) {
    w[0] = permSpaceSegs.firstThreadedData | 1;
  } else {
    w[0] = permSpaceSegs.firstThreadedData;
    w[1] = slots;
  }
  permSpaceSegs.firstThreadedData = dp;
}

void recycleNonNewData(oop ooop, q32 dataPtr, memUIndex slots) {
  // The space is picked from the entry's current pointer, not from dataPtr, so the entry must
  // still refer to the space that dataPtr lies in.
  if (objSizeField(ooop) <= sizeLongVal && objDataPtr(ooop) >= oldPermSpaceBoundary) {
    if (slots) freeOldData(dataPtr, slots);
  } else {
    recyclePermData(ooop, dataPtr, slots);
  }
}

void recyclePermOtEntry(oop otEnt) {
  objStoreClass(otEnt, sysOop(byteArrayClassX));
  otEntry *e = oteOf(otEnt);
  e->misc &= ~miscSizeBits;
  e->ptr = permSpace.firstSlot;
}

void recyclePermObj(oop objOop) {
  vmAssert(objIsPerm(objOop));
  q32 bp;
  memUIndex slots;
  dataBlockOf(objOop, &bp, &slots);
  // Size code and pointer are read before recyclePermOtEntry overwrites both. A null pointer or an
  // already recycled entry gives 0 slots, so nothing is pushed for it.
  q32 code = objSizeField(objOop), ptr = objDataPtr(objOop);
  if (ptr == 0 || addressIsPerm(ptr))
    recyclePermData(objOop, bp, slots);
  else if (code == sizeLargeSpaceVal)
    reRegisterLargeObj(objOop, nonOop);
  else if (code == sizeFixedSpaceVal)
    reRegisterFixedObj(objOop, nonOop);
  else if (code <= sizeLongVal && ptr >= oldPermSpaceBoundary && slots != 0)
    freeOldData(bp, slots);
  recyclePermOtEntry(objOop);
}

void markPermSpace(bool markBitValue) {
  for (q32 e = permSpace.firstFreeOtEntry + 12; e <= permSpace.firstOtEntry; e += 12) {
    if (markBitValue)
      objSetMarked(e);
    else
      objClearMarked(e);
  }
}

void nilPermSpacePtrs(q32 basePtr) {
  permSpace.firstSlot = permSpace.firstFreeSlot = basePtr;
  // An empty table has both entry pointers 12 below the base: for basePtr 0x1000 they are 0xFF4,
  // so loops that start at firstFreeOtEntry + 12 begin past the end and do nothing.
  permSpace.firstOtEntry = permSpace.firstFreeOtEntry = basePtr - 12;
}

int writePermSpace(int snapshotFile, memUIndex *bytesWritten) {
  *bytesWritten = 0;
  q32 dataBytes = permSpace.firstFreeSlot - permSpace.firstSlot;
  if (dataBytes)
    if (int err = writeSpaceSection(snapshotFile, permSpace.firstSlot, dataBytes, bytesWritten))
      return err;
  // The low limit is exclusive and the high one inclusive, so the difference is the exact table
  // size: 0x1000 and 0x1024 give 36 bytes, the entries at 0x100C, 0x1018 and 0x1024.
  q32 tableBytes = permSpace.firstOtEntry - permSpace.firstFreeOtEntry;
  if (tableBytes)
    return writeSpaceSection(snapshotFile, permSpace.firstFreeOtEntry + 12, tableBytes,
                             bytesWritten);
  return 0;
}

// True when a perm object's class, body or a pointer slot lies at or above oldPermSpaceBoundary.
// The slots are scanned last, once the cheaper tests have failed.
bool objBelongsInOldRt(oop objOop) {
  if (!objIsPerm(objOop)) return false;
  oop cls = objClassTag(objOop);
  if (oopIsObj(cls) && cls >= oldPermSpaceBoundary) return true;
  q32 ptr = objDataPtr(objOop);
  if (ptr == 0) return false;
  if (ptr >= oldPermSpaceBoundary) return true;
  if (!objHasPtrs(objOop)) return false;
  const oop *body = hostPtrTo<oop>(ptr);
  for (q32 i = 0, n = (objDataSize(objOop) + 3) / 4; i < n; i++)
    if (!oopIsImm(body[i]) && body[i] >= oldPermSpaceBoundary) return true;
  return false;
}

// ---- Checkers -------------------------------------------------------------------


bool permCtxAtStartupOk() {
  if constexpr (!checksBuilt) return true;
  for (q32 ooop = permSpace.firstOtEntry; ooop > permSpace.firstFreeOtEntry; ooop -= 12) {
    CHECK_OK(objIsPerm(ooop));
    CHECK_OK(!dummyObj(ooop));
    oop cls = objClass(ooop);
    if (cls == sysOop(methodContextClassX) || cls == sysOop(blockContextClassX)) {
      CHECK_OK(objHasPtrs(ooop) && objOopDataSlots(ooop) > 1);
      oop pc = objSlot(ooop, 1);
      CHECK_OK(oopIsInt(pc) && oopIntVal(pc) >= 0);
    }
  }
  return true;
}

bool permSpaceObjOk(oop ooop) {
  if constexpr (!checksBuilt) return true;
  CHECK_OK(objIsPerm(ooop) && addressInPermOt(ooop));
  CHECK_OK(!dummyObj(ooop));
  q32 ptr = objDataPtr(ooop);
  bool hasBody = objSizeField(ooop) != 0;
  // A recycled entry keeps the first perm data slot as its (empty) body.
  bool recycledDummy = !hasBody && ptr == permSpace.firstSlot;
  if (ptr && !recycledDummy) {
    CHECK_OK(hasBody);
    CHECK_OK((ptr & 3) == 0 && ptr >= oldNewSpaceBoundary && ptr < maxSpacePtr);
  } else if (!recycledDummy) {
    CHECK_OK(!hasBody);
  }
  CHECK_OK(objIsHybridContext(ooop) || probablyObj(objClass(ooop)));
  CHECK_OK(objHasValidWeaknessProperties(ooop));
  q32 code = objSizeField(ooop);
  if (code > sizeLongVal) {
    if (code != sizeFixedSpaceVal) CHECK_OK(objByteDataSize(ooop) != 0);
    if (code == sizeLargeSpaceVal) CHECK_OK(lsBlockOk(ooop));
    if (code == sizeFixedSpaceVal) CHECK_OK(fsBlockOk(ooop));
  }
  if (code == sizeLongVal) CHECK_OK(objSizeOvfl(ooop) > maxSizeInHeader);
  CHECK_OK(objDataOk(ooop));
  // These two lines check both directions: an object that needs the table must carry the flag, and
  // a flagged one must really be in the table.
  if (objBelongsInOldRt(ooop)) CHECK_OK(objInOldRt(ooop));
  if (objInOldRt(ooop)) CHECK_OK(objReallyInOldRt(ooop));
  return true;
}

bool permSpaceOk(bool fullSearch) {
  if constexpr (!checksBuilt) return true;
  CHECK_OK(permSpace.firstSlot <= permSpace.firstFreeSlot);
  CHECK_OK(permSpace.firstFreeSlot <= permSpace.firstFreeOtEntry + 12);
  CHECK_OK(permSpace.firstFreeOtEntry <= permSpace.firstOtEntry);
  bool ok = true;
  memUIndex slotsInPermData = 0;
  for (q32 ooop = permSpace.firstFreeOtEntry + 12; ooop <= permSpace.firstOtEntry; ooop += 12) {
    bool entryOk = CHECK_NOTE(!dummyObj(ooop)) &&
                   CHECK_NOTE(objDataInLargeSpace(ooop) || objDataInFixedSpace(ooop) ||
                           objDataInOldSpace(ooop) || addressIsPerm(objDataPtr(ooop)) ||
                           objDataPtr(ooop) == 0) &&
                   permSpaceObjOk(ooop);
    if (!entryOk) {
      ok = false;
      if (!fullSearch) return false;
      continue;
    }
    if (objSizeField(ooop) <= sizeLongVal && addressIsPerm(objDataPtr(ooop))) {
      q32 start;
      memUIndex slots;
      dataBlockOf(ooop, &start, &slots);
      slotsInPermData += slots;
    }
  }
  // Each free block takes at least one slot, so a longer walk means the list loops, and the limit
  // ends it. Masking the low bit strips the one-slot tag, which also turns a final word of 1 into
  // the end of the list.
  memUIndex limit = (permSpace.firstFreeSlot - permSpace.firstSlot) / 4 + 1;
  for (q32 dp = permSpaceSegs.firstThreadedData; dp; dp = hostPtrTo<q32>(dp)[0] & ~q32(1)) {
    CHECK_OK(limit-- > 0);
    slotsInPermData += slotsInThreadedData(dp);
  }
  CHECK_OK(slotsInPermData == (permSpace.firstFreeSlot - permSpace.firstSlot) / 4);
  CHECK_OK(oldRtOk());
  return ok;
}
