// The worker pool with real threads, without object memory: the test's
// thread stands for the Smalltalk thread and serves the workers as the
// service routine does.  Also built alone under ThreadSanitizer.  No test
// measures time: every wait has a generous deadline.
#include "ext/exThreadPool.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <csignal>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<int> posts{0};
// What a worker's call does: sleeps, blocks in read(), or calls back.
std::atomic<int> callMode{0};
std::atomic<int> pipeReadEnd{-1};
enum { sleepCall, readCall, callbackCall, maskCall };
std::atomic<int> blockedOnWorker{0};

bool eventually(const std::function<bool()> &done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::atomic<int> callbackAnswer{0};

// A callback from the calling thread as a thunk makes one: the answer the
// Smalltalk side gave, or -1 when the callback failed.
int callBack() {
  int result = 0;
  CallBuffer *b = newCallBuffer();
  b->callbackResult = &result;
  int thunk = 0;
  bool answered = NBAPIInvokeCallback(&thunk, &b, nullptr);
  freeCallBuffer(b);
  return answered ? result : -1;
}

// The list lock for a scope.
struct ListLocked {
  ListLocked() { lockThreadList(); }
  ~ListLocked() { unlockThreadList(); }
  ListLocked(const ListLocked &) = delete;
  ListLocked &operator=(const ListLocked &) = delete;
};

void innerCall(CallBuffer *) {
  switch (callMode.load()) {
  case sleepCall: usleep(100000); break;
  case readCall: {
    char c;
    [[maybe_unused]] ssize_t n = read(pipeReadEnd, &c, 1);
    break;
  }
  case maskCall: {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    int blocked = 0;
    for (int sig : {SIGALRM, SIGIO, SIGCHLD, SIGURG}) blocked += sigismember(&mask, sig);
    // SIGTERM stays open: one C code raises on the worker must be taken.
    if (sigismember(&mask, SIGTERM)) blocked = -2;
    blockedOnWorker = blocked;
    break;
  }
  case callbackCall: callbackAnswer = callBack(); break;
  }
}

class ThreadPoolTest : public ::testing::Test {
protected:
  void SetUp() override {
    resetThreadPool();
    ASSERT_TRUE(initThreadPool());
    threadServicePost = [](bool) { posts += 1; };
    threadTablesGrow = [](int size) {
      threadPool.oopTableSize = size;
      return true;
    };
    threadInnerCall = innerCall;
    threadCallRelease = nullptr;
    callMode = sleepCall;
  }
  void TearDown() override {
    resetThreadPool();
    threadPool.initialized = false;
    threadServicePost = nullptr;
    threadTablesGrow = nullptr;
    threadInnerCall = nullptr;
  }
  static ThreadInfo *worker() {
    int32_t code = 0;
    ThreadInfo *t;
    {
      ListLocked locked;
      t = NewIOThread(freelance, &code);
    }
    EXPECT_NE(t, nullptr) << code;
    return t;
  }
  // The service routine's delivery: the worker goes back to waiting.
  static void deliver(ThreadInfo *t) {
    t->callOutCount -= 1;
    t->state = tsQuiescent;
  }
  static bool onList(ThreadInfo *list, ThreadInfo *t) {
    for (; list; list = list->next)
      if (list == t) return true;
    return false;
  }
  // A foreign thread's record back on the free list.
  static void expectGivenBack(ThreadInfo *t) {
    ListLocked locked;
    EXPECT_TRUE(onList(threadPool.tinfos, t));
    EXPECT_FALSE(onList(threadPool.threads, t));
  }
  static void setAllegiance(ThreadInfo *t, int a) {
    ListLocked locked;
    t->allegiance = int8_t(a);
  }
};

TEST_F(ThreadPoolTest, WorkersRunCallsAtOnceAndAreReused) {
  std::vector<ThreadInfo *> ts;
  for (int i = 0; i < 5; ++i) ts.push_back(worker());
  for (ThreadInfo *t : ts) {
    EXPECT_EQ(t->state, tsQuiescent);
    EXPECT_TRUE(t->initialized);
  }
  for (ThreadInfo *t : ts) NBAPISignalThreadForCallout(t);
  // Five sleeps of 100 ms all run at once: every worker is busy together.
  ASSERT_TRUE(eventually([&] {
    for (ThreadInfo *t : ts)
      if (t->state != tsReturning) return false;
    return true;
  }));
  EXPECT_GE(posts.load(), 5);
  ThreadLevels l = NBAPIGetThreadLevels();
  EXPECT_EQ(l.live, 5);
  EXPECT_EQ(l.active, 5);
  for (ThreadInfo *t : ts) deliver(t);
  EXPECT_TRUE(eventually([&] { return NBAPIGetThreadLevels().active == 0; }));
  // The next call on a record reuses its worker.
  NBAPISignalThreadForCallout(ts[0]);
  ASSERT_TRUE(eventually([&] { return ts[0]->state == tsReturning; }));
  deliver(ts[0]);
  EXPECT_EQ(NBAPIGetThreadLevels().created, 5);
}

TEST_F(ThreadPoolTest, AResultNotTakenIsPostedAgainUntilServed) {
  ThreadInfo *t = worker();
  NBAPISignalThreadForCallout(t);
  ASSERT_TRUE(eventually([&] { return t->state == tsReturning; }));
  int seen = posts;
  ASSERT_TRUE(eventually([&] { return posts >= seen + 2; }));  // every 50 ms, forced
  deliver(t);
  ASSERT_TRUE(eventually([&] { return t->waiting.load(); }));
}

TEST_F(ThreadPoolTest, TheLimitRefusesAWorkerAndLevelsCanBeSet) {
  ASSERT_TRUE(NBAPISetThreadLevels(2, 0));
  worker();
  worker();
  int32_t code = 0;
  ThreadInfo *f;
  {
    ListLocked locked;
    EXPECT_EQ(NewIOThread(freelance, &code), nullptr);
    // A foreign thread is never refused for the limit.
    f = NewIOThread(foreign, &code);
    EXPECT_NE(f, nullptr);
  }
  EXPECT_EQ(code, nbNoWorker);
  ThreadLevels l = NBAPIGetThreadLevels();
  EXPECT_EQ(l.maxActive, 2);
  EXPECT_EQ(l.live, 2);
  EXPECT_EQ(l.strangers, 1);
  EXPECT_FALSE(NBAPISetThreadLevels(2, 3));
  EXPECT_TRUE(NBAPISetThreadLevels(-1, 1));
  EXPECT_EQ(threadPool.maxThreads, 2);
  EXPECT_EQ(threadPool.minThreads, 1);
  ListLocked locked;
  retireRecord(f);
}

TEST_F(ThreadPoolTest, LoweringTheLowTideStopsSurplusIdleWorkers) {
  std::vector<ThreadInfo *> ts;
  for (int i = 0; i < 5; ++i) ts.push_back(worker());
  ASSERT_TRUE(eventually([&] {
    for (ThreadInfo *t : ts)
      if (!t->waiting) return false;
    return true;
  }));
  ASSERT_TRUE(NBAPISetThreadLevels(-1, 2));
  EXPECT_EQ(stopSurplusWorkers(5, 5), 3);
  ThreadLevels l = NBAPIGetThreadLevels();
  EXPECT_EQ(l.live, 2);
  EXPECT_EQ(l.killed, 3);
  int dead = 0;
  for (ThreadInfo *t : ts) dead += t->state == tsDead;
  EXPECT_EQ(dead, 3);
  // A record taken again keeps its index.
  ThreadInfo *reused;
  int index;
  {
    ListLocked locked;
    reused = threadPool.tinfos;
    index = reused->oopTableIndex;
  }
  EXPECT_EQ(worker(), reused);
  EXPECT_EQ(reused->oopTableIndex, index);
}

TEST_F(ThreadPoolTest, ACancelledWorkerIsReusedOnlyAfterItsCleanUpRan) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pipeReadEnd = fds[0];
  callMode = readCall;
  ThreadInfo *t = worker();
  NBAPISignalThreadForCallout(t);
  ASSERT_TRUE(eventually([&] { return t->sm->callInProgress.load(); }));
  int32_t index = t->oopTableIndex;
  {
    ListLocked locked;
    EXPECT_TRUE(KillOtherThread(t, true));
    retireRecord(t);
    // Until its thread is joined the record is not free for reuse; once
    // joined it goes back made anew (freeRecord), with its index.  Only
    // the pointer is compared: a record made anew is gone.
    bool waits = onList(threadPool.ending, t);
    EXPECT_FALSE(onList(threadPool.tinfos, t));
    EXPECT_TRUE(waits || (threadPool.tinfos && threadPool.tinfos->oopTableIndex == index));
  }
  ASSERT_TRUE(eventually([&] {
    ListLocked locked;
    reclaimEndedRecords();
    return threadPool.ending == nullptr;
  }));
  {
    ListLocked locked;
    ThreadInfo *freed = threadPool.tinfos;
    ASSERT_NE(freed, nullptr);
    EXPECT_EQ(freed->oopTableIndex, index);
    EXPECT_FALSE(freed->cancelled);
    EXPECT_FALSE(freed->ended.load());
  }
  EXPECT_EQ(NBAPIGetThreadLevels().killed, 1);
  close(fds[0]);
  close(fds[1]);
}

// Serves one callback as the service routine and primitive 1051 do.
void serveCallback(ThreadInfo *t, int answer) {
  t->state = tsQuiescent;  // the callback runs in Smalltalk
  *static_cast<int *>(t->sm->callbackResult) = answer;
  t->state = tsReturningBack;
  NBAPISignal(t);
}

ThreadInfo *recordCallingBack() {
  ThreadInfo *found = nullptr;
  eventually([&] {
    ListLocked locked;
    for (ThreadInfo *t = threadPool.threads; t; t = t->next)
      if (t->state == tsCallingBack) found = t;
    return found != nullptr;
  });
  return found;
}

TEST_F(ThreadPoolTest, AForeignThreadCallsBackAndGivesItsRecordBack) {
  std::atomic<int> answer{0};
  std::thread foreignThread([&] { answer = callBack(); });
  ThreadInfo *t = recordCallingBack();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->allegiance, foreign);
  EXPECT_EQ(NBAPIGetThreadLevels().strangers, 1);
  serveCallback(t, 42);
  foreignThread.join();
  EXPECT_EQ(answer, 42);
  expectGivenBack(t);
}

TEST_F(ThreadPoolTest, AFailedForeignCallbackAnswersFalse) {
  std::atomic<int> answer{0};
  std::thread foreignThread([&] { answer = callBack(); });
  ThreadInfo *t = recordCallingBack();
  ASSERT_NE(t, nullptr);
  t->callbackArgs = callbackFailed;
  t->state = tsReturningBack;
  NBAPISignal(t);
  foreignThread.join();
  EXPECT_EQ(answer, -1);
}

TEST_F(ThreadPoolTest, ACallbackFromAWorkerReturnsIntoItsCall) {
  callMode = callbackCall;
  ThreadInfo *t = worker();
  NBAPISignalThreadForCallout(t);
  ThreadInfo *back = recordCallingBack();
  ASSERT_EQ(back, t);  // the worker's own record, not a foreign one
  EXPECT_EQ(t->callOutCount, 1);
  serveCallback(t, 7);
  ASSERT_TRUE(eventually([&] { return t->state == tsReturning; }));
  EXPECT_EQ(callbackAnswer, 7);
  EXPECT_EQ(t->sm->prevShmem, nullptr);  // the callback's buffer is popped
  deliver(t);
}

// A worker stopped while it waits inside a callback never goes back to the
// thunk call that brought the callback's buffer: the buffer goes with the
// record.
TEST_F(ThreadPoolTest, AWorkerStoppedInsideACallbackLeavesNoBuffer) {
  int live = liveCallBuffers();
  callMode = callbackCall;
  ThreadInfo *t = worker();
  NBAPISignalThreadForCallout(t);
  ASSERT_EQ(recordCallingBack(), t);
  t->state = tsQuiescent;  // the callback runs in Smalltalk
  ASSERT_TRUE(eventually([&] { return t->waiting.load(); }));
  {
    ListLocked locked;
    EXPECT_TRUE(KillOtherThread(t, false));
    retireRecord(t);
    EXPECT_TRUE(onList(threadPool.tinfos, t));
  }
  EXPECT_EQ(liveCallBuffers(), live);
}

// A foreign thread whose process tied itself to it keeps its record, and
// the record's mutex, between callbacks; its next callback finds the record
// without the list lock, which it would otherwise take while holding that
// mutex, against the order the service routine takes them in.  Untied, it
// gives the record back after its next callback.
TEST_F(ThreadPoolTest, AForeignTiedThreadKeepsItsRecordBetweenCallbacks) {
  std::atomic<int> callbacks{0}, answers{0};
  std::atomic<bool> goOn{false};
  std::thread foreignThread([&] {
    for (int i = 0; i < 2; i++) {
      while (i > 0 && !goOn) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      int answer = callBack();
      if (answer >= 0) answers += answer;
      callbacks += 1;
    }
  });
  auto serveLocked = [](ThreadInfo *t, int answer) {
    ListLocked locked;  // as the service routine serves
    serveCallback(t, answer);
  };
  ThreadInfo *t = recordCallingBack();
  ASSERT_NE(t, nullptr);
  setAllegiance(t, foreignTied);  // as attaching its process does
  serveLocked(t, 1);
  ASSERT_TRUE(eventually([&] { return callbacks == 1; }));
  {
    ListLocked locked;
    EXPECT_TRUE(onList(threadPool.threads, t)) << "a tied thread keeps its record";
    EXPECT_EQ(t->state, tsCalling);
  }
  EXPECT_EQ(NBAPIGetThreadLevels().strangers, 1);
  goOn = true;
  ASSERT_EQ(recordCallingBack(), t);
  setAllegiance(t, foreign);  // as detaching does
  serveLocked(t, 2);
  foreignThread.join();
  EXPECT_EQ(answers, 3);
  expectGivenBack(t);
}

// The timer's and the I/O signals go to the Smalltalk thread, never to a
// worker, whose creator's mask stays as it was; SIGTERM is not held there.
TEST_F(ThreadPoolTest, WorkersLeaveTheAsynchronousSignalsToTheSmalltalkThread) {
  callMode = maskCall;
  blockedOnWorker = -1;
  ThreadInfo *t = worker();
  NBAPISignalThreadForCallout(t);
  ASSERT_TRUE(eventually([&] { return t->state == tsReturning; }));
  EXPECT_EQ(blockedOnWorker, 4);
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_FALSE(sigismember(&mine, SIGALRM));
  deliver(t);
}

}  // namespace

TEST_F(ThreadPoolTest, AWorkerHandedACallIsNotToldToDie) {
  ThreadInfo *t = worker();
  for (int round = 0; round < 20; ++round) {
    NBAPISignalThreadForCallout(t);
    {
      // Handed its call but perhaps not yet awake: it is busy, not waiting.
      ListLocked locked;
      EXPECT_FALSE(KillOtherThread(t, false));
    }
    ASSERT_TRUE(eventually([&] { return t->state == tsReturning; }));
    deliver(t);
    ASSERT_TRUE(eventually([&] { return t->waiting.load(); }));
  }
  EXPECT_EQ(NBAPIGetThreadLevels().killed, 0);
}

std::mutex traceMutex;
std::vector<std::string> traceLines;

TEST_F(ThreadPoolTest, TheWorkerSideIsTracedWhileTracingIsOn) {
  threadTraceLine = [](const char *line) {
    std::lock_guard<std::mutex> hold(traceMutex);
    traceLines.emplace_back(line);
  };
  ThreadInfo *t = worker();
  NBAPISignalThreadForCallout(t);
  ASSERT_TRUE(eventually([&] { return t->state == tsReturning; }));
  deliver(t);
  ASSERT_TRUE(eventually([&] { return t->waiting.load(); }));
  {
    ListLocked locked;
    EXPECT_TRUE(KillOtherThread(t, true));
    retireRecord(t);
  }
  threadTraceLine = nullptr;
  std::string self = std::to_string(long(pthread_self())) + ":";
  std::vector<std::string> workerSide;
  for (const std::string &line : traceLines)
    if (line.compare(0, self.size(), self) != 0) workerSide.push_back(line.substr(line.find(':') + 1));
  // In order, each line beginning with the worker's identity.
  std::vector<std::string> expected = {"IOStateMachine initializing freelance\n",
                                       "IOStateMachine doing Calling freelance (callOutCount: 1)\n",
                                       "IOStateMachine done inner call Calling freelance (callOutCount: 1)\n",
                                       "IOStateMachine requesting service Returning freelance\n",
                                       "terminating carefully\n",
                                       "terminated\n"};
  size_t at = 0;
  for (const std::string &line : workerSide)
    if (at < expected.size() && line == expected[at]) ++at;
  EXPECT_EQ(at, expected.size()) << "missing: " << (at < expected.size() ? expected[at] : "");
  bool waitTraced = false, smalltalkSignalled = false;
  for (const std::string &line : workerSide) waitTraced |= line.rfind("NBAPIWaitRequesting ", 0) == 0;
  for (const std::string &line : traceLines) smalltalkSignalled |= line == self + "NBAPISignal 0 0\n";
  EXPECT_TRUE(waitTraced);
  EXPECT_TRUE(smalltalkSignalled);
}
