// The call-out primitives: 395 calls the C function its external method
// describes with the arguments of the send, 337 takes the whole description
// as arguments.  Both prepare the result object before anything is called,
// check every part of the description first, and turn a fault inside the
// function into a failure of the call when catchExternalCallErrors is set.
// 394 and 375 call the function of a user-primitive method, which works on
// the objects themselves and answers one.
#include "ext/exCall.h"

#include "ext/exCInt.h"
#include "ext/exCMem.h"
#include "ext/exCTypes.h"
#include "ext/exCallRoads.h"
#include "ext/exDynLoad.h"
#include "ext/exError.h"
#include "ext/exMarshal.h"
#include "ext/exThread.h"
#include "ext/exThreadPool.h"
#include "mman/mmAlloc.h"
#include "mman/mmInteger.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTrusted.h"
#include "mman/mmTypes.h"
#include "plat/lnxArena.h"
#include "plat/unxGui.h"
#include "plat/unxIO.h"
#include "prim/prCApi.h"
#include "prim/prQvCore.h"
#include "prim/prUserApi.h"
#include "stack/cEntries.h"
#include "stack/fatal.h"
#include "stack/perform.h"
#include "stack/primCall.h"
#include "stack/processes.h"
#include "stack/requests.h"
#include "stack/sendLog.h"
#include "stack/stackZone.h"
#include "stack/zemOptions.h"
#include "tran/nmPrimTable.h"
#include "tran/nmQueries.h"
#include "tran/nmZone.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ffi.h>
#include <string_view>
#include <vector>

namespace {

// A call-out's description, read from an external method or from the
// arguments of 337.
struct CallDescription {
  oop handle, flags, kinds, structArgsSize, structReturnSize, datumClass, resultType;
};

// Whether the description can be called with [numArgs] arguments: kinds a
// ByteArray of numArgs + 1 bytes, flags and sizes SmallIntegers, and a
// struct result size only for a struct result (a void function said to
// answer a struct would answer nil as if it had succeeded).
bool wellFormed(const CallDescription &d, int numArgs) {
  return oopIsObj(d.kinds) && objClass(d.kinds) == sysOop(byteArrayClassX) &&
         objDataSize(d.kinds) == q32(numArgs) + 1 && oopIsInt(d.flags) && oopIsInt(d.structArgsSize) &&
         oopIsInt(d.structReturnSize) &&
         (d.structReturnSize == oopFromInt(0) || objBytePtr(d.kinds)[0] == compositeKind);
}

// The object the result of [d] is stored into: a Float, a Double, a datum
// or a composite datum of the result class, or nil.  0 with [entry] set
// when refused or not allocated.
oop prepareResult(const CallDescription &d, int *entry) {
  int kind = objBytePtr(d.kinds)[0];
  oop o = nilOop();
  if (kind == floatKind) o = newCFloat(0);
  else if (kind == doubleKind || kind == longDoubleKind) o = newCDouble(0);
  else if (isAddressKind(kind) || kind == compositeKind) {
    oopInt size = oopIntVal(d.structReturnSize);
    if (!isDatumClass(d.datumClass) ||
        (kind == compositeKind && (size < 1 || q32(size) > maxCallAreaBytes))) {
      *entry = primErrBadArgument;
      return 0;
    }
    oop data = nilOop();
    if (kind == compositeKind) {
      data = allocVSObj(sysOop(cDataByteClassX), q32(size));
      if (data == nonOop) {
        *entry = primErrNoMemory;
        return 0;
      }
    }
    o = allocFSObj(d.datumClass);
    if (o == nonOop || !stampThisRun(o)) {
      *entry = primErrNoMemory;
      return 0;
    }
    objStoreSlot(o, 0, data);
    objStoreSlot(o, 1, d.resultType);
  }
  if (o == nonOop) *entry = primErrNoMemory;
  return o == nonOop ? 0 : o;
}

// The native method that runs the primitive, or 0 for a primitive called
// from C.
q32 runningNMethod() {
  q32 failAddr = primFields().primFailAddr;
  return failAddr ? nmethFromPrimReturn(failAddr) : 0;
}

// With call-out tracing, the call-out joins the send history.
void traceCallOut(oop receiver) {
  if (!zemOptionSet(zem_traceCallouts)) return;
  q32 nm = runningNMethod();
  histSendTrace(receiver, nm ? nmAt(nm)->selector : nonOop, sendExtCall);
}

// Whether the running primitive was committed by an earlier run: a threaded
// call whose process is resumed before its result has arrived.
bool committedByEarlierRun() {
  return currentStack != 0 && primFields().primFailAddr != 0 && primFields().primRcvr == 0;
}

// The process waits for its threaded call again.  With no worker bound to
// it the call's C side is gone (the image was saved inside a callback of
// the call and started again): the call fails as a synchronous call whose
// message from C was given up does, and the program goes on.
oop waitAgain(int primArgs) {
  oop sem = NBAPISemaphoreForCurrentProcess();
  if (sem == oop(q32(nbNotBound))) FAIL_PRIM_CODE(oopFromInt(UP_ERROR_MESSAGE_ABANDONED), primArgs);
  if (oopIsInt(sem)) FAIL_PRIM_WITH(primErrThreadedCall, sem, primArgs);
  if (zemOptionSet(zem_traceThreadedCallouts)) fprintf(pdDebugLog(0), "primCallVarArgC reentered block\n");
  oop result = topOfStack(0);
  waitOnCalloutSemaphore(sem, result);
  return result;
}

// The threaded call: the primitive commits with restart, a worker bound to
// the process runs the function, and the process waits on the worker's
// Semaphore; the service routine turns the restart into the answer.
oop threadedCallOut(oop receiver, const CallDescription &d, const oop *args, int numArgs, int primArgs) {
  if (committedByEarlierRun()) return waitAgain(primArgs);
  int entry = 0;
  oop result = prepareResult(d, &entry);
  if (!result) FAIL_PRIM(entry, primArgs);
  traceCallOut(receiver);
  commitPrimitiveWithRestart(result);
  CallError err = {};
  PreparedCall *call = prepareThreadedCall(q32(oopIntVal(d.flags)), d.handle, objBytePtr(d.kinds), numArgs, args, result, &err);
  oop sem = call ? startThreadedCall(call, &err) : 0;
  if (!sem) FAIL_PRIM_CODE(callFailureValue(err), primArgs);
  if (zemOptionSet(zem_traceThreadedCallouts)) fprintf(pdDebugLog(0), "primCallVarArgC post-call block\n");
  result = topOfStack(0);
  waitOnCalloutSemaphore(sem, result);
  return result;
}

// Runs the call of [d] for [receiver] with the [numArgs] objects at [args]
// (read before anything allocates) and answers as the primitive does;
// [sig], when given, is the signature of d's kinds.
oop callOut(oop receiver, const CallDescription &d, const oop *args, int numArgs, int primArgs,
            CallSignature *sig = nullptr) {
  if (oopIntVal(d.flags) & specThreaded) return threadedCallOut(receiver, d, args, numArgs, primArgs);
  CallError err = {};
  int entry = 0;
  oop result = prepareResult(d, &entry);
  if (!result) FAIL_PRIM(entry, primArgs);
  traceCallOut(receiver);
  // A message from C during the call closes the long-computation bracket
  // while Smalltalk runs; a call-out made from that message leaves the
  // outer one's bit as it found it.
  bool outerLongComp = calloutIsLongComp;
  calloutIsLongComp = (q32(oopIntVal(d.flags)) & specLongComputation) != 0;
  if (calloutIsLongComp) pdStartLongComp(10000);
  // A callback that runs Smalltalk during the call keeps calloutResult
  // current across the collections it causes.
  calloutResult = result;
  oop answer =
      pdCallC(q32(oopIntVal(d.flags)), d.handle, objBytePtr(d.kinds), numArgs, args, &calloutResult, &err, sig);
  calloutResult = 0;
  if (calloutIsLongComp) pdFinishLongComp();
  calloutIsLongComp = outerLongComp;
  if (!answer) FAIL_PRIM_CODE(callFailureValue(err), primArgs);
  if (requestsPosted()) return commitPrimitiveAndHandleRequests(answer);
  return answer;
}

// Primitive 337.
oop primCallCSlow(oop receiver, oop oHandle, oop oSpecifierFlags, oop oArgsArray, oop oArgumentKinds, oop oStructArgsSize,
                  oop oStructReturnSize, oop oDatumClass, oop oResultType) {
  CallDescription d{oHandle, oSpecifierFlags, oArgumentKinds, oStructArgsSize, oStructReturnSize, oDatumClass,
                    oResultType};
  if (!oopIsObj(oArgsArray) || objClass(oArgsArray) != sysOop(arrayClassX) ||
      !wellFormed(d, int(objOopDataSlots(oArgsArray))))
    FAIL_PRIM(primErrBadArgument, 8);
  int n = int(objOopDataSlots(oArgsArray));
  if (n > maxCallArgs) FAIL_PRIM(primErrBadArgument, 8);
  oop args[maxCallArgs];
  for (int i = 0; i < n; ++i) args[i] = objSlot(oArgsArray, q32(i));
  return callOut(receiver, d, args, n, 8);
}

// Argument [i] (from 1) of a variable-argument primitive of [n] arguments:
// the last two are in the register-argument words, the others below
// [poArguments].
oop varArg(int i, int n, q32 poArguments) {
  const PrimitiveState &f = primFields();
  if (n <= 2) return f.primRegArg[i - 1];
  if (i >= n - 1) return f.primRegArg[i - (n - 1)];
  return hostPtrTo<oop>(poArguments)[n - 1 - i];
}

// The handle of an external method for [receiver]: its own, or the one its
// per-class Array gives the receiver's exact class.
oop chooseHandle(oop method, q32 offset, oop receiver) {
  oop handle = objSlot(method, offset + emHandle);
  oop virtuals = objSlot(method, offset + emVirtuals);
  if (handle != nilOop() || !oopIsObj(virtuals) || !objHasPtrs(virtuals)) return handle;
  oop cls = objClass(receiver);
  for (q32 i = 0; i + 1 < objOopDataSlots(virtuals); i += 2)
    if (objSlot(virtuals, i) == cls) return objSlot(virtuals, i + 1);
  return handle;
}

// A method whose function is not linked yet asks the image to link it: the
// method object receives the unlinked-call selector with the receiver and
// an Array of the arguments in place of the primitive, and the answer of
// that message is the answer of the send.
[[noreturn]] void unlinkedCall(oop method, oop receiver, q32 poArguments, int numArgs) {
  oop array = allocVSObj(sysOop(arrayClassX), q32(numArgs));
  if (array == nonOop) reportAllocFailure("unlinkedCall arguments", __FILE__, __LINE__);
  for (int i = 0; i < numArgs; ++i) objStoreSlot(array, q32(i), varArg(i + 1, numArgs, poArguments));
  sendTwoArgumentsInsteadOfPrimitive(method, sysOop(unlinkedCallSelectorX), receiver, array, numArgs);
}

// The compiled method that runs the primitive, or 0 when it cannot be
// found (a primitive called from C, or a method that is no pointer object).
oop runningMethod() {
  q32 nm = runningNMethod();
  oop method = nm ? nmAt(nm)->ms : 0;
  return method && oopIsObj(method) && objHasPtrs(method) ? method : 0;
}

// Primitive 395.
oop primCallVarArgC(oop receiver, int numArgs, q32 poArguments) {
  if (externalMethodInstVarOffset < 0) {
    reportErrorHere("Attempted external call prior to initialization", 0x20000);
    FAIL_PRIM(primErrNotInitialised, numArgs);
  }
  oop method = runningMethod();
  q32 offset = q32(externalMethodInstVarOffset);
  if (!method || objOopDataSlots(method) < offset + emSlotCount)
    FAIL_PRIM(primErrBadArgument, numArgs);
  CallDescription d{chooseHandle(method, offset, receiver), objSlot(method, offset + emSpecifierFlags),
                    objSlot(method, offset + emArgumentKinds), objSlot(method, offset + emStructArgsSize),
                    objSlot(method, offset + emStructReturnSize), objSlot(method, offset + emDatumClass),
                    objSlot(method, offset + emResultType)};
  if (!wellFormed(d, numArgs) || numArgs > maxCallArgs) FAIL_PRIM(primErrBadArgument, numArgs);
  if (d.handle == nilOop()) {
    // Nobody registered a selector to ask for the link.
    if (unlinkedCallSelectorX < 0) FAIL_PRIM(primErrNotInitialised, numArgs);
    unlinkedCall(method, receiver, poArguments, numArgs);
  }
  oop args[maxCallArgs];
  for (int i = 0; i < numArgs; ++i) args[i] = varArg(i + 1, numArgs, poArguments);
  return callOut(receiver, d, args, numArgs, numArgs);
}

// ---- C functions called with the arguments of the send -----------------------
// A C function object of the image (CFunction) lays out its description in
// its first slots, in this order; the engine keeps the index of the
// function's prepared signature in the tenth.  Its run slot holds the token
// of the run that gave it its address, or the opening of the library that
// answered it (see isThisRun): an address from an earlier run of the
// image, or of a library closed since, is never called.
enum CFunctionSlot : q32 {
  cfAddress, cfFlags, cfKinds, cfArgsSize, cfReturnSize, cfResultClass, cfResultType, cfError, cfWaits,
  cfSignature, cfRun, cfSlotCount
};

// The table's rows of the slots a call checks are these slots: a row that
// drifted would name a field no check guards.
struct FunctionSlotName {
  std::string_view field;
  CFunctionSlot slot;
};
constexpr FunctionSlotName slotsCheckedAtCall[] = {
    {"address", cfAddress},       {"flags", cfFlags},           {"kinds", cfKinds}, {"argsSize", cfArgsSize},
    {"returnSize", cfReturnSize}, {"resultClass", cfResultClass}, {"resultType", cfResultType},
    {"error", cfError},           {"signature", cfSignature},   {"run", cfRun}};
constexpr int slotCheckedAtCall(std::string_view className, std::string_view field) {
  for (const FunctionSlotName &s : slotsCheckedAtCall)
    if (className == "CFunction" && s.field == field) return int(s.slot);
  return -1;
}
#define TRUSTED_FIELD(kind, className, field, slot, rule)
#define TRUSTED_ELEMENTS(kind, className, rule)
#define CHECKED_FIELD(className, field, slot, guard)                                          \
  static_assert(std::string_view(#guard) != "atCall" || slotCheckedAtCall(#className, #field) == (slot), \
                #className "'s " #field " is not the slot a call checks");
#include "mman/mmTrustedFields.def"
#undef TRUSTED_FIELD
#undef TRUSTED_ELEMENTS
#undef CHECKED_FIELD

// Primitive 1084: this run's token.
oop primRunToken(oop) {
  oop token = runToken();
  if (!token) FAIL_PRIM(primErrNoMemory, 0);
  return token;
}

// Primitive 1086: whether [run], what a C function object keeps of its
// run, is this run (isThisRun).
oop primIsThisRun(oop, oop run) { return boolOop(isThisRun(run)); }

// The engine's two stores into a function object, its error cleared before
// a call and the index of its binding, go where a program's store could: a
// function that is immutable, or an object of a kind whose slots there the
// engine trusts (a message from C whose method was given primitive 1077's
// bytes), takes neither, and the call fails before C is called.  Its other
// slots the call checks where it reads them.
bool takesStore(oop function, q32 slot, oop value) {
  return !objIsImmutable(function) && !trustedStoreRefused(function, slot, value);
}
oop failStore(oop function, q32 slot, oop value, int primArgs) {
  if (objIsImmutable(function)) FAIL_PRIM_IMMUTABLE(function, primArgs);
  FAIL_PRIM_TEXT(trustedStoreRefusal(function, slot, value), primArgs);
}

// ---- Bindings: a C function object's call prepared once ------------------------
// A function object keeps in its last slot the index of its binding: the
// signature of its kinds and, for a function whose calls go straight to
// it, its address in native form.  A binding remembers what the object's
// slots held when it was made and serves only while they still hold it
// (same objects, same bytes): a collection that moves them, an image that
// stores into them, or a binding taken over by another function makes the
// next call bind afresh.  The table is bounded; past its size the oldest
// bindings are handed out again.
constexpr int maxFastArgs = 6;
struct FunctionBinding {
  oop function = 0, address = 0, kinds = 0, flags = 0;
  CallSignature *sig = nullptr;
  // The fast road's: the native address, the address object's class and
  // bytes (a LargeInteger), and the kinds.
  bool fast = false;
  int numArgs = 0;
  ulonglong entry = 0;
  oop addressClass = 0;
  q32 addressSize = 0;
  LoadedCode *code = nullptr;  // of a library loaded at run time, which the call counts
  q8 addressBytes[8] = {};
  q8 kindBytes[maxFastArgs + 1] = {};
  BoundWord words[maxFastArgs] = {};  // how each argument becomes its word
};
constexpr size_t maxBindings = 4096;
std::vector<FunctionBinding> bindings;
size_t nextReused = 0;

// Whether [b] was made from [function]'s slots as they are now.
bool stillBound(const FunctionBinding &b, oop function) {
  return b.function == function && b.address == objSlot(function, cfAddress) &&
         b.kinds == objSlot(function, cfKinds) && b.flags == objSlot(function, cfFlags);
}

// Whether the objects of a fast binding still hold what it was made from.
bool sameContents(const FunctionBinding &b) {
  // A handful of bytes each: no call of memcmp.
  if (!oopIsInt(b.address)) {
    if (objClass(b.address) != b.addressClass || objDataSize(b.address) != b.addressSize) return false;
    const q8 *bytes = objBytePtr(b.address);
    for (q32 i = 0; i < b.addressSize; ++i)
      if (bytes[i] != b.addressBytes[i]) return false;
  }
  const q8 *kinds = objBytePtr(b.kinds);
  for (int i = 0; i <= b.numArgs; ++i)
    if (kinds[i] != b.kindBytes[i]) return false;
  return true;
}

// The slot of a new binding for [function]: its old one when that was its
// own, else a new one, else the oldest.  An index kept from an earlier run
// of the image, or by a function that has moved since, may name another
// function's binding, which stays.
FunctionBinding &bindingSlot(oop function) {
  oop kept = objSlot(function, cfSignature);
  size_t i;
  if (oopIsInt(kept) && oopIntVal(kept) >= 0 && size_t(oopIntVal(kept)) < bindings.size() &&
      bindings[size_t(oopIntVal(kept))].function == function) {
    i = size_t(oopIntVal(kept));
  } else if (bindings.size() < maxBindings) {
    i = bindings.size();
    bindings.emplace_back();
  } else {
    i = nextReused;
    nextReused = (nextReused + 1) % maxBindings;
  }
  objSetSlotNoCheck(function, cfSignature, oopFromInt(oopInt(i)));
  return bindings[i];
}

// Fills the fast road of [b] when calls of [sig] may take it: a function
// of at most six integer or address arguments with a plain result, at a
// nonzero address in an integer of at most 8 bytes.
void bindFastRoad(FunctionBinding &b, const CallSignature *sig, q32 flags) {
  b.fast = false;
  int arity = directArity(sig);
  const q8 *kinds = objBytePtr(b.kinds);
  if (arity < 0 || arity > maxFastArgs || (flags & (specThreaded | specLongComputation))) return;
  if (isAddressKind(kinds[0]) || !familyRoads(kinds[0]).plain) return;
  if (!cAddressArg(b.address, &b.entry) || b.entry == 0) return;
  if (!oopIsInt(b.address)) {
    b.addressClass = objClass(b.address);
    b.addressSize = objDataSize(b.address);
    if (b.addressSize > sizeof b.addressBytes) return;
    memcpy(b.addressBytes, objBytePtr(b.address), b.addressSize);
  }
  b.numArgs = arity;
  b.code = loadedCodeAt(b.entry);
  memcpy(b.kindBytes, kinds, size_t(arity) + 1);
  for (int i = 0; i < arity; ++i)
    if ((b.words[i] = boundWord(kinds[i + 1])) == BoundWord::none) return;
  b.fast = true;
}

// The binding of [function], whose description is well formed for
// [numArgs] arguments, whose index it keeps while that still serves; null
// when there is none.
FunctionBinding *keptBinding(oop function, q32 flags, int numArgs) {
  oop kept = objSlot(function, cfSignature);
  if (!oopIsInt(kept) || oopIntVal(kept) < 0 || size_t(oopIntVal(kept)) >= bindings.size()) return nullptr;
  FunctionBinding &b = bindings[size_t(oopIntVal(kept))];
  const q8 *kinds = objBytePtr(objSlot(function, cfKinds));
  if (stillBound(b, function) && signatureAt(signatureIndex(b.sig), flags, kinds, numArgs) == b.sig &&
      (!b.fast || sameContents(b)))
    return &b;
  return nullptr;
}

// A new binding of such a function; null when no signature can be had.
FunctionBinding *newBinding(oop function, q32 flags, int numArgs) {
  const q8 *kinds = objBytePtr(objSlot(function, cfKinds));
  CallSignature *sig = callSignature(flags, kinds, numArgs);
  if (!sig) return nullptr;
  FunctionBinding &b = bindingSlot(function);
  b.function = function;
  b.address = objSlot(function, cfAddress);
  b.kinds = objSlot(function, cfKinds);
  b.flags = objSlot(function, cfFlags);
  b.sig = sig;
  bindFastRoad(b, sig, flags);
  return &b;
}

// Whether a synchronous call of [flags] with result [kind] takes the plain
// road: no result object to prepare (integers, booleans, void), no
// long-computation bracket, no trace.
bool takesPlainRoad(q32 flags, int kind) {
  if (flags & (specThreaded | specLongComputation)) return false;
  return familyRoads(kind).plain && !isAddressKind(kind) && !zemOptionSet(zem_traceCallouts);
}

// The call of callOut for such a call: its result kind reads no result
// object, so a collection during a callback has none to keep current.
oop plainCall(const CallDescription &d, q32 flags, const oop *args, int numArgs, int primArgs, CallSignature *sig) {
  CallError err = {};
  oop noResult = nilOop();
  oop answer = pdCallC(flags, d.handle, objBytePtr(d.kinds), numArgs, args, &noResult, &err, sig);
  if (!answer) FAIL_PRIM_CODE(callFailureValue(err), primArgs);
  if (requestsPosted()) return commitPrimitiveAndHandleRequests(answer);
  return answer;
}

// The word argument [o] of [form] gives a call on the fast road, as the
// quick road would convert it; false for an object that road converts
// some other way (a LargeInteger, a Character, a datum): the fast road
// then leaves the call to it.
bool fastWord(BoundWord form, oop o, ulonglong *w) {
  if (oopIsInt(o) && form <= BoundWord::address) {
    longlong v = oopIntVal(o);
    *w = form == BoundWord::signed32     ? ulonglong(longlong(int32_t(v)))
         : form == BoundWord::unsigned32 ? ulonglong(q32(v))
                                         : ulonglong(v);
    return true;
  }
  if (form == BoundWord::object) *w = o;
  else if (form == BoundWord::boolean && (o == trueOop() || o == falseOop())) *w = o == trueOop();
  else if (form == BoundWord::address && o == nilOop()) *w = 0;
  else return false;
  return true;
}

// Whether a call of [receiver] with [numArgs] arguments takes the fast
// road: a binding that still serves, a description the general checks
// would pass, no call-out trace.
const FunctionBinding *fastBinding(oop receiver, int numArgs) {
  oop kept = objSlot(receiver, cfSignature);
  if (!oopIsInt(kept) || size_t(oopIntVal(kept)) >= bindings.size()) return nullptr;
  const FunctionBinding &b = bindings[size_t(oopIntVal(kept))];
  if (!b.fast || b.numArgs != numArgs || !stillBound(b, receiver) || !oopIsInt(objSlot(receiver, cfArgsSize)) ||
      objSlot(receiver, cfReturnSize) != oopFromInt(0) || objClass(b.kinds) != sysOop(byteArrayClassX) ||
      objDataSize(b.kinds) != q32(numArgs) + 1 || !sameContents(b) || zemOptionSet(zem_traceCallouts))
    return nullptr;
  return &b;
}

// The fast road of callFunction: answers as it would, or 0 when the call
// is left to it (nothing done yet).
oop fastCall(oop receiver, const oop *args, int numArgs, int primArgs) {
  const FunctionBinding *b = fastBinding(receiver, numArgs);
  if (!b) return 0;
  ulonglong words[maxFastArgs];
  for (int i = 0; i < numArgs; ++i)
    if (!fastWord(b->words[i], args[i], &words[i])) return 0;
  if (objSlot(receiver, cfError) != nilOop()) {
    if (!takesStore(receiver, cfError, nilOop())) return 0;
    objStoreSlot(receiver, cfError, nilOop());
  }
  // The binding may be taken over while C calls back.
  int resultKind = b->kindBytes[0];
  ulonglong raw = 0;
  CallError err = {};
  bool returned;
  {
    CallIntoCode into(b->code);
    returned = callDirect(b->sig, b->entry, words, &raw, &err);
  }
  if (!returned) FAIL_PRIM_CODE(callFailureValue(err), primArgs);
  oop answer = plainResultAnswer(resultKind, raw);
  if (!answer || answer == nonOop) FAIL_PRIM_CODE(callFailureValue({errorTypeFor(primErrNoMemory), 0, 0}), primArgs);
  if (requestsPosted()) return commitPrimitiveAndHandleRequests(answer);
  return answer;
}

// The call of C function object [receiver] with the [numArgs] objects at
// [args], as primitive 337 would make it with them in an Array, clearing
// the function's error first.  A threaded function, or a receiver of
// another shape, fails at once with nil: the method's fallback takes the
// general road.
oop callFunction(oop receiver, const oop *args, int numArgs, int primArgs) {
  if (!oopIsObj(receiver) || !objHasPtrs(receiver) || objOopDataSlots(receiver) < cfSlotCount ||
      numArgs > maxCallArgs)
    FAIL_PRIM_CODE(nilOop(), primArgs);
  if (oop answer = fastCall(receiver, args, numArgs, primArgs)) return answer;
  CallDescription d{objSlot(receiver, cfAddress),    objSlot(receiver, cfFlags),       objSlot(receiver, cfKinds),
                    objSlot(receiver, cfArgsSize),   objSlot(receiver, cfReturnSize),  objSlot(receiver, cfResultClass),
                    objSlot(receiver, cfResultType)};
  if (!oopIsInt(d.flags) || (oopIntVal(d.flags) & specThreaded)) FAIL_PRIM_CODE(nilOop(), primArgs);
  q32 flags = q32(oopIntVal(d.flags));
  bool formed = wellFormed(d, numArgs);
  FunctionBinding *b = formed ? keptBinding(receiver, flags, numArgs) : nullptr;
  // Bindings are made only past this test, and all are forgotten at every
  // start and whenever a library closes: a function that keeps one is of
  // this run.  Any other of an earlier run, or of a library closed since,
  // binds again in the method's fallback.
  if (!b && !isThisRun(objSlot(receiver, cfRun))) FAIL_PRIM_CODE(nilOop(), primArgs);
  if (objSlot(receiver, cfError) != nilOop()) {
    if (!takesStore(receiver, cfError, nilOop())) return failStore(receiver, cfError, nilOop(), primArgs);
    objStoreSlot(receiver, cfError, nilOop());
  }
  if (!formed) FAIL_PRIM(primErrBadArgument, primArgs);
  if (!b && !takesStore(receiver, cfSignature, oopFromInt(0)))
    return failStore(receiver, cfSignature, oopFromInt(0), primArgs);
  if (!b) b = newBinding(receiver, flags, numArgs);
  CallSignature *sig = b ? b->sig : nullptr;
  if (takesPlainRoad(flags, objBytePtr(d.kinds)[0])) return plainCall(d, flags, args, numArgs, primArgs, sig);
  return callOut(receiver, d, args, numArgs, primArgs, sig);
}

// Primitive 1077: the call with the arguments of the send.
oop primCallFunction(oop receiver, int numArgs, q32 poArguments) {
  if (numArgs > maxCallArgs) FAIL_PRIM_CODE(nilOop(), numArgs);
  oop args[maxCallArgs];
  const PrimitiveState &f = primFields();
  if (numArgs <= 2) {
    args[0] = f.primRegArg[0];
    args[1] = f.primRegArg[1];
  } else {
    for (int i = 0; i < numArgs - 2; ++i) args[i] = hostPtrTo<oop>(poArguments)[numArgs - 2 - i];
    args[numArgs - 2] = f.primRegArg[0];
    args[numArgs - 1] = f.primRegArg[1];
  }
  return callFunction(receiver, args, numArgs, numArgs);
}

// Primitive 1078: the call with the elements of an Array; anything else in
// its place fails with nil, for the general road to refuse.  It takes the
// variable-argument glue, the shorter road of the two.
oop primCallFunctionWith(oop receiver, int numArgs, q32) {
  if (numArgs != 1) FAIL_PRIM_CODE(nilOop(), numArgs);
  oop oArgsArray = primFields().primRegArg[0];
  if (!oopIsObj(oArgsArray) || objClass(oArgsArray) != sysOop(arrayClassX) ||
      objOopDataSlots(oArgsArray) > q32(maxCallArgs))
    FAIL_PRIM_CODE(nilOop(), 1);
  int n = int(objOopDataSlots(oArgsArray));
  oop args[maxCallArgs];
  for (int i = 0; i < n; ++i) args[i] = objSlot(oArgsArray, q32(i));
  return callFunction(receiver, args, n, 1);
}

// ---- User-primitive methods ----------------------------------------------------
// Their functions work on objects through the C API: every object travels as
// a pointer-sized handle (the oop zero-extended) and the answer is a handle,
// null for a failure.

// The libffi description of a function of [count] handles answering one
// (375's count travels in a handle-wide register too).
ffi_cif *handleFunctionCif(int count) {
  static ffi_cif cifs[MAXARGSUSERPRIMITIVE + 2];
  static ffi_type *types[MAXARGSUSERPRIMITIVE + 1];
  static bool prepared[MAXARGSUSERPRIMITIVE + 2];
  if (!prepared[count]) {
    for (ffi_type *&t : types) t = &ffi_type_pointer;
    if (ffi_prep_cif(&cifs[count], FFI_DEFAULT_ABI, unsigned(count), &ffi_type_pointer, types) != FFI_OK)
      return nullptr;
    prepared[count] = true;
  }
  return &cifs[count];
}

// Calls [function] with the [count] handles at [handles] as a user primitive
// (so that the C API's endings find their landing) and answers as the
// primitive does: the object answered, else the error the function recorded
// with failPrimitive, else entry 0.
oop callUserFunction(ulonglong function, void **handles, int count, int numArgs) {
  ffi_cif *cif = handleFunctionCif(count);
  if (!cif) FAIL_PRIM(primErrUnsupported, numArgs);
  PrimitiveState &f = primFields();
  f.primError = nilOop();
  // A failPrimitive of the function pushed the short-failure word for its
  // own idea of the argument count; the failure below pushes ours.
  q32 sp = currentStack ? stackAt(currentStack)->sp : 0;
  oop answer;
  {
    // Counted until the function returns, not past it: the requests served
    // below may never come back here.
    CallIntoCode into(loadedCodeAt(function));
    answer = runUserPrimitive([&]() -> oop {
      void *values[MAXARGSUSERPRIMITIVE + 1], *result = nullptr;
      for (int i = 0; i < count; ++i) values[i] = &handles[i];
      ffi_call(cif, reinterpret_cast<void (*)()>(uintptr_t(function)), &result, values);
      return result ? handleOop(result) : nonOop;
    });
  }
  if (answer == nonOop || answer == 0) {
    if (currentStack) stackAt(currentStack)->sp = sp;
    oop recorded = f.primError;
    FAIL_PRIM_CODE(recorded != nilOop() && recorded != 0 ? recorded : primErrorEntry(primErrGeneral), numArgs);
  }
  if (requestsPosted()) return commitPrimitiveAndHandleRequests(answer);
  return answer;
}

// Calls the function of the user-primitive method [method], whose handle is
// in slot [slot], with the receiver and the arguments as handles: 394's
// function(receiver, argument 1, ..., argument n), or with [argumentBlock]
// 375's function(method, receiver, n, the n arguments in a block).
oop callUserPrimitive(oop method, q32 slot, oop receiver, int numArgs, q32 poArguments, bool argumentBlock) {
  if (numArgs > MAXARGSUSERPRIMITIVE) FAIL_PRIM(primErrUnsupported, numArgs);
  if (!method || objOopDataSlots(method) <= slot) FAIL_PRIM(primErrBadReceiver, numArgs);
  oop handle = objSlot(method, slot);
  if (handle == nilOop()) {
    if (unlinkedCallSelectorX < 0) FAIL_PRIM(primErrNotInitialised, numArgs);
    unlinkedCall(method, receiver, poArguments, numArgs);
  }
  ulonglong function = 0;
  if (!cAddressArg(handle, &function) || function == 0) FAIL_PRIM(primErrBadFunction, numArgs);
  void *handles[MAXARGSUSERPRIMITIVE + 1] = {oopHandle(receiver)};
  for (int i = 1; i <= numArgs; ++i) handles[i] = oopHandle(varArg(i, numArgs, poArguments));
  if (!argumentBlock) return callUserFunction(function, handles, numArgs + 1, numArgs);
  void *withBlock[] = {oopHandle(method), oopHandle(receiver), reinterpret_cast<void *>(intptr_t(numArgs)),
                       &handles[1]};
  return callUserFunction(function, withBlock, 4, numArgs);
}

// Primitive 394; while no handle index is set, the handle is the first
// instance variable the method's class adds to its superclass.  A method
// whose class adds none has no handle: the slot there is its first literal,
// which no function's address is.
oop primCallVarArgUserC(oop receiver, int numArgs, q32 poArguments) {
  oop method = runningMethod();
  q32 slot = q32(userPrimitiveMethodHandleOffset);
  if (userPrimitiveMethodHandleOffset < 0) {
    oop cls = method ? objClass(method) : 0;
    slot = cls && classFormatIsReadable(cls) ? classFixedFields(classSuperclass(cls)) : 0;
    if (!cls || slot >= classFixedFields(cls)) FAIL_PRIM(primErrBadReceiver, numArgs);
  }
  return callUserPrimitive(method, slot, receiver, numArgs, poArguments, false);
}

// Primitive 375.
oop primCallVarArgUserVarArgC(oop receiver, int numArgs, q32 poArguments) {
  if (userPrimitiveMethodHandleOffset < 0) {
    reportErrorHere("Attempted prim call prior to initialization", 0x20000);
    FAIL_PRIM(primErrNotInitialised, numArgs);
  }
  return callUserPrimitive(runningMethod(), q32(userPrimitiveMethodHandleOffset), receiver, numArgs, poArguments,
                           true);
}

}  // namespace

void forgetCallBindings() {
  bindings.clear();
  nextReused = 0;
}

RoadArgument boundArgument(int kind, oop o, ulonglong *word) {
  BoundWord form = boundWord(kind);
  return form != BoundWord::none && fastWord(form, o, word) ? RoadArgument::wordOf : RoadArgument::nextRoad;
}

void initCallOutPrimitives() {
  // The bindings of an image that ran before name its objects, not this
  // start's.
  forgetCallBindings();
  forgetRunToken();
  addCPrimitive(337, primCallCSlow, 8);
  addVarArgCPrimitive(375, primCallVarArgUserVarArgC);
  addVarArgCPrimitive(394, primCallVarArgUserC);
  addVarArgCPrimitive(395, primCallVarArgC);
  addVarArgCPrimitive(1077, primCallFunction);
  addVarArgCPrimitive(1078, primCallFunctionWith);
  addCPrimitive(1084, primRunToken, 0);
  addCPrimitive(1086, primIsThisRun, 1);
}
