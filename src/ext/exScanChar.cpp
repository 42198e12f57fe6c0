// Character scanning.  Both primitives share one loop; they differ in where
// a code's width comes from and in how they fail.
#include "ext/exScanChar.h"

#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTrusted.h"
#include "prim/prUserApi.h"
#include "stack/primCall.h"
#include "tran/nmPrimTable.h"

#include <cstring>

namespace {

constexpr q32 codeMapBytes = 256 * sizeof(q16);
constexpr q32 pageSize = 256;
constexpr q32 maxPages = 65536 / pageSize;

// What a scan reads and where it writes; the checks have passed when one is
// built.  Nothing allocates during a scan, so the bodies stay put.
struct ScanInput {
  oop scanner;
  oopInt first, last, rightX;
  const q8 *bytes;
  const q8 *codeMap;  // 256 16-bit codes in host order
};

q16 codeOf(const ScanInput &in, q8 c) {
  q16 code;
  memcpy(&code, in.codeMap + 2 * c, sizeof code);
  return code;
}

// Runs the loop; [widthOf] answers false for a code it cannot measure, and
// the scan then fails without touching the scanner.
template <class WidthOf> bool scan(const ScanInput &in, WidthOf widthOf, oopInt *answer) {
  oopInt x = oopIntVal(objSlot(in.scanner, 0));
  for (oopInt index = in.first; index <= in.last; ++index) {
    q8 c = in.bytes[index - 1];
    q16 code = codeOf(in, c);
    oopInt width;
    if (code == scanStopCode) {
      objSetSlotNoCheck(in.scanner, 1, oopFromInt(index));
      objSetSlotNoCheck(in.scanner, 0, oopFromInt(x));
      *answer = c;
      return true;
    }
    // A negative width that would carry the position below the
    // SmallIntegers fails the scan like an unmeasurable one.
    if (!widthOf(code, &width) || !fitsSmallInt(longlong(x) + width)) return false;
    if (x + width > in.rightX) {
      objSetSlotNoCheck(in.scanner, 1, oopFromInt(index));
      objSetSlotNoCheck(in.scanner, 0, oopFromInt(x));
      *answer = scanCrossedMargin;
      return true;
    }
    x += width;
  }
  objSetSlotNoCheck(in.scanner, 1, oopFromInt(in.last));
  objSetSlotNoCheck(in.scanner, 0, oopFromInt(x));
  *answer = scanReachedEnd;
  return true;
}

bool isBytes(oop o) { return oopIsObj(o) && !objHasPtrs(o); }
bool isArrayOfAtLeast(oop o, q32 slots) {
  return oopIsObj(o) && objClass(o) == sysOop(arrayClassX) && objOopDataSlots(o) >= slots;
}
// A scanner keeps its position in slot 0 and receives the end index in
// slot 1 (and, for the flat table, holds it in slot 2).  Those two take
// the SmallIntegers a scan writes as a program's stores would: no
// immutable object, no field the engine trusts (a method's class).
bool scannerUsable(oop scanner, q32 slots) {
  return oopIsObj(scanner) && objHasPtrs(scanner) && objOopDataSlots(scanner) >= slots &&
         oopIsInt(objSlot(scanner, 0)) && !objIsImmutable(scanner) &&
         !trustedStoreRefused(scanner, 0, oopFromInt(0)) && !trustedStoreRefused(scanner, 1, oopFromInt(0));
}

bool smallWidth(oop width, oopInt *out) {
  if (!oopIsInt(width)) return false;
  *out = oopIntVal(width);
  return true;
}

}  // namespace

oop primScanCharacters(oop scanner, oop startX, oop stopX, oop sourceString, oop rightX, oop codeMap) {
  constexpr int numArgs = 5;
  if (!oopIsInt(startX) || !oopIsInt(stopX) || !oopIsInt(rightX) || oopIntVal(rightX) <= 0 ||
      !isBytes(sourceString) || !isBytes(codeMap) || objDataSize(codeMap) < codeMapBytes)
    FAIL_PRIM(primErrBadArgument, numArgs);
  oopInt first = oopIntVal(startX), last = oopIntVal(stopX);
  if (first < 1 || last < 1 || last > oopInt(objDataSize(sourceString))) FAIL_PRIM(primErrIndexOutOfBounds, numArgs);
  if (!scannerUsable(scanner, 3) || !isArrayOfAtLeast(objSlot(scanner, 2), 256)) FAIL_PRIM(primErrBadReceiver, numArgs);
  oop table = objSlot(scanner, 2);
  q32 tableSize = objOopDataSlots(table);
  ScanInput in = {scanner, first, last, oopIntVal(rightX), objBytePtr(sourceString), objBytePtr(codeMap)};
  oopInt answer;
  bool done = scan(in, [&](q16 code, oopInt *width) { return code < tableSize && smallWidth(objSlot(table, code), width); }, &answer);
  if (!done) FAIL_PRIM(primErrBadReceiver, numArgs);
  return oopFromInt(answer);
}

oop primScanByteIndexed(oop scanner, oop startX, oop stopX, oop sourceString, oop rightX, oop codeMap, oop widths) {
  constexpr int numArgs = 6;
  oop arrayClass = sysOop(arrayClassX);
  bool ok = oopIsInt(startX) && oopIsInt(stopX) && oopIsInt(rightX) && oopIntVal(startX) >= 1 &&
            oopIntVal(rightX) >= 1 && isBytes(sourceString) && isBytes(codeMap) && oopIntVal(stopX) >= 1 &&
            oopIntVal(stopX) <= oopInt(objDataSize(sourceString)) && objDataSize(codeMap) >= codeMapBytes &&
            oopIsObj(widths) && objHasPtrs(widths) && isKindOf(widths, arrayClass) && scannerUsable(scanner, 2);
  if (!ok) FAIL_PRIM(primErrGeneral, numArgs);
  // Each page is looked up once per call.
  q32 firstPageSlot = classFixedFields(objClass(widths)), slots = objOopDataSlots(widths);
  const oop *pages[maxPages] = {};
  auto widthOf = [&](q16 code, oopInt *width) {
    q32 p = code / pageSize;
    if (!pages[p]) {
      if (firstPageSlot + p >= slots) return false;
      oop page = objSlot(widths, firstPageSlot + p);
      if (!isArrayOfAtLeast(page, pageSize)) return false;
      pages[p] = objOopPtr(page);
    }
    return smallWidth(pages[p][code % pageSize], width);
  };
  ScanInput in = {scanner, oopIntVal(startX), oopIntVal(stopX), oopIntVal(rightX), objBytePtr(sourceString),
                  objBytePtr(codeMap)};
  oopInt answer;
  if (!scan(in, widthOf, &answer)) FAIL_PRIM(primErrGeneral, numArgs);
  return oopFromInt(answer);
}

void initScanCharPrimitives() {
  addCPrimitive(956, primScanCharacters, 5);
  addCPrimitive(972, primScanByteIndexed, 6);
}
