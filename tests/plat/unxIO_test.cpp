// Descriptor readiness: the semaphore table, the polls, the budget, the
// program search, messages and the debug log.
#include "plat/osFixture.h"
#include "plat/unxSignal.h"
#include "stack/requests.h"

#include <chrono>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Exercises descriptor readiness on a pipe, with ends[0] for reading and ends[1] for writing.
// initIOSemMachinery builds the table, setIOsem files a semaphore under a descriptor and
// direction, and signal_userfds or waitForIO polls the descriptors and signals what is ready. The
// remaining tests cover descriptor preparation and its budget, the program search and the debug
// log. Those that change limits, signals, the environment or the working directory run in a child.
class Readiness : public OsFixture {
protected:
  // -1 marks an end that is already closed. A test that closes one has to store -1, or TearDown
  // would close the number again, which may belong to something else by then.
  int ends[2] = {-1, -1};
  void SetUp() override {
    OsFixture::SetUp();
    ASSERT_EQ(pipe(ends), 0);
  }
  void TearDown() override {
    for (int fd : ends)
      if (fd >= 0) close(fd);
    OsFixture::TearDown();
  }
  void touchExecutable(const std::string &p) {
    FILE *f = fopen(p.c_str(), "w");
    fclose(f);
    chmod(p.c_str(), 0755);
  }
};

TEST_F(Readiness, TableIsFlatUpTo4096DescriptorsThenPaged) {
  // Up to 4096 descriptors the table has two slots for each, so 8192. Beyond that it holds pages
  // of 4096 descriptors: 4097 / 4096 + 1 = 2 and 16384 / 4096 + 1 = 5.
  struct Case {
    int fds;
    q32 tableSlots;
  } cases[] = {{4096, 8192}, {4097, 2}, {16384, 5}};
  for (const Case &c : cases) {
    sizeDescriptorTables(c.fds);
    // Sizing alone leaves no usable table, so a registration has to fail until initIOSemMachinery
    // has run.
    EXPECT_EQ(setIOsem(3, READ_DIRECTION, semaphore()), entry(primErrNotInitialised)) << c.fds;
    ASSERT_EQ(initIOSemMachinery(), 0u);
    oop table = sysOop(maxValidSysOopX());
    EXPECT_EQ(objOopDataSlots(table), c.tableSlots) << c.fds;
    oop s = semaphore();
    // The highest descriptor tests the far end of the table or of its last page.
    int fd = c.fds - 1;
    ASSERT_EQ(setIOsem(fd, WRITE_DIRECTION, s), 0u);
    EXPECT_EQ(ioSemaphoreAt(fd, WRITE_DIRECTION), s);
    EXPECT_EQ(ioSemaphoreAt(fd, READ_DIRECTION), nil());
    if (c.fds == 4097) {
      // Page 0 stays nil because no descriptor in it was registered: pages are made when first
      // needed.
      EXPECT_EQ(objSlot(table, 0), nil());  // descriptor 4096 lands in page 1
      EXPECT_EQ(objSlot(objSlot(table, 1), 1), s);
    }
    clearIOsem(fd, WRITE_DIRECTION);
    EXPECT_EQ(ioSemaphoreAt(fd, WRITE_DIRECTION), nil());
  }
}

TEST_F(Readiness, ReadinessSignalsEachRegistrationOnce) {
  ASSERT_EQ(initIOSemMachinery(), 0u);
  int r = ends[0];
  oop readSem = semaphore(), writeSem = semaphore();
  setIOsem(r, READ_DIRECTION, readSem);
  // The read end of a pipe does not become writable, so this registration stays until the hang-up
  // below.
  setIOsem(r, WRITE_DIRECTION, writeSem);
  signal_userfds();
  EXPECT_EQ(ioSemaphoreAt(r, READ_DIRECTION), readSem) << "nothing to read yet";
  ASSERT_EQ(write(ends[1], "x", 1), 1);
  signal_userfds();
  EXPECT_EQ(ioSemaphoreAt(r, READ_DIRECTION), nil());
  EXPECT_EQ(ioSemaphoreAt(r, WRITE_DIRECTION), writeSem) << "reading signals only the read registration";
  EXPECT_EQ(excessSignals(readSem), 1);
  // The byte is still unread, so the descriptor is still ready; the count stays at 1 because the
  // registration is gone.
  signal_userfds();
  EXPECT_EQ(excessSignals(readSem), 1) << "one-shot";
  setIOsem(r, READ_DIRECTION, readSem);
  close(ends[1]);
  ends[1] = -1;
  signal_userfds();  // a hang-up signals both directions
  EXPECT_EQ(ioSemaphoreAt(r, READ_DIRECTION), nil());
  EXPECT_EQ(ioSemaphoreAt(r, WRITE_DIRECTION), nil());
}

TEST_F(Readiness, IdleWaitEndsOnReadinessOrTimeoutAndPostsInput) {
  ASSERT_EQ(initIOSemMachinery(), 0u);
  // A request left from before would be served at once and hide whether readiness ended the wait.
  clearAllRequests();
  setIOsem(ends[0], READ_DIRECTION, semaphore());
  ASSERT_EQ(write(ends[1], "x", 1), 1);
  auto start = std::chrono::steady_clock::now();
  waitForIO();
  // 400 ms is below the 500 ms timeout, so passing means that the byte ended the wait and not the
  // clock.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_TRUE(isRequested(inputRequest));

  clearIOsem(ends[0], READ_DIRECTION);
  clearAllRequests();
  start = std::chrono::steady_clock::now();
  waitForIO();  // nothing watched, no timer: the 500 ms timeout
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
  EXPECT_TRUE(isRequested(inputRequest));

  setRequest(childStatusRequest);
  start = std::chrono::steady_clock::now();
  waitForIO();  // a pending request is served instead of waiting
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_FALSE(isRequested(childStatusRequest));
}

TEST_F(Readiness, PollOfOneDescriptor) {
  int results = -1;
  EXPECT_EQ(waitForIOWithTimeout(ends[1], 2, &results, 0), 1);
  EXPECT_EQ(results, 2);
  EXPECT_EQ(waitForIOWithTimeout(ends[0], 1, &results, 0), 0);
  EXPECT_EQ(results, 0);
  close(ends[1]);
  ends[1] = -1;
  // The closed write end counts as ready, and bit 4 reports the hang-up although bit 1 alone was
  // asked for.
  EXPECT_EQ(waitForIOWithTimeout(ends[0], 1, &results, 0), 1);
  EXPECT_EQ(results & 4, 4);
  // A failed poll answers the negated errno, which cannot be confused with the counts 0 and 1.
  EXPECT_EQ(waitForIOWithTimeout(1000, 1, &results, 0), -EBADF);
}

TEST_F(Readiness, PreparedDescriptorsAreCountedAndAsynchronous) {
  EXPECT_TRUE(prepareUfd(ends[0]));
  EXPECT_EQ(used_ufds, 1);
  int flags = fcntl(ends[0], F_GETFL);
  EXPECT_TRUE(flags & O_NONBLOCK);
  EXPECT_TRUE(flags & O_ASYNC);
  // The kernel sends SIGIO to the owner of the descriptor, so without this O_ASYNC would not reach
  // the engine.
  EXPECT_EQ(fcntl(ends[0], F_GETOWN), getpid());
  EXPECT_TRUE(fcntl(ends[0], F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(closeUfd(ends[0]), 0);
  ends[0] = -1;
  EXPECT_EQ(used_ufds, 0);
  // The close fails, and a descriptor that was not counted must not be taken off the count.
  EXPECT_EQ(closeUfd(1000), -1);
  EXPECT_EQ(used_ufds, 0) << "never below 0";
  EXPECT_FALSE(prepareUfd(1000));
  used_ufds = 0;
}

TEST_F(Readiness, SigioOnAPipeReachesTheEngine) {
  EXPECT_EQ(inChild([this] {
              initSignals();
              clearAllRequests();
              prepareUfd(ends[0]);
              if (write(ends[1], "x", 1) != 1) return std::string("write");
              // The signal arrives asynchronously, so the loop gives it up to 200 waits of about a
              // millisecond.
              for (int i = 0; i < 200 && !isRequested(inputRequest); ++i) usleep(1000);
              return std::string(isRequested(inputRequest) ? "" : "no SIGIO");
            }),
            "");
}

TEST_F(Readiness, BudgetIsCappedAndCountsOpenDescriptors) {
  EXPECT_EQ(inChild([] {
              rlimit big = {1u << 20, 1u << 20};
              setrlimit(RLIMIT_NOFILE, &big);  // may be refused; the cap holds either way
              setupNewIO();
              rlimit now;
              getrlimit(RLIMIT_NOFILE, &now);
              std::string why;
              if (max_fds > 65536) why += "max_fds " + std::to_string(max_fds) + "; ";
              if (now.rlim_cur < rlim_t(max_fds)) why += "soft limit not raised; ";
              int open = 0;
              // Counts the open descriptors independently of the engine. The budget has to be what
              // they leave free, less two: with 3 open and max_fds 65536 it is 65531.
              for (int fd = 0; fd < 4096; ++fd) open += fcntl(fd, F_GETFD) != -1;
              if (max_ufds != max_fds - open - 2) why += "budget " + std::to_string(max_ufds) + "; ";
              return why;
            }),
            "");
}

TEST_F(Readiness, ProgramSearch) {
  mkdir(path("bin").c_str(), 0755);
  touchExecutable(path("bin/tool"));
  EXPECT_EQ(inChild([this] {
              std::string why;
              setenv("HOME", dir.c_str(), 1);
              const char *found = findInPath("~/bin/tool");
              if (!found || found != path("bin/tool")) why += "home; ";
              // The two empty entries in front must not end the search before it reaches the
              // directory that holds the tool.
              setenv("PATH", ("::" + dir + "/bin").c_str(), 1);
              found = findInPath("tool");
              if (!found || found != path("bin/tool")) why += "path; ";
              if (!findInPath("/bin/sh") || strcmp(findInPath("/bin/sh"), "/bin/sh") != 0) why += "absolute; ";
              // Cleared first, so that ENOENT must come from this search.
              errno = 0;
              if (findInPath("no-such-tool") || errno != ENOENT) why += "missing; ";
              unsetenv("PATH");
              if (findInPath("tool")) why += "no PATH; ";
              std::string huge(2000, 'a');
              setenv("PATH", huge.c_str(), 1);
              if (findInPath("tool")) why += "overlong candidate; ";
              return why;
            }),
            "");
}

TEST_F(Readiness, MessagesAndTheDebugLog) {
  EXPECT_STREQ(makeMsgForErrno("opening", ENOENT), "opening: No such file or directory");
  EXPECT_STREQ(makeMsgForErrno("x", 0), "x: unknown error");
  EXPECT_EQ(pdDebugLog(0), stderr);
  EXPECT_EQ(pdDebugLog(1), stdout);
  EXPECT_EQ(inChild([this] {
              std::string why;
              if (chdir(dir.c_str()) != 0) return std::string("chdir");
              // A link planted under the log's name must make the open fail rather than send the
              // log to the link's target.
              symlink("/tmp/elsewhere", "debuglog.txt");
              if (pdDebugLog(-1)) why += "followed a link; ";
              unlink("debuglog.txt");
              FILE *log = pdDebugLog(-1);
              if (!log) return why + "no log";
              struct stat st;
              stat("debuglog.txt", &st);
              if ((st.st_mode & 0777) != 0600) why += "mode; ";
              if (!(fcntl(fileno(log), F_GETFD) & FD_CLOEXEC)) why += "inherited by children; ";
              // Once a log is open, another code answers the same stream instead of opening a
              // second one.
              if (pdDebugLog(7) != log) why += "not kept; ";
              pdCloseDebugLog();
              return why;
            }),
            "");
}

}  // namespace
