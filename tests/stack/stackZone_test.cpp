// Stack pages: the zone's page mapping, allocation and release with the
// recency list, the victim choice, and the stack limit when pages become
// current while a request is pending.
#include "stack/requests.h"
#include "stack/stackZone.h"
#include "support/testZone.h"
#include "plat/lnxArena.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

class StackZone : public ::testing::Test {
protected:
  q32 savedRootReturnPC = 0;

  void SetUp() override {
    setUpTestStackZone(8);
    clearAllRequests();
    savedRootReturnPC = rootReturnPC;
  }
  // The zone is shared: a page left allocated would be a later test's
  // running stack.  The root return pc is the glue's, which later tests'
  // frames return to and are checked against.
  void TearDown() override {
    stackReInit();
    rootReturnPC = savedRootReturnPC;
  }
  static q32 page(int i) { return stackZone + q32(i) * stackPageBytes; }
  static std::vector<q32> allocatedOrder() {
    std::vector<q32> v;
    for (q32 p = allocatedStacks.next; p != q32(uintptr_t(&allocatedStacks)); p = stackAt(p)->next) v.push_back(p);
    return v;
  }
  // Pushes [bytes] of words and a top frame on the page, as frames would.
  static void use(stackS *stk, q32 bytes) {
    stk->sp -= bytes;
    stk->fp = stk->sp + 8;
  }
};

TEST_F(StackZone, PageIndexAtTheZonesBoundaries) {
  EXPECT_EQ(stackIndexOf(startOfStackZone), 0);
  EXPECT_EQ(stackIndexOf(startOfStackZone + 47), 0) << "the first page's header";
  EXPECT_EQ(stackIndexOf(startOfStackZone - 1), -1);
  EXPECT_EQ(stackIndexOf(page(7) + pageRootFpOffset), 7) << "the last page's root word";
  EXPECT_EQ(stackIndexOf(endOfStackZone - 4), 7);
  EXPECT_EQ(stackIndexOf(endOfStackZone), 8);
  EXPECT_EQ(stackPageOf(page(3) + 1000), page(3));
  EXPECT_FALSE(inStackZone(endOfStackZone));
}

TEST_F(StackZone, ResetPutsEveryPageOnTheFreeList) {
  EXPECT_EQ(freeStackCount(), 8);
  EXPECT_EQ(allocatedStackCount(), 0);
  EXPECT_EQ(currentStack, 0u);
  EXPECT_EQ(freeStacks, page(0));
  for (int i = 0; i < 8; ++i) {
    stackS *stk = stackAt(page(i));
    EXPECT_EQ(stk->realLimit, page(i) + 184);
    EXPECT_EQ(stk->limit, stk->realLimit);
    EXPECT_EQ(stk->fp, page(i) + 2044);
    EXPECT_EQ(stk->sp, page(i) + 2048);
    EXPECT_FALSE(stackInUse(stk));
  }
}

TEST_F(StackZone, AllocationPreparesTheRootAndMakesThePageCurrent) {
  rootReturnPC = 0x1230;
  stackS *stk = stackAlloc(false);
  ASSERT_EQ(stackAddr(stk), page(0));
  EXPECT_EQ(currentStack, page(0));
  EXPECT_EQ(stk->sp, page(0) + 2028);
  EXPECT_EQ(*pageWord(page(0), pageRootReturnOffset), 0x1230u);
  EXPECT_EQ(*pageWord(page(0), pageRootFpOffset), 0u);
  EXPECT_EQ(*pageWord(page(0), pageRootContextOffset), 0u);
  EXPECT_EQ(stackLimit, stk->realLimit);
  EXPECT_EQ(page(0) + stackPageBytes - stk->sp, 20u) << "a fresh page counts as nearly empty";
  stackS *second = stackAlloc(false);
  EXPECT_EQ(allocatedOrder(), (std::vector<q32>{page(1), page(0)}));
  stackDeAlloc(second);  // releasing the current page leaves none current
  EXPECT_EQ(currentStack, 0u);
  EXPECT_EQ(freeStacks, page(1));
  EXPECT_EQ(second->sp, page(1) + 2048);
  EXPECT_EQ(allocatedOrder(), (std::vector<q32>{page(0)}));
}

TEST_F(StackZone, AtHeadAndPromotionReorderTheRecencyList) {
  std::vector<stackS *> s;
  for (int i = 0; i < 4; ++i) {
    s.push_back(stackAlloc(false));
    use(s.back(), 40);
  }
  EXPECT_EQ(allocatedOrder(), (std::vector<q32>{page(3), page(2), page(1), page(0)}));
  stackAtHead(s[1]);
  EXPECT_EQ(currentStack, page(1));
  EXPECT_EQ(allocatedOrder(), (std::vector<q32>{page(1), page(3), page(2), page(0)}));
  promoteStack(s[0]);
  EXPECT_EQ(allocatedOrder(), (std::vector<q32>{page(1), page(0), page(3), page(2)}));
  promoteStack(s[0]);  // already second: unchanged
  promoteStack(s[1]);  // first: unchanged
  EXPECT_EQ(allocatedOrder(), (std::vector<q32>{page(1), page(0), page(3), page(2)}));
  EXPECT_EQ(currentStack, page(1));
}

TEST_F(StackZone, APendingRequestLowersTheLimitOfEveryNewCurrentPage) {
  stackS *a = stackAlloc(false);
  use(a, 40);
  stackS *b = stackAlloc(false);
  use(b, 40);
  setRequest(inputRequest);
  stackDeAlloc(b);  // no page current while the request is posted
  stackAtHead(a);
  EXPECT_EQ(a->limit, ~0u);
  EXPECT_EQ(stackLimit, ~0u);
  clearAllRequests();
  stackS *c = stackAlloc(false);
  EXPECT_EQ(c->limit, c->realLimit);
  EXPECT_EQ(stackLimit, c->realLimit);
}

TEST_F(StackZone, ReifyingEmptyPagesAndStabilizingNothingSucceed) {
  stackAlloc(false);
  EXPECT_EQ(reifyAllStacks(), 1);
  EXPECT_TRUE(stabilizeMostStacks());
}

}  // namespace
