// Engine options: the number syntax, each option's effect, and the errors
// that end the process with the usage text and status 7.
#include "ext/exError.h"
#include "prim/prNumFloat.h"
#include "prim/prNumPrims.h"
#include "stack/flavour.h"
#include "stack/settings.h"
#include "tran/nmServices.h"
#include "tran/tServices.h"
#include "ext/exOptions.h"
#include "stack/zemOptions.h"
#include "support/childRun.h"
#include <gtest/gtest.h>
#include <string>

namespace {

// Checks how option text becomes engine settings, from the number parser up to the whole option.
// setOption takes one argument without its leading dash plus the argument that follows, stores
// into startUpSettings and a few other globals, and answers true when it used up the following
// argument. setZEMFlags is a separate later step that turns the collected option word into engine
// flags. Because these globals are shared, the fixture resets them around each test, and cases
// that end the process or print run in a child whose status and output are compared.
struct NumberCase {
  const char *text;
  bool ok;
  q32 value;
};

// The suffixes k, m and g multiply by 2 to the 10th, 20th and 30th, while s makes the number a
// shift count: "5s" is 1 << 5 = 32. A leading 0 means octal, so "010" is 8 and "08" is malformed.
// A minus sign gives the two's complement, so "-1" is 0xFFFFFFFF.
const NumberCase numberCases[] = {
    {"2m", true, 2097152},      {"0x10k", true, 16384},     {"010", true, 8},
    {"08", false, 0},           {"5s", true, 32},           {"0", true, 0},
    {"+7", true, 7},            {"-1", true, 0xFFFFFFFF},   {"-0x10", true, 0xFFFFFFF0},
    {"0X1F", true, 31},         {"0xffffffff", true, 0xFFFFFFFF}, {"4294967295", true, 0xFFFFFFFF},
    {"1K", true, 1024},         {"3g", true, 0xC0000000},   {"0x1G", true, 0x40000000},
    {"31s", true, 0x80000000},  {"0777", true, 511},        {"0s", true, 1},
    {"", false, 0},             {"-", false, 0},            {"+", false, 0},
    {"0x", false, 0},           {"-0x", false, 0},          {"12q", false, 0},
    {"1kk", false, 0},          {"1f", false, 0},           {"019", false, 0},
    {"0x1g2", false, 0},        {" 1", false, 0},
    // Magnitudes that do not fit 32 bits are refused rather than wrapped.
    {"4294967296", false, 0},   {"0x100000000", false, 0},  {"99999999999999999999", false, 0},
    {"4g", false, 0},           {"4194304k", false, 0},     {"4096m", false, 0},
    {"32s", false, 0},          {"100s", false, 0},         {"-4294967296", false, 0},
};

TEST(StartupOptions, NumberSyntax) {
  for (const NumberCase &c : numberCases) {
    q32 value = 12345;
    EXPECT_EQ(stringToInt(c.text, &value), c.ok) << "'" << c.text << "'";
    // The value is compared only after a successful parse; what a refused text leaves in it is not
    // laid down here.
    if (c.ok) { EXPECT_EQ(value, c.value) << "'" << c.text << "'"; }
  }
}

// Puts every option global back to its state at process entry, before
// and after each test (-x left set would end the next test's process at
// its first assertion report).
struct StartupOptionsTest : ::testing::Test {
  void SetUp() override { resetOptions(); }
  void TearDown() override { resetOptions(); }
  static void resetOptions() {
    startUpSettings.imageFilename = nullptr;
    zemOptions = 0;
    startUpSettings.printHelp = startUpSettings.showHerald = startUpSettings.loadGUIOnStartup = startUpSettings.reportVersionOnly = startUpSettings.dumpStackOnExit = false;
    startUpSettings.guiLibraryFilename[0] = 0;
    startUpSettings.desiredLoadPolicyName = nullptr;
    startUpSettings.extraHeapBytesOption = startUpSettings.nmZoneSizeOption = 0;
    startUpSettings.nmZoneSizeGiven = false;
    tDebug = 0;
    IEEEInfNaN = dumpAndExitOnAssertFail = dumpOnAssertFail = false;
    initError();
  }
};

TEST_F(StartupOptionsTest, ValuesComeAttachedOrFromTheNextArgument) {
  // The value attached to the letter wins, so "next" is not used up and the answer is false. The
  // bare "h" below takes its value from the second argument and answers true.
  EXPECT_FALSE(setOption("h2m", "next"));
  EXPECT_EQ(startUpSettings.extraHeapBytesOption, 2097152u);
  EXPECT_TRUE(setOption("h", "0x10k"));
  EXPECT_EQ(startUpSettings.extraHeapBytesOption, 16384u);
  EXPECT_TRUE(setOption("z", "16777216"));
  EXPECT_EQ(startUpSettings.nmZoneSizeOption, 16777216u);
  EXPECT_TRUE(startUpSettings.nmZoneSizeGiven);
  EXPECT_FALSE(setOption("lpromote", nullptr));
  EXPECT_STREQ(startUpSettings.desiredLoadPolicyName, "promote");
  EXPECT_TRUE(setOption("l", "demote"));
  EXPECT_STREQ(startUpSettings.desiredLoadPolicyName, "demote");
  EXPECT_TRUE(setOption("d", "5"));
  EXPECT_FALSE(setOption("d0x100", nullptr));
  // Repeated -d values are ORed, not replaced: 5 | 0x100 = 0x105.
  EXPECT_EQ(tDebug, 0x105u);
}

TEST_F(StartupOptionsTest, WordOptionsIgnoreCase) {
  EXPECT_FALSE(setOption("GUI", "x"));
  EXPECT_TRUE(startUpSettings.showHerald && startUpSettings.loadGUIOnStartup);
  EXPECT_FALSE(setOption("NoHerald", nullptr));
  EXPECT_FALSE(startUpSettings.showHerald);
  // Set again by hand, since noherald has already cleared it and nologo would otherwise show no
  // effect.
  startUpSettings.showHerald = true;
  EXPECT_FALSE(setOption("nologo", nullptr));
  EXPECT_FALSE(startUpSettings.showHerald);
  EXPECT_FALSE(setOption("IEEEFP", nullptr));
  EXPECT_TRUE(IEEEInfNaN);
  EXPECT_TRUE(setOption("guiLib", "/lib/gui.so"));
  EXPECT_STREQ(startUpSettings.guiLibraryFilename, "/lib/gui.so");
  // nologo left showHerald false, so this also shows that guilib turns the herald back on as gui
  // does.
  EXPECT_TRUE(startUpSettings.showHerald && startUpSettings.loadGUIOnStartup);
  EXPECT_FALSE(setOption("vwhatever", "x"));
  EXPECT_TRUE(startUpSettings.reportVersionOnly);
}

TEST_F(StartupOptionsTest, DumpLetters) {
  setOption("Xq", nullptr);
  EXPECT_TRUE(startUpSettings.dumpStackOnExit);
  // Unlike the word options, the letters here depend on case: a small q after X selects the stack
  // dump on exit and neither assertion flag, while "xQ" behaves as x does and leaves the stack
  // dump off.
  EXPECT_FALSE(dumpOnAssertFail || dumpAndExitOnAssertFail);
  startUpSettings.dumpStackOnExit = false;
  setOption("xQ", nullptr);
  EXPECT_TRUE(dumpAndExitOnAssertFail);
  EXPECT_FALSE(startUpSettings.dumpStackOnExit || dumpOnAssertFail);
  setOption("X", nullptr);
  EXPECT_TRUE(dumpOnAssertFail);
}

TEST_F(StartupOptionsTest, EngineOptionWordOrsEveryValue) {
  EXPECT_TRUE(setOption("o", "0x10"));
  EXPECT_FALSE(setOption("o0x8000", nullptr));
  EXPECT_EQ(zemOptions, 0x8010u);
  EXPECT_TRUE(setOption("o", "+0x1"));
  EXPECT_EQ(zemOptions, 0x8011u);
  // A leading "-" negates the number, which is then ORed like any other.
  EXPECT_TRUE(setOption("o", "-0x10"));
  // -0x10 is 0xFFFFFFF0; ORed with the 0x8011 collected so far it gives 0xFFFFFFF1.
  EXPECT_EQ(zemOptions, 0xFFFFFFF1u);
  zemOptions = 0;
  EXPECT_TRUE(setOption("o", "-1"));
  EXPECT_EQ(zemOptions, 0xFFFFFFFFu);
}

TEST_F(StartupOptionsTest, BareArgumentNamesTheImage) {
  setOption("=", "a.im");
  EXPECT_STREQ(startUpSettings.imageFilename, "a.im");
  // A second image name is a fatal error, so the name must be cleared before each further form is
  // tried.
  startUpSettings.imageFilename = nullptr;
  EXPECT_FALSE(setOption("=b.im", "next"));
  EXPECT_STREQ(startUpSettings.imageFilename, "b.im");
  startUpSettings.imageFilename = nullptr;
  EXPECT_TRUE(setOption("=", "c.im"));
  EXPECT_STREQ(startUpSettings.imageFilename, "c.im");
}

TEST_F(StartupOptionsTest, EngineFlagsFollowTheOptionWord) {
  zemOptions = 0x10 | 0x800 | 0x80000 | 0x20 | 0x8000;
  // The flags start out opposite to the values expected below, so that each check proves a change
  // made by setZEMFlags.
  enableTP = enableTFP = 1;
  allowLinking = true;
  dassertsOn = 0;
  setZEMFlags();
  EXPECT_EQ(enableTP, 0);
  EXPECT_EQ(enableTFP, 0);
  EXPECT_EQ(dassertsOn, 2);
  EXPECT_EQ(tDebug, 0xFFFFFFFFu);
  EXPECT_FALSE(allowLinking);
  // resetOptions does not cover the linking, assertion and enable flags, so they are set back here
  // for later tests.
  allowLinking = true;
  dassertsOn = 0;
  tDebug = 0;
  enableTP = enableTFP = 1;
}

TEST_F(StartupOptionsTest, FloatPrimToggleOnlyReportsHere) {
  ChildRun run = runInChild([] {
    zemOptions = 0x10000;
    setZEMFlags();
  });
  EXPECT_EQ(run.out, "platform has no translated float prims\n");
}

// Fatal option errors: the report, the usage text, status 7.
struct OptionErrorCase {
  const char *arg;
  const char *next;
  // Only the text between "Fatal error: " and the usage; the test adds both around it.
  std::string message;
};

// One character more than the longest path accepted.
const std::string longPath(guiLibraryFilenameSize + 1, 'p');

// Word options must match as a whole: "gu" and "guix" are both reported by their first letter
// alone. A missing argument is reported under the option as typed, hence both guilib and GUILIB.
// Range errors start one past a limit, so 16777216 passes for z and 16777217 does not, whereas
// text that is no valid number gets the "badly formed" message before any range is considered.
const OptionErrorCase optionErrorCases[] = {
    {"q", nullptr, "No such option 'q'"},
    {"g", nullptr, "No such option 'g'"},
    {"gu", nullptr, "No such option 'g'"},
    {"guix", nullptr, "No such option 'g'"},
    {"ieee", nullptr, "No such option 'i'"},
    {"noise", nullptr, "No such option 'n'"},
    {"", nullptr, "No such option '-'"},
    {"-", nullptr, "No such option '--'"},
    {"-helpme", nullptr, "No such option '--helpme'"},
    {"-VERSION", nullptr, "No such option '--VERSION'"},
    {"z", nullptr, "Missing argument to -z"},
    {"l", nullptr, "Missing argument to -l"},
    {"guilib", nullptr, "Missing argument to -guilib"},
    {"GUILIB", nullptr, "Missing argument to -GUILIB"},
    {"h", "-1", "Can't set option 'h' (excess mbytes in heap) to -1, should be between 0 and 524288000."},
    {"h", "524288001", "Can't set option 'h' (excess mbytes in heap) to 524288001, should be between 0 and 524288000."},
    {"z", "16777217", "Can't set option 'z' (size of nmethod zone) to 16777217, should be between 0 and 16777216."},
    // Values beyond 31 bits are named as written, never wrapped to negatives.
    {"z", "4000000000", "Can't set option 'z' (size of nmethod zone) to 4000000000, should be between 0 and 16777216."},
    {"h", "-4000000000", "Can't set option 'h' (excess mbytes in heap) to -4000000000, should be between 0 and 524288000."},
    {"d", "0xffffffff", "Can't set option 'd' (debug options) to 4294967295, should be between 0 and 65535."},
    {"d", "65536", "Can't set option 'd' (debug options) to 65536, should be between 0 and 65535."},
    {"h08", nullptr, "Option 'h' (excess mbytes in heap) badly formed option value '08'."},
    {"h", "4g", "Option 'h' (excess mbytes in heap) badly formed option value '4g'."},
    {"o", "32s", "Option 'o' (options) badly formed option value '32s'."},
    {"o", "0x1ffffffff", "Option 'o' (options) badly formed option value '0x1ffffffff'."},
    {"z", "abc", "Option 'z' (size of nmethod zone) badly formed option value 'abc'."},
};

TEST_F(StartupOptionsTest, ErrorsReportWithUsageAndExitSeven) {
  for (const OptionErrorCase &c : optionErrorCases) {
    // Each row needs a process of its own, because the error ends the one it occurs in.
    ChildRun run = runInChild([&] { setOption(c.arg, c.next); });
    std::string head = std::string("Fatal error: ") + c.message + "\n\nusage: ";
    EXPECT_EQ(run.status, 7) << c.arg;
    // Only the start is compared, as the rest of the usage text follows it; substr merely yields a
    // shorter string if the output is too short.
    EXPECT_EQ(run.err.substr(0, head.size()), head) << c.arg;
    EXPECT_EQ(run.out, "") << c.arg;
  }
}

TEST_F(StartupOptionsTest, OverlongGuiLibraryPathIsAnOptionError) {
  ChildRun run = runInChild([] { setOption("guilib", longPath.c_str()); });
  EXPECT_EQ(run.status, 7);
  EXPECT_NE(run.err.find("Fatal error: "), std::string::npos);
  EXPECT_EQ(run.err.find(longPath), std::string::npos);
  // The limit counts characters without the terminating NUL: a path of exactly this length is
  // stored and read back whole.
  std::string fits(guiLibraryFilenameSize, 'p');
  EXPECT_TRUE(setOption("guilib", fits.c_str()));
  EXPECT_EQ(std::string(startUpSettings.guiLibraryFilename), fits);
}

TEST_F(StartupOptionsTest, OverlongOptionTextIsCutInItsMessage) {
  std::string value = "0x" + std::string(4000, '1');
  ChildRun run = runInChild([&] { setOption("h", value.c_str()); });
  EXPECT_EQ(run.status, 7);
  EXPECT_NE(run.err.find("badly formed option value '0x111"), std::string::npos);
  // The value alone has 4002 characters, so a total below 2500, usage text included, shows that it
  // was cut.
  EXPECT_LT(run.err.size(), 2500u);
}

TEST_F(StartupOptionsTest, SecondImageNameIsFatal) {
  ChildRun run = runInChild([] {
    setOption("=", "a.im");
    // The first name came from the next argument and this one is attached; both forms share the
    // one-name rule.
    setOption("=b.im", nullptr);
  });
  EXPECT_EQ(run.status, 7);
  EXPECT_NE(run.err.find("Fatal error: Image filename already specified.\n"), std::string::npos);
}

TEST_F(StartupOptionsTest, HelpPrintsUsageAndHelpAndExitsZero) {
  // Text after the question mark is ignored. Unlike an option error, help goes to standard output
  // and ends with status 0.
  ChildRun run = runInChild([] { setOption("?whatever", "x"); });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.rfind("usage: ", 0), 0u);
  EXPECT_NE(run.out.find("\nEngine Options:\n\n-gui\t"), std::string::npos);
  EXPECT_NE(run.out.find("\t-x exits after first assert fail but -X continues\n"), std::string::npos);
  EXPECT_NE(run.out.find("\tSuffix with s for shift, e.g. 8s is 256 (1 bitShift: 8)\n\n"), std::string::npos);
}

}  // namespace
