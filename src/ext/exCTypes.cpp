// The shared vocabulary of the C call-out interface.
#include "ext/exCTypes.h"

#include "prim/prUserApi.h"
#include "stack/primCall.h"

#include <cstring>

int CCompositeClassX = -1, CCompositePointerClassX = -1, CPointerClassX = -1, CProcedurePointerClassX = -1,
    CCallbackClassX = -1, CDatumClassX = -1;
int unlinkedCallSelectorX = -1;
int externalMethodInstVarOffset = -1;
int userPrimitiveMethodHandleOffset = -1;

bool isKindOfRegistered(oop o, int index) {
  // An unregistered class gives 0 here and ends the test before isKindOf sees it; a SmallInteger
  // is likewise answered false.
  oop cls = registeredClassAt(index);
  return cls && oopIsObj(o) && isKindOf(o, cls);
}

// One walk up from the object's class meets any of the four: every pointer
// argument of a call asks.  An unregistered class is nil, which ends no walk.
bool isCPointerObject(oop o) {
  if (!oopIsObj(o) || !objHasPtrs(o)) return false;
  auto classAt = [](int index) { oop cls = registeredClassAt(index); return cls ? cls : nilOop(); };
  return inheritsFrom4(objClass(o), classAt(CPointerClassX), classAt(CCompositePointerClassX),
                       classAt(CProcedurePointerClassX), classAt(CCallbackClassX));
}

// ---- Runs of the image ------------------------------------------------------------

int runTokenX = -1;

oop runToken() {
  if (oop token = runTokenIfMade()) return token;
  // An empty Array serves because only its identity is ever compared.
  oop token = allocVSObj(sysOop(arrayClassX), 0);
  if (token == nonOop) return 0;
  // A negative index leaves the token unmade, so the next call tries again.
  runTokenX = registerNewSysOop(token);
  return runTokenX >= 0 ? token : 0;
}

// Objects stamped before this keep the old token, which matches no token made later.
void forgetRunToken() { runTokenX = -1; }

bool isThisRun(oop run) {
  oop token = runTokenIfMade();
  if (!token) return false;
  if (run == token) return true;
  // The size test must precede the slot read: a token is itself an Array, with no slot 0.
  return oopIsObj(run) && objClass(run) == sysOop(arrayClassX) && objOopDataSlots(run) == 1 &&
         objSlot(run, 0) == token;
}

const char *earlierRunReason(oop o) {
  return isKindOfRegistered(o, CCallbackClassX) ? "callback made in an earlier run of the image"
                                                : "C pointer made in an earlier run of the image";
}

bool stampThisRun(oop o) {
  // True here means there was nothing to stamp. With cPointerRunSlot 2, an object of two slots is
  // left alone, and pointerMadeInThisRun answers false for it.
  if (objOopDataSlots(o) <= cPointerRunSlot || !isCPointerObject(o)) return true;
  oop token = runToken();
  if (!token) return false;
  objStoreSlot(o, cPointerRunSlot, token);
  return true;
}

bool holdsCAddress(oop o) {
  if (objOopDataSlots(o) == 0 || !isCPointerObject(o)) return false;
  ulonglong address;
  // The address is read only once cAddressArg has accepted slot 0 and set it.
  return cAddressArg(objSlot(o, 0), &address) && address != 0;
}

oop failureSaying(const char *text) { return failureSayingAs(primErrGeneral, text); }

oop failureSayingAs(int entry, const char *text) {
  oop s = STStringWithSize(text, q32(strlen(text)));
  // If the String cannot be allocated, the no-memory entry takes its place, so a failure value is
  // still built.
  return cloneErrorWith(primErrorEntry(entry), s ? s : primErrorEntry(primErrNoMemory));
}
