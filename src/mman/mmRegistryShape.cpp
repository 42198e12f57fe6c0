// The load-time check of the fixed registry slots: one rule per slot, each
// naming the kind of object the engine's readers expect there.
#include "mman/mmRegistryShape.h"

#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmRelocate.h"
#include "mman/mmTypes.h"

namespace {

enum class SlotKind : q8 {
  object,           // compared by identity only, but an object (nil, true, false, the tombstone)
  pointerObject,    // read slot by slot
  byteObject,       // read as bytes or raw words
  scheduler,        // slot 0 the run lists, slot 1 the active process
  selector,         // a symbol: a byte object
  anyClass,         // a class of immediates: read for its format only
  pointerClass,     // instances made by the engine with named fields
  arrayClass,       // indexable pointers
  weakClass,        // indexable weak pointers (the finalization queue's class)
  byteClass,        // indexable bytes
  nonPointerClass,  // Float, Double: raw bytes, indexable or not
};

struct SlotRule {
  int slot;
  SlotKind kind;
  bool nilAllowed;
};

constexpr SlotRule slotRules[] = {
    {nilOopX, SlotKind::object, false},
    {trueOopX, SlotKind::object, false},
    {falseOopX, SlotKind::object, false},
    {processorSchedulerX, SlotKind::scheduler, false},
    {methodContextClassX, SlotKind::pointerClass, false},
    {blockContextClassX, SlotKind::pointerClass, false},
    {blockClosureClassX, SlotKind::pointerClass, false},
    {smallIntegerClassX, SlotKind::anyClass, false},
    {characterClassX, SlotKind::anyClass, false},
    {floatClassX, SlotKind::nonPointerClass, false},
    {pointClassX, SlotKind::pointerClass, false},
    {messageClassX, SlotKind::pointerClass, false},
    {arrayClassX, SlotKind::arrayClass, false},
    {semaphoreClassX, SlotKind::pointerClass, false},
    {doesNotUnderstandSelectorX, SlotKind::selector, false},
    {cannotReturnSelectorX, SlotKind::selector, false},
    {mustBeBooleanSelectorX, SlotKind::selector, false},
    {specialSelectorsX, SlotKind::pointerObject, false},
    // 18, the error-code table: anything but a table is replaced at start-up.
    {byteStringClassX, SlotKind::byteClass, false},
    {largePositiveIntegerClassX, SlotKind::byteClass, false},
    {cDataByteClassX, SlotKind::byteClass, false},
    {byteSymbolClassX, SlotKind::byteClass, false},
    {cannotResumeSelectorX, SlotKind::selector, false},
    {byteArrayClassX, SlotKind::byteClass, false},
    {atSelectorX, SlotKind::selector, false},
    {atPutSelectorX, SlotKind::selector, false},
    {sizeSelectorX, SlotKind::selector, false},
    {largeNegativeIntegerClassX, SlotKind::byteClass, false},
    {twoByteStringClassX, SlotKind::byteClass, false},
    {twoByteSymbolClassX, SlotKind::byteClass, false},
    {rtOopX, SlotKind::byteObject, false},
    {doubleClassX, SlotKind::nonPointerClass, false},
    {unwindSelectorX, SlotKind::selector, false},
    {weakArrayClassX, SlotKind::weakClass, false},
    {oldRtOopX, SlotKind::byteObject, true},
    {finalQueueOopX, SlotKind::pointerObject, true},
    {weakRefTombstoneOopX, SlotKind::object, false},
    {badBytecodeSelectorX, SlotKind::selector, true},
    {attemptToAssignSelectorX, SlotKind::selector, true},
};

// An entry of the loaded tables that holds an object (not a free entry).
bool loadedObject(oop o) { return oopIsObj(o) && oopIsLoadedEntry(o) && !dummyObj(o); }

// A loaded object with a real class word (not a hybrid-context tag).
bool plainObject(oop o) { return loadedObject(o) && !classTagIsIndex(objClassTag(o)); }

bool pointerObjectWithSlots(oop o, q32 slots) {
  return plainObject(o) && objHasPtrs(o) && objOopDataSlots(o) >= slots;
}

// A pointer object of at least three slots with a SmallInteger in its format
// slot whose bits make sense: a byte format has no named fields and no
// weakness.
bool classShaped(oop cls) {
  if (!pointerObjectWithSlots(cls, classFormatSlot + 1) || !oopIsInt(objSlot(cls, classFormatSlot))) return false;
  q32 format = classFormat(cls);
  if (format & classPointersBit) return !((format & classWeakBit) && (format & classEphemeronBit));
  return (format & (classFixedFieldsMask | classWeakBit | classEphemeronBit)) == 0;
}

// A class whose own class (its metaclass) is class-shaped too.
bool classOfRightKind(oop cls) { return classShaped(cls) && classShaped(objClassTag(cls)); }

bool formatHas(oop cls, q32 wanted, q32 unwanted) {
  q32 format = classFormat(cls);
  return (format & wanted) == wanted && (format & unwanted) == 0;
}

bool kindOk(oop o, SlotKind kind) {
  switch (kind) {
  case SlotKind::object: return loadedObject(o);
  case SlotKind::pointerObject: return pointerObjectWithSlots(o, 0);
  case SlotKind::byteObject: return plainObject(o) && !objHasPtrs(o);
  case SlotKind::scheduler: return pointerObjectWithSlots(o, 2);
  case SlotKind::selector: return plainObject(o) && !objHasPtrs(o) && classShaped(objClassTag(o));
  case SlotKind::anyClass: return classOfRightKind(o);
  case SlotKind::pointerClass: return classOfRightKind(o) && formatHas(o, classPointersBit, 0);
  case SlotKind::arrayClass:
    return classOfRightKind(o) && formatHas(o, classPointersBit | classIndexableBit, classWeakBit | classEphemeronBit);
  case SlotKind::weakClass:
    return classOfRightKind(o) && formatHas(o, classPointersBit | classIndexableBit | classWeakBit, classEphemeronBit);
  case SlotKind::byteClass: return classOfRightKind(o) && formatHas(o, classIndexableBit, classPointersBit);
  case SlotKind::nonPointerClass: return classOfRightKind(o) && formatHas(o, 0, classPointersBit);
  }
  return false;
}

}  // namespace

bool sysOopRegistryShapeOk() {
  if (sysOopRegistrySlots() < numGuaranteedIndices) return false;
  oop nil = nilOop();
  for (const SlotRule &r : slotRules) {
    oop o = sysOop(r.slot);
    if (r.nilAllowed && o == nil) continue;
    if (!kindOk(o, r.kind)) return false;
  }
  return true;
}
