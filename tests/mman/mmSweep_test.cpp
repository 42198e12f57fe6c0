// Incremental sweep and unmark: quotas, the sweep position against
// allocation, and what a dead object gives back.
#include "mman/mmOldSpace.h"
#include "mman/mmSweep.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmRt.h"
#include "mman/mmOldRt.h"
#include "mman/mmNewSpace.h"
#include "mman/mmScavenge.h"
#include "mman/mmVerify.h"
#include "ext/exMem.h"
#include "support/testHeap.h"

#include <gtest/gtest.h>
#include <vector>
#include "support/assertReports.h"

using namespace spaceWords;

namespace {

constexpr memUIndex all = 0xFFFFFFFF;

class SpaceASweep : public ::testing::Test {
protected:
  void SetUp() override {
    SpaceHeapConfig c;
    c.kernel = true;
    c.permSlots = 1024;
    c.osReserveSlots = 0;
    ASSERT_TRUE(spaceHeapCreate(c));
    cls = spaceKernel.arrayClass;
  }
  void TearDown() override {
    std::string why;
    EXPECT_TRUE(spaceHeapChecksOk(&why)) << why;
    spaceHeapDestroy();
  }
  // [n] objects of [slots] slots; the live ones (every [liveEvery]th) marked.
  std::vector<oop> make(int n, memUIndex slots, int liveEvery) {
    std::vector<oop> v;
    for (int i = 0; i < n; i++) {
      oop o = allocInOldSpace(cls, oopInt(slots * 4), hasPtrsBit, spaceKernel.nil, false);
      if (liveEvery && i % liveEvery == 0) entMisc(o) |= isMarkedBit;
      v.push_back(o);
    }
    return v;
  }
  oop cls = 0;
};

TEST_F(SpaceASweep, FullSweepFreesTheDeadAndUnmarksTheLive) {
  auto objs = make(40, 5, 2);
  saveOtBaseAfterIncMark();
  EXPECT_EQ(incSweepOldSpace(false, all, all), 1);
  EXPECT_EQ(nextObjToSweep, maxPtr);
  EXPECT_EQ(incSweepReclaimedCount, 20u);
  EXPECT_EQ(incSweepReclaimedBytes, 20u * 20);
  EXPECT_EQ(incSweepCount, 40u);
  for (size_t i = 0; i < objs.size(); i++) {
    EXPECT_FALSE(entIsMarked(objs[i]));
    EXPECT_EQ(entClass(objs[i]) == 0, i % 2 == 1) << i;
  }
  EXPECT_EQ(oldSpaceSegs.numThreadedOtEntries, 20u);
  EXPECT_EQ(oldSpaceSegs.numThreadedData, 20u);
}

TEST_F(SpaceASweep, QuotasStopAStepAndTheNextGoesOn) {
  make(30, 5, 3);
  saveOtBaseAfterIncMark();
  EXPECT_EQ(incSweepOldSpace(false, 0, all), 0);
  EXPECT_EQ(incSweepCount, 0u);
  EXPECT_EQ(incSweepOldSpace(false, all, 0), 0);
  EXPECT_EQ(incSweepCount, 0u);
  EXPECT_EQ(incSweepOldSpace(false, 7, all), 0);
  EXPECT_EQ(incSweepCount, 7u);
  // A byte quota stops at the first entry after the sum reached it.
  EXPECT_EQ(incSweepOldSpace(false, all, 30), 0);
  EXPECT_EQ(incSweepReclaimedBytes % 20, 0u);
  EXPECT_GE(incSweepReclaimedBytes, 40u);
  int steps = 0;
  while (incSweepOldSpace(false, 5, all) == 0) steps++;
  EXPECT_GT(steps, 1);
  EXPECT_EQ(incSweepReclaimedCount, 20u);
}

TEST_F(SpaceASweep, ObjectsMadeDuringASweepSurviveIt) {
  auto objs = make(20, 3, 1);  // all live; the table grows down, the sweep goes up
  // One dead entry low in the table: once swept, the free chain hands it out.
  entMisc(objs.back()) &= ~isMarkedBit;
  saveOtBaseAfterIncMark();
  ASSERT_EQ(incSweepOldSpace(false, 10, all), 0);
  oop fromChain = allocInOldSpace(cls, 8, hasPtrsBit, spaceKernel.nil, false);
  EXPECT_EQ(fromChain, objs.back());
  EXPECT_FALSE(entIsMarked(fromChain));  // already behind the sweep
  oop fromTable = allocInOldSpace(cls, 8, hasPtrsBit, spaceKernel.nil, false);
  EXPECT_LT(fromTable, nextObjToSweep);  // lower table end: swept already
  EXPECT_FALSE(entIsMarked(fromTable));
  // An entry the sweep has yet to reach is marked, and survives.
  oop ahead = objs.front();
  entClass(ahead) = 0;
  freeOldData(entPtr(ahead), 3);
  entPtr(ahead) = oldSpaceSegs.firstThreadedOtEntry;
  oldSpaceSegs.firstThreadedOtEntry = ahead;
  oldSpaceSegs.numThreadedOtEntries++;
  oop reused = allocInOldSpace(cls, 8, hasPtrsBit, spaceKernel.nil, false);
  EXPECT_EQ(reused, ahead);
  EXPECT_TRUE(entIsMarked(reused));
  EXPECT_EQ(incSweepOldSpace(false, all, all), 1);
  EXPECT_NE(entClass(reused), 0u);
  EXPECT_NE(entClass(fromChain), 0u);
  EXPECT_NE(entClass(fromTable), 0u);
}

// Halfway through a sweep a dead object the sweep has yet to reach may
// still name one it has freed: the heap check passes over what the sweep
// will free, and still reports the same reference from a live object.
TEST_F(SpaceASweep, TheHeapCheckPassesOverWhatTheSweepHasYetToFree) {
  oop live = make(1, 2, 1)[0];
  oop deadAhead = make(1, 2, 0)[0];  // the table grows down: swept after the next
  auto deadBehind = make(4, 2, 0);
  objOopPtr(deadAhead)[0] = deadBehind.front();
  saveOtBaseAfterIncMark();
  ASSERT_EQ(incSweepOldSpace(false, 4, all), 0);
  ASSERT_EQ(entClass(deadBehind.front()), 0u) << "freed by the first step";
  ASSERT_NE(entClass(deadAhead), 0u) << "not yet reached";
  EXPECT_TRUE(oldSpaceOk(false));
  {
    ExpectAssertReports expected;  // the report is what is tested
    objOopPtr(live)[0] = deadBehind.front();
    EXPECT_FALSE(oldSpaceOk(false));
    objOopPtr(live)[0] = spaceKernel.nil;
  }
  EXPECT_EQ(incSweepOldSpace(false, all, all), 1);
  EXPECT_TRUE(oldSpaceOk(false));
}

TEST_F(SpaceASweep, RememberedDeadEntryBecomesAnEmptyByteArray) {
  ExpectAssertReports expected;  // the reports are what is tested
  auto objs = make(3, 4, 0);
  ASSERT_TRUE(registerInRt(objs[1]));
  saveOtBaseAfterIncMark();
  EXPECT_EQ(incSweepOldSpace(false, all, all), 1);
  EXPECT_EQ(entClass(objs[1]), spaceKernel.byteArrayClass);
  EXPECT_EQ(entSizeCode(objs[1]), 0u);
  EXPECT_EQ(entPtr(objs[1]), 0u);
  EXPECT_EQ(entClass(objs[0]), 0u);
}

TEST_F(SpaceASweep, DeadLargeSpaceBodyGoesBackToLargeSpace) {
  oop owner = allocInOldSpace(spaceKernel.byteArrayClass, 0, 0, 1, false);
  // Give it a large-space block as a tenured owner would have.
  oop young = allocInLargeSpace(spaceKernel.byteArrayClass, 400, 0, 0);
  ASSERT_NE(young, nonOop);
  memIndex freeBefore = largeSpace.freeSlots;
  scavengeInProgress = true;  // as when the scavenger tenures the owner
  reRegisterLargeObj(young, owner);
  scavengeInProgress = false;
  entPtr(owner) = entPtr(young);
  setSizeCode(owner, largeCode);
  recycleNewOtEntry(young, 0);
  saveOtBaseAfterIncMark();
  EXPECT_EQ(incSweepOldSpace(false, all, all), 1);
  EXPECT_GT(largeSpace.freeSlots, freeBefore);
  EXPECT_EQ(incSweepReclaimedBytes, 404u);
}

TEST_F(SpaceASweep, UnmarkClearsInGroupsAndResumes) {
  auto objs = make(17, 1, 1);
  prepareToUnmarkOldSpace();
  EXPECT_EQ(incUnmarkOldSpace(false, 0, 0), 0);
  EXPECT_EQ(incUnmarkCount, 0u);
  EXPECT_EQ(incUnmarkOldSpace(false, 1, 0), 1);  // one group of 16 plus one
  EXPECT_GE(incUnmarkCount, 17u);
  for (oop o : objs) EXPECT_FALSE(entIsMarked(o));
  auto more = make(40, 1, 1);
  prepareToUnmarkOldSpace();
  EXPECT_EQ(incUnmarkOldSpace(false, 20, 0), 0);
  EXPECT_EQ(incUnmarkOldSpace(false, all, 0), 1);
  for (oop o : more) EXPECT_FALSE(entIsMarked(o));
}

}  // namespace

namespace {

// A pending process switch stops an interruptible sweep or unmark before
// its next entry (the asynchronous requests are served on the way); the
// next call goes on from there.  Without interruption the switch is left
// for later and the step runs to its quota.
TEST_F(SpaceASweep, APendingSwitchStopsOnlyAnInterruptibleStep) {
  const struct {
    const char *what;
    bool sweep;
  } kinds[] = {{"sweep", true}, {"unmark", false}};
  for (const auto &k : kinds) {
    auto objs = make(20, 2, 1);
    if (k.sweep) saveOtBaseAfterIncMark(); else prepareToUnmarkOldSpace();
    auto step = [&](bool interruptible) {
      return k.sweep ? incSweepOldSpace(interruptible, all, all) : incUnmarkOldSpace(interruptible, all, all);
    };
    setRequest(timerRequest);
    setRequest(processSwitchRequest);
    EXPECT_EQ(step(true), 0) << k.what;
    EXPECT_FALSE(isRequested(timerRequest)) << k.what << ": served on the way";
    for (oop o : objs) EXPECT_TRUE(entIsMarked(o)) << k.what << ": stopped before the first entry";
    EXPECT_EQ(step(false), 1) << k.what;
    EXPECT_TRUE(isRequested(processSwitchRequest)) << k.what;
    for (oop o : objs) EXPECT_FALSE(entIsMarked(o)) << k.what;
    clearAllRequests();
  }
}

}  // namespace
