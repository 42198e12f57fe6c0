// The hash primitives 1700-1702, 1745, 1747 and 1748, and the probe of an
// identity Set's slots (1749).  They answer SmallIntegers and allocate
// nothing; only 1748 writes (an identity hash assigned on first use).
#include "prim/prHash.h"

#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTypes.h"
#include "prim/prNumLarge.h"
#include "stack/primCall.h"
#include "tran/nmPrimTable.h"

#include <cstring>

constexpr q32 byteMapBytes = 512;

// The content hash of [count] elements read by [element]: 0 for none,
// otherwise h = count, then h = (e + h) * 1664525 mod 2^32 per element,
// answered as its low 28 bits.
template <class Element> static q32 contentHash(q32 count, Element element) {
  if (count == 0) return 0;
  q32 h = count;
  for (q32 i = 0; i < count; ++i) h = (element(i) + h) * 1664525u;
  return h & 0xFFFFFFF;
}

// The 16-bit unit [i] of [bytes], in host order.
static q32 unit16(const q8 *bytes, q32 i) {
  q16 u;
  memcpy(&u, bytes + 2 * i, 2);
  return u;
}

static oop byteObjectHash(oop rcvr) {
  if (!isByteObject(rcvr)) FAIL_PRIM(primErrInappropriate, 0);
  const q8 *b = objBytePtr(rcvr);
  return oopFromInt(oopInt(contentHash(objByteDataSize(rcvr), [b](q32 i) { return q32(b[i]); })));
}

static oop mappedByteObjectHash(oop rcvr, oop map) {
  if (!isByteObject(map) || objByteDataSize(map) != byteMapBytes) FAIL_PRIM(primErrBadArgument, 1);
  if (!isByteObject(rcvr)) FAIL_PRIM(primErrInappropriate, 1);
  const q8 *b = objBytePtr(rcvr), *m = objBytePtr(map);
  return oopFromInt(oopInt(contentHash(objByteDataSize(rcvr), [b, m](q32 i) { return unit16(m, b[i]); })));
}

static oop twoByteObjectHash(oop rcvr) {
  if (!isByteObject(rcvr)) FAIL_PRIM(primErrInappropriate, 0);
  q32 size = objByteDataSize(rcvr);
  if (size % 2 != 0) FAIL_PRIM(primErrBadArgument, 0);
  const q8 *b = objBytePtr(rcvr);
  return oopFromInt(oopInt(contentHash(size / 2, [b](q32 i) { return unit16(b, i); })));
}

static oop scaledIdentityHash64Bit(oop) { FAIL_PRIM(primErrInappropriate, 0); }

static oop smallIntegerHashMultiply(oop rcvr) {
  if (!oopIsInt(rcvr)) FAIL_PRIM(primErrInappropriate, 0);
  return oopFromInt(oopInt((q32(oopIntVal(rcvr)) * 1664525u) & 0xFFFFFFF));
}

static oop scaledIdentityHash32Bit(oop rcvr) {
  if (oopIsImm(rcvr)) FAIL_PRIM(primErrInappropriate, 0);
  return oopFromInt(oopInt(getObjHash(rcvr) << 14));
}

// Whether [a] and [b] are LargeIntegers of one value: of one class, with
// the same bytes up to their top non-zero one.
static bool sameLargeInteger(oop a, oop b) {
  if (!isLargeInteger(b) || objClassTag(a) != objClassTag(b)) return false;
  const q8 *x = objBytePtr(a), *y = objBytePtr(b);
  q32 n = objByteDataSize(a), m = objByteDataSize(b);
  while (n > 0 && x[n - 1] == 0) --n;
  while (m > 0 && y[m - 1] == 0) --m;
  return n == m && memcmp(x, y, n) == 0;
}

// The first slot of the Array [slots] from [start] on, round past its
// end, that holds [key] (identical to it, or for a LargeInteger key one of
// its value, as == compares integers) or nil: a Set's probe, one pass over
// adjacent slots.  0 when every slot holds something else.  The receiver
// is not read.
static oop probeSlots(oop, oop key, oop slots, oop start) {
  if (oopIsImm(slots) || objClass(slots) != sysOop(arrayClassX) || !objHasPtrs(slots)) FAIL_PRIM(primErrBadArgument, 3);
  q32 n = objOopDataSlots(slots);
  if (!oopIsInt(start) || oopIntVal(start) < 1 || q32(oopIntVal(start)) > n) FAIL_PRIM(primErrBadArgument, 3);
  const oop *s = objOopPtr(slots);
  oop nil = nilOop();
  bool large = isLargeInteger(key);
  q32 first = q32(oopIntVal(start)) - 1;
  auto holds = [&](oop v) { return v == key || v == nil || (large && !oopIsImm(v) && sameLargeInteger(key, v)); };
  // From the start to the end, then from the beginning to the start.
  for (q32 i = first; i < n; ++i)
    if (holds(s[i])) return oopFromInt(oopInt(i + 1));
  for (q32 i = 0; i < first; ++i)
    if (holds(s[i])) return oopFromInt(oopInt(i + 1));
  return oopFromInt(0);
}

void initHashPrimitives() {
  addCPrimitive(1700, byteObjectHash, 0);
  addCPrimitive(1701, mappedByteObjectHash, 1);
  addCPrimitive(1702, twoByteObjectHash, 0);
  addCPrimitive(1747, smallIntegerHashMultiply, 0);
  addCPrimitive(1748, scaledIdentityHash32Bit, 0);
  addCPrimitive(1745, scaledIdentityHash64Bit, 0);
  addCPrimitive(1749, probeSlots, 3);
}
