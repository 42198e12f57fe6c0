// The shared vocabulary of the C call-out interface.
#include "ext/exCTypes.h"

#include "prim/prUserApi.h"

int CCompositeClassX = -1, CCompositePointerClassX = -1, CPointerClassX = -1, CProcedurePointerClassX = -1,
    CCallbackClassX = -1, CDatumClassX = -1;
int unlinkedCallSelectorX = -1;
int externalMethodInstVarOffset = -1;
int userPrimitiveMethodHandleOffset = -1;

bool isKindOfRegistered(oop o, int index) {
  oop cls = registeredClassAt(index);
  return cls && oopIsObj(o) && isKindOf(o, cls);
}

bool isCPointerObject(oop o) {
  return oopIsObj(o) && objHasPtrs(o) &&
         (isKindOfRegistered(o, CPointerClassX) || isKindOfRegistered(o, CCompositePointerClassX) ||
          isKindOfRegistered(o, CProcedurePointerClassX) || isKindOfRegistered(o, CCallbackClassX));
}
