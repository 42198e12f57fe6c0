// The test program's main: GoogleTest, with the engine's assertion reports
// turned into failures of the running test unless it expects them.  An
// expected report is kept off standard error, where a reader of a passing
// run would take it for a failure: while an ExpectAssertReports lives,
// standard error goes to a scratch file, which is shown when the test has
// failed, or handed on when the test itself captures standard error.
#include "support/assertReports.h"
#include "ext/exGui.h"
#include "stack/flavour.h"
#include "stack/requests.h"
#include "support/scratchDir.h"
#include "support/testZone.h"
#include "tran/nmPrimTable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int expecting;     // live ExpectAssertReports objects
int reportsSeen;   // every report while one was live

// Standard error as the program began, and while reports are expected the
// scratch file standing in for it and the descriptor it replaced.
struct stat startingStderr;
int scratchFd = -1, replacedFd = -1;

void divertStderr() {
  fflush(stderr);
  FILE *scratch = tmpfile();
  if (!scratch) return;
  scratchFd = dup(fileno(scratch));
  fclose(scratch);
  replacedFd = dup(2);
  if (scratchFd < 0 || replacedFd < 0 || dup2(scratchFd, 2) < 0) {
    if (scratchFd >= 0) close(scratchFd);
    if (replacedFd >= 0) close(replacedFd);
    scratchFd = replacedFd = -1;
  }
}

bool isStartingStderr(int fd) {
  struct stat now;
  return fstat(fd, &now) == 0 && now.st_dev == startingStderr.st_dev && now.st_ino == startingStderr.st_ino;
}

void restoreStderr() {
  if (scratchFd < 0) return;
  fflush(stderr);
  std::string text;
  char buf[4096];
  ssize_t n;
  for (off_t at = 0; (n = pread(scratchFd, buf, sizeof buf, at)) > 0; at += n) text.append(buf, size_t(n));
  dup2(replacedFd, 2);
  bool shown = ::testing::Test::HasFailure() || !isStartingStderr(replacedFd);
  close(replacedFd);
  close(scratchFd);
  scratchFd = replacedFd = -1;
  if (shown && !text.empty()) {
    fputs(text.c_str(), stderr);
    fflush(stderr);
  }
}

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
void freshTestState() {
  setUpTestZone();
  initPrimitiveTable();
  stopHeartbeat();
  clearAllRequests();
  stackLimit = 0;  // a post lowers it to -1; no page is current yet
}

struct FreshZonePerTest : testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo &) override { freshTestState(); }
  void OnTestEnd(const testing::TestInfo &) override { removeTestScratchDir(); }
};

}  // namespace

ExpectAssertReports::ExpectAssertReports() : before(reportsSeen) {
  if (expecting++ == 0) divertStderr();
}
ExpectAssertReports::~ExpectAssertReports() {
  if (--expecting == 0) restoreStderr();
}
int ExpectAssertReports::count() const { return reportsSeen - before; }

int main(int argc, char **argv) {
  // A death test's child runs the program afresh rather than forking this
  // one, whose threads (the watch of synchronous call-outs, the workers)
  // an earlier test may have left running; the command line may say
  // otherwise.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::testing::InitGoogleTest(&argc, argv);
  fstat(2, &startingStderr);
  assertReportHook = failUnexpectedReport;
  // Such a child runs its one test with the listeners silenced: the state
  // each test starts from is made here first.
  freshTestState();
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshZonePerTest);
  return RUN_ALL_TESTS();
}
