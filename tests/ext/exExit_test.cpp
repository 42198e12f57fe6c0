// The debugger trap: it stops only in an attached debugger; without one it
// does nothing, since an untraced trap would kill the process.
#include "plat/lnxExit.h"
#include "support/childRun.h"
#include <csignal>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(StartupDebugger, TrapWithoutDebuggerDoesNothing) {
  ChildRun run = runInChild([] {
    if (debuggerAttached()) _exit(98);
    pdInvokeDebugger();
  });
  EXPECT_FALSE(run.signalled);
  EXPECT_TRUE(run.returned);
}

TEST(StartupDebugger, TrapStopsInAnAttachedDebugger) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(90);
    raise(SIGSTOP);
    pdInvokeDebugger();
    _exit(debuggerAttached() ? 42 : 43);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 90) GTEST_SKIP() << "ptrace is not allowed here";
  ASSERT_TRUE(WIFSTOPPED(status));
  ASSERT_EQ(WSTOPSIG(status), SIGSTOP);
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(WSTOPSIG(status), SIGTRAP);
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);  // the debugger lets it go on
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
}

}  // namespace

// ---- The leave primitives -----------------------------------------------------

#include "ext/exExit.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "stack/primCall.h"
#include "support/assertReports.h"

namespace {

const oop someReceiver = oopFromInt(5);

TEST(StartupLeavePrimitives, ExitPrimitivesEndTheProcess) {
  initLeavePrimitives();
  struct { q32 prim; std::initializer_list<oop> args; int status; } cases[] = {
      {113, {}, 0},
      {117, {oopFromInt(3)}, 3},
      {117, {oopFromInt(256)}, 0},  // the system keeps the low 8 bits
      {117, {oopFromInt(-1)}, 255},
  };
  for (auto &c : cases) {
    ChildRun run = runInChild([&] { callPrimitive(c.prim, someReceiver, c.args); });
    EXPECT_EQ(run.status, c.status) << c.prim;
  }
}

TEST(StartupLeavePrimitives, ExitWithStatusRefusesANonInteger) {
  initLeavePrimitives();
  PrimOutcome outcome = callPrimitive(117, someReceiver, {oopFromChar('a')});
  EXPECT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.error, primErrorEntry(primErrBadArgument));
}

TEST(StartupLeavePrimitives, DebuggerPrimitivesWithoutDebuggerAnswerTheReceiver) {
  initLeavePrimitives();
  ChildRun run = runInChild([] {
    ExpectAssertReports expected;  // the reports are what is tested
    PrimOutcome a = callPrimitive(114, someReceiver, {});
    PrimOutcome b = callPrimitive(118, someReceiver, {oopFromInt(1)});
    PrimOutcome c = callPrimitive(118, someReceiver, {0x10});  // no object anywhere
    if (a.failed || b.failed || c.failed) _exit(97);
    if (a.answer != someReceiver || b.answer != someReceiver || c.answer != someReceiver) _exit(98);
  });
  EXPECT_FALSE(run.signalled);
  EXPECT_TRUE(run.returned) << run.status;
  // Only the bogus culprit is reported, as a failed assertion.
  EXPECT_NE(run.err.find("Assert fail @ "), std::string::npos);
  EXPECT_NE(run.err.find("\tprobablyOop(culprit)\n"), std::string::npos);
  EXPECT_EQ(run.err.find("Assert fail @ "), run.err.rfind("Assert fail @ "));
  EXPECT_EQ(run.out.find("Assert fail @ "), std::string::npos);
}

// Plausible culprits: immediates and the used part of each new-space area
// (entries of perm and old space are found by addressInAnyOt).
TEST(StartupLeavePrimitives, BreakIfBogusKnowsWhereObjectsLive) {
  initLeavePrimitives();
  ChildRun run = runInChild([] {
    ExpectAssertReports expected;  // the reports are what is tested
    eden.firstSlot = 0x10000000; eden.firstFreeSlot = 0x10001000;
    pastSpace.firstSlot = 0x11000000; pastSpace.firstFreeSlot = 0x11000100;
    futureSpace.firstSlot = 0x12000000; futureSpace.firstFreeSlot = 0x12000100;
    const oop plausible[] = {oopFromInt(-7), oopFromChar('x'), 0x10000000, 0x10000ffc,
                             0x11000000, 0x120000fc};
    const oop bogus[] = {0, 0x10001000, 0x11000100, 0x12000100, 0x0ffffffc, 0x13000000};
    for (oop o : plausible) callPrimitive(118, someReceiver, {o});
    fprintf(stderr, "--\n");
    for (oop o : bogus) callPrimitive(118, someReceiver, {o});
  });
  ASSERT_TRUE(run.returned) << run.status;
  size_t split = run.err.find("--\n");
  ASSERT_NE(split, std::string::npos);
  EXPECT_EQ(run.err.substr(0, split), "");
  size_t reports = 0;
  for (size_t at = run.err.find("probablyOop", split); at != std::string::npos;
       at = run.err.find("probablyOop", at + 1))
    reports++;
  EXPECT_EQ(reports, 6u);
}

}  // namespace
