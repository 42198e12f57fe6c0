// The failure protocol as C sees it: the answer below three arguments and
// the trace.
#include "stack/zemOptions.h"
#include "mman/mmObj.h"
#include "stack/primCall.h"

#include "stack/stackZone.h"

#include <gtest/gtest.h>

namespace {
// Primitives called from C with no stack page current.
struct ObjFailPrimitive : testing::Test {
  q32 savedStack = currentStack;
  void SetUp() override { currentStack = 0; }
  void TearDown() override { currentStack = savedStack; }
};
}  // namespace

TEST_F(ObjFailPrimitive, AnswersTheReceiverBelowThreeArguments) {
  primFields().primRcvr = oopFromInt(42);
  EXPECT_EQ(failPrimitive(oopFromInt(-1), 2, "f", 1), oopFromInt(42));
  EXPECT_EQ(failPrimitive(oopFromInt(-1), 3, "f", 1), nonOop);
  primFields().primRcvr = 0;
}

TEST_F(ObjFailPrimitive, TracesWhenAsked) {
  testing::internal::CaptureStdout();
  zemOptions |= 0x400;
  failPrimitive(oopFromInt(-1), 0, "prim/prX.cpp", 17);
  zemOptions &= ~0x400u;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Prim fail in prim/prX.cpp @ 17\n");
}
