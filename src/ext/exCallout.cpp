// The registration of the C call-out interface: its engine variables, the
// C datum classes, the unlinked-call selector, and the primitives; for
// the image's side of a callback, the decoding of its arguments; and which
// struct types travel by value.
#include "ext/exCallout.h"

#include "ext/exCInt.h"
#include "ext/exCMem.h"
#include "ext/exCTypes.h"
#include "ext/exCall.h"
#include "ext/exCallGuard.h"
#include "ext/exMarshal.h"
#include "ext/exNamedVars.h"
#include "ext/exThread.h"
#include "ext/exThunk.h"
#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmRestartRecord.h"
#include "mman/mmSearch.h"
#include "prim/prUserApi.h"
#include "stack/primCall.h"
#include "tran/nmPrimTable.h"

#include <cstring>
#include <ffi.h>

namespace {

// Primitive 334: the selector of unlinked calls and the external-method
// slot index.
oop primUnlinkedSendSelector(oop receiver, oop oSelector, oop third, oop oOffset) {
  if (!oopIsInt(oOffset) || oopIntVal(oOffset) < 0) FAIL_PRIM(primErrBadArgument, 3);
  if (unlinkedCallSelectorX < 0) {
    int slot = allocSysOopSlot();
    if (slot < 0) FAIL_PRIM(primErrNoMemory, 3);
    unlinkedCallSelectorX = slot;
  }
  externalMethodInstVarOffset = oopIntVal(oOffset);
  registerSysOop(oSelector, unlinkedCallSelectorX);
  keepRegistration(kept_unlinkedCall, receiver, {oSelector, third, oOffset});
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
  keepRegistration(kept_cDatumClasses, receiver, {oClassArray});
  return receiver;
}

// The width a callback argument declared [k] takes in the bytes the thunk
// lays out (callbackLayoutSize), a struct's size for a struct's type
// description; 0 for anything else.
q32 callbackArgWidth(oop k) {
  if (oopIsInt(k)) return callbackLayoutSize(int(oopIntVal(k)));
  ffi_type *t = describedStruct(k);
  return t ? q32(t->size) : 0;
}

// A struct argument of the type [description]: a CComposite of that type
// holding a copy of the [size] bytes at [offset] in [oBytes]; nonOop when
// it cannot be made.
oop callbackStructArgument(oop description, oop oBytes, q32 offset, q32 size) {
  oop composite = CCompositeClassX >= 0 ? registeredClassAt(CCompositeClassX) : 0;
  oop data = composite ? allocVSObj(sysOop(cDataByteClassX), size) : nonOop;
  if (data == nonOop) return nonOop;
  oop answer = allocFSObj(composite);
  if (answer == nonOop || !objHasPtrs(answer) || objOopDataSlots(answer) < 2) return nonOop;
  memcpy(objBytePtr(data), objBytePtr(oBytes) + offset, size);
  objStoreSlot(answer, 0, data);
  objStoreSlot(answer, 1, description);
  return answer;
}

// Primitive 1058: the Array of a callback's arguments, decoded from the
// bytes its thunk laid out by the Array of their kinds; a kind may be a
// struct's type description, whose argument is a CComposite of that type.
oop primCallbackArguments(oop, oop oBytes, oop oKinds) {
  if (!oopIsObj(oBytes) || objHasPtrs(oBytes) || !oopIsObj(oKinds) || objClass(oKinds) != sysOop(arrayClassX))
    FAIL_PRIM(primErrBadArgument, 2);
  q32 n = objOopDataSlots(oKinds), offset = 0;
  for (q32 i = 0; i < n; ++i) {
    q32 width = callbackArgWidth(objSlot(oKinds, i));
    if (width == 0) FAIL_PRIM(primErrBadArgument, 2);
    offset += width;
  }
  if (offset > objDataSize(oBytes)) FAIL_PRIM(primErrBadArgument, 2);
  oop args = allocVSObj(sysOop(arrayClassX), n);
  if (args == nonOop) FAIL_PRIM(primErrNoMemory, 2);
  offset = 0;
  for (q32 i = 0; i < n; ++i) {
    oop k = objSlot(oKinds, i);
    q32 width = callbackArgWidth(k);
    oop value = oopIsInt(k) ? callbackArgument(int(oopIntVal(k)), objBytePtr(oBytes) + offset, width)
                            : callbackStructArgument(k, oBytes, offset, width);
    if (value == 0 || value == nonOop) FAIL_PRIM(primErrNoMemory, 2);
    objStoreSlot(args, i, value);
    offset += width;
  }
  return args;
}

// Primitive 1085: whether a struct of the type description [oType] goes to
// and from C by value (a description the marshaller takes).
oop primPassesByValue(oop, oop oType) { return boolOop(describedStruct(oType) != nullptr); }

// Primitive 1090: the bytes a callback's argument of the kind [oKind] takes
// in its argument object, as primitive 386 is to be given them; nil for a
// kind no callback takes (a struct goes by its type description).
oop primCallbackArgumentSize(oop, oop oKind) {
  q32 size = oopIsInt(oKind) ? callbackLayoutSize(int(oopIntVal(oKind))) : 0;
  return size ? oopFromInt(oopInt(size)) : nilOop();
}

void registerCalloutVariables() {
  addRegisteredNamedObject({"catchExternalCallErrors", &catchExternalCallErrors, regBoolean, 23, namedBoolean, 0});
  addRegisteredNamedObject(
      {"ExternalMethodInstVarOffset", &externalMethodInstVarOffset, regOopIntVar, 27, namedIntVar, 0});
  addRegisteredNamedObject(
      {"UserPrimitiveMethodInstVarOffset", &userPrimitiveMethodHandleOffset, regOopIntVar, 32, namedIntVar, 0});
}

}  // namespace

// A kind means what it means to a call-out: an address (the pointer and
// reference kinds) is its whole word, a truth value true or false, an oop
// the object it names.  Any kind without a family of its own gives its
// bytes unsigned.
oop callbackArgument(int kind, const q8 *p, q32 width) {
  float f;
  double d;
  if (kind == floatKind) { memcpy(&f, p, 4); return newCDouble(f); }
  if (kind == doubleKind) { memcpy(&d, p, 8); return newCDouble(d); }
  switch (kindFamily(kind)) {
  case KindFamily::signedInteger: return signedObject(signedAt(p, width));
  case KindFamily::boolean: return boolOop(unsignedAt(p, width) != 0);
  case KindFamily::object: return objectNamedBy(unsignedAt(p, width));
  default: return unsignedObject(unsignedAt(p, width));
  }
}

oop objectNamedBy(ulonglong word) {
  return word <= 0xFFFFFFFFull && isLiveObject(oop(word)) ? oop(word) : nilOop();
}

void initCPrimitives() {
  if (!findRegisteredNamedObject("catchExternalCallErrors")) registerCalloutVariables();
  initCSupportPrimitives();
  addCPrimitive(334, primUnlinkedSendSelector, 3);
  addCPrimitive(336, primRegisterCDatumClasses, 1);
  addCPrimitive(1058, primCallbackArguments, 2);
  addCPrimitive(1085, primPassesByValue, 1);
  addCPrimitive(1090, primCallbackArgumentSize, 1);
  initCallOutPrimitives();
  initCallbackPrimitives();
  initThreadPrimitives();
  InitializeNBAPI();
}
