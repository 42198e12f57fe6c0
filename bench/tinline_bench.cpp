// Inlined special selectors beside their primitive functions: a translated
// counting loop (i < n, i + 1) runs on the processor with the sum and the
// comparison inline, and again with every special selector sent to a glue
// routine that calls the SmallInteger primitive function.  Reported per
// loop round (one + and one <).
#include "mman/mmRegistry.h"
#include "plat/lnxArena.h"
#include "plat/ppcCpu.h"
#include "plat/ppcFlush.h"
#include "prim/prNumPrims.h"
#include "stack/primCall.h"
#include "stack/requests.h"
#include "support/testHeap.h"
#include "support/testZone.h"
#include "tran/nmPrimTable.h"
#include "tran/nmServices.h"
#include "tran/nmZone.h"
#include "tran/tInline.h"
#include "tran/tMain.h"
#include "tran/tPpcEncode.h"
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
      specialSelectors[i] = heap.string(fixtureOld, ("special" + std::to_string(i)).c_str());
      objSetSlotNoCheck(specials, q32(2 * i), specialSelectors[i]);
      objSetSlotNoCheck(specials, q32(2 * i + 1), oopFromInt(1));
    }
    hostPtrTo<oop>(sysOopRegistry)[specialSelectorsX] = specials;
    ppcInit();
    q32 thunk = nMethodPermAlloc(16);
    q32 *end = tGenJumpAbs(hostPtrTo<q32>(thunk), ppcGlueAdd(sendToPrimitive));
    pdFlushICache(hostPtrTo<q32>(thunk), end);
    for (int i = 0; i < sendTableSize; ++i) SendTable[i] = thunk;
    seStackLimit = {9, lowAddr(&globalStackLimit)};
    nMethodPrimitiveJumpSize = 8;
    stack = heap.obj(fixtureOld, heap.byteArrayClass, 4096, false, 0);
    // | i | i := 0. [i < n] whileTrue: [i := i + 1]. ^i
    std::vector<q8> bytes = {0x05, 73, 77, 103, 17, 16, 162, 197, 17, 74, 160, 77, 227, 0xF5, 17, 101};
    oop b = heap.byteObj(fixtureOld, heap.byteArrayClass, q32(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), objBytePtr(b));
    oop cls = heap.makeClass("CompiledMethod", heap.objectClass, fmtPointers | fmtIndexable | 2);
    method = heap.ptrObj(fixtureOld, cls, 2);
    objSetSlotNoCheck(method, 0, b);
    objSetSlotNoCheck(method, 1, heap.objectClass);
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
    globalStackLimit = 0;
    PpcRegs &r = ppcRegs;
    r = PpcRegs{};
    q32 sp = objDataPtr(stack) + 2048;
    r.gpr[14] = heap.nil;
    r.gpr[15] = oopFromInt(n);
    r.gpr[17] = sp + 64;
    r.gpr[18] = sp;
    r.lr = stop;
    r.pc = nmAddr(nmAt(nm)) + nMethodEntryNoCheck;
    ppcRun();
    return r.gpr[14];
  }
};

void countingLoop(benchmark::State &state, int maxIndex) {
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
  nMethodDealloc(nmAt(nm));
}

void BM_InlineAddAndLess(benchmark::State &state) { countingLoop(state, tsInlineAllMaxIndex); }
void BM_SentAddAndLessToCPrimitive(benchmark::State &state) { countingLoop(state, -1); }
BENCHMARK(BM_InlineAddAndLess);
BENCHMARK(BM_SentAddAndLessToCPrimitive);

}  // namespace
