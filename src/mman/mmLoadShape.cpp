// The load-time check of every object's shape against its class's format:
// one walk over new, old and perm space, each object tested by one rule.
#include "mman/mmLoadShape.h"

#include "mman/mmImageFile.h"
#include "mman/mmImageFormat.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmTypes.h"

namespace {

// The class an object is read as: a hybrid context through the registry.
oop classToRead(oop o) {
  oop tag = objClassTag(o);
  if (!classTagIsIndex(tag)) return tag;
  return isHybridContextClassTag(tag) ? sysOop(oopIntVal(tag)) : nonOop;
}

// Whether [o]'s weakness flags agree with its class's format [format].
// The collectors read a weak object's slots after its named ones and an
// ephemeron's first slot as its key, so either must be a pointer object of
// such a class.  A weak class's instance may be an ordinary object (its
// weakness turned off, or an ephemeron already queued).  An image of type
// 9 with subtype 2 or less gave its weak collections' classes the plain
// pointer format.  Bit 30 alone marks a pointer object of fixed shape.
bool weaknessAgrees(oop o, q32 format, q32 slots) {
  if (!objIsGCSpecial(o)) return !objIsEphemeronNotWeak(o) || objHasPtrs(o);
  if (!objHasPtrs(o)) return false;
  if (objIsEphemeronNotWeak(o)) return (format & classEphemeronBit) && slots >= 1;
  bool oldWeakFormat = imageLayout.imageType == imageTypeCurrent && imageLayout.imageSubType <= imageSubTypeSnapshotNode;
  return (format & (classWeakBit | classEphemeronBit)) != 0 || oldWeakFormat;
}

bool shapeAgrees(oop o) {
  oop cls = classToRead(o);
  if (!oopIsObj(cls) || dummyObj(cls) || !classFormatIsReadable(cls)) return false;
  q32 format = classFormat(cls);
  bool ptrs = (format & classPointersBit) != 0, indexable = (format & classIndexableBit) != 0;
  q32 slots = objOopDataSlots(o), named = format & classFixedFieldsMask;
  if (objHasPtrs(o) != ptrs || !weaknessAgrees(o, format, slots)) return false;
  // A byte object's size is its own: some byte classes (Float, Double) are
  // not indexable and still have bytes.
  return !ptrs || (indexable ? slots >= named : slots == named);
}

// Every entry in use of the table from [lowest] up to [top].
bool tableShapesAgree(q32 lowest, q32 top) {
  for (q32 e = lowest; e <= top; e += bytesInOtEntry)
    if (!dummyObj(e) && !shapeAgrees(e)) return false;
  return true;
}

bool newSpaceShapesAgree() {
  writeNewSpaceSentinels();
  for (q32 e = pastSpace.firstSlot; e < pastSpace.firstFreeSlot; e = getNextNewSpaceObj(e))
    if (!dummyObj(e) && !shapeAgrees(e)) return false;
  return true;
}

}  // namespace

bool loadedShapesOk() {
  return tableShapesAgree(oldSpace.firstFreeOtEntry + bytesInOtEntry, oldSpace.firstOtEntry) &&
         tableShapesAgree(permSpace.firstFreeOtEntry + bytesInOtEntry, permSpace.firstOtEntry) &&
         newSpaceShapesAgree();
}
