// The glue's costs: a round trip from native code through a run-time stub
// into C and back, a frameless primitive call that succeeds and one that
// fails into its fallback code, and a request post with its serving.
// items/s is operations per second; the "insns" counter is the emulated
// instructions of native code per operation (the glue itself is C++).
#include "mman/mmObj.h"
#include "plat/lnxArena.h"
#include "plat/ppcCpu.h"
#include "plat/ppcFlush.h"
#include "stack/glue.h"
#include "stack/primCall.h"
#include "stack/requests.h"
#include "stack/stackZone.h"
#include "support/testZone.h"
#include "tran/nmZone.h"
#include "tran/tPpcEncode.h"

#include <benchmark/benchmark.h>

namespace {

void stopRun(PpcRegs &) { ppcStop(); }
q32 nothing(const PpcRegs &) { return 0; }
oop answerReceiver(oop rcvr, oop) { return rcvr; }
oop failOne(oop, oop) { return failPrimitive(oopFromInt(-1), 1, __FILE__, __LINE__); }

constexpr q32 callsPerRun = 100'000;

// Native code in the zone on a current stack page: a loop of r25 calls of
// [target], each through the absolute call sequence; [fallback] words are
// placed where a primitive method's failure address returns to the loop.
struct GlueBench {
  q32 code, stopPC;
  stackS *page;
  GlueBench() {
    initGlue();
    static q32 stop = ppcGlueAdd(stopRun);
    stopPC = stop;
    setUpTestZone();
    setUpTestStackZone(2);
    page = stackAlloc(false);
    code = nmAddr(nMethodAlloc(1024)) + 64;
  }
  q32 *at(q32 offset) { return hostPtrTo<q32>(code + offset); }
  // The loop at 0: call [target]; count down r25; stop.
  void loop(q32 target) {
    q32 *p = at(0);
    q32 *top = p;
    p = tGenCallAbs(p, target);
    p = cgenPutW(ppcAddicRc(25, 25, -1), p);
    p = cgenPutW(ppcBc(4, 2, 4 * (top - p)), p);  // bne top
    p = tGenJumpAbs(p, stopPC);
    pdFlushICache(at(0), p);
  }
  // A primitive method at 0x200 calling [fn] through rtPrimGlue1; its
  // failure address pops r9 and returns to the caller.
  q32 primMethod(q32 fn) {
    q32 *p = at(0x200);
    p = cgenPutW(ppcMflr(9), p);
    p = tGenLoadPair(p, 20, fn);
    p = tGenCallAbs(p, PrimGlueTable[1]);
    p = cgenPutW(ppcLwz(19, 0, 18), p);
    p = cgenPutW(ppcAddi(18, 18, 4), p);
    p = cgenPutW(ppcMtlr(19), p);
    p = cgenPutW(ppcBlr, p);
    pdFlushICache(at(0x200), p);
    return code + 0x200;
  }
  void run() {
    ppcRegs.gpr[25] = callsPerRun;
    ppcRegs.gpr[14] = oopFromInt(1);
    ppcRegs.gpr[15] = oopFromInt(2);
    ppcRegs.gpr[17] = page->sp - 16;
    ppcRegs.gpr[18] = page->sp - 64;
    ppcRegs.gpr[31] = q32(uintptr_t(&currentStack));
    ppcRegs.pc = code;
    ppcRegs.lr = stopPC;
    ppcRun();
  }
};

void report(benchmark::State &state, int insnsPerCall) {
  state.SetItemsProcessed(int64_t(state.iterations()) * callsPerRun);
  state.counters["insns"] = insnsPerCall;
}

void BM_GlueRoundTrip(benchmark::State &state) {
  GlueBench b;
  GlueRuntimeCall old = setGlueRuntimeCall(glue_rtEndLoop, nothing);
  b.loop(glueAddress(glue_rtEndLoop));
  for (auto _ : state) b.run();
  setGlueRuntimeCall(glue_rtEndLoop, old);
  report(state, 6);
}
BENCHMARK(BM_GlueRoundTrip);

void primitiveCall(benchmark::State &state, q32 fn, int insns) {
  GlueBench b;
  b.loop(b.primMethod(fn));
  for (auto _ : state) b.run();
  report(state, insns);
}
void BM_PrimitiveSuccess(benchmark::State &state) {
  primitiveCall(state, q32(uintptr_t(answerReceiver)), 6 + 7);
}
void BM_PrimitiveFailure(benchmark::State &state) { primitiveCall(state, q32(uintptr_t(failOne)), 6 + 11); }
BENCHMARK(BM_PrimitiveSuccess);
BENCHMARK(BM_PrimitiveFailure);

void BM_RequestPostAndServe(benchmark::State &state) {
  setUpTestStackZone(2);
  stackAlloc(false);
  RequestServer old = requestServer(TimerRequest);
  setRequestServer(TimerRequest, [] {});
  for (auto _ : state) {
    setRequest(TimerRequest);
    handleRequests();
  }
  setRequestServer(TimerRequest, old);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RequestPostAndServe);

}  // namespace
