// Translated primitives on the processor beside the primitive functions
// they stand in for: SmallInteger + and <, and value of a block whose
// native method is in the block table.  The native loop calls the
// primitive's code r25 times; items/s is calls per second and "insns" the
// emulated instructions of the primitive's path (the loop adds 4).  The
// functions are called directly, as the fallback call reaches them.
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

struct TPrimBench {
  q32 code = 0;
  bool ok = false;
  TPrimBench() {
    SpaceHeapConfig c;
    c.kernel = true;
    c.permSlots = 8192;
    if (!spaceHeapCreate(c)) return;
    setUpTestZone();
    initPrimitiveTable();
    initArithmeticPrims();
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
    ppcRun();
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

}  // namespace
