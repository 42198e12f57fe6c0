// The C API's services in both families: signalling semaphores, getting
// control on the Smalltalk thread from another thread (the user poll
// request), keeping objects in registry slots, bracketing long
// computations, and registering user primitives.
#include "mman/mmRegistry.h"
#include "mman/mmTypes.h"
#include "plat/unxGui.h"
#include "prim/prCApi.h"
#include "prim/prQvCore.h"
#include "stack/processes.h"
#include "stack/requests.h"
#include "tran/nmPrimTable.h"

#include <cstdint>

namespace {

// Both ends are valid: maxValidSysOopX() is the highest usable index, not a count of slots.
bool registryIndexOk(QVint index) { return index >= 0 && index <= maxValidSysOopX(); }
// The slots C code may replace: those handed out from 40 on, and the
// engine's replaceable ones.
bool registrySlotSettable(QVint index) {
  return registryIndexOk(index) && (index >= 40 || index == errorCodeTableX || (index >= oldRtOopX && index <= weakRefTombstoneOopX));
}

constexpr unsigned firstUserPrimitive = 10000, lastUserPrimitive = 65535;
constexpr int maxUserPrimitiveArgs = 15;

// Both families register through here with their numbers widened to longlong, so a negative QVint
// and a large unsigned are both compared at their true value. Number 9999, number 65536 or 16
// arguments answer 0 with nothing registered; number 10000 with 0 arguments and a usable address
// answers 1.
upInt addUserPrimitive(longlong number, voidFunc fn, longlong numArgs) {
  // The function must lie in the low 4 GB: an address of 0x100000000 or more does not fit 32 bits
  // and is refused like a null one.
  uintptr_t address = reinterpret_cast<uintptr_t>(fn);
  if (number < firstUserPrimitive || number > lastUserPrimitive || numArgs < 0 || numArgs > maxUserPrimitiveArgs ||
      address == 0 || address > 0xFFFFFFFFu)
    return 0;
  addUPrimitive(q32(number), fn, int(numArgs));
  return 1;
}

}  // namespace

extern "C" {

int qvSignalSemaphore(QVoop h) {
  if (refusedOffThread()) return 0;
  // Plausibility is tested before handleOop opens the handle, and the semaphore test runs before
  // asynchSignal gets the object. A caller sees 0 for either refusal, as for the wrong thread.
  if (!plausibleHandle(h) || !objIsSemaphore(handleOop(h))) return 0;
  asynchSignal(handleOop(h));
  return 1;
}
upBool UPsignalSemaphore(upHandle h) { return upBool(qvSignalSemaphore(h)); }

// Safe from any thread: only the request counters are touched.
void qvPostInterrupt(void) { asyncSetRequest(UserPollRequest, reinterpret_cast<void *>(2), false); }
void UPpostInterrupt(void) { qvPostInterrupt(); }

// Both families share the one userPollHandler, so installing through either replaces a handler
// installed through the other. The previous one is handed back, so the caller can chain to it or
// reinstall it.
QVvoidFuncPtr qvInstallPollHandler(QVvoidFuncPtr handler) {
  QVvoidFuncPtr old = userPollHandler;
  userPollHandler = handler;
  return old;
}
voidFunc UPinstallPollHandler(voidFunc handler) {
  return reinterpret_cast<voidFunc>(qvInstallPollHandler(reinterpret_cast<QVvoidFuncPtr>(handler)));
}

QVoop qvRegisteredHandleAt(QVint index) {
  if (!registryIndexOk(index)) return qvFailed(QVerrorCrange);
  return oopHandle(sysOop(index));
}
upHandle UPregisteredHandleAt(upInt index) {
  // The next line reads the slot with no further test, so this check relies on upFailed not coming
  // back. The qv form returns qvFailed's value instead.
  if (!registryIndexOk(index)) upFailed(QVerrorCrange);
  return oopHandle(sysOop(index));
}
QVoop qvRegisteredHandleAtPut(QVint index, QVoop value) {
  if (refusedOffThread()) return nullptr;
  if (!plausibleHandle(value)) return qvFailed(QVerrorNonOop);
  // The order matters: registerSysOop runs only for a slot C code may replace. A protected slot
  // and a refused registration both come out as QVerrorCrange.
  if (!registrySlotSettable(index) || !registerSysOop(handleOop(value), index)) return qvFailed(QVerrorCrange);
  return value;
}
void UPregisteredHandleAtPut(upInt index, upHandle value) {
  if (refusedOffThread()) return;
  if (!registrySlotSettable(index) || !registerSysOop(handleOop(value), index)) upFailed(QVerrorCrange);
}
QVint qvAllocRegistrySlot(void) {
  if (refusedOffThread()) return -1;
  int slot = allocSysOopSlot();
  if (slot < 0) {
    qvErrorCode = QVerrorAllocationFailed;
    return -1;
  }
  return slot;
}
upInt UPallocRegistrySlot(void) {
  if (refusedOffThread()) return -1;
  int slot = allocSysOopSlot();
  if (slot < 0) upFailed(QVerrorAllocationFailed);
  return slot;
}

void qvStartLongComputation(QVint milliseconds) { pdStartLongComp(milliseconds); }
void qvFinishLongComputation(void) { pdFinishLongComp(); }
void UPstartLongPrimitive(upInt milliseconds) { pdStartLongComp(milliseconds); }
void UPfinishLongPrimitive(void) { pdFinishLongComp(); }

QVint qvAddPrimitive(QVint number, QVvoidFuncPtr fn, QVint numArgs) {
  return addUserPrimitive(number, reinterpret_cast<voidFunc>(fn), numArgs);
}
upInt UPaddPrimitive(unsigned number, voidFunc fn, upInt numArgs) { return addUserPrimitive(number, fn, numArgs); }
upInt UnsafeUPaddPrimitive(unsigned number, voidFunc fn, upInt numArgs) {
  _upKeyInc = 0;
  return addUserPrimitive(number, fn, numArgs);
}

}  // extern "C"
