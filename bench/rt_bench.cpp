// The run time's costs: a non-local return from a block through five frames
// to its home's sender, and perform: of a unary selector through the
// primitive glue into the target's entry and back.  The heap is the tests'
// kernel on the real spaces, rebuilt (outside the timing) whenever eden
// runs low.  items/s is operations per second; the "insns" counter is the
// emulated instructions of native code per operation (the run time itself
// is C++).
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "stack/contexts.h"
#include "stack/frames.h"
#include "stack/glue.h"
#include "stack/primCall.h"
#include "stack/stackZone.h"
#include "support/frameBuilder.h"
#include "support/runtimeSends.h"
#include "support/testHeap.h"
#include "support/testZone.h"
#include "tran/nmPrimTable.h"
#include "tran/tPpcEncode.h"

#include <benchmark/benchmark.h>
#include <memory>

namespace {

constexpr int reachedHome = 5;

struct RtBench {
  std::unique_ptr<FixtureHeap> heap;
  stackS *page = nullptr;
  RtBench() { build(); }
  ~RtBench() { tearDown(); }
  void build() {
    heap = std::make_unique<FixtureHeap>();
    heap->setUp(true);
    initPrimitiveTable();
    setUpTestZone();
    initGlue();
    initEvaluationPrimitives();
    setUpTestStackZone(4);
    page = stackAlloc(false);
    q32 slot;
    markStack(&slot);
  }
  void tearDown() {
    stackReInit();
    heap->tearDown();
  }
  bool edenLow() const { return eden.boundary - eden.firstFreeSlot < 4096; }
};

// A home method calls three methods, the last of which evaluates a block
// of the home; the block's ^ returns to the home's sender, cutting all five
// frames.  One hybrid context (the home's) is made per return.
struct ReturnScene {
  RtBench &b;
  FrameBuilder fb;
  nMethod *home, *middle, *blockMethod;
  oop closure;
  q32 homeReturn, blockReturnPc, baseFp, baseSp, baseLow, baseContinuation;

  explicit ReturnScene(RtBench &bench) : b(bench) {
    FixtureHeap &h = *b.heap;
    oop blockClass = h.makeClass("BlockClosure", h.objectClass, fmtPointers | 3);
    objSetSlotNoCheck(h.registry, blockClosureClassX, blockClass);
    home = testNMethod(h.array(fixtureOld, 2), 0, 8);
    middle = testNMethod(h.array(fixtureOld, 2), 1, 8);
    blockMethod = testNMethod(h.array(fixtureOld, 2), 0, 8, true);
    closure = h.ptrObj(fixtureOld, blockClass, 3);
    homeReturn = zoneStopper(reachedHome);
    blockReturnPc = zoneStopper(1);
    fb.start(b.page);
    fb.pushFrame(testNMethod(h.array(fixtureOld, 2), 0, 8), oopFromInt(1), {}, {h.nil});
    baseFp = b.page->fp, baseSp = b.page->sp, baseLow = fb.low;
    baseContinuation = *frameWord(baseSp, 0);
  }
  void layFrames() {
    b.page->fp = baseFp, b.page->sp = baseSp, fb.low = baseLow;
    *frameWord(baseSp, 0) = baseContinuation;
    q32 homeFp = fb.pushFrame(home, oopFromInt(2), {}, {});
    *frameWord(homeFp, 4) = homeReturn;
    for (int i = 0; i < 3; ++i) fb.pushFrame(middle, oopFromInt(3), {oopFromInt(4)}, {});
    objStoreSlot(closure, 1, contextOfFrame(homeFp));
    fb.pushFrame(blockMethod, closure, {}, {});
  }
  void returnFromBlock() { runGlueFrom(glue_rtMethodReturn, blockReturnPc, {{14, oopFromInt(42)}, {15, 1}}); }
};

// Rebuilds the heap and the scene, outside the timing, when eden runs low.
void renewWhenEdenIsLow(benchmark::State &state, RtBench &b, std::unique_ptr<ReturnScene> &scene) {
  if (!b.edenLow()) return;
  state.PauseTiming();
  scene.reset();
  b.tearDown();
  b.build();
  scene = std::make_unique<ReturnScene>(b);
  state.ResumeTiming();
}

// Lays the frames and, when [returning], returns from the block.
void returnScene(benchmark::State &state, bool returning) {
  RtBench b;
  auto scene = std::make_unique<ReturnScene>(b);
  for (auto _ : state) {
    renewWhenEdenIsLow(state, b, scene);
    scene->layFrames();
    if (!returning) continue;
    scene->returnFromBlock();
    if (ppcRegs.gpr[3] != q32(reachedHome)) state.SkipWithError("the return did not reach the home's sender");
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  if (returning) state.counters["insns"] = 5;  // the code at the home's return pc
}
void BM_NonLocalReturnThroughFiveFrames(benchmark::State &state) { returnScene(state, true); }
BENCHMARK(BM_NonLocalReturnThroughFiveFrames);
// The frames laid without the return: the benchmark's own part of the
// figure above.
void BM_LayFiveFramesOnly(benchmark::State &state) { returnScene(state, false); }
BENCHMARK(BM_LayFiveFramesOnly);

constexpr q32 performsPerRun = 100'000;

// Native code: a loop of r25 sends of perform: #bench to an instance of a
// class whose method for #bench returns at once.
void BM_PerformUnary(benchmark::State &state) {
  RtBench b;
  FixtureHeap &h = *b.heap;
  RuntimeSends sends{h};
  sends.setRegistry(arrayClassX, h.arrayClass);
  oop selector = sends.sel("bench"), method = sends.method(0);
  oop cls = sends.classWith(h.objectClass, {{selector, method}});
  q32 nm = sends.nativeMethod(method, selector, 0);
  q32 *p = hostPtrTo<q32>(nm + nMethodGlueEntry), *target = p;
  p = cgenPutW(ppcLwz(19, 0, 18), p);  // pop the return pc and return
  p = cgenPutW(ppcAddi(18, 18, 4), p);
  p = cgenPutW(ppcMtlr(19), p);
  p = cgenPutW(ppcBlr, p);
  pdFlushICache(target, p);
  int insns = int(p - target);
  oop receiver = h.ptrObj(fixtureOld, cls, 0);

  q32 code = nmAddr(nMethodAlloc(1024)) + 64;
  q32 *perform = hostPtrTo<q32>(code + 0x200);
  p = perform;
  p = cgenPutW(ppcMflr(9), p);
  p = tGenLoadPair(p, 20, getPrimEntry(511)->proc);
  p = tGenCallAbs(p, PrimGlueTable[1]);
  insns += int(p - perform);
  p = cgenPutW(ppcLi(3, 7), p);  // the failure address: stop
  p = tGenJumpAbs(p, ppcTestStopPC());
  pdFlushICache(perform, p);
  q32 *top = hostPtrTo<q32>(code);
  p = top;
  p = tGenLoadPair(p, 14, receiver);
  p = tGenLoadPair(p, 15, selector);
  p = tGenCallAbs(p, code + 0x200);
  p = cgenPutW(ppcAddicRc(25, 25, -1), p);
  p = cgenPutW(ppcBc(4, 2, 4 * (top - p)), p);  // bne top
  insns += int(p - top);
  p = cgenPutW(ppcLi(3, 1), p);
  p = tGenJumpAbs(p, ppcTestStopPC());
  pdFlushICache(top, p);

  for (auto _ : state) {
    ppcRegs = {};
    ppcRegs.gpr[25] = performsPerRun;
    ppcRegs.gpr[17] = b.page->sp - 16;
    ppcRegs.gpr[18] = b.page->sp - 64;
    ppcRegs.gpr[31] = q32(uintptr_t(&currentStack));
    ppcRegs.pc = code;
    ppcRun();
    if (ppcRegs.gpr[3] != 1) state.SkipWithError("perform did not reach its target");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * performsPerRun);
  state.counters["insns"] = insns;
}
BENCHMARK(BM_PerformUnary);

}  // namespace
