// Operating-system services: a 1 MB file written and read through the file
// primitives beside the same transfers with plain write and read (the ratio
// of the two is the primitives' overhead), a loopback TCP round trip through
// the primitives, and the idle wait's wake-up latency after a signal.
#include "ext/exOsPrims.h"
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "plat/unxIO.h"
#include "plat/unxSignal.h"
#include "stack/primCall.h"
#include "stack/requests.h"
#include "support/testHeap.h"
#include "support/testZone.h"
#include "tran/nmPrimTable.h"

#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr q32 chunk = 64 * 1024;
constexpr q32 fileBytes = 1024 * 1024;

struct OsBenchHeap {
  FixtureHeap heap;
  oop accessorClass = 0, buffer = 0;
  OsBenchHeap() {
    heap.setUp(false);
    setUpTestZone();
    initPrimitiveTable();
    initFilePrims();
    sizeDescriptorTables(1024);
    accessorClass = heap.makeClass("IOAccessor", heap.objectClass, fmtPointers | 2);
    ioa_classX = registerNewSysOop(accessorClass);  // the primitives take only its instances
    buffer = heap.byteObj(fixtureOld, heap.byteArrayClass, chunk);
    signal(SIGPIPE, SIG_IGN);
  }
  oop accessor(int fd) {
    oop a = heap.ptrObj(fixtureOld, accessorClass, 2);
    objSetSlotNoCheck(a, 1, oopFromInt(fd));
    return a;
  }
};

OsBenchHeap &osHeap() {
  static OsBenchHeap h;
  return h;
}

int scratchFile() {
  char name[] = "/tmp/osbenchXXXXXX";
  int fd = mkstemp(name);
  if (fd >= 0) unlink(name);
  return fd;
}

// One pass: 1 MB written in 64 KB pieces, then read back.
bool primitivePass(oop accessor, oop buffer, int fd) {
  lseek(fd, 0, SEEK_SET);
  for (q32 done = 0; done < fileBytes; done += chunk)
    if (callPrimitive(661, accessor, {buffer, oopFromInt(1), oopFromInt(chunk)}).failed) return false;
  lseek(fd, 0, SEEK_SET);
  for (q32 done = 0; done < fileBytes; done += chunk)
    if (callPrimitive(660, accessor, {buffer, oopFromInt(1), oopFromInt(chunk)}).failed) return false;
  return true;
}

bool plainPass(q8 *bytes, int fd) {
  lseek(fd, 0, SEEK_SET);
  for (q32 done = 0; done < fileBytes; done += chunk)
    if (write(fd, bytes, chunk) != ssize_t(chunk)) return false;
  lseek(fd, 0, SEEK_SET);
  for (q32 done = 0; done < fileBytes; done += chunk)
    if (read(fd, bytes, chunk) != ssize_t(chunk)) return false;
  return true;
}

void BM_FileWriteReadThroughPrimitives(benchmark::State &state) {
  OsBenchHeap &h = osHeap();
  int fd = scratchFile();
  oop accessor = h.accessor(fd);
  for (auto _ : state)
    if (!primitivePass(accessor, h.buffer, fd)) state.SkipWithError("a file primitive failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * fileBytes);
  close(fd);
}
BENCHMARK(BM_FileWriteReadThroughPrimitives);

void BM_FileWriteReadPlain(benchmark::State &state) {
  OsBenchHeap &h = osHeap();
  int fd = scratchFile();
  for (auto _ : state)
    if (!plainPass(objBytePtr(h.buffer), fd)) state.SkipWithError("write or read failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * fileBytes);
  close(fd);
}
BENCHMARK(BM_FileWriteReadPlain);

// A connected TCP pair on 127.0.0.1 (without Nagle's delay); false when the
// loopback cannot be had.
bool loopbackPair(int ends[2]) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&at), len) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&at), &len) != 0)
    return false;
  ends[0] = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(ends[0], reinterpret_cast<sockaddr *>(&at), len) != 0) return false;
  ends[1] = accept(listener, nullptr, nullptr);
  close(listener);
  int one = 1;
  for (int i = 0; i < 2; ++i) setsockopt(ends[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return ends[1] >= 0;
}

// 64 bytes there and back through the write and read primitives.
void BM_LoopbackRoundTrip(benchmark::State &state) {
  OsBenchHeap &h = osHeap();
  int ends[2];
  if (!loopbackPair(ends)) {
    state.SkipWithError("no loopback TCP");
    return;
  }
  oop a = h.accessor(ends[0]), b = h.accessor(ends[1]);
  oop start = oopFromInt(1), count = oopFromInt(64);
  for (auto _ : state) {
    bool ok = !callPrimitive(661, a, {h.buffer, start, count}).failed &&
              callPrimitive(660, b, {h.buffer, start, count}).answer == count &&
              !callPrimitive(661, b, {h.buffer, start, count}).failed &&
              callPrimitive(660, a, {h.buffer, start, count}).answer == count;
    if (!ok) state.SkipWithError("a short transfer");
  }
  close(ends[0]);
  close(ends[1]);
}
BENCHMARK(BM_LoopbackRoundTrip);

// The time from the wake-up's signal to the return of the idle wait: a
// second thread waits until the Smalltalk thread sleeps in poll, then wakes
// it as a call-out worker would.
void BM_IdleWaitWakeUpLatency(benchmark::State &state) {
  osHeap();
  static bool signalsReady = false;
  if (!signalsReady) {
    initSignals();
    recordSmalltalkThread();
    signalsReady = true;
  }
  using clock = std::chrono::steady_clock;
  std::atomic<bool> stop{false};
  std::atomic<clock::rep> sentAt{0};
  std::atomic<int> rounds{0};
  std::thread waker([&] {
    int seen = 0;
    while (!stop.load()) {
      if (rounds.load() == seen || !needMessageToWakeup) {
        std::this_thread::yield();
        continue;
      }
      // Let the thread settle into poll before the signal.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      seen = rounds.load();
      sentAt = clock::now().time_since_epoch().count();
      pdWakeup(2, 0);
    }
  });
  for (auto _ : state) {
    rounds.fetch_add(1);
    waitForIO();
    clock::rep woke = clock::now().time_since_epoch().count();
    state.SetIterationTime(std::chrono::duration<double>(clock::duration(woke - sentAt.load())).count());
    if (anyAsyncRequests()) handleAsyncRequests();
  }
  stop = true;
  waker.join();
}
BENCHMARK(BM_IdleWaitWakeUpLatency)->UseManualTime()->Iterations(200);

}  // namespace
