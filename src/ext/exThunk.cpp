// Callback thunks: C function pointers that lead into the image.  A thunk
// is a libffi closure placed in executable memory of our own below 4 GiB,
// so that its address fits the 32-bit places the image keeps it in; its
// description (kinds, sizes, the libffi signature of the declared narrow C
// types) lives in ordinary C memory.  Only addresses that primitive 386
// handed out are ever destroyed.  C may still hold a destroyed thunk's
// address: its closure is re-aimed at a handler that answers the failure
// value and touches nothing, and its slot waits in a quarantine of the
// last destroyed thunks before a new thunk may take it.
#include "ext/exThunk.h"

#include "ext/exCInt.h"
#include "ext/exCTypes.h"
#include "ext/exMarshal.h"
#include "ext/exThread.h"
#include "ext/exThreadPool.h"
#include "mman/mmAlloc.h"
#include "mman/mmInteger.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "plat/unxSignal.h"
#include "prim/prUserApi.h"
#include "stack/primCall.h"
#include "stack/requests.h"
#include "tran/nmPrimTable.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <ffi.h>
#include <map>
#include <new>
#include <sys/mman.h>
#include <vector>

ThunkCallbackSend thunkCallbackSend = nullptr;

namespace {

constexpr q32 maxThunkArgBytes = 1u << 20;

struct ThunkInfo {
  q32 address;  // of the closure, the thunk's address
  ffi_cif cif;
  ffi_type *types[256];
  ffi_type structTypes[257];
  std::vector<ffi_type *> structElements;
  int resultKind;
  q32 resultSize;
  int numArgs;
  q8 kinds[256];
  q32 sizes[256];
  q32 argsSize;
};

// ---- Executable memory below 4 GiB -----------------------------------------------

constexpr size_t slotBytes = (sizeof(ffi_closure) + 15) & ~size_t(15);
constexpr size_t areaBytes = 64 * 1024;
// How many destroyed thunks keep their slot (and their description, which
// their dead closure still reads) before the oldest slot is free again.
constexpr size_t quarantineLength = 64;
std::vector<void *> freeSlots;
std::map<q32, ThunkInfo *> liveThunks;
std::deque<ThunkInfo *> quarantine;

void *takeSlot() {
  if (freeSlots.empty()) {
    void *area = mmap(nullptr, areaBytes, PROT_READ | PROT_WRITE | PROT_EXEC,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (area == MAP_FAILED || reinterpret_cast<uintptr_t>(area) + areaBytes > (1ull << 32)) {
      if (area != MAP_FAILED) munmap(area, areaBytes);
      return nullptr;
    }
    for (size_t off = areaBytes; off >= slotBytes; off -= slotBytes)
      freeSlots.push_back(static_cast<q8 *>(area) + off - slotBytes);
  }
  void *slot = freeSlots.back();
  freeSlots.pop_back();
  return slot;
}

// ---- Signatures --------------------------------------------------------------------

// The C size a callback argument of [kind] must be declared with; 0 for a
// kind that cannot be an argument, -1 for any size (a struct).
int requiredSize(int kind) {
  constexpr int sizes[] = {
#define CKIND(name, number, bits, thunk, address, member, callback, result) thunk,
#include "ext/exCKinds.def"
#undef CKIND
  };
  return kind >= 0 && kind < ARGUMENT_KIND_COUNT ? sizes[kind] : 0;
}

// The narrow C type of [kind]; a struct is described in [info].
ffi_type *narrowType(int kind, q32 size, ThunkInfo &info, int index) {
  static ffi_type *const types[] = {
#define CKIND(name, number, bits, thunk, address, member, callback, result) callback,
#include "ext/exCKinds.def"
#undef CKIND
  };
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

// ---- A call of a thunk ----------------------------------------------------------------

// The argument object: the arguments back to back at their declared sizes;
// nil when a size does not fit its kind, an address does not fit 4 bytes,
// or the object cannot be allocated.
oop thunkArguments(const ThunkInfo &t, void **args) {
  for (int i = 0; i < t.numArgs; ++i) {
    int need = requiredSize(t.kinds[i]);
    if (need == 0 || (need > 0 && q32(need) != t.sizes[i])) return nilOop();
    if (isAddressKind(t.kinds[i]) && *static_cast<uintptr_t *>(args[i]) > 0xFFFFFFFFull) return nilOop();
  }
  oop o = allocVSObj(sysOop(cDataByteClassX), t.argsSize);
  if (o == nonOop) return nilOop();
  q8 *p = objBytePtr(o);
  for (int i = 0; i < t.numArgs; ++i) {
    if (isAddressKind(t.kinds[i])) {
      q32 address = q32(*static_cast<uintptr_t *>(args[i]));
      memcpy(p, &address, 4);
    } else {
      memcpy(p, args[i], t.sizes[i]);
    }
    p += t.sizes[i];
  }
  return o;
}

// The C value of a callback's answer for an integer result of [width].
ulonglong integerAnswer(oop answer, q32 width) {
  if (oopIsInt(answer)) return ulonglong(longlong(oopIntVal(answer)));
  if (oopIsChar(answer)) return oopCharVal(answer);
  ulonglong v = 0;
  if (width > 4 ? stOopToCValue(&v, answer, Unsigned, 8) : stOopToCValue(&v, answer, Unsigned, 4)) return v;
  return ~0ull;
}

// Stores the C result of [answer] at [ret] by the thunk's result kind.
void storeAnswer(const ThunkInfo &t, oop answer, void *ret) {
  int kind = t.resultKind;
  auto word = [&](ulonglong v) { *static_cast<ffi_arg *>(ret) = ffi_arg(v); };
  switch (kind) {
  case voidKind: return;
  case floatKind: case doubleKind: {
    double d = 0;
    if (!cFloatingArg(answer, &d)) d = 0;
    if (kind == floatKind) *static_cast<float *>(ret) = float(d);
    else *static_cast<double *>(ret) = d;
    return;
  }
  case compositeKind: {
    memset(ret, 0, t.resultSize);
    oop data = isKindOfRegistered(answer, CCompositeClassX) && objHasPtrs(answer) && objOopDataSlots(answer) > 0
                   ? objSlot(answer, 0)
                   : answer;
    if (oopIsObj(data) && !objHasPtrs(data)) memcpy(ret, objBytePtr(data), std::min(objDataSize(data), t.resultSize));
    return;
  }
  case booleanCharKind: case booleanShortKind: case booleanIntKind: case booleanLongKind:
  case booleanLongLongKind:
    word(answer == trueOop());
    return;
  case longLongKind: case unsignedLongLongKind: word(integerAnswer(answer, 8)); return;
  default:
    if (isAddressKind(kind)) {
      ulonglong address = 0;
      word(cPointerValue(answer, &address) ? address : 0);
      return;
    }
    word(integerAnswer(answer, 4));
  }
}

void failedCall(const ThunkInfo &t, void *ret) {
  if (t.resultKind == floatKind || t.resultKind == doubleKind || t.resultKind == compositeKind ||
      t.resultKind == voidKind) {
    if (t.resultKind == compositeKind) memset(ret, 0, t.resultSize);
    else if (t.resultKind == floatKind) *static_cast<float *>(ret) = 0;
    else if (t.resultKind == doubleKind) *static_cast<double *>(ret) = 0;
    return;
  }
  *static_cast<ffi_arg *>(ret) = ffi_arg(~0ull);
}

// A call of a thunk on another thread: the threaded interface runs the
// callback in a Smalltalk process while this thread waits; the answer is
// stored at [ret] on the Smalltalk thread.
void threadedThunkCall(ThunkInfo &t, void *ret, void **args) {
  CallBuffer *buffer = newCallBuffer();
  if (!buffer) return failedCall(t, ret);
  buffer->callbackResult = ret;
  CallRecord *outer = currentCallRecord;
  bool wasArmed = outer && outer->armed;
  if (outer) outer->armed = false;
  bool answered = invokeCallback(&t, &buffer, args);
  if (outer) outer->armed = wasArmed;
  freeCallBuffer(buffer);
  if (!answered) failedCall(t, ret);
}

// The common entry of every thunk.  Smalltalk runs meanwhile, so the call
// in progress is no longer the innermost C code: faults are not its own.
void thunkProcess(ffi_cif *, void *ret, void **args, void *userData) {
  ThunkInfo &t = *static_cast<ThunkInfo *>(userData);
  if (!onSmalltalkThread()) return threadedThunkCall(t, ret, args);
  if (!thunkCallbackSend) return failedCall(t, ret);
  CallRecord *outer = currentCallRecord;
  bool wasArmed = outer && outer->armed;
  if (outer) outer->armed = false;
  oop thunk = cUnsignedToOop(t.address);
  oop argument = thunk ? thunkArguments(t, args) : nilOop();
  oop answer = thunkCallbackSend(thunk ? thunk : nilOop(), argument);
  if (answer) storeAnswer(t, answer, ret);
  else failedCall(t, ret);
  if (outer) outer->armed = wasArmed;
}

// ---- Primitives -------------------------------------------------------------------------

bool signedArg(oop o, int32_t *v) {
  if (oopIsInt(o)) { *v = oopIntVal(o); return true; }
  if (oopIsChar(o)) { *v = int32_t(oopCharVal(o)); return true; }
  return stOopToCValue(v, o, Signed, 4) == 1;
}

bool isArrayLike(oop o) { return oopIsObj(o) && objHasPtrs(o) && isKindOf(o, sysOop(arrayClassX)); }

// A call of a destroyed thunk, on any thread.
void deadThunkProcess(ffi_cif *, void *ret, void **, void *userData) {
  failedCall(*static_cast<ThunkInfo *>(userData), ret);
}

// Re-aims the thunk's closure at the dead handler (its description stays
// for the handler's signature) and quarantines it.
void destroy(q32 address) {
  auto it = liveThunks.find(address);
  ThunkInfo *info = it->second;
  liveThunks.erase(it);
  auto *closure = reinterpret_cast<ffi_closure *>(uintptr_t(address));
  ffi_prep_closure_loc(closure, &info->cif, deadThunkProcess, info, closure);
  quarantine.push_back(info);
  if (quarantine.size() <= quarantineLength) return;
  ThunkInfo *oldest = quarantine.front();
  quarantine.pop_front();
  freeSlots.insert(freeSlots.begin(), reinterpret_cast<void *>(uintptr_t(oldest->address)));
  delete oldest;
}

// Primitive 386.
oop primThunkCreate(oop, oop oFlags, oop oReturnKind, oop oReturnKindSize, oop oKindsArray, oop oSizesArray) {
  q32 flags;
  int32_t resultKind, resultSize;
  if (!cInt32Arg(oFlags, &flags) || !signedArg(oReturnKind, &resultKind) || !signedArg(oReturnKindSize, &resultSize))
    FAIL_PRIM(primErrBadArgument, 5);
  if (!isArrayLike(oKindsArray) || !isArrayLike(oSizesArray)) FAIL_PRIM(primErrBadArgument, 5);
  q32 n = objOopDataSlots(oSizesArray);
  if (n >= 256 || objOopDataSlots(oKindsArray) < n) FAIL_PRIM(primErrBadArgument, 5);
  ulonglong total = 0;
  for (q32 i = 0; i < n; ++i) {
    oop k = objSlot(oKindsArray, i), s = objSlot(oSizesArray, i);
    if (!oopIsInt(k) || !oopIsInt(s) || oopIntVal(s) < 0) FAIL_PRIM(primErrBadArgument, 5);
    if (q8(oopIntVal(k)) == compositeKind && oopIntVal(s) == 0) FAIL_PRIM(primErrBadArgument, 5);
    total += ulonglong(oopIntVal(s));
  }
  if (total > maxThunkArgBytes) FAIL_PRIM(primErrBadArgument, 5);
  if (resultKind == compositeKind && (resultSize <= 0 || q32(resultSize) > maxCallAreaBytes))
    FAIL_PRIM(primErrBadArgument, 5);
  auto *info = new (std::nothrow) ThunkInfo();
  void *slot = info ? takeSlot() : nullptr;
  if (!slot) {
    delete info;
    FAIL_PRIM(primErrNoCMemory, 5);
  }
  info->resultKind = resultKind;
  info->resultSize = resultKind == compositeKind ? q32(resultSize) : 0;
  info->numArgs = int(n);
  info->argsSize = q32(total);
  for (q32 i = 0; i < n; ++i) {
    info->kinds[i] = q8(oopIntVal(objSlot(oKindsArray, i)));
    info->sizes[i] = q32(oopIntVal(objSlot(oSizesArray, i)));
    info->types[i] = narrowType(info->kinds[i], info->sizes[i], *info, int(i));
  }
  ffi_type *rtype = narrowType(resultKind, info->resultSize, *info, 256);
  for (ffi_type &t : info->structTypes)
    if (t.type == FFI_TYPE_STRUCT) t.elements = info->structElements.data() + uintptr_t(t.elements);
  auto *closure = static_cast<ffi_closure *>(slot);
  if (ffi_prep_cif(&info->cif, FFI_DEFAULT_ABI, n, rtype, info->types) != FFI_OK ||
      ffi_prep_closure_loc(closure, &info->cif, thunkProcess, info, closure) != FFI_OK) {
    delete info;
    freeSlots.push_back(slot);
    FAIL_PRIM(primErrNoCMemory, 5);
  }
  q32 address = q32(reinterpret_cast<uintptr_t>(slot));
  info->address = address;
  liveThunks[address] = info;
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

// Primitive 388.
oop primThunkDestroy(oop receiver, oop oThunk, oop oMask) {
  q32 address, mask;
  if (!cInt32Arg(oThunk, &address) || address == 0 || !cInt32Arg(oMask, &mask) || !liveThunks.count(address))
    FAIL_PRIM(primErrBadArgument, 2);
  destroy(address);
  return receiver;
}

}  // namespace

void initCallbackPrimitives() {
  threadCallbackArguments = [](void *thunk, void *args) {
    return thunkArguments(*static_cast<ThunkInfo *>(thunk), static_cast<void **>(args));
  };
  threadCallbackAnswer = [](void *thunk, oop answer, void *ret) {
    storeAnswer(*static_cast<ThunkInfo *>(thunk), answer, ret);
  };
  threadCallbackAddress = [](void *thunk) { return cUnsignedToOop(static_cast<ThunkInfo *>(thunk)->address); };
  addCPrimitive(386, primThunkCreate, 5);
  addCPrimitive(387, primCallbackProcess, 0);
  addCPrimitive(388, primThunkDestroy, 2);
}
