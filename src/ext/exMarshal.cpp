// The call marshaller over libffi.  Integer, boolean, pointer and oop kinds
// travel as 64-bit values, sign- or zero-extended by kind, and results are
// read at the kind's declared width; float, double and long double travel
// as themselves.  A struct by value travels as its type describes it (an
// Array of member kinds, an Array member being a nested struct), so that
// libffi classifies its members as the host ABI does; a struct without a
// description is a byte struct of its size, classified as C classifies an
// integer struct.  It also makes the calls: the quick road (signatures
// prepared once, integer signatures called without libffi), the whole road,
// and a threaded call's marshalling, its run on the worker and its reaping;
// the C code of each runs under the call guard (ext/exCallGuard).
#include "ext/exMarshal.h"

#include "ext/exCInt.h"
#include "ext/exCTypes.h"
#include "ext/exCallGuard.h"
#include "ext/exCallRoads.h"
#include "ext/exDynLoad.h"
#include "ext/exThreadPool.h"
#include "ext/exThunk.h"
#include "mman/mmAlloc.h"
#include "mman/mmBecome.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmInteger.h"
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "mman/mmSearch.h"
#include "mman/mmTrusted.h"
#include "plat/lnxArena.h"
#include "prim/prUserApi.h"
#include "stack/primCall.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ffi.h>
#include <map>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// C memory owned by one call: string and struct copies, struct descriptions.
class CallArena {
public:
  CallArena() = default;
  CallArena(const CallArena &) = delete;
  CallArena &operator=(const CallArena &) = delete;
  ~CallArena() {
    while (head) {
      Block *next = head->next;
      free(head);
      head = next;
    }
  }
  // [n] bytes, zeroed, 16-byte aligned; null when the C heap is exhausted.
  void *alloc(size_t n) {
    auto *b = static_cast<Block *>(calloc(1, sizeof(Block) + n));
    if (!b) return nullptr;
    b->next = head;
    head = b;
    return b + 1;
  }

private:
  struct alignas(16) Block {
    Block *next;
  };
  Block *head = nullptr;
};

union Slot {
  ulonglong u;
  float f;
  double d;
  long double ld;
  void *p;
};

// Bytes that C may have written into a copy of a mutable string, put back
// into the string once the call is over.  A synchronous call finds its
// string again through a registry slot, which follows it wherever the
// collections of a callback move it; a threaded call's string stays in
// fixed space.
struct CopyBack {
  int slot;  // the string's registry slot, -1 for a threaded call
  q8 *to;    // a threaded call's string bytes
  const q8 *from;
  q32 size;
};

}  // namespace

// One marshalled call, with everything it owns.  A threaded call's objects
// are immobile or copied: nothing of it lies in memory a collection moves.
struct PreparedCall {
  ffi_cif cif;
  ffi_type *types[maxCallArgs];
  void *values[maxCallArgs];
  Slot slots[maxCallArgs];
  ffi_type structTypes[maxCallArgs + 1];  // the last one for a struct result
  q32 areaBytes = 0;
  CallArena arena;
  std::vector<CopyBack> copyBacks;
  bool threaded = false;
  int kind = 0;
  ulonglong function = 0;
  void *structResult = nullptr;
  Slot raw = {};
  CallOutcome outcome;
  // The library code a threaded call holds loaded until it is freed.
  LoadedCode *heldCode = nullptr;
  PreparedCall() = default;
  PreparedCall(const PreparedCall &) = delete;
  PreparedCall &operator=(const PreparedCall &) = delete;
  // The registry slots go last in first out, so the registry shrinks back.
  ~PreparedCall() {
    for (auto c = copyBacks.rbegin(); c != copyBacks.rend(); ++c)
      if (c->slot >= 0) freeSysOopSlot(c->slot);
    releaseCodeOfThreadedCall(heldCode);
  }
};

namespace {

// Why an argument was refused: as a bad argument, as an immutable one, as
// a C pointer object of an earlier run, or as an object that a C datum
// class would take while none is registered.
enum class ArgOutcome {
  ok, bad, immutable, noCMemory, noMemory, notScalar, earlierRun, unregistered, freedCallback, noSuchKind
};

// The refusal of an object that no rule takes: an unknown class's object
// while the C datum classes are not registered may be one of them.
ArgOutcome refusedObject(oop o) {
  return o != nilOop() && oopIsObj(o) && objHasPtrs(o) && !registeredClassAt(CPointerClassX) ? ArgOutcome::unregistered
                                                                                             : ArgOutcome::bad;
}

bool immediateValue(oop o, longlong *v) {
  if (oopIsInt(o)) { *v = oopIntVal(o); return true; }
  if (oopIsChar(o)) { *v = longlong(oopCharVal(o)); return true; }
  return false;
}

// A byte struct description of [size] bytes: single bytes up to 16 bytes
// (so small structs go in registers exactly as C's integer structs), then
// whole words followed by the remaining bytes.
bool describeStruct(ffi_type *t, q32 size, CallArena &arena) {
  q32 n = size <= 16 ? size : size / 8 + size % 8;
  auto **elements = static_cast<ffi_type **>(arena.alloc((n + 1) * sizeof(ffi_type *)));
  if (!elements) return false;
  q32 words = size <= 16 ? 0 : size / 8;
  for (q32 i = 0; i < n; ++i) elements[i] = i < words ? &ffi_type_uint64 : &ffi_type_uint8;
  elements[n] = nullptr;
  *t = {};
  t->type = FFI_TYPE_STRUCT;
  t->elements = elements;
  return true;
}
// The bytes a struct of [size] takes in a call: libffi may read up to the
// word-rounded size.
q32 structStorage(q32 size) { return (size + 15) & ~q32(15); }

// The libffi type of a struct member of [kind], or null for a kind that
// cannot be a member.  Pointer members are host pointers.
ffi_type *memberType(int kind) {
  static ffi_type *const types[] = {
#define CKIND(name, number, bits, thunk, address, member, callback, result, family) member,
#include "ext/exCKinds.def"
#undef CKIND
  };
  return kind >= 0 && kind < ARGUMENT_KIND_COUNT ? types[kind] : nullptr;
}

// Struct types built from descriptions, kept for the life of the process
// and found by the description's signature: the member kinds as bytes,
// nested structs between '{' and '}' (kinds stay below both).
std::map<std::string, ffi_type *> structTypeCache;
constexpr int maxStructDepth = 16;
constexpr q32 maxStructMembers = 4096;

// The signature of the description [d]; false when it is not one.
bool structSignature(oop d, int depth, std::string *signature) {
  if (depth > maxStructDepth || !oopIsObj(d) || objClass(d) != sysOop(arrayClassX)) return false;
  q32 n = objOopDataSlots(d);
  if (n == 0) return false;
  signature->push_back('{');
  for (q32 i = 0; i < n; ++i) {
    oop member = objSlot(d, i);
    if (signature->size() > maxStructMembers) return false;
    if (oopIsInt(member) && memberType(int(oopIntVal(member)))) signature->push_back(char(oopIntVal(member)));
    else if (!structSignature(member, depth + 1, signature)) return false;
  }
  signature->push_back('}');
  return true;
}

// A new struct type for the signature from [*at] (just past its '{'),
// leaving [*at] past its '}'.
ffi_type *buildStructType(const std::string &signature, size_t *at) {
  std::vector<ffi_type *> members;
  while (signature[*at] != '}') {
    char c = signature[(*at)++];
    members.push_back(c == '{' ? buildStructType(signature, at) : memberType(c));
  }
  ++*at;
  auto **elements = new ffi_type *[members.size() + 1];
  std::copy(members.begin(), members.end(), elements);
  elements[members.size()] = nullptr;
  auto *t = new ffi_type{};
  t->type = FFI_TYPE_STRUCT;
  t->elements = elements;
  return t;
}

// Whether libffi passes a struct of [signature], laid out as [t], by value
// as C does.  A struct of at most 16 bytes holding a long double is one
// long double (nested or not), which C returns in the x87 registers: libffi
// takes it from elsewhere and answers garbage, so every such struct is
// refused.  Larger structs holding one go in memory, which libffi gets
// right.
bool passesByValue(const std::string &signature, const ffi_type *t) {
  return t->size > 16 || signature.find(char(longDoubleKind)) == std::string::npos;
}

}  // namespace

ffi_type *describedStruct(oop description) {
  std::string signature;
  if (!structSignature(description, 0, &signature)) return nullptr;
  auto known = structTypeCache.find(signature);
  if (known != structTypeCache.end()) return known->second;
  size_t at = 1;
  ffi_type *t = buildStructType(signature, &at);
  if (ffi_get_struct_offsets(FFI_DEFAULT_ABI, t, nullptr) != FFI_OK || !passesByValue(signature, t)) return nullptr;
  structTypeCache.emplace(signature, t);
  return t;
}

namespace {

// The type of a struct of [size] bytes described by [description]: its
// members when it describes a struct of that size, a byte struct when it is
// nil; null for a description of another size, one refused, or anything
// else in its place (a String is no type).
ffi_type *structType(oop description, q32 size, ffi_type *bytesType, CallArena &arena) {
  if (ffi_type *t = describedStruct(description)) return t->size == size ? t : nullptr;
  if (description != nilOop()) return nullptr;
  return describeStruct(bytesType, size, arena) ? bytesType : nullptr;
}

// The C string of a string argument for the call: always a copy in the
// call's memory, since a callback may make the collector move the string
// while C holds the address.  A mutable string's copy is written back once
// the call is over, so that C writing into it is kept whatever the length;
// a threaded call's string moves to fixed space first.
ArgOutcome cStringArgument(oop s, CallArena &arena, bool threaded, std::vector<CopyBack> &copyBacks, void **p) {
  q32 len = objDataSize(s);
  bool plain = objClass(s) == sysOop(byteStringClassX);
  bool writable = plain && !objIsImmutable(s) && len > 0;
  if (writable && threaded && !promoteToFixedSpace(s)) return ArgOutcome::noMemory;
  bool twoByte = !plain && isTwoByteStringObject(s);
  q32 chars = twoByte ? len / 2 : len;
  auto *copy = static_cast<q8 *>(arena.alloc(chars + 1));
  if (!copy) return ArgOutcome::noCMemory;
  const q8 *from = objBytePtr(s);
  for (q32 i = 0; i < chars; ++i) {
    q16 c = from[i];
    if (twoByte) memcpy(&c, from + 2 * i, 2);
    if (c > 255) return ArgOutcome::bad;
    copy[i] = q8(c);
  }
  if (writable) {
    int slot = threaded ? -1 : registerNewSysOop(s);
    if (!threaded && slot < 0) return ArgOutcome::noMemory;
    copyBacks.push_back({slot, threaded ? objBytePtr(s) : nullptr, copy, len});
  }
  *p = copy;
  return ArgOutcome::ok;
}

// A byte object's own bytes, refused when it is immutable.  They move to
// fixed space first: C holds their address for the whole call, and a
// callback's collections (or, for a threaded call, any collection) would
// otherwise move them from under it.  Once there they stay, so later calls
// pay nothing, and C's writes and a callback's reads meet in one place.
ArgOutcome ownBytes(oop o, void **p) {
  if (objIsImmutable(o)) return ArgOutcome::immutable;
  if (!promoteToFixedSpace(o)) return ArgOutcome::noMemory;
  *p = objBytePtr(o);
  return ArgOutcome::ok;
}

// The raw data of a C datum, immobile and refused when immutable as a
// byte object's own bytes are.
ArgOutcome datumBytes(oop o, void **p) {
  oop data = objOopDataSlots(o) > 0 ? rawDataIn(o) : 0;
  if (!data) return ArgOutcome::bad;
  if (objIsImmutable(data)) return ArgOutcome::immutable;
  if (!promoteToFixedSpace(data)) return ArgOutcome::noMemory;
  *p = objBytePtr(data);
  return ArgOutcome::ok;
}

// The address in slot 0 of a C pointer object of this run; a callback's
// only while its thunk lives (a freed one's is 0, or a dead thunk's).
inline ArgOutcome slot0Address(oop o, void **p) {
  ulonglong a;
  if (objOopDataSlots(o) < 1 || !cAddressArg(objSlot(o, 0), &a)) return ArgOutcome::bad;
  if (a != 0 && !pointerMadeInThisRun(o)) return ArgOutcome::earlierRun;
  if (isFreedCallbackAt(o, a)) return ArgOutcome::freedCallback;
  *p = reinterpret_cast<void *>(uintptr_t(a));
  return ArgOutcome::ok;
}

// The text of a kind that no call takes or answers, [what] saying where it
// stands: kept until the next refusal, which is made and read on the
// Smalltalk thread before the call's failure is answered.
const char *kindRefusal(const char *what, int kind, const char *why) {
  static char text[120];
  snprintf(text, sizeof text, "%s of kind %d: %s", what, kind, why);
  return text;
}

// The refusal of argument [i], [o], of [kind], for [out].
CallError refusedArgument(ArgOutcome out, int i, int kind, oop o) {
  CallError err = {0, i + 1, 0};
  if (out == ArgOutcome::noSuchKind) err.why = kindRefusal("an argument", kind, "no call takes that kind");
  // The bytecodes of a method that has run say so, as a store into them does.
  if (out == ArgOutcome::immutable) {
    err.why = immutableStoreRefusal(bytesNamedBy(o));
    if (!err.why) err.type = errorTypeFor(primErrImmutable);
  }
  if (out == ArgOutcome::noCMemory) err.type = errorTypeFor(primErrNoCMemory);
  if (out == ArgOutcome::noMemory) err.type = errorTypeFor(primErrNoMemory);
  if (out == ArgOutcome::earlierRun) err.why = earlierRunReason(o);
  if (out == ArgOutcome::freedCallback) err.why = "callback was freed";
  if (out == ArgOutcome::unregistered)
    err.why = "the C datum classes are not registered (CDatum registerClasses, which ExternalMessage install sends)";
  return err;
}

// The pointer rule, for the pointer and string kinds.
ArgOutcome pointerArgument(oop o, CallArena &arena, bool threaded, std::vector<CopyBack> &copyBacks, void **p) {
  longlong v;
  if (immediateValue(o, &v)) {
    *p = reinterpret_cast<void *>(uintptr_t(v));
    return ArgOutcome::ok;
  }
  if (!oopIsObj(o)) return ArgOutcome::bad;
  if (!objHasPtrs(o)) {
    if (isCStringClassObject(o)) return cStringArgument(o, arena, threaded, copyBacks, p);
    ulonglong a;
    if (stOopToCValue(&a, o, Unsigned, 8)) {
      *p = reinterpret_cast<void *>(uintptr_t(a));
      return ArgOutcome::ok;
    }
    return ownBytes(o, p);
  }
  if (isCPointerObject(o)) return slot0Address(o, p);
  if (isKindOfRegistered(o, CDatumClassX)) return datumBytes(o, p);
  if (o != nilOop()) return refusedObject(o);
  *p = nullptr;
  return ArgOutcome::ok;
}

// The reference rule, for oopRefKind.
ArgOutcome referenceArgument(oop o, void **p) {
  if (!oopIsObj(o)) return ArgOutcome::bad;
  if (!objHasPtrs(o)) return ownBytes(o, p);
  if (isCPointerObject(o)) return slot0Address(o, p);
  if (isKindOfRegistered(o, CDatumClassX)) {
    if (objOopDataSlots(o) > 0 && rawDataIn(o)) return datumBytes(o, p);
    *p = nullptr;
    return ArgOutcome::ok;
  }
  if (o != nilOop()) return refusedObject(o);
  *p = nullptr;
  return ArgOutcome::ok;
}

// The struct rule: a CComposite whose data are copied into the call's memory.
ArgOutcome structArgument(oop o, PreparedCall &m, int i) {
  if (!isKindOfRegistered(o, CCompositeClassX) || !objHasPtrs(o) || objOopDataSlots(o) < 1) return refusedObject(o);
  oop data = objSlot(o, 0);
  if (!oopIsObj(data) || objHasPtrs(data)) return ArgOutcome::bad;
  q32 size = objDataSize(data);
  if (size == 0 || size > maxCallAreaBytes || m.areaBytes + structStorage(size) > maxCallAreaBytes)
    return ArgOutcome::bad;
  m.areaBytes += structStorage(size);
  ffi_type *type = structType(objOopDataSlots(o) > 1 ? objSlot(o, 1) : nilOop(), size, &m.structTypes[i], m.arena);
  if (!type) return ArgOutcome::bad;
  void *copy = m.arena.alloc(structStorage(size));
  if (!copy) return ArgOutcome::noCMemory;
  memcpy(copy, objBytePtr(data), size);
  m.types[i] = type;
  m.values[i] = copy;
  return ArgOutcome::ok;
}

// Converts the integer [o] into [s]: whole when [wide], else as its 4-byte
// value [Narrow] (int32_t or q32), extended as that type extends.
template <class Narrow> bool integerArgument(oop o, bool wide, Slot &s) {
  constexpr SignEnum sign = std::is_signed_v<Narrow> ? Signed : Unsigned;
  longlong v;
  if (wide) {
    if (immediateValue(o, &v)) s.u = ulonglong(v);
    else if (!stOopToCValue(&s.u, o, sign, 8)) return false;
    return true;
  }
  Narrow w;
  if (immediateValue(o, &v)) w = Narrow(v);
  else if (!stOopToCValue(&w, o, sign, 4)) return false;
  s.u = ulonglong(longlong(w));
  return true;
}

// Converts [o] for a scalar [kind] (an integer, boolean, floating or oop
// kind) into [s] and its libffi type; notScalar for any other kind.
// Integers narrower than 8 bytes travel as their 4-byte value, extended.
ArgOutcome scalarArgument(int kind, oop o, Slot &s, ffi_type **type) {
  bool wide = pdNumBitsForKind(kind) == 64;
  *type = argumentType(kind);
  switch (kindFamily(kind)) {
  case KindFamily::signedInteger: return integerArgument<int32_t>(o, wide, s) ? ArgOutcome::ok : ArgOutcome::bad;
  case KindFamily::unsignedInteger: return integerArgument<q32>(o, wide, s) ? ArgOutcome::ok : ArgOutcome::bad;
  case KindFamily::boolean:
    if (o != trueOop() && o != falseOop()) return ArgOutcome::bad;
    s.u = o == trueOop();
    return ArgOutcome::ok;
  case KindFamily::floating: {
    double d;
    if (!cFloatingArg(o, &d)) return ArgOutcome::bad;
    if (kind == floatKind) s.f = float(d);
    else if (kind == doubleKind) s.d = d;
    else s.ld = d;
    return ArgOutcome::ok;
  }
  case KindFamily::object:
    s.u = o;
    return ArgOutcome::ok;
  default: return ArgOutcome::notScalar;
  }
}

// Marshals argument [i], object [o], of [kind] into [m].
ArgOutcome marshalArgument(PreparedCall &m, int i, int kind, oop o) {
  Slot &s = m.slots[i];
  m.values[i] = &s;
  m.areaBytes += sizeof(Slot);
  if (m.areaBytes > maxCallAreaBytes) return ArgOutcome::bad;
  switch (kindFamily(kind)) {
  case KindFamily::pointer:
    m.types[i] = argumentType(kind);
    return pointerArgument(o, m.arena, m.threaded, m.copyBacks, &s.p);
  case KindFamily::reference:
    m.types[i] = argumentType(kind);
    return referenceArgument(o, &s.p);
  case KindFamily::object:
    if (m.threaded) return ArgOutcome::bad;  // no object may be handed to another thread
    return scalarArgument(kind, o, s, &m.types[i]);
  case KindFamily::structure: return structArgument(o, m, i);
  default: {
    ArgOutcome out = scalarArgument(kind, o, s, &m.types[i]);
    return out == ArgOutcome::notScalar ? ArgOutcome::noSuchKind : out;
  }
  }
}

bool isSupportedResultKind(int kind, bool threaded) {
  static constexpr bool answerable[] = {
#define CKIND(name, number, bits, thunk, address, member, callback, result, family) result,
#include "ext/exCKinds.def"
#undef CKIND
  };
  return kind >= 0 && kind < ARGUMENT_KIND_COUNT && answerable[kind] && !(threaded && kind == oopKind);
}

ffi_type *resultType(int kind, oop result, PreparedCall &m) {
  if (kindFamily(kind) != KindFamily::structure) return resultTypeOfKind(kind);
  return structType(objSlot(result, 1), objDataSize(objSlot(result, 0)), &m.structTypes[maxCallArgs], m.arena);
}

// The result object of [kind] from the raw result [r]; 0 with [err] set
// when it cannot be made.
oop convertResult(int kind, const Slot &r, const void *structResult, oop result, int callErrno, CallError *err) {
  oop answer = 0;
  switch (kindFamily(kind)) {
  case KindFamily::signedInteger:
  case KindFamily::unsignedInteger:
  case KindFamily::boolean:
  case KindFamily::noValue: answer = plainResultAnswer(kind, r.u); break;
  case KindFamily::other:  // a system call's result, the one answerable
    if (int32_t(r.u) == -1) {
      err->type = errorTypeFor(primErrOsError);
      err->code = callErrno;
      return 0;
    }
    answer = cUnsignedToOop(q32(r.u));
    break;
  case KindFamily::floating:
    if (kind == floatKind) {
      memcpy(objBytePtr(result), &r.f, 4);
    } else {
      double d = kind == doubleKind ? r.d : double(r.ld);
      memcpy(objBytePtr(result), &d, 8);
    }
    return result;
  case KindFamily::object:
    // A word that names no object would be taken for one: refused.
    if (!isLiveObject(oop(q32(r.u)))) {
      err->type = errorTypeFor(primErrUnsupported);
      return 0;
    }
    return oop(q32(r.u));
  case KindFamily::structure: {
    oop data = objSlot(result, 0);
    memcpy(objBytePtr(data), structResult, objDataSize(data));
    return result;
  }
  case KindFamily::pointer:
  case KindFamily::reference: {
    oop address = cUnsignedToOop(r.u);
    if (!address) break;
    objStoreSlot(result, 0, address);
    return result;
  }
  }
  if (answer == nonOop || answer == 0) {
    err->type = errorTypeFor(primErrNoMemory);
    return 0;
  }
  return answer;
}

}  // namespace

namespace {

// The fixed arguments of a variadic call, or -1 for a call that is not
// variadic; more fixed arguments than arguments count as all of them (the
// call refuses them: fixedArgsFit).
int variadicFixedArgs(q32 specifierMask, int numArgs) {
  int field = int((specifierMask & specFixedArgsMask) >> specFixedArgsShift);
  if (field == 0) return -1;
  return field - 1 < numArgs ? field - 1 : numArgs;
}

// Whether a call of [numArgs] arguments has at least the fixed arguments
// its flags declare; false with [err] set for a refusal.
bool fixedArgsFit(q32 specifierMask, int numArgs, CallError *err) {
  int field = int((specifierMask & specFixedArgsMask) >> specFixedArgsShift);
  if (field == 0 || field - 1 <= numArgs) return true;
  *err = {errorTypeFor(primErrBadArgument), 0, 0};
  return false;
}

ffi_status prepareCif(PreparedCall &m, int fixed, int numArgs, ffi_type *rtype) {
  if (fixed < 0) return ffi_prep_cif(&m.cif, FFI_DEFAULT_ABI, unsigned(numArgs), rtype, m.types);
  return ffi_prep_cif_var(&m.cif, FFI_DEFAULT_ABI, unsigned(fixed), unsigned(numArgs), rtype, m.types);
}

// Marshals the call into [m]; false with [err] filled.
bool marshalCall(PreparedCall &m, q32 specifierMask, oop oHandle, const q8 *argumentKinds, int numArgs,
                 const oop *args, oop result, CallError *err) {
  if (!cAddressArg(oHandle, &m.function) || m.function == 0) {
    err->type = errorTypeFor(primErrBadFunction);
    return false;
  }
  // A worker is not handed a result it cannot deliver; a synchronous call
  // refuses its result kind once the arguments are accepted.
  m.kind = argumentKinds[0];
  auto refusedResult = [&] {
    if (isSupportedResultKind(m.kind, m.threaded)) return false;
    *err = {0, 0, 0, kindRefusal("a result", m.kind, m.kind == oopKind ? "a threaded call answers no object"
                                                                        : "no call answers that kind")};
    return true;
  };
  if (m.threaded && refusedResult()) return false;
  if (numArgs > maxCallArgs) {
    err->code = maxCallArgs + 1;
    return false;
  }
  int fixed = variadicFixedArgs(specifierMask, numArgs);
  for (int i = 0; i < numArgs; ++i) {
    int kind = argumentKinds[i + 1];
    if (fixed >= 0 && i >= fixed && kind == floatKind) kind = doubleKind;
    ArgOutcome out = marshalArgument(m, i, kind, args[i]);
    if (out == ArgOutcome::ok) continue;
    *err = refusedArgument(out, i, kind, args[i]);
    return false;
  }
  if (!m.threaded && refusedResult()) return false;
  ffi_type *rtype = resultType(m.kind, result, m);
  if (!rtype) {  // a struct result whose description is not of its size
    err->type = errorTypeFor(primErrBadArgument);
    return false;
  }
  if (m.kind == compositeKind) m.structResult = m.arena.alloc(structStorage(objDataSize(objSlot(result, 0))));
  if ((m.kind == compositeKind && !m.structResult) ||
      prepareCif(m, fixed, numArgs, rtype) != FFI_OK) {
    err->type = errorTypeFor(primErrNoCMemory);
    return false;
  }
  return true;
}

// Why a guarded call failed.
CallError failureOf(const CallOutcome &out) {
  if (out.faulted) return {callFaultType, out.signal, out.pc};
  return {callbackRefusedType, int32_t(out.callbackRefused), ulonglong(out.refusedKind)};
}

// On the Smalltalk thread, once the call is over: what C wrote into string
// copies goes back into the strings, wherever they are now, unless a
// callback (or, for a threaded call, another process) made one immutable or
// changed its size meanwhile.  A threaded call's string is found again as
// the owner of its bytes in fixed space.
void copyBack(const PreparedCall &m) {
  for (const CopyBack &c : m.copyBacks) {
    oop s = c.slot >= 0 ? sysOop(c.slot) : fixedSpaceOwnerOf(lowAddr(c.to));
    if (oopIsObj(s) && !objHasPtrs(s) && !objIsImmutable(s) && objDataSize(s) == c.size)
      memcpy(objBytePtr(s), c.from, c.size);
  }
}

}  // namespace

namespace {

// Calls [function] through [cif].
void ffiCall(ffi_cif *cif, ulonglong function, void *rvalue, void **values) {
  ffi_call(cif, reinterpret_cast<void (*)()>(uintptr_t(function)), rvalue, values);
}

// The most arguments of a direct call: those the x86-64 System V convention
// passes in integer registers.
constexpr int maxDirectArgs = 6;

// Calls [function] with the [arity] words at [a] in the integer argument
// registers, its answer the word in the result register: the convention's
// own call of a function whose arguments and result are all integers or
// addresses, whatever their widths (a narrower argument is read from the
// low bits of its register, and the result is narrowed by its kind), with
// none of libffi's interpretation of a description.
template <class Words> ulonglong directCall(int arity, ulonglong function, const Words &a) {
  using W = ulonglong;
  switch (arity) {
  case 0: return reinterpret_cast<W (*)()>(function)();
  case 1: return reinterpret_cast<W (*)(W)>(function)(a(0));
  case 2: return reinterpret_cast<W (*)(W, W)>(function)(a(0), a(1));
  case 3: return reinterpret_cast<W (*)(W, W, W)>(function)(a(0), a(1), a(2));
  case 4: return reinterpret_cast<W (*)(W, W, W, W)>(function)(a(0), a(1), a(2), a(3));
  case 5: return reinterpret_cast<W (*)(W, W, W, W, W)>(function)(a(0), a(1), a(2), a(3), a(4));
  default: return reinterpret_cast<W (*)(W, W, W, W, W, W)>(function)(a(0), a(1), a(2), a(3), a(4), a(5));
  }
}

}  // namespace

// A signature prepared once: its libffi description, for a call whose
// arguments and result are all scalars or addresses (the quick road).
// Kept for the life of the process, found by its key: the fixed-argument
// count of a variadic call, then the kinds.
struct CallSignature {
  std::string key;
  int index;
  bool quick;
  bool direct;  // quick, and called without libffi (directCall)
  int numArgs;
  ffi_cif cif;
  ffi_type *types[maxCallArgs];
};

namespace {

std::vector<CallSignature *> signatures;
std::map<std::string, CallSignature *> signaturesByKey;
// The most arguments of a call on the quick road, whose values lie in the
// caller's frame.
constexpr int maxQuickArgs = 16;

std::string signatureKey(q32 specifierMask, const q8 *argumentKinds, int numArgs) {
  std::string key(1, char(variadicFixedArgs(specifierMask, numArgs) + 1));
  key.append(reinterpret_cast<const char *>(argumentKinds), size_t(numArgs) + 1);
  return key;
}

bool matches(const CallSignature &sig, q32 specifierMask, const q8 *argumentKinds, int numArgs) {
  if (sig.numArgs != numArgs || q8(sig.key[0]) != q8(variadicFixedArgs(specifierMask, numArgs) + 1)) return false;
  const q8 *key = reinterpret_cast<const q8 *>(sig.key.data()) + 1;
  for (int i = 0; i <= numArgs; ++i)  // a handful of bytes: no call of memcmp
    if (key[i] != argumentKinds[i]) return false;
  return true;
}

// The libffi type a quick call gives an argument of [kind]; null when the
// kind never takes the quick road.
ffi_type *quickArgumentType(int kind) { return familyRoads(kind).quick ? argumentType(kind) : nullptr; }

// Prepares the quick road of [sig]: false when some kind never takes it.
bool prepareQuick(CallSignature &sig, q32 specifierMask, const q8 *argumentKinds) {
  int kind = argumentKinds[0];
  if (!isSupportedResultKind(kind, false) || kind == compositeKind || sig.numArgs > maxQuickArgs) return false;
  int fixed = variadicFixedArgs(specifierMask, sig.numArgs);
  for (int i = 0; i < sig.numArgs; ++i) {
    int k = argumentKinds[i + 1];
    if (fixed >= 0 && i >= fixed && k == floatKind) k = doubleKind;
    if (!(sig.types[i] = quickArgumentType(k))) return false;
  }
  ffi_type *rtype = resultTypeOfKind(kind);
  ffi_status status =
      fixed < 0 ? ffi_prep_cif(&sig.cif, FFI_DEFAULT_ABI, unsigned(sig.numArgs), rtype, sig.types)
                : ffi_prep_cif_var(&sig.cif, FFI_DEFAULT_ABI, unsigned(fixed), unsigned(sig.numArgs), rtype, sig.types);
  sig.direct = fixed < 0 && sig.numArgs <= maxDirectArgs && (rtype == &ffi_type_uint64 || rtype == &ffi_type_void);
  for (int i = 0; sig.direct && i < sig.numArgs; ++i)
    sig.direct = sig.types[i] == &ffi_type_sint64 || sig.types[i] == &ffi_type_uint64 || sig.types[i] == &ffi_type_pointer;
  return status == FFI_OK;
}

// Converts argument [o] of [kind] for the quick road; notScalar when this
// object needs the whole road (a string, a byte object, a datum).
ArgOutcome quickArgument(int kind, oop o, Slot &s) {
  ffi_type *type;
  if (kindFamily(kind) != KindFamily::pointer) return scalarArgument(kind, o, s, &type);
  longlong v;
  if (immediateValue(o, &v)) {
    s.p = reinterpret_cast<void *>(uintptr_t(v));
    return ArgOutcome::ok;
  }
  if (o == nilOop()) {
    s.p = nullptr;
    return ArgOutcome::ok;
  }
  if (oopIsObj(o) && objHasPtrs(o) && isCPointerObject(o)) return slot0Address(o, &s.p);
  return ArgOutcome::notScalar;
}

// The quick road: answers true with [*answer] (0 with [err] filled) when it
// made the call, false when the arguments need the whole road.
bool quickCall(CallSignature &sig, q32 specifierMask, oop oHandle, const q8 *argumentKinds, const oop *args,
               const oop *result, CallError *err, oop *answer) {
  ulonglong function;
  if (!cAddressArg(oHandle, &function) || function == 0) {
    *err = {errorTypeFor(primErrBadFunction), 0, 0};
    *answer = 0;
    return true;
  }
  Slot slots[maxQuickArgs];
  void *values[maxQuickArgs];
  int fixed = variadicFixedArgs(specifierMask, sig.numArgs);
  for (int i = 0; i < sig.numArgs; ++i) {
    int kind = argumentKinds[i + 1];
    if (fixed >= 0 && i >= fixed && kind == floatKind) kind = doubleKind;
    ArgOutcome out = quickArgument(kind, args[i], slots[i]);
    if (out == ArgOutcome::notScalar) return false;
    if (out != ArgOutcome::ok) {
      *err = refusedArgument(out, i, kind, args[i]);
      *answer = 0;
      return true;
    }
    values[i] = &slots[i];
  }
  int resultKind = argumentKinds[0];  // the kinds may move while C calls back
  Slot raw = {};
  CallOutcome out;
  CallIntoCode into(loadedCodeAt(function));
  if (sig.direct)
    guardedSynchronousCall([&] { raw.u = directCall(sig.numArgs, function, [&](int i) { return slots[i].u; }); }, &out);
  else guardedSynchronousCall([&] { ffiCall(&sig.cif, function, &raw, values); }, &out);
  if (out.failed()) {
    *err = failureOf(out);
    *answer = 0;
    return true;
  }
  *answer = convertResult(resultKind, raw, nullptr, *result, out.callErrno, err);
  return true;
}

}  // namespace

CallSignature *callSignature(q32 specifierMask, const q8 *argumentKinds, int numArgs) {
  if (numArgs < 0 || numArgs > maxCallArgs) return nullptr;
  std::string key = signatureKey(specifierMask, argumentKinds, numArgs);
  auto known = signaturesByKey.find(key);
  if (known != signaturesByKey.end()) return known->second;
  auto *sig = new (std::nothrow) CallSignature;
  if (!sig) return nullptr;
  sig->key = key;
  sig->numArgs = numArgs;
  sig->direct = false;
  sig->quick = prepareQuick(*sig, specifierMask, argumentKinds);
  sig->index = int(signatures.size());
  signatures.push_back(sig);
  signaturesByKey.emplace(key, sig);
  return sig;
}

CallSignature *signatureAt(int index, q32 specifierMask, const q8 *argumentKinds, int numArgs) {
  if (index < 0 || size_t(index) >= signatures.size()) return nullptr;
  CallSignature *sig = signatures[size_t(index)];
  return matches(*sig, specifierMask, argumentKinds, numArgs) ? sig : nullptr;
}

int signatureIndex(const CallSignature *sig) { return sig->index; }

int directArity(const CallSignature *sig) { return sig->quick && sig->direct ? sig->numArgs : -1; }

bool callDirect(const CallSignature *sig, ulonglong function, const ulonglong *words, ulonglong *raw,
                CallError *err) {
  CallOutcome out;
  guardedSynchronousCall([&] { *raw = directCall(sig->numArgs, function, [&](int i) { return words[i]; }); }, &out);
  if (!out.failed()) return true;
  *err = failureOf(out);
  return false;
}

void NBAPIInnerCall(PreparedCall *m) {
  void *rvalue = m->structResult ? m->structResult : &m->raw;
  auto call = [&] { ffiCall(&m->cif, m->function, rvalue, m->values); };
  if (m->threaded) guardedCall(call, &m->outcome);
  else guardedSynchronousCall(call, &m->outcome);
}

static oop wholeRoadCall(q32 specifierMask, oop oHandle, const q8 *argumentKinds, int numArgs, const oop *args,
                         const oop *result, CallError *err);

oop pdCallC(q32 specifierMask, oop oHandle, const q8 *argumentKinds, int numArgs, const oop *args, const oop *result,
            CallError *err, CallSignature *sig) {
  if (!fixedArgsFit(specifierMask, numArgs, err)) return 0;
  if (!sig) sig = callSignature(specifierMask, argumentKinds, numArgs);
  oop answer;
  if (sig && sig->quick && quickCall(*sig, specifierMask, oHandle, argumentKinds, args, result, err, &answer))
    return answer;
  return wholeRoadCall(specifierMask, oHandle, argumentKinds, numArgs, args, result, err);
}

// A call with everything a call may need (string and struct copies), whose
// record is too large for the quick road's frame.
__attribute__((noinline)) static oop wholeRoadCall(q32 specifierMask, oop oHandle, const q8 *argumentKinds,
                                                   int numArgs, const oop *args, const oop *result,
                                                   CallError *err) {
  PreparedCall m;
  if (!marshalCall(m, specifierMask, oHandle, argumentKinds, numArgs, args, *result, err)) return 0;
  CallIntoCode into(loadedCodeAt(m.function));
  NBAPIInnerCall(&m);
  return NBAPIReapInnerCall(&m, *result, err);
}

PreparedCall *prepareThreadedCall(q32 specifierMask, oop oHandle, const q8 *argumentKinds, int numArgs,
                                  const oop *args, oop result, CallError *err) {
  auto *m = new (std::nothrow) PreparedCall;
  if (!m) {
    err->type = errorTypeFor(primErrNoCMemory);
    return nullptr;
  }
  m->threaded = true;
  if (fixedArgsFit(specifierMask, numArgs, err) &&
      marshalCall(*m, specifierMask, oHandle, argumentKinds, numArgs, args, result, err)) {
    m->heldCode = holdCodeForThreadedCall(m->function);
    return m;
  }
  delete m;
  return nullptr;
}

oop NBAPIReapInnerCall(PreparedCall *m, oop result, CallError *err) {
  copyBack(*m);
  if (m->outcome.failed()) {
    *err = failureOf(m->outcome);
    return 0;
  }
  return convertResult(m->kind, m->raw, m->structResult, result, m->outcome.callErrno, err);
}

int preparedCallErrno(const PreparedCall *m) { return m->outcome.callErrno; }

void freePreparedCall(PreparedCall *m) { delete m; }

oop callFailureValue(const CallError &err) {
  if (err.type == 0 && err.why) {
    oop pair = allocVSObj(sysOop(arrayClassX), 2);
    oop why = pair != nonOop ? STStringWithSize(err.why, q32(strlen(err.why))) : 0;
    if (!why) return cloneErrorWith(primErrorEntry(primErrBadArgument), oopFromInt(err.code));
    objSetSlotNoCheck(pair, 0, oopFromInt(err.code));
    objStoreSlot(pair, 1, why);
    return cloneErrorWith(primErrorEntry(primErrBadArgument), pair);
  }
  if (err.type == 0) return cloneErrorWith(primErrorEntry(primErrBadArgument), oopFromInt(err.code));
  if (err.type == callFaultType) {
    oop pair = allocVSObj(sysOop(arrayClassX), 2);
    oop pc = cUnsignedToOop(err.pc);
    if (pair == nonOop || !pc) return primErrorEntry(primErrCalloutFault);
    objSetSlotNoCheck(pair, 0, oopFromInt(err.code));
    objStoreSlot(pair, 1, pc);
    return cloneErrorWith(primErrorEntry(primErrCalloutFault), pair);
  }
  if (err.type == callbackRefusedType)
    return failureSaying(callbackRefusalText(CallbackRefusal(err.code), int(err.pc)).c_str());
  if (err.type == workerEndedType)
    return failureSaying("C ended the worker thread of the call (pthread_exit, or a cancellation of its own) before "
                         "the call returned");
  int entry = oopIsInt(q32(err.type)) ? -oopIntVal(q32(err.type)) - 1 : primErrGeneral;
  oop code = err.code ? cSignedToOop(err.code) : 0;
  return cloneErrorWith(primErrorEntry(entry), code == nonOop ? 0 : code);
}

namespace {

// A road's outcome for an argument converted into [s].
RoadArgument roadArgument(ArgOutcome out, const Slot &s, ulonglong *word) {
  if (out == ArgOutcome::notScalar) return RoadArgument::nextRoad;
  if (out != ArgOutcome::ok) return RoadArgument::refused;
  memcpy(word, &s, sizeof *word);
  return RoadArgument::wordOf;
}

}  // namespace

RoadArgument quickArgumentWord(int kind, oop o, ulonglong *word) {
  if (!familyRoads(kind).quick) return RoadArgument::nextRoad;
  Slot s = {};
  return roadArgument(quickArgument(kind, o, s), s, word);
}

RoadArgument wholeScalarArgument(int kind, oop o, ulonglong *word) {
  if (!familyRoads(kind).quick || kindFamily(kind) == KindFamily::pointer) return RoadArgument::nextRoad;
  Slot s = {};
  ffi_type *type;
  return roadArgument(scalarArgument(kind, o, s, &type), s, word);
}
