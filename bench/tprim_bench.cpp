// Translated primitives on the processor beside the primitive functions
// they stand in for: SmallInteger + and <, and new and new: allocating in
// eden.  The native loop calls the primitive's code r25 times; items/s is
// calls per second and "insns" the emulated instructions of the
// primitive's path (the loop adds 4).  The functions are called directly,
// as the fallback call reaches them.  Eden is emptied after every round of
// calls, so every allocation takes the inline path (a fallback call ends the
// benchmark with an error).
#include "mman/mmAlloc.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "plat/lnxArena.h"
#include "plat/ppcCpu.h"
#include "plat/ppcFlush.h"
#include "prim/prNumPrims.h"
#include "support/testHeap.h"
#include "support/testZone.h"
#include "tran/nmLookup.h"
#include "tran/tAux.h"
#include "tran/tCgen.h"
#include "tran/tMain.h"
#include "tran/tPrim.h"
#include <benchmark/benchmark.h>

namespace {

constexpr q32 callsPerRun = 100'000;
void stopRun(PpcRegs &) { ppcStop(); }
bool fellBack;
void fallbackCalled(PpcRegs &) {
  fellBack = true;
  ppcStop();
}

struct TPrimBench {
  q32 code = 0;
  bool ok = false;
  q32 emptyEden = 0;
  TPrimBench() {
    SpaceHeapConfig c;
    c.kernel = true;
    c.permSlots = 8192;
    c.edenSlots = 1u << 21;   // a round of 100 000 new: 10
    if (!spaceHeapCreate(c)) return;
    setUpTestZone();
    initPrimitiveTable();
    initArithmeticPrims();
    initAllocationPrims();
    emptyEden = eden.firstFreeSlot;
    ppcInit();
    code = arenaMap(1 << 16, arenaRWX);
    tNil = spaceKernel.nil;
    tTrue = spaceKernel.trueObj;
    tFalse = spaceKernel.falseObj;
    generatingRuntimeRoutines = false;
    ok = true;
  }
  ~TPrimBench() {
    ppcDropDecoded(code, code + (1 << 16));
    arenaUnmap(code, 1 << 16);
    spaceHeapDestroy();
  }
  // The loop at 0 (r14 and r15 set afresh each round), the primitive at 1 KB.
  void build(tPrimDef *table, q32 number, oop rcvr, oop arg) {
    static q32 stop = ppcGlueAdd(stopRun);
    tPrimDef *def = table;
    while (tpPrimIndex(*def) != number) def++;
    if (def->cProc == 0) def->cProc = getPrimEntry(number)->proc;
    static q32 fallbackGlue = ppcGlueAdd(fallbackCalled);
    def->cGlue = fallbackGlue;
    q32 *prim = hostPtrTo<q32>(code + 1024);
    startNMethod = code + 1024;
    q32 *end = tpGenerator(*def)(prim, def, true);
    q32 *p = hostPtrTo<q32>(code);
    q32 *loop = p;
    p = tGenLoadPair(p, 14, rcvr);
    p = tGenLoadPair(p, 15, arg);
    p = tGenBl(p, prim);
    p = cgenPutW(ppcAddicRc(25, 25, -1), p);
    p = cgenPutW(ppcBc(4, 2, (loop - p) * 4), p);   // bne loop
    p = tGenJumpAbs(p, stop);
    pdFlushICache(hostPtr(code), end);
  }
  void run() {
    ppcRegs.gpr[25] = callsPerRun;
    ppcRegs.pc = code;
    fellBack = false;
    ppcRun();
    eden.firstFreeSlot = emptyEden;
  }
  // A class of [format] in perm space, laid out as the kernel's are.
  static oop permClass(q32 format) {
    oop c = spaceHeapPermObj(spaceKernel.objectClass, 12, true, spaceKernel.nil);
    objSetSlotNoCheck(c, 0, spaceKernel.objectClass);
    objSetSlotNoCheck(c, 2, oopFromInt(oopInt(format)));
    return c;
  }
};

void report(benchmark::State &state, int insns) {
  state.SetItemsProcessed(int64_t(state.iterations()) * callsPerRun);
  state.counters["insns"] = insns;
}

void translated(benchmark::State &state, q32 number, int insns) {
  TPrimBench b;
  if (!b.ok) return state.SkipWithError("no heap");
  b.build(txArithPrimDefs, number, oopFromInt(1234), oopFromInt(5678));
  for (auto _ : state) b.run();
  report(state, insns);
}

// new of a class of two named variables, new: 10 of Array.
struct NewCase {
  q32 number;
  bool indexed;
};
oop newReceiver(const NewCase &c) {
  return c.indexed ? spaceKernel.arrayClass : TPrimBench::permClass(fmtPointers | 2);
}
constexpr oop newArgument = oopFromInt(10);

void translatedNew(benchmark::State &state, NewCase c, int insns) {
  TPrimBench b;
  if (!b.ok) return state.SkipWithError("no heap");
  b.build(txMemPrimDefs, c.number, newReceiver(c), newArgument);
  for (auto _ : state) {
    b.run();
    if (fellBack) return state.SkipWithError("the inline allocation fell back");
  }
  report(state, insns);
}

void functionNew(benchmark::State &state, NewCase c) {
  TPrimBench b;
  if (!b.ok) return state.SkipWithError("no heap");
  oop cls = newReceiver(c);
  q32 proc = getPrimEntry(c.number)->proc;
  for (auto _ : state) {
    for (q32 i = 0; i < callsPerRun; i++) {
      oop o = c.indexed ? reinterpret_cast<primFn1>(uintptr_t(proc))(cls, newArgument)
                        : reinterpret_cast<primFn0>(uintptr_t(proc))(cls);
      benchmark::DoNotOptimize(o);
    }
    eden.firstFreeSlot = b.emptyEden;
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * callsPerRun);
}

void function(benchmark::State &state, q32 number) {
  TPrimBench b;
  if (!b.ok) return state.SkipWithError("no heap");
  auto fn = reinterpret_cast<primFn1>(uintptr_t(getPrimEntry(number)->proc));
  for (auto _ : state)
    for (q32 i = 0; i < callsPerRun; i++) benchmark::DoNotOptimize(fn(oopFromInt(1234), oopFromInt(5678)));
  state.SetItemsProcessed(int64_t(state.iterations()) * callsPerRun);
}

void BM_TranslatedSmallIntegerPlus(benchmark::State &state) { translated(state, 1, 8); }
void BM_FunctionSmallIntegerPlus(benchmark::State &state) { function(state, 1); }
void BM_TranslatedSmallIntegerLess(benchmark::State &state) { translated(state, 3, 7); }
void BM_FunctionSmallIntegerLess(benchmark::State &state) { function(state, 3); }
BENCHMARK(BM_TranslatedSmallIntegerPlus);
BENCHMARK(BM_FunctionSmallIntegerPlus);
BENCHMARK(BM_TranslatedSmallIntegerLess);
BENCHMARK(BM_FunctionSmallIntegerLess);
BENCHMARK_CAPTURE(translatedNew, new, NewCase{70, false}, 44);
BENCHMARK_CAPTURE(functionNew, new, NewCase{70, false});
BENCHMARK_CAPTURE(translatedNew, newColon10, NewCase{71, true}, 71);
BENCHMARK_CAPTURE(functionNew, newColon10, NewCase{71, true});

}  // namespace
