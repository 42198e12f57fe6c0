// Conversions between C values and objects.
#include "ext/exCInt.h"

#include "ext/exCTypes.h"
#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "prim/prUserApi.h"

#include <cstdint>
#include <cstring>

static q32 significantBytes(ulonglong magnitude) {
  q32 n = 8;
  while (n > 1 && ((magnitude >> (8 * (n - 1))) & 0xff) == 0) --n;
  return n;
}

// A LargeInteger of class [classIndex] holding [magnitude] (>= 2^29).
static oop newLargeInteger(int classIndex, ulonglong magnitude) {
  q32 n = significantBytes(magnitude);
  oop big = allocSmallObjInline(sysOop(classIndex), n, 0, 0);
  if (big == nonOop) return 0;
  q8 *body = objBytePtr(big);
  for (q32 i = 0; i < n; ++i) body[i] = q8(magnitude >> (8 * i));
  return big;
}

oop cSignedToOop(longlong lValue) {
  if (fitsSmallInt(lValue)) return oopFromInt(oopInt(lValue));
  if (lValue > 0) return newLargeInteger(largePositiveIntegerClassX, ulonglong(lValue));
  return newLargeInteger(largeNegativeIntegerClassX, ~ulonglong(lValue) + 1);
}

oop cUnsignedToOop(ulonglong ulValue) {
  if (ulValue <= ulonglong(maxSmallInt)) return oopFromInt(oopInt(ulValue));
  return newLargeInteger(largePositiveIntegerClassX, ulValue);
}

// The value of a LargeInteger of at most [maxBytes] bytes (exactly
// [exactBytes] when that is nonzero); false when [o] is no such object.
static bool largeIntegerValue(oop o, q32 exactBytes, q32 maxBytes, ulonglong *value) {
  oop cls = objClass(o);
  bool negative = cls == sysOop(largeNegativeIntegerClassX);
  if (!negative && cls != sysOop(largePositiveIntegerClassX)) return false;
  if (objHasPtrs(o)) return false;
  q32 n = objDataSize(o);
  if (exactBytes ? n != exactBytes : n > maxBytes) return false;
  ulonglong v = 0;
  const q8 *body = objBytePtr(o);
  for (q32 i = 0; i < n; ++i) v |= ulonglong(body[i]) << (8 * i);
  *value = negative ? ~v + 1 : v;
  return true;
}

int stOopToCValue(void *pvar, oop ooop, SignEnum, q32 sizeInBytes) {
  ulonglong v;
  if (oopIsInt(ooop)) v = ulonglong(longlong(oopIntVal(ooop)));
  else if (oopIsChar(ooop)) v = oopCharVal(ooop);
  else if (!oopIsObj(ooop)) return 0;
  else if (sizeInBytes <= 4 ? !largeIntegerValue(ooop, 4, 4, &v) : !largeIntegerValue(ooop, 0, 8, &v))
    return 0;
  switch (sizeInBytes) {
  case 1: { q8 b = q8(v); memcpy(pvar, &b, 1); return 1; }
  case 2: { q16 h = q16(v); memcpy(pvar, &h, 2); return 1; }
  case 4: { q32 w = q32(v); memcpy(pvar, &w, 4); return 1; }
  case 8: memcpy(pvar, &v, 8); return 1;
  default: return 0;
  }
}

bool cInt32Arg(oop o, q32 *value) {
  if (oopIsInt(o)) { *value = q32(oopIntVal(o)); return true; }
  if (oopIsChar(o)) { *value = oopCharVal(o); return true; }
  return stOopToCValue(value, o, Unsigned, 4) == 1;
}

bool cAddressArg(oop o, ulonglong *address) {
  if (oopIsInt(o)) { *address = ulonglong(longlong(oopIntVal(o))); return true; }
  return stOopToCValue(address, o, Unsigned, 8) == 1;
}

bool isCStringClassObject(oop o) {
  return oopIsObj(o) && !objHasPtrs(o) &&
         (isKindOf(o, sysOop(byteStringClassX)) || isKindOf(o, sysOop(twoByteStringClassX)));
}

// A terminated copy of a ByteString subclass or a TwoByteString in a new
// ByteArray, one byte per character; 0 when a character is beyond 255.
static ulonglong narrowCopy(oop oString, bool twoByte) {
  q32 chars = twoByte ? objDataSize(oString) / 2 : objDataSize(oString);
  oop copy = allocVSObj(sysOop(byteArrayClassX), chars + 1);
  if (copy == nonOop) return 0;
  const q8 *from = objBytePtr(oString);  // read after the allocation, which may move it
  q8 *to = objBytePtr(copy);
  for (q32 i = 0; i < chars; ++i) {
    q16 c = from[i];
    if (twoByte) memcpy(&c, from + 2 * i, 2);
    if (c > 255) return 0;
    to[i] = q8(c);
  }
  to[chars] = 0;
  return reinterpret_cast<uintptr_t>(to);
}

ulonglong coerceToCString(oop oString) {
  if (!oopIsObj(oString) || objHasPtrs(oString)) return 0;
  oop byteString = sysOop(byteStringClassX);
  if (objClass(oString) != byteString) {
    if (isKindOf(oString, sysOop(twoByteStringClassX))) return narrowCopy(oString, true);
    if (isKindOf(oString, byteString)) return narrowCopy(oString, false);
  }
  // The object's own bytes, terminated in its padding when it has some.  A
  // string in fixed space gets the same rule: C must never run off its end.
  q32 len = objDataSize(oString);
  q8 *body = objBytePtr(oString);
  if (len % 4 != 0) {
    body[len] = 0;
    return reinterpret_cast<uintptr_t>(body);
  }
  if (len > 0 && body[len - 1] == 0) return reinterpret_cast<uintptr_t>(body);
  oop copy = allocVSObj(objClass(oString), len + 1);
  if (copy == nonOop) return 0;
  q8 *to = objBytePtr(copy);
  memcpy(to, objBytePtr(oString), len);
  to[len] = 0;
  return reinterpret_cast<uintptr_t>(to);
}

oop rawDataIn(oop holder) {
  oop data = objSlot(holder, 0);
  if (!oopIsObj(data) || objHasPtrs(data) || !isKindOf(data, sysOop(cDataByteClassX))) return 0;
  return data;
}

bool cPointerValue(oop o, ulonglong *address) {
  if (oopIsImm(o)) return cAddressArg(o, address);
  if (!oopIsObj(o)) return false;
  if (objHasPtrs(o)) {
    if (isCPointerObject(o)) return objOopDataSlots(o) > 0 && cAddressArg(objSlot(o, 0), address);
    if (isKindOfRegistered(o, CDatumClassX)) {
      oop data = objOopDataSlots(o) > 0 ? rawDataIn(o) : 0;
      if (!data) return false;
      *address = reinterpret_cast<uintptr_t>(objBytePtr(data));
      return true;
    }
    if (o != nilOop()) return false;
    *address = 0;
    return true;
  }
  if (isCStringClassObject(o)) {
    *address = coerceToCString(o);
    return *address != 0;
  }
  if (stOopToCValue(address, o, Unsigned, 8) == 1) return true;
  *address = reinterpret_cast<uintptr_t>(objBytePtr(o));
  return true;
}

bool cFloatingArg(oop o, double *value) {
  if (oopIsInt(o)) { *value = double(oopIntVal(o)); return true; }
  if (oopIsChar(o)) { *value = double(oopCharVal(o)); return true; }
  if (!oopIsObj(o) || objHasPtrs(o)) return false;
  oop cls = objClass(o);
  if (cls == sysOop(floatClassX) && objDataSize(o) == 4) {
    float f;
    memcpy(&f, objBytePtr(o), 4);
    *value = f;
    return true;
  }
  if (cls == sysOop(doubleClassX) && objDataSize(o) == 8) {
    memcpy(value, objBytePtr(o), 8);
    return true;
  }
  return false;
}

template <class T> static oop newFloating(int classIndex, T x) {
  oop o = allocSmallObjInline(sysOop(classIndex), sizeof x, isImmutableBit, 1);
  if (o != nonOop) memcpy(objBytePtr(o), &x, sizeof x);
  return o;
}
oop newCFloat(float x) { return newFloating(floatClassX, x); }
oop newCDouble(double x) { return newFloating(doubleClassX, x); }
