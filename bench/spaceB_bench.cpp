// Large space: allocation (first fit with block splitting) and compaction
// of a fragmented space.
#include "ext/exMem.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "plat/lnxArena.h"
#include "stack/requests.h"
#include <benchmark/benchmark.h>

namespace {

constexpr memIndex largeSlots = 1 << 20;  // 4 MB of large space
constexpr q32 edenBytes = 4 << 20;

// Eden for the owners' entries and a large space, in one arena block.
struct BenchHeap {
  q32 block = 0;
  BenchHeap() {
    block = arenaMap(ulonglong(edenBytes) + largeSlots * 4 + 8, arenaRW);
    eden = {block, block, block + edenBytes - 4, block + edenBytes - 4};
    pastSpace = {block, block, block};
    oldNewSpaceBoundary = block + edenBytes;
    oldPermSpaceBoundary = block + edenBytes;
    initializeEmptyLargeSpace(block + edenBytes, largeSlots);
  }
  ~BenchHeap() { arenaUnmap(block, ulonglong(edenBytes) + largeSlots * 4 + 8); }
  void reset() {
    eden.firstFreeSlot = eden.firstSlot;
    initializeEmptyLargeSpace(block + edenBytes, largeSlots);
    clearAllRequests();
  }
};

void BM_LargeSpaceAlloc(benchmark::State &state) {
  BenchHeap heap;
  q32 bytes = q32(state.range(0));
  long made = 0;
  for (auto _ : state) {
    oop o = allocInLargeSpace(3, oopInt(bytes), 0, 1);
    if (o == nonOop) {
      state.PauseTiming();
      heap.reset();
      state.ResumeTiming();
      continue;
    }
    benchmark::DoNotOptimize(o);
    made++;
  }
  state.SetItemsProcessed(made);
  state.SetBytesProcessed(made * bytes);
}
BENCHMARK(BM_LargeSpaceAlloc)->Arg(2048)->Arg(16384);

// Frees every other block of a full space and slides the rest together.
void BM_LargeSpaceCompact(benchmark::State &state) {
  BenchHeap heap;
  q32 bytes = q32(state.range(0));
  long moved = 0;
  for (auto _ : state) {
    state.PauseTiming();
    heap.reset();
    std::vector<oop> objs;
    for (oop o; (o = allocInLargeSpace(3, oopInt(bytes), 0, 1)) != nonOop;) objs.push_back(o);
    for (size_t i = 0; i < objs.size(); i += 2) reRegisterLargeObj(objs[i], nonOop);
    state.ResumeTiming();
    compactLargeSpace();
    moved += long(objs.size() / 2) * bytes;
  }
  state.SetBytesProcessed(moved);
}
BENCHMARK(BM_LargeSpaceCompact)->Arg(2048)->Arg(16384)->Unit(benchmark::kMillisecond);

}  // namespace
