// Inlined special selectors and translated data primitives beside their
// primitive functions.  A translated counting loop (i < n, i + 1) runs on
// the processor with the sum and the comparison inline, and again with every
// special selector sent to a glue routine that calls the SmallInteger
// primitive function (reported per loop round: one + and one <).  at: and
// at:put: on an Array and a ByteString, and the create-array routine's
// inline allocation in eden, run in a processor loop of 1000 calls beside
// 1000 calls of the primitive function or of the allocator; "insns" counts
// the emulated instructions of a translated primitive's path.
#include "mman/mmAlloc.h"
#include "mman/mmIndexPrims.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "plat/lnxArena.h"
#include "plat/ppcCpu.h"
#include "plat/ppcDecoded.h"
#include "plat/ppcFlush.h"
#include "prim/prNumPrims.h"
#include "stack/primCall.h"
#include "stack/requests.h"
#include "support/nativeRuns.h"
#include "support/testHeap.h"
#include "support/testZone.h"
#include "tran/nmPrimTable.h"
#include "tran/nmServices.h"
#include "tran/nmZone.h"
#include "tran/tAlloc.h"
#include "tran/tInline.h"
#include "tran/tMain.h"
#include "tran/tPpcEncode.h"
#include "tran/tPrimAt.h"
#include "tran/tServices.h"

#include <benchmark/benchmark.h>
#include <string>
#include <vector>

namespace {

oop specialSelectors[tSpecialProcCount];
primFn1 cPrims[8];

void stopHere(PpcRegs &) { ppcStop(); }
// A send of a special selector, answered by its primitive function.
void sendToPrimitive(PpcRegs &r) {
  for (int i = 0; i < 8; i++)
    if (specialSelectors[i] == r.gpr[10]) {
      primFailed = false;
      r.gpr[14] = cPrims[i](r.gpr[14], r.gpr[15]);
      return;
    }
}

struct LoopMethod {
  FixtureHeap heap;
  q32 stack = 0;
  oop method = 0;

  LoopMethod() {
    heap.setUp(false);
    setUpTestZone();
    initPrimitiveTable();
    initArithmeticPrims();
    for (int i = 0; i < 8; i++) cPrims[i] = reinterpret_cast<primFn1>(uintptr_t(getPrimEntry(q32(i + 1))->proc));
    oop specials = heap.array(fixtureOld, 2 * tSpecialProcCount);
    for (int i = 0; i < tSpecialProcCount; i++) {
      specialSelectors[i] = heap.symbol(fixtureOld, ("+" + std::to_string(i)).c_str());  // binary, as + and < are
      objSetSlotNoCheck(specials, q32(2 * i), specialSelectors[i]);
      objSetSlotNoCheck(specials, q32(2 * i + 1), oopFromInt(1));
    }
    hostPtrTo<oop>(sysOopRegistry)[specialSelectorsX] = specials;
    ppcInit();
    stack = prepareNativeRuns(heap, ppcGlueAdd(sendToPrimitive));
    // | i | i := 0. [i < n] whileTrue: [i := i + 1]. ^i
    std::vector<q8> bytes = {0x05, 73, 77, 103, 17, 16, 162, 197, 17, 74, 160, 77, 227, 0xF5, 17, 101};
    oop cls = heap.makeClass("CompiledMethod", heap.objectClass, fmtPointers | fmtIndexable | 2);
    method = bytecodeMethod(heap, cls, bytes);
  }

  // Translates the loop with special selectors up to [maxIndex] inline.
  q32 translate(int maxIndex) {
    tsMaxIndex = maxIndex;
    q32 nm = nmTranslate(method, 0, nullptr);
    tsMaxIndex = tsInlineAllMaxIndex;
    return nm;
  }
  // Runs the loop for [n] rounds; answers its result.
  oop run(q32 nm, oopInt n) {
    static q32 stop = ppcGlueAdd(stopHere);
    runNative(nmAt(nm), stack, heap.nil, {oopFromInt(n)}, stop);
    return ppcRegs.gpr[14];
  }
};

// [insns]: the emulated instructions of one round when known (inline: the
// reloads of i and n, the fused < and its jump, the +, the back edge's stack
// check).
void countingLoop(benchmark::State &state, int maxIndex, int insns) {
  static LoopMethod loop;
  q32 nm = loop.translate(maxIndex);
  if (nm <= 3) {
    state.SkipWithError("the loop did not translate");
    return;
  }
  constexpr oopInt rounds = 1000;
  for (auto _ : state)
    if (loop.run(nm, rounds) != oopFromInt(rounds)) {
      state.SkipWithError("wrong count");
      return;
    }
  state.SetItemsProcessed(int64_t(state.iterations()) * rounds);
  if (insns) state.counters["insns"] = insns;
  nMethodDealloc(nmAt(nm));
}

void BM_InlineAddAndLess(benchmark::State &state) { countingLoop(state, tsInlineAllMaxIndex, 18); }
void BM_SentAddAndLessToCPrimitive(benchmark::State &state) { countingLoop(state, -1, 0); }
BENCHMARK(BM_InlineAddAndLess);
BENCHMARK(BM_SentAddAndLessToCPrimitive);

// ---- Data primitives ---------------------------------------------------------------

constexpr int callsPerRun = 1000;

// A processor loop that calls the code at [target] 1000 times with r14 :=
// r24, r15 := r25, r16 := r28 (counter in r23, link register kept in r27).
q32 *callLoop(q32 *p, q32 **callSite) {
  p = cgenPutW(ppcMflr(27), p);
  p = cgenPutW(ppcLi(23, callsPerRun), p);
  q32 *loop = p;
  p = tGenMove(p, 14, 24);
  p = tGenMove(p, 15, 25);
  p = tGenMove(p, 16, 28);
  *callSite = p;
  p = cgenPutW(ppcBl(0), p);
  p = cgenPutW(ppcAddicRc(23, 23, -1), p);
  p = tcbA(5, p);
  tPatchBranch(p, loop);
  p = cgenPutW(ppcMtlr(27), p);
  return tGenReturn(p);
}

struct DataPrims {
  FixtureHeap heap;
  q32 code = 0;
  oop array = 0, string = 0;
  DataPrims() {
    heap.setUp(true);
    setUpTestZone();
    initPrimitiveTable();
    initSubscriptPrims();
    ppcInit();
    code = arenaMapCode(64 * 1024, arenaRW);
    array = heap.array(fixtureOld, 100);
    string = heap.byteObj(fixtureOld, heap.byteStringClass, 100);
  }
  // Builds the loop around [gen]'s code (or calls [routine]); answers its address.
  q32 build(tPrimGen gen, q32 number, q32 routine = 0) {
    q32 *site, *start = hostPtrTo<q32>(code);
    q32 *p = callLoop(start, &site);
    q32 target = routine;
    if (gen) {
      static tPrimDef def;
      def = tpDefine(number, 1, 0, gen);
      target = lowAddr(p);
      p = gen(p, &def, true);
    }
    cgenSetW(site, ppcBl(longlong(target) - longlong(lowAddr(site))));
    ppcDropDecoded(code, code + 64 * 1024);
    pdFlushICache(start, p);
    return code;
  }
  void run(q32 at, q32 r24, q32 r25, q32 r28) {
    static q32 stop = ppcGlueAdd(stopHere);
    ppcRegs.gpr[24] = r24;
    ppcRegs.gpr[25] = r25;
    ppcRegs.gpr[28] = r28;
    ppcRegs.lr = stop;
    ppcRegs.pc = at;
    ppcRun();
  }
};
DataPrims &dataPrims() {
  static DataPrims d;
  return d;
}

// [insns]: the emulated instructions of the primitive's path (the loop adds 6).
void translatedAccess(benchmark::State &state, tPrimGen gen, q32 number, bool onString, oop value, int insns) {
  DataPrims &d = dataPrims();
  q32 loop = d.build(gen, number);
  oop rcvr = onString ? d.string : d.array;
  for (auto _ : state) d.run(loop, rcvr, oopFromInt(50), value);
  if (ppcRegs.gpr[14] == 0) state.SkipWithError("no answer");
  state.SetItemsProcessed(int64_t(state.iterations()) * callsPerRun);
  state.counters["insns"] = insns;
}
void functionAccess(benchmark::State &state, q32 number, bool onString, oop value) {
  DataPrims &d = dataPrims();
  oop rcvr = onString ? d.string : d.array;
  q32 fn = getPrimEntry(number)->proc;
  for (auto _ : state)
    for (int i = 0; i < callsPerRun; i++) {
      oop answer = number == 61 ? reinterpret_cast<primFn2>(uintptr_t(fn))(rcvr, oopFromInt(50), value)
                                : reinterpret_cast<primFn1>(uintptr_t(fn))(rcvr, oopFromInt(50));
      benchmark::DoNotOptimize(answer);
    }
  state.SetItemsProcessed(int64_t(state.iterations()) * callsPerRun);
}

void BM_TranslatedAtArray(benchmark::State &s) { translatedAccess(s, tpAt, 60, false, 0, 26); }
void BM_FunctionAtArray(benchmark::State &s) { functionAccess(s, 60, false, 0); }
void BM_TranslatedAtPutArray(benchmark::State &s) { translatedAccess(s, tpAtPut, 61, false, oopFromInt(7), 33); }
void BM_FunctionAtPutArray(benchmark::State &s) { functionAccess(s, 61, false, oopFromInt(7)); }
void BM_TranslatedAtByteString(benchmark::State &s) { translatedAccess(s, tpAt, 60, true, 0, 20); }
void BM_FunctionAtByteString(benchmark::State &s) { functionAccess(s, 60, true, 0); }
void BM_TranslatedAtPutByteString(benchmark::State &s) { translatedAccess(s, tpAtPut, 61, true, oopFromInt(7), 24); }
void BM_FunctionAtPutByteString(benchmark::State &s) { functionAccess(s, 61, true, oopFromInt(7)); }
BENCHMARK(BM_TranslatedAtArray);
BENCHMARK(BM_FunctionAtArray);
BENCHMARK(BM_TranslatedAtPutArray);
BENCHMARK(BM_FunctionAtPutArray);
BENCHMARK(BM_TranslatedAtByteString);
BENCHMARK(BM_FunctionAtByteString);
BENCHMARK(BM_TranslatedAtPutByteString);
BENCHMARK(BM_FunctionAtPutByteString);

// new: of 3 elements: the create-array routine against the allocator.
void BM_InlineCreateArray3(benchmark::State &state) {
  DataPrims &d = dataPrims();
  static q32 routine = [] {
    generatingRuntimeRoutines = true;
    q32 r = tGenerate(trCreateArray, "create array");
    generatingRuntimeRoutines = false;
    return r;
  }();
  q32 loop = d.build(nullptr, 0, routine);
  q32 start = eden.firstFreeSlot;
  for (auto _ : state) {
    eden.firstFreeSlot = start;
    d.run(loop, sysOop(arrayClassX), 12, 0);
  }
  if (eden.firstFreeSlot != start + callsPerRun * 24) state.SkipWithError("not allocated inline");
  eden.firstFreeSlot = start;
  state.SetItemsProcessed(int64_t(state.iterations()) * callsPerRun);
}
void BM_AllocatorArray3(benchmark::State &state) {
  DataPrims &d = dataPrims();
  q32 start = eden.firstFreeSlot;
  for (auto _ : state) {
    eden.firstFreeSlot = start;
    for (int i = 0; i < callsPerRun; i++)
      benchmark::DoNotOptimize(allocSmallObjInline(sysOop(arrayClassX), 12, hasPtrsBit, d.heap.nil));
  }
  eden.firstFreeSlot = start;
  state.SetItemsProcessed(int64_t(state.iterations()) * callsPerRun);
}
BENCHMARK(BM_InlineCreateArray3);
BENCHMARK(BM_AllocatorArray3);

}  // namespace
