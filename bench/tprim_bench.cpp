// Translated primitives on the processor beside the primitive functions
// they stand in for: SmallInteger + and <, new and new: allocating in eden,
// and value and value: of a block.  The native loop calls the primitive's code r25 times; items/s is
// calls per second and "insns" the emulated instructions of the
// primitive's path (the loop adds 4).  The functions are called directly,
// as the fallback call reaches them.  Eden is emptied after every round of
// calls, so every allocation takes the inline path (a fallback call ends the
// benchmark with an error).
#include "mman/mmAlloc.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "plat/lnxArena.h"
#include "plat/ppcCpu.h"
#include "plat/ppcDecoded.h"
#include "plat/ppcFlush.h"
#include "prim/prNumPrims.h"
#include "stack/glue.h"
#include "stack/primCall.h"
#include "stack/stackZone.h"
#include "support/runtimeSends.h"
#include "support/testHeap.h"
#include "support/testZone.h"
#include "tran/nmLookup.h"
#include "tran/tAux.h"
#include "tran/tCgen.h"
#include "tran/tMain.h"
#include "tran/tPrim.h"
#include "mman/mmObjPrims.h"
#include "mman/mmAllocPrims.h"
#include "tran/tPrimArith.h"
#include "tran/tPrimControl.h"
#include "tran/tPrimMem.h"
#include <benchmark/benchmark.h>

namespace {

constexpr q32 callsPerRun = 100'000;
void stopRun(PpcRegs &) { ppcStop(); }
bool fellBack;
void fallbackCalled(PpcRegs &) {
  fellBack = true;
  ppcStop();
}

// The loop at [code] (r14 and r15 set afresh each round) calling primitive
// [number] of [table], emitted 1 KB further on, as a method of [mclass]
// makes it (0: of no class whose instances' fields the engine trusts).  The
// fallback call ends the run with fellBack set.
void buildLoop(q32 code, tPrimDef *table, q32 number, oop rcvr, oop arg, oop mclass = 0) {
  static q32 stop = ppcGlueAdd(stopRun);
  static q32 fallbackGlue = ppcGlueAdd(fallbackCalled);
  tPrimDef *def = table;
  while (tpPrimIndex(*def) != number) def++;
  if (def->cProc == 0) def->cProc = getPrimEntry(number)->proc;
  def->cGlue = fallbackGlue;
  q32 *prim = hostPtrTo<q32>(code + 1024);
  startNMethod = code + 1024;
  tVInfo.mclass = mclass;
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

void runLoop(q32 code) {
  ppcRegs.gpr[25] = callsPerRun;
  ppcRegs.pc = code;
  fellBack = false;
  ppcRun();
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
    code = arenaMapCode(1 << 16, arenaRW);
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
  void build(tPrimDef *table, q32 number, oop rcvr, oop arg, oop mclass = 0) {
    buildLoop(code, table, number, rcvr, arg, mclass);
  }
  void run() {
    runLoop(code);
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
  // new and new: are methods of a metaclass, run on classes.
  b.build(txMemPrimDefs, c.number, newReceiver(c), newArgument, objClassTag(spaceKernel.arrayClass));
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

// ---- value and value: ------------------------------------------------------------------
// The translated primitive jumps straight into the block's native method
// when the block table holds it; the primitive function gets there through
// the primitive glue, the function and the re-entry into native code.  The
// translated form runs in the native loop (the stand-in block returns at
// once); the function's path is timed from a call out of C, the way a
// method's prologue calls it, to the block's glue entry, where the stand-in
// stops the run: one run of the processor per call.
namespace {

struct ValueBench {
  FixtureHeap heap;
  RuntimeSends sends{heap};
  stackS *page = nullptr;
  q32 pageFp = 0, callerSp = 0, returnPc = 0, code = 0;
  bool ok = false;

  ValueBench() {
    heap.setUp(true);
    if (!heap.onSpaces || !heap.nil) return;
    setUpTestZone();
    initPrimitiveTable();
    initObjectPrims();
    initAllocationPrims();
    if (!initGlue()) return;
    setUpTestStackZone(4);
    page = stackAlloc(false);
    q32 slot;
    markStack(&slot);
    page->fp = page->sp - 16;
    pageFp = page->fp;
    callerSp = page->fp - 64;
    returnPc = nmAddr(nMethodAlloc(64)) + 32;
    initEvaluationPrimitives();
    // The translator inlines value only for a method of the engine's block class.
    hostPtrTo<oop>(sysOopRegistry)[blockClosureClassX] = heap.blockClosureClass;
    generatingRuntimeRoutines = false;
    code = arenaMapCode(1 << 16, arenaRW);
    ok = code != 0;
  }
  ~ValueBench() {
    if (code) {
      ppcDropDecoded(code, code + (1 << 16));
      arenaUnmap(code, 1 << 16);
    }
    clearAllRequests();
    stackReInit();
    heap.tearDown();
  }

  // A closure whose block method of [numArgs] has a stand-in native method:
  // its glue entry stops the run, and with [returns] its block entry (where
  // the translated primitive jumps) returns at once.
  oop block(int numArgs, bool returns) {
    oop m = heap.array(fixtureOld, 2);
    objSetSlotNoCheck(m, 0, oopFromInt(oopInt(q32(numArgs) << 2 | 0x20)));
    q32 nm = sends.nativeMethod(m, heap.nil, numArgs, true);
    if (returns) {
      q32 *entry = hostPtrTo<q32>(nm + nMethodBlockEntry);
      cgenPutW(ppcBlr, entry);
      pdFlushICache(entry, entry + 1);
    }
    oop closure = heap.ptrObj(fixtureOld, heap.blockClosureClass, 3);  // only a block's value runs it
    objSetSlotNoCheck(closure, 0, m);
    return closure;
  }

  void buildTranslated(q32 number, oop closure, oop arg) {
    buildLoop(code, txControlPrimDefs, number, closure, arg, heap.blockClosureClass);
  }

  // One call of primitive [number]'s function through its glue, as a
  // method's prologue makes it; answers whether the block was entered.
  bool callFunction(q32 number, oop closure, oop arg, int numArgs) {
    page->fp = pageFp;
    ppcRegs = {};
    ppcRegs.gpr[14] = closure;
    ppcRegs.gpr[15] = arg;
    ppcRegs.gpr[13] = q32(numArgs);
    ppcRegs.gpr[9] = returnPc;
    ppcRegs.gpr[20] = getPrimEntry(number)->proc;
    ppcRegs.gpr[17] = page->fp;
    ppcRegs.gpr[18] = callerSp;
    ppcRegs.gpr[31] = q32(uintptr_t(&currentStack));
    ppcRegs.pc = PrimGlueTable[numArgs];
    ppcRegs.lr = ppcTestStopPC();
    page->primRcvr = 0;
    ppcRun();
    return ppcRegs.gpr[3] == 9;
  }
};

constexpr oop valueArgument = oopFromInt(77);

void translatedValue(benchmark::State &state, int numArgs, int insns) {
  ValueBench b;
  if (!b.ok) return state.SkipWithError("no heap, glue or stack zone");
  b.buildTranslated(501 + q32(numArgs), b.block(numArgs, true), valueArgument);
  for (auto _ : state) {
    runLoop(b.code);
    if (fellBack) return state.SkipWithError("the block was not found in line");
  }
  report(state, insns);
}

void functionValue(benchmark::State &state, int numArgs) {
  ValueBench b;
  if (!b.ok) return state.SkipWithError("no heap, glue or stack zone");
  oop closure = b.block(numArgs, false);
  for (auto _ : state)
    if (!b.callFunction(501 + q32(numArgs), closure, valueArgument, numArgs))
      return state.SkipWithError("the function did not enter the block");
  state.SetItemsProcessed(int64_t(state.iterations()));
}

}  // namespace

// The translated path: 16 instructions to the block's entry, 1 there.
BENCHMARK_CAPTURE(translatedValue, value, 0, 17);
BENCHMARK_CAPTURE(functionValue, value, 0);
BENCHMARK_CAPTURE(translatedValue, valueColon, 1, 17);
BENCHMARK_CAPTURE(functionValue, valueColon, 1);
