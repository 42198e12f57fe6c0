// The instance-creation primitives: new, new:, weak and fixed-space
// instances, shallow copies and fixed-space addresses.
#include "mman/mmAllocPrims.h"

#include "mman/mmAlloc.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmImageFile.h"
#include "mman/mmImageFormat.h"
#include "mman/mmInteger.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTypes.h"
#include "stack/primCall.h"
#include "tran/nmPrimTable.h"

// The element count argument of 71, 460, 1040, 1045, 1046; false when it is
// not a SmallInteger from 0 to 268435456.
static bool elementCountOk(oop n, q32 *count) {
  // The sign is tested before the cast to q32, and the upper bound keeps later size sums small: 4
  // * 268435456 is 1073741824 bytes, which leaves room in 32 bits for the named fields.
  if (!oopIsInt(n) || oopIntVal(n) < 0 || q32(oopIntVal(n)) > maxIndexableElements) return false;
  *count = q32(oopIntVal(n));
  return true;
}

static oop primNew(oop cls) {
  // isInstantiableClass comes first because the format tests after it rely on a class with a
  // SmallInteger format. The last argument of FAIL_PRIM is the primitive's argument count, here 0.
  if (!isInstantiableClass(cls) || classIsIndexable(cls)) FAIL_PRIM(primErrInappropriate, 0);
  // An ephemeron class gives its instance both special bits from the start, through the flag word.
  oopUInt flags = hasPtrsBit | (classIsEphemeron(cls) ? isGCSpecialBit | isEphemeronNotWeakBit : 0);
  q32 bytes = 4 * classFixedFields(cls);
  oop o = allocPointers(cls, bytes, flags, 1);
  if (o == nonOop) FAIL_PRIM(primErrNoMemory, 0);
  // The body was allocated unwritten (initial value 1), so it must be filled with nil before
  // anything can scan it as oops.
  fillWords(o, bytes / 4, nilOop());
  return o;
}

static oop primNewWithArg(oop cls, oop n) {
  if (!isInstantiableClass(cls) || !classIsIndexable(cls)) FAIL_PRIM(primErrInappropriate, 1);
  q32 count;
  if (!elementCountOk(n, &count)) FAIL_PRIM(primErrBadArgument, 1);
  if (!classHasPtrs(cls)) {
    oop o = allocBytes(cls, count, 1);
    if (o == nonOop) FAIL_PRIM_WITH(primErrNoMemory, cSignedToOop(count), 1);
    // Rounding up to whole words also clears the padding: 5 bytes fill 2 words, and 0 bytes fill
    // none.
    fillWords(o, (count + 3) / 4, 0);
    return o;
  }
  // Named fields precede the indexed ones in the size: 2 named fields and 3 elements make 20
  // bytes.
  q32 bytes = 4 * (classFixedFields(cls) + count);
  oop o = allocPointers(cls, bytes, hasPtrsBit, 1);
  if (o == nonOop) FAIL_PRIM_WITH(primErrNoMemory, cSignedToOop(bytes), 1);
  if (classIsWeak(cls)) objSetMiscBits(o, isGCSpecialBit);
  fillWords(o, bytes / 4, nilOop());
  return o;
}

// Images of type 9 with subtype 2 or less mark weak classes differently:
// their weak collections carry the plain pointer format.
static bool imageHasOldWeakFormat() {
  return imageLayout.imageType == 9 && imageLayout.imageSubType <= 2;
}

static oop primNewWeakWithArg(oop cls, oop n) {
  if (!isInstantiableClass(cls)) FAIL_PRIM(primErrInappropriate, 1);
  q32 kindBits = classIndexableBit | classPointersBit | classWeakBit | classEphemeronBit;
  q32 weakKind = classIndexableBit | classPointersBit | classWeakBit;
  // The mask includes the ephemeron bit, which neither accepted pattern has, so an ephemeron class
  // is refused even in an image with the old weak format.
  q32 kind = classFormat(cls) & kindBits;
  if (kind != weakKind) {
    if (!(imageHasOldWeakFormat() && kind == (classIndexableBit | classPointersBit)))
      FAIL_PRIM(primErrInappropriate, 1);
  }
  q32 count;
  if (!elementCountOk(n, &count)) FAIL_PRIM(primErrBadArgument, 1);
  // The class is marked weak only once the count has been accepted, so a bad argument leaves its
  // format unchanged. The stored value is a SmallInteger, so no store check is needed.
  if (kind != weakKind)
    objSetSlotNoCheck(cls, classFormatSlot, oopFromInt(oopInt(classFormat(cls) | classWeakBit)));
  q32 bytes = 4 * (classFixedFields(cls) + count);
  oop o = allocPointers(cls, bytes, hasPtrsBit | isGCSpecialBit, 1);
  if (o == nonOop) FAIL_PRIM_WITH(primErrNoMemory, cSignedToOop(bytes), 1);
  fillWords(o, bytes / 4, nilOop());
  return o;
}

static oop primObjectShallowCopy(oop rcvr) {
  // An immediate has no body to copy and answers itself.
  if (oopIsImm(rcvr)) return rcvr;
  oop copy = createShallowCopyOf(rcvr);
  if (copy == nonOop) FAIL_PRIM_WITH(primErrNoMemory, cSignedToOop(objDataSize(rcvr)), 0);
  return copy;
}

static bool isIndexableByteClass(oop cls) {
  return isInstantiableClass(cls) && classIsIndexable(cls) && !classHasPtrs(cls);
}

// 1040 and 1045: byte instances whose data lie in fixed space.
static oop newInFixedSpace(oop cls, oop n, bool zeroFill) {
  if (!isIndexableByteClass(cls)) FAIL_PRIM(primErrInappropriate, 1);
  q32 count;
  if (!elementCountOk(n, &count)) FAIL_PRIM(primErrBadArgument, 1);
  oop o = allocInFixedSpace(cls, oopInt(count), 0, 1);
  if (o == nonOop) FAIL_PRIM_WITH(primErrNoMemory, n, 1);
  // Without the fill the bytes are whatever the block held before; with flag word 0 the body holds
  // no oops, so stale contents are never followed as references.
  if (zeroFill) fillWords(o, (count + 3) / 4, 0);
  return o;
}

static oop primNewInFixedSpaceWithArg(oop cls, oop n) { return newInFixedSpace(cls, n, true); }
static oop primRawNewInFixedSpaceWithArg(oop cls, oop n) { return newInFixedSpace(cls, n, false); }

static oop primObjectDataIsFixed(oop rcvr) {
  if (oopIsImm(rcvr)) FAIL_PRIM(primErrInappropriate, 0);
  return boolOop(objDataImmobile(rcvr));
}

static oop primAddressOfFixedObject(oop rcvr) {
  // The immediate test must precede the look at the object's data. Movable data is refused because
  // its address could go stale.
  if (oopIsImm(rcvr) || !objDataImmobile(rcvr)) FAIL_PRIM(primErrInappropriate, 0);
  q32 address = objDataPtr(rcvr);
  oop answer = cUnsignedToOop(address);
  if (answer == nonOop) FAIL_PRIM(primErrNoMemory, 0);
  return answer;
}

static oop primRawNewWithArg(oop cls, oop n) {
  if (!isIndexableByteClass(cls)) FAIL_PRIM(primErrInappropriate, 1);
  q32 count;
  if (!elementCountOk(n, &count)) FAIL_PRIM(primErrBadArgument, 1);
  // The body stays unwritten, so the caller must store the bytes before reading them.
  oop o = allocSmallObjInline(cls, count, 0, 1);
  if (o == nonOop) FAIL_PRIM_WITH(primErrNoMemory, n, 1);
  return o;
}

void initAllocationPrims() {
  // The last argument counts the arguments without the receiver, matching each function's
  // parameters after the first.
  addCPrimitive(70, primNew, 0);
  addCPrimitive(71, primNewWithArg, 1);
  addCPrimitive(460, primNewWeakWithArg, 1);
  addCPrimitive(532, primObjectShallowCopy, 0);
  addCPrimitive(1040, primNewInFixedSpaceWithArg, 1);
  addCPrimitive(1041, primObjectDataIsFixed, 0);
  addCPrimitive(1044, primAddressOfFixedObject, 0);
  addCPrimitive(1045, primRawNewInFixedSpaceWithArg, 1);
  addCPrimitive(1046, primRawNewWithArg, 1);
}
