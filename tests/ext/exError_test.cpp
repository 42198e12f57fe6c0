// The central error report: what each kind of code prints on standard
// error (nothing on standard output), and whether and with what status it
// ends the process.
#include "ext/exError.h"
#include "ext/exExit.h"
#include "ext/exOptions.h"
#include "stack/fatal.h"
#include "support/childRun.h"
#include <cstring>
#include <gtest/gtest.h>

namespace {

struct ReportCase {
  const char *what;
  errorStatus code;
  const char *text;   // the caller's text, or null
  const char *file;   // the source position, or null
  int line;
  std::string body;   // expected output after the herald line
  int exitStatus;     // -1: the report returns
};

std::string herald() { return std::string(currentHerald()) + "\n"; }

// Reports blamed on the platform or the engine begin with the herald and end
// with the blame line; the others are the bare report.
std::string expectedReport(errorStatus code, const std::string &body) {
  if (body.empty()) return "";
  errorStatus blame = code & errBlameMask;
  if (blame == errBlamePlatform) return herald() + body + " caused by the platform.\n";
  if (blame == errBlameEngine) return herald() + body + " caused by a virtual machine bug.\n";
  return body;
}

const std::string eNoEnt = strerror(2);
const std::string e2Big = strerror(7);

const ReportCase reportCases[] = {
    {"note blamed on nobody is silent", 0x102, "t", "f.cpp", 3, "", -1},
    {"note blamed on the user is silent", 0x20102, "t", "f.cpp", 3, "", -1},
    {"note blamed on a limit is silent", 0x80102, "t", "f.cpp", 3, "", -1},
    {"note blamed on the platform", 0x40100, "t", "f.cpp", 3, "Note: t\n", -1},
    {"severity 0 is an error", 0x002, "t", "f.cpp", 3, "Error: t\nCan't load image.\n", -1},
    {"0x500 is fatal without a word", 0x502, "t", "f.cpp", 3, "t\nCan't load image.\n", 2},
    {"message 9 is unknown", 0x209, "t", nullptr, 0, "Error: t\nunknown error\n", -1},
    {"message 255 is unknown", 0x2FF, nullptr, nullptr, 0, "Error: unknown error\n", -1},
    {"errno text", 0x800 | 2, nullptr, nullptr, 0, "Error: " + eNoEnt + "\n", -1},
    {"errno 7 is not the usage", 0xC07, "t", nullptr, 0, "Fatal error: t\n" + e2Big + "\n", 7},
    {"nothing at all, no newline", 0x200, nullptr, nullptr, 0, "Error: ", -1},
    // No report names the place in the engine's source that made it,
    // whoever is blamed.
    {"blame 1 shows no position", 0x20202, "t", "f.cpp", 3, "Error: t\nCan't load image.\n", -1},
    {"blame 2 shows no position", 0x40202, "t", "/build/tree/src/ext/exA.cpp", 5, "Error: t\nCan't load image.\n", -1},
    {"blame 3 shows no position", 0x60202, "t", "f.cpp", 3, "Error: t\nCan't load image.\n", -1},
    {"blame 4 shows no position", 0x80202, "t", "f.cpp", 3, "Error: t\nCan't load image.\n", -1},
    {"no blame shows no position", 0x202, "t", "src/ext/exA.cpp", 5, "Error: t\nCan't load image.\n", -1},
    {"contact the distributor", 0x100205, nullptr, nullptr, 0,
     "Error: Out of memory.\nPlease contact your distributor.\n", -1},
    {"ignored bits change nothing", 0x4408, nullptr, "f.cpp", 9,
     "Fatal error: Remembered table overflow.\n", 8},
    {"every standard message", 0x201, nullptr, nullptr, 0,
     "Error: Unable to read the image file. File may be truncated.\n", -1},
    {"incompatible", 0x203, nullptr, nullptr, 0,
     "Error: Your image file is not compatible with the virtual machine.\n", -1},
    {"no heap", 0x204, nullptr, nullptr, 0, "Error: Insufficient memory to allocate heap.\n", -1},
    {"no space", 0x206, nullptr, nullptr, 0, "Error: Space could not be allocated.\n", -1},
    // A fatal code whose low byte is 0 must not end the process with status 0.
    {"fatal with message 0 exits 1", 0x400, "t", nullptr, 0, "Fatal error: t\n", 1},
    {"fatal engine bug exits 1", 0x60400, "t", "f.cpp", 3, "Fatal error: t\n", 1},
    {"fatal 0x700 exits 1", 0x700, "t", nullptr, 0, "t\n", 1},
    {"fatal errno 0 exits 1", 0xC00, nullptr, nullptr, 0, "Fatal error: " + std::string(strerror(0)) + "\n", 1},
    {"fatal code keeps its low byte", 0x8b406, "No room", "f.cpp", 3,
     "Fatal error: No room\nSpace could not be allocated.\n", 6},
};

TEST(StartupErrorReport, PrintsAndExitsAsItsCodeSays) {
  for (const ReportCase &c : reportCases) {
    ChildRun run = runInChild([&] {
      initError();
      doReportError(c.text, c.code, c.file, c.line);
      // A report that returns leaves its code behind.
      if (zemErrorStatus != c.code) _exit(99);
    });
    EXPECT_EQ(run.err, expectedReport(c.code, c.body)) << c.what;
    EXPECT_EQ(run.out, "") << c.what;
    if (c.exitStatus < 0) EXPECT_TRUE(run.returned) << c.what << " status " << run.status;
    else EXPECT_EQ(run.status, c.exitStatus) << c.what;
  }
}

TEST(StartupErrorReport, FatalUsageErrorShowsUsageAndExitsWithSeven) {
  ChildRun run = runInChild([] {
    initError();
    doReportError("bad option", errUserFatalUsage, "src/ext/exOptions.cpp", 10);
  });
  EXPECT_EQ(run.status, 7);
  std::string head = "Fatal error: bad option\n\nusage: ";
  EXPECT_EQ(run.err.substr(0, head.size()), head);
  EXPECT_NE(run.err.find("IMAGE [CLASS [ARG...]]\n\n"), std::string::npos);
  EXPECT_EQ(run.out, "");
}

TEST(StartupErrorReport, NonFatalUsageErrorReturnsAfterUsage) {
  ChildRun run = runInChild([] {
    initError();
    doReportError("No image filename supplied.", errUserUsage, "f.cpp", 1);
  });
  EXPECT_TRUE(run.returned);
  EXPECT_EQ(run.err.substr(0, 36), "Error: No image filename supplied.\n\n");
  EXPECT_NE(run.err.find("usage: "), std::string::npos);
}

// A refusal of what the command line named is one line under the
// program's name, without the usage or a standard message, whatever its
// code's message number.
TEST(StartupErrorReport, OneLineRefusalNamesTheProgram) {
  ChildRun run = runInChild([] {
    initError();
    reportOneLine("cannot open x.im: No such file or directory", errUserUsage);
    if (zemErrorStatus != errUserUsage) _exit(99);
  });
  EXPECT_TRUE(run.returned) << run.status;
  EXPECT_EQ(run.err, "engine: cannot open x.im: No such file or directory\n");
  EXPECT_EQ(run.out, "");
  ChildRun fatal = runInChild([] {
    initError();
    reportOneLine("x.im is not an image", errBlameUser | errFatal | errMsgCantLoad);
  });
  EXPECT_EQ(fatal.status, errMsgCantLoad);
  EXPECT_EQ(fatal.err, "engine: x.im is not an image\n");
}

TEST(StartupErrorReport, OverlongReportIsCutAtItsBuffer) {
  ChildRun run = runInChild([] {
    initError();
    std::string longText(3 * errorSubtextSize, 'a');
    doReportError(longText.c_str(), 0x405, "f.cpp", 3);
  });
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.err.size(), size_t(errorSubtextSize - 1) + 1);  // the cut text and its newline
}

TEST(StartupErrorReport, ReportBeforeInitPrintsNoStandardMessage) {
  ChildRun run = runInChild([] {
    clearErrorMessages();   // an earlier test of this process may have filled them
    doReportError("early", 0x40202, "f.cpp", 3);
  });
  EXPECT_TRUE(run.returned);
  EXPECT_EQ(run.err, herald() + "early\nunknown error\n");
}

// vmExit passes its status on unchanged: the system keeps the low byte.
TEST(StartupExit, VmExitEndsWithItsStatus) {
  const int statuses[][2] = {{0, 0}, {3, 3}, {256, 0}, {7, 7}, {0x20407, 7}};
  for (auto &s : statuses) {
    ChildRun run = runInChild([&] { vmExit(s[0]); });
    EXPECT_EQ(run.status, s[1]) << s[0];
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
