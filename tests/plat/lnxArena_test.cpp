#include "plat/lnxArena.h"
#include "support/mapPermissions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The map's lines read as sscanf reads them, and a line of another form
// (an address of more than 64 bits, a space or a sign before one) is refused.
TEST(Arena, MapsLinesReadAsScanned) {
  FILE *maps = fopen("/proc/self/maps", "r");
  ASSERT_NE(maps, nullptr);
  char line[512];
  int lines = 0;
  while (fgets(line, sizeof line, maps)) {
    unsigned long long lo, hi;
    char p[5] = {};
    ASSERT_EQ(sscanf(line, "%llx-%llx %4s", &lo, &hi, p), 3) << line;
    ulonglong from, to;
    const char *perms;
    ASSERT_TRUE(readMapsRange(line, &from, &to, &perms)) << line;
    EXPECT_EQ(from, lo) << line;
    EXPECT_EQ(to, hi) << line;
    EXPECT_EQ(std::string(perms, 4), p) << line;
    lines++;
  }
  fclose(maps);
  EXPECT_GT(lines, 3);
  ulonglong from, to;
  for (const char *bad : {"", "\n", "7f00 r-xp", "-1000 r-xp", "1000-", "1000-2000", "1000-2000r-xp", "x-y r-xp",
                          "12345678901234567-2000 r-xp", " 1000-2000 r-xp", "1000-+2000 r-xp"})
    EXPECT_FALSE(readMapsRange(bad, &from, &to)) << bad;
}

TEST(Arena, RegionsAreLowZeroedAndHaveTheirAccess) {
  struct Case { ArenaAccess access; const char *perms; };
  for (Case c : {Case{arenaRW, "rw-p"}, Case{arenaRead, "r--p"}}) {
    q32 a = arenaMap(3 * arenaPageSize + 1, c.access);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(a % arenaPageSize, 0u);
    EXPECT_GE(a, arenaLowest());
    EXPECT_LE(ulonglong(a) + 4 * arenaPageSize, arenaLimit());
    EXPECT_EQ(mapPermissions(a), c.perms);
    EXPECT_EQ(mapPermissions(a + 4 * arenaPageSize - 1), c.perms);
    for (q32 i = 0; i < 4 * arenaPageSize; i += 997) EXPECT_EQ(*hostPtrTo<q8>(a + i), 0);
    EXPECT_TRUE(arenaUnmap(a, 4 * arenaPageSize));
  }
}

TEST(Arena, RegionsNeverOverlapAndAreReusedAfterRelease) {
  const ulonglong size = 1 << 20;
  q32 a = arenaMap(size, arenaRW), b = arenaMap(size, arenaRW);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_TRUE(a + size <= b || b + size <= a);
  memset(hostPtr(a), 0xAA, size);
  memset(hostPtr(b), 0x55, size);
  EXPECT_EQ(*hostPtrTo<q8>(a + size - 1), 0xAA);
  ASSERT_TRUE(arenaUnmap(a, size));
  EXPECT_EQ(arenaMapAt(a, size, arenaRW), a);  // the released range is free again
  EXPECT_EQ(*hostPtrTo<q8>(a), 0);
  EXPECT_EQ(arenaMapAt(b, arenaPageSize, arenaRW), 0u);  // occupied: refused, not moved
  EXPECT_TRUE(arenaUnmap(a, size));
  EXPECT_TRUE(arenaUnmap(b, size));
}

TEST(Arena, HintIsTakenWhenFreeAndOtherwiseIgnored) {
  q32 a = arenaMap(arenaPageSize, arenaRW);
  ASSERT_NE(a, 0u);
  ASSERT_TRUE(arenaUnmap(a, arenaPageSize));
  EXPECT_EQ(arenaMap(arenaPageSize, arenaRW, a), a);
  q32 b = arenaMap(arenaPageSize, arenaRW, a);  // hint occupied: somewhere else
  EXPECT_NE(b, 0u);
  EXPECT_NE(b, a);
  arenaUnmap(a, arenaPageSize);
  arenaUnmap(b, arenaPageSize);
}

TEST(Arena, ExhaustionAnswersZero) {
  EXPECT_EQ(arenaMap(arenaLimit(), arenaRW), 0u);
  EXPECT_EQ(arenaMap(0, arenaRW), 0u);
  EXPECT_EQ(arenaMapAt(q32(arenaLimit() - arenaPageSize), 2 * arenaPageSize, arenaRW), 0u);
  EXPECT_EQ(arenaMapAt(arenaLowest() + 1, arenaPageSize, arenaRW), 0u);  // misaligned
  // Fill what is left in large chunks, then one more page must fail cleanly.
  std::vector<std::pair<q32, ulonglong>> taken;
  for (ulonglong chunk = 1ULL << 30; chunk >= arenaPageSize; chunk /= 2)
    while (q32 a = arenaMap(chunk, arenaNone)) taken.push_back({a, chunk});
  EXPECT_EQ(arenaMap(arenaPageSize, arenaRW), 0u);
  for (auto [a, n] : taken) EXPECT_TRUE(arenaUnmap(a, n));
  // Given back at once: a page left here would stand where later tests of
  // this process place their regions.
  q32 again = arenaMap(arenaPageSize, arenaRW);
  EXPECT_NE(again, 0u);
  if (again) {
    EXPECT_TRUE(arenaUnmap(again, arenaPageSize));
  }
}

// A region's end must fit 32 bits: a region ending exactly at 4 GiB would
// make every end computed in 32 bits wrap to 0.
TEST(Arena, EveryRegionEndsBelowFourGiB) {
  EXPECT_LT(arenaLimit(), 0x100000000ULL);
  EXPECT_EQ(arenaMapAt(0xFFFFF000u, arenaPageSize, arenaRW), 0u);
  if (q32 last = arenaMapAt(q32(arenaLimit() - arenaPageSize), arenaPageSize, arenaRW)) {
    EXPECT_GT(q32(last + arenaPageSize), last);
    EXPECT_TRUE(arenaUnmap(last, arenaPageSize));
  }
}

// The brk heap, wherever the kernel started it and however far malloc has
// grown it, lies below the arena: a region placed among its pages would
// move the regions after it from run to run.  Under a sanitizer the arena
// starts lower, and the sanitizer's allocator leaves the brk heap alone.
#if !defined(ENGINE_SANITIZED) && !defined(__SANITIZE_ADDRESS__)
TEST(Arena, StartsAboveTheBrkHeap) {
  std::vector<void *> blocks;
  for (int i = 0; i < 64; i++) blocks.push_back(malloc(4096));  // below malloc's mmap threshold
  ulonglong heapEnd = 0;
  FILE *maps = fopen("/proc/self/maps", "r");
  char line[512];
  while (maps && fgets(line, sizeof line, maps)) {
    unsigned long long lo, hi;
    if (strstr(line, "[heap]") && sscanf(line, "%llx-%llx", &lo, &hi) == 2) heapEnd = hi;
  }
  if (maps) fclose(maps);
  EXPECT_NE(heapEnd, 0u);
  EXPECT_LE(heapEnd, arenaLowest());
  EXPECT_LE(reinterpret_cast<uintptr_t>(sbrk(0)), arenaLowest());
  for (void *b : blocks) free(b);
}
#endif

int engineGlobal;

TEST(Arena, EngineGlobalsLieBelowFourGiB) {
  EXPECT_TRUE(isLowAddress(&engineGlobal));
  EXPECT_TRUE(isLowAddress(reinterpret_cast<void *>(&mapPermissions)));
}

}  // namespace
