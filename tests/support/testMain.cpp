// The test program's main: GoogleTest, with the engine's assertion reports
// turned into failures of the running test unless it expects them.
#include "support/assertReports.h"
#include "stack/flavour.h"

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

}  // namespace

ExpectAssertReports::ExpectAssertReports() : before(reportsSeen) { expecting++; }
ExpectAssertReports::~ExpectAssertReports() { expecting--; }
int ExpectAssertReports::count() const { return reportsSeen - before; }

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  assertReportHook = failUnexpectedReport;
  return RUN_ALL_TESTS();
}
