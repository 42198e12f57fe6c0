// The finalization and weakness primitives, and the signal of the
// finalization semaphore after a collection.
#include "mman/mmFinalPrims.h"

#include "mman/mmFinal.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldGrow.h"
#include "mman/mmRegistry.h"
#include "mman/mmRestartRecord.h"
#include "stack/primCall.h"
#include "stack/processes.h"
#include "tran/nmPrimTable.h"

// Tells the image about weak objects and ephemerons that a collection has queued, and lets it mark
// objects as either. The image installs a semaphore, is signalled while entries are pending or
// were lost, and fetches entries one by one until it gets nil. After a loss, one fetch fails with
// the slot count the queue needs, which the image can hand to the grow primitive before it fetches
// again. The queue pointers, the overflow count and the semaphore's registry slot are shared by
// these steps.
void signalFinalizationSemaphoreIfRequired() {
  if (finalQueueEntryCount() == 0 && fqOverflow == 0) return;
  oop semaphore = finalSemaphore();
  if (semaphore != nonOop && semaphore != nilOop()) asynchSignal(semaphore);
}

oop installFinalizationSemaphore(oop receiver, oop semaphore) {
  bool isSemaphore = objIsSemaphore(semaphore);
  if (semaphore != nilOop() && !isSemaphore) FAIL_PRIM(primErrBadArgument, 1);
  // The registry slot is allocated on the first install and reused afterwards, so a later install,
  // even of nil, just replaces its content.
  if (finalSemaphoreX < 0) {
    int slot = allocSysOopSlot();
    if (slot < 0) FAIL_PRIM(primErrNoMemory, 1);
    finalSemaphoreX = slot;
  }
  registerSysOop(semaphore, int(finalSemaphoreX));
  keepRegistration(kept_finalization, receiver, {semaphore});
  // Entries queued before the install have had no semaphore to signal, so a real semaphore is
  // signalled at once instead of at the next collection.
  if (isSemaphore && (finalQueueEntryCount() != 0 || fqOverflow != 0)) asynchSignal(semaphore);
  return receiver;
}

namespace {

// After entries were lost: keeps, packed from baseSlot, every entry that is
// not the tombstone, nil or a weak object (those will be found again).
void keepOnlyNonWeakEntries() {
  oop nil = nilOop(), tombstone = sysOop(weakRefTombstoneOopX);
  // Packing in place is safe in this order because kept starts at or below firstSlot and never
  // passes p. With baseSlot 100 and entries at 108 (weak), 112 and 116, the last two move to 100
  // and 104, the words from 108 on become nil and firstFreeSlot ends at 108.
  q32 kept = finalQueue.baseSlot;
  for (q32 p = finalQueue.firstSlot; p < finalQueue.firstFreeSlot; p += 4) {
    oop o = *finalQueueWord(p);
    if (o == tombstone || o == nil || (oopIsObj(o) && objIsWeak(o))) continue;
    *finalQueueWord(kept) = o;
    kept += 4;
  }
  for (q32 p = kept; p < finalQueue.firstFreeSlot; p += 4) *finalQueueWord(p) = nil;
  finalQueue.firstSlot = finalQueue.baseSlot;
  finalQueue.firstFreeSlot = kept;
}

}  // namespace

oop fetchFromFinalizationQueue(oop receiver) {
  oop nil = nilOop();
  if (finalSemaphoreX < 0 || !finalQueueIsBound()) return nil;
  if (fqOverflow != 0) {
    // The size is worked out before the overflow is cleared: a queue of 250 slots that lost 12
    // entries asks for 262.
    oop required = oopFromInt(oopInt(objOopDataSlots(finalQueueObj())) + fqOverflow);
    fqOverflow = 0;
    keepOnlyNonWeakEntries();
    FAIL_PRIM_WITH(primErrFinalQueueOverflow, required, 0);
  }
  oop tombstone = sysOop(weakRefTombstoneOopX), q = finalQueueObj();
  while (finalQueue.firstSlot < finalQueue.firstFreeSlot) {
    oop o = *finalQueueWord(finalQueue.firstSlot);
    *finalQueueWord(finalQueue.firstSlot) = nil;
    finalQueue.firstSlot += 4;
    if (o != tombstone && o != q) return o;
  }
  // An emptied queue rewinds to its base, so the whole area can take entries again.
  finalQueue.firstSlot = finalQueue.firstFreeSlot = finalQueue.baseSlot;
  (void)receiver;
  return nil;
}

namespace {
bool oopIsBoolean(oop o) { return o == trueOop() || o == falseOop(); }
}  // namespace

oop isWeak(oop receiver) { return boolOop(oopIsObj(receiver) && objHasPtrs(receiver) && objIsWeak(receiver)); }

oop isActiveEphemeron(oop receiver) {
  return boolOop(oopIsObj(receiver) && objHasPtrs(receiver) && objIsEphemeron(receiver));
}

oop makeWeak(oop receiver, oop flag) {
  if (!oopIsObj(receiver) || !objHasPtrs(receiver)) FAIL_PRIM(primErrBadReceiver, 1);
  oop cls = objClass(receiver);
  if (!classIsIndexable(cls) || !classIsWeak(cls)) FAIL_PRIM(primErrBadReceiver, 1);
  if (!oopIsBoolean(flag)) FAIL_PRIM(primErrBadArgument, 1);
  bool was = objIsWeak(receiver);
  if (flag == trueOop()) objSetMiscBits(receiver, isGCSpecialBit);
  else objClearMiscBits(receiver, isGCSpecialBit);
  // The ephemeron bit goes whichever flag was passed, so a weak object is never also read as an
  // ephemeron.
  objClearMiscBits(receiver, isEphemeronNotWeakBit);
  return boolOop(was);
}

oop makeEphemeron(oop receiver, oop flag) {
  if (!oopIsObj(receiver) || !objHasPtrs(receiver)) FAIL_PRIM(primErrBadReceiver, 1);
  oop cls = objClass(receiver);
  if (classIsIndexable(cls) || classFixedFields(cls) == 0 || !classIsEphemeron(cls))
    FAIL_PRIM(primErrBadReceiver, 1);
  if (!oopIsBoolean(flag)) FAIL_PRIM(primErrBadArgument, 1);
  bool was = objIsEphemeron(receiver);
  q32 both = isGCSpecialBit | isEphemeronNotWeakBit;
  if (flag == trueOop()) objSetMiscBits(receiver, both);
  else objClearMiscBits(receiver, both);
  return boolOop(was);
}

oop growFinalizationQueueTo(oop receiver, oop slotCount) {
  if (!oopIsInt(slotCount)) FAIL_PRIM(primErrBadArgument, 1);
  if (!finalQueueIsBound()) FAIL_PRIM_WITH(primErrNoMemory, slotCount, 1);
  oopInt n = oopIntVal(slotCount) - oopInt(objOopDataSlots(finalQueueObj()));
  if (n < 1) return receiver;
  if (growOldObject(finalQueueObj(), memUIndex(n), memUIndex(n)) == 0) FAIL_PRIM_WITH(primErrNoMemory, slotCount, 1);
  // Growing may move the queue object or its end, so the four addresses must be recomputed before
  // anyone uses them.
  updateFinalQueuePtrs(false);
  return receiver;
}

void initFinalizationPrims() {
  addCPrimitive(300, installFinalizationSemaphore, 1);
  addCPrimitive(301, fetchFromFinalizationQueue, 0);
  addCPrimitive(465, isWeak, 0);
  addCPrimitive(466, isActiveEphemeron, 0);
  addCPrimitive(467, makeWeak, 1);
  addCPrimitive(468, makeEphemeron, 1);
  addCPrimitive(469, growFinalizationQueueTo, 1);
}
