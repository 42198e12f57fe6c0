// Conversions between C values and objects.
#include "ext/exCInt.h"

#include "ext/exCTypes.h"
#include "mman/mmAlloc.h"
#include "mman/mmInteger.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "prim/prUserApi.h"

#include <cstdint>
#include <cstring>

// Whether [o] is an instance of the class in registry slot [x] or of a
// subclass; never for a slot the image left nil.
static bool isKindOfSlot(oop o, int x) {
  oop cls = sysOop(x);
  return cls != nilOop() && oopIsObj(cls) && isKindOf(o, cls);
}

// Symbols count as strings: copied as an immutable literal string is.
bool isTwoByteStringObject(oop o) { return isKindOfSlot(o, twoByteStringClassX) || isKindOfSlot(o, twoByteSymbolClassX); }
static bool isByteStringObject(oop o) { return isKindOfSlot(o, byteStringClassX) || isKindOfSlot(o, byteSymbolClassX); }

bool isCStringClassObject(oop o) {
  return oopIsObj(o) && !objHasPtrs(o) && (isByteStringObject(o) || isTwoByteStringObject(o));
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
    if (isTwoByteStringObject(oString)) return narrowCopy(oString, true);
    if (isByteStringObject(oString)) return narrowCopy(oString, false);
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

oop bytesNamedBy(oop o) {
  if (!oopIsObj(o)) return 0;
  if (!objHasPtrs(o)) return o;
  return isKindOfRegistered(o, CDatumClassX) && objOopDataSlots(o) > 0 ? rawDataIn(o) : 0;
}

bool cPointerValue(oop o, ulonglong *address) {
  if (oopIsImm(o)) return cAddressArg(o, address);
  if (!oopIsObj(o)) return false;
  if (objHasPtrs(o)) {
    if (isCPointerObject(o))
      return objOopDataSlots(o) > 0 && cAddressArg(objSlot(o, 0), address) &&
             (*address == 0 || pointerMadeInThisRun(o));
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
