// The assertion report: the line, the tail of the file name and the condition.
#include "stack/flavour.h"
#include "support/assertReports.h"

#include <gtest/gtest.h>

TEST(ObjAssertFail, ReportsLineTailAndCondition) {
  struct Case { const char *path, *tail; };
  const Case cases[] = {
      {"src/stack/contexts", "stack/contexts"},
      {"contexts", "contexts"},
      {"stack/contexts", "stack/contexts"},
      {"a/src/stack/contexts", "stack/contexts"},
      {"/abs", "/abs"},
      {"c:\\dir\\file", "dir\\file"},
  };
  for (const Case &c : cases) EXPECT_STREQ(assertFileTail(c.path), c.tail) << c.path;
  ExpectAssertReports expected;  // the report is what is tested
  testing::internal::CaptureStderr();
  assertFail("looksLikeHybrid(receiver)", "src/stack/contexts", 52);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Assert fail @ 52 in stack/contexts\tlooksLikeHybrid(receiver)\n");
  EXPECT_EQ(expected.count(), 1);
}
