// The native-method primitives called as the primitive glue calls them:
// the inlining query, the information Array, the stack dump's argument
// check, the flush of a method without code and the listing of one.
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "stack/primCall.h"
#include "support/testHeap.h"
#include "tran/nmPIC.h"
#include "tran/nmServices.h"
#include "tran/nmZone.h"
#include "tran/tServices.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

class NmPrims : public SpaceObjFixture {
protected:
  void SetUp() override {
    SpaceObjFixture::SetUp();
    initNMethodPrims();
    seStackLimit = {9, lowAddr(&globalStackLimit)};
    nMethodPrimitiveJumpSize = 8;
  }
  std::string text(oop s) { return std::string(reinterpret_cast<const char *>(objBytePtr(s)), objByteDataSize(s)); }
  oop method(std::vector<q8> bytes) {
    oop b = heap.byteObj(fixtureOld, heap.byteArrayClass, q32(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), objBytePtr(b));
    oop cls = heap.makeClass("CompiledMethod", heap.objectClass, fmtPointers | fmtIndexable | 2);
    oop m = heap.ptrObj(fixtureOld, cls, 2);
    objSetSlotNoCheck(m, 0, b);
    objSetSlotNoCheck(m, 1, heap.objectClass);
    return m;
  }
};

// Nil and the current setting answer it; the other setting cannot be
// carried out here (entry 0); anything else is a bad argument (entry 3).
// The setting never changes.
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
        {boolOop(!all), true, primErrorEntry(primErrGeneral)},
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

}  // namespace
