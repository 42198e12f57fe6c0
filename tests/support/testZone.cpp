#include "support/testZone.h"
#include "plat/lnxArena.h"
#include "stack/stackZone.h"
#include "tran/nmPrimTable.h"
#include "tran/nmZone.h"
#include <cstring>
#include <gtest/gtest.h>

q32 setUpTestZone() {
  static q32 block = arenaMap(testZoneBytes, arenaRWX);
  memset(hostPtr(block), 0, testZoneBytes);
  initNMethodAlloc(block, testZoneBytes);
  return block;
}

void setUpTestStackZone(int pages) {
  static q32 block = arenaMap(16 * stackPageBytes, arenaRW);
  initStacks(block, pages);
}

namespace {
// Every test starts with an empty zone and an empty primitive table, as
// start-up leaves them, so registrations never run out of permanent space.
struct FreshZonePerTest : testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo &) override {
    setUpTestZone();
    initPrimitiveTable();
  }
};
const bool installed = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new FreshZonePerTest);
  return true;
}();
}  // namespace
