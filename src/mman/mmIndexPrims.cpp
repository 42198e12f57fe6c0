// Indexed-access primitives.  None allocates or commits: each answers an
// object or fails in one pass over its receiver and arguments, and writes
// only after every check has passed.  Indices are 1-based; a pointer
// object's indexed elements follow its named instance variables.
#include "mman/mmIndexPrims.h"

#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "mman/mmStringPrims.h"
#include "mman/mmTrusted.h"
#include "mman/mmTypedAccess.h"
#include "stack/contexts.h"
#include "stack/primCall.h"
#include "tran/nmPrimTable.h"

// ---- Shared measures -------------------------------------------------------

oop primFormatClassOf(oop o) {
  oop tag = objClassTag(o);
  if (!oopIsImm(tag)) return tag;
  if (!oopIsInt(tag)) return nonOop;
  oopInt slot = oopIntVal(tag);
  if (slot < 0 || slot >= sysOopRegistrySlots()) return nonOop;
  return sysOop(slot);
}

bool primClassFormat(oop cls, q32 &format) {
  if (!oopIsObj(cls) || objClassTag(cls) == 0 || !classFormatIsReadable(cls)) return false;
  format = classFormat(cls);
  return true;
}

bool primObjFormat(oop o, q32 &format) { return primClassFormat(primFormatClassOf(o), format); }

// ---- 60, 61, 62 and their mirrors 160, 161, 162 ------------------------------
// The receiver's class is read through primObjFormat, so a hybrid context
// (whose class word is a tag) is read like the mirrors read it, and a class
// that cannot be read as one refuses the receiver instead of leading the
// access outside a body.

static oop atIn(oop obj, oop index, int argc) {
  if (oopIsImm(obj)) FAIL_PRIM(primErrInappropriate, argc);
  if (!oopIsInt(index)) FAIL_PRIM(primErrBadArgument, argc);
  longlong i = primIndex(index);
  if (i < 1) FAIL_PRIM(primErrIndexOutOfBounds, argc);
  if (objHasPtrs(obj)) {
    q32 format;
    if (!primObjFormat(obj, format)) FAIL_PRIM(primErrInappropriate, argc);
    longlong slot = longlong(format & classFixedFieldsMask) + i;
    if (slot > longlong(objOopDataSlots(obj))) FAIL_PRIM(primErrIndexOutOfBounds, argc);
    return objOopPtr(obj)[slot - 1];
  }
  if (i > longlong(objDataSize(obj))) FAIL_PRIM(primErrIndexOutOfBounds, argc);
  return oopFromInt(objBytePtr(obj)[i - 1]);
}

static oop atPutIn(oop obj, oop index, oop value, int argc) {
  if (oopIsImm(obj)) FAIL_PRIM(primErrInappropriate, argc);
  if (!oopIsInt(index)) FAIL_PRIM(primErrBadArgument, argc);
  longlong i = primIndex(index);
  if (objHasPtrs(obj)) {
    if (i < 1) FAIL_PRIM(primErrIndexOutOfBounds, argc);
    q32 format;
    if (!primObjFormat(obj, format)) FAIL_PRIM(primErrInappropriate, argc);
    longlong slot = longlong(format & classFixedFieldsMask) + i;
    if (slot > longlong(objOopDataSlots(obj))) FAIL_PRIM(primErrIndexOutOfBounds, argc);
    if (objIsImmutable(obj)) FAIL_PRIM_IMMUTABLE(obj, argc);
    if (trustedElementsGuarded(obj))
      if (const char *refusal = trustedStoreRefusal(obj, q32(slot - 1), value)) FAIL_PRIM_TEXT(refusal, argc);
    objStoreSlot(obj, q32(slot - 1), value);
    return value;
  }
  if (i < 1 || i > longlong(objDataSize(obj))) FAIL_PRIM(primErrIndexOutOfBounds, argc);
  if (!oopIsInt(value) || oopIntVal(value) < 0 || oopIntVal(value) > 255) FAIL_PRIM(primErrBadArgument, argc);
  if (objIsImmutable(obj)) FAIL_PRIM_IMMUTABLE(obj, argc);
  objBytePtr(obj)[i - 1] = q8(oopIntVal(value));
  return value;
}

static oop sizeOf(oop obj, int argc) {
  if (oopIsImm(obj)) FAIL_PRIM(primErrInappropriate, argc);
  if (!objHasPtrs(obj)) return oopFromInt(oopInt(objDataSize(obj)));
  q32 format;
  if (!primObjFormat(obj, format)) FAIL_PRIM(primErrInappropriate, argc);
  longlong n = longlong(objOopDataSlots(obj)) - (format & classFixedFieldsMask);
  if (n >= 1) return oopFromInt(oopInt(n));
  if (format & classIndexableBit) return oopFromInt(0);
  FAIL_PRIM(primErrInappropriate, argc);
}

oop objectAt(oop rcvr, oop index) { return atIn(rcvr, index, 1); }
oop objectAtPut(oop rcvr, oop index, oop value) { return atPutIn(rcvr, index, value, 2); }
oop objectSize(oop rcvr) { return sizeOf(rcvr, 0); }

// A hybrid context among the objects is read and written as a stable one:
// its frame holds only its named fields, and the indexed ones lie past them.
oop mirrorAt(oop mirror, oop obj, oop index) { return atIn(obj, index, 2); }
oop mirrorAtPut(oop mirror, oop obj, oop index, oop value) { return atPutIn(obj, index, value, 3); }
oop mirrorSize(oop mirror, oop obj) { return sizeOf(obj, 1); }

// ---- 73, 74 and their mirrors 173, 174 ------------------------------------
// A hybrid context's fields are read and written through the context
// accessors, so that the live frame is seen and kept consistent.

// Checks the object and the 1-based named-variable index; leaves the 0-based
// slot in [slot].  A byte object has no named variables; an index the class
// allows but the object's body lacks is refused too.  Answers the failure
// entry, or -1 when all passed.
static int checkNamedIndex(oop obj, oop index, q32 &slot) {
  if (oopIsImm(obj)) return primErrInappropriate;
  if (!oopIsInt(index)) return primErrBadArgument;
  longlong i = primIndex(index);
  q32 named = 0;
  if (objHasPtrs(obj)) {
    q32 format;
    if (!primObjFormat(obj, format)) return primErrInappropriate;
    named = format & classFixedFieldsMask;
  }
  if (i < 1 || i > longlong(named) || i > longlong(objOopDataSlots(obj))) return primErrIndexOutOfBounds;
  slot = q32(i - 1);
  return -1;
}

static oop instVarAtIn(oop obj, oop index, int argc) {
  q32 slot;
  if (int e = checkNamedIndex(obj, index, slot); e >= 0) FAIL_PRIM(e, argc);
  if (objIsHybridContext(obj)) return CLoadContextInstVar(obj, slot * 4);
  return objOopPtr(obj)[slot];
}

static oop instVarAtPutIn(oop obj, oop index, oop value, int argc) {
  q32 slot;
  if (int e = checkNamedIndex(obj, index, slot); e >= 0) FAIL_PRIM(e, argc);
  if (objIsImmutable(obj)) FAIL_PRIM_IMMUTABLE(obj, argc);
  if (isContextShaped(obj))
    if (const char *fault = contextStoreFault(obj, value, slot)) FAIL_PRIM_TEXT(fault, argc);
  if (const char *refusal = trustedStoreRefusal(obj, slot, value)) FAIL_PRIM_TEXT(refusal, argc);
  if (objIsHybridContext(obj)) {
    // The store may move the running frame to a page of its own, which
    // only a committed primitive's frame can follow.
    commitPrimitive(value);
    return storeContextInstVar(obj, value, slot);
  }
  objStoreSlot(obj, slot, value);
  return value;
}

oop instVarAt(oop rcvr, oop index) { return instVarAtIn(rcvr, index, 1); }
oop instVarAtPut(oop rcvr, oop index, oop value) { return instVarAtPutIn(rcvr, index, value, 2); }
oop mirrorInstVarAt(oop mirror, oop obj, oop index) { return instVarAtIn(obj, index, 2); }
oop mirrorInstVarAtPut(oop mirror, oop obj, oop index, oop value) {
  return instVarAtPutIn(obj, index, value, 3);
}

// ---- Element accessors by receiver kind ------------------------------------
// A program may install each in any class, so an immediate receiver and a
// pointer receiver are refused: raw bytes stored into a pointer object
// would forge references, and read from one they would show addresses.

enum class ElemWidth { byte, unit16 };

// Checks the receiver and the index of an element access and leaves the
// 0-based element in [k].  Answers the failure entry, or -1 when all passed.
static int checkElement(oop rcvr, oop index, ElemWidth width, q32 &k) {
  if (oopIsImm(rcvr) || objHasPtrs(rcvr)) return primErrInappropriate;
  if (!oopIsInt(index)) return primErrBadArgument;
  q32 count = objDataSize(rcvr);
  if (width == ElemWidth::unit16) count /= 2;
  q32 i0 = q32(oopIntVal(index)) - 1;  // below 1 wraps to a huge value
  if (i0 >= count) return primErrIndexOutOfBounds;
  k = i0;
  return -1;
}

#define CHECK_ELEMENT(width, argc)                                           \
  q32 k;                                                                     \
  if (int e = checkElement(rcvr, index, (width), k); e >= 0)                 \
  FAIL_PRIM(e, argc)

// Answers the code of a Character [value] no larger than [maxCode], or -1.
static longlong charCodeUpTo(oop value, q32 maxCode) {
  if (!oopIsChar(value)) return -1;
  q32 code = oopCharVal(value);
  return code <= maxCode ? longlong(code) : -1;
}
static longlong intUpTo(oop value, q32 maxValue) {
  if (!oopIsInt(value)) return -1;
  oopInt v = oopIntVal(value);
  return v >= 0 && q32(v) <= maxValue ? longlong(v) : -1;
}

oop stringAt(oop rcvr, oop index) {
  CHECK_ELEMENT(ElemWidth::byte, 1);
  return oopFromChar(objBytePtr(rcvr)[k]);
}
oop stringAtPut(oop rcvr, oop index, oop value) {
  CHECK_ELEMENT(ElemWidth::byte, 2);
  longlong code = charCodeUpTo(value, 255);
  if (code < 0) FAIL_PRIM(primErrBadArgument, 2);
  if (objIsImmutable(rcvr)) FAIL_PRIM_IMMUTABLE(rcvr, 2);
  objBytePtr(rcvr)[k] = q8(code);
  return value;
}

oop asciiStringAt(oop rcvr, oop index) {
  CHECK_ELEMENT(ElemWidth::byte, 1);
  q8 b = objBytePtr(rcvr)[k];
  if (b > 126) FAIL_PRIM(primErrGeneral, 1);
  return oopFromChar(b);
}
oop asciiStringAtPut(oop rcvr, oop index, oop value) {
  CHECK_ELEMENT(ElemWidth::byte, 2);
  longlong code = charCodeUpTo(value, 126);
  if (code < 0) FAIL_PRIM(primErrBadArgument, 2);
  if (objIsImmutable(rcvr)) FAIL_PRIM_IMMUTABLE(rcvr, 2);
  objBytePtr(rcvr)[k] = q8(code);
  return value;
}

oop string2At(oop rcvr, oop index) {
  CHECK_ELEMENT(ElemWidth::unit16, 1);
  return oopFromChar(primUnit16(objBytePtr(rcvr), k));
}
oop string2AtPut(oop rcvr, oop index, oop value) {
  CHECK_ELEMENT(ElemWidth::unit16, 2);
  longlong code = charCodeUpTo(value, 65535);
  if (code < 0) FAIL_PRIM(primErrBadArgument, 2);
  if (objIsImmutable(rcvr)) FAIL_PRIM_IMMUTABLE(rcvr, 2);
  primSetUnit16(objBytePtr(rcvr), k, q16(code));
  return value;
}

oop byteArrayAt(oop rcvr, oop index) {
  CHECK_ELEMENT(ElemWidth::byte, 1);
  return oopFromInt(objBytePtr(rcvr)[k]);
}
oop byteArrayAtPut(oop rcvr, oop index, oop value) {
  CHECK_ELEMENT(ElemWidth::byte, 2);
  longlong v = intUpTo(value, 255);
  if (v < 0) FAIL_PRIM(primErrBadArgument, 2);
  if (objIsImmutable(rcvr)) FAIL_PRIM_IMMUTABLE(rcvr, 2);
  objBytePtr(rcvr)[k] = q8(v);
  return value;
}

oop wordArrayAt(oop rcvr, oop index) {
  CHECK_ELEMENT(ElemWidth::unit16, 1);
  return oopFromInt(primUnit16(objBytePtr(rcvr), k));
}
oop wordArrayAtPut(oop rcvr, oop index, oop value) {
  CHECK_ELEMENT(ElemWidth::unit16, 2);
  longlong v = intUpTo(value, 65535);
  if (v < 0) FAIL_PRIM(primErrBadArgument, 2);
  if (objIsImmutable(rcvr)) FAIL_PRIM_IMMUTABLE(rcvr, 2);
  primSetUnit16(objBytePtr(rcvr), k, q16(v));
  return value;
}

// ---- Large word arrays: pointer objects whose indexed slots are pages -------

constexpr q32 largeWordPageBytes = 512;

static bool isLargeWordPage(oop page) {
  return !oopIsImm(page) && !objHasPtrs(page) && objDataSize(page) == largeWordPageBytes;
}

// Checks the receiver and index of a large-word-array access; leaves the
// page's 0-based body slot in [slot] and the unit within it in [unit].
// Answers the failure entry, or -1.
static int checkLargeWordIndex(oop rcvr, oop index, q32 named, q32 &slot, q32 &unit) {
  if (!oopIsInt(index)) return primErrBadArgument;
  longlong i = primIndex(index);
  if (i < 1) return primErrIndexOutOfBounds;
  longlong pageSlot = longlong(named) + ((i - 1) >> 8) + 1;
  if (pageSlot > longlong(objOopDataSlots(rcvr))) return primErrIndexOutOfBounds;
  slot = q32(pageSlot - 1);
  unit = q32(i - 1) & 255;
  return -1;
}

static bool largeWordReceiverOk(oop rcvr, q32 &named) {
  q32 format;
  if (oopIsImm(rcvr) || !objHasPtrs(rcvr) || !primObjFormat(rcvr, format)) return false;
  named = format & classFixedFieldsMask;
  return true;
}

oop largeWordArrayAt(oop rcvr, oop index) {
  q32 named, slot, unit;
  if (!largeWordReceiverOk(rcvr, named)) FAIL_PRIM(primErrInappropriate, 1);
  if (int e = checkLargeWordIndex(rcvr, index, named, slot, unit); e >= 0) FAIL_PRIM(e, 1);
  oop page = objOopPtr(rcvr)[slot];
  if (isLargeWordPage(page)) return oopFromInt(primUnit16(objBytePtr(page), unit));
  if (page == sysOop(nilOopX)) return oopFromInt(0);
  FAIL_PRIM(primErrBadReceiver, 1);
}

oop largeWordArrayAtPut(oop rcvr, oop index, oop value) {
  q32 named, slot, unit;
  if (!largeWordReceiverOk(rcvr, named)) FAIL_PRIM(primErrInappropriate, 2);
  // A first named variable that is not false forbids stores by the primitive;
  // a class that claims named variables its instance lacks is refused too.
  if (named > 0 && (objOopDataSlots(rcvr) == 0 || objOopPtr(rcvr)[0] != sysOop(falseOopX)))
    FAIL_PRIM_CODE(sysOop(nilOopX), 2);
  if (int e = checkLargeWordIndex(rcvr, index, named, slot, unit); e >= 0) FAIL_PRIM(e, 2);
  oop page = objOopPtr(rcvr)[slot];
  if (isLargeWordPage(page)) {
    longlong v = intUpTo(value, 65535);
    if (v < 0) FAIL_PRIM(primErrBadArgument, 2);
    if (objIsImmutable(page)) FAIL_PRIM_IMMUTABLE(page, 2);
    primSetUnit16(objBytePtr(page), unit, q16(v));
    return value;
  }
  // A nil page is supplied by the image's fallback code.
  if (page == sysOop(nilOopX)) FAIL_PRIM_CODE(sysOop(nilOopX), 2);
  FAIL_PRIM(primErrBadReceiver, 2);
}

// ---- Characters and SmallIntegers ----------------------------------------

// Replaces the tag bits by the SmallInteger tag: a Character answers its
// code, a SmallInteger itself, an object its oop shifted right by two.
oop immediateAsSmallInteger(oop rcvr) { return (rcvr & ~oop(3)) | 3; }

oop charWithValue(oop rcvr, oop value) {
  if (!oopIsInt(value) || oopIntVal(value) < 0) FAIL_PRIM(primErrBadArgument, 1);
  return oopFromChar(q32(oopIntVal(value)));
}

#undef CHECK_ELEMENT

void initSubscriptPrims() {
  addCPrimitive(60, objectAt, 1);
  addCPrimitive(61, objectAtPut, 2);
  addCPrimitive(62, objectSize, 0);
  addCPrimitive(63, stringAt, 1);
  addCPrimitive(64, stringAtPut, 2);
  addCPrimitive(65, streamNext, 0);
  addCPrimitive(66, streamNextPut, 1);
  addCPrimitive(67, streamAtEnd, 0);
  addCPrimitive(73, instVarAt, 1);
  addCPrimitive(74, instVarAtPut, 2);
  addCPrimitive(105, stringReplaceFromToWith, 4);
  addCPrimitive(160, mirrorAt, 2);
  addCPrimitive(161, mirrorAtPut, 3);
  addCPrimitive(162, mirrorSize, 1);
  addCPrimitive(173, mirrorInstVarAt, 2);
  addCPrimitive(174, mirrorInstVarAtPut, 3);
  addCPrimitive(223, stringEq, 1);
  addCPrimitive(342, asciiStringAt, 1);
  addCPrimitive(343, asciiStringAtPut, 2);
  addCPrimitive(344, string2NextIndexOf, 3);
  addCPrimitive(345, string2PrevIndexOf, 3);
  addCPrimitive(410, immediateAsSmallInteger, 0);
  addCPrimitive(411, charWithValue, 1);
  addCPrimitive(412, string2At, 1);
  addCPrimitive(413, string2AtPut, 2);
  addCPrimitive(417, stringCompare, 1);
  addCPrimitive(418, stringNextIndexOf, 3);
  addCPrimitive(419, stringPrevIndexOf, 3);
  addCPrimitive(420, byteArrayAt, 1);
  addCPrimitive(421, byteArrayAtPut, 2);
  addCPrimitive(422, arrayIndexOfReplaceWith, 4);
  addCPrimitive(423, wordArrayAt, 1);
  addCPrimitive(424, wordArrayAtPut, 2);
  addCPrimitive(425, largeWordArrayAt, 1);
  addCPrimitive(426, largeWordArrayAtPut, 2);
  addCPrimitive(432, scanForString, 1);
  addCPrimitive(450, arrayReplaceFromToWith, 4);
  addCPrimitive(534, isBigEndian, 0);
  addCPrimitive(540, uShortAt, 1);
  addCPrimitive(541, uShortAtPut, 2);
  addCPrimitive(542, shortAt, 1);
  addCPrimitive(543, shortAtPut, 2);
  addCPrimitive(544, uLongAt, 1);
  addCPrimitive(545, uLongAtPut, 2);
  addCPrimitive(546, longAt, 1);
  addCPrimitive(547, longAtPut, 2);
  addCPrimitive(548, floatAt, 1);
  addCPrimitive(549, floatAtPut, 2);
  addCPrimitive(550, doubleAt, 1);
  addCPrimitive(551, doubleAtPut, 2);
  addCPrimitive(552, uLongLongAt, 1);
  addCPrimitive(553, uLongLongAtPut, 2);
  addCPrimitive(554, longLongAt, 1);
  addCPrimitive(555, longLongAtPut, 2);
  addCPrimitive(558, replaceBytesFromToWithMap, 5);
  addCPrimitive(559, replaceBytesFromToWith, 4);
  addCPrimitive(820, immediateAsSmallInteger, 0);
}
