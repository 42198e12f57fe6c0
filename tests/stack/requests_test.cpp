// Requests: posting, acknowledging, and the stack limit they lower.
#include "stack/flavour.h"
#include "stack/requests.h"
#include "stack/stackZone.h"
#include "support/assertReports.h"
#include "support/testZone.h"

#include <atomic>
#include <memory>
#include <csignal>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

TEST(ObjRequests, PostingAndAcknowledging) {
  clearAllRequests();
  EXPECT_FALSE(isRequested(scavengeRequest));
  setRequest(scavengeRequest);
  EXPECT_TRUE(isRequested(scavengeRequest));
  EXPECT_FALSE(anyAsyncRequests());
  EXPECT_NE(anyReq, anyAck);
  EXPECT_EQ(stackLimit, 0xFFFFFFFFu);
  setRequest(timerRequest);
  EXPECT_TRUE(anyAsyncRequests());
  handleAsyncRequests();
  EXPECT_FALSE(isRequested(timerRequest));
  EXPECT_TRUE(isRequested(scavengeRequest));  // synchronous ones wait
  clearRequest(scavengeRequest);
  EXPECT_FALSE(isRequested(scavengeRequest));
  {
    ExpectAssertReports reports;
    setRequest(10);  // out of range: posts nothing
    EXPECT_FALSE(isRequested(10));
    EXPECT_EQ(reports.count(), 2);
  }
  clearAllRequests();
}

namespace {

// Servers that record the order they ran in.
std::vector<int> served;
template <int I> void recordServe() { served.push_back(I); }

struct RequestServing : testing::Test {
  RequestServer saved[MaxRequests];
  RequestServer savedPoll = userPollHandler;
  void SetUp() override {
    clearAllRequests();
    served.clear();
    for (unsigned i = 0; i < MaxRequests; i++) saved[i] = requestServer(i);
    RequestServer record[MaxRequests] = {recordServe<0>, recordServe<1>, recordServe<2>, recordServe<3>,
                                         recordServe<4>, recordServe<5>, recordServe<6>, recordServe<7>,
                                         recordServe<8>, recordServe<9>};
    for (unsigned i = 0; i < MaxRequests; i++) setRequestServer(i, record[i]);
  }
  void TearDown() override {
    for (unsigned i = 0; i < MaxRequests; i++) setRequestServer(i, saved[i]);
    userPollHandler = savedPoll;
    clearAllRequests();
  }
};

}  // namespace

// Each post is served once, in the fixed order, and the summary is level
// afterwards.
TEST_F(RequestServing, ServesInTheFixedOrder) {
  struct Case {
    std::vector<int> posts;
    bool all;  // handleRequests, else handleAsyncRequests
    std::vector<int> order;
    bool levelAfter;
  };
  const Case cases[] = {
      {{}, true, {}, true},
      {{1, 1, 1}, true, {1}, true},
      {{1, 0, 3}, false, {0, 3, 1}, true},
      {{9, 6, 5, 2, 4, 8, 7, 3, 1, 0}, true, {0, 3, 1, 2, 4, 5, 6, 7, 8, 9}, true},
      {{6, 1}, false, {1}, false},  // the scavenge waits for the next trap
      {{8, 2}, true, {2, 8}, true},
  };
  for (const Case &c : cases) {
    served.clear();
    for (int p : c.posts) setRequest(p);
    c.all ? handleRequests() : handleAsyncRequests();
    EXPECT_EQ(served, c.order) << testing::PrintToString(c.posts);
    EXPECT_EQ(anyReq == anyAck, c.levelAfter) << testing::PrintToString(c.posts);
    clearAllRequests();
  }
}

// A user poll post without a handler is acknowledged and calls nothing.
TEST_F(RequestServing, UserPollWithoutHandlerIsOnlyAcknowledged) {
  userPollHandler = nullptr;
  setRequest(UserPollRequest);
  handleRequests();
  EXPECT_TRUE(served.empty());
  EXPECT_FALSE(isRequested(UserPollRequest));
}

// clearRequest acknowledges without touching the summary.
TEST_F(RequestServing, ClearLeavesTheSummary) {
  for (int i = 0; i < 3; i++) setRequest(TimerRequest);
  q32 req = anyReq, ack = anyAck;
  clearRequest(TimerRequest);
  EXPECT_FALSE(isRequested(TimerRequest));
  EXPECT_EQ(anyReq, req);
  EXPECT_EQ(anyAck, ack);
}

// A server that posts its own request again (after its acknowledgement)
// leaves it pending and the summary raised, so the next check serves it.
namespace {
int scavengesLeft;
void rescavenge() {
  served.push_back(6);
  if (--scavengesLeft > 0) setRequest(ScavengeRequest);
}
int timerReposts;
void retime() {
  served.push_back(1);
  if (timerReposts-- > 0) setRequest(TimerRequest);
}
}  // namespace

TEST_F(RequestServing, ARepostByItsServerIsNotLost) {
  setRequestServer(ScavengeRequest, rescavenge);
  setRequestServer(TimerRequest, retime);
  scavengesLeft = 2;
  timerReposts = 1;
  setRequest(ScavengeRequest);
  setRequest(TimerRequest);
  handleRequests();
  EXPECT_TRUE(isRequested(ScavengeRequest));
  EXPECT_TRUE(isRequested(TimerRequest));
  EXPECT_NE(anyReq, anyAck);
  handleRequests();
  EXPECT_EQ(served, (std::vector<int>{1, 6, 1, 6}));
  EXPECT_EQ(anyReq, anyAck);
}

// The page's limit and stackLimit drop to -1 on a post; with no page current
// only stackLimit does, and the page made current next takes -1 because the
// summary is raised.
TEST_F(RequestServing, PostsLowerTheLimits) {
  setUpTestStackZone(2);
  stackS *a = stackAlloc(false);
  ASSERT_EQ(currentStack, stackAddr(a));
  EXPECT_EQ(stackLimit, a->realLimit);
  setRequest(IORequest);
  EXPECT_EQ(a->limit, ~0u);
  EXPECT_EQ(stackLimit, ~0u);
  clearAllRequests();
  q32 saved = currentStack;
  currentStack = 0;
  a->limit = a->realLimit;
  stackLimit = a->realLimit;
  setRequest(IORequest);
  EXPECT_EQ(a->limit, a->realLimit);
  EXPECT_EQ(stackLimit, ~0u);
  currentStack = saved;
  stackS *b = stackAlloc(false);
  EXPECT_EQ(b->limit, ~0u);
  EXPECT_EQ(stackLimit, ~0u);
  stackReInit();  // the next test finds no stack of this one running
}

// Posts from a real signal handler and from other threads racing with the
// serving loop: every post is seen, none is served twice for one post, and
// after a last pass nothing is pending.
namespace {
std::atomic<int> timerServes;
void countTimer() { timerServes++; }
void postTimerFromSignal(int) { setRequest(TimerRequest); }
}  // namespace

TEST_F(RequestServing, PostsFromSignalsAndThreadsAreNeverLost) {
  setRequestServer(TimerRequest, countTimer);
  setRequestServer(UserPollRequest, recordServe<2>);
  timerServes = 0;
  struct sigaction act = {}, old = {};
  act.sa_handler = postTimerFromSignal;
  sigaction(SIGUSR1, &act, &old);
  q32 before = requestPostCount(TimerRequest);
  raise(SIGUSR1);
  EXPECT_EQ(requestPostCount(TimerRequest), before + 1);
  EXPECT_EQ(stackLimit, ~0u);
  handleRequests();
  EXPECT_EQ(timerServes, 1);

  constexpr int posters = 3, postsEach = 20000;
  std::atomic<int> running{posters};
  std::vector<std::thread> threads;
  // Another thread of the process (a timer, an event reader left by an earlier
  // test) may post too: count every request's posts, not only ours.
  auto allPosts = [] {
    q32 sum = 0;
    for (unsigned i = 0; i < MaxRequests; i++) sum += requestPostCount(i);
    return sum;
  };
  q32 polls = requestPostCount(UserPollRequest), timers = requestPostCount(TimerRequest);
  q32 anyBefore = anyReq, postsBefore = allPosts();
  for (int t = 0; t < posters; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < postsEach; i++) asyncSetRequest(UserPollRequest, reinterpret_cast<void *>(2), false);
      running--;
    });
  int passes = 0;
  do {  // at least one pass, however fast the posters finish
    if (anyReq != anyAck) handleRequests();
    raise(SIGUSR1);
    passes++;
  } while (running > 0);
  for (auto &t : threads) t.join();
  handleRequests();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(requestPostCount(UserPollRequest) - polls, q32(posters * postsEach));
  EXPECT_GE(requestPostCount(TimerRequest) - timers, q32(passes));
  EXPECT_EQ(anyReq - anyBefore, allPosts() - postsBefore);
  EXPECT_GE(anyReq - anyBefore, q32(posters * postsEach + passes));
  EXPECT_FALSE(isRequested(UserPollRequest));
  EXPECT_FALSE(isRequested(TimerRequest));
  EXPECT_EQ(anyReq, anyAck);
  EXPECT_LE(int(served.size()), posters * postsEach);
  EXPECT_GE(served.size(), 1u);
  EXPECT_GE(timerServes, 2);
}

// ---- The scavenge request served at a trap -------------------------------------------
#include "mman/mmNewSpace.h"
#include "support/frameBuilder.h"
#include "support/runtimeSends.h"

namespace {
class ScavengeAtATrap : public RuntimePage {
protected:
  std::unique_ptr<ScavengerOn> scavenger;
  void SetUp() override {
    RuntimePage::SetUp();
    scavenger = std::make_unique<ScavengerOn>(heap);
  }
  void TearDown() override {
    scavenger.reset();
    RuntimePage::TearDown();
  }
};
}  // namespace

// A scavenge posted while a send runs is made at the send's trap: the
// frame's new objects move, and the send goes on at its continuation.
TEST_F(ScavengeAtATrap, TheScavengeRunsAndTheSendGoesOn) {
  oop young = allocInNewSpace(heap.arrayClass, 8, hasPtrsBit, heap.nil);
  ASSERT_NE(young, nonOop);
  objSetSlotNoCheck(young, 0, oopFromInt(31));
  FrameBuilder fb;
  fb.start(page);
  q32 fp = fb.pushFrame(testNMethod(heap.array(fixtureOld, 2), 1, 4), young, {young}, {young});
  q32 before = numScavenges;
  setRequest(ScavengeRequest);
  runGlue(glue_rtAbortSend, stopper(77), {});
  EXPECT_EQ(numScavenges, before + 1);
  EXPECT_FALSE(isRequested(ScavengeRequest));
  EXPECT_EQ(ppcRegs.gpr[3], 77u) << "the send went on";
  oop moved = frameReceiver(fp);
  EXPECT_NE(moved, young);
  EXPECT_EQ(objSlot(moved, 0), oopFromInt(31));
  EXPECT_EQ(*frameWord(fp, -16), moved);
}
