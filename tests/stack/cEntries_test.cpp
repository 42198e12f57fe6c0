// The one list of entries from C: levels of messages and callbacks side by
// side, innermost last, each entry's object in the one registry Array, and
// the one search of a sender chain for them.
#include "mman/mmObj.h"
#include "stack/cEntries.h"
#include "stack/frames.h"
#include "stack/unwind.h"
#include "support/runtimeSends.h"
#include "support/testHeap.h"

#include <csetjmp>
#include <gtest/gtest.h>
#include <vector>

namespace {

class CEntryList : public RuntimePage {
protected:
  sigjmp_buf unused;  // no level here goes back to its sender
  int owners[2] = {};

  void SetUp() override {
    RuntimePage::SetUp();
    forgetCEntries();
  }
  void TearDown() override {
    forgetCEntries();
    RuntimePage::TearDown();
  }
  oop stable(oop sender) {
    oop c = heap.ptrObj(fixtureOld, heap.methodContextClass, 6);
    objSetSlotNoCheck(c, ctxSender, sender);
    return c;
  }
  q32 enterMessage(oop message) {
    EXPECT_TRUE(holdNextLevel(message));
    return enterLevel(&unused, false, 0);
  }
  void enterCallbackOf(int owner, oop activation) {
    ASSERT_TRUE(roomForCEntry());
    enterCallback(&owners[owner], nullptr, activation);
  }
};

}  // namespace

// A callback given up below a level, and the levels left while a callback
// lies above them: every level keeps its own message, every callback its
// activation and owner.
TEST_F(CEntryList, CallbacksComingAndGoingLeaveEachLevelItsMessage) {
  oop m1 = heap.array(fixtureOld, 1), m2 = heap.array(fixtureOld, 1);
  oop a = stable(heap.nil), b = stable(heap.nil);
  q32 s1 = enterMessage(m1);
  enterCallbackOf(0, a);
  q32 s2 = enterMessage(m2);
  enterCallbackOf(1, b);
  EXPECT_EQ(cEntriesFrom(0, CEntryKind::message), 2);
  EXPECT_EQ(cEntriesFrom(2, CEntryKind::callback), 1);
  EXPECT_EQ(callbacksOfBelow(&owners[0], 3), 1);

  forgetCEntry(innermostCallbackOf(&owners[0]));
  int level = levelOfSerial(s2);
  ASSERT_EQ(level, 1);
  EXPECT_EQ(cEntryObject(level), m2);
  EXPECT_EQ(cEntryObject(2), b);
  EXPECT_EQ(callbackOwner(2), &owners[1]);
  EXPECT_EQ(innermostCallbackOf(&owners[0]), -1);

  leaveLevel(s1);  // it and the level inside it are over; the callback stays
  ASSERT_EQ(cEntryCount(), 1);
  EXPECT_EQ(cEntryObject(0), b);
  EXPECT_EQ(levelOfSerial(s1), -1);
  EXPECT_EQ(levelOfSerial(s2), -1);
}

// The chain a -> b -> c with callbacks in c and b above many others (the
// Array grown past its first size): the search answers the lowest entry on
// the part of the chain it walks, and counts each once.
TEST_F(CEntryList, TheChainSearchFindsTheLowestEntryOnTheWalkedPart) {
  oop c = stable(heap.nil), b = stable(c), a = stable(b);
  std::vector<oop> others;
  for (int i = 0; i < 20; ++i) {
    others.push_back(stable(heap.nil));
    enterCallbackOf(0, others.back());
  }
  enterCallbackOf(1, c);
  enterCallbackOf(1, b);
  int count = 0;
  EXPECT_EQ(lowestEntryOnChain(CEntryKind::callback, 0, a, heap.nil, &count), 20);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(lowestEntryOnChain(CEntryKind::callback, 0, a, c, &count), 21);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(lowestEntryOnChain(CEntryKind::callback, 0, a, b), -1);
  EXPECT_EQ(lowestEntryOnChain(CEntryKind::message, 0, a, heap.nil), -1);
  for (size_t i = 0; i < others.size(); ++i) EXPECT_EQ(cEntryObject(int(i)), others[i]);
}

// A level returned by the end of its own run: refused while a level lies
// inside it or the level it would leave innermost is a terminated
// process's (whose giving up would jump over its sender), and otherwise
// over at once, its message the one its sender takes, a callback above it
// staying.
TEST_F(CEntryList, ALevelEndsInItsRunOnlyInOrderAndAboveNoOrphan) {
  oop m1 = heap.array(fixtureOld, 1), m2 = heap.array(fixtureOld, 1), m3 = heap.array(fixtureOld, 1);
  q32 s1 = enterMessage(m1);
  q32 s2 = enterMessage(m2);
  EXPECT_FALSE(endLevelInItsRun(levelOfSerial(s1)));  // s2 lies inside it
  orphanLevel(levelOfSerial(s1));
  EXPECT_FALSE(endLevelInItsRun(levelOfSerial(s2)));
  leaveLevel(s1);

  q32 s3 = enterMessage(m3);
  enterCallbackOf(0, stable(heap.nil));
  ASSERT_TRUE(endLevelInItsRun(levelOfSerial(s3)));
  EXPECT_EQ(levelOfSerial(s3), -1);
  EXPECT_EQ(cEntryCount(), 1);  // the callback
  leaveLevel(s3);  // the run's end: the return stands
  bool abandoned = true;
  EXPECT_EQ(takeReturnedMessage(&abandoned), m3);
  EXPECT_FALSE(abandoned);
}

// The glue's shortcut for a return in its run takes only the innermost
// entry of all, and only where endLevelInItsRun would end it; ended so,
// the level is over as that would leave it.
TEST_F(CEntryList, TheShortcutEndsOnlyALevelEndLevelInItsRunWouldEnd) {
  oop m1 = heap.array(fixtureOld, 1), m2 = heap.array(fixtureOld, 1);
  q32 s1 = enterMessage(m1);
  q32 s2 = enterMessage(m2);
  EXPECT_EQ(innermostEndableLevel(s1), -1);  // s2 lies inside it
  orphanLevel(levelOfSerial(s1));
  EXPECT_EQ(innermostEndableLevel(s2), -1);  // it would leave an orphan innermost
  leaveLevel(s1);

  q32 s3 = enterMessage(m1);
  orphanLevel(levelOfSerial(s3));
  EXPECT_EQ(innermostEndableLevel(s3), -1);  // itself a terminated process's
  leaveLevel(s3);

  q32 s4 = enterMessage(m1);
  enterCallbackOf(0, stable(heap.nil));
  EXPECT_EQ(innermostEndableLevel(s4), -1);  // a callback above: the primitive serves it
  forgetCEntry(1);
  q32 s5 = enterMessage(m2);
  EXPECT_EQ(innermostEndableLevel(s4), -1);
  ASSERT_EQ(innermostEndableLevel(s5), 1);
  endInnermostLevel();
  EXPECT_EQ(levelOfSerial(s5), -1);
  EXPECT_EQ(levelOfSerial(s4), 0);
  EXPECT_EQ(cEntryObject(0), m1);
  EXPECT_FALSE(orphanedLevelOnTop);
  leaveLevel(s5);  // the run's end: the return stands
  bool abandoned = true;
  EXPECT_EQ(takeReturnedMessage(&abandoned), m2);
  EXPECT_FALSE(abandoned);
  EXPECT_EQ(cEntryCount(), 1);
}
