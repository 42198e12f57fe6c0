// The scavenger: one scavenge of a full 1 MB eden with 0%, 10% and 50% of
// its objects surviving (bytes processed = survivor bytes copied), and the
// store check that registers an old object in the remembered table.
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRt.h"
#include "mman/mmScavenge.h"
#include "stack/requests.h"
#include "support/testHeap.h"
#include <benchmark/benchmark.h>

namespace {

constexpr memUIndex edenSlots = (1u << 20) / 4;
constexpr q32 objBytes = 16;  // four slots behind a 12-byte entry
constexpr q32 objFootprint = newEntryBytes + objBytes;
constexpr memUIndex rootSlots = edenSlots * 4 / objFootprint / 2 + 16;

struct ScavengeHeap {
  bool ok;
  oop roots = 0;
  explicit ScavengeHeap(memUIndex rtSlots = 4096) {
    SpaceHeapConfig c;
    c.kernel = true;
    c.permSlots = 4096;
    c.edenSlots = edenSlots;
    c.thresholdSlots = 16;
    c.survivorSlots = edenSlots * 3 / 4;
    c.oldSlots = 4u << 20;
    c.rtSlots = rtSlots;
    c.osReserveSlots = 0;
    ok = spaceHeapCreate(c);
    if (!ok) return;
    initScavenger(4 * c.survivorSlots);
    roots = allocInOldSpace(spaceKernel.arrayClass, oopInt(rootSlots * 4), hasPtrsBit, spaceKernel.nil, false);
    clearAllRequests();
  }
  ~ScavengeHeap() {
    if (ok) spaceHeapDestroy();
  }
  // Fills eden; every [keepEvery]th object (0: none) is held by the roots.
  // Answers the bytes that will survive.
  q32 fillEden(int keepEvery) {
    q32 kept = 0, i = 0, n = 0;
    for (;; n++) {
      oop o = allocInEdenInline(spaceKernel.arrayClass, objBytes, hasPtrsBit, spaceKernel.nil, allocInNewSpace);
      if (o == nonOop || !objInEden(o)) break;
      if (keepEvery && n % q32(keepEvery) == 0 && i < rootSlots) {
        objStoreSlot(roots, i++, o);
        kept += objFootprint;
      }
    }
    clearAllRequests();
    return kept;
  }
  void dropRoots() {
    for (q32 i = 0; i < rootSlots; i++) objSetSlotNoCheck(roots, i, spaceKernel.nil);
  }
};

void BM_ScavengeFullEden(benchmark::State &state) {
  ScavengeHeap heap;
  if (!heap.ok) {
    state.SkipWithError("no heap");
    return;
  }
  int keepEvery = int(state.range(0));
  long long copied = 0;
  for (auto _ : state) {
    state.PauseTiming();
    heap.dropRoots();
    scavengeNewSpace();  // empties past space of the last round's survivors
    q32 kept = heap.fillEden(keepEvery);
    state.ResumeTiming();
    scavengeNewSpace();
    copied += kept;
  }
  state.SetBytesProcessed(copied);
  state.counters["survivors"] = keepEvery ? 100.0 / keepEvery : 0;
}
// 0% survivors, 10% (every tenth object), 50% (every other one).
BENCHMARK(BM_ScavengeFullEden)->Arg(0)->Arg(10)->Arg(2)->Unit(benchmark::kMicrosecond);

// The store of a new object into an old one that is not yet remembered.
void BM_StoreCheckRegistersOldObject(benchmark::State &state) {
  constexpr q32 olds = 50000;
  ScavengeHeap heap(olds + 1024);
  if (!heap.ok) {
    state.SkipWithError("no heap");
    return;
  }
  std::vector<oop> targets(olds);
  for (oop &t : targets) t = allocInOldSpace(spaceKernel.arrayClass, 4, hasPtrsBit, spaceKernel.nil, false);
  oop value = allocInNewSpace(spaceKernel.arrayClass, 4, hasPtrsBit, spaceKernel.nil);
  q32 next = 0;
  for (auto _ : state) {
    if (next == olds) {
      state.PauseTiming();
      for (oop t : targets) objClearMiscBits(t, inRtBit);
      rt.firstFreeSlot = rt.firstSlot;
      setRtWarningThreshold();
      next = 0;
      state.ResumeTiming();
    }
    oop t = targets[next++];
    storeCheck(t, value);
    benchmark::DoNotOptimize(objMisc(t));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreCheckRegistersOldObject);

}  // namespace
