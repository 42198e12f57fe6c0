// at: and at:put: through the C handlers, on Arrays and ByteStrings: the
// baseline that translated code is measured against.  A few objects are laid
// out by hand in a small arena region treated as new space.
#include "mman/mmIndexPrims.h"
#include "handLaidObjects.h"
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "plat/lnxArena.h"
#include <benchmark/benchmark.h>

namespace {

// Builds a tiny object heap once and times one indexed read or write per iteration against it. The
// constructor lays out nil, the registry, the error codes, two classes and two receivers in that
// order, since later objects refer to earlier ones. Each benchmark takes its receiver through
// benchHeap() and steps an index that wraps after 100. The receivers are shared, so stored
// elements stay for later benchmarks.
struct BenchHeap {
  q32 base = 0, next = 0;
  oop nil = 0, registry = 0, array = 0, string = 0;

  oop obj(oop cls, q32 bytes, bool ptrs, oop fill) { return handLaidObject(&next, cls, bytes, ptrs, fill); }
  oop classWithFormat(q32 format) {
    oop cls = obj(nil, 16, true, nil);
    objSetSlotNoCheck(cls, 2, oopFromInt(oopInt(format)));
    return cls;
  }

  BenchHeap() {
    base = next = arenaMap(1 << 20, arenaRW);
    // No nil exists yet to fill with or to serve as a class, hence the zeros.
    nil = obj(0, 0, true, 0);
    registry = obj(0, 4 * numGuaranteedIndices, true, nil);
    oop errors = obj(0, 4 * 37, true, nil);
    // Slot 0 holds -1 and slot 36 holds -37.
    for (int k = 0; k < 37; k++) objSetSlotNoCheck(errors, q32(k), oopFromInt(-(k + 1)));
    objSetSlotNoCheck(registry, errorCodeTableX, errors);
    install();
    oop arrayClass = classWithFormat((1u << 14) | (1u << 12));
    oop stringClass = classWithFormat(1u << 12);
    objSetSlotNoCheck(registry, arrayClassX, arrayClass);
    objSetSlotNoCheck(registry, byteStringClassX, stringClass);
    array = obj(arrayClass, 4 * 100, true, nil);
    // All four bytes of the filler are equal, so their order in the word makes no difference.
    string = obj(stringClass, 100, false, 0x61616161);
  }

  // Other benchmarks set these globals for heaps of their own.
  void install() {
    oldNewSpaceBoundary = oldPermSpaceBoundary = base + (1 << 20);
    sysOopRegistryOop = registry;
    sysOopRegistry = objDataPtr(registry);
  }
};

// The heap is laid out on the first call; later calls only set the globals again.
BenchHeap &benchHeap() {
  static BenchHeap h;
  h.install();
  return h;
}

void BM_ArrayAt(benchmark::State &state) {
  oop a = benchHeap().array;
  oopInt i = 0;
  for (auto _ : state) {
    // Indices are 1-based: i = 99 reads element 100 and i = 100 starts again at 1.
    benchmark::DoNotOptimize(objectAt(a, oopFromInt(i % 100 + 1)));
    i++;
  }
}
BENCHMARK(BM_ArrayAt);

void BM_ArrayAtPut(benchmark::State &state) {
  oop a = benchHeap().array;
  oopInt i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(objectAtPut(a, oopFromInt(i % 100 + 1), oopFromInt(i)));
    i++;
  }
}
BENCHMARK(BM_ArrayAtPut);

void BM_ByteStringAt(benchmark::State &state) {
  oop s = benchHeap().string;
  oopInt i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(stringAt(s, oopFromInt(i % 100 + 1)));
    i++;
  }
}
BENCHMARK(BM_ByteStringAt);

void BM_ByteStringAtPut(benchmark::State &state) {
  oop s = benchHeap().string;
  oopInt i = 0;
  for (auto _ : state) {
    // The mask keeps the character codes within 0 to 127.
    benchmark::DoNotOptimize(stringAtPut(s, oopFromInt(i % 100 + 1), oopFromChar(q32(i & 127))));
    i++;
  }
}
BENCHMARK(BM_ByteStringAtPut);

void BM_ByteStringBasicAt(benchmark::State &state) {
  oop s = benchHeap().string;
  oopInt i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(objectAt(s, oopFromInt(i % 100 + 1)));
    i++;
  }
}
BENCHMARK(BM_ByteStringBasicAt);

}  // namespace
