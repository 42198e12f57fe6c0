// Speed of the space allocators and of old-space compaction: eden's inline
// path and allocSmallObj, old-space data allocation and freeing of mixed
// sizes on the list and the tree paths, and compaction of a fragmented
// 64 MB old space.
#include "ext/exMem.h"
#include "mman/mmAlloc.h"
#include "mman/mmCompact.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmOldRt.h"
#include "mman/mmSweep.h"

#include <benchmark/benchmark.h>
#include <random>
#include <vector>

using namespace spaceWords;

namespace {

// A bare heap: eden and past space in one block, one old segment of
// [oldBytes] mapped above them, a registry in old space.
struct BenchHeap {
  q32 block = 0, oldSeg = 0;
  memUIndex blockBytes = 0, oldBytes = 0;
  oop registry = 0;

  BenchHeap(memUIndex edenSlots, memUIndex oldSlots) {
    memUIndex survivor = 4096;
    blockBytes = (2 * (survivor + 1) + edenSlots + 1) * 4;
    block = moreMemory(blockBytes, false, 0, 32768, MemProtReadWrite, nullptr, nullptr);
    pastSpace = {block, block, block + survivor * 4};
    futureSpace = {block + (survivor + 1) * 4, block + (survivor + 1) * 4, block + (2 * survivor + 1) * 4};
    q32 edenBase = block + (2 * survivor + 2) * 4;
    eden = {edenBase, edenBase, edenBase + (edenSlots - 1024) * 4, edenBase + edenSlots * 4};
    newSpaceLowerBound = block;
    newSpaceUpperBound = oldNewSpaceBoundary = oldPermSpaceBoundary = eden.boundary;
    bool mapped = false;
    oldSeg = moreMemory(oldSlots * 4, true, block + blockBytes, 4, MemProtReadWrite, &mapped, &oldBytes);
    initOldSpaceBounds(oldSeg, 0, 0, oldBytes / 4, 0, 0, 0, 0, 0);
    osReserveSlots = 0;
    oop nil = allocInOldSpace(3, 0, 0, 1, false);
    entMisc(nil) |= isMarkedBit;
    registry = allocInOldSpace(3, 64 * 4, hasPtrsBit, nil, false);
    entMisc(registry) |= isMarkedBit;
    sysOopRegistryOop = registry;
    updateSysOopRegistryPtrs(false);
  }
  ~BenchHeap() {
    lessMemory(oldSeg, oldBytes, true);
    lessMemory(block, blockBytes, false);
    oldSpaceSegs = {};
    oldSpace = {};
    sysOopRegistryOop = 0;
    sysOopRegistry = 0;
  }
};

oop edenFallback(oop cls, oopInt bytes, oopUInt flags, oop fill) {
  eden.firstFreeSlot = eden.firstSlot;  // as if a scavenge had emptied eden
  return allocInNewSpace(cls, bytes, flags, fill);
}

void BM_EdenInline(benchmark::State &state) {
  BenchHeap heap(1 << 18, 1 << 16);
  q32 bytes = q32(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(allocInEdenInline(3, bytes, hasPtrsBit, 3, edenFallback));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EdenInline)->Arg(16)->Arg(64);

void BM_AllocSmallObj(benchmark::State &state) {
  BenchHeap heap(1 << 18, 1 << 16);
  q32 bytes = q32(state.range(0));
  for (auto _ : state) {
    if (eden.firstFreeSlot + bytes + 16 > eden.warningThreshold) eden.firstFreeSlot = eden.firstSlot;
    benchmark::DoNotOptimize(allocSmallObj(3, oopInt(bytes), hasPtrsBit, 3));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllocSmallObj)->Arg(16)->Arg(64);

// A working set of live blocks; each step frees one at random and
// allocates a new one of a random size in [lo, hi] slots.
void oldDataChurn(benchmark::State &state, memUIndex lo, memUIndex hi) {
  BenchHeap heap(1 << 14, 1 << 24);
  std::mt19937 rng(1);
  std::uniform_int_distribution<memUIndex> size(lo, hi);
  struct Block { q32 at; memUIndex slots; };
  std::vector<Block> live;
  for (int i = 0; i < 4096; i++) {
    memUIndex s = size(rng);
    live.push_back({allocOldData(s, true), s});
  }
  size_t k = 0;
  for (auto _ : state) {
    k = (k * 1103515245 + 12345) & 4095;
    freeOldData(live[k].at, live[k].slots);
    memUIndex s = size(rng);
    q32 at = allocOldData(s, true);
    if (at == 0) {
      state.SkipWithError("old space ran out");
      break;
    }
    live[k] = {at, s};
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_OldDataListSizes(benchmark::State &state) { oldDataChurn(state, 1, 64); }
void BM_OldDataTreeSizes(benchmark::State &state) { oldDataChurn(state, 65, 1000); }
// Freed blocks are never merged, so the tree path fragments; a fixed run
// keeps it within the 64 MB segment.
BENCHMARK(BM_OldDataListSizes)->Iterations(2000000);
BENCHMARK(BM_OldDataTreeSizes)->Iterations(200000);

// Fills the old segment with objects of 1-200 slots and frees every other
// one the way a sweep would.  Answers the bytes of live data.
ulonglong fragment(std::mt19937 &rng, bool markLive) {
  std::uniform_int_distribution<memUIndex> size(1, 200);
  ulonglong liveBytes = 0;
  std::vector<oop> objs;
  for (;;) {
    memUIndex s = size(rng);
    if (segFreeSlots(oldSpace) < memIndex(s + 8)) break;
    oop o = allocInOldSpace(3, oopInt(s * 4), 0, 0, true);  // bodies written, as in a real heap
    if (o == nonOop) break;
    objs.push_back(o);
  }
  for (size_t i = 0; i < objs.size(); i++) {
    oop o = objs[i];
    if (i % 2 == 0) {
      liveBytes += entByteSize(o);
      if (markLive) entMisc(o) |= isMarkedBit;
      continue;
    }
    if (!markLive) {
      q32 code = entSizeCode(o);
      freeOldData(code == longCode ? entPtr(o) - 4 : entPtr(o), (entByteSize(o) + 3) / 4 + (code == longCode));
      entClass(o) = 0;
      entPtr(o) = oldSpaceSegs.firstThreadedOtEntry;
      oldSpaceSegs.firstThreadedOtEntry = o;
      oldSpaceSegs.numThreadedOtEntries++;
    }
  }
  return liveBytes;
}

void compactionBench(benchmark::State &state, bool global) {
  ulonglong moved = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      BenchHeap *heap = new BenchHeap(1 << 14, 16u << 20);  // 64 MB
      std::mt19937 rng(7);
      ulonglong live = fragment(rng, global);
      state.ResumeTiming();
      if (global) {
        sweepAndCompactOldSpace(false);
      } else {
        reversePointersInOldSpace();
        prepareThreadedDataForCompaction(false);
        compactOldSpace();
      }
      state.PauseTiming();
      moved += live;
      delete heap;
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(longlong(moved));
}
void BM_CompactData64MB(benchmark::State &state) { compactionBench(state, false); }
void BM_SweepAndCompact64MB(benchmark::State &state) { compactionBench(state, true); }
BENCHMARK(BM_CompactData64MB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SweepAndCompact64MB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
