// Integers made from C integers and C integers read from Integers: a
// SmallInteger for values in 30 bits, otherwise a LargePositiveInteger or
// LargeNegativeInteger holding the magnitude least significant byte first.
#include "mman/mmInteger.h"

#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"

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
