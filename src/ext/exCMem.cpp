// C memory from Smalltalk: the C heap, byte copies between byte objects and
// C memory, C strings, and single C values read or written at an address,
// an array index or a named struct member.  Addresses are trusted: the
// image owns C memory as C code does; a struct member of an object's own
// bytes must lie inside them.  Every datum is converted completely before
// the one store, so a refused write leaves C memory unchanged.  Every touch
// of C memory is guarded, as a call-out is (a single value by the
// platform's guarded move, the rest under a recovery point of its own):
// with catchExternalCallErrors set, a fault fails the primitive with entry
// 17 carrying Array(signal, address) instead of ending the engine.
#include "ext/exCMem.h"

#include "ext/exCInt.h"
#include "ext/exCMemLeaf.h"
#include "ext/exCTypes.h"
#include "ext/exCallGuard.h"
#include "ext/exMarshal.h"
#include "ext/exThunk.h"
#include "mman/mmAlloc.h"
#include "mman/mmBecome.h"
#include "mman/mmClassNames.h"
#include "mman/mmInteger.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "plat/svr4Map.h"
#include "plat/unxSignal.h"
#include "prim/prUserApi.h"
#include "stack/primCall.h"
#include "tran/nmPrimTable.h"

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

bool isDatumClass(oop cls) {
  return isInstantiableClass(cls) && classHasPtrs(cls) && !classIsIndexable(cls) && classFixedFields(cls) >= 2;
}

namespace {

constexpr oop notReadable = 2;  // never an oop: the kind cannot be read

// The signal of the last fault a guarded touch of C memory caught.
int lastFaultSignal;

// Runs [touch] (which only reads or writes C memory) under a recovery point;
// false when a fault ended it.  Without catchExternalCallErrors the point
// stays unarmed and a fault takes its default action.
template <class F> bool guarded(F touch) {
  CallOutcome out;
  guardedCall(touch, &out);
  if (out.faulted) lastFaultSignal = out.signal;
  return !out.faulted;
}
// The same for one value of [width] bytes (1, 2, 4 or 8), moved in one
// access each way by the platform's guarded move, which a fault leaves at
// its failure answer without a recovery point per value.
bool guardedValue(void *to, const void *from, q32 width) {
  if (!catchExternalCallErrors) {
    memcpy(to, from, width);
    return true;
  }
  if (pdGuardedMove(to, from, width)) return true;
  lastFaultSignal = pdGuardedMoveSignal();
  return false;
}

template <class T> T load(const void *p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

void *hostAddress(ulonglong address) { return reinterpret_cast<void *>(uintptr_t(address)); }

// A pointer datum: a new instance of [cls] with the address in slot 0 and
// [type] in slot 1; 0 when an allocation fails.
oop newPointerDatum(oop cls, ulonglong address, oop type) {
  oop datum = allocFSObj(cls);
  if (datum == nonOop || !stampThisRun(datum)) return 0;
  objStoreSlot(datum, 1, type);
  oop value = cUnsignedToOop(address);
  if (!value) return 0;
  objStoreSlot(datum, 0, value);
  return datum;
}

}  // namespace

// A string's C form that C keeps: its own bytes, moved to fixed space,
// whose block always has room past the data for the terminator.  The
// terminated copy a call-out argument may get lives only until the next
// collection, so a two-byte string, whose one-byte form is always a copy,
// is refused.
static bool lastingCString(oop o, ulonglong *address) {
  if (isTwoByteStringObject(o) || !promoteToFixedSpace(o)) return false;
  if (!objDataInFixedSpace(o)) {  // handle space: in place only when its padding serves
    *address = coerceToCString(o);
    return *address != 0 && *address == reinterpret_cast<uintptr_t>(objBytePtr(o));
  }
  q8 *body = objBytePtr(o);
  body[objDataSize(o)] = 0;
  *address = reinterpret_cast<uintptr_t>(body);
  return true;
}

bool lastingPointerValue(oop o, ulonglong *address) {
  if (isCStringClassObject(o)) return lastingCString(o, address);
  if (!cPointerValue(o, address)) return false;
  oop bytes = bytesNamedBy(o);
  if (!bytes || objDataImmobile(bytes) || *address != reinterpret_cast<uintptr_t>(objBytePtr(bytes))) return true;
  return promoteToFixedSpace(bytes) && cPointerValue(o, address);
}

namespace {

// The kinds C memory reads and writes, from the kinds' table: the numbers
// and truth values that have a width of their own (long double has none
// here), and of the addresses the 4-byte pointer alone.
bool heldInCMemory(int kind) {
  if (kind < 0 || kind >= ARGUMENT_KIND_COUNT || KindSizeTable[kind] == 0) return false;
  switch (kindFamily(kind)) {
  case KindFamily::signedInteger:
  case KindFamily::unsignedInteger:
  case KindFamily::boolean:
  case KindFamily::floating: return true;
  case KindFamily::pointer: return kind == pointer32Kind;
  default: return false;
  }
}

}  // namespace

oop contentsAt(void *pData, oop oPointerKind, oop oDatumKind, oop oDatumClass, oop oType) {
  if (!pData || !oopIsInt(oPointerKind) || !oopIsInt(oDatumKind)) return notReadable;
  int kind = oopIntVal(oDatumKind);
  if (!heldInCMemory(kind)) return notReadable;
  q32 width = KindSizeTable[kind];
  q8 raw[8];
  if (!guardedValue(raw, pData, width)) return cMemFault;
  pData = raw;
  oop answer;
  switch (kindFamily(kind)) {
  case KindFamily::signedInteger: answer = cSignedToOop(signedAt(pData, width)); break;
  case KindFamily::unsignedInteger: answer = cUnsignedToOop(unsignedAt(pData, width)); break;
  case KindFamily::boolean: return boolOop(unsignedAt(pData, width) != 0);
  case KindFamily::floating:
    answer = kind == floatKind ? newCFloat(load<float>(pData)) : newCDouble(load<double>(pData));
    break;
  case KindFamily::pointer:  // pointer32
    if (!isDatumClass(oDatumClass)) return notReadable;
    answer = newPointerDatum(oDatumClass, load<q32>(pData), oType);
    break;
  default: return notReadable;
  }
  return answer == nonOop ? 0 : answer;
}

namespace {

// ---- Sizes, offsets and indices ------------------------------------------------------
// A size, an offset or an index is an integer; one that is not fails the
// primitive as it always did, and one out of its range fails with a text
// that names it.

// The value of an integer [o] (a SmallInteger, a Character's code, or a
// LargeInteger of at most 8 bytes) as a 64-bit signed value; false for
// anything else, with [*integer] telling whether it is an integer at all
// (one too large then).
bool integerValue(oop o, longlong *v, bool *integer) {
  *integer = true;
  if (oopIsInt(o)) { *v = oopIntVal(o); return true; }
  if (oopIsChar(o)) { *v = longlong(oopCharVal(o)); return true; }
  oop cls = oopIsObj(o) ? objClass(o) : 0;
  bool negative = cls == sysOop(largeNegativeIntegerClassX);
  *integer = cls && !objHasPtrs(o) && (negative || cls == sysOop(largePositiveIntegerClassX));
  if (!*integer || objDataSize(o) > 8) return false;
  ulonglong magnitude = 0;
  stOopToCValue(&magnitude, o, Unsigned, 8);
  if (negative) magnitude = ~magnitude + 1;  // the value's own bits
  if (negative ? magnitude > ulonglong(1) << 63 : magnitude >= ulonglong(1) << 63) return false;
  *v = negative ? -longlong(magnitude - 1) - 1 : longlong(magnitude);
  return true;
}

// The decimal text of the integer [o] (any integer an integerValue
// answers true or too large for), naming it in a refusal.
std::string integerText(oop o) {
  longlong v;
  bool integer;
  if (integerValue(o, &v, &integer)) return std::to_string(v);
  // A LargeInteger's magnitude, least significant byte first, divided by
  // ten digit by digit.
  std::vector<q8> magnitude(objBytePtr(o), objBytePtr(o) + objDataSize(o));
  std::string digits;
  for (bool left = true; left;) {
    unsigned remainder = 0;
    left = false;
    for (size_t i = magnitude.size(); i-- > 0;) {
      unsigned part = remainder << 8 | magnitude[i];
      magnitude[i] = q8(part / 10);
      remainder = part % 10;
      left = left || magnitude[i] != 0;
    }
    digits.insert(digits.begin(), char('0' + remainder));
  }
  return (objClass(o) == sysOop(largeNegativeIntegerClassX) ? "-" : "") + digits;
}

#define FAIL_SAYING(entry, text, numA) FAIL_PRIM_CODE(failureSayingAs(entry, std::string(text).c_str()), numA)

// [address] moved by [offset] bytes into [*at]; false when that leaves the
// 64-bit address space.
bool offsetAddress(ulonglong address, longlong offset, ulonglong *at) {
  *at = address + ulonglong(offset);
  return offset >= 0 ? *at >= address : *at < address;
}

template <class T> void store(void *p, T v) { memcpy(p, &v, sizeof v); }

// Whether [o] is an integer a C integer is converted from.
bool isIntegerDatum(oop o) {
  if (oopIsImm(o)) return true;
  oop cls = objClass(o);
  return cls == sysOop(largePositiveIntegerClassX) || cls == sysOop(largeNegativeIntegerClassX);
}

// The address [o] gives C memory, which keeps it past the primitive: its
// lasting one (lastingPointerValue), and none for a C pointer object of an
// earlier run or a callback freed; false when [o] stands for no address.
bool storedAddress(oop o, ulonglong *address) {
  if (isPointerOfEarlierRun(o) || isFreedCallback(o)) {
    *address = 0;
    return true;
  }
  return lastingPointerValue(o, address);
}

// How [o] is named in a refusal: "a String", "nil", "12".
std::string datumText(oop o) {
  if (isIntegerDatum(o) && !oopIsChar(o)) return integerText(o);
  if (o == nilOop()) return "nil";
  if (o == trueOop() || o == falseOop()) return o == trueOop() ? "true" : "false";
  if (oopIsChar(o)) return "a Character";
  char name[128];
  std::string cls = classNameText(objClass(o), name, sizeof name);
  return (std::string("AEIOU").find(cls[0]) == std::string::npos ? "a " : "an ") + cls;
}

// Converts [oDatum] for [kind], one heldInCMemory, into its bytes at [raw];
// the refusal's text when the datum is refused, empty when converted.  An
// address goes as kind 13 when it fits its 4 bytes and always as a host
// pointer, kind 24 or 25.
std::string convertDatum(int kind, oop oDatum, void *raw) {
  q32 width = KindSizeTable[kind];
  // Made only when refused: most stores are not.
  auto refused = [&] { return datumText(oDatum) + " cannot be stored as kind " + std::to_string(kind); };
  ulonglong address;
  switch (kindFamily(kind)) {
  case KindFamily::signedInteger:
  case KindFamily::unsignedInteger: {
    if (oopIsImm(oDatum)) {
      longlong v = oopIsInt(oDatum) ? longlong(oopIntVal(oDatum)) : longlong(oopCharVal(oDatum));
      memcpy(raw, &v, width);  // its low bytes
      return "";
    }
    if (isIntegerDatum(oDatum)) {
      SignEnum sign = kindFamily(kind) == KindFamily::signedInteger ? Signed : Unsigned;
      return stOopToCValue(raw, oDatum, sign, width) == 1 ? "" : refused() + ", of " + std::to_string(width) + " bytes";
    }
    bool hostPointer = kind == longLongKind || kind == unsignedLongLongKind;
    double number;
    if (cFloatingArg(oDatum, &number) || !storedAddress(oDatum, &address)) return refused();
    if (!hostPointer) return refused() + ": a host pointer is stored as kind 24 or 25";
    store(raw, address);
    return "";
  }
  case KindFamily::floating: {
    double v;
    if (!cFloatingArg(oDatum, &v)) return refused();
    if (kind == floatKind) store(raw, float(v));
    else store(raw, v);
    return "";
  }
  case KindFamily::pointer:  // pointer32
    if (!storedAddress(oDatum, &address)) return refused();
    if (address > 0xFFFFFFFFull)
      return datumText(oDatum) + " at an address above 4 GiB does not fit kind 13's 4 bytes: a host pointer is "
             "stored as kind 24 or 25";
    store(raw, q32(address));
    return "";
  case KindFamily::boolean: {
    if (oDatum != trueOop() && oDatum != falseOop()) return refused();
    ulonglong bit = oDatum == trueOop();
    memcpy(raw, &bit, width);
    return "";
  }
  default: return refused();
  }
}

}  // namespace

oop contentsAtPut(void *pData, oop oPointerKind, oop oDatumKind, oop oDatum, std::string *why) {
  if (!pData || !oopIsInt(oPointerKind) || !oopIsInt(oDatumKind)) return 0;
  int kind = oopIntVal(oDatumKind);
  if (!heldInCMemory(kind)) {
    *why = "kind " + std::to_string(kind) + " is not one C memory holds";
    return 0;
  }
  q8 raw[8];
  *why = convertDatum(kind, oDatum, raw);
  if (!why->empty()) return 0;
  return guardedValue(pData, raw, KindSizeTable[kind]) ? oDatum : cMemFault;
}

namespace {

// Fails the primitive for the fault a touch of C memory at [address] caught.
oop failFault(const void *address, int numArgs) {
  FAIL_PRIM_CODE(callFailureValue({callFaultType, lastFaultSignal, reinterpret_cast<uintptr_t>(address)}), numArgs);
}

// A primitive sent to a C pointer object of an earlier run fails, saying
// so, before it touches C memory.
#define REFUSE_EARLIER_RUN(receiver, numA)                                                      \
  if (isPointerOfEarlierRun(receiver)) FAIL_PRIM_CODE(failureSaying(earlierRunReason(receiver)), numA)

// An answer of contentsAt at [p] as the primitive's answer.
oop answerRead(oop value, const void *p, int numArgs) {
  if (value == notReadable) FAIL_PRIM(primErrBadArgument, numArgs);
  if (value == cMemFault) return failFault(p, numArgs);
  if (value == 0) FAIL_PRIM(primErrNoMemory, numArgs);
  return value;
}

// The answer of a primitive whose contentsAtPut at [p] answered [written],
// [why] the refusal's text.
oop answerWrite(oop written, const std::string &why, const void *p, oop receiver, int numArgs) {
  if (written == 0 && !why.empty()) FAIL_SAYING(primErrBadArgument, why, numArgs);
  if (written == 0) FAIL_PRIM(primErrBadArgument, numArgs);
  if (written == cMemFault) return failFault(p, numArgs);
  return receiver;
}

// ---- The C heap ---------------------------------------------------------------------

oop primFree(oop receiver, oop oAddress, oop oPointerKind) {
  REFUSE_EARLIER_RUN(receiver, 2);
  ulonglong address;
  q32 kind;
  if (!cAddressArg(oAddress, &address) || !cInt32Arg(oPointerKind, &kind)) FAIL_PRIM(primErrBadArgument, 2);
  if (address) free(hostAddress(address));
  return receiver;
}

// The most bytes of one block of C memory: its size is a 32-bit C integer.
constexpr longlong mostCMemoryBytes = 0xFFFFFFFFll;

oop allocateC(oop oNumBytes, oop oPointerKind, bool zero) {
  longlong size;
  bool integer;
  q32 kind;
  if (!cInt32Arg(oPointerKind, &kind)) FAIL_PRIM(primErrBadArgument, 2);
  if (!integerValue(oNumBytes, &size, &integer) || size < 0 || size > mostCMemoryBytes) {
    if (!integer) FAIL_PRIM(primErrBadArgument, 2);
    FAIL_SAYING(primErrBadArgument,
                "no C memory of " + integerText(oNumBytes) + " bytes: a size is from 0 to 4294967295 bytes", 2);
  }
  q32 numBytes = q32(size);
  void *memory = zero ? calloc(1, numBytes) : malloc(numBytes);
  if (!memory && numBytes) FAIL_PRIM_WITH(primErrNoCMemory, oNumBytes, 2);
  oop address = cUnsignedToOop(reinterpret_cast<uintptr_t>(memory));
  if (!address) {
    free(memory);
    FAIL_PRIM(primErrNoMemory, 2);
  }
  return address;
}
oop primCalloc(oop, oop oNumBytes, oop oPointerKind) { return allocateC(oNumBytes, oPointerKind, true); }
oop primMalloc(oop, oop oNumBytes, oop oPointerKind) { return allocateC(oNumBytes, oPointerKind, false); }

oop primNumBits(oop, oop oKind) {
  if (!oopIsInt(oKind) || oopIntVal(oKind) < 0 || oopIntVal(oKind) >= ARGUMENT_KIND_COUNT ||
      KindSizeTable[oopIntVal(oKind)] == 0)
    FAIL_PRIM(primErrGeneral, 1);
  return oopFromInt(8 * KindSizeTable[oopIntVal(oKind)]);
}

// ---- Byte copies ---------------------------------------------------------------------

struct CParams {
  void *addr;  // the first C byte: address + offset
  q8 *bytes;   // the first object byte: body + index - 1
  int size;
};

// Fills [pcp] from the arguments of a byte copy; false when refused, with
// [*why] saying why when an offset, count or index is out of its range.
bool validateCParams(oop oAddress, oop oOffset, oop oData, oop oSize, oop oIndex, CParams *pcp, std::string *why) {
  longlong offset = 0, size = 0, index = 0;
  bool integers[3];
  bool values = integerValue(oOffset, &offset, &integers[0]) & integerValue(oSize, &size, &integers[1]) &
                integerValue(oIndex, &index, &integers[2]);
  ulonglong address;
  if (!integers[0] || !integers[1] || !integers[2] || !oopIsObj(oData) || objHasPtrs(oData) ||
      !cAddressArg(oAddress, &address))
    return false;
  longlong held = objDataSize(oData);
  if (!values) *why = "an offset, byte count or index beyond 64 bits";
  else if (size < 0) *why = "a byte count of " + std::to_string(size) + ": a count is from 0";
  else if (index < 1) *why = "a byte index of " + std::to_string(index) + ": the first byte is 1";
  else if (size > held || index - 1 > held - size)
    *why = std::to_string(size) + " bytes from byte " + std::to_string(index) + " of an object of " +
           std::to_string(held) + " bytes";
  else if (ulonglong at; !offsetAddress(address, offset, &at))
    *why = "an offset of " + std::to_string(offset) + " from address " + std::to_string(address) +
           " leaves the address space";
  else {
    pcp->addr = hostAddress(at);
    pcp->bytes = objBytePtr(oData) + index - 1;
    pcp->size = int(size);
    return true;
  }
  return false;
}

// 398 copies C bytes [intoObject], 399 the other way.
oop copyExternalBytes(bool intoObject, oop receiver, oop oAddress, oop oPointerKind, oop oOffset, oop oData,
                      oop oSize, oop oIndex) {
  REFUSE_EARLIER_RUN(receiver, 6);
  CParams cp;
  q32 kind;
  std::string why;
  if (!cInt32Arg(oPointerKind, &kind)) FAIL_PRIM(primErrGeneral, 6);
  if (!validateCParams(oAddress, oOffset, oData, oSize, oIndex, &cp, &why)) {
    if (why.empty()) FAIL_PRIM(primErrGeneral, 6);
    FAIL_SAYING(primErrGeneral, why, 6);
  }
  if (intoObject && objIsImmutable(oData)) FAIL_PRIM_IMMUTABLE(oData, 6);
  int copied = 0;
  bool done = guarded([&] {
    copied = intoObject ? pdCopyFromExternalHeap(cp.bytes, cp.addr, int(kind), cp.size)
                        : pdCopyToExternalHeap(cp.addr, cp.bytes, int(kind), cp.size);
  });
  if (!done) return failFault(cp.addr, 6);
  if (copied < 0) FAIL_PRIM(primErrGeneral, 6);
  return receiver;
}
oop primCopyFromExternalHeap(oop receiver, oop oAddress, oop oPointerKind, oop oOffset, oop oData, oop oSize,
                             oop oIndex) {
  return copyExternalBytes(true, receiver, oAddress, oPointerKind, oOffset, oData, oSize, oIndex);
}
oop primCopyToExternalHeap(oop receiver, oop oAddress, oop oPointerKind, oop oOffset, oop oData, oop oSize,
                           oop oIndex) {
  return copyExternalBytes(false, receiver, oAddress, oPointerKind, oOffset, oData, oSize, oIndex);
}

// ---- C strings -----------------------------------------------------------------------

oop newStringOrFail(const char *bytes, ulonglong length, int numArgs) {
  oop s = length <= 0x7FFFFFFF ? STStringWithSize(bytes, q32(length)) : 0;
  if (!s) FAIL_PRIM_WITH(primErrNoMemory, cUnsignedToOop(length), numArgs);
  return s;
}

// The address of a C string and its pointer kind, which must be 13.
const char *cStringAddress(oop oAddress, oop oKind) {
  ulonglong address;
  q32 kind;
  if (!cAddressArg(oAddress, &address) || !address || !cInt32Arg(oKind, &kind) || kind != pointer32Kind)
    return nullptr;
  return static_cast<const char *>(hostAddress(address));
}

// The bytes are counted under a recovery point; once counted they can be
// read.
oop primCopyCStringFromHeap(oop receiver, oop oAddress, oop oKind) {
  REFUSE_EARLIER_RUN(receiver, 2);
  const char *s = cStringAddress(oAddress, oKind);
  if (!s) FAIL_PRIM(primErrBadArgument, 2);
  size_t length = 0;
  if (!guarded([&] { length = strlen(s); })) return failFault(s, 2);
  return newStringOrFail(s, length, 2);
}

ulonglong doubleByteLength(const char *s, ulonglong maxUnits) {
  ulonglong n = 0;
  while (n < maxUnits && load<q16>(s + 2 * n) != 0) ++n;
  return 2 * n;
}

oop primCopyDoubleByteStringFromHeap(oop receiver, oop oAddress, oop oKind) {
  REFUSE_EARLIER_RUN(receiver, 2);
  const char *s = cStringAddress(oAddress, oKind);
  if (!s) FAIL_PRIM(primErrBadArgument, 2);
  ulonglong length = 0;
  if (!guarded([&] { length = doubleByteLength(s, ~0ull / 4); })) return failFault(s, 2);
  return newStringOrFail(s, length, 2);
}

oop primCopyCString(oop receiver) {
  if (!oopIsObj(receiver) || objHasPtrs(receiver)) FAIL_PRIM(primErrBadReceiver, 0);
  const char *s = reinterpret_cast<const char *>(objBytePtr(receiver));
  q32 size = objDataSize(receiver);
  const void *nul = memchr(s, 0, size);
  return newStringOrFail(s, nul ? q32(static_cast<const char *>(nul) - s) : size, 0);
}

oop primCopyDoubleByteString(oop receiver) {
  if (!oopIsObj(receiver) || objHasPtrs(receiver)) FAIL_PRIM(primErrBadReceiver, 0);
  const char *s = reinterpret_cast<const char *>(objBytePtr(receiver));
  return newStringOrFail(s, doubleByteLength(s, objDataSize(receiver) / 2), 0);
}

// ---- Values at an address or an index ------------------------------------------------

// The address [oAddress] names, for C memory there to be written (or read
// at an index); false with [*why] saying why when it names none or the null
// pointer, which a freed CPointer holds.
bool writableAddress(oop oAddress, ulonglong *address, std::string *why) {
  if (!cAddressArg(oAddress, address)) *why = datumText(oAddress) + " is no C address";
  else if (*address == 0) *why = "the C pointer is null (address 0): it was freed or never given memory";
  else return true;
  return false;
}

oop primContentsAt(oop receiver, oop oAddress, oop oPointerKind, oop oDatumKind, oop oContainerClass, oop oType) {
  REFUSE_EARLIER_RUN(receiver, 5);
  ulonglong address;
  if (!cAddressArg(oAddress, &address) || !address) FAIL_PRIM(primErrBadArgument, 5);
  void *p = hostAddress(address);
  return answerRead(contentsAt(p, oPointerKind, oDatumKind, oContainerClass, oType), p, 5);
}

oop primContentsAtPut(oop receiver, oop oAddress, oop oPointerKind, oop oDatumKind, oop oDatum) {
  REFUSE_EARLIER_RUN(receiver, 4);
  ulonglong address;
  std::string why;
  if (!writableAddress(oAddress, &address, &why)) FAIL_SAYING(primErrBadArgument, why, 4);
  void *p = hostAddress(address);
  oop written = contentsAtPut(p, oPointerKind, oDatumKind, oDatum, &why);
  return answerWrite(written, why, p, receiver, 4);
}

// The address of element [oIndex] (0-based, signed) of a C array of kind
// [oDatumKind] at [oAddress]; 0 when refused, with [*why] saying why when
// the index leads out of the address space.
void *elementAddress(oop oAddress, oop oIndex, oop oDatumKind, std::string *why) {
  ulonglong address, at;
  longlong index;
  bool integer;
  if (!writableAddress(oAddress, &address, why) || !oopIsInt(oDatumKind)) return nullptr;
  int kind = oopIntVal(oDatumKind);
  if (kind < 0 || kind >= ARGUMENT_KIND_COUNT || KindSizeTable[kind] == 0) return nullptr;
  bool fits = integerValue(oIndex, &index, &integer);
  if (!integer) return nullptr;
  longlong offset;
  if (!fits || __builtin_mul_overflow(index, longlong(KindSizeTable[kind]), &offset) ||
      !offsetAddress(address, offset, &at)) {
    *why = "the index " + integerText(oIndex) + " of an array of kind " + std::to_string(kind) + " at address " +
           std::to_string(address) + " leaves the address space";
    return nullptr;
  }
  return hostAddress(at);
}

oop primContentsAtIndex(oop receiver, oop oAddress, oop oIndex, oop oPointerKind, oop oDatumKind, oop oContainerClass,
                        oop oType) {
  REFUSE_EARLIER_RUN(receiver, 6);
  std::string why;
  void *p = elementAddress(oAddress, oIndex, oDatumKind, &why);
  if (!p && !why.empty()) FAIL_SAYING(primErrBadArgument, why, 6);
  if (!p) FAIL_PRIM(primErrBadArgument, 6);
  return answerRead(contentsAt(p, oPointerKind, oDatumKind, oContainerClass, oType), p, 6);
}

oop primContentsAtIndexPut(oop receiver, oop oAddress, oop oIndex, oop oPointerKind, oop oDatumKind, oop oDatum) {
  REFUSE_EARLIER_RUN(receiver, 5);
  std::string why;
  void *p = elementAddress(oAddress, oIndex, oDatumKind, &why);
  if (!p && !why.empty()) FAIL_SAYING(primErrBadArgument, why, 5);
  if (!p) FAIL_PRIM(primErrBadArgument, 5);
  oop written = contentsAtPut(p, oPointerKind, oDatumKind, oDatum, &why);
  return answerWrite(written, why, p, receiver, 5);
}

// ---- The kernel's CPointer ----------------------------------------------------------------
// Roads for what a callback's block does most with an address it gets:
// makes a CPointer of it and reads one value there.  The one-argument ones
// have fast paths beside them, which the glue answers without the full
// primitive road.  Each fails on anything else, and the kernel's code after
// the primitive then answers as it did before them.

// Whether [o] is an integer that an address converts from: a SmallInteger,
// or a LargeInteger of at most 8 bytes.
bool isAddressInteger(oop o) {
  ulonglong address;
  return oopIsInt(o) || (oopIsObj(o) && !objHasPtrs(o) && cAddressArg(o, &address));
}

// The fixed fields of [cls], the registered CPointer class, when it is a
// class whose instances can hold a datum (pointers, at least two named
// fields, neither indexable nor weak), else 0 (the registration takes any
// object); a class that can, its size in its header, is recorded for the
// leaves.
q32 datumFieldsOf(oop cls) {
  if (!isInstantiableClass(cls)) return 0;
  oop formatWord = objSlot(cls, classFormatSlot);
  q32 format = q32(oopIntVal(formatWord));  // readable: a SmallInteger
  bool holds = (format & classPointersBit) && !(format & (classIndexableBit | classWeakBit)) &&
               (format & classFixedFieldsMask) >= 2;
  if (!holds) return 0;
  q32 fields = format & classFixedFieldsMask;
  if (objSizeInHeader(cls))
    checkedPointerClass = {cls, objMisc(cls) & (hasPtrsBit | miscSizeBits), formatWord, fields};
  return fields;
}

// The registered CPointer class when it can hold a datum, else 0.
oop pointerClass() {
  oop cls = registeredClassAt(CPointerClassX);
  return cls && datumFieldsOf(cls) ? cls : 0;
}

// The class primitive 1080 makes instances of: [receiver] itself when it is
// the registered CPointer class (a subclass may make its instances another
// way), else 0.
oop pointerClassReceiver(oop receiver) {
  oop cls = pointerClass();
  return receiver == cls ? cls : 0;
}

oop edenOnly(oop, oopInt, oopUInt, oop) { return nonOop; }

// The datum for [oAddress] when eden has room at its bump and this run's
// token is made, else nonOop.  A store into an object in new space needs no
// store check; the body is filled here, the address, nil and the token,
// rather than with nil first.
oop pointerDatumFast(oop receiver, oop oAddress) {
  oop cls = registeredClassAt(CPointerClassX);
  oop token = runTokenIfMade();
  if (!cls || receiver != cls || !token || !isAddressInteger(oAddress)) return nonOop;
  q32 fields = datumFieldsOf(cls);
  if (!fields) return nonOop;
  constexpr oop unfilled = 1;  // allocInEdenInline's word for a body left as it is
  oop datum = allocInEdenInline(cls, 4 * fields, hasPtrsBit, unfilled, edenOnly);
  if (datum == nonOop) return nonOop;
  oop *body = objOopPtr(datum), nil = nilOop();
  body[0] = oAddress;
  for (q32 i = 1; i < fields; i++) body[i] = nil;
  if (fields > cPointerRunSlot) body[cPointerRunSlot] = token;
  return datum;
}

// 1080 (CPointer class address:): a new CPointer holding [oAddress], an
// integer, this run's token in its run slot and nil in its others.
oop primPointerDatum(oop receiver, oop oAddress) {
  oop cls = pointerClassReceiver(receiver);
  if (!cls || !isAddressInteger(oAddress)) FAIL_PRIM(primErrBadArgument, 1);
  oop datum = allocFSObj(cls);
  if (datum == nonOop || !stampThisRun(datum)) FAIL_PRIM(primErrNoMemory, 1);
  objStoreSlot(datum, 0, oAddress);
  return datum;
}

// The nonzero address in slot 0 of [o], a kind of [cls] made in this run,
// plus [oOffset], a SmallInteger from 0, when the sum stays in 64 bits;
// null otherwise.
void *addressInPointer(oop o, oop cls, oop oOffset) {
  if (!cls || !oopIsObj(o) || (objClass(o) != cls && !isKindOf(o, cls)) || !objHasPtrs(o) ||
      objOopDataSlots(o) == 0 || !oopIsInt(oOffset) || oopIntVal(oOffset) < 0)
    return nullptr;
  oop held = objSlot(o, 0);
  ulonglong address;
  if (oopIsInt(held)) address = ulonglong(longlong(oopIntVal(held)));  // as cAddressArg converts it
  else if (!cAddressArg(held, &address)) return nullptr;
  if (address == 0 || !pointerMadeInThisRun(o)) return nullptr;
  ulonglong at = address + ulonglong(oopIntVal(oOffset));
  return at < address ? nullptr : hostAddress(at);
}

// The address addressInPointer answers at offset 0 for [o] when [o] is an
// instance of the registered CPointer class itself holding a SmallInteger,
// the callback's case, without the walk up the classes.
void *addressInPointer(oop o) {
  oop cls = registeredClassAt(CPointerClassX);
  bool plain = cls && oopIsObj(o) && objClassTag(o) == cls && objHasPtrs(o) && objDataSize(o) >= 4;
  oop held = plain ? objSlot(o, 0) : 0;
  if (!oopIsInt(held) || held == oopFromInt(0) || !datumFieldsOf(cls) || !pointerMadeInThisRun(o))
    return addressInPointer(o, pointerClass(), oopFromInt(0));
  return hostAddress(ulonglong(longlong(oopIntVal(held))));
}

// 1081 (CPointer valueAt:kind:): the value of kind [oKind] at the receiver's
// address plus [oOffset] bytes, read as primitive 482 reads it; a pointer
// read makes a CPointer with nil for its type.
oop primPointerContentsAt(oop receiver, oop oOffset, oop oKind) {
  oop cls = pointerClass();
  void *p = addressInPointer(receiver, cls, oOffset);
  if (!p) FAIL_PRIM(primErrBadArgument, 2);
  return answerRead(contentsAt(p, oopFromInt(pointer32Kind), oKind, cls, nilOop()), p, 2);
}

FastRead fastReadOf(int kind) {
  if (!heldInCMemory(kind)) return {0, ReadForm::none};
  switch (kindFamily(kind)) {
  case KindFamily::signedInteger: return {KindSizeTable[kind], ReadForm::signedInteger};
  case KindFamily::unsignedInteger: return {KindSizeTable[kind], ReadForm::unsignedInteger};
  case KindFamily::boolean: return {KindSizeTable[kind], ReadForm::boolean};
  default: return {0, ReadForm::none};
  }
}

// The value of kind [oKind], a kind the fast paths read, at [p] when it is
// a SmallInteger or a truth value read without a fault; else nonOop.
oop valueReadFast(void *p, oop oKind) {
  FastRead read = cPointerFastReads[oopIntVal(oKind)];
  ulonglong bits = 0;  // the low bytes come first
  if (!p || !guardedValue(&bits, p, read.width)) return nonOop;
  if (read.form == ReadForm::boolean) return boolOop(bits != 0);
  if (read.form == ReadForm::unsignedInteger)
    return bits <= ulonglong(maxSmallInt) ? oopFromInt(oopInt(bits)) : nonOop;
  int unused = 64 - 8 * read.width;
  longlong v = longlong(bits << unused) >> unused;
  return fitsSmallInt(v) ? oopFromInt(oopInt(v)) : nonOop;
}

// Whether [oKind] is a kind the fast paths read.
bool readsFast(oop oKind) {
  return oopIsInt(oKind) && q32(oopIntVal(oKind)) < ARGUMENT_KIND_COUNT && cPointerFastReads[oopIntVal(oKind)].width != 0;
}

// The value of kind [oKind] at the receiver's address, when it is a
// SmallInteger or a truth value read without a fault; else nonOop, for the
// full road of 1082.
oop pointerContentsFast(oop receiver, oop oKind) {
  return readsFast(oKind) ? valueReadFast(addressInPointer(receiver), oKind) : nonOop;
}

// 1083 (CPointer at:kind:): 1081 for an instance of the registered CPointer
// class itself.  Any other receiver fails, and the method's code sends
// valueOfKind: or valueAt:kind:, which a subclass may answer its own way.
oop primPointerAtKind(oop receiver, oop oOffset, oop oKind) {
  oop cls = registeredClassAt(CPointerClassX);
  if (!cls || !oopIsObj(receiver) || objClass(receiver) != cls) FAIL_PRIM(primErrBadArgument, 2);
  return primPointerContentsAt(receiver, oOffset, oKind);
}

// 1083's answer at once, as pointerContentsFast answers 1082's, at offset 0
// or above it; else nonOop, for the full road.
oop pointerAtKindFast(oop receiver, oop oOffset, oop oKind) {
  oop cls = registeredClassAt(CPointerClassX);
  if (!cls || !oopIsObj(receiver) || objClassTag(receiver) != cls) return nonOop;
  if (oOffset == oopFromInt(0)) return pointerContentsFast(receiver, oKind);
  if (!oopIsInt(oOffset) || oopIntVal(oOffset) < 0 || !readsFast(oKind)) return nonOop;
  return valueReadFast(addressInPointer(receiver, pointerClass(), oOffset), oKind);
}

// 1082 (CPointer valueOfKind:): 1081 at offset 0.
oop primPointerContents(oop receiver, oop oKind) {
  oop cls = pointerClass();
  void *p = addressInPointer(receiver, cls, oopFromInt(0));
  if (!p) FAIL_PRIM(primErrBadArgument, 1);
  return answerRead(contentsAt(p, oopFromInt(pointer32Kind), oKind, cls, nilOop()), p, 1);
}

// ---- Struct members --------------------------------------------------------------------

// A member entry of a C type object's table: name, offset, type, kind,
// datum class.
constexpr q32 memberSlots = 5;
struct Member {
  int offset;
  oop type, kind, datumClass;
};

// The first entry named [oMember] in [table]; false when there is none or
// its offset is not a SmallInteger.
bool findMember(oop table, oop oMember, Member *m) {
  if (!oopIsObj(table) || !objHasPtrs(table)) return false;
  q32 fixed = classFixedFields(objClass(table)), slots = objOopDataSlots(table);
  if (fixed > slots) return false;
  for (q32 e = fixed; e + memberSlots <= slots; e += memberSlots) {
    if (objSlot(table, e) != oMember) continue;
    oop offset = objSlot(table, e + 1);
    if (!oopIsInt(offset)) return false;
    *m = {oopIntVal(offset), objSlot(table, e + 2), objSlot(table, e + 3), objSlot(table, e + 4)};
    return true;
  }
  return false;
}

// Whether the member of kind m.kind lies wholly inside the bytes of [data].
bool memberFits(const Member &m, oop data) {
  if (!oopIsInt(m.kind)) return false;
  int kind = oopIntVal(m.kind);
  longlong width = kind >= 0 && kind < ARGUMENT_KIND_COUNT ? KindSizeTable[kind] : 0;
  return m.offset >= 0 && m.offset + width <= longlong(objDataSize(data));
}

// The data of a CComposite and the member's place in it, when the member
// lies wholly inside the data.
q8 *memberInComposite(oop oComposite, const Member &m, oop *data) {
  if (!isKindOfRegistered(oComposite, CCompositeClassX) || !objHasPtrs(oComposite) ||
      objOopDataSlots(oComposite) < 1)
    return nullptr;
  *data = rawDataIn(oComposite);
  if (!*data || !memberFits(m, *data)) return nullptr;
  return objBytePtr(*data) + m.offset;
}

// The address of member [m] of the struct [oPointer] points at, or null.
// When the pointer value is the first byte of an object's own bytes (a
// datum's data, a byte object) or a string's C copy, the member must lie
// inside those bytes; a raw C address is the image's to trust.
void *memberAddress(oop oPointer, const Member &m) {
  ulonglong base;
  if (!cPointerValue(oPointer, &base) || !base) return nullptr;
  oop data = bytesNamedBy(oPointer);
  bool ownBytes = data && (base == reinterpret_cast<uintptr_t>(objBytePtr(data)) || isCStringClassObject(data));
  ulonglong at;
  if ((ownBytes && !memberFits(m, data)) || !offsetAddress(base, m.offset, &at)) return nullptr;
  return hostAddress(at);
}

oop primMemberContentsAt(oop receiver, oop oMember, oop oPointer, oop oReceiverKind) {
  Member m;
  void *p = findMember(receiver, oMember, &m) ? memberAddress(oPointer, m) : nullptr;
  if (!p) FAIL_PRIM(primErrBadArgument, 3);
  return answerRead(contentsAt(p, oReceiverKind, m.kind, m.datumClass, m.type), p, 3);
}

oop primMemberContentsAtPut(oop receiver, oop oMember, oop oPointer, oop oDatum, oop oReceiverKind) {
  Member m;
  if (!findMember(receiver, oMember, &m)) FAIL_PRIM(primErrBadArgument, 4);
  // A datum's raw data or a byte object takes the store into its bytes.
  oop bytes = bytesNamedBy(oPointer);
  if (bytes && objIsImmutable(bytes)) FAIL_PRIM_IMMUTABLE(bytes, 4);
  void *p = memberAddress(oPointer, m);
  if (!p) FAIL_PRIM(primErrBadArgument, 4);
  std::string why;
  oop written = contentsAtPut(p, oReceiverKind, m.kind, oDatum, &why);
  return answerWrite(written, why, p, receiver, 4);
}

oop primCompositeContentsAt(oop receiver, oop oMember, oop oComposite) {
  Member m;
  oop data;
  q8 *p = findMember(receiver, oMember, &m) ? memberInComposite(oComposite, m, &data) : nullptr;
  if (!p) FAIL_PRIM(primErrBadArgument, 2);
  return answerRead(contentsAt(p, oopFromInt(pointer32Kind), m.kind, m.datumClass, m.type), p, 2);
}

oop primCompositeContentsAtPut(oop receiver, oop oMember, oop oComposite, oop oDatum) {
  Member m;
  oop data;
  q8 *p = findMember(receiver, oMember, &m) ? memberInComposite(oComposite, m, &data) : nullptr;
  if (!p) FAIL_PRIM(primErrBadArgument, 3);
  if (objIsImmutable(data)) FAIL_PRIM_IMMUTABLE(data, 3);
  std::string why;
  oop written = contentsAtPut(p, oopFromInt(pointer32Kind), m.kind, oDatum, &why);
  return answerWrite(written, why, p, receiver, 3);
}

oop primIndexOfMember(oop receiver, oop oMember, oop oSlotsPerMember) {
  if (!oopIsInt(oSlotsPerMember) || oopIntVal(oSlotsPerMember) < 1) FAIL_PRIM(primErrBadArgument, 2);
  if (!oopIsObj(receiver) || !objHasPtrs(receiver)) return oopFromInt(0);
  q32 s = q32(oopIntVal(oSlotsPerMember));
  q32 fixed = classFixedFields(objClass(receiver)), slots = objOopDataSlots(receiver);
  for (q32 k = 0; fixed <= slots && k < (slots - fixed) / s; ++k)
    if (objSlot(receiver, fixed + k * s) == oMember) return oopFromInt(oopInt(k * s + 1));
  return oopFromInt(0);
}

}  // namespace

FastRead cPointerFastReads[ARGUMENT_KIND_COUNT];
CheckedPointerClass checkedPointerClass = {notReadable, 0, 0, 0};

CPointerFastPath cPointerFastPathOf(oop (*fast)(oop, oop)) {
  return fast == pointerDatumFast      ? CPointerFastPath::datum
         : fast == pointerContentsFast ? CPointerFastPath::contents
                                       : CPointerFastPath::none;
}
CPointerFastPath cPointerFastPathOf(oop (*fast)(oop, oop, oop)) {
  return fast == pointerAtKindFast ? CPointerFastPath::atKind : CPointerFastPath::none;
}

void initCSupportPrimitives() {
  addCPrimitive(392, primFree, 2);
  addCPrimitive(393, primCalloc, 2);
  addCPrimitive(396, primNumBits, 1);
  addCPrimitive(397, primMalloc, 2);
  addCPrimitive(398, primCopyFromExternalHeap, 6);
  addCPrimitive(399, primCopyToExternalHeap, 6);
  addCPrimitive(335, primCopyCStringFromHeap, 2);
  addCPrimitive(382, primCopyDoubleByteStringFromHeap, 2);
  addCPrimitive(384, primCopyCString, 0);
  addCPrimitive(385, primCopyDoubleByteString, 0);
  addCPrimitive(480, primMemberContentsAt, 3);
  addCPrimitive(481, primMemberContentsAtPut, 4);
  addCPrimitive(482, primContentsAt, 5);
  addCPrimitive(483, primContentsAtPut, 4);
  addCPrimitive(484, primCompositeContentsAt, 2);
  addCPrimitive(485, primCompositeContentsAtPut, 3);
  addCPrimitive(486, primIndexOfMember, 2);
  addCPrimitive(490, primContentsAtIndex, 6);
  addCPrimitive(491, primContentsAtIndexPut, 5);
  addCPrimitive(1080, primPointerDatum, 1);
  addFastPrimitive(primPointerDatum, pointerDatumFast);
  addCPrimitive(1081, primPointerContentsAt, 2);
  addCPrimitive(1082, primPointerContents, 1);
  addCPrimitive(1083, primPointerAtKind, 2);
  addFastPrimitive(primPointerAtKind, pointerAtKindFast);
  for (int kind = 0; kind < ARGUMENT_KIND_COUNT; kind++) cPointerFastReads[kind] = fastReadOf(kind);
  addFastPrimitive(primPointerContents, pointerContentsFast);
  addFastLeafEmitter(emitCPointerLeaf);
  addFastLeafEmitter(emitCPointerLeaf2);
}
