// Threaded call-outs at the worker pool: a round trip of an empty C call
// handed to a worker and taken back (the hand-over, the worker's wake-up
// and its report) beside the same call made directly, and the throughput of
// 8 calls handed to 8 workers at once.  The Smalltalk side (the process's
// wait and the service request) is not in these figures.
#include "ext/exThreadPool.h"

#include <benchmark/benchmark.h>
#include <sched.h>
#include <vector>

namespace {

__attribute__((noinline)) void emptyCall(CallBuffer *) { benchmark::ClobberMemory(); }

std::vector<ThreadInfo *> startWorkers(int n) {
  resetThreadPool();
  initThreadPool();
  threadServicePost = nullptr;
  threadInnerCall = emptyCall;
  threadCallRelease = nullptr;
  threadTablesGrow = [](int size) {
    threadPool.oopTableSize = size;
    return true;
  };
  std::vector<ThreadInfo *> ts;
  lockThreadList();
  for (int i = 0; i < n; ++i) {
    int32_t code = 0;
    if (ThreadInfo *t = NewIOThread(freelance, &code)) ts.push_back(t);
  }
  unlockThreadList();
  return ts;
}

void stopWorkers() {
  resetThreadPool();
  threadPool.initialized = false;
  threadInnerCall = nullptr;
  threadTablesGrow = nullptr;
}

// What the service routine does with a delivered result.
void takeBack(ThreadInfo *t) {
  while (t->state != tsReturning) sched_yield();
  t->callOutCount -= 1;
  t->state = tsQuiescent;
}

void BM_ThreadedRoundTrip(benchmark::State &state) {
  std::vector<ThreadInfo *> ts = startWorkers(1);
  if (ts.empty()) return state.SkipWithError("no worker");
  for (auto _ : state) {
    NBAPISignalThreadForCallout(ts[0]);
    takeBack(ts[0]);
  }
  stopWorkers();
}
BENCHMARK(BM_ThreadedRoundTrip)->UseRealTime();

void BM_SynchronousEmptyCall(benchmark::State &state) {
  void (*volatile call)(CallBuffer *) = emptyCall;
  CallBuffer buffer;
  for (auto _ : state) call(&buffer);
}
BENCHMARK(BM_SynchronousEmptyCall);

void BM_ThreadedEightAtOnce(benchmark::State &state) {
  std::vector<ThreadInfo *> ts = startWorkers(8);
  if (ts.size() != 8) return state.SkipWithError("no workers");
  for (auto _ : state) {
    for (ThreadInfo *t : ts) NBAPISignalThreadForCallout(t);
    for (ThreadInfo *t : ts) takeBack(t);
  }
  state.SetItemsProcessed(state.iterations() * 8);
  stopWorkers();
}
BENCHMARK(BM_ThreadedEightAtOnce)->UseRealTime();

}  // namespace
