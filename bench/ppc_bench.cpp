// Emulated PowerPC instructions per second on three loops: arithmetic, loads
// and stores, calls and returns.  items/s is instructions per second.  The
// arithmetic loop also runs as plain C++ in the same process, for the ratio
// of native to emulated speed.  Each runs interpreted (/0) and with its
// blocks translated (/1), in the same run.  BM_PpcTranslateBlock times the
// translator itself: items/s is PowerPC words translated per second.
#include "plat/lnxArena.h"
#include "plat/ppcCpu.h"
#include "plat/ppcFlush.h"
#include "plat/ppcJit.h"
#include "tran/tPpcEncode.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

void stopRun(PpcRegs &) { ppcStop(); }

struct BenchMachine {
  q32 code = 0, data = 0, stop = 0;
  BenchMachine() {
    ppcInit();
    static q32 stopPC = ppcGlueAdd(stopRun);
    stop = stopPC;
    code = arenaMapCode(65536, arenaRW);
    data = arenaMap(65536, arenaRW);
  }
  ~BenchMachine() {
    pdFlushICache(hostPtr(code), hostPtr(code + 65536 - 4));
    arenaUnmap(code, 65536);
    arenaUnmap(data, 65536);
  }
  void load(const std::vector<q32> &words, q32 at = 0) {
    memcpy(hostPtr(code + at), words.data(), words.size() * 4);
    pdFlushICache(hostPtr(code + at), hostPtr(code + at + q32(words.size()) * 4));
  }
  void run(q32 iterations) {
    ppcRegs.gpr[3] = iterations;
    ppcRegs.gpr[10] = data;
    ppcRegs.gpr[11] = 8;
    ppcRegs.pc = code;
    ppcRegs.lr = stop;
    ppcRun();
  }
};

constexpr q32 iterationsPerRun = 10'000'000;

// Interpreted or translated, by the benchmark's argument; put back after.
struct Mode {
  bool was = ppcJitEnabled();
  explicit Mode(const benchmark::State &state) {
    ppcJitSetEnabled(state.range(0) != 0);
    ppcJitSetThreshold(16);
  }
  ~Mode() { ppcJitSetEnabled(was); }
};

void runLoop(benchmark::State &state, const std::vector<q32> &loop, int perIteration,
             const std::vector<q32> &leaf = {}) {
  Mode mode(state);
  BenchMachine m;
  m.load(loop);
  if (!leaf.empty()) m.load(leaf, 0x1000);
  for (auto _ : state) m.run(iterationsPerRun);
  state.SetItemsProcessed(int64_t(state.iterations()) * iterationsPerRun * perIteration);
}

// r3 counts down; the body mixes immediate, register, rotate and record forms.
const std::vector<q32> arithmeticLoop = {
    ppcMflr(19),
    /* loop */ ppcAddic(4, 4, 1), ppcXorRc(5, 4, 6), ppcAddc(7, 7, 4), ppcSlwi(8, 7, 3),
    ppcOrRc(9, 8, 5), ppcAddicRc(3, 3, -1), ppcBc(boFalse, crEQ, -24),
    ppcMtlr(19), ppcBlr};
constexpr int arithmeticPerIteration = 7;

void BM_PpcArithmeticLoop(benchmark::State &state) {
  runLoop(state, arithmeticLoop, arithmeticPerIteration);
}
BENCHMARK(BM_PpcArithmeticLoop)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(1);

// The arithmetic loop as plain C++.  The empty asm keeps the compiler from
// replacing the loop by its final values; flags nobody reads are left out,
// as native code leaves them to the processor.
q32 nativeArithmetic(q32 n, q32 r6) {
  q32 r4 = 0, r5 = 0, r7 = 0, r9 = 0;
  for (; n != 0; n--) {
    r4 += 1;
    r5 = r4 ^ r6;
    r7 += r4;
    r9 = (r7 << 3) | r5;
    asm volatile("" : "+r"(r4), "+r"(r7), "+r"(r9));
  }
  return r9;
}

double threadSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Both versions of the arithmetic loop, timed alternately in thread CPU time:
// native and emulated instructions per second, and how many times faster
// the native loop is.
void BM_PpcArithmeticNativeRatio(benchmark::State &state) {
  Mode mode(state);
  BenchMachine m;
  m.load(arithmeticLoop);
  double native = 0, emulated = 0;
  for (auto _ : state) {
    double t0 = threadSeconds();
    benchmark::DoNotOptimize(nativeArithmetic(iterationsPerRun, 0x5A5A));
    double t1 = threadSeconds();
    m.run(iterationsPerRun);
    emulated += threadSeconds() - t1;
    native += t1 - t0;
  }
  double items = double(state.iterations()) * iterationsPerRun * arithmeticPerIteration;
  state.counters["native_per_s"] = items / native;
  state.counters["emulated_per_s"] = items / emulated;
  state.counters["native_over_emulated"] = emulated / native;
}
BENCHMARK(BM_PpcArithmeticNativeRatio)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(1);

void BM_PpcLoadStoreLoop(benchmark::State &state) {
  runLoop(state,
          {ppcMflr(19),
           /* loop */ ppcLwz(4, 0, 10), ppcAddic(4, 4, 1), ppcStw(4, 0, 10), ppcLbz(5, 4, 10),
           ppcStb(4, 5, 10), ppcLwzx(6, 10, 11), ppcAddicRc(3, 3, -1), ppcBc(boFalse, crEQ, -28),
           ppcMtlr(19), ppcBlr},
          8);
}
BENCHMARK(BM_PpcLoadStoreLoop)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(1);

// bl to a leaf at 0x1000 and back; the leaf returns with blr.
void BM_PpcCallReturnLoop(benchmark::State &state) {
  runLoop(state,
          {ppcMflr(19),
           /* loop, at 4 */ ppcBl(0x1000 - 4), ppcAddicRc(3, 3, -1), ppcBc(boFalse, crEQ, -8),
           ppcMtlr(19), ppcBlr},
          5, {ppcAddic(4, 4, 1), ppcBlr});
}
BENCHMARK(BM_PpcCallReturnLoop)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(1);

// A block shaped like a translated method's: the frame saved and set up,
// the receiver's fields loaded and tag-tested, record forms, an overflow
// test, a compare and forward branches, and the return.
const std::vector<q32> methodLikeBlock = {
    ppcMflr(0), ppcStw(0, 8, 1), ppcStw(31, -4, 1), ppcStw(30, -8, 1), ppcAddi(1, 1, -32),
    ppcLwz(4, 4, 3), ppcAndiRc(5, 4, 3), ppcBc(boFalse, crEQ, 4 * 13),
    ppcLwz(6, 8, 3), ppcLwz(7, 12, 3), ppcAddcoRc(8, 6, 7), ppcMcrxr(0), ppcBc(boTrue, crGT, 4 * 8),
    ppcStw(8, 8, 3), ppcRlwinm(9, 8, 2, 0, 29), ppcLwzx(10, 9, 3), ppcCmpw(10, 4), ppcBc(boTrue, crLT, 4 * 3),
    ppcAddi(10, 10, 4), ppcStw(10, 16, 3),
    /* both branches land here */ ppcLis(11, 0x1000), ppcOri(11, 11, 0x40), ppcLwz(12, 0, 11),
    ppcMtctr(12), ppcLbz(5, 20, 3), ppcStb(5, 21, 3), ppcSubf(6, 5, 6), ppcSrawi(7, 6, 1),
    ppcMullw(8, 7, 7), ppcXorRc(9, 8, 4),
    ppcLwz(0, 40, 1), ppcMtlr(0), ppcAddi(1, 1, 32), ppcLwz(31, -4, 1), ppcLwz(30, -8, 1), ppcBlr};

void BM_PpcTranslateBlock(benchmark::State &state) {
  bool was = ppcJitEnabled();
  ppcJitSetEnabled(true);
  BenchMachine m;
  m.load(methodLikeBlock);
  q32 end = m.code + 4 * q32(methodLikeBlock.size());
  ulonglong words = ppcJitStats().words;
  for (auto _ : state) {
    ppcJitDrop(m.code, end);
    benchmark::DoNotOptimize(ppcJitTranslate(m.code));
  }
  words = ppcJitStats().words - words;
  if (words != state.iterations() * methodLikeBlock.size()) state.SkipWithError("words left untranslated");
  state.SetItemsProcessed(int64_t(words));
  ppcJitSetEnabled(was);
}
BENCHMARK(BM_PpcTranslateBlock);

}  // namespace
