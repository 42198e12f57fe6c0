// Memory acquisition: mapped and heap blocks in the low arena, hints,
// alignment, and giving blocks back.
#include "ext/exMem.h"
#include "plat/lnxArena.h"
#include "plat/svr4Map.h"
#include "support/mapPermissions.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

namespace {

// True when every page of [addr, addr+len) is mapped.
bool isMapped(q32 addr, memUIndex len) {
  unsigned char vec[64];
  return mincore(hostPtr(addr), len, vec) == 0;
}

TEST(SpaceAMem, MappedBlockIsWholePagesAndSaysSo) {
  bool mapped = false;
  memUIndex got = 0;
  q32 block = moreMemory(5000, true, 0, 4, MemProtReadWrite, &mapped, &got);
  ASSERT_NE(block, 0u);
  EXPECT_TRUE(mapped);
  EXPECT_EQ(got, 8192u);
  EXPECT_EQ(block % pdGetPagesize(), 0u);
  EXPECT_TRUE(isMapped(block, got));
  EXPECT_TRUE(lessMemory(block, got, true));
  EXPECT_FALSE(isMapped(block, got));
}

TEST(SpaceAMem, HeapBlockKeepsRequestAndLeavesWasMappedAlone) {
  bool mapped = true;
  memUIndex got = 123;
  q32 block = moreMemory(5000, false, 0, 4, MemProtReadWrite, &mapped, &got);
  ASSERT_NE(block, 0u);
  EXPECT_TRUE(mapped);  // not written without mapping
  EXPECT_EQ(got, 5000u);
  hostPtrTo<q32>(block)[1249] = 7;
  EXPECT_TRUE(lessMemory(block, 0, false));
}

TEST(SpaceAMem, AlignmentAndHintAreHonoured) {
  for (memIndex align : {0, 4, 8, 32768}) {
    q32 block = moreMemory(1000, false, 0, align, MemProtReadWrite, nullptr, nullptr);
    ASSERT_NE(block, 0u) << align;
    if (align > 4) { EXPECT_EQ(block % q32(align), 0u) << align; }
    lessMemory(block, 0, false);
  }
  q32 low = moreMemory(4096, true, 0, 4, MemProtReadWrite, nullptr, nullptr);
  ASSERT_NE(low, 0u);
  q32 hint = low + 0x01000001;  // not page aligned: rounded up
  bool mapped = false;
  memUIndex got = 0;
  q32 high = moreMemory(3 * 4096, true, hint, 4, MemProtReadWrite, &mapped, &got);
  ASSERT_NE(high, 0u);
  EXPECT_TRUE(mapped);
  EXPECT_GE(high, hint);
  EXPECT_LT(ulonglong(high) + got, arenaLimit() + 1);
  lessMemory(high, got, true);
  lessMemory(low, 4096, true);
}

TEST(SpaceAMem, HintAboveTheArenaFallsBackToTheHeap) {
  bool mapped = true;
  q32 block = moreMemory(2 * 4096, true, 0xFFFFF000, 4, MemProtReadWrite, &mapped, nullptr);
  ASSERT_NE(block, 0u);
  EXPECT_FALSE(mapped);
  lessMemory(block, 0, false);
}

TEST(SpaceAMem, CopiesToAndFromExternalHeap) {
  char from[8] = "abcdefg", to[8] = {};
  struct Case { void *dst; const void *src; memIndex n, answer; };
  const Case cases[] = {
      {to, from, 0, 0}, {nullptr, nullptr, -3, -3}, {nullptr, from, 4, -1}, {to, nullptr, 4, -1}, {to, from, 4, 4}};
  for (const Case &c : cases) {
    EXPECT_EQ(pdCopyFromExternalHeap(c.dst, c.src, 0, c.n), c.answer);
    EXPECT_EQ(pdCopyToExternalHeap(c.dst, c.src, 0, c.n), c.answer);
  }
  EXPECT_EQ(std::string(to), "abcd");
}

// Generated code is our interpreter's to run: the permission it asks for
// covers the pages touched and leaves them readable, writable and not
// executable by the host.
TEST(SpaceAMem, ExecPermissionCoversPartialPages) {
  q32 block = moreMemory(3 * 4096, true, 0, 4, MemProtRead, nullptr, nullptr);
  ASSERT_NE(block, 0u);
  pdSetMemExecPerm(block + 100, 4096);  // touches two pages
  EXPECT_TRUE(isMapped(block, 3 * 4096));
  EXPECT_EQ(mapPermissions(block), "rw-p");
  EXPECT_EQ(mapPermissions(block + 2 * 4096 - 1), "rw-p");
  EXPECT_EQ(mapPermissions(block + 2 * 4096), "r--p");
  lessMemory(block, 3 * 4096, true);
}

}  // namespace
