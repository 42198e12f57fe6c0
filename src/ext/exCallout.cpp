// The registration of the C call-out interface: its engine variables, the
// C datum classes, the unlinked-call selector, and the primitives; and, for
// the image's side of a callback, the decoding of its arguments and the
// look-up of the callback bound to a thunk.
#include "ext/exCallout.h"

#include "ext/exCInt.h"
#include "ext/exCMem.h"
#include "ext/exCTypes.h"
#include "ext/exCall.h"
#include "ext/exNamedVars.h"
#include "ext/exThread.h"
#include "ext/exThunk.h"
#include "mman/mmAlloc.h"
#include "mman/mmInteger.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTypes.h"
#include "prim/prUserApi.h"
#include "stack/primCall.h"
#include "tran/nmPrimTable.h"

#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

// Primitive 334: the selector of unlinked calls and the external-method
// slot index.
oop primUnlinkedSendSelector(oop receiver, oop oSelector, oop, oop oOffset) {
  if (!oopIsInt(oOffset) || oopIntVal(oOffset) < 0) FAIL_PRIM(primErrBadArgument, 3);
  if (unlinkedCallSelectorX < 0) {
    int slot = allocSysOopSlot();
    if (slot < 0) FAIL_PRIM(primErrNoMemory, 3);
    unlinkedCallSelectorX = slot;
  }
  externalMethodInstVarOffset = oopIntVal(oOffset);
  registerSysOop(oSelector, unlinkedCallSelectorX);
  return receiver;
}

// Primitive 336: the six C datum classes, in the order of the Array.
oop primRegisterCDatumClasses(oop receiver, oop oClassArray) {
  if (!oopIsObj(oClassArray) || !isKindOf(oClassArray, sysOop(arrayClassX)) || !objHasPtrs(oClassArray) ||
      objOopDataSlots(oClassArray) < 6)
    FAIL_PRIM(primErrBadArgument, 1);
  int *indices[] = {&CCompositeClassX, &CCompositePointerClassX, &CPointerClassX,
                    &CProcedurePointerClassX, &CCallbackClassX, &CDatumClassX};
  for (int *index : indices) {
    if (*index >= 0) continue;
    int slot = allocSysOopSlot();
    if (slot < 0) FAIL_PRIM(primErrNoMemory, 1);
    *index = slot;
  }
  for (q32 i = 0; i < 6; ++i) registerSysOop(objSlot(oClassArray, i), *indices[i]);
  return receiver;
}

// The width a callback argument of [kind] takes in the bytes the thunk
// lays out: 8 for the 64-bit kinds and double, else 4.
q32 callbackArgWidth(int kind) {
  return kind == longLongKind || kind == unsignedLongLongKind || kind == doubleKind ? 8 : 4;
}

// The argument of [kind] at [p] as an object: an integer by the kind's sign
// and width, a Double for float and double; 0 or nonOop when none can be
// had.
oop callbackArgument(int kind, const q8 *p) {
  int32_t i32;
  q32 u32;
  ulonglong u64;
  float f;
  double d;
  switch (kind) {
  case intKind: memcpy(&i32, p, 4); return cSignedToOop(i32);
  case longLongKind: memcpy(&u64, p, 8); return cSignedToOop(longlong(u64));
  case unsignedLongLongKind: memcpy(&u64, p, 8); return cUnsignedToOop(u64);
  case floatKind: memcpy(&f, p, 4); return newCDouble(f);
  case doubleKind: memcpy(&d, p, 8); return newCDouble(d);
  default: memcpy(&u32, p, 4); return cUnsignedToOop(u32);
  }
}

// Primitive 1058: the Array of a callback's arguments, decoded from the
// bytes its thunk laid out by the Array of their kinds.
oop primCallbackArguments(oop, oop oBytes, oop oKinds) {
  if (!oopIsObj(oBytes) || objHasPtrs(oBytes) || !oopIsObj(oKinds) || objClass(oKinds) != sysOop(arrayClassX))
    FAIL_PRIM(primErrBadArgument, 2);
  q32 n = objOopDataSlots(oKinds), offset = 0;
  for (q32 i = 0; i < n; ++i) {
    if (!oopIsInt(objSlot(oKinds, i))) FAIL_PRIM(primErrBadArgument, 2);
    offset += callbackArgWidth(int(oopIntVal(objSlot(oKinds, i))));
  }
  if (offset > objDataSize(oBytes)) FAIL_PRIM(primErrBadArgument, 2);
  oop args = allocVSObj(sysOop(arrayClassX), n);
  if (args == nonOop) FAIL_PRIM(primErrNoMemory, 2);
  offset = 0;
  for (q32 i = 0; i < n; ++i) {
    int kind = int(oopIntVal(objSlot(oKinds, i)));
    oop value = callbackArgument(kind, objBytePtr(oBytes) + offset);  // no collection runs meanwhile
    if (value == 0 || value == nonOop) FAIL_PRIM(primErrNoMemory, 2);
    objStoreSlot(args, i, value);
    offset += callbackArgWidth(kind);
  }
  return args;
}

// Callbacks bound to their thunks' addresses, for the image's look-up on
// every call of a thunk: the Array in registry slot callbackTableX holds
// them, the map gives each address its index there.
int callbackTableX = -1;
std::unordered_map<q32, q32> callbackIndex;
std::vector<q32> freeCallbackIndices;

// Twice the room in the table (16 slots at first); false when there is no
// memory for it.
bool growCallbackTable() {
  if (callbackTableX < 0) {
    int slot = allocSysOopSlot();
    if (slot < 0) return false;
    callbackTableX = slot;
  }
  oop old = sysOop(callbackTableX);
  q32 n = oopIsObj(old) && old != nilOop() ? objOopDataSlots(old) : 0;
  oop grown = allocVSObj(sysOop(arrayClassX), n ? 2 * n : 16);
  if (grown == nonOop) return false;
  for (q32 i = 0; i < n; ++i) objStoreSlot(grown, i, objSlot(old, i));
  for (q32 i = objOopDataSlots(grown); i > n; --i) freeCallbackIndices.push_back(i - 1);
  registerSysOop(grown, callbackTableX);
  return true;
}

// Primitive 1059: binds [oCallback] to the thunk address [oAddress]; nil
// unbinds it.
oop primBindCallback(oop receiver, oop oAddress, oop oCallback) {
  q32 address;
  if (!cInt32Arg(oAddress, &address)) FAIL_PRIM(primErrBadArgument, 2);
  auto bound = callbackIndex.find(address);
  if (oCallback == nilOop()) {
    if (bound == callbackIndex.end()) return receiver;
    objStoreSlot(sysOop(callbackTableX), bound->second, nilOop());
    freeCallbackIndices.push_back(bound->second);
    callbackIndex.erase(bound);
    return receiver;
  }
  if (address == 0) FAIL_PRIM(primErrBadArgument, 2);
  if (bound == callbackIndex.end()) {
    if (freeCallbackIndices.empty() && !growCallbackTable()) FAIL_PRIM(primErrNoMemory, 2);
    bound = callbackIndex.emplace(address, freeCallbackIndices.back()).first;
    freeCallbackIndices.pop_back();
  }
  objStoreSlot(sysOop(callbackTableX), bound->second, oCallback);
  return receiver;
}

// Primitive 1066: the callback bound to the thunk address [oAddress], or
// nil.
oop primBoundCallback(oop, oop oAddress) {
  q32 address;
  if (!cInt32Arg(oAddress, &address)) FAIL_PRIM(primErrBadArgument, 1);
  auto bound = callbackIndex.find(address);
  if (bound == callbackIndex.end()) return nilOop();
  oop table = sysOop(callbackTableX);
  return isPointerObjectOf(table, bound->second + 1) ? objSlot(table, bound->second) : nilOop();
}

void registerCalloutVariables() {
  addRegisteredNamedObject({"catchExternalCallErrors", &catchExternalCallErrors, regBoolean, 23, namedBoolean, 0});
  addRegisteredNamedObject(
      {"ExternalMethodInstVarOffset", &externalMethodInstVarOffset, regOopIntVar, 27, namedIntVar, 0});
  addRegisteredNamedObject(
      {"UserPrimitiveMethodInstVarOffset", &userPrimitiveMethodHandleOffset, regOopIntVar, 32, namedIntVar, 0});
}

}  // namespace

void initCPrimitives() {
  if (!findRegisteredNamedObject("catchExternalCallErrors")) registerCalloutVariables();
  initCSupportPrimitives();
  addCPrimitive(334, primUnlinkedSendSelector, 3);
  addCPrimitive(336, primRegisterCDatumClasses, 1);
  addCPrimitive(1058, primCallbackArguments, 2);
  callbackTableX = -1;  // the registry slots of a run are new
  callbackIndex.clear();
  freeCallbackIndices.clear();
  addCPrimitive(1059, primBindCallback, 2);
  addCPrimitive(1066, primBoundCallback, 1);
  initCallOutPrimitives();
  initCallbackPrimitives();
  initThreadPrimitives();
  InitializeNBAPI();
}
