// The debugger trap: it stops only in an attached debugger; without one it
// does nothing, since an untraced trap would kill the process.
#include "plat/lnxExit.h"
#include "startupChild.h"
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
