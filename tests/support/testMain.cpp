// The test program's main: GoogleTest, with the engine's assertion reports
// turned into failures of the running test unless it expects them.
#include "support/assertReports.h"
#include "ext/exGui.h"
#include "stack/flavour.h"
#include "stack/requests.h"
#include "support/scratchDir.h"
#include "support/testZone.h"
#include "tran/nmPrimTable.h"

#include <gtest/gtest.h>

namespace {

int expecting;     // live ExpectAssertReports objects
int reportsSeen;   // every report while one was live

void failUnexpectedReport(const char *report) {
  if (expecting > 0) {
    reportsSeen++;
    return;
  }
  ADD_FAILURE() << "unexpected assertion report: " << report;
}

// Every test starts with an empty native-method zone and primitive table, as
// start-up leaves them, so registrations never run out of permanent space,
// and with no GUI heartbeat and no request pending: the heartbeat an earlier
// GUI test started posts the input request every 50 ms, which would be
// served in the middle of a later test's native code, on frames it never
// built.  A test's scratch directory goes when it ends.
struct FreshZonePerTest : testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo &) override {
    setUpTestZone();
    initPrimitiveTable();
    stopHeartbeat();
    clearAllRequests();
    stackLimit = 0;  // a post lowers it to -1; no page is current yet
  }
  void OnTestEnd(const testing::TestInfo &) override { removeTestScratchDir(); }
};

}  // namespace

ExpectAssertReports::ExpectAssertReports() : before(reportsSeen) { expecting++; }
ExpectAssertReports::~ExpectAssertReports() { expecting--; }
int ExpectAssertReports::count() const { return reportsSeen - before; }

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  assertReportHook = failUnexpectedReport;
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshZonePerTest);
  return RUN_ALL_TESTS();
}
