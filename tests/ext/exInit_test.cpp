// The registration steps of the start that need no execution engine: the
// registry slots of the two input semaphores and the default error table.
#include "ext/exInit.h"
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "support/testHeap.h"

#include <gtest/gtest.h>

namespace {

class StartRegistration : public SpaceObjFixture {};

// An error table the image brings is kept when it is a pointer object of
// more than 26 slots; anything else is replaced by an Array of 37
// SmallIntegers -1 .. -37.
TEST_F(StartRegistration, DefaultErrorTableReplacesAnUnfitOne) {
  const struct {
    const char *what;
    oop (*table)(FixtureHeap &);
    bool kept;
  } cases[] = {
      {"27 slots", [](FixtureHeap &h) { return h.array(fixtureOld, 27); }, true},
      {"26 slots", [](FixtureHeap &h) { return h.array(fixtureOld, 26); }, false},
      {"nil", [](FixtureHeap &h) { return h.nil; }, false},
      {"a byte object", [](FixtureHeap &h) { return h.byteObj(fixtureOld, h.byteArrayClass, 120); }, false},
      {"a SmallInteger", [](FixtureHeap &) { return oopFromInt(3); }, false},
  };
  for (const auto &c : cases) {
    oop given = c.table(heap);
    registerSysOop(given, errorCodeTableX);
    registerKnownIndices();
    EXPECT_GE(timerSemaphoreX, 40) << c.what;
    EXPECT_GT(inputSemaphoreX, timerSemaphoreX) << c.what;
    oop table = sysOop(errorCodeTableX);
    if (c.kept) {
      EXPECT_EQ(table, given) << c.what;
      continue;
    }
    ASSERT_NE(table, given) << c.what;
    EXPECT_EQ(objClass(table), sysOop(arrayClassX)) << c.what;
    ASSERT_EQ(objOopDataSlots(table), 37u) << c.what;
    for (q32 k = 0; k < 37; k++) EXPECT_EQ(objSlot(table, k), oopFromInt(-oopInt(k + 1))) << c.what << " slot " << k;
  }
}

}  // namespace
