// An integer's text in a base (primitive 1592) and the integer of a
// decimal text (1594).  Both go through the long roads of prNumLimbs: a
// long number's text is cut in halves by powers of the base, so that the
// cost is a few products of its length rather than its square.
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTypes.h"
#include "prim/prNumLarge.h"
#include "prim/prNumLimbs.h"
#include "prim/prUserApi.h"
#include "stack/primCall.h"

#include <cstring>

namespace {

// Null when it gave way to an ending signal.
oop printDigits(oop rcvr, oop radix, bool *gaveWay) {
  if (!oopIsInt(radix) || oopIntVal(radix) < 2 || oopIntVal(radix) > 36) FAIL_PRIM(primErrBadArgument, 1);
  unsigned base = unsigned(oopIntVal(radix));
  Number num;
  if (oopIsInt(rcvr)) decodeSmallInt(oopIntVal(rcvr), rcvr, &num);
  else if (decodeReceiver(rcvr, &num) >= 0) FAIL_PRIM(primErrBadReceiver, 1);
  LimbWork work(integerWorkMustStop, integerWorkBudget());
  size_t n = integerLimbCount(num);
  // A sign, and the digits.
  size_t room = limbsTextBound(n, base) + 1;
  limb *limbs = work.take(n);
  char *text = reinterpret_cast<char *>(work.take((room + 7) / 8));
  if (text == nullptr) FAIL_PRIM(primErrNoMemory, 1);
  integerToLimbs(num, limbs);
  char *end = text + room;
  char *start = limbsToText(work, limbs, n, base, end);
  if (work.outOfMemory()) FAIL_PRIM(primErrNoMemory, 1);
  if (work.stopped()) return *gaveWay = true, nonOop;
  if (num.negative) *--start = '-';
  // The String may move the receiver: its digits are taken already.
  oop s = STStringWithSize(start, q32(end - start));
  if (s == 0) FAIL_PRIM(primErrGeneral, 1);
  return s;
}

bool isDecimalDigit(q8 b) { return b >= '0' && b <= '9'; }

oop readDecimal(oop, oop text, bool *gaveWay) {
  if (!isByteObject(text) ||
      (objClassTag(text) != sysOop(byteStringClassX) && objClassTag(text) != sysOop(byteSymbolClassX)))
    FAIL_PRIM(primErrBadArgument, 1);
  const char *bytes = reinterpret_cast<const char *>(objBytePtr(text));
  size_t size = objByteDataSize(text), start = size > 0 && bytes[0] == '-' ? 1 : 0;
  if (start == size) return nilOop();
  for (size_t i = start; i < size; ++i)
    if (!isDecimalDigit(q8(bytes[i]))) return nilOop();
  while (start + 1 < size && bytes[start] == '0') ++start;
  size_t len = size - start;
  if (len <= 18) {  // within a SmallInteger or a word: no long road
    wideInt v = 0;
    for (size_t i = start; i < size; ++i) v = v * 10 + (bytes[i] - '0');
    oop answer = wideResult(WideOp::add, bytes[0] == '-' ? -v : v, 0);
    if (answer == nonOop) FAIL_PRIM(primErrNoMemory, 1);
    return answer;
  }
  LimbWork work(integerWorkMustStop, integerWorkBudget());
  // The digits go to host memory first: the integer's allocation may move
  // the String.
  char *digits = reinterpret_cast<char *>(work.take((len + 7) / 8));
  limb *value = work.take(limbsFromTextBound(len, 10));
  if (value == nullptr) FAIL_PRIM(primErrNoMemory, 1);
  memcpy(digits, bytes + start, len);
  bool negative = bytes[0] == '-';
  size_t n = limbsFromText(work, digits, len, 10, value);
  if (work.outOfMemory()) FAIL_PRIM(primErrNoMemory, 1);
  if (work.stopped()) return *gaveWay = true, nonOop;
  Number answer;
  if (!integerFromLimbs(value, n, negative, &answer)) FAIL_PRIM(primErrNoMemory, 1);
  return answerInteger(answer.ooop);
}

}  // namespace

// The receiver, a SmallInteger or LargeInteger, as a new String of its
// digits in the base [radix] (2 to 36, lower-case letters past 9), with a
// leading "-" when negative.
oop integerPrintStringRadix(oop rcvr, oop radix) { return computeGivingWay(rcvr, radix, printDigits); }

// The integer [text] (a ByteString or a Symbol) writes in decimal digits,
// after a "-" for a negative one, or nil when it holds anything else or
// no digit; the receiver is not read.  Fails for another argument, or for
// want of room for the integer.
oop integerFromDecimalText(oop rcvr, oop text) { return computeGivingWay(rcvr, text, readDecimal); }
