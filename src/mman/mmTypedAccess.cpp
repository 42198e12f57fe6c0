// Typed accessors: machine integers of 16, 32 and 64 bits and IEEE floats
// at any byte index of a byte object, in the host's byte order.  Fields may be
// unaligned; every access goes through memcpy.  Reads that leave the
// SmallInteger range, and every floating-point read, allocate their answer.
#include "mman/mmTypedAccess.h"

#include "mman/mmAlloc.h"
#include "mman/mmIndexPrims.h"
#include "mman/mmInteger.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "prim/prNumFloat.h"
#include "stack/primCall.h"

#include <bit>
#include <cstdint>
#include <cstring>


namespace {

constexpr bool hostIsBigEndian = std::endian::native == std::endian::big;

constexpr longlong smallIntMin = -(longlong(1) << 29);
constexpr longlong smallIntMax = (longlong(1) << 29) - 1;

// Checks the receiver and the field of width [width] at the 1-based byte
// index [index]; leaves the field's first byte in [field].  Answers the
// failure entry, or -1 when all passed.
int checkField(oop rcvr, oop index, q32 width, bool, q8 *&field) {
  // Raw stores into a pointer object would forge references, and its words
  // are no fields of these widths to read.
  if (!isByteObject(rcvr)) return primErrInappropriate;
  if (!oopIsInt(index)) return primErrBadArgument;
  longlong i = primIndex(index);
  if (i < 1 || i + width - 1 > longlong(objDataSize(rcvr))) return primErrIndexOutOfBounds;
  field = objBytePtr(rcvr) + (i - 1);
  return -1;
}

#define CHECK_FIELD(width, forWrite, argc)                                    \
  q8 *field;                                                                  \
  if (int e = checkField(rcvr, index, (width), (forWrite), field); e >= 0)    \
  FAIL_PRIM(e, argc)

template <class T> T loadField(const q8 *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T> void storeField(q8 *p, T v) { std::memcpy(p, &v, sizeof v); }

// A new byte object of [bytes] bytes of class [cls] with the body left as
// found: eden's inline path first, then the general small-object allocator.
oop newByteResult(oop cls, q32 bytes, q32 flagWord) { return allocSmallObjInline(cls, oopInt(bytes), flagWord, 1); }

// A 4-byte large integer of class [cls] holding [magnitude], least
// significant byte first, or nonOop when none can be allocated.
oop newLarge32(oop cls, q32 magnitude) {
  oop result = newByteResult(cls, 4, 0);
  if (result == nonOop) return nonOop;
  q8 *b = objBytePtr(result);
  for (int k = 0; k < 4; k++) b[k] = q8(magnitude >> (8 * k));
  return result;
}

// The magnitude held by a large integer of class [cls] of exactly 4 bytes, or
// false when [value] is none.
bool large32Magnitude(oop value, oop cls, q32 &magnitude) {
  if (oopIsImm(value) || objHasPtrs(value) || objClassTag(value) != cls) return false;
  if (objDataSize(value) != 4) return false;
  const q8 *b = objBytePtr(value);
  magnitude = q32(b[0]) | q32(b[1]) << 8 | q32(b[2]) << 16 | q32(b[3]) << 24;
  return true;
}

oop lpiClass() { return sysOop(largePositiveIntegerClassX); }
oop lniClass() { return sysOop(largeNegativeIntegerClassX); }
oop floatClass() { return sysOop(floatClassX); }
oop doubleClass() { return sysOop(doubleClassX); }

// The bytes of a Float or Double [value] of class [cls], or null.
const q8 *floatBytes(oop value, oop cls, q32 width) {
  if (oopIsImm(value) || objHasPtrs(value) || objClassTag(value) != cls) return nullptr;
  if (objDataSize(value) < width) return nullptr;
  return objBytePtr(value);
}

}  // namespace

oop isBigEndian(oop rcvr) { return sysOop(hostIsBigEndian ? trueOopX : falseOopX); }

// ---- 16 bits ------------------------------------------------------------------------

oop uShortAt(oop rcvr, oop index) {
  CHECK_FIELD(2, false, 1);
  return oopFromInt(loadField<q16>(field));
}

oop shortAt(oop rcvr, oop index) {
  CHECK_FIELD(2, false, 1);
  return oopFromInt(loadField<int16_t>(field));
}

// The value checks come before the field check here.
static oop store16(oop rcvr, oop index, oop value, longlong lowest, longlong highest) {
  if (oopIsImm(rcvr) || objHasPtrs(rcvr)) FAIL_PRIM(primErrInappropriate, 2);
  if (!oopIsInt(index) || !oopIsInt(value)) FAIL_PRIM(primErrBadArgument, 2);
  longlong v = oopIntVal(value);
  if (v < lowest || v > highest) FAIL_PRIM(primErrBadArgument, 2);
  CHECK_FIELD(2, true, 2);
  if (objIsImmutable(rcvr)) FAIL_PRIM_IMMUTABLE(rcvr, 2);
  storeField<q16>(field, q16(v));
  return value;
}

oop uShortAtPut(oop rcvr, oop index, oop value) { return store16(rcvr, index, value, 0, 65535); }
oop shortAtPut(oop rcvr, oop index, oop value) { return store16(rcvr, index, value, -32768, 32767); }

// ---- 32 bits ------------------------------------------------------------------------

oop uLongAt(oop rcvr, oop index) {
  CHECK_FIELD(4, false, 1);
  q32 v = loadField<q32>(field);
  if (v <= q32(smallIntMax)) return oopFromInt(oopInt(v));
  oop result = newLarge32(lpiClass(), v);
  if (result == nonOop) FAIL_PRIM(primErrNoMemory, 1);
  return result;
}

oop longAt(oop rcvr, oop index) {
  CHECK_FIELD(4, false, 1);
  int32_t v = loadField<int32_t>(field);
  if (v >= smallIntMin && v <= smallIntMax) return oopFromInt(v);
  oop result = v > 0 ? newLarge32(lpiClass(), q32(v)) : newLarge32(lniClass(), 0u - q32(v));
  if (result == nonOop) FAIL_PRIM(primErrNoMemory, 1);
  return result;
}

oop uLongAtPut(oop rcvr, oop index, oop value) {
  CHECK_FIELD(4, true, 2);
  if (objIsImmutable(rcvr)) FAIL_PRIM_IMMUTABLE(rcvr, 2);
  q32 number;
  if (oopIsInt(value)) {
    if (oopIntVal(value) < 0) FAIL_PRIM(primErrBadArgument, 2);
    number = q32(oopIntVal(value));
  } else if (!large32Magnitude(value, lpiClass(), number)) {
    FAIL_PRIM(primErrBadArgument, 2);
  }
  storeField<q32>(field, number);
  return value;
}

oop longAtPut(oop rcvr, oop index, oop value) {
  CHECK_FIELD(4, true, 2);
  if (objIsImmutable(rcvr)) FAIL_PRIM_IMMUTABLE(rcvr, 2);
  q32 bits, magnitude;
  if (oopIsInt(value)) {
    bits = q32(oopIntVal(value));
  } else if (large32Magnitude(value, lpiClass(), magnitude)) {
    if (magnitude >= 0x80000000u) FAIL_PRIM(primErrBadArgument, 2);
    bits = magnitude;
  } else if (large32Magnitude(value, lniClass(), magnitude)) {
    if (magnitude > 0x80000000u) FAIL_PRIM(primErrBadArgument, 2);
    bits = 0u - magnitude;
  } else {
    FAIL_PRIM(primErrBadArgument, 2);
  }
  storeField<q32>(field, bits);
  return value;
}

// ---- Floating point ----------------------------------------------------------------------

oop floatAt(oop rcvr, oop index) {
  CHECK_FIELD(4, false, 1);
  oop result = newByteResult(floatClass(), 4, isImmutableBit);
  if (result == nonOop) FAIL_PRIM(primErrNoMemory, 1);
  std::memcpy(objBytePtr(result), field, 4);
  if (!IEEEInfNaN && (loadField<q32>(field) & 0x7F800000u) == 0x7F800000u) FAIL_PRIM(primErrGeneral, 1);
  return result;
}

oop doubleAt(oop rcvr, oop index) {
  CHECK_FIELD(8, false, 1);
  oop result = newByteResult(doubleClass(), 8, isImmutableBit);
  if (result == nonOop) FAIL_PRIM(primErrNoMemory, 1);
  std::memcpy(objBytePtr(result), field, 8);
  constexpr ulonglong exponent = 0x7FF0000000000000ull;
  if (!IEEEInfNaN && (loadField<ulonglong>(field) & exponent) == exponent) FAIL_PRIM(primErrGeneral, 1);
  return result;
}

oop floatAtPut(oop rcvr, oop index, oop value) {
  CHECK_FIELD(4, true, 2);
  if (objIsImmutable(rcvr)) FAIL_PRIM_IMMUTABLE(rcvr, 2);
  if (oopIsInt(value)) {
    storeField<float>(field, float(double(oopIntVal(value))));
  } else if (const q8 *b = floatBytes(value, floatClass(), 4)) {
    std::memcpy(field, b, 4);
  } else {
    FAIL_PRIM(primErrBadArgument, 2);
  }
  return value;
}

oop doubleAtPut(oop rcvr, oop index, oop value) {
  CHECK_FIELD(8, true, 2);
  if (objIsImmutable(rcvr)) FAIL_PRIM_IMMUTABLE(rcvr, 2);
  if (oopIsInt(value)) {
    storeField<double>(field, double(oopIntVal(value)));
  } else if (const q8 *b = floatBytes(value, doubleClass(), 8)) {
    std::memcpy(field, b, 8);
  } else if (const q8 *f = floatBytes(value, floatClass(), 4)) {
    storeField<double>(field, double(loadField<float>(f)));
  } else {
    FAIL_PRIM(primErrBadArgument, 2);
  }
  return value;
}

// ---- 64 bits ------------------------------------------------------------------------

oop uLongLongAt(oop rcvr, oop index) {
  CHECK_FIELD(8, false, 1);
  ulonglong v = loadField<ulonglong>(field);
  oop result = cUnsignedToOop(v);
  if (result == nonOop) FAIL_PRIM(primErrNoMemory, 1);
  return result;
}

oop longLongAt(oop rcvr, oop index) {
  CHECK_FIELD(8, false, 1);
  oop result = cSignedToOop(loadField<longlong>(field));
  if (result == nonOop) FAIL_PRIM(primErrNoMemory, 1);
  return result;
}

// The 64-bit two's complement of a large integer of at most 8 bytes, or false.
static bool large64Value(oop value, ulonglong &bits) {
  return !oopIsImm(value) && stOopToCValue(&bits, value, Signed, 8);
}

oop uLongLongAtPut(oop rcvr, oop index, oop value) {
  CHECK_FIELD(8, true, 2);
  if (objIsImmutable(rcvr)) FAIL_PRIM_IMMUTABLE(rcvr, 2);
  ulonglong bits;
  if (oopIsInt(value)) {
    if (oopIntVal(value) < 0) FAIL_PRIM(primErrBadArgument, 2);
    bits = ulonglong(oopIntVal(value));
  } else if (!large64Value(value, bits) || objClassTag(value) != lpiClass()) {
    FAIL_PRIM(primErrBadArgument, 2);
  }
  storeField<ulonglong>(field, bits);
  return value;
}

oop longLongAtPut(oop rcvr, oop index, oop value) {
  CHECK_FIELD(8, true, 2);
  if (objIsImmutable(rcvr)) FAIL_PRIM_IMMUTABLE(rcvr, 2);
  ulonglong bits;
  if (oopIsInt(value)) {
    bits = ulonglong(longlong(oopIntVal(value)));
  } else if (!large64Value(value, bits)) {
    FAIL_PRIM(primErrBadArgument, 2);
  } else if (objClassTag(value) == lpiClass()) {
    if (longlong(bits) < 0) FAIL_PRIM(primErrBadArgument, 2);  // 2^63 or more
  } else if (objClassTag(value) == lniClass()) {
    if (longlong(bits) > 0) FAIL_PRIM(primErrBadArgument, 2);  // magnitude above 2^63 wrapped round
  } else {
    FAIL_PRIM(primErrBadArgument, 2);
  }
  storeField<ulonglong>(field, bits);
  return value;
}
