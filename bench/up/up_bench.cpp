// The user-primitive interface's costs, from a running Smalltalk program:
// a call of a 2-argument user primitive beside a built-in C primitive of
// the same arity (and a plain Smalltalk method doing the same work), a user
// primitive adding two SmallIntegers beside a Smalltalk method adding, a
// message from C into Smalltalk (UPSendMessage0) beside a send inside
// Smalltalk, and the C API's slot stores.  This program is a user engine:
// engine-fastlg.o linked with its own primitives, as the README describes.
// Primitive 10101 runs the benchmarks inside the running program; each
// loop benchmark sends one message that makes [callsPerSend] calls, so
// items/s is calls per second.
//   up_bench [--benchmark_...] IMAGE UpBench
#include "prim/prCApi.h"

#include <benchmark/benchmark.h>

extern "C" {
const char *versionString = "User-primitive benchmark engine\n[ bench ]";
char *UPinstall(void);
void UPInitLinkRegistry(void) {}
}

namespace {

constexpr int callsPerSend = 1000;
upInt receiverSlot = -1, tickSlot = -1, arraySlot = -1;

upHandle receiver() { return UPregisteredHandleAt(receiverSlot); }

// 10100: the same test as the built-in primitive 210, identity of two objects.
void userSame(upHandle, upHandle a, upHandle b) { UPReturn(UPCtoSTbool(a == b)); }

// 10102: the sum of two SmallIntegers.
void userAdd(upHandle, upHandle a, upHandle b) { UPReturn(UPCtoSTint(UPSTtoCint(a) + UPSTtoCint(b))); }

void loop(benchmark::State &state, const char *selector) {
  for (auto _ : state) UPCSendMessage1(receiver(), selector, UPCtoSTint(callsPerSend), nullptr, 0);
  state.SetItemsProcessed(int64_t(state.iterations()) * callsPerSend);
}

void BM_UserPrimitive2(benchmark::State &state) { loop(state, "userLoop:"); }
void BM_BuiltinPrimitive2(benchmark::State &state) { loop(state, "builtinLoop:"); }
void BM_PlainMethod2(benchmark::State &state) { loop(state, "plainLoop:"); }
void BM_SmalltalkSend0(benchmark::State &state) { loop(state, "sendLoop:"); }
void BM_UserAdd2(benchmark::State &state) { loop(state, "userAddLoop:"); }
void BM_PlainAdd2(benchmark::State &state) { loop(state, "plainAddLoop:"); }

void BM_SendMessage0RoundTrip(benchmark::State &state) {
  for (auto _ : state) UPSendMessage0(receiver(), UPregisteredHandleAt(tickSlot), nullptr, 0);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// The C API's slot stores, each asking the engine whether the slot may
// take the value: a named field of an ordinary object, an Array's element.
void BM_UserInstVarAtPut(benchmark::State &state) {
  upHandle o = receiver();
  for (auto _ : state)
    for (int i = 0; i < callsPerSend; ++i) UPinstVarAtPut(o, 1, UPCtoSTint(i));
  state.SetItemsProcessed(int64_t(state.iterations()) * callsPerSend);
}
void BM_UserBasicAtPut(benchmark::State &state) {
  upHandle a = UPregisteredHandleAt(arraySlot);
  for (auto _ : state)
    for (int i = 0; i < callsPerSend; ++i) UPbasicAtPut(a, 1 + (i & 15), UPCtoSTint(i));
  state.SetItemsProcessed(int64_t(state.iterations()) * callsPerSend);
}

// 10101: runs every benchmark with the receiver as the Smalltalk side;
// [tick] is the selector of the round trip's message.
void runBenchmarks(upHandle self, upHandle tick) {
  receiverSlot = UPallocRegistrySlot();
  tickSlot = UPallocRegistrySlot();
  arraySlot = UPallocRegistrySlot();
  UPregisteredHandleAtPut(receiverSlot, self);
  UPregisteredHandleAtPut(tickSlot, tick);
  UPregisteredHandleAtPut(arraySlot, UPallocArray(UPnil(), 16));
  benchmark::RunSpecifiedBenchmarks();
  UPReturn(receiver());
}

}  // namespace

BENCHMARK(BM_UserPrimitive2);
BENCHMARK(BM_BuiltinPrimitive2);
BENCHMARK(BM_PlainMethod2);
BENCHMARK(BM_SmalltalkSend0);
BENCHMARK(BM_UserAdd2);
BENCHMARK(BM_PlainAdd2);
BENCHMARK(BM_SendMessage0RoundTrip);
BENCHMARK(BM_UserInstVarAtPut);
BENCHMARK(BM_UserBasicAtPut);

char *UPinstall(void) {
  UPaddPrimitive(10100, reinterpret_cast<voidFunc>(userSame), 2);
  UPaddPrimitive(10101, reinterpret_cast<voidFunc>(runBenchmarks), 1);
  UPaddPrimitive(10102, reinterpret_cast<voidFunc>(userAdd), 2);
  static char title[] = "user-primitive benchmark";
  return title;
}

// Google Benchmark takes its own flags; the engine gets the rest.
int main(int argc, char **argv, char **env) {
  benchmark::Initialize(&argc, argv);
  return qvMain(argc, argv, env);
}
