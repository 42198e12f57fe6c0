// The process entry: which arguments the engine takes as its options, and
// where it finds its resources.
#include "ext/exError.h"
#include "stack/flavour.h"
#include "ext/exOptions.h"
#include "stack/settings.h"
#include "stack/zemOptions.h"
#include "plat/lnxShell.h"
#include "prim/prUserApi.h"
#include "support/childRun.h"
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The parsed options land in process-wide globals, so each test starts from cleared ones and
// clears them again afterwards; otherwise one test's flags would satisfy or spoil another's
// expectations.
struct StartupShellTest : ::testing::Test {
  void SetUp() override {
    resetOptions();
    initError();
  }
  // The options parsed (-x among them) must not outlive the test.
  void TearDown() override { resetOptions(); }
  static void resetOptions() {
    startUpSettings.imageFilename = nullptr;
    zemOptions = 0;
    startUpSettings.extraHeapBytesOption = 0;
    dumpAndExitOnAssertFail = dumpOnAssertFail = startUpSettings.dumpStackOnExit = false;
    startUpSettings.reportVersionOnly = false;
  }
  // Passes the arguments in the shape main receives them: a null pointer ends the array but is not
  // counted in the argument count.
  void parse(std::vector<const char *> args) {
    argv.assign(args.begin(), args.end());
    argv.push_back(nullptr);
    parseEngineOptions(int(args.size()), const_cast<char **>(argv.data()));
  }
  // A member rather than a local of parse, so the pointer array still exists while the test checks
  // the results.
  std::vector<const char *> argv;
};

TEST_F(StartupShellTest, EverythingAfterTheImageNameIsLeftToTheImage) {
  parse({"engine", "image.im", "-x", "foo"});
  EXPECT_STREQ(startUpSettings.imageFilename, "image.im");
  EXPECT_FALSE(dumpAndExitOnAssertFail);

  // Cleared so that the name expected next can only come from the second parse.
  startUpSettings.imageFilename = nullptr;
  // 2m is 2 * 1024 * 1024 = 2097152; the later -h 1 follows the image name, so it must not replace
  // that value.
  parse({"engine", "-h", "2m", "-=", "a.im", "-q", "-h", "1"});
  EXPECT_STREQ(startUpSettings.imageFilename, "a.im");
  EXPECT_EQ(startUpSettings.extraHeapBytesOption, 2097152u);

  startUpSettings.imageFilename = nullptr;
  parse({"engine", "-=b.im", "c.im"});
  EXPECT_STREQ(startUpSettings.imageFilename, "b.im");
}

TEST_F(StartupShellTest, OptionsWithoutAnImage) {
  parse({"engine", "-x", "-o", "-0x10", "-v"});
  EXPECT_EQ(startUpSettings.imageFilename, nullptr);
  EXPECT_TRUE(dumpAndExitOnAssertFail);
  EXPECT_TRUE(startUpSettings.reportVersionOnly);
  EXPECT_EQ(zemOptions, 0xFFFFFFF0u);  // -0x10 negated, then ORed
}

TEST_F(StartupShellTest, ABadOptionBeforeTheImageEndsTheProcess) {
  // The parser exits with status 7 here, so it runs in a child whose status and error output can
  // be examined.
  ChildRun run = runInChild([&] { parse({"engine", "-h", "1x", "a.im"}); });
  EXPECT_EQ(run.status, 7);
  EXPECT_NE(run.err.find("badly formed option value '1x'"), std::string::npos);
}

// The resource directory is the executable's, else ../share/engine beside it.
TEST(StartupResources, FoundNextToTheProgramOrInItsShareDirectory) {
  namespace fs = std::filesystem;
  fs::path exeDir = fs::read_symlink("/proc/self/exe").parent_path();
  // The process id keeps concurrent runs from sharing a probe file.
  std::string name = "startup-probe-" + std::to_string(getpid()) + ".res";
  EXPECT_EQ(resourcePath(name.c_str()), nullptr);

  fs::path shared = exeDir / ".." / "share" / "engine";
  bool madeShared = fs::create_directories(shared);
  fs::path inShare = shared / name;
  FILE *f = fopen(inShare.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  const char *found = resourcePath(name.c_str());
  ASSERT_NE(found, nullptr);
  // Compares the files themselves, since a path through .. can be spelled in several ways.
  EXPECT_TRUE(fs::equivalent(found, inShare));

  // The copy under share still exists, so this lookup shows that the executable's own directory
  // takes precedence.
  fs::path beside = exeDir / name;
  f = fopen(beside.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  found = resourcePath(name.c_str());
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(fs::equivalent(found, beside));

  fs::remove(beside);
  fs::remove(inShare);
  if (madeShared) fs::remove_all(exeDir / ".." / "share");
}

}  // namespace
