// The C call-out interface: a call of a 0-argument and a 4-argument C
// function through primitive 337 beside a direct C++ call of the same
// function, and a callback round trip (C calls a thunk whose callback
// answers a SmallInteger; the answer is given by a C++ stand-in for the
// image's callback receiver, so the figure is the engine's own share,
// with a scavenge of the garbage every 4096 calls).
#include "ext/exCInt.h"
#include "ext/exCTypes.h"
#include "ext/exCallout.h"
#include "ext/exThunk.h"
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "mman/mmScavenge.h"
#include "stack/primCall.h"
#include "support/testHeap.h"
#include "support/testZone.h"
#include "tran/nmPrimTable.h"
#include "mman/mmInteger.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>

extern "C" {
__attribute__((noinline)) int ffiBenchZero() {
  benchmark::ClobberMemory();
  return 7;
}
__attribute__((noinline)) int ffiBenchFour(int a, int b, int c, int d) {
  benchmark::ClobberMemory();
  return a + 2 * b + 3 * c + 4 * d;
}
}

namespace {

struct FfiBenchHeap {
  FixtureHeap heap;
  oop datum = 0;
  FfiBenchHeap() {
    heap.setUp(true);
    setUpTestZone();
    initPrimitiveTable();
    oop cDatum = heap.makeClass("CDatum", heap.objectClass, fmtPointers | 2);
    oop composite = heap.makeClass("CComposite", cDatum, fmtPointers | 2);
    oop pointer = heap.makeClass("CPointer", heap.objectClass, fmtPointers | 2);
    oop compositePointer = heap.makeClass("CCompositePointer", pointer, fmtPointers | 2);
    oop procedure = heap.makeClass("CProcedurePointer", pointer, fmtPointers | 2);
    oop callback = heap.makeClass("CCallback", heap.objectClass, fmtPointers | 2);
    objSetSlotNoCheck(heap.registry, cDataByteClassX, heap.makeClass("CData", heap.byteArrayClass, fmtIndexable));
    initCPrimitives();
    oop classes = heap.array(fixtureOld, 6);
    oop all[] = {composite, compositePointer, pointer, procedure, callback, cDatum};
    for (q32 i = 0; i < 6; ++i) objSetSlotNoCheck(classes, i, all[i]);
    callPrimitive(336, heap.nil, {classes});
    datum = pointer;
  }
  oop array(std::initializer_list<oop> elems) {
    oop a = heap.array(fixtureOld, q32(elems.size()));
    q32 i = 0;
    for (oop e : elems) objSetSlotNoCheck(a, i++, e);
    return a;
  }
  oop kinds(std::initializer_list<int> ks) {
    oop b = heap.byteObj(fixtureOld, heap.byteArrayClass, q32(ks.size()));
    q32 i = 0;
    for (int k : ks) objBytePtr(b)[i++] = q8(k);
    return b;
  }
  // Primitive [number] as the glue calls it: [args] the receiver and the
  // arguments, the last two also in the register-argument words.
  static PrimOutcome call(q32 number, const std::vector<oop> &args) {
    int n = int(args.size()) - 1;
    PrimitiveState saved = primFields();
    primFailed = false;
    primFields().primRcvr = args[0];
    primFields().primFailAddr = 0;
    primFields().primRegArg[0] = args[size_t(n - 1)];
    primFields().primRegArg[1] = args[size_t(n)];
    oop answer = callPrimFunction(primEntryFunction(getPrimEntry(number)), args.data(), n);
    oop error = primFields().primError;
    primFields() = saved;
    return {primFailed, answer, error};
  }
  std::vector<oop> callOf(void *function, oop argArray, oop argKinds) {
    return {heap.nil, cUnsignedToOop(reinterpret_cast<uintptr_t>(function)), oopFromInt(0), argArray, argKinds,
            oopFromInt(0), oopFromInt(0), datum, oopFromInt(5)};
  }
};

FfiBenchHeap &ffiHeap() {
  static FfiBenchHeap h;
  return h;
}

// Calls [function] through 337 with [argArray] described by [argKinds] and
// checks that it answers [expected] each time.
void calloutLoop(benchmark::State &state, void *function, oop argArray, oop argKinds, oop expected) {
  FfiBenchHeap &h = ffiHeap();
  std::vector<oop> args = h.callOf(function, argArray, argKinds);
  for (auto _ : state) {
    PrimOutcome r = h.call(337, args);
    if (r.failed || r.answer != expected) state.SkipWithError("call-out failed");
    benchmark::DoNotOptimize(r.answer);
  }
}

void BM_CalloutZeroArgs(benchmark::State &state) {
  FfiBenchHeap &h = ffiHeap();
  calloutLoop(state, reinterpret_cast<void *>(ffiBenchZero), h.array({}), h.kinds({intKind}), oopFromInt(7));
}
BENCHMARK(BM_CalloutZeroArgs);

void BM_DirectZeroArgs(benchmark::State &state) {
  int (*volatile f)() = ffiBenchZero;
  for (auto _ : state) benchmark::DoNotOptimize(f());
}
BENCHMARK(BM_DirectZeroArgs);

void BM_CalloutFourArgs(benchmark::State &state) {
  FfiBenchHeap &h = ffiHeap();
  calloutLoop(state, reinterpret_cast<void *>(ffiBenchFour),
              h.array({oopFromInt(1), oopFromInt(2), oopFromInt(3), oopFromInt(4)}),
              h.kinds({intKind, intKind, intKind, intKind, intKind}), oopFromInt(30));
}
BENCHMARK(BM_CalloutFourArgs);

void BM_DirectFourArgs(benchmark::State &state) {
  int (*volatile f)(int, int, int, int) = ffiBenchFour;
  for (auto _ : state) benchmark::DoNotOptimize(f(1, 2, 3, 4));
}
BENCHMARK(BM_DirectFourArgs);

oop answerSeven(oop, oop) { return oopFromInt(7); }

void BM_CallbackRoundTrip(benchmark::State &state) {
  FfiBenchHeap &h = ffiHeap();
  oop none = h.array({});
  PrimOutcome made = h.call(386, {h.heap.nil, oopFromInt(0), oopFromInt(intKind), oopFromInt(4), none, none});
  ulonglong address = 0;
  if (made.failed || !cAddressArg(made.answer, &address)) return state.SkipWithError("no thunk");
  ThunkCallbackSend saved = thunkCallbackSend;
  thunkCallbackSend = answerSeven;
  int (*volatile f)() = reinterpret_cast<int (*)()>(uintptr_t(address));
  q32 calls = 0;
  for (auto _ : state) {
    // Each call allocates the thunk's address and the argument object.
    if (++calls % 4096 == 0) scavengeNewSpace();
    int v = f();
    if (v != 7) state.SkipWithError("callback failed");
    benchmark::DoNotOptimize(v);
  }
  thunkCallbackSend = saved;
}
BENCHMARK(BM_CallbackRoundTrip);

}  // namespace
