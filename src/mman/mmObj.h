// The object representation: oops, object-table entries, the flag word with
// its size encoding, class words and formats, the class-of rule, identity
// hashes, immutability and the store check.  Every later part of the engine
// (and generated code) speaks this vocabulary, so it is all small and inline.
//
// One page of representations:
//
//   oop low bits  | what                      | test
//   ------------- | ------------------------- | -------------------------
//   ..11          | SmallInteger, value*4+3   | oopIsInt
//   ..01          | Character, code*4+1       | oopIsChar
//   ..10          | never valid               | (checkers report it)
//   ..00          | address of an otEntry     | !oopIsImm; 0 is nonOop
//
//   otEntry (12 bytes):  ptr      first field (data), word aligned
//                        classOop class oop, or SmallInteger registry index
//                                 (19, 23: hybrid contexts)
//                        misc     flag word, below
//
//   misc: 31 hasPtrs | 30 isEphemeronNotWeak | 29 isMarked | 28 inRt |
//         27 isImmutable | 26-16 size | 15 inOldRt | 14 isGCSpecial |
//         13-0 hash (0 = not yet assigned)
//   30 without 14 on a pointer object: its size is fixed (shapeFixedBit)
//
//   size field 0-2015: body bytes; 2016 long object, 2017 data in large
//   space, 2018 data in fixed space, 2019 data in handle space; for these
//   four the byte count is the overflow word just before the first field.
//
// Address classes: entries below `oldNewSpaceBoundary` are new, from it up to
// below `oldPermSpaceBoundary` perm, from there up old.
#pragma once
#include "mman/mmIncMark.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldRt.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmTypes.h"
#include "plat/lnxArena.h"
#include "stack/flavour.h"

// ---- Object-table entries ---------------------------------------------------

inline otEntry *oteOf(oop o) {
  vmAssert(oopIsObj(o));
  return hostPtrTo<otEntry>(o);
}

inline q32 objMisc(oop o) { return oteOf(o)->misc; }
inline bool objHasPtrs(oop o) { return (objMisc(o) & hasPtrsBit) != 0; }
inline bool objIsEphemeronNotWeak(oop o) { return (objMisc(o) & isEphemeronNotWeakBit) != 0; }
inline bool objIsMarked(oop o) { return (objMisc(o) & isMarkedBit) != 0; }
inline bool objInRt(oop o) { return (objMisc(o) & inRtBit) != 0; }
// The immutable bit itself, lent or not (objIsImmutable below).
inline bool objIsFrozen(oop o) { return (objMisc(o) & isImmutableBit) != 0; }
inline bool objInOldRt(oop o) { return (objMisc(o) & inOldRtBit) != 0; }
inline bool objIsGCSpecial(oop o) { return (objMisc(o) & isGCSpecialBit) != 0; }
inline bool objIsWeak(oop o) {
  return (objMisc(o) & (isGCSpecialBit | isEphemeronNotWeakBit)) == isGCSpecialBit;
}
inline bool objIsEphemeron(oop o) {
  q32 both = isGCSpecialBit | isEphemeronNotWeakBit;
  return (objMisc(o) & both) == both;
}
inline bool objShapeIsFixed(oop o) { return (objMisc(o) & (isGCSpecialBit | shapeFixedBit)) == shapeFixedBit; }
inline q32 objHash(oop o) { return objMisc(o) & hashMask; }

inline void objSetMiscBits(oop o, q32 bits) { oteOf(o)->misc |= bits; }
inline void objClearMiscBits(oop o, q32 bits) { oteOf(o)->misc &= ~bits; }
inline void objSetMarked(oop o) { objSetMiscBits(o, isMarkedBit); }
inline void objClearMarked(oop o) { objClearMiscBits(o, isMarkedBit); }
inline void objSetImmutable(oop o, bool on) {
  if (on) objSetMiscBits(o, isImmutableBit); else objClearMiscBits(o, isImmutableBit);
}
inline void objSetHash(oop o, q32 h) {
  otEntry *e = oteOf(o);
  e->misc = (e->misc & ~hashMask) | (h & hashMask);
}

// Forwarding view.
inline bool objIsForwarded(oop o) { return (oteOf(o)->ptr & forwardedBit) != 0; }
inline bool objNeedsScanning(oop o) { return (oteOf(o)->ptr & needsScanningBit) != 0; }
inline q32 objForwardingPtr(oop o) { return oteOf(o)->ptr & ~q32(3); }

// ---- Sizes --------------------------------------------------------------------

inline q32 objSizeField(oop o) { return (objMisc(o) >> miscSizeShift) & miscSizeMask; }
inline bool objSizeInHeader(oop o) { return objSizeField(o) <= maxSizeInHeader; }
inline bool objSizeInOvflField(oop o) { return objSizeField(o) > maxSizeInHeader; }
inline bool objDataInLargeSpace(oop o) { return objSizeField(o) == sizeLargeSpaceVal; }
inline bool objDataInFixedSpace(oop o) { return objSizeField(o) == sizeFixedSpaceVal; }
inline bool objDataInHandleSpace(oop o) { return objSizeField(o) == sizeHandleSpaceVal; }
inline bool objDataInTaggedSpace(oop o) { return objSizeField(o) >= sizeLargeSpaceVal; }
inline bool objDataImmobile(oop o) {
  q32 s = objSizeField(o);
  return s == sizeFixedSpaceVal || s == sizeHandleSpaceVal;
}

inline q32 objDataPtr(oop o) { return oteOf(o)->ptr; }
inline oop *objOopPtr(oop o) { return hostPtrTo<oop>(objDataPtr(o)); }
inline q8 *objBytePtr(oop o) { return hostPtrTo<q8>(objDataPtr(o)); }

// The overflow word; only meaningful when objSizeInOvflField.
inline q32 objSizeOvfl(oop o) { return hostPtrTo<q32>(objDataPtr(o))[-1]; }
inline void objSetSizeOvfl(oop o, q32 bytes) { hostPtrTo<q32>(objDataPtr(o))[-1] = bytes; }

inline q32 objDataSize(oop o) {
  q32 s = objSizeField(o);
  return s <= maxSizeInHeader ? s : objSizeOvfl(o);
}
inline q32 objByteDataSize(oop o) { return objDataSize(o); }
inline q32 objOopDataSlots(oop o) { return (objDataSize(o) + 3) / 4; }
inline q32 objSizeOvflSlots(oop o) { return objSizeInOvflField(o) ? sizeOvflSlotCount : 0; }
inline q32 objOopBodySlots(oop o) { return objOopDataSlots(o) + objSizeOvflSlots(o); }
inline q32 objBodyPtr(oop o) { return objDataPtr(o) - 4 * objSizeOvflSlots(o); }

// ---- Address classes ----------------------------------------------------------

// Set when the spaces are placed: new space lies below the first, perm space
// between the two, old space above.
extern q32 oldNewSpaceBoundary;
extern q32 oldPermSpaceBoundary;

inline bool objIsNew(oop o) { return o < oldNewSpaceBoundary; }
inline bool objIsPerm(oop o) { return o >= oldNewSpaceBoundary && o < oldPermSpaceBoundary; }
inline bool objIsOld(oop o) { return o >= oldPermSpaceBoundary; }
inline bool objDataInOldSpace(oop o) {
  return objSizeField(o) < sizeLargeSpaceVal && objDataPtr(o) >= oldPermSpaceBoundary;
}

// An entry whose class word is 0 is a dummy (a free or filler entry).
inline bool dummyObj(oop o) { return oteOf(o)->classOop == 0; }

// ---- Class words, class tags and class formats ---------------------------------

static_assert(hybridMethodContextTag == oopFromInt(methodContextClassX) &&
              hybridBlockContextTag == oopFromInt(blockContextClassX));
inline oop classTagFromIndex(int n) { return sysOop(n); }

inline oop objClassTag(oop o) { return oteOf(o)->classOop; }
inline bool objIsHybridContext(oop o) { return isHybridContextClassTag(objClassTag(o)); }

// The class of any oop: immediates through immediateTable, a class tag
// through the registry slot it names, otherwise the class word itself.
// A tag is checked against the registry's size (only 19 and 23 occur in a
// sound heap, so the check costs nothing on the common path); a tag outside
// it answers nil rather than reading past the registry.
oop classOfTagOutOfRange(oop tag);
inline oop objClass(oop o) {
  if (oopIsImm(o)) return immediateTable[o & 2];
  oop tag = objClassTag(o);
  if (classTagIsIndex(tag)) {
    if (isHybridContextClassTag(tag)) return sysOop(oopIntVal(tag));
    return classOfTagOutOfRange(tag);
  }
  return tag;
}

// Slot [i] (0-based) of a pointer object, without checks.
inline oop objSlot(oop o, q32 i) { return objOopPtr(o)[i]; }
inline void objSetSlotNoCheck(oop o, q32 i, oop v) { objOopPtr(o)[i] = v; }

// Whether [cls] has a format word to read: a pointer object with a
// SmallInteger in its format slot.  Callers add their own test of the
// class's own class word.
inline bool classFormatIsReadable(oop cls) {
  return oopIsObj(cls) && objHasPtrs(cls) && objDataSize(cls) >= 4 * (classFormatSlot + 1) &&
         oopIsInt(objSlot(cls, classFormatSlot));
}
// The format word's value bits.  A class whose format slot is missing or not
// a SmallInteger answers 0 (no named fields, bytes, not indexable), so that
// corrupt classes read from an image never lead outside a body.
inline q32 classFormat(oop cls) {
  return classFormatIsReadable(cls) ? q32(oopIntVal(objSlot(cls, classFormatSlot))) : 0;
}
inline q32 classFixedFields(oop cls) { return classFormat(cls) & classFixedFieldsMask; }
inline bool classIsIndexable(oop cls) { return (classFormat(cls) & classIndexableBit) != 0; }
inline bool classHasPtrs(oop cls) { return (classFormat(cls) & classPointersBit) != 0; }
inline bool classIsWeak(oop cls) { return (classFormat(cls) & classWeakBit) != 0; }
inline bool classIsEphemeron(oop cls) { return (classFormat(cls) & classEphemeronBit) != 0; }
inline oop classSuperclass(oop cls) { return objSlot(cls, classSuperclassSlot); }

inline bool objIsIndexable(oop o) { return classIsIndexable(objClass(o)); }

// ---- Checked views ---------------------------------------------------------------

// A program can put any primitive into any class, so a primitive tests what
// it is about to dereference, receiver and arguments alike, with one of
// these (a tag test and a flag test) and fails when the test does not hold.
inline bool isPointerObject(oop o) { return oopIsObj(o) && objHasPtrs(o); }
inline bool isPointerObjectOf(oop o, q32 slots) { return isPointerObject(o) && objOopDataSlots(o) >= slots; }
inline bool isByteObject(oop o) { return oopIsObj(o) && !objHasPtrs(o); }
inline bool isByteObjectOf(oop o, q32 bytes) { return isByteObject(o) && objByteDataSize(o) >= bytes; }
// An object whose class word is exactly [cls] (a class oop, not a tag).
inline bool isObjectOfClass(oop o, oop cls) { return oopIsObj(o) && objClassTag(o) == cls; }

// ---- Identity hash and immutability -----------------------------------------------

// The hash generator's state, saved in image headers.
extern q32 lastHash;
// How often an object's immutability was cleared: what was remembered about
// an immutable object's contents holds while this stays the same.
extern q32 immutabilityClearings;

// Answers the identity hash of a non-immediate object (1..16383), assigning
// the next generator value first when none was assigned.
q32 getObjHash(oop o);

// ---- Lent immutability -----------------------------------------------------------

// A mutable object may be lent the immutable bit while the engine remembers
// something of its bytes (where a long String's characters start): every
// road that writes into an object asks objIsImmutable first, generated code
// included (it takes the primitive's function on the bit), and that ends
// the loan, the bit cleared and a clearing counted, so that what was
// remembered is dropped before the bytes can change.  One object at a time
// is lent, held weakly in a registry slot with the hint that remembers it;
// a snapshot ends the loan, so that no image holds a lent bit.
// Whether [o] is the lent object; and ends the loan when it is.
bool objIsLent(oop o);
bool objEndLoanOf(oop o);
// Makes the slot and its WeakArray, which allocates: call it before taking
// a body's address for objLend.  False when there is no room.
bool objPrepareLoans();
// Lends mutable [o] the bit for [hint], ending any other loan; false when
// objPrepareLoans found no room, or when [o]'s bytes are immobile, where C
// may write into them.
bool objLend(oop o, oop hint);
// The hint of the lent object [o], nil when [o] is not lent.
oop objLendingHint(oop o);
// Ends any loan (a snapshot), and forgets the slot (an image load).
void objEndLoans();
void objForgetLoans();

// Whether the program sees [o] as immutable: a lent bit is given back.
inline bool objIsImmutable(oop o) { return objIsFrozen(o) && !objEndLoanOf(o); }

// Immediates count as immutable.
inline bool oopIsImmutable(oop o) { return oopIsImm(o) || objIsImmutable(o); }

// ---- Store check -------------------------------------------------------------------

// A remembered-table registration failed: the fatal "Remembered table
// overflow." report.  Never returns.
[[noreturn]] void storeCheckOverflow(const char *file, int line);

// The half of the store check for a [value] in perm or old space: marks
// for the incremental collector and enters a perm [target] in the old
// remembered table.  Answers false when that registration failed.
inline bool tryStoreCheckOldValue(oop target, oop value) {
  if (incGCIsMarking() && objIsMarked(target) && !objIsMarked(value))
    incMarkObj(value);
  return !objIsOld(value) || !objIsPerm(target) || objInOldRt(target) || registerInOldRt(target);
}

// The store check, which must run before [value] is stored into a field or
// the class word of [target]; calls out only to register or mark.  Answers
// false when a remembered-table registration failed: the store must not
// follow, and the caller reports the failure as it must.
inline bool tryStoreCheck(oop target, oop value) {
  if (objIsNew(target) || oopIsImm(value)) return true;
  if (objIsNew(value)) return objInRt(target) || registerInRt(target);
  return tryStoreCheckOldValue(target, value);
}

// The store check of the engine, where a failed registration is fatal.
inline void storeCheck(oop target, oop value) {
  if (!tryStoreCheck(target, value)) storeCheckOverflow(__FILE__, __LINE__);
}

// The copy rule: [o] had all its fields filled at once.
inline void storeCheckWholeObj(oop o) {
  if (objIsNew(o)) return;
  if (incGCIsMarking() && objIsMarked(o)) incMarkObj(o);
  if (!objInRt(o) && !registerInRt(o)) storeCheckOverflow(__FILE__, __LINE__);
  if (objIsPerm(o) && !objInOldRt(o) && !registerInOldRt(o)) storeCheckOverflow(__FILE__, __LINE__);
}

// Stores [v] into slot [i] of pointer object [o] with the store check.
inline void objStoreSlot(oop o, q32 i, oop v) {
  storeCheck(o, v);
  objSetSlotNoCheck(o, i, v);
}
// Stores a class word with the store check.
inline void objStoreClass(oop o, oop cls) {
  storeCheck(o, cls);
  oteOf(o)->classOop = cls;
}

// The first word of weak object [o] that is held weakly: the words after
// its named instance variables.  Both collectors use it.
q32 firstWeakSlot(oop o);

// The old-to-old half of the store check as a function ([index] unused).
void chStOldObjInNonNew(oop target, q32 index, oop ooop);

