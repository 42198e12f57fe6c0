// Child processes, pipes and pseudo-terminals with real programs.
#include "plat/osFixture.h"
#include "plat/unxSignal.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Exercises the primitives that make pipes and pseudo-terminals and start, reap and signal
// processes, against real descriptors and programs. A test passes a holder object to a primitive,
// then checks the answer and the error slot the primitive leaves on that holder. Child tests go
// from fork() to reap() and then readAll(), and the test's own write end must be closed before
// readAll() can see the end of the output.
class ProcPrims : public OsFixture {
protected:
  void SetUp() override {
    OsFixture::SetUp();
    initIpcPrims();
    initProcPrims();
  }
  // Fills the slots in the order given. The program name is not among them: {"one", "two"} makes
  // echo print both words.
  oop strings(std::initializer_list<const char *> texts) {
    oop a = heap.array(fixtureNew, q32(texts.size()));
    q32 i = 0;
    for (const char *t : texts) objSetSlotNoCheck(a, i++, str(t));
    return a;
  }
  // Runs primitive 681 the way the primitive glue would.
  PrimOutcome fork(oop program, oop args, oop env, oop descs, oop h) {
    // descs is nil or an Array of exactly three slots, for standard input, output and error in
    // that order.
    return callFive(primFork, nil(), program, args, env, descs, h);
  }
  // Waits for [pid] and answers {exit status, signal} as primitive 682
  // reaps it.
  std::pair<oopInt, oopInt> reap(pid_t pid) {
    // Primitive 682 also fails when there is nothing to reap yet, so a failure means another try,
    // for about five seconds in all. Only one child may be outstanding, since the first one reaped
    // must be [pid].
    for (int i = 0; i < 5000; ++i) {
      PrimOutcome out = callPrimitive(682, nil(), {});
      if (!out.failed) {
        EXPECT_EQ(objSlot(out.answer, 0), I(pid));
        return {oopIntVal(objSlot(out.answer, 1)), oopIntVal(objSlot(out.answer, 2))};
      }
      usleep(1000);
    }
    // No reaped child gives this pair, so a timeout shows up as a mismatch in the caller's
    // comparison.
    return {-1, -1};
  }
  std::string readAll(int fd) {
    std::string out;
    char buffer[256];
    // A read of 0 means every write end is closed. A negative result, as from an empty
    // non-blocking pipe, is retried after a millisecond, so a write end left open costs the full
    // wait there and blocks on a descriptor in blocking mode.
    for (int i = 0; i < 5000; ++i) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) out.append(buffer, size_t(n));
      else if (n == 0) break;
      else usleep(1000);
    }
    return out;
  }
  std::vector<int> pairOf(oop array) { return {int(oopIntVal(objSlot(array, 0))), int(oopIntVal(objSlot(array, 1)))}; }
};

TEST_F(ProcPrims, PipeIsConnectedBothWays) {
  oop h = holder();
  PrimOutcome out = callPrimitive(652, nil(), {h});
  ASSERT_FALSE(out.failed);
  EXPECT_EQ(errorSlot(h), nil());
  std::vector<int> ends = pairOf(out.answer);
  EXPECT_EQ(used_ufds, 2);
  EXPECT_TRUE(fcntl(ends[0], F_GETFL) & O_NONBLOCK);
  // Both ends are written before either is read, which a one-way pipe would refuse on its read
  // end. The few bytes wait in the kernel's buffers.
  ASSERT_EQ(write(ends[0], "ab", 2), 2);
  ASSERT_EQ(write(ends[1], "cd", 2), 2);
  char got[2];
  EXPECT_EQ(read(ends[1], got, 2), 2);
  EXPECT_EQ(std::string(got, 2), "ab");
  EXPECT_EQ(read(ends[0], got, 2), 2);
  EXPECT_EQ(std::string(got, 2), "cd");
  closeUfd(ends[0]);
  closeUfd(ends[1]);

  // A pair needs two descriptors: room for one must fail with EMFILE, and room for exactly two,
  // set below, must succeed.
  max_ufds = used_ufds + 1;
  EXPECT_EQ(callPrimitive(654, nil(), {h}).error, entry(primErrGeneral));
  EXPECT_EQ(errorSlot(h), I(EMFILE));
  max_ufds = used_ufds + 2;
  PrimOutcome last = callPrimitive(654, nil(), {h});
  ASSERT_FALSE(last.failed);
  for (int fd : pairOf(last.answer)) closeUfd(fd);
  EXPECT_EQ(callPrimitive(652, nil(), {nil()}).error, entry(primErrBadArgument));
}

TEST_F(ProcPrims, PseudoTerminalCarriesBytes) {
  oop h = holder();
  PrimOutcome out = callPrimitive(653, nil(), {h});
  ASSERT_FALSE(out.failed) << "error slot " << oopIntVal(errorSlot(h));
  std::vector<int> ends = pairOf(out.answer);
  EXPECT_TRUE(isatty(ends[1]));
  ASSERT_EQ(write(ends[1], "hi\n", 3), 3);
  // The bytes pass through the terminal layer, so wait up to two seconds for them before reading.
  pollfd ready = {ends[0], POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 2000), 1);
  char got[8];
  // Output processing may turn "\n" into "\r\n", giving three or four bytes, so only the two
  // letters are compared.
  EXPECT_GE(read(ends[0], got, sizeof got), 2);
  EXPECT_EQ(std::string(got, 2), "hi");
  closeUfd(ends[0]);
  closeUfd(ends[1]);
}

TEST_F(ProcPrims, ChildrenRunWithTheirDescriptorsAndAreReaped) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  prepareUfd(out[0]);
  prepareUfd(out[1]);
  oop h = holder();
  PrimOutcome echo = fork(str("echo"), strings({"one", "two"}), nil(), array({nil(), accessor(out[1]), nil()}), h);
  ASSERT_FALSE(echo.failed) << oopIntVal(errorSlot(h));
  EXPECT_EQ(errorSlot(h), nil());
  // Reaping before reading works because the short output fits in the pipe, so echo never blocks
  // on it.
  EXPECT_EQ(reap(pid_t(oopIntVal(echo.answer))), std::make_pair(oopInt(0), oopInt(0)));
  // These flags and the owner belong to the open file description, which parent and child share. A
  // child that reset them for its own use would change them here too.
  int flags = fcntl(out[1], F_GETFL);
  EXPECT_TRUE((flags & O_NONBLOCK) && (flags & O_ASYNC)) << "the child left the engine's description alone";
  EXPECT_EQ(fcntl(out[1], F_GETOWN), getpid());
  closeUfd(out[1]);
  EXPECT_EQ(readAll(out[0]), "one two\n");
  closeUfd(out[0]);

  PrimOutcome three = fork(str("/bin/sh"), strings({"-c", "exit 3"}), nil(), nil(), h);
  ASSERT_FALSE(three.failed);
  EXPECT_EQ(reap(pid_t(oopIntVal(three.answer))), std::make_pair(oopInt(3), oopInt(0)));

  PrimOutcome sleeper = fork(str("/bin/sleep"), strings({"10"}), nil(), nil(), h);
  ASSERT_FALSE(sleeper.failed);
  // Primitive 683 takes the pid from slot 1 of its receiver.
  oop process = heap.ptrObj(fixtureNew, accessorClass, 2);
  objSetSlotNoCheck(process, 1, sleeper.answer);
  EXPECT_FALSE(callPrimitive(683, process, {I(SIGKILL)}).failed);
  EXPECT_EQ(errorSlot(process), nil());
  // A child ended by a signal reports exit status 0 and the signal number beside it.
  EXPECT_EQ(reap(pid_t(oopIntVal(sleeper.answer))), std::make_pair(oopInt(0), oopInt(SIGKILL)));
  EXPECT_EQ(callPrimitive(682, nil(), {}).error, entry(primErrGeneral)) << "no child left";
}

TEST_F(ProcPrims, EnvironmentAndExecFailure) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  oop h = holder();
  oop io = accessor(out[1]);
  // Output and error share one pipe, so any stray message would spoil the exact comparison with
  // "seen\n".
  PrimOutcome env = fork(str("/bin/sh"), strings({"-c", "echo $PROBE; nosuch-cmd-os10 2>/dev/null; exit 0"}),
                         strings({"PROBE=seen", "PATH=/bin:/usr/bin"}), array({nil(), io, io}), h);
  ASSERT_FALSE(env.failed);
  reap(pid_t(oopIntVal(env.answer)));
  close(out[1]);
  EXPECT_EQ(readAll(out[0]), "seen\n");
  close(out[0]);

  ASSERT_EQ(pipe(out), 0);
  // The file exists and is executable, but its interpreter does not exist, so the failure only
  // appears at execve, in the child.
  std::string script = path("noexec");
  FILE *f = fopen(script.c_str(), "w");
  fputs("#!/no/such/interpreter\n", f);
  fclose(f);
  chmod(script.c_str(), 0755);
  PrimOutcome bad = fork(str(script), nil(), nil(), array({nil(), nil(), accessor(out[1])}), h);
  ASSERT_FALSE(bad.failed) << "a program that cannot run fails in the child";
  std::pair<oopInt, oopInt> status = reap(pid_t(oopIntVal(bad.answer)));
  // An exit status keeps eight bits: with ENOENT equal to 2, -2 & 255 is 254.
  EXPECT_EQ(status.first, (-ENOENT) & 255);
  close(out[1]);
  EXPECT_EQ(readAll(out[0]), "zem -- couldn't execve in vfork: No such file or directory\n");
  close(out[0]);
}

TEST_F(ProcPrims, BadArgumentsStartNoChild) {
  oop h = holder();
  // The explicit length keeps all six bytes. Without it the string would stop at the NUL and
  // become the valid name "echo".
  std::string nul("echo\0x", 6);
  // The last two rows give descriptor 0 as standard output and 1 as standard error; these are
  // refused with EBADF, unlike the malformed arguments above them.
  struct Case {
    const char *what;
    oop program, args, env, descs;
    oop slot;
  } cases[] = {
      {"unknown program", str("no-such-program-os10"), nil(), nil(), nil(), I(errBadArgs)},
      {"a NUL in the program name", str(nul), nil(), nil(), nil(), I(errBadArgs)},
      {"a program that is no string", I(1), nil(), nil(), nil(), I(errBadArgs)},
      {"a program name longer than a path", str(std::string(5000, 'e')), nil(), nil(), nil(), I(errBadArgs)},
      {"arguments not an Array", str("echo"), str("x"), nil(), nil(), I(errBadArgs)},
      {"an argument not a string", str("echo"), array({I(1)}), nil(), nil(), I(errBadArgs)},
      {"an argument with a NUL", str("echo"), array({str(nul)}), nil(), nil(), I(errBadArgs)},
      {"an environment with a NUL", str("echo"), nil(), array({str(nul)}), nil(), I(errBadArgs)},
      {"two descriptors", str("echo"), nil(), nil(), array({nil(), nil()}), I(errBadArgs)},
      {"four descriptors", str("echo"), nil(), nil(), array({nil(), nil(), nil(), nil()}), I(errBadArgs)},
      {"a descriptor not an accessor", str("echo"), nil(), nil(), array({I(0), nil(), nil()}), I(errBadArgs)},
      {"standard output on 0", str("echo"), nil(), nil(), array({nil(), accessor(0), nil()}), I(EBADF)},
      {"standard error on 1", str("echo"), nil(), nil(), array({nil(), nil(), accessor(1)}), I(EBADF)},
  };
  for (const Case &c : cases) {
    PrimOutcome out = fork(c.program, c.args, c.env, c.descs, h);
    EXPECT_EQ(out.error, entry(primErrGeneral)) << c.what;
    EXPECT_EQ(errorSlot(h), c.slot) << c.what;
  }
  EXPECT_EQ(fork(str("echo"), nil(), nil(), nil(), nil()).error, entry(primErrBadArgument));
  // A refused call that had started a child after all could leave one to be reaped here.
  EXPECT_EQ(callPrimitive(682, nil(), {}).error, entry(primErrGeneral));
}

TEST_F(ProcPrims, KillRefusesWholeGroupsAndReportsErrors) {
  // For kill(), pid 0 means the caller's process group and -1 nearly every process, so both must
  // be refused before the system call. The other rows get that far and store its errno.
  struct Case {
    const char *what;
    oop pid, signal;
    oop slot;
  } cases[] = {
      {"pid 0", I(0), I(SIGTERM), I(errBadArgs)},
      {"pid -1", I(-1), I(SIGTERM), I(errBadArgs)},
      {"no such process", I(0x1FFFFFFF), I(0), I(ESRCH)},
      {"bad signal", I(getpid()), I(1000), I(EINVAL)},
  };
  for (const Case &c : cases) {
    oop process = heap.ptrObj(fixtureNew, accessorClass, 2);
    objSetSlotNoCheck(process, 1, c.pid);
    EXPECT_EQ(callPrimitive(683, process, {c.signal}).error, entry(primErrGeneral)) << c.what;
    EXPECT_EQ(errorSlot(process), c.slot) << c.what;
  }
  oop process = heap.ptrObj(fixtureNew, accessorClass, 2);
  objSetSlotNoCheck(process, 1, I(getpid()));
  // Signal 0 delivers nothing and only checks that the process can be signalled, so the test can
  // aim it at itself.
  EXPECT_FALSE(callPrimitive(683, process, {I(0)}).failed);
  EXPECT_EQ(callPrimitive(683, process, {nil()}).error, entry(primErrGeneral));
  EXPECT_EQ(errorSlot(process), nil()) << "a bad signal argument stores nothing";
}

}  // namespace
