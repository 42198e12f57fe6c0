// The old-space collectors and become: a global collection of a 64 MB old
// space of which half is garbage (bytes processed = the heap's object
// bytes), the longest step of an incremental cycle over a 16 MB old space
// at the bounds the benchmark takes as the default (1000 objects, no byte
// bound, not interruptable), and a two-way become of two 1 KB objects for
// each pair of spaces.
#include "mman/mmBecome.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmGarbage.h"
#include "mman/mmIncGC.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmOldSpace.h"
#include "mman/mmScavenge.h"
#include "stack/requests.h"
#include "support/testHeap.h"
#include "support/testZone.h"
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

namespace {

constexpr q32 objSlots = 30;
constexpr q32 objFootprint = 12 + 4 * objSlots;

struct GcHeap {
  bool ok;
  oop roots = 0;
  q32 rootSlots;
  explicit GcHeap(q32 heapBytes) : rootSlots(heapBytes / objFootprint / 2 + 16) {
    // Old space for the objects, the roots and the compaction's slack.
    setUpTestZone();
    SpaceHeapConfig c;
    c.kernel = true;
    c.permSlots = 16384;
    c.oldSlots = heapBytes / 4 + heapBytes / 8;
    c.largeSlots = 1u << 16;
    c.fixedSlots = 1u << 14;
    c.osReserveSlots = 0;
    ok = spaceHeapCreate(c);
    if (!ok) return;
    initializeEmptyLargeSpace(spaceHeap.largeBase, memIndex(c.largeSlots));
    largeSpace.lowSpaceThreshold = 0;
    initializeFirstFixedSpaceSegment(spaceHeap.fixedRecord, memIndex(c.fixedSlots));
    if (spaceHeap.fixedBase + c.fixedSlots * 4 > maxSpacePtr) maxSpacePtr = spaceHeap.fixedBase + c.fixedSlots * 4;
    initScavenger(4 * c.survivorSlots);
    markPermSpace(true);
    clearAllRequests();
  }
  ~GcHeap() {
    if (ok) spaceHeapDestroy();
  }
  // The roots Array lives in a registry slot the collector updates.
  oop rootsNow() const { return sysOop(rootSlot); }
  int rootSlot = -1;
  // Fills old space with [bytes] of objects; every other one is held.
  q32 filled = 0;
  void fill(q32 bytes) {
    if (rootSlot < 0) {
      oop r = allocInOldSpace(spaceKernel.arrayClass, oopInt(rootSlots * 4), hasPtrsBit, spaceKernel.nil, false);
      rootSlot = registerNewSysOop(r);
    }
    oop r = rootsNow();
    for (q32 i = 0, n = bytes / objFootprint; i < n; i++) {
      oop o = allocInOldSpace(spaceKernel.arrayClass, 4 * objSlots, hasPtrsBit, spaceKernel.nil, false);
      if (o == nonOop) break;
      filled++;
      if (i % 2 == 0 && i / 2 < rootSlots) objStoreSlot(r, i / 2, o);
    }
  }
};

void BM_GlobalCollectionHalfGarbage(benchmark::State &state) {
  constexpr q32 heapBytes = 64u << 20;
  GcHeap heap(heapBytes);
  if (!heap.ok) {
    state.SkipWithError("no heap");
    return;
  }
  long long processed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (heap.rootSlot >= 0)
      for (q32 i = 0; i < heap.rootSlots; i++) objSetSlotNoCheck(heap.rootsNow(), i, spaceKernel.nil);
    markSweepAndCompact(false);  // an empty heap, then 64 MB of which half is held
    heap.fill(heapBytes);
    state.ResumeTiming();
    markSweepAndCompact(false);
    processed += heapBytes;
  }
  state.SetBytesProcessed(processed);
  state.counters["objects made"] = heap.filled;
}
BENCHMARK(BM_GlobalCollectionHalfGarbage)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_LongestIncrementalStep(benchmark::State &state) {
  constexpr q32 heapBytes = 16u << 20;
  GcHeap heap(heapBytes);
  if (!heap.ok) {
    state.SkipWithError("no heap");
    return;
  }
  heap.fill(heapBytes);
  double longest = 0;
  long long steps = 0;
  for (auto _ : state) {
    double worst = 0;
    for (bool done = false; !done; steps++) {
      auto t0 = std::chrono::steady_clock::now();
      done = incMarkSweep(false, 1000, maxOopUInt);
      worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      clearAllRequests();
    }
    state.SetIterationTime(worst);
    longest = std::max(longest, worst);
  }
  state.counters["steps per cycle"] = double(steps) / double(state.iterations());
  state.counters["longest us"] = longest * 1e6;
}
BENCHMARK(BM_LongestIncrementalStep)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3);

// Two 1 KB objects in the spaces the argument names (0 old, 1 new, 2 perm,
// 3 large space with a new entry, 4 fixed space with an old entry).
oop makeKb(GcHeap &heap, int where) {
  constexpr q32 bytes = 1024;
  oop cls = spaceKernel.byteArrayClass;
  oop o = nonOop;
  switch (where) {
  case 0: o = allocInOldSpace(cls, bytes, 0, 0, false); break;
  case 1: o = allocInNewSpace(cls, bytes, 0, 0); break;
  case 2: o = spaceHeapPermObj(cls, bytes, false, 0); break;
  case 3: o = allocInLargeSpace(cls, bytes, 0, 0); break;
  case 4:
    o = allocInFixedSpace(cls, bytes, 0, 0);
    objStoreSlot(heap.rootsNow(), heap.rootSlots - 1, o);
    scavengeTenuringTheseObjs(o, o);
    o = objSlot(heap.rootsNow(), heap.rootSlots - 1);
    break;
  }
  return o;
}

void BM_TwoWayBecome(benchmark::State &state) {
  GcHeap heap(1u << 20);
  if (!heap.ok) {
    state.SkipWithError("no heap");
    return;
  }
  heap.fill(0);
  oop r = heap.rootsNow();
  objStoreSlot(r, 0, makeKb(heap, int(state.range(0))));
  objStoreSlot(r, 1, makeKb(heap, int(state.range(1))));
  if (!oopIsObj(objSlot(r, 0)) || !oopIsObj(objSlot(r, 1))) {
    state.SkipWithError("no objects");
    return;
  }
  long long refused = 0;
  for (auto _ : state) {
    if (becomeDispatch(objSlot(r, 0), objSlot(r, 1))) continue;
    refused++;
    state.PauseTiming();  // the copies filled new space
    scavengeNewSpace();
    clearAllRequests();
    state.ResumeTiming();
  }
  state.counters["refused"] = double(refused) / double(state.iterations());
}
const char *spaceNames[] = {"old", "new", "perm", "large", "fixed"};
void becomePairs(benchmark::internal::Benchmark *b) {
  for (int i = 0; i < 5; i++)
    for (int j = i; j < 5; j++) b->Args({i, j});
  (void)spaceNames;
}
BENCHMARK(BM_TwoWayBecome)->Apply(becomePairs);

}  // namespace
