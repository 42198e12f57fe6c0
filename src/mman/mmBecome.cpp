// Become.  Two-way become: two object-table entries exchange their contents (class,
// size, shape flags and body) while each keeps its address and the flags
// that belong to the identity (hash, immutability, mark, table
// memberships).  Each space keeps bodies its own way, so the exchange is
// dispatched by the pair of space classes to a variant that copies bodies
// into the space their new owner needs, frees what is left over and hands
// large and fixed blocks to their new owners.  Every variant makes its
// copies and registrations before it changes either object, so one that
// answers 0 has changed neither.  One-way become rewrites every reference
// to one object, in the stacks and the heap, into a reference to another.
#include "mman/mmBecome.h"

#include "mman/mmAlloc.h"
#include "mman/mmFinalPrims.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmIncMark.h"
#include "mman/mmInteger.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjCheck.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldRt.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmScavenge.h"
#include "mman/mmSearch.h"
#include "mman/mmTrusted.h"
#include "plat/lnxArena.h"
#include "stack/contexts.h"
#include "stack/flavour.h"
#include "stack/frameEnum.h"
#include "stack/frames.h"
#include "stack/glue.h"
#include "stack/primCall.h"
#include "stack/processes.h"
#include "stack/requests.h"
#include "stack/stackZone.h"
#include "tran/nmMapPCs.h"
#include "tran/nmPrimTable.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace {

enum SpaceClass { inOld, inNew, inPerm, taggedNew, taggedOld };

SpaceClass spaceClassOf(oop o) {
  q32 p = objDataPtr(o);
  if (objSizeField(o) < sizeLargeSpaceVal && p >= oldPermSpaceBoundary) return inOld;
  if (p != 0 && p < oldNewSpaceBoundary) return inNew;
  if (p == 0 || (p >= oldNewSpaceBoundary && p < oldPermSpaceBoundary)) return inPerm;
  return objIsNew(o) ? taggedNew : taggedOld;
}

otEntry &ent(oop o) { return *oteOf(o); }
void setPtr(oop o, q32 p) { ent(o).ptr = p; }

oop byteArrayClass() { return sysOop(byteArrayClassX); }

// The three kinds of temporary copy, of class ByteArray with an
// uninitialised body of [bytes] bytes; nonOop when there is no room.
oop edenCopy(q32 bytes) { return allocInEdenInline(byteArrayClass(), bytes, 0, 1, allocInNewSpace); }
oop largeCopy(q32 bytes) { return allocInLargeSpace(byteArrayClass(), oopInt(bytes), 0, 1); }
oop oldCopy(q32 bytes) { return allocInOldSpace(byteArrayClass(), oopInt(bytes), 0, 1, false); }
// A big byte body leaving old space for a new entry goes to large space.
oop newSideCopyOf(oop o) {
  q32 bytes = objDataSize(o);
  return bytes > 1024 && !objHasPtrs(o) ? largeCopy(bytes) : edenCopy(bytes);
}

void copyBody(oop from, oop to) {
  q32 words = (objDataSize(from) + 3) / 4;
  if (words) memcpy(objOopPtr(to), objOopPtr(from), 4 * words);
}

bool bodyIsInline(oop o) {
  q32 code = objSizeField(o);
  return objDataPtr(o) - (code == sizeLongVal ? 4 : 0) == o + newEntryBytes;
}

// A new entry gives its inline body away: the abandoned body starts with a
// word that tells the new-space walker how far to skip.
void writeSkipWord(oop o) {
  q32 code = objSizeField(o);
  if (code == 0 || !bodyIsInline(o)) return;
  q32 *w = hostPtrTo<q32>(o + newEntryBytes);
  if (code == sizeLongVal)
    *w = oopFromInt(oopInt((objSizeOvfl(o) + 3) / 4 + 1));
  else
    *w = oopFromInt(oopInt((code + 3) / 4));
}

// Frees the old or perm data of [o], from the size word of a long body.
void freeNonNewData(oop o) {
  q32 bytes = objDataSize(o);
  memUIndex slots = objSizeInOvflField(o) ? (bytes + 7) / 4 : (bytes + 3) / 4;
  if (slots) recycleNonNewData(o, objBodyPtr(o), slots);
}

// The entry of an old-space copy whose body was handed over.
void releaseOldCopyEntry(oop copy) {
  otEntry &e = ent(copy);
  if (objIsMarked(copy) || objInRt(copy)) {
    objStoreClass(copy, byteArrayClass());
    e.misc &= ~miscSizeBits;
    e.ptr = 0;
    return;
  }
  e.classOop = 0;
  e.ptr = oldSpaceSegs.firstThreadedOtEntry;
  oldSpaceSegs.firstThreadedOtEntry = copy;
  oldSpaceSegs.numThreadedOtEntries++;
}

// The entry of an eden or large-space copy whose body was handed over.
void releaseNewCopyEntry(oop copy) {
  memUIndex words = objSizeField(copy) == 0 ? 0 : (objDataSize(copy) + 3) / 4 + objSizeOvflSlots(copy);
  recycleNewOtEntry(copy, words);
}

// A new entry received the body of a large-space copy: it owns the block
// now, and the copy is left an empty inline entry.
void largeFixUp(oop entry, oop copy) {
  ent(entry).misc = (ent(entry).misc & ~miscSizeBits) | sizeLargeSpaceVal << miscSizeShift;
  reRegisterLargeObj(copy, entry);
  setPtr(copy, copy + newEntryBytes);
  ent(copy).misc &= ~miscSizeBits;
}

bool isLargeCopy(oop copy) { return objSizeField(copy) == sizeLargeSpaceVal; }

// The remembered-table rule: the entry that receives remembered contents
// is entered too.
bool rtRule(oop a, oop b) {
  if (!objInRt(a) && !objInRt(b)) return true;
  return registerInRt(a) && registerInRt(b);
}
bool oldRtRule(oop a, oop b) {
  if (!objInOldRt(a) && !objInOldRt(b)) return true;
  for (oop o : {a, b})
    if (objIsPerm(o) && !registerInOldRt(o)) return false;
  return true;
}

// A temporary owner for a block while two tagged objects trade theirs:
// entries in the engine's own data, so their addresses are 32-bit oops.
otEntry tempEntries[2];
oop tempEntryOop(int i) { return q32(reinterpret_cast<uintptr_t>(&tempEntries[i])); }

}  // namespace

// ---- Entry exchange ------------------------------------------------------------

void swapOtEntries(oop oop1, oop oop2, bool swapDataPtrFlag) {
  otEntry &a = ent(oop1), &b = ent(oop2);
  if (swapDataPtrFlag) std::swap(a.ptr, b.ptr);
  std::swap(a.classOop, b.classOop);
  q32 sizeA = a.misc & miscSizeBits, sizeB = b.misc & miscSizeBits;
  a.misc = (a.misc & ~miscSizeBits) | sizeB;
  b.misc = (b.misc & ~miscSizeBits) | sizeA;
  constexpr q32 shape = hasPtrsBit | isEphemeronNotWeakBit | isGCSpecialBit;
  q32 shapeA = a.misc & shape, shapeB = b.misc & shape;
  if (shapeA == shapeB) return;
  a.misc = (a.misc & ~shape) | shapeB;
  b.misc = (b.misc & ~shape) | shapeA;
  if (((shapeA ^ shapeB) & hasPtrsBit) == 0 || !incGCIsMarking()) return;
  for (oop o : {oop1, oop2})
    if (objHasPtrs(o) && objIsMarked(o)) incMarkObj(o);
}

void reRegisterTaggedObj(oop originalOop, oop replacementOop) {
  q32 code = objSizeField(replacementOop);
  if (code == sizeLargeSpaceVal) reRegisterLargeObj(originalOop, replacementOop);
  else if (code == sizeFixedSpaceVal) reRegisterFixedObj(originalOop, replacementOop);
}

void swapTaggedObjects(oop oop1, oop oop2) {
  if (oop1 == oop2) return;
  oop t1 = tempEntryOop(0), t2 = tempEntryOop(1);
  tempEntries[0] = ent(oop1);
  tempEntries[1] = ent(oop2);
  reRegisterTaggedObj(oop1, t1);
  reRegisterTaggedObj(oop2, t2);
  swapOtEntries(oop1, oop2, true);
  reRegisterTaggedObj(t1, oop2);
  reRegisterTaggedObj(t2, oop1);
}

// ---- The variants ----------------------------------------------------------------

int oldAndOldBecome(oop oop1, oop oop2) {
  if (!validateOldObj(oop1) || !validateOldObj(oop2) || !rtRule(oop1, oop2)) return 0;
  swapOtEntries(oop1, oop2, true);
  return 1;
}

int oldAndNewBecome(oop oldOop, oop newOop) {
  if (!validateOldObj(oldOop)) return 0;
  oop copyOfOld = newSideCopyOf(oldOop);
  if (copyOfOld == nonOop) return 0;
  oop copyOfNew = oldCopy(objDataSize(newOop));
  if (copyOfNew == nonOop) {
    recycleNewObj(copyOfOld);
    return 0;
  }
  if (!registerInRt(oldOop)) {
    recycleObj(copyOfNew);
    recycleNewObj(copyOfOld);
    return 0;
  }
  copyBody(oldOop, copyOfOld);
  copyBody(newOop, copyOfNew);
  writeSkipWord(newOop);
  freeNonNewData(oldOop);
  setPtr(oldOop, objDataPtr(copyOfNew));
  setPtr(newOop, objDataPtr(copyOfOld));
  swapOtEntries(oldOop, newOop, false);
  if (isLargeCopy(copyOfOld)) largeFixUp(newOop, copyOfOld);
  releaseOldCopyEntry(copyOfNew);
  releaseNewCopyEntry(copyOfOld);
  return 1;
}

int oldAndPermBecome(oop oldOop, oop permOop) {
  if (!validateOldObj(oldOop) || !validateOldObj(permOop) || !rtRule(oldOop, permOop)) return 0;
  oop permCopy = oldCopy(objDataSize(permOop));
  if (permCopy == nonOop) return 0;
  copyBody(permOop, permCopy);
  freeNonNewData(permOop);
  setPtr(permOop, objDataPtr(oldOop));
  setPtr(oldOop, objDataPtr(permCopy));
  swapOtEntries(oldOop, permOop, false);
  releaseOldCopyEntry(permCopy);
  return 1;
}

int oldAndTaggedOldBecome(oop oldOop, oop taggedOldOop) {
  if (!oldAndOldBecome(oldOop, taggedOldOop)) return 0;
  reRegisterTaggedObj(taggedOldOop, oldOop);
  return 1;
}

int oldAndTaggedNewBecome(oop oldOop, oop taggedNewOop) {
  if (!validateOldObj(oldOop) || !registerInRt(oldOop)) return 0;
  oop copy = newSideCopyOf(oldOop);
  if (copy == nonOop) return 0;
  copyBody(oldOop, copy);
  freeNonNewData(oldOop);
  setPtr(oldOop, objDataPtr(taggedNewOop));
  setPtr(taggedNewOop, objDataPtr(copy));
  swapOtEntries(oldOop, taggedNewOop, false);
  reRegisterTaggedObj(taggedNewOop, oldOop);
  if (isLargeCopy(copy)) largeFixUp(taggedNewOop, copy);
  releaseNewCopyEntry(copy);
  return 1;
}

int newAndNewBecome(oop oop1, oop oop2) {
  oop copy1 = edenCopy(objDataSize(oop1));
  if (copy1 == nonOop) return 0;
  oop copy2 = edenCopy(objDataSize(oop2));
  if (copy2 == nonOop) {
    recycleNewObj(copy1);
    return 0;
  }
  copyBody(oop1, copy1);
  copyBody(oop2, copy2);
  writeSkipWord(oop1);
  writeSkipWord(oop2);
  setPtr(oop1, objDataPtr(copy2));
  setPtr(oop2, objDataPtr(copy1));
  swapOtEntries(oop1, oop2, false);
  releaseNewCopyEntry(copy1);
  releaseNewCopyEntry(copy2);
  return 1;
}

int newAndTaggedNewBecome(oop newOop, oop taggedNewOop) {
  oop copy = edenCopy(objDataSize(newOop));
  if (copy == nonOop) return 0;
  copyBody(newOop, copy);
  writeSkipWord(newOop);
  setPtr(newOop, objDataPtr(taggedNewOop));
  setPtr(taggedNewOop, objDataPtr(copy));
  swapOtEntries(newOop, taggedNewOop, false);
  reRegisterTaggedObj(taggedNewOop, newOop);
  releaseNewCopyEntry(copy);
  return 1;
}

int newAndTaggedOldBecome(oop newOop, oop taggedOldOop) {
  if (!validateOldObj(taggedOldOop)) return 0;
  oop copy = oldCopy(objDataSize(newOop));
  if (copy == nonOop) return 0;
  if (!registerInRt(taggedOldOop)) {
    recycleObj(copy);
    return 0;
  }
  copyBody(newOop, copy);
  writeSkipWord(newOop);
  setPtr(newOop, objDataPtr(taggedOldOop));
  setPtr(taggedOldOop, objDataPtr(copy));
  swapOtEntries(newOop, taggedOldOop, false);
  releaseOldCopyEntry(copy);
  reRegisterTaggedObj(taggedOldOop, newOop);
  return 1;
}

int permAndTaggedOldBecome(oop permOop, oop taggedOldOop) {
  if (!oldAndPermBecome(taggedOldOop, permOop)) return 0;
  reRegisterTaggedObj(taggedOldOop, permOop);
  return 1;
}

int permAndTaggedNewBecome(oop permOop, oop taggedNewOop) {
  if (!validateOldObj(permOop) || !registerInRt(permOop)) return 0;
  oop copy = edenCopy(objDataSize(permOop));
  if (copy == nonOop) return 0;
  copyBody(permOop, copy);
  freeNonNewData(permOop);
  setPtr(permOop, objDataPtr(taggedNewOop));
  setPtr(taggedNewOop, objDataPtr(copy));
  swapOtEntries(taggedNewOop, permOop, false);
  reRegisterTaggedObj(taggedNewOop, permOop);
  releaseNewCopyEntry(copy);
  return 1;
}

int taggedOldAndTaggedOldBecome(oop oop1, oop oop2) {
  if (!validateOldObj(oop1) || !validateOldObj(oop2) || !rtRule(oop1, oop2) || !oldRtRule(oop1, oop2)) return 0;
  swapTaggedObjects(oop1, oop2);
  return 1;
}

int taggedOldAndTaggedNewBecome(oop taggedOldOop, oop taggedNewOop) {
  if (!validateOldObj(taggedOldOop) || !registerInRt(taggedOldOop)) return 0;
  swapTaggedObjects(taggedOldOop, taggedNewOop);
  return 1;
}

int taggedNewAndTaggedNewBecome(oop oop1, oop oop2) {
  swapTaggedObjects(oop1, oop2);
  return 1;
}

int becomeDispatch(oop oop1, oop oop2) {
  trustedKindsForget();
  // An object exchanged with itself stays as it is, on every path.
  if (oop1 == oop2) return 1;
  SpaceClass a = spaceClassOf(oop1), b = spaceClassOf(oop2);
  switch (a) {
  case inOld:
    switch (b) {
    case inOld: return oldAndOldBecome(oop1, oop2);
    case inNew: return oldAndNewBecome(oop1, oop2);
    case inPerm: return oldAndPermBecome(oop1, oop2);
    case taggedNew: return oldAndTaggedNewBecome(oop1, oop2);
    case taggedOld: return oldAndTaggedOldBecome(oop1, oop2);
    }
    break;
  case inNew:
    switch (b) {
    case inOld: return oldAndNewBecome(oop2, oop1);
    case inNew: return newAndNewBecome(oop1, oop2);
    case inPerm: return oldAndNewBecome(oop2, oop1);
    case taggedNew: return newAndTaggedNewBecome(oop1, oop2);
    case taggedOld: return newAndTaggedOldBecome(oop1, oop2);
    }
    break;
  case inPerm:
    switch (b) {
    case inOld: return oldAndPermBecome(oop2, oop1);
    case inNew: return oldAndNewBecome(oop1, oop2);
    case inPerm: return oldAndOldBecome(oop1, oop2);
    case taggedNew: return permAndTaggedNewBecome(oop1, oop2);
    case taggedOld: return permAndTaggedOldBecome(oop1, oop2);
    }
    break;
  case taggedNew:
    switch (b) {
    case inOld: return oldAndTaggedNewBecome(oop2, oop1);
    case inNew: return newAndTaggedNewBecome(oop2, oop1);
    case inPerm: return permAndTaggedNewBecome(oop2, oop1);
    case taggedNew: return taggedNewAndTaggedNewBecome(oop1, oop2);
    case taggedOld: return taggedOldAndTaggedNewBecome(oop2, oop1);
    }
    break;
  case taggedOld:
    switch (b) {
    case inOld: return oldAndTaggedOldBecome(oop2, oop1);
    case inNew: return newAndTaggedOldBecome(oop2, oop1);
    case inPerm: return permAndTaggedOldBecome(oop2, oop1);
    case taggedNew: return taggedOldAndTaggedNewBecome(oop1, oop2);
    case taggedOld: return taggedOldAndTaggedOldBecome(oop1, oop2);
    }
    break;
  }
  return 0;
}

// ---- The primitives --------------------------------------------------------------

const char *runtimeIdentityRefusal(oop o) {
  // A process stands for the stacks the engine runs it on, and Processor
  // for the engine's scheduler: what took their place would be no process
  // the engine can run or switch to, and the engine keeps its own record
  // of the process it made active.
  if (objIsProcess(o) || o == sysOop(processorSchedulerX)) return "a process and Processor keep their identity";
  // A context is resumed by whatever holds it (its callees, its process, a
  // block's return): in its place another object, or another context,
  // would be resumed there.
  if (isContextShaped(o)) return "a context keeps its identity: its callees, its process and its blocks return to it";
  return nullptr;
}

namespace {
// Immediates and hybrid contexts have no identity to give; nil, true and
// false are referred to by the engine itself, which would go on using the
// objects they became.
bool refused(oop o) {
  return oopIsImm(o) || classTagIsIndex(objClassTag(o)) || o == nilOop() || o == trueOop() || o == falseOop();
}

// The exchange failed for want of room: commit, tenure both operands with
// a special scavenge and try once more.
oop becomeAfterTenuring(oop oop1, oop oop2, int numArgs) {
  commitPrimitive(oop2);
  registerSysOop(oop1, temp1RegisteredOopX);
  registerSysOop(oop2, temp2RegisteredOopX);
  longlong growSize = longlong(objDataSize(oop1)) + objDataSize(oop2);
  bool tenured = scavengeTenuringTheseObjs(oop1, oop2);
  oop1 = sysOop(temp1RegisteredOopX);
  oop2 = sysOop(temp2RegisteredOopX);
  registerSysOop(nilOop(), temp1RegisteredOopX);
  registerSysOop(nilOop(), temp2RegisteredOopX);
  if (!tenured || !becomeDispatch(oop1, oop2)) FAIL_PRIM_WITH(primErrNoMemory, cSignedToOop(growSize), numArgs);
  commitPrimitive(oop2);
  if (anyReq != anyAck) handleRequests();
  if (primitiveCalledFromNativeCode()) backToNcode();
  return topOfStack(0);
}

// The objects whose identity or shape the engine trusts keep them (the
// gate, becomeRefusal, and the runtime's own); any other object keeps the
// size its class's methods may be running on.
oop becomeChecked(oop oop1, oop oop2, int numArgs) {
  for (oop o : {oop1, oop2})
    if (objIsImmutable(o)) FAIL_PRIM_IMMUTABLE(o, numArgs);
  for (oop o : {oop1, oop2})
    if (const char *refusal = runtimeIdentityRefusal(o)) FAIL_PRIM_TEXT(refusal, numArgs);
  if (const char *refusal = becomeRefusal(oop1, oop2)) FAIL_PRIM_TEXT(refusal, numArgs);
  vmAssert(objOk(oop1) && objOk(oop2));
  if (becomeDispatch(oop1, oop2)) {
    signalFinalizationSemaphoreIfRequired();
    return oop2;
  }
  return becomeAfterTenuring(oop1, oop2, numArgs);
}
}  // namespace

oop become(oop oop1, oop oop2) {
  if (refused(oop1)) FAIL_PRIM(primErrBadReceiver, 1);
  if (refused(oop2)) FAIL_PRIM(primErrBadArgument, 1);
  return becomeChecked(oop1, oop2, 1);
}

oop mirrorBecome(oop, oop oop1, oop oop2) {
  if (refused(oop1) || refused(oop2)) FAIL_PRIM(primErrBadArgument, 2);
  return becomeChecked(oop1, oop2, 2);
}

int tryBecome(oop oop1, oop oop2) {
  if (refused(oop1) || refused(oop2)) return 0;
  if (!becomeDispatch(oop1, oop2)) return 0;
  signalFinalizationSemaphoreIfRequired();
  return 1;
}

bool promoteToFixedSpace(oop o) {
  if (!oopIsObj(o)) return false;
  if (objDataInFixedSpace(o) || objDataInHandleSpace(o)) return true;
  if (objHasPtrs(o)) return false;
  q32 size = objDataSize(o);
  oop fixed = allocInFixedSpace(objClassTag(o), oopInt(size), 0, 1);
  if (fixed == nonOop) return false;
  memcpy(objBytePtr(fixed), objBytePtr(o), size);
  return tryBecome(o, fixed) == 1;
}

// ---- One-way become -------------------------------------------------------------

void replaceReference(q32 *reference) {
  if (*reference == sysOop(temp1RegisteredOopX)) *reference = sysOop(temp2RegisteredOopX);
}

bool replaceOopInObj(oop ooop, oop object) {
  if (!objHasPtrs(object)) return false;
  oop replacement = sysOop(temp2RegisteredOopX);
  q32 slots = objOopDataSlots(object);
  if (classTagIsIndex(objClassTag(object))) {
    for (q32 i = slots; i-- > 0;)
      if (CLoadContextInstVar(object, 4 * i) == ooop) storeContextInstVar(object, replacement, i);
    return false;
  }
  bool found = false;
  for (q32 i = 0; i < slots; i++) {
    if (objSlot(object, i) != ooop) continue;
    objSetSlotNoCheck(object, i, replacement);
    found = true;
  }
  if (found) storeCheck(object, replacement);
  return false;
}

oop oneWayBecome(oop oop1, oop oop2) {
  if (refused(oop1)) FAIL_PRIM(primErrBadReceiver, 1);
  if (oop1 == oop2) return oop2;
  // What the engine trusts keeps its identity (the gate,
  // oneWayBecomeRefusal); the bytecodes of a translated method among it
  // stay what its native code and the pcs of its activations were made from.
  if (const char *refusal = runtimeIdentityRefusal(oop1)) FAIL_PRIM_TEXT(refusal, 1);
  if (const char *refusal = oneWayBecomeRefusal(oop1, oop2)) FAIL_PRIM_TEXT(refusal, 1);
  commitPrimitive(oop2);
  bool inFrame = currentStack != 0 && !frameIsRoot(stackAt(currentStack)->fp);
  oop suspended = inFrame ? suspendTopContext() : nonOop;
  if (!discardNativeCodeReferringTo(oop1)) {
    if (inFrame) resumeContext(suspended);
    FAIL_PRIM(primErrNoMemory, 1);
  }
  registerSysOop(oop1, temp1RegisteredOopX);
  registerSysOop(oop2, temp2RegisteredOopX);
  enumerateFramesAndReturns([](q32 fp, q32 *) { replaceReferencesInHybridFrames(fp, 0); });
  stackEnumerateRefsForGC(replaceReference);
  scanReferentsOf(oop1, replaceOopInObj, 0, 0);
  registerSysOop(nilOop(), temp1RegisteredOopX);
  registerSysOop(nilOop(), temp2RegisteredOopX);
  if (inFrame) resumeContext(suspended);
  if (anyReq != anyAck) handleRequests();
  if (primitiveCalledFromNativeCode()) backToNcode();
  return oop2;
}

void initBecomePrims() {
  addCPrimitive(72, become, 1);
  addCPrimitive(108, oneWayBecome, 1);
  addCPrimitive(172, mirrorBecome, 2);
}
