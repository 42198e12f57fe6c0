// Stacks and processes: page allocation and release, making a frame
// hybrid, stabilizing a chain of ten frames, one call of a recursion far
// deeper than the zone (page overflow and emptying included), and a
// semaphore signal/wait pair that takes the excess-signal path (no switch).  The heap is the
// tests' old-space kernel with a large eden, rebuilt (outside the timing)
// whenever eden runs low.
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "stack/contexts.h"
#include "stack/frames.h"
#include "stack/primCall.h"
#include "stack/processes.h"
#include "stack/stackZone.h"
#include "support/frameBuilder.h"
#include "support/testHeap.h"
#include "support/testZone.h"
#include "tran/nmPrimTable.h"

#include <benchmark/benchmark.h>
#include <memory>

namespace {

SpaceHeapConfig benchConfig() {
  SpaceHeapConfig c = oldKernel::Heap::defaults();
  c.edenSlots = 1u << 20;
  c.thresholdSlots = 1u << 10;
  return c;
}

struct StackBench {
  std::unique_ptr<oldKernel::Heap> heap;
  oop method = 0;
  nMethod *nms[10] = {};

  StackBench() { rebuild(); }
  void rebuild() {
    heap.reset();
    heap = std::make_unique<oldKernel::Heap>(benchConfig());
    heap->setSlot(methodContextClassX, heap->makeClass(fmtPointers | 6));
    heap->setSlot(blockContextClassX, heap->makeClass(fmtPointers | 6));
    setUpTestZone();
    setUpTestStackZone(4);
    method = allocInOldSpace(heap->arrayClass, 8, hasPtrsBit, heap->nil, true);
    for (nMethod *&nm : nms) nm = testNMethod(method, 1, 4);
  }
  // Rebuilds when eden has less than [bytes] left (the timing paused by
  // the caller, or here when [pause]).
  void ensureEden(benchmark::State &state, q32 bytes, bool pause = true) {
    if (eden.boundary - eden.firstFreeSlot > bytes) return;
    if (pause) state.PauseTiming();
    stackReInit();
    rebuild();
    if (pause) state.ResumeTiming();
  }
  q32 pushFrames(FrameBuilder &fb, int count) {
    q32 fp = 0;
    for (int i = 0; i < count; ++i)
      fp = fb.pushFrame(nms[i % 10], oopFromInt(i), {oopFromInt(1)}, {oopFromInt(2), oopFromInt(3)});
    return fp;
  }
};

void BM_PageAllocateAndRelease(benchmark::State &state) {
  setUpTestStackZone(8);
  for (auto _ : state) {
    stackS *stk = stackAlloc(false);
    benchmark::DoNotOptimize(stk);
    stackDeAlloc(stk);
  }
}
BENCHMARK(BM_PageAllocateAndRelease);

void BM_MakeFrameHybrid(benchmark::State &state) {
  StackBench b;
  FrameBuilder fb;
  fb.start(stackAlloc(false));
  b.pushFrames(fb, 2);
  for (auto _ : state) {
    b.ensureEden(state, 4096);
    if (currentStack == 0) {  // the heap and the zone were rebuilt
      state.PauseTiming();
      fb.start(stackAlloc(false));
      b.pushFrames(fb, 2);
      state.ResumeTiming();
    }
    q32 fp = stackAt(currentStack)->fp;
    *frameWord(fp, -8) &= ~q32(1);
    benchmark::DoNotOptimize(frameMakeHybrid(fp, false));
  }
  stackReInit();
}
BENCHMARK(BM_MakeFrameHybrid);

void BM_StabilizeTenFrameChain(benchmark::State &state) {
  StackBench b;
  for (auto _ : state) {
    state.PauseTiming();
    b.ensureEden(state, 1u << 16, false);
    stackReInit();
    FrameBuilder fb;
    fb.start(stackAlloc(false));
    b.pushFrames(fb, 10);
    state.ResumeTiming();
    benchmark::DoNotOptimize(stackStabilize(fb.page));
  }
  stackReInit();
}
BENCHMARK(BM_StabilizeTenFrameChain);

// One activation of a recursion that never returns, on a zone of [pages]
// pages: pushing its frame, and its share of moving the top frame to a
// fresh page when a page overflows and of emptying the oldest page into
// heap contexts (about once per 60 frames each).
void BM_DeepRecursionPerFrame(benchmark::State &state) {
  int pages = int(state.range(0));
  StackBench b;
  FrameBuilder fb;
  auto restart = [&] {
    stackReInit();
    setUpTestStackZone(pages);
    fb.start(stackAlloc(false));
  };
  restart();
  q32 compactions = stackCompactCount;
  int64_t calls = 0;
  for (auto _ : state) {
    if (eden.boundary - eden.firstFreeSlot < (1u << 16)) {  // about 600 frames of contexts left
      state.PauseTiming();
      b.ensureEden(state, 1u << 16, false);
      restart();
      state.ResumeTiming();
    }
    fb.pushFrame(b.nms[calls++ % 10], oopFromInt(1), {oopFromInt(2)}, {oopFromInt(3)});
    if (fb.page->sp < fb.page->realLimit) {
      relocateDownTo(fb.page->fp, false, false);
      fb.resume(stackAt(currentStack));
    }
  }
  state.counters["framesPerEmptiedPage"] =
      double(calls) / double(stackCompactCount - compactions > 0 ? stackCompactCount - compactions : 1);
  stackReInit();
}
BENCHMARK(BM_DeepRecursionPerFrame)->Arg(4)->Arg(16);

void BM_SemaphoreSignalWait(benchmark::State &state) {
  StackBench b;
  oldKernel::Heap &h = *b.heap;
  initPrimitiveTable();
  initProcessPrims();
  oop listClass = h.makeClass(fmtPointers | 2), processClass = h.makeClass(fmtPointers | 4);
  oop lists = allocInOldSpace(h.arrayClass, 4 * 4, hasPtrsBit, h.nil, true);
  for (q32 i = 0; i < 4; ++i) objStoreSlot(lists, i, allocInOldSpace(listClass, 8, hasPtrsBit, h.nil, true));
  oop sched = allocInOldSpace(h.makeClass(fmtPointers | 2), 8, hasPtrsBit, h.nil, true);
  oop active = allocInOldSpace(processClass, 16, hasPtrsBit, h.nil, true);
  objStoreSlot(active, priorityX, oopFromInt(2));
  objStoreSlot(sched, processListsX, lists);
  objStoreSlot(sched, activeProcessX, active);
  h.setSlot(processorSchedulerX, sched);
  oop s = allocInOldSpace(h.semaphoreClass, 12, hasPtrsBit, h.nil, true);
  objStoreSlot(s, excessSignalsX, oopFromInt(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(callPrimitive(85, s, {}));
    benchmark::DoNotOptimize(callPrimitive(86, s, {}));
  }
}
BENCHMARK(BM_SemaphoreSignalWait);

}  // namespace
