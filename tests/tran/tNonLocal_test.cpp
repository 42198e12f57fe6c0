// The generated road of a non-local return, run on the processor over a
// chain of hand-laid frames: the block's, one between, the home's, its
// caller's and the page's root.  The common return leaves as the home's own
// return would; every condition the general routine must see (a mark for
// unwinding on the way, a home that is gone or whose frame's place holds
// another activation, another page, an entry from C) hands the call over
// untouched.
#include "mman/mmAlloc.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "plat/ppcTestKit.h"
#include "stack/cEntries.h"
#include "support/testHeap.h"
#include "tran/nmZone.h"
#include "tran/tCgen.h"
#include "tran/tMain.h"
#include "tran/tNonLocal.h"
#include "tran/tServices.h"

#include <functional>
#include <gtest/gtest.h>

namespace {

struct GeneralSeen {
  int calls;
  q32 r14, r15, r17, r18;
} general;
void generalRoutine(PpcRegs &r) {
  general = {general.calls + 1, r.gpr[14], r.gpr[15], r.gpr[17], r.gpr[18]};
}

q32 &word(q32 a) { return *hostPtrTo<q32>(a); }

class TNonLocal : public SpaceObjFixture {
protected:
  PpcMachine m;
  q32 savedGeneral = 0, routine = 0;
  oop blockClass = 0, closure = 0, home = 0;
  // The frames, from the block's down to the root, and their nMethods.
  q32 blockFp = 0, middleFp = 0, homeFp = 0, callerFp = 0, rootFp = 0;
  q32 blockNm = 0, plainNm = 0, homeNm = 0;
  const oop result = oopFromInt(77);

  void SetUp() override {
    SpaceObjFixture::SetUp();
    savedGeneral = tRtRoutines[tRt_rtMethodReturn];
    static q32 generalGlue = ppcGlueAdd(generalRoutine);
    tRtRoutines[tRt_rtMethodReturn] = generalGlue;
    blockClass = heap.makeClass("BlockClosure", heap.objectClass, fmtPointers | 3);
    hostPtrTo<oop>(sysOopRegistry)[blockClosureClassX] = blockClass;
    generatingRuntimeRoutines = true;
    routine = tGenerate(trMethodReturn, "method return");
    generatingRuntimeRoutines = false;
    general = {};
    cEntriesListed = 0;
    layChain();
  }
  void TearDown() override {
    tRtRoutines[tRt_rtMethodReturn] = savedGeneral;
    cEntriesListed = 0;
    SpaceObjFixture::TearDown();
  }
  // A live home one level out of the running block, two frames below it.
  void layChain() {
    q32 d = m.data;
    blockFp = d + 0x1000, middleFp = d + 0x1100, homeFp = d + 0x1200, callerFp = d + 0x1300, rootFp = d + 0x1400;
    blockNm = d + 0x2000, plainNm = d + 0x2040, homeNm = d + 0x2080;
    for (q32 nm : {blockNm, plainNm, homeNm}) *nmAt(nm) = nMethod{};
    nmAt(blockNm)->info = nmStatusBlock << 24;
    nmAt(homeNm)->info = 1u << 22 | 12u << 16;  // one argument, a frame of 12
    home = allocSmallObjInline(hybridMethodContextTag, 24, hasPtrsBit, heap.nil);
    objSetSlotNoCheck(home, 1, callerFp + 1);
    objSetSlotNoCheck(home, 2, homeFp + 1);
    closure = allocSmallObjInline(blockClass, 12, hasPtrsBit, heap.nil);
    objSetSlotNoCheck(closure, 1, home);
    frame(blockFp, middleFp, blockNm, closure);
    frame(middleFp, homeFp, plainNm, heap.nil);
    frame(homeFp, callerFp, homeNm | 1, heap.nil);
    word(homeFp - 4) = home;
    word(homeFp + 4) = ppcTestStopPC();
    frame(callerFp, rootFp, plainNm, heap.nil);
    word(rootFp) = 0;
  }
  static void frame(q32 fp, q32 caller, q32 methodSlot, oop receiver) {
    word(fp) = caller;
    word(fp + 4) = 0;
    word(fp - 8) = methodSlot;
    word(fp - 12) = receiver;
  }
  // Runs the routine from the block's frame; answers whether it returned
  // from the home itself (else the general routine was reached, once).
  bool returnsInline(q32 levels = 1) {
    ppcRegs.gpr[14] = result;
    ppcRegs.gpr[15] = levels;
    ppcRegs.gpr[17] = blockFp;
    ppcRegs.gpr[18] = blockFp - 16;
    general = {};
    EXPECT_EQ(m.runAt(routine), 0);
    if (general.calls == 0) return true;
    EXPECT_EQ(general.calls, 1);
    EXPECT_EQ(general.r14, result);
    EXPECT_EQ(general.r15, levels);
    EXPECT_EQ(general.r17, blockFp) << "the general routine gets the block's frame";
    EXPECT_EQ(general.r18, blockFp - 16);
    return false;
  }
};

TEST_F(TNonLocal, TheCommonReturnLeavesAsTheHomesOwn) {
  ASSERT_TRUE(returnsInline());
  EXPECT_EQ(ppcRegs.gpr[14], result);
  EXPECT_EQ(ppcRegs.gpr[17], callerFp);
  EXPECT_EQ(ppcRegs.gpr[18], homeFp + 8);
  // Three arguments: the caller pushed the first, above the return pc.
  nmAt(homeNm)->info = 3u << 22 | 12u << 16;
  ASSERT_TRUE(returnsInline());
  EXPECT_EQ(ppcRegs.gpr[18], homeFp + 16);
  // The home's frame right below the block's.
  frame(blockFp, homeFp, blockNm, closure);
  nmAt(homeNm)->info = 0;
  ASSERT_TRUE(returnsInline());
  EXPECT_EQ(ppcRegs.gpr[17], callerFp);
}

TEST_F(TNonLocal, EverythingElseIsTheGeneralRoutines) {
  oop stable = allocSmallObjInline(heap.arrayClass, 24, hasPtrsBit, heap.nil);
  oop otherHybrid = allocSmallObjInline(hybridMethodContextTag, 24, hasPtrsBit, heap.nil);
  struct Case {
    const char *what;
    std::function<void()> change;
    q32 levels;
  } cases[] = {
      {"two levels out", [] {}, 2},
      {"a receiver that is no object", [&] { word(blockFp - 12) = oopFromInt(3); }, 1},
      {"a receiver of another class", [&] { word(blockFp - 12) = home; }, 1},
      {"an outer context that is no hybrid", [&] { objSetSlotNoCheck(closure, 1, stable); }, 1},
      {"an outer context that is no object", [&] { objSetSlotNoCheck(closure, 1, oopFromInt(5)); }, 1},
      {"the block's frame marked for unwinding", [&] { nmAt(blockNm)->info |= nmStatusUnwind << 24; }, 1},
      {"a frame between marked", [&] { nmAt(plainNm)->info |= nmStatusUnwind << 24; }, 1},
      {"the home marked", [&] { nmAt(homeNm)->info |= nmStatusUnwind << 24; }, 1},
      {"the home's place holds a frame without a context", [&] { word(homeFp - 8) = homeNm; }, 1},
      {"the home's place holds a frame with another context", [&] { word(homeFp - 4) = otherHybrid; }, 1},
      {"a pc word that names another caller", [&] { objSetSlotNoCheck(home, 1, homeFp + 1); }, 1},
      {"the home on no frame of the chain", [&] { objSetSlotNoCheck(home, 2, homeFp + 0x41); }, 1},
      {"the home below the page's root", [&] { word(middleFp) = rootFp; }, 1},
      {"a home whose caller is the root",
       [&] {
         word(homeFp) = rootFp;
         objSetSlotNoCheck(home, 1, rootFp + 1);
       },
       1},
      {"a home with an extended trailer", [&] { nmAt(homeNm)->info = 15u << 16; }, 1},
      {"an entry from C", [] { cEntriesListed = 1; }, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    layChain();
    c.change();
    EXPECT_FALSE(returnsInline(c.levels));
    cEntriesListed = 0;
  }
}

}  // namespace
