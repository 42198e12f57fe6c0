// The failure protocol as C sees it: the answer below three arguments and
// the trace.
#include "stack/zemOptions.h"
#include "mman/mmObj.h"
#include "stack/primCall.h"

#include <gtest/gtest.h>

TEST(ObjFailPrimitive, AnswersTheReceiverBelowThreeArguments) {
  primFields().primRcvr = oopFromInt(42);
  EXPECT_EQ(failPrimitive(oopFromInt(-1), 2, "f", 1), oopFromInt(42));
  EXPECT_EQ(failPrimitive(oopFromInt(-1), 3, "f", 1), nonOop);
  primFields().primRcvr = 0;
}

TEST(ObjFailPrimitive, TracesWhenAsked) {
  testing::internal::CaptureStdout();
  zemOptions |= 0x400;
  failPrimitive(oopFromInt(-1), 0, "prim/prX.cpp", 17);
  zemOptions &= ~0x400u;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Prim fail in prim/prX.cpp @ 17\n");
}
