// Callback thunks: C function pointers that lead into the image.  A thunk
// is a libffi closure placed in executable memory of our own below 4 GiB,
// so that its address fits the 32-bit places the image keeps it in (written
// through a second, writable view of that memory); its
// description (kinds, sizes, the libffi signature of the declared narrow C
// types) lives in ordinary C memory.  Only addresses that primitive 386
// handed out are ever destroyed.  C may still hold a destroyed thunk's
// address: its closure is re-aimed at a handler that answers the failure
// value and touches nothing, and its slot waits in a quarantine of the
// last destroyed thunks, and until no call of it is under way, before a
// new thunk may take it.  Every slot has an
// index of its own, from 1 in the order the slots were made, which a call of
// the thunk hands the image so that it finds the callback in an Array.  A
// callback the image has bound (primitive 1079) is found here instead: a
// call on the Smalltalk thread of a thunk of at most three scalar arguments
// sends the callback's block the value selector of its arity with the
// arguments decoded at once, and nothing of the callback class runs.
// On x86-64 a thunk whose arguments and result all travel in integer
// registers enters through a small entry of our own in its slot, which
// hands the registers to the common entry without libffi's closure; the
// others, and every destroyed thunk, keep libffi's closure.
#include "ext/exThunk.h"

#include "ext/exCInt.h"
#include "ext/exCMem.h"
#include "ext/exCTypes.h"
#include "ext/exCallGuard.h"
#include "ext/exCallout.h"
#include "ext/exMarshal.h"
#include "ext/exThread.h"
#include "ext/exThreadPool.h"
#include "mman/mmAlloc.h"
#include "mman/mmInteger.h"
#include "mman/mmRegistry.h"
#include "plat/unxSignal.h"
#include "prim/prUserApi.h"
#include "stack/primCall.h"
#include "stack/processes.h"
#include "stack/requests.h"
#include "tran/nmPrimTable.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <ffi.h>
#include <map>
#include <new>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

HOST_PRIVATE ThunkCallbackSend thunkCallbackSend = nullptr;
HOST_PRIVATE ThunkBlockSend thunkBlockSend = nullptr;
std::vector<q32> liveThunkAddresses;

namespace {

constexpr q32 maxThunkArgBytes = 1u << 20;
// The most arguments of a thunk whose calls go to a bound block: one value
// selector for each arity up to it.
constexpr int maxDirectArgs = 3;

// How an argument register of a call through our own entry becomes the
// object a bound block is given, as callbackArgument decodes the bytes of
// its kind and width.
enum class RegisterArg : q8 { signed32, signed64, unsigned32, unsigned64, truth32, truth64, object };

struct ThunkInfo {
  // What every call reads comes first, on few cache lines.
  q32 address;  // of the closure, the thunk's address
  q32 index;    // of its slot, from 1: what a call of the thunk names it by
  int resultKind;
  q32 resultSize;
  int numArgs;
  q32 argsSize;
  bool direct;  // its calls may go to a bound callback's block
  bool ownEntry;  // its calls enter through our own entry, not libffi's closure
  // A SmallInteger answer is the result word as it is (an integer result).
  bool integerResult;
  // libffi's type of the result (cif.rtype's), beside what every call reads.
  unsigned short resultType;
  // Of a direct thunk with our own entry: how each argument is decoded.
  RegisterArg registerArgs[maxDirectArgs];
  // Freed: a call of it that was under way (waiting for the Smalltalk
  // thread, or in a block that ended when it had gone) gives C the failure
  // value, whatever the image answered.
  bool destroyed = false;
  // The calls of it under way, which read it until they end: a destroyed
  // description goes only once none is left.  Those on the Smalltalk
  // thread, which alone frees descriptions, are counted apart and plainly.
  std::atomic<int> callsUnderWay{0};
  int smalltalkCallsUnderWay = 0;
  q8 kinds[256];
  q32 sizes[256];
  ffi_cif cif;
  ffi_type *types[256];
  ffi_type structTypes[257];
  std::vector<ffi_type *> structElements;
};

// Counts a call of a thunk under way for as long as it lives: one on the
// Smalltalk thread plainly, one on another thread atomically.
struct CallUnderWay {
  ThunkInfo &t;
  bool smalltalk;
  CallUnderWay(ThunkInfo &info, bool onSmalltalk) : t(info), smalltalk(onSmalltalk) {
    if (smalltalk) ++t.smalltalkCallsUnderWay;
    else t.callsUnderWay.fetch_add(1, std::memory_order_acq_rel);
  }
  ~CallUnderWay() {
    if (smalltalk) --t.smalltalkCallsUnderWay;
    else t.callsUnderWay.fetch_sub(1, std::memory_order_acq_rel);
  }
  CallUnderWay(const CallUnderWay &) = delete;
  CallUnderWay &operator=(const CallUnderWay &) = delete;
};

// The address and the block of a callback object.
constexpr q32 callbackAddressSlot = 0, callbackBlockSlot = 3;
static_assert(callbackBlockSlot > cPointerRunSlot);
// The bound callbacks by thunk index (from 1, at index - 1) and the value
// selectors by arity, in registry slots taken by the first binding of each
// start.
int boundCallbacksX = -1, valueSelectorsX = -1;

// ---- Executable memory below 4 GiB -----------------------------------------------
//
// Each area of slots is one memory file mapped twice: C calls the thunks in
// a view below 4 GiB that may be read and executed, not written, and the
// engine writes their closures and entries through a view of its own that
// may be read and written, not executed.  No page is both.

constexpr size_t slotBytes = (sizeof(ffi_closure) + 15) & ~size_t(15);
constexpr size_t areaBytes = 64 * 1024;
// How many destroyed thunks keep their slot (and their description, which
// their dead closure still reads) before the oldest slot is free again.
// One whose calls are still under way past that lingers, slot and
// description, until they have ended.
constexpr size_t quarantineLength = 64;
// Where the slot of index i lies (at i - 1): the view C calls, and the one
// written.
struct SlotPlace {
  q8 *run;
  q8 *write;
};
std::vector<SlotPlace> slotPlaces;
std::vector<q32> freeSlots;         // indices
std::map<q32, ThunkInfo *> liveThunks;
std::deque<ThunkInfo *> quarantine;
std::vector<ThunkInfo *> lingering;

// A new area's two views; false when either cannot be had (or the one C
// calls lies above 4 GiB).
bool mapArea(q8 **run, q8 **write) {
  int fd = memfd_create("engine thunks", MFD_CLOEXEC);
  if (fd < 0) return false;
  void *r = MAP_FAILED, *w = MAP_FAILED;
  if (ftruncate(fd, areaBytes) == 0) {
    r = mmap(nullptr, areaBytes, PROT_READ | PROT_EXEC, MAP_SHARED | MAP_32BIT, fd, 0);
    w = mmap(nullptr, areaBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  close(fd);
  bool low = r != MAP_FAILED && reinterpret_cast<uintptr_t>(r) + areaBytes <= (1ull << 32);
  if (low && w != MAP_FAILED) {
    *run = static_cast<q8 *>(r);
    *write = static_cast<q8 *>(w);
    return true;
  }
  if (r != MAP_FAILED) munmap(r, areaBytes);
  if (w != MAP_FAILED) munmap(w, areaBytes);
  return false;
}

// The index of a free slot, 0 when no executable memory can be had.
q32 takeSlot() {
  if (freeSlots.empty()) {
    q8 *run, *write;
    if (!mapArea(&run, &write)) return 0;
    q32 first = q32(slotPlaces.size()) + 1;
    for (size_t off = 0; off + slotBytes <= areaBytes; off += slotBytes) slotPlaces.push_back({run + off, write + off});
    for (q32 i = q32(slotPlaces.size()); i >= first; --i) freeSlots.push_back(i);
  }
  q32 index = freeSlots.back();
  freeSlots.pop_back();
  return index;
}

// ---- Signatures --------------------------------------------------------------------

bool isArrayLike(oop o) { return oopIsObj(o) && objHasPtrs(o) && isKindOf(o, sysOop(arrayClassX)); }

bool signedArg(oop o, int32_t *v) {
  if (oopIsInt(o)) { *v = oopIntVal(o); return true; }
  if (oopIsChar(o)) { *v = int32_t(oopCharVal(o)); return true; }
  return stOopToCValue(v, o, Signed, 4) == 1;
}

// The C size a callback argument of [kind] must be declared with; 0 for a
// kind that cannot be an argument, -1 for any size (a struct).
int requiredSize(int kind) { return callbackArgumentSize(kind); }

// A kind of primitive 386's kinds, or its result kind: a kind number, or a
// struct's type description (an Array, see describedStruct) that stands for
// a struct of that type.
struct DeclaredKind {
  int kind;
  ffi_type *described;  // the struct's type, null for one of bytes
};

// The declared kind [o]; false when it is neither a kind nor a description.
bool declaredKind(oop o, DeclaredKind *k) {
  int32_t v;
  if (oopIsInt(o) || oopIsChar(o) || !oopIsObj(o) || objClass(o) != sysOop(arrayClassX)) {
    if (!signedArg(o, &v)) return false;
    *k = {v, nullptr};
    return true;
  }
  ffi_type *t = describedStruct(o);
  if (!t) return false;
  *k = {compositeKind, t};
  return true;
}

// The narrow C type of [k]; a struct without a description is a byte
// struct of [size], described in [info].
ffi_type *narrowType(DeclaredKind k, q32 size, ThunkInfo &info, int index) {
  static ffi_type *const types[] = {
#define CKIND(name, number, bits, thunk, address, member, callback, result, family) callback,
#include "ext/exCKinds.def"
#undef CKIND
  };
  int kind = k.kind;
  if (k.described) return k.described;
  if (kind == compositeKind) {
    ffi_type *t = &info.structTypes[index];
    *t = {};
    t->type = FFI_TYPE_STRUCT;
    t->elements = reinterpret_cast<ffi_type **>(uintptr_t(info.structElements.size()));  // fixed up below
    for (q32 i = 0; i < size; ++i) info.structElements.push_back(&ffi_type_uint8);
    info.structElements.push_back(nullptr);
    return t;
  }
  return kind >= 0 && kind < ARGUMENT_KIND_COUNT ? types[kind] : &ffi_type_uint32;
}

// Whether every argument of [t] is a scalar of the width its bytes are
// decoded by, few enough for a value selector.
bool directKinds(const ThunkInfo &t) {
  if (t.numArgs > maxDirectArgs) return false;
  for (int i = 0; i < t.numArgs; ++i) {
    int k = t.kinds[i], width = requiredSize(k);
    if (k == compositeKind || (width != 4 && width != 8) || t.sizes[i] != q32(width)) return false;
  }
  return true;
}

// How argument [i] of a direct thunk with our own entry is decoded from its
// register (its kind travels in an integer register: no float).
RegisterArg registerArgOf(const ThunkInfo &t, int i) {
  bool wide = t.sizes[i] == 8;
  switch (kindFamily(t.kinds[i])) {
  case KindFamily::signedInteger: return wide ? RegisterArg::signed64 : RegisterArg::signed32;
  case KindFamily::boolean: return wide ? RegisterArg::truth64 : RegisterArg::truth32;
  case KindFamily::object: return RegisterArg::object;
  default: return wide ? RegisterArg::unsigned64 : RegisterArg::unsigned32;
  }
}

// Whether storeAnswer gives a SmallInteger answer of [kind] as its value,
// sign-extended: the kinds it converts by integerAnswer.
bool takesIntegerAnswer(int kind) {
  switch (kindFamily(kind)) {
  case KindFamily::noValue:
  case KindFamily::floating:
  case KindFamily::structure:
  case KindFamily::boolean:
  case KindFamily::pointer:
  case KindFamily::reference: return false;
  default: return true;
  }
}

// ---- A call of a thunk ----------------------------------------------------------------

// Whether argument [i] of [t] is a char or a short declared 4 bytes wide,
// as the kernel declares them: it travels widened to 4 bytes by its family.
bool widened(const ThunkInfo &t, int i) {
  int need = requiredSize(t.kinds[i]);
  return (need == 1 || need == 2) && t.sizes[i] == 4;
}

// The argument object: the arguments back to back at their declared sizes;
// nil when a size does not fit its kind or the object cannot be allocated.
oop thunkArguments(const ThunkInfo &t, void **args) {
  for (int i = 0; i < t.numArgs; ++i) {
    int need = requiredSize(t.kinds[i]);
    if (need == 0 || (need > 0 && q32(need) != t.sizes[i] && !widened(t, i))) return nilOop();
  }
  oop o = allocVSObj(sysOop(cDataByteClassX), t.argsSize);
  if (o == nonOop) return nilOop();
  q8 *p = objBytePtr(o);
  for (int i = 0; i < t.numArgs; ++i) {
    if (widened(t, i)) {
      q32 need = q32(requiredSize(t.kinds[i]));
      q32 v = kindFamily(t.kinds[i]) == KindFamily::signedInteger ? q32(signedAt(args[i], need))
                                                                   : q32(unsignedAt(args[i], need));
      memcpy(p, &v, 4);
    } else {
      memcpy(p, args[i], t.sizes[i]);
    }
    p += t.sizes[i];
  }
  return o;
}

// The block of the callback bound to [t]'s thunk when its calls can go to
// it; 0 when they take the road through the callback class.
oop boundBlock(const ThunkInfo &t) {
  if (!t.direct || boundCallbacksX < 0 || valueSelectorsX < 0) return 0;
  oop selectors = sysOop(valueSelectorsX), bound = sysOop(boundCallbacksX);
  bool selectorsHeld = oopIsObj(selectors) && objClass(selectors) == sysOop(arrayClassX) &&
                       objOopDataSlots(selectors) > q32(t.numArgs);
  if (!selectorsHeld) return 0;
  if (!oopIsObj(bound) || bound == nilOop() || objOopDataSlots(bound) < t.index) return 0;
  oop callback = objSlot(bound, t.index - 1);
  if (!oopIsObj(callback) || callback == nilOop() || !objHasPtrs(callback) ||
      objOopDataSlots(callback) <= callbackBlockSlot)
    return 0;
  oop block = objSlot(callback, callbackBlockSlot);
  return oopIsObj(block) && objClass(block) == sysOop(blockClosureClassX) ? block : 0;
}

// The arguments of a call of [t] at [values], decoded as primitive 1058
// decodes the bytes thunkArguments lays out; false when an object cannot
// be allocated.
bool directArguments(const ThunkInfo &t, void **args, oop *values) {
  for (int i = 0; i < t.numArgs; ++i) {
    q8 bytes[8];
    memcpy(bytes, args[i], t.sizes[i]);  // directKinds: 4 or 8 bytes
    oop value = callbackArgument(t.kinds[i], bytes, t.sizes[i]);
    if (value == 0 || value == nonOop) return false;
    values[i] = value;
  }
  return true;
}

// The object of argument register [v] decoded as [how]; 0 when a
// LargeInteger cannot be allocated.
oop registerArgument(RegisterArg how, uint64_t v) {
  switch (how) {
  case RegisterArg::signed32: return signedObject(int32_t(v));
  case RegisterArg::signed64: return signedObject(longlong(v));
  case RegisterArg::unsigned32: return unsignedObject(q32(v));
  case RegisterArg::truth32: return boolOop(q32(v) != 0);
  case RegisterArg::truth64: return boolOop(v != 0);
  case RegisterArg::object: return objectNamedBy(v);
  case RegisterArg::unsigned64: break;
  }
  return unsignedObject(v);
}

// The arguments of a call through our own entry, straight from the
// argument registers at [registers], decoded as directArguments decodes
// them; false as it answers false.
bool registerArguments(const ThunkInfo &t, const uint64_t *registers, oop *values) {
  for (int i = 0; i < t.numArgs; ++i) {
    oop value = registerArgument(t.registerArgs[i], registers[i]);
    if (value == 0 || value == nonOop) return false;
    values[i] = value;
  }
  return true;
}

// The answer of a call of [t] on the Smalltalk thread: its bound block's,
// else the callback class's; 0 when no message could be sent.
oop sendCallback(const ThunkInfo &t, void **args) {
  oop block = thunkBlockSend ? boundBlock(t) : 0;
  oop values[maxDirectArgs];
  if (block && directArguments(t, args, values))
    return thunkBlockSend(block, objSlot(sysOop(valueSelectorsX), q32(t.numArgs)), values, t.numArgs);
  return thunkCallbackSend(oopFromInt(oopInt(t.index)), thunkArguments(t, args));
}

void failedCall(const ThunkInfo &t, void *ret) {
  if (kindFamily(t.resultKind) == KindFamily::floating || t.resultKind == compositeKind ||
      t.resultKind == voidKind) {
    if (t.resultKind == compositeKind) memset(ret, 0, t.resultSize);
    else if (t.resultKind == floatKind) *static_cast<float *>(ret) = 0;
    else if (t.resultKind == doubleKind) *static_cast<double *>(ret) = 0;
    else if (t.resultKind == longDoubleKind) *static_cast<long double *>(ret) = 0;
    return;
  }
  *static_cast<ffi_arg *>(ret) = ffi_arg(~0ull);
}

// The C value of a callback's answer for an integer result of [width];
// false for an answer that is no integer of at most that width.
bool integerAnswer(oop answer, q32 width, ulonglong *v) {
  if (oopIsInt(answer)) *v = ulonglong(longlong(oopIntVal(answer)));
  else if (oopIsChar(answer)) *v = oopCharVal(answer);
  else return width > 4 ? stOopToCValue(v, answer, Unsigned, 8) : stOopToCValue(v, answer, Unsigned, 4);
  return true;
}

// Stores the C result of [answer] at [ret] by the thunk's result kind; an
// answer the kind cannot take gives C the failure value, and the refusal
// says why.  An address kind gives C no address for a C pointer or
// callback of an earlier run and for a callback freed.
CallbackRefusal storeAnswer(const ThunkInfo &t, oop answer, void *ret) {
  int kind = t.resultKind;
  auto word = [&](ulonglong v) { *static_cast<ffi_arg *>(ret) = ffi_arg(v); };
  auto refused = [&] {
    failedCall(t, ret);
    return isPointerOfEarlierRun(answer) ? CallbackRefusal::answerOfEarlierRun : CallbackRefusal::answerRefused;
  };
  switch (kindFamily(kind)) {
  case KindFamily::noValue: return CallbackRefusal::none;
  case KindFamily::floating: {
    double d = 0;
    if (!cFloatingArg(answer, &d)) return refused();
    if (kind == longDoubleKind) *static_cast<long double *>(ret) = d;
    else if (kind == floatKind) *static_cast<float *>(ret) = float(d);
    else *static_cast<double *>(ret) = d;
    return CallbackRefusal::none;
  }
  case KindFamily::structure: {
    oop data = isKindOfRegistered(answer, CCompositeClassX) && objHasPtrs(answer) && objOopDataSlots(answer) > 0
                   ? objSlot(answer, 0)
                   : answer;
    if (!oopIsObj(data) || objHasPtrs(data)) return refused();
    memset(ret, 0, t.resultSize);
    memcpy(ret, objBytePtr(data), std::min(objDataSize(data), t.resultSize));
    return CallbackRefusal::none;
  }
  case KindFamily::boolean:
    if (answer != trueOop() && answer != falseOop()) return refused();
    word(answer == trueOop());
    return CallbackRefusal::none;
  case KindFamily::pointer:
  case KindFamily::reference: {
    ulonglong address = 0;
    if (!isPointerOfEarlierRun(answer) && !isFreedCallback(answer) && !lastingPointerValue(answer, &address))
      return refused();
    word(address);
    return CallbackRefusal::none;
  }
  default: break;
  }
  ulonglong v;
  if (!integerAnswer(answer, pdNumBitsForKind(kind) == 64 ? 8 : 4, &v)) return refused();
  word(v);
  return CallbackRefusal::none;
}

// storeAnswer, with the common answer, a SmallInteger for an integer
// result, stored in line.
inline CallbackRefusal storeAnswerAt(const ThunkInfo &t, oop answer, void *ret) {
  if (!t.integerResult || !oopIsInt(answer)) return storeAnswer(t, answer, ret);
  *static_cast<ffi_arg *>(ret) = ffi_arg(longlong(oopIntVal(answer)));
  return CallbackRefusal::none;
}

// Keeps C's errno across the engine's side of a callback: the collections,
// allocations and system calls that Smalltalk makes meanwhile set it
// although nothing of C's failed, and C reads it after the callback.
struct KeptErrno {
  int saved = errno;
  KeptErrno() = default;
  ~KeptErrno() { errno = saved; }
  KeptErrno(const KeptErrno &) = delete;
  KeptErrno &operator=(const KeptErrno &) = delete;
};

// A call of a thunk on another thread: the threaded interface runs the
// callback in a Smalltalk process while this thread waits; the answer is
// stored at [ret] on the Smalltalk thread, which leaves in the buffer why
// it gave C the failure value instead.
void threadedThunkCall(ThunkInfo &t, void *ret, void **args) {
  CallbackUnderWay callback;
  CallBuffer *buffer = newCallBuffer();
  bool answered = false;
  CallbackRefusal refusal = CallbackRefusal::couldNotRun;
  if (buffer) {
    buffer->callbackResult = ret;
    answered = NBAPIInvokeCallback(&t, &buffer, args);
    refusal = buffer->refusal;
    if (!answered && refusal == CallbackRefusal::none) refusal = CallbackRefusal::notAnswered;
    freeCallBuffer(buffer);
  }
  if (!answered) failedCall(t, ret);
  if (refusal != CallbackRefusal::none) noteCallbackRefusal(callback.record, refusal, t.resultKind);
}

// A call of [t] on the Smalltalk thread, whose message [send] sends; the
// result goes to [ret].  The call whose C called back is told when C was
// given the failure value, so that it fails rather than answer what C made
// of it.
template <class Send> void smalltalkThunkCall(ThunkInfo &t, void *ret, Send send) {
  KeptErrno cErrno;
  CallUnderWay underWay(t, true);
  if (!thunkCallbackSend) {
    failedCall(t, ret);
    return noteCallbackRefusal(currentCallRecord, CallbackRefusal::couldNotRun, t.resultKind);
  }
  CallbackUnderWay callback;
  oop answer = send();
  CallbackRefusal refusal;
  if (answer && !t.destroyed) {
    refusal = storeAnswerAt(t, answer, ret);
  } else {
    failedCall(t, ret);
    refusal = answer ? CallbackRefusal::freedWhileRunning : CallbackRefusal::couldNotRun;
  }
  if (refusal != CallbackRefusal::none) noteCallbackRefusal(callback.record, refusal, t.resultKind);
}

// A call of [t] on another thread.
void otherThreadThunkCall(ThunkInfo &t, void *ret, void **args) {
  KeptErrno cErrno;
  CallUnderWay underWay(t, false);
  threadedThunkCall(t, ret, args);
}

// The common entry of every thunk through libffi's closure.
void thunkProcess(ffi_cif *, void *ret, void **args, void *userData) {
  ThunkInfo &t = *static_cast<ThunkInfo *>(userData);
  if (!onSmalltalkThread()) return otherThreadThunkCall(t, ret, args);
  smalltalkThunkCall(t, ret, [&] { return sendCallback(t, args); });
}

// ---- Our own entry ------------------------------------------------------------------

#if defined(__x86_64__) && defined(__linux__)
constexpr bool haveOwnEntry = true;
constexpr int ownEntryArgs = 6;  // rdi, rsi, rdx, rcx, r8, r9

// Whether a value of [t] travels in an integer register (or is no value).
bool inIntegerRegister(const ffi_type *t) {
  switch (t->type) {
  case FFI_TYPE_VOID:
  case FFI_TYPE_INT:
  case FFI_TYPE_UINT8:
  case FFI_TYPE_SINT8:
  case FFI_TYPE_UINT16:
  case FFI_TYPE_SINT16:
  case FFI_TYPE_UINT32:
  case FFI_TYPE_SINT32:
  case FFI_TYPE_UINT64:
  case FFI_TYPE_SINT64:
  case FFI_TYPE_POINTER: return true;
  default: return false;
  }
}

// The register answer of a result of libffi's [type], extended from its
// width as libffi's closure extends it: to 32 bits, the upper half clear.
uint64_t extendedResult(unsigned short type, uint64_t v) {
  switch (type) {
  case FFI_TYPE_UINT8: return uint8_t(v);
  case FFI_TYPE_SINT8: return uint32_t(int32_t(int8_t(v)));
  case FFI_TYPE_UINT16: return uint16_t(v);
  case FFI_TYPE_SINT16: return uint32_t(int32_t(int16_t(v)));
  case FFI_TYPE_UINT32:
  case FFI_TYPE_INT:
  case FFI_TYPE_SINT32: return uint32_t(v);
  default: return v;
  }
}
#else
constexpr bool haveOwnEntry = false;
constexpr int ownEntryArgs = 0;
bool inIntegerRegister(const ffi_type *) { return false; }
uint64_t extendedResult(unsigned short, uint64_t v) { return v; }
#endif

// Whether calls of [t] can enter through our own entry.
bool fitsOwnEntry(const ThunkInfo &t) {
  if (!haveOwnEntry || t.numArgs > ownEntryArgs || !inIntegerRegister(t.cif.rtype)) return false;
  for (int i = 0; i < t.numArgs; ++i)
    if (t.types[i]->type == FFI_TYPE_VOID || !inIntegerRegister(t.types[i])) return false;
  return true;
}

}  // namespace

namespace {

// The answer of a call through our own entry on the Smalltalk thread, as
// sendCallback's: a bound block's arguments come straight from the
// registers, the argument object only on the callback class's road.
oop sendOwnCallback(const ThunkInfo &t, uint64_t *registers) {
  oop block = thunkBlockSend ? boundBlock(t) : 0;
  oop values[maxDirectArgs];
  if (block && registerArguments(t, registers, values))
    return thunkBlockSend(block, objSlot(sysOop(valueSelectorsX), q32(t.numArgs)), values, t.numArgs);
  void *args[ownEntryArgs + 1];
  for (int i = 0; i < t.numArgs; ++i) args[i] = &registers[i];
  return thunkCallbackSend(oopFromInt(oopInt(t.index)), thunkArguments(t, args));
}

}  // namespace

// The common entry behind our own: [registers] holds the six argument
// registers as the thunk's caller left them; answers the result register.
extern "C" __attribute__((used, visibility("hidden"))) uint64_t exThunkOwnProcess(void *info, uint64_t *registers) {
  ThunkInfo &t = *static_cast<ThunkInfo *>(info);
  // Read now: a description destroyed meanwhile may go when the call ends.
  unsigned short resultType = t.resultType;
  // Only results in a register come here, but the result stores are
  // written for every kind: room for the widest.
  union {
    uint64_t word;
    long double wide;
  } result = {0};
  if (onSmalltalkThread()) {
    smalltalkThunkCall(t, &result, [&] { return sendOwnCallback(t, registers); });
  } else {
    void *args[ownEntryArgs + 1];
    for (int i = 0; i < t.numArgs; ++i) args[i] = &registers[i];
    otherThreadThunkCall(t, &result, args);
  }
  return extendedResult(resultType, result.word);
}

#if defined(__x86_64__) && defined(__linux__)
// The entry every own thunk jumps to with its description in r11: the
// argument registers go to the stack, whose address and the description
// are the common entry's arguments.
extern "C" void exThunkOwnEntry();
asm(R"(
    .text
    .p2align 4
    .hidden exThunkOwnEntry
    .type exThunkOwnEntry, @function
exThunkOwnEntry:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    subq $48, %rsp
    movq %rdi, 0(%rsp)
    movq %rsi, 8(%rsp)
    movq %rdx, 16(%rsp)
    movq %rcx, 24(%rsp)
    movq %r8, 32(%rsp)
    movq %r9, 40(%rsp)
    movq %r11, %rdi
    movq %rsp, %rsi
    call exThunkOwnProcess
    leave
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size exThunkOwnEntry, .-exThunkOwnEntry
)");
#endif

namespace {

// Writes into [slot] the code that enters [t]'s calls through our own
// entry: endbr64; movabs r11, t; movabs rax, exThunkOwnEntry; jmp rax.
void writeOwnEntry(const SlotPlace &slot, ThunkInfo *t) {
#if defined(__x86_64__) && defined(__linux__)
  q8 code[26] = {0xF3, 0x0F, 0x1E, 0xFA, 0x49, 0xBB};
  uint64_t info = reinterpret_cast<uintptr_t>(t), entry = reinterpret_cast<uintptr_t>(&exThunkOwnEntry);
  memcpy(code + 6, &info, 8);
  code[14] = 0x48;
  code[15] = 0xB8;
  memcpy(code + 16, &entry, 8);
  code[24] = 0xFF;
  code[25] = 0xE0;
  static_assert(sizeof code <= slotBytes, "a slot holds the entry's code");
  memcpy(slot.write, code, sizeof code);
  __builtin___clear_cache(reinterpret_cast<char *>(slot.run), reinterpret_cast<char *>(slot.run) + sizeof code);
#else
  (void)slot;
  (void)t;
#endif
}

// ---- Primitives -------------------------------------------------------------------------

// A call of a destroyed thunk, on any thread.
void deadThunkProcess(ffi_cif *, void *ret, void **, void *userData) {
  ThunkInfo &t = *static_cast<ThunkInfo *>(userData);
  CallUnderWay underWay(t, onSmalltalkThread());
  failedCall(t, ret);
  noteCallbackRefusal(currentCallRecord, CallbackRefusal::calledFreed, t.resultKind);
}

// The thunk of index [index] is bound to no callback any more.
void unbind(q32 index) {
  oop bound = boundCallbacksX >= 0 ? sysOop(boundCallbacksX) : 0;
  if (bound && oopIsObj(bound) && bound != nilOop() && objOopDataSlots(bound) >= index)
    objStoreSlot(bound, index - 1, nilOop());
}

// Frees the slot and the description of every lingering destroyed thunk
// whose calls have all ended.
void releaseEndedThunks() {
  for (size_t i = 0; i < lingering.size();) {
    ThunkInfo *t = lingering[i];
    if (t->callsUnderWay.load(std::memory_order_acquire) != 0 || t->smalltalkCallsUnderWay != 0) {
      ++i;
      continue;
    }
    lingering.erase(lingering.begin() + std::ptrdiff_t(i));
    freeSlots.insert(freeSlots.begin(), t->index);
    delete t;
  }
}

// Re-aims the thunk's closure at the dead handler (its description stays
// for the handler's signature) and quarantines it.
void destroy(q32 address) {
  auto it = liveThunks.find(address);
  ThunkInfo *info = it->second;
  liveThunks.erase(it);
  liveThunkAddresses[info->index - 1] = 0;
  info->destroyed = true;
  unbind(info->index);
  const SlotPlace &slot = slotPlaces[info->index - 1];
  ffi_prep_closure_loc(reinterpret_cast<ffi_closure *>(slot.write), &info->cif, deadThunkProcess, info, slot.run);
  quarantine.push_back(info);
  if (quarantine.size() > quarantineLength) {
    lingering.push_back(quarantine.front());
    quarantine.pop_front();
  }
  releaseEndedThunks();
}

// Primitive 386.
oop primThunkCreate(oop, oop oFlags, oop oReturnKind, oop oReturnKindSize, oop oKindsArray, oop oSizesArray) {
  q32 flags;
  DeclaredKind result;
  int32_t resultSize;
  if (!cInt32Arg(oFlags, &flags) || !declaredKind(oReturnKind, &result) || !signedArg(oReturnKindSize, &resultSize))
    FAIL_PRIM(primErrBadArgument, 5);
  if (!isArrayLike(oKindsArray) || !isArrayLike(oSizesArray)) FAIL_PRIM(primErrBadArgument, 5);
  q32 n = objOopDataSlots(oSizesArray);
  if (n >= 256 || objOopDataSlots(oKindsArray) < n) FAIL_PRIM(primErrBadArgument, 5);
  DeclaredKind kinds[256];
  ulonglong total = 0;
  for (q32 i = 0; i < n; ++i) {
    oop k = objSlot(oKindsArray, i), s = objSlot(oSizesArray, i);
    if (!oopIsInt(s) || oopIntVal(s) < 0 || (!oopIsInt(k) && !isArrayLike(k)) || !declaredKind(k, &kinds[i]))
      FAIL_PRIM(primErrBadArgument, 5);
    if (q8(kinds[i].kind) == compositeKind && oopIntVal(s) == 0) FAIL_PRIM(primErrBadArgument, 5);
    if (kinds[i].described && kinds[i].described->size != size_t(oopIntVal(s))) FAIL_PRIM(primErrBadArgument, 5);
    total += ulonglong(oopIntVal(s));
  }
  if (total > maxThunkArgBytes) FAIL_PRIM(primErrBadArgument, 5);
  int resultKind = result.kind;
  if (resultKind == compositeKind && (resultSize <= 0 || q32(resultSize) > maxCallAreaBytes))
    FAIL_PRIM(primErrBadArgument, 5);
  if (result.described && result.described->size != size_t(resultSize)) FAIL_PRIM(primErrBadArgument, 5);
  auto *info = new (std::nothrow) ThunkInfo();
  q32 index = info ? takeSlot() : 0;
  if (!index) {
    delete info;
    FAIL_PRIM(primErrNoCMemory, 5);
  }
  info->resultKind = resultKind;
  info->resultSize = resultKind == compositeKind ? q32(resultSize) : 0;
  info->numArgs = int(n);
  info->argsSize = q32(total);
  for (q32 i = 0; i < n; ++i) {
    info->kinds[i] = q8(kinds[i].kind);
    info->sizes[i] = q32(oopIntVal(objSlot(oSizesArray, i)));
    info->types[i] = narrowType({info->kinds[i], kinds[i].described}, info->sizes[i], *info, int(i));
  }
  info->direct = directKinds(*info);
  info->integerResult = takesIntegerAnswer(resultKind);
  ffi_type *rtype = narrowType(result, info->resultSize, *info, 256);
  for (ffi_type &t : info->structTypes)
    if (t.type == FFI_TYPE_STRUCT) t.elements = info->structElements.data() + uintptr_t(t.elements);
  const SlotPlace &slot = slotPlaces[index - 1];
  auto *closure = reinterpret_cast<ffi_closure *>(slot.write);
  bool prepared = ffi_prep_cif(&info->cif, FFI_DEFAULT_ABI, n, rtype, info->types) == FFI_OK;
  info->ownEntry = prepared && fitsOwnEntry(*info);
  info->resultType = rtype->type;
  if (info->ownEntry && info->direct)
    for (int i = 0; i < info->numArgs; ++i) info->registerArgs[i] = registerArgOf(*info, i);
  if (info->ownEntry) writeOwnEntry(slot, info);
  else if (prepared) prepared = ffi_prep_closure_loc(closure, &info->cif, thunkProcess, info, slot.run) == FFI_OK;
  if (!prepared) {
    delete info;
    freeSlots.push_back(index);
    FAIL_PRIM(primErrNoCMemory, 5);
  }
  q32 address = q32(reinterpret_cast<uintptr_t>(slot.run));
  info->address = address;
  info->index = index;
  liveThunks[address] = info;
  if (liveThunkAddresses.size() < index) liveThunkAddresses.resize(slotPlaces.size());
  liveThunkAddresses[index - 1] = address;
  oop answer = cUnsignedToOop(address);
  if (!answer) {
    destroy(address);
    FAIL_PRIM(primErrNoMemory, 5);
  }
  return answer;
}

// Primitive 387.
oop primCallbackProcess(oop) {
  if (requestsPosted()) return commitPrimitiveAndHandleRequests(nilOop());
  return nilOop();
}

// Primitive 388.  A callback of an earlier run destroys nothing: its
// thunk went with its run, and the address may be one of this run's.
oop primThunkDestroy(oop receiver, oop oThunk, oop oMask) {
  if (isPointerOfEarlierRun(receiver)) FAIL_PRIM_CODE(failureSaying(earlierRunReason(receiver)), 2);
  q32 address, mask;
  if (!cInt32Arg(oThunk, &address) || address == 0 || !cInt32Arg(oMask, &mask) || !liveThunks.count(address))
    FAIL_PRIM(primErrBadArgument, 2);
  destroy(address);
  return receiver;
}

// Primitive 1068: the index a call of the live thunk [oThunk] names it by.
oop primThunkIndex(oop, oop oThunk) {
  q32 address;
  if (!cInt32Arg(oThunk, &address)) FAIL_PRIM(primErrBadArgument, 1);
  auto it = liveThunks.find(address);
  if (it == liveThunks.end()) FAIL_PRIM(primErrBadArgument, 1);
  return oopFromInt(oopInt(it->second->index));
}

// Primitive 1079: calls of the live thunk of [callback] (a callback object
// of this run whose slot 0 is its address) on the Smalltalk thread go to
// the block in its slot 3, sent the element of [selectors] for their arity
// (value, value:, value:value:, value:value:value:), while it stays bound.
oop primThunkBind(oop receiver, oop callback, oop selectors) {
  q32 address;
  if (!isArrayLike(selectors) || objOopDataSlots(selectors) <= q32(maxDirectArgs)) FAIL_PRIM(primErrBadArgument, 2);
  if (!oopIsObj(callback) || !objHasPtrs(callback) || objOopDataSlots(callback) <= callbackBlockSlot ||
      !cInt32Arg(objSlot(callback, callbackAddressSlot), &address) || !liveThunks.count(address) ||
      !pointerMadeInThisRun(callback))
    FAIL_PRIM(primErrBadArgument, 2);
  q32 index = liveThunks[address]->index;
  if ((boundCallbacksX < 0 && (boundCallbacksX = allocPrivateSysOopSlot()) < 0) ||
      (valueSelectorsX < 0 && (valueSelectorsX = allocSysOopSlot()) < 0))
    FAIL_PRIM(primErrNoMemory, 2);
  oop bound = sysOop(boundCallbacksX);
  if (!oopIsObj(bound) || bound == nilOop() || objOopDataSlots(bound) < index) {
    oop grown = allocVSObj(sysOop(arrayClassX), 2 * index + 14);
    if (grown == nonOop) FAIL_PRIM(primErrNoMemory, 2);
    if (oopIsObj(bound) && bound != nilOop())
      for (q32 i = 0; i < objOopDataSlots(bound); ++i) objStoreSlot(grown, i, objSlot(bound, i));
    registerSysOop(grown, boundCallbacksX);
    bound = grown;
  }
  objStoreSlot(bound, index - 1, callback);
  registerSysOop(selectors, valueSelectorsX);
  return receiver;
}

}  // namespace

bool isFreedCallback(oop o) {
  ulonglong address;
  if (!oopIsObj(o) || !objHasPtrs(o) || objOopDataSlots(o) == 0 ||
      !cAddressArg(objSlot(o, callbackAddressSlot), &address))
    return false;  // no address: refused as such
  return isFreedCallbackAt(o, address);
}

// A callback whose index was changed is looked up by its address.
bool isFreedCallbackOtherwise(oop o, ulonglong address) {
  if (!isKindOfRegistered(o, CCallbackClassX)) return false;
  return address == 0 || address > 0xFFFFFFFFull || !liveThunks.count(q32(address));
}

// C code holding a live thunk may call it from any thread, and the
// callback runs in a process.
static bool callbackMayWake() { return !liveThunks.empty(); }

void initCallbackPrimitives() {
  addWakeSource(callbackMayWake);
  sayCallbackRefusalsAgain();
  // Registry slots are handed out afresh at every start: the first binding
  // of this start takes slots of its own.
  boundCallbacksX = valueSelectorsX = -1;
  threadCallbackArguments = [](void *thunk, void *args) {
    return thunkArguments(*static_cast<ThunkInfo *>(thunk), static_cast<void **>(args));
  };
  NBAPIReapCallbackReturn = [](void *thunk, oop answer, void *ret) {
    ThunkInfo &t = *static_cast<ThunkInfo *>(thunk);
    if (!t.destroyed) return storeAnswer(t, answer, ret);
    failedCall(t, ret);
    return CallbackRefusal::freedWhileRunning;
  };
  // None for a thunk freed before its callback could start: it fails.
  threadCallbackIndex = [](void *thunk) {
    ThunkInfo &t = *static_cast<ThunkInfo *>(thunk);
    return t.destroyed ? oop(0) : oopFromInt(oopInt(t.index));
  };
  addCPrimitive(386, primThunkCreate, 5);
  addCPrimitive(387, primCallbackProcess, 0);
  addCPrimitive(388, primThunkDestroy, 2);
  addCPrimitive(1068, primThunkIndex, 1);
  addCPrimitive(1079, primThunkBind, 2);
}
