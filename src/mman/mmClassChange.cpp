// Class change and adoption.  A failure leaves both objects
// unchanged: every test runs before the first write.
#include "mman/mmClassChange.h"

#include "mman/mmBecome.h"
#include "mman/mmIncMark.h"
#include "mman/mmObj.h"
#include "mman/mmObjCheck.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTrusted.h"
#include "stack/flavour.h"
#include "stack/primCall.h"

// A non-immediate object whose class word is a class oop.
static bool hasRealClass(oop o) { return oopIsObj(o) && !classTagIsIndex(objClassTag(o)); }

// nil, true and false keep their classes: the engine and every method that
// tests a condition take them for what they are, as become: does.
static bool isEngineConstant(oop o) { return o == nilOop() || o == trueOop() || o == falseOop(); }

// No object becomes a context by a change of class: the engine resumes a
// context at its pc with its stack as its method's code left them, which
// only a context the engine made (or one a program filled in through the
// stores a context takes) keeps together.
static bool isContextClass(oop cls) { return cls == sysOop(methodContextClassX) || cls == sysOop(blockContextClassX); }

oop primChangeClass(oop rcvr, oop anObject) {
  if (!hasRealClass(rcvr) || isEngineConstant(rcvr)) FAIL_PRIM(primErrInappropriate, 1);
  if (!hasRealClass(anObject) || isContextClass(objClassTag(anObject))) FAIL_PRIM(primErrBadArgument, 1);
  oop newClass = objClassTag(anObject);
  if (objHasPtrs(rcvr)) {
    if (!objHasPtrs(anObject)) FAIL_PRIM(primErrBadArgument, 1);
    if (classIsIndexable(newClass)) {
      if (objIsEphemeron(rcvr) || objOopDataSlots(rcvr) < classFixedFields(newClass))
        FAIL_PRIM(primErrBadArgument, 1);
    } else if (objOopDataSlots(rcvr) != objOopDataSlots(anObject)) {
      FAIL_PRIM(primErrBadArgument, 1);
    }
  } else if (objHasPtrs(anObject)) {
    FAIL_PRIM(primErrBadArgument, 1);
  }
  if (objIsImmutable(rcvr)) FAIL_PRIM_IMMUTABLE(rcvr, 1);
  // What the engine trusts stays what it is, and nothing becomes one.
  if (const char *refusal = runtimeIdentityRefusal(rcvr)) FAIL_PRIM_TEXT(refusal, 1);
  if (const char *refusal = classChangeRefusal(rcvr, newClass)) FAIL_PRIM_TEXT(refusal, 1);
  if (!objIsNew(rcvr) && !validateOldObj(rcvr)) FAIL_PRIM(primErrGeneral, 1);
  objStoreClass(rcvr, newClass);
  if (objHasPtrs(rcvr)) {
    q32 weakness = isGCSpecialBit | isEphemeronNotWeakBit;
    otEntry *e = oteOf(rcvr);
    e->misc = (e->misc & ~weakness) | (objMisc(anObject) & weakness);
  }
  vmDeepAssert(1, objOk(rcvr));
  return rcvr;
}

// A receiver that makes instances: a class whose slot 2 can be read as a
// format word.
static bool hasFormatWord(oop cls) {
  return hasRealClass(cls) && classFormatIsReadable(cls) && isEngineClass(cls);
}

oop primAdoptInstance(oop aClass, oop anObject) {
  if (!hasFormatWord(aClass) || isContextClass(aClass)) FAIL_PRIM(primErrInappropriate, 1);
  if (!oopIsObj(anObject) || isEngineConstant(anObject)) FAIL_PRIM(primErrBadArgument, 1);
  q32 format = classFormat(aClass);
  bool classPtrs = (format & classPointersBit) != 0, indexable = (format & classIndexableBit) != 0;
  if (objHasPtrs(anObject)) {
    if (!classPtrs || classTagIsIndex(objClassTag(anObject))) FAIL_PRIM(primErrBadArgument, 1);
  } else if (!indexable || classPtrs) {
    FAIL_PRIM(primErrBadArgument, 1);
  }
  if (classPtrs) {
    q32 named = format & classFixedFieldsMask, words = objOopDataSlots(anObject);
    if (!indexable ? words != named : words < named || objIsEphemeron(anObject)) FAIL_PRIM(primErrBadArgument, 1);
  }
  if (objIsImmutable(anObject)) FAIL_PRIM_IMMUTABLE(anObject, 1);
  if (const char *refusal = runtimeIdentityRefusal(anObject)) FAIL_PRIM_TEXT(refusal, 1);
  if (const char *refusal = classChangeRefusal(anObject, aClass)) FAIL_PRIM_TEXT(refusal, 1);
  if (!objIsNew(anObject) && !validateOldObj(anObject)) FAIL_PRIM(primErrGeneral, 1);
  objStoreClass(anObject, aClass);
  if (classPtrs) {
    q32 kind = format & (classIndexableBit | classPointersBit | classWeakBit | classEphemeronBit);
    q32 bits = 0;
    if (format & (classWeakBit | classEphemeronBit)) bits |= isGCSpecialBit;
    if (kind == (classPointersBit | classEphemeronBit)) bits |= isEphemeronNotWeakBit;
    otEntry *e = oteOf(anObject);
    e->misc = (e->misc & ~(isGCSpecialBit | isEphemeronNotWeakBit)) | bits;
  }
  vmDeepAssert(1, objOk(anObject));
  return aClass;
}
