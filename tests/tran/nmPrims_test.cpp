// The native-method primitives called as the primitive glue calls them:
// the inlining query, the information Array, the stack dump's argument
// check, the flush of a method without code and the listing of one; and
// the IEEE switch, which discards the native code as the inlining does.
#include "ext/exInit.h"
#include "mman/mmImageFile.h"
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "prim/prNumFloat.h"
#include "prim/prNumPrims.h"
#include "stack/frames.h"
#include "support/assertReports.h"
#include "stack/primCall.h"
#include "support/testHeap.h"
#include "support/testZone.h"
#include "tran/nmLookup.h"
#include "tran/nmPIC.h"
#include "tran/nmPrims.h"
#include "tran/nmServices.h"
#include "tran/nmZone.h"
#include "tran/tMain.h"
#include "tran/tServices.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

class NmPrims : public SpaceObjFixture {
protected:
  void SetUp() override {
    SpaceObjFixture::SetUp();
    initNMethodPrims();
    seStackLimit = {9, lowAddr(&stackLimit)};
    nMethodPrimitiveJumpSize = 8;
  }
  void TearDown() override {
    if (sendsMoved) std::copy(savedSendTable, savedSendTable + sendTableSize, SendTable);
    SpaceObjFixture::TearDown();
  }
  // Unlinked sends call somewhere inside the zone, so no thunk is needed.
  void sendsIntoTheZone() {
    std::copy(SendTable, SendTable + sendTableSize, savedSendTable);
    sendsMoved = true;
    for (int i = 0; i < sendTableSize; ++i) SendTable[i] = nmZone.bottom + 4 * q32(i);
  }
  q32 savedSendTable[sendTableSize];
  bool sendsMoved = false;
  std::string text(oop s) { return std::string(reinterpret_cast<const char *>(objBytePtr(s)), objByteDataSize(s)); }
  oop method(std::vector<q8> bytes, std::vector<oop> literals = {}) {
    oop b = heap.byteObj(fixtureOld, heap.byteArrayClass, q32(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), objBytePtr(b));
    oop cls = heap.makeClass("CompiledMethod", heap.objectClass, fmtPointers | fmtIndexable | 2);
    oop m = heap.ptrObj(fixtureOld, cls, q32(2 + literals.size()));
    objSetSlotNoCheck(m, 0, b);
    objSetSlotNoCheck(m, 1, heap.objectClass);
    for (size_t i = 0; i < literals.size(); ++i) objSetSlotNoCheck(m, q32(2 + i), literals[i]);
    return m;
  }
  oop context(FixtureRegion where, oop method, oop pc) {
    oop c = heap.ptrObj(where, heap.methodContextClass, contextSlots);
    objSetSlotNoCheck(c, ctxMethod, method);
    objSetSlotNoCheck(c, ctxPc, pc);
    return c;
  }
};

// Nil and the current setting answer it; anything else than a Boolean is a
// bad argument (entry 3).  The setting does not change.
TEST_F(NmPrims, TheInliningSettingIsAnsweredAndNeverChangedByAQuery) {
  int saved = tsMaxIndex;
  for (int setting : {tsInlineAllMaxIndex, tsInlineOnlyArithMaxIndex}) {
    tsMaxIndex = setting;
    bool all = setting == tsInlineAllMaxIndex;
    struct Case {
      oop arg;
      bool fails;
      oop result;  // the answer, or the error
    } cases[] = {
        {heap.nil, false, boolOop(all)},
        {boolOop(all), false, boolOop(all)},
        {oopFromInt(3), true, primErrorEntry(primErrBadArgument)},
    };
    for (const Case &c : cases) {
      PrimOutcome out = callPrimitive(537, heap.nil, {c.arg});
      EXPECT_EQ(out.failed, c.fails) << "setting " << setting << " argument " << c.arg;
      EXPECT_EQ(c.fails ? out.error : out.answer, c.result) << "setting " << setting << " argument " << c.arg;
      EXPECT_EQ(tsMaxIndex, setting);
    }
  }
  tsMaxIndex = saved;
}

TEST_F(NmPrims, TheInformationArrayNamesThirteenValuesInOrder) {
  initPICs();
  PrimOutcome out = callPrimitive(1003, heap.nil, {});
  ASSERT_FALSE(out.failed);
  ASSERT_EQ(objOopDataSlots(out.answer), 26u);
  const char *names[] = {"entry", "entryNonImm", "entryNoCheck", "glueEntry", "blockEntry", "blockGlueEntry",
                         "abortSendMissReturnOffset", "cannotResumeEntry", "primitiveJumpSize", "PICTypeCaseSize",
                         "PICFirstTargetOffset", "ClosedPICSize", "OpenPICSize"};
  for (q32 i = 0; i < 13; ++i) EXPECT_EQ(text(objSlot(out.answer, 2 * i)), names[i]);
  EXPECT_EQ(objSlot(out.answer, 1), oopFromInt(nMethodEntry));
  EXPECT_EQ(objSlot(out.answer, 23), oopFromInt(oopInt(nPICClosedSize)));
}

TEST_F(NmPrims, TheStackDumpTakesOnlyAStringOrNil) {
  for (oop arg : {oopFromInt(7), heap.array(fixtureOld, 1)}) {
    PrimOutcome out = callPrimitive(1004, heap.nil, {arg});
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.error, primErrorEntry(primErrGeneral));
  }
}

TEST_F(NmPrims, FlushingAMethodWithoutCodeAnswersAtOnce) {
  oop m = method({0x00, 96});
  PrimOutcome out = callPrimitive(526, m, {});
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(out.answer, m);
}

// The listing comes from two throw-away translations, both freed.
TEST_F(NmPrims, TheListingOfAMethodLeavesNoNativeCodeBehind) {
  oop m = method({0x00, 96});
  nmTranslate(m, 0, nullptr);  // the translator's first-time set-up, out of the way
  q32 free = nmZone.free;
  PrimOutcome out = callPrimitive(1005, m, {heap.nil});
  ASSERT_FALSE(out.failed);
  EXPECT_GT(objByteDataSize(out.answer), 0u);
  EXPECT_EQ(objClass(out.answer), sysOop(byteStringClassX));
  EXPECT_EQ(nmZone.free, free);
}

// Changing the setting maps the native pc of every context, in old and in
// new space, to its bytecode pc and discards all native code; a pc inside
// a bytecode's code is reported and becomes the cannot-resume pc.  A
// context whose method is no method cannot be mapped: the change fails
// with entry 0 and nothing changes.
TEST_F(NmPrims, ChangingTheInliningMapsEveryNativePcAndDiscardsTheCode) {
  int saved = tsMaxIndex;
  tsMaxIndex = tsInlineAllMaxIndex;
  setUpTestStackZone(4);  // no page left by an earlier test
  sendsIntoTheZone();
  oop m = method({0x10, 68, 112, 102, 68, 112, 101}, {heap.symbol(fixtureOld, "foo")});
  int n = 6;
  std::vector<int> mapped;
  for (int vpc = 1; vpc <= n; ++vpc)
    if (mapVToNPC(m, vpc) > 0) mapped.push_back(vpc);
  ASSERT_GE(mapped.size(), 2u);
  ASSERT_NE(addNMethod(m, 0), 0u);
  ASSERT_NE(vToNMethod(m, 0), 0u);
  oop inOld = context(fixtureOld, m, oopFromInt(-mapVToNPC(m, mapped[0])));
  oop inNew = context(fixtureNew, m, oopFromInt(-mapVToNPC(m, mapped[1])));
  oop stable = context(fixtureOld, m, oopFromInt(5));
  oop inside = context(fixtureOld, m, oopFromInt(-(mapVToNPC(m, mapped[0]) + 4)));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  PrimOutcome out = callPrimitive(537, heap.nil, {falseOop()});
  std::string reports = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  ASSERT_FALSE(out.failed);
  EXPECT_EQ(out.answer, trueOop()) << "the setting before the call";
  EXPECT_EQ(tsMaxIndex, tsInlineOnlyArithMaxIndex);
  EXPECT_EQ(objSlot(inOld, ctxPc), oopFromInt(mapped[0]));
  EXPECT_EQ(objSlot(inNew, ctxPc), oopFromInt(mapped[1]));
  EXPECT_EQ(objSlot(stable, ctxPc), oopFromInt(5));
  EXPECT_EQ(objSlot(inside, ctxPc), oopFromInt(n + 1)) << "the cannot-resume pc";
  EXPECT_NE(reports.find("Unmappable n-PC encountered:\n\t\t\tn-PC = 0x"), std::string::npos) << reports;
  EXPECT_EQ(vToNMethod(m, 0), 0u) << "the native code is gone";

  oop broken = context(fixtureOld, heap.array(fixtureOld, 2), oopFromInt(-40));
  {
    ExpectAssertReports expected;  // no room helps a method that is none
    testing::internal::CaptureStdout();
    out = callPrimitive(537, heap.nil, {trueOop()});
    testing::internal::GetCapturedStdout();
  }
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.error, primErrorEntry(primErrGeneral));
  EXPECT_EQ(tsMaxIndex, tsInlineOnlyArithMaxIndex);
  EXPECT_EQ(objSlot(broken, ctxPc), oopFromInt(-40));
  objSetSlotNoCheck(broken, ctxPc, oopFromInt(1));
  out = callPrimitive(537, heap.nil, {trueOop()});
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(tsMaxIndex, tsInlineAllMaxIndex);
  tsMaxIndex = saved;
}

// The IEEE switch goes the same way: it changes, with the value a snapshot
// saves, only when every native pc maps, and then the native code is gone;
// a context whose method is none leaves it as it was and answers entry 0.
TEST_F(NmPrims, TheIeeeSwitchChangesOnlyWhenEveryNativePcMaps) {
  bool savedSwitch = IEEEInfNaN, savedPersist = persistIEEEInfNaN;
  IEEEInfNaN = persistIEEEInfNaN = false;
  setUpTestStackZone(4);
  sendsIntoTheZone();
  oop m = method({0x10, 68, 112, 102, 68, 112, 101}, {heap.symbol(fixtureOld, "foo")});
  int vpc = 1;
  while (mapVToNPC(m, vpc) <= 0) ++vpc;
  ASSERT_NE(addNMethod(m, 0), 0u);
  oop running = context(fixtureOld, m, oopFromInt(-mapVToNPC(m, vpc)));
  EXPECT_EQ(toggleIEEE(trueOop(), nullptr), 0u);
  EXPECT_TRUE(IEEEInfNaN);
  EXPECT_TRUE(persistIEEEInfNaN);
  EXPECT_EQ(objSlot(running, ctxPc), oopFromInt(vpc));
  EXPECT_EQ(vToNMethod(m, 0), 0u) << "the native code is gone";

  context(fixtureOld, heap.array(fixtureOld, 2), oopFromInt(-40));
  {
    ExpectAssertReports expected;  // no room helps a method that is none
    testing::internal::CaptureStdout();
    EXPECT_EQ(toggleIEEE(falseOop(), nullptr), primErrorEntry(primErrGeneral));
    testing::internal::GetCapturedStdout();
  }
  EXPECT_TRUE(IEEEInfNaN);
  EXPECT_TRUE(persistIEEEInfNaN);
  IEEEInfNaN = savedSwitch;
  persistIEEEInfNaN = savedPersist;
}

}  // namespace
