// File primitives against real files in a temporary directory.
#include "plat/osFixture.h"
#include "mman/mmInteger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Drives the file primitives by number against real files and pipes, then compares the outcome,
// the error slot and the system's own view of the descriptor or file. A descriptor goes into an
// accessor, which receives the read, write, seek, truncate and close calls and carries their error
// code back in its slot; primitives without an accessor use a separate holder for that. Table
// cases keep their arguments in vectors and pass through call(). Tests that change the umask run
// in a child, because the mask belongs to the whole process.
class FilePrims : public OsFixture {
protected:
  // Turns a vector into the braced argument list that callPrimitive takes, so that table cases
  // with different argument counts can share one loop. Cases may hold up to four arguments; the
  // default branch reads exactly four.
  PrimOutcome call(q32 prim, oop rcvr, std::vector<oop> args) {
    switch (args.size()) {
    case 0: return callPrimitive(prim, rcvr, {});
    case 1: return callPrimitive(prim, rcvr, {args[0]});
    case 2: return callPrimitive(prim, rcvr, {args[0], args[1]});
    case 3: return callPrimitive(prim, rcvr, {args[0], args[1], args[2]});
    default: return callPrimitive(prim, rcvr, {args[0], args[1], args[2], args[3]});
    }
  }
  // Opens [name] with the image's direction and creation codes; the
  // descriptor, or -1 with the holder's slot in [slot].
  int open(const std::string &name, int direction, int creation, oop *slot = nullptr) {
    oop h = holder();
    PrimOutcome out = callPrimitive(650, nil(), {str(name), I(direction), I(creation), h});
    // The slot is read after success as well as failure, so a caller can check that a successful
    // open leaves nil there.
    if (slot) *slot = errorSlot(h);
    return out.failed ? -1 : int(oopIntVal(out.answer));
  }
  // Creates or empties the file. The mode depends on the current umask, so tests that need exact
  // permission bits call chmod afterwards. The text ends at the first NUL because fputs takes a C
  // string.
  void writeFile(const std::string &name, const std::string &content) {
    FILE *f = fopen(name.c_str(), "w");
    fputs(content.c_str(), f);
    fclose(f);
  }
};

TEST_F(FilePrims, OpenWriteSeekReadSizeTruncateClose) {
  // The same descriptor is written and later read, so direction 2 has to allow both; creation 1
  // has to create the file, since nothing made it before.
  int fd = open(path("a"), 2, 1);
  ASSERT_GE(fd, 0);
  // The open takes one descriptor from the budget and the close at the end has to give it back:
  // the count is 1 here and 0 after primitive 651.
  EXPECT_EQ(used_ufds, 1);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  oop io = accessor(fd);
  oop data = str("hello world");
  // Buffer positions count from 1: start 1 and count 11 cover the whole of "hello world".
  PrimOutcome wrote = callPrimitive(661, io, {data, I(1), I(11)});
  ASSERT_FALSE(wrote.failed);
  EXPECT_EQ(wrote.answer, I(11));
  EXPECT_EQ(errorSlot(io), nil());
  EXPECT_EQ(callPrimitive(662, io, {nil()}).answer, I(11));  // nil seeks to the end
  EXPECT_EQ(callPrimitive(666, io, {}).answer, I(11));
  // File offsets count from 0, unlike buffer positions: 6 skips "hello " and stands on the "w".
  EXPECT_EQ(callPrimitive(662, io, {I(6)}).answer, I(6));
  oop buffer = bytes(8);
  // Start 2 and count 5 fill bytes 2 to 6 of the buffer, which are indexes 1 to 5 of the C++
  // string compared below.
  PrimOutcome read = callPrimitive(660, io, {buffer, I(2), I(5)});
  EXPECT_EQ(read.answer, I(5));
  EXPECT_EQ(text(buffer).substr(1, 5), "world");
  EXPECT_EQ(callPrimitive(679, io, {buffer, I(1), I(8)}).answer, I(0));  // end of file
  // The file shrinks from 11 bytes to 5, and the size asked below has to follow it although the
  // last read left the position at 11.
  EXPECT_FALSE(callPrimitive(664, io, {I(5)}).failed);
  EXPECT_FALSE(callPrimitive(665, io, {}).failed);
  EXPECT_EQ(callPrimitive(666, io, {}).answer, I(5));
  PrimOutcome closed = callPrimitive(651, io, {});
  EXPECT_FALSE(closed.failed);
  EXPECT_EQ(used_ufds, 0);
  // Asks the system itself, so a close that merely updated the count would show up here.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(FilePrims, SeekBeyondSmallIntegersAnswersLargeInteger) {
  int fd = open(path("big"), 2, 1);
  oop io = accessor(fd);
  // 2^33 is 8589934592, too large for a small integer. Seeking past the end does not make the file
  // grow, so the test needs no disk space for it.
  oop far = cUnsignedToOop(1ull << 33);
  PrimOutcome at = callPrimitive(662, io, {far});
  ASSERT_FALSE(at.failed);
  EXPECT_TRUE(oopIsObj(at.answer));
  ulonglong value = 0;
  // The large integer is read back as 8 unsigned bytes, because its value cannot be taken from the
  // oop itself.
  ASSERT_TRUE(stOopToCValue(&value, at.answer, Unsigned, 8));
  EXPECT_EQ(value, 1ull << 33);
  callPrimitive(651, io, {});
}

TEST_F(FilePrims, OpenOutcomesInTheErrorHolder) {
  writeFile(path("exists"), "x");
  std::string longest(maxPathChars, 'a'), tooLong(maxPathChars + 1, 'a');
  // Replaces the first characters with equally many of the directory and its slash. The lengths
  // therefore stay at maxPathChars and maxPathChars + 1 while both paths lie in the temporary
  // directory.
  longest.replace(0, dir.size() + 1, dir + "/");
  tooLong.replace(0, dir.size() + 1, dir + "/");
  // Errno values and the engine's own codes arrive in the same slot. ENAMETOOLONG for the longest
  // name shows that it reached the system, which refuses so long a single component; errBadArgs
  // for one character more shows that the engine refused it.
  struct Case {
    const char *what;
    std::string name;
    int direction, creation;
    oop slot;  // nil for success
  } cases[] = {
      {"exclusive creation of an existing file", path("exists"), 1, 4, I(EEXIST)},
      {"missing file for reading", path("missing"), 0, 0, I(ENOENT)},
      {"direction 5", path("exists"), 5, 0, I(errBadArgs)},
      {"creation -1", path("exists"), 0, -1, I(errBadArgs)},
      {"a name of 1023 characters is a name", longest, 0, 0, I(ENAMETOOLONG)},
      {"a name of 1024 characters is not", tooLong, 0, 0, I(errBadArgs)},
      {"an embedded NUL", path("exists") + std::string(1, '\0') + "x", 0, 0, I(errBadArgs)},
      {"append to an existing file", path("exists"), 3, 0, nil()},
  };
  for (const Case &c : cases) {
    oop slot = 0;
    int fd = open(c.name, c.direction, c.creation, &slot);
    EXPECT_EQ(slot, c.slot) << c.what;
    // A descriptor and an error code exclude each other: the open succeeds exactly when the slot
    // is nil.
    EXPECT_EQ(fd >= 0, c.slot == nil()) << c.what;
    // Hands the descriptor back, so that no case uses up budget for the next.
    if (fd >= 0) callPrimitive(651, accessor(fd), {});
  }
  // An empty array has no slot to take an error code, so the failure has to come back as the
  // primitive's own error.
  PrimOutcome noHolder = callPrimitive(650, nil(), {str(path("exists")), I(0), I(0), array({})});
  EXPECT_TRUE(noHolder.failed);
  EXPECT_EQ(noHolder.error, entry(primErrBadArgument));
}

TEST_F(FilePrims, OpenRefusesBeyondTheDescriptorBudget) {
  // With the limit equal to the number in use there is no room left, and the refusal carries the
  // code the system uses for too many open files.
  max_ufds = used_ufds;
  oop slot = 0;
  EXPECT_EQ(open(path("x"), 1, 1, &slot), -1);
  EXPECT_EQ(slot, I(EMFILE));
}

TEST_F(FilePrims, AccessorFailures) {
  int fd = open(path("f"), 2, 1);
  // Descriptor -1 is no possible handle and gives errBadArgs. The cases with 1000 use a possible
  // number that is not open, so the system's EBADF comes back instead.
  oop io = accessor(fd), bad = accessor(-1), text4 = str("abcd");
  oop frozen = str("abcd");
  oteOf(frozen)->misc |= isImmutableBit;
  // Both the error entry and the slot are checked. For "read one beyond the buffer", start 2 and
  // count 4 would end at byte 5 of a 4-byte object. Closing a bad handle reports
  // primErrBadReceiver, where the other rows report primErrGeneral.
  struct Case {
    const char *what;
    q32 prim;
    oop rcvr;
    std::vector<oop> args;
    int failEntry;
    oop slot;
  } cases[] = {
      {"read count 0", 660, io, {text4, I(1), I(0)}, primErrGeneral, I(errBadArgs)},
      {"read one beyond the buffer", 660, io, {text4, I(2), I(4)}, primErrGeneral, I(errBadArgs)},
      {"read start 0", 660, io, {text4, I(0), I(1)}, primErrGeneral, I(errBadArgs)},
      {"read into a pointer object", 660, io, {array({nil()}), I(1), I(1)}, primErrGeneral, I(errBadArgs)},
      {"read into an immutable object", 660, io, {frozen, I(1), I(1)}, primErrGeneral, I(errBadArgs)},
      {"write from a bad handle", 661, bad, {text4, I(1), I(1)}, primErrGeneral, I(errBadArgs)},
      {"write to a closed descriptor", 661, accessor(1000), {text4, I(1), I(1)}, primErrGeneral, I(EBADF)},
      {"seek to a string", 662, io, {text4}, primErrGeneral, I(errBadArgs)},
      {"truncate to nil", 664, io, {nil()}, primErrGeneral, I(errBadArgs)},
      {"size of a closed descriptor", 666, accessor(1000), {}, primErrGeneral, I(EBADF)},
      {"commit of a closed descriptor", 665, accessor(1000), {}, primErrGeneral, I(EBADF)},
      {"close of a bad handle", 651, bad, {}, primErrBadReceiver, I(errBadArgs)},
      {"semaphore flag not a boolean", 668, io, {nil(), nil()}, primErrGeneral, I(errBadArgs)},
      {"semaphore not a Semaphore", 668, io, {array({}), T()}, primErrGeneral, I(errBadArgs)},
      {"semaphore for a closed descriptor", 685, accessor(1000), {nil(), F()}, primErrGeneral, I(EBADF)},
  };
  for (const Case &c : cases) {
    PrimOutcome out = call(c.prim, c.rcvr, c.args);
    EXPECT_TRUE(out.failed) << c.what;
    EXPECT_EQ(out.error, entry(c.failEntry)) << c.what;
    EXPECT_EQ(errorSlot(c.rcvr), c.slot) << c.what;
  }
  // Close reports a system error through the primitive's error value, so this case is tested with
  // isOsError rather than in the table.
  PrimOutcome closeFails = callPrimitive(651, accessor(1000), {});
  EXPECT_TRUE(isOsError(closeFails, EBADF));
  callPrimitive(651, io, {});
}

TEST_F(FilePrims, CommitCountsNothingToSyncAsSuccess) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  oop io = accessor(ends[0]);
  EXPECT_FALSE(callPrimitive(665, io, {}).failed);  // fsync of a pipe: EINVAL
  // The EINVAL of the pipe must not stay in the slot, where it would read as a failed commit.
  EXPECT_EQ(errorSlot(io), nil());
  // The pipe was not opened through the primitives, so its ends are closed directly and the budget
  // is not involved.
  close(ends[0]);
  close(ends[1]);
}

TEST_F(FilePrims, SemaphoreOnAReadyDescriptorIsSignalledAtOnce) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  oop in = accessor(ends[0]), out = accessor(ends[1]);
  oop s = semaphore();
  // False means not ready, and the semaphore stays registered for the read direction until data
  // arrives or the registration is replaced.
  EXPECT_EQ(callPrimitive(668, in, {s, F()}).answer, F());  // nothing to read yet
  EXPECT_EQ(ioSemaphoreAt(ends[0], READ_DIRECTION), s);
  ASSERT_EQ(write(ends[1], "x", 1), 1);
  // A byte is waiting now, so the answer is true; passing nil also removes the semaphore
  // registered above.
  EXPECT_EQ(callPrimitive(668, in, {nil(), F()}).answer, T());
  EXPECT_EQ(ioSemaphoreAt(ends[0], READ_DIRECTION), nil());
  oop w = semaphore();
  // An empty pipe has room, so its write end is ready during the call. The semaphore gets its one
  // signal at once and is not left in the table, where a later poll would signal it again.
  EXPECT_EQ(callPrimitive(685, out, {w, T()}).answer, T());
  EXPECT_EQ(ioSemaphoreAt(ends[1], WRITE_DIRECTION), nil());
  EXPECT_EQ(excessSignals(w), 1);
  close(ends[0]);
  close(ends[1]);
}

TEST_F(FilePrims, ProtectionAndMaskWithAnErrorHolder) {
  writeFile(path("p"), "x");
  oop name = fileName(path("p")), h = holder();
  EXPECT_FALSE(callPrimitive(615, name, {I(0640), h}).failed);
  PrimOutcome mode = callPrimitive(617, name, {h});
  EXPECT_EQ(mode.answer, I(0640));
  EXPECT_EQ(errorSlot(h), nil());
  PrimOutcome missing = callPrimitive(617, fileName(path("none")), {h});
  EXPECT_EQ(missing.error, entry(primErrGeneral));
  EXPECT_EQ(errorSlot(h), I(ENOENT));
  EXPECT_EQ(callPrimitive(615, name, {nil(), h}).error, entry(primErrGeneral));
  EXPECT_EQ(errorSlot(h), I(errBadArgs));
  // With nil in place of the holder there is nowhere to store a code, so the error is
  // primErrBadArgument although the mask is valid.
  EXPECT_EQ(callPrimitive(616, nil(), {I(022), nil()}).error, entry(primErrBadArgument));
  EXPECT_EQ(inChild([&] {
              callPrimitive(616, nil(), {I(077), holder()});
              // Setting a mask answers the one it replaces, so the second call shows whether the
              // first took effect.
              PrimOutcome previous = callPrimitive(616, nil(), {I(022), holder()});
              return previous.answer == I(077) ? "" : "umask not answered";
            }),
            "");
}

TEST_F(FilePrims, NamedFileQueries) {
  writeFile(path("f"), "12345");
  mkdir(path("d").c_str(), 0755);
  mkdir(path("full").c_str(), 0755);
  writeFile(path("full/x"), "");
  writeFile(path("ro"), "");
  chmod(path("ro").c_str(), 0444);
  // A row expects one of three outcomes: an answer, a system error, or an entry of the engine's
  // own. A path that leads through a regular file counts as "does not exist" and answers false,
  // while size and writability of a missing file fail with ENOENT.
  struct Case {
    const char *what;
    q32 prim;
    std::string name;
    std::vector<oop> args;
    oop answer;     // 0: a failure
    int osError;    // the errno of entry 9, or -1 for entry [failEntry]
    int failEntry;
  } cases[] = {
      {"size of a file", 1606, path("f"), {}, I(5), 0, 0},
      {"size of a missing file", 1606, path("none"), {}, 0, ENOENT, 0},
      {"exists", 1609, path("f"), {}, T(), 0, 0},
      {"missing", 1609, path("none"), {}, F(), 0, 0},
      {"through a file used as a directory", 1609, path("f/x"), {}, F(), 0, 0},
      {"writable file", 1607, path("f"), {}, T(), 0, 0},
      {"missing file is not writable", 1607, path("none"), {}, 0, ENOENT, 0},
      {"bad name", 1609, std::string(1100, 'a'), {}, 0, -1, primErrBadReceiver},
      {"set writable with nil", 1608, path("f"), {nil()}, 0, -1, primErrBadArgument},
      {"delete a non-empty directory", 1601, path("full"), {}, 0, ENOTEMPTY, 0},
      {"delete an empty directory", 1601, path("d"), {}, fileName(path("d")), 0, 0},
  };
  for (const Case &c : cases) {
    oop name = fileName(c.name);
    PrimOutcome out = call(c.prim, name, c.args);
    if (c.answer) {
      EXPECT_FALSE(out.failed) << c.what;
      // For a deletion the loop checks success alone; the stat after the loop confirms that the
      // directory is gone.
      if (c.prim != 1601) { EXPECT_EQ(out.answer, c.answer) << c.what; }
    } else if (c.osError >= 0) {
      EXPECT_TRUE(isOsError(out, c.osError)) << c.what;
    } else {
      EXPECT_EQ(out.error, entry(c.failEntry)) << c.what;
    }
  }
  struct stat st;
  EXPECT_NE(stat(path("d").c_str(), &st), 0);
  // Root may write whatever the mode bits say, so the read-only case means something for other
  // users alone.
  if (geteuid() != 0) { EXPECT_EQ(callPrimitive(1607, fileName(path("ro")), {}).answer, F()); }
}

TEST_F(FilePrims, SetWritableFollowsTheCreationMask) {
  EXPECT_EQ(inChild([&] {
              umask(022);
              writeFile(path("r"), "");
              chmod(path("r").c_str(), 0444);
              writeFile(path("x"), "");
              chmod(path("x").c_str(), 0755);
              // Mask 022 leaves 0200 of the write bits 0222, so 0444 becomes 0644. Clearing takes
              // away all three write bits, so 0755 becomes 0555 and the execute bits stay.
              callPrimitive(1608, fileName(path("r")), {T()});
              callPrimitive(1608, fileName(path("x")), {F()});
              struct stat r, x;
              stat(path("r").c_str(), &r);
              stat(path("x").c_str(), &x);
              char why[80] = "";
              if ((r.st_mode & 07777) != 0644 || (x.st_mode & 07777) != 0555)
                snprintf(why, sizeof why, "modes %o %o", r.st_mode & 07777, x.st_mode & 07777);
              return std::string(why);
            }),
            "");
}

TEST_F(FilePrims, DatesRenameAndDelete) {
  writeFile(path("old"), "x");
  // The first time is the access time, the second the modification time. Both lie outside what 32
  // unsigned bits can count from 1901.
  struct timespec times[2] = {{-2300000000ll, 0}, {4400000000ll, 0}};  // 1897 and 2109
  ASSERT_EQ(utimensat(AT_FDCWD, path("old").c_str(), times, 0), 0);
  struct stat st;
  ASSERT_EQ(stat(path("old").c_str(), &st), 0);  // the file system may clamp them itself
  PrimOutcome dates = callPrimitive(1600, fileName(path("old")), {});
  ASSERT_FALSE(dates.failed);
  ASSERT_EQ(objDataSize(dates.answer), 12u);
  q32 words[3];
  memcpy(words, objBytePtr(dates.answer), 12);
  // 2177452800 is the number of seconds from 1901 to 1970. For -2300000000 the sum is -122547200,
  // clamped to 0; a file system that stored -2147483648 instead would give 29969152. The
  // expectation therefore starts from the time read back.
  long long access1901 = (long long)st.st_atime + 2177452800ll;
  EXPECT_EQ(words[0], access1901 < 0 ? 0u : q32(access1901));  // before 1901: clamped
  // Even a file system that cuts the time to 2147483647 gives 4324936447 here, still above
  // 4294967295, so the expected value is fixed.
  EXPECT_EQ(words[1], 0xFFFFFFFFu);                            // beyond 2037 on the 1901 scale: clamped
  // utimensat cannot set the status change time, so this word comes from the clock: 3900000000 is
  // 1722547200 on the 1970 scale.
  EXPECT_GT(words[2], 3900000000u);  // the status change is now
  EXPECT_TRUE(isOsError(callPrimitive(1600, fileName(path("none")), {}), ENOENT));

  oop from = fileName(path("old")), to = fileName(path("new"));
  // The new name has to be a file name object. The string is refused without renaming anything, so
  // the next call still finds the old file.
  EXPECT_EQ(callPrimitive(1603, from, {str("new")}).error, entry(primErrBadArgument));
  EXPECT_FALSE(callPrimitive(1603, from, {to}).failed);
  EXPECT_EQ(access(path("new").c_str(), F_OK), 0);
  EXPECT_TRUE(isOsError(callPrimitive(1603, from, {to}), ENOENT));
  EXPECT_FALSE(callPrimitive(1601, to, {}).failed);
  EXPECT_TRUE(isOsError(callPrimitive(1601, to, {}), ENOENT));
}

}  // namespace
