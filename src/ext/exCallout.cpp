// The registration of the C call-out interface: its engine variables, the
// C datum classes, the unlinked-call selector, and the primitives.
#include "ext/exCallout.h"

#include "ext/exCMem.h"
#include "ext/exCTypes.h"
#include "ext/exNamedVars.h"
#include "ext/exThread.h"
#include "ext/exThunk.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "prim/prUserApi.h"
#include "stack/primCall.h"
#include "tran/nmPrimTable.h"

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
  initCallOutPrimitives();
  initCallbackPrimitives();
  initThreadPrimitives();
  InitializeNBAPI();
}
