// The object primitives: identity, hash, immutability and class.
#include "mman/mmObjPrims.h"

#include "mman/mmClassChange.h"
#include "mman/mmObj.h"
#include "mman/mmObjCheck.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTrusted.h"
#include "mman/mmTypes.h"
#include "stack/contexts.h"
#include "stack/flavour.h"
#include "stack/primCall.h"
#include "tran/nmPrimTable.h"

// An immediate has no object-table entry to hold a hash, so it fails, with index 0 naming the
// receiver.
static oop primObjectHash(oop rcvr) {
  if (oopIsImm(rcvr)) FAIL_PRIM(primErrInappropriate, 0);
  return oopFromInt(oopInt(getObjHash(rcvr)));
}

static oop primNotEquivalent(oop rcvr, oop arg) { return boolOop(rcvr != arg); }
// Comparing the words is enough for immediates too, since equal values have equal encodings.
static oop primEquivalent(oop rcvr, oop arg) { return boolOop(rcvr == arg); }
static oop primObjectClass(oop rcvr) { return objClass(rcvr); }

// The mirror forms ignore their receiver and work on the first argument, hence the error index 1.
static oop primMirrorHash(oop, oop obj) {
  if (oopIsImm(obj)) FAIL_PRIM(primErrInappropriate, 1);
  return oopFromInt(oopInt(getObjHash(obj)));
}

static oop primMirrorGetImmutability(oop, oop obj) { return boolOop(oopIsImmutable(obj)); }

// Sets or clears the immutability of [obj] by [flag]; answers the previous
// state.  A hybrid context is made stable first, since its frame could
// otherwise still change it.
static oop setImmutability(oop obj, oop flag, int numArgs) {
  // The old state is read before any change because it is the answer. The flag is the last
  // argument, so numArgs also serves as its index in errors.
  bool wasImmutable = oopIsImmutable(obj);
  if (flag == trueOop()) {
    // Setting the flag on an immediate changes nothing and still succeeds; clearing it fails
    // below.
    if (!oopIsImm(obj)) {
      if (classTagIsIndex(objClassTag(obj))) {
        commitPrimitive(boolOop(wasImmutable));
        // A failure here leaves the immutable bit as it was.
        if (!stabilizeBesideRunning(obj, 1)) FAIL_PRIM(primErrNoMemory, numArgs);
      }
      objSetImmutable(obj, true);
      vmDeepAssert(1, objOk(obj));
    }
  } else if (flag == falseOop()) {
    if (oopIsImm(obj)) FAIL_PRIM(primErrInappropriate, numArgs);
    // A translated method keeps what its translation read.
    if (wasImmutable)
      if (const char *refusal = immutableStoreRefusal(obj)) FAIL_PRIM_TEXT(refusal, numArgs);
    // Only a real change from immutable to mutable is counted; clearing an already mutable object
    // is not.
    if (wasImmutable) immutabilityClearings++;
    objSetImmutable(obj, false);
  } else {
    FAIL_PRIM(primErrBadArgument, numArgs);
  }
  return boolOop(wasImmutable);
}

static oop primMirrorSetImmutability(oop, oop obj, oop flag) { return setImmutability(obj, flag, 2); }
static oop primMirrorNotEquivalent(oop, oop a, oop b) { return boolOop(a != b); }
static oop primMirrorEquivalent(oop, oop a, oop b) { return boolOop(a == b); }
static oop primMirrorClass(oop, oop obj) { return objClass(obj); }

// Zero in the hash field means that no hash has been given yet.
static oop primHasHash(oop rcvr) { return boolOop(oopIsImm(rcvr) || objHash(rcvr) != 0); }

static oop primGetHash(oop rcvr) {
  if (oopIsInt(rcvr)) return rcvr;
  // The character with code 65 is the oop 261 and answers the SmallInteger 65, whose oop is 263.
  if (oopIsChar(rcvr)) return oopFromInt(oopInt(oopCharVal(rcvr)));
  // An object without a hash fails here rather than being given one. The oopIsObj test keeps
  // nonOop, which is no immediate either, from being read as an entry.
  if (!oopIsObj(rcvr) || objHash(rcvr) == 0) FAIL_PRIM(primErrInappropriate, 0);
  return oopFromInt(oopInt(objHash(rcvr)));
}

// The hashes the engine keys on stay (the gate, hashSetRefusal).
static oop primSetHash(oop rcvr, oop hash) {
  if (oopIsImm(rcvr)) FAIL_PRIM(primErrInappropriate, 1);
  if (!oopIsInt(hash)) FAIL_PRIM(primErrBadArgument, 1);
  if (const char *refusal = hashSetRefusal(rcvr)) FAIL_PRIM_TEXT(refusal, 1);
  // Only the low 14 bits are kept: 16385 is stored as 1, and -1 as 16383.
  objSetHash(rcvr, q32(oopIntVal(hash)) & hashMask);
  // The answer is read back from the object, so the caller sees the masked value, not its
  // argument.
  return oopFromInt(oopInt(getObjHash(rcvr)));
}

static oop primGetImmutability(oop rcvr) { return boolOop(oopIsImmutable(rcvr)); }
static oop primSetImmutability(oop rcvr, oop flag) { return setImmutability(rcvr, flag, 1); }
static oop primMaximumIdentityHashValue(oop) { return oopFromInt(oopInt(maxHash)); }

// The last number counts the arguments without the receiver, so a mirror form takes one more than
// its direct counterpart. It must match the C function's parameters.
void initObjectPrims() {
  addCPrimitive(75, primObjectHash, 0);
  addCPrimitive(1075, primObjectHash, 0);
  addCPrimitive(109, primNotEquivalent, 1);
  addCPrimitive(110, primEquivalent, 1);
  addCPrimitive(111, primObjectClass, 0);
  addCPrimitive(175, primMirrorHash, 1);
  addCPrimitive(176, primMirrorGetImmutability, 1);
  addCPrimitive(177, primMirrorSetImmutability, 2);
  addCPrimitive(209, primMirrorNotEquivalent, 2);
  addCPrimitive(210, primMirrorEquivalent, 2);
  addCPrimitive(211, primMirrorClass, 1);
  addCPrimitive(535, primChangeClass, 1);
  addCPrimitive(536, primAdoptInstance, 1);
  addCPrimitive(1060, primHasHash, 0);
  addCPrimitive(1061, primGetHash, 0);
  addCPrimitive(1062, primSetHash, 1);
  addCPrimitive(1063, primGetImmutability, 0);
  addCPrimitive(1064, primSetImmutability, 1);
  addCPrimitive(1065, primMaximumIdentityHashValue, 0);
}
