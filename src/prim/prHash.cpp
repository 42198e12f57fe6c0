// The hash primitives 1700-1702, 1745, 1747 and 1748.  They answer
// SmallIntegers and allocate nothing; only 1748 writes (an identity hash
// assigned on first use).
#include "prim/prHash.h"

#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmTypes.h"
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

void initHashPrimitives() {
  addCPrimitive(1700, byteObjectHash, 0);
  addCPrimitive(1701, mappedByteObjectHash, 1);
  addCPrimitive(1702, twoByteObjectHash, 0);
  addCPrimitive(1747, smallIntegerHashMultiply, 0);
  addCPrimitive(1748, scaledIdentityHash32Bit, 0);
  addCPrimitive(1745, scaledIdentityHash64Bit, 0);
}
