// Directory and miscellaneous OS primitives: listings, the working
// directory, the I/O handshake, accessor queries and locks, environment,
// errno names and texts, user defaults, the name a person meant and the
// serial stubs.
#include "plat/osFixture.h"
#include "plat/lnxShell.h"
#include "ext/exMiscPrims.h"
#include "stack/settings.h"

#include <clocale>

#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Calls the directory, process and accessor primitives by number and compares their answers with
// what the system reports. Primitives sent to a file name or to nil fail through the outcome's
// error; those sent to an accessor can also leave a code in its error slot, which is read right
// after the call. Tests that change the working directory or the environment run in a child and
// return their complaints as a string, empty when everything holds. The classes registered by
// primitive 699 decide which objects count as accessors.
extern char **environ;

namespace {

class MiscPrims : public OsFixture {
protected:
  // Collects the elements as a set, because neither a directory nor the environment promises an
  // order.
  std::set<std::string> names(oop array) {
    std::set<std::string> out;
    for (q32 i = 0; i < objOopDataSlots(array); ++i) out.insert(text(objSlot(array, i)));
    return out;
  }
  void touch(const std::string &p) { close(::open(p.c_str(), O_CREAT | O_WRONLY, 0644)); }
};

TEST_F(MiscPrims, ListDirectories) {
  PrimOutcome empty = callPrimitive(1690, fileName(dir), {});
  ASSERT_FALSE(empty.failed);
  // Zero slots also shows that "." and ".." are left out of the listing.
  EXPECT_EQ(objOopDataSlots(empty.answer), 0u);
  std::set<std::string> made;
  for (int i = 0; i < 1200; ++i) {
    made.insert("f" + std::to_string(i));
    touch(path(("f" + std::to_string(i)).c_str()));
  }
  PrimOutcome many = callPrimitive(1690, fileName(dir), {});
  ASSERT_FALSE(many.failed);
  // Comparing whole sets catches a name that was dropped as well as one that does not belong
  // there.
  EXPECT_EQ(names(many.answer), made);
  EXPECT_TRUE(isOsError(callPrimitive(1690, fileName(path("f1")), {}), ENOTDIR));
  EXPECT_TRUE(isOsError(callPrimitive(1690, fileName(path("none")), {}), ENOENT));
  // 1024 characters are refused as a receiver, so the error is the engine's entry and not
  // ENAMETOOLONG from the system.
  EXPECT_EQ(callPrimitive(1690, fileName(std::string(1024, 'a')), {}).error, entry(primErrBadReceiver));
}

TEST_F(MiscPrims, DirectoryTestsAndMaking) {
  // The rows depend on their order: "make it again" expects EEXIST because the row before it
  // created the directory. A device is neither directory nor regular file, so 1602 fails for it
  // instead of answering false.
  struct Case {
    const char *what;
    q32 prim;
    std::string name;
    oop answer;  // 0: fails
    int osError, failEntry;
  } cases[] = {
      {"a directory", 1602, dir, T(), 0, 0},
      {"a regular file", 1602, path("file"), F(), 0, 0},
      {"a character device", 1602, "/dev/null", 0, -1, primErrInappropriate},
      {"a missing path", 1602, path("none"), 0, ENOENT, 0},
      {"make a directory", 1604, path("new"), T(), 0, 0},
      {"make it again", 1604, path("new"), 0, EEXIST, 0},
      {"a name with a NUL", 1604, path("x") + std::string(1, '\0'), 0, -1, primErrBadReceiver},
  };
  // The table holds just the name, so the file can be made here, as long as it exists before the
  // loop runs.
  touch(path("file"));
  for (const Case &c : cases) {
    PrimOutcome out = callPrimitive(c.prim, fileName(c.name), {});
    if (c.answer) {
      EXPECT_FALSE(out.failed) << c.what;
      // The answer matters for the directory test alone; for 1604 success is enough.
      if (c.prim == 1602) { EXPECT_EQ(out.answer, c.answer) << c.what; }
    } else if (c.osError >= 0) {
      EXPECT_TRUE(isOsError(out, c.osError)) << c.what;
    } else {
      EXPECT_EQ(out.error, entry(c.failEntry)) << c.what;
    }
  }
}

TEST_F(MiscPrims, WorkingDirectoryOfAnyLength) {
  EXPECT_EQ(inChild([this] {
              std::string deep = dir;
              for (int i = 0; i < 12; ++i) {
                // Twelve levels of 201 characters add 2412 to the path, well past the 1024 at
                // which the listing refuses a name, but still short enough for mkdir and chdir to
                // take it whole.
                deep += "/" + std::string(200, char('a' + i));
                mkdir(deep.c_str(), 0755);
              }
              if (chdir(deep.c_str()) != 0) return std::string("chdir");
              PrimOutcome out = callPrimitive(1605, nil(), {});
              if (out.failed) return std::string("failed");
              return text(out.answer) == deep ? std::string() : "answered " + text(out.answer);
            }),
            "");
}

TEST_F(MiscPrims, HandshakeRegistersClassesInFreshSlots) {
  // The old indexes are kept because a second handshake has to use new slots rather than overwrite
  // those of the first registration.
  int eh = eh_classX, ioa = ioa_classX;
  PrimOutcome again = callPrimitive(699, nil(), {array({holderClass, nil(), accessorClass})});
  ASSERT_FALSE(again.failed);
  EXPECT_EQ(text(again.answer), "unix linux x86_64");
  EXPECT_NE(eh_classX, eh);
  EXPECT_NE(ioa_classX, ioa);
  EXPECT_EQ(sysOop(eh_classX), holderClass);
  EXPECT_EQ(sysOop(ioa_classX), accessorClass);
  // The argument has to be an array of exactly three elements: two, four and a string are refused.
  for (oop bad : {array({holderClass, nil()}), array({holderClass, nil(), accessorClass, nil()}), str("abc")})
    EXPECT_EQ(callPrimitive(699, nil(), {bad}).error, entry(primErrBadArgument));
}

// The descriptor primitives take only kinds of the accessor class for
// accessors: any other receiver with a descriptor in slot 1 (an Array, a
// class, a metaclass, a method, a context) fails and keeps its slots.  A
// program that registers a class without an accessor's slots (Object) makes
// none of them one, and takes nothing from the first accessor class
// registered: its accessors still write.
TEST_F(MiscPrims, OnlyAccessorsReceiveTheDescriptorPrimitives) {
  // The socket primitives have to be installed first, since the sweep looks up their argument
  // counts in the table.
  initSockPrims();
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  oop method = heap.ptrObj(fixtureOld, heap.makeClass("CompiledMethod", heap.objectClass, fmtPointers | 2), 2);
  oop cls = heap.makeClass("Two", heap.objectClass, fmtPointers | 2);
  oop context = heap.ptrObj(fixtureOld, heap.methodContextClass, 6);
  std::vector<oop> receivers = {array({I(7), I(ends[1])}), method, cls, objClassTag(cls), context};
  // Puts a live descriptor where an accessor keeps its own. A primitive that looked at the slot
  // without checking the class would act on the pipe.
  for (oop r : receivers) objSetSlotNoCheck(r, 1, I(ends[1]));
  const q32 prims[] = {611, 630, 631, 632, 633, 634, 637, 638, 651, 660, 661, 662, 664, 665, 666,
                       667, 668, 669, 671, 672, 673, 674, 675, 676, 677, 678, 679, 680, 685};
  // Sends every listed primitive to every receiver and expects failure with the slots unchanged.
  // It runs twice, because registering Object in between must not turn these receivers into
  // accessors.
  auto sweep = [&](const char *when) {
    for (oop r : receivers) {
      std::vector<oop> before;
      for (q32 i = 0; i < objOopDataSlots(r); ++i) before.push_back(objSlot(r, i));
      for (q32 prim : prims) {
        oop one = I(1), buffer = bytes(4);
        PrimOutcome out;
        switch (prim) {
        // The two primitives with five arguments go through callFive.
        case 675: out = callFive(sockRecvfrom, r, bytes(16), buffer, one, one, I(0)); break;
        case 676: out = callFive(sockSendto, r, bytes(16), buffer, one, one, I(0)); break;
        default:
          // The other primitives get plausible arguments chosen by their count, so that the
          // receiver is the reason for the failure: a semaphore and a flag for two, a buffer with
          // start and count for three.
          switch (getPrimEntry(prim)->numArgs) {
          case 0: out = callPrimitive(prim, r, {}); break;
          case 1: out = callPrimitive(prim, r, {one}); break;
          case 2: out = callPrimitive(prim, r, {semaphore(), T()}); break;
          default: out = callPrimitive(prim, r, {buffer, one, one}); break;
          }
        }
        EXPECT_TRUE(out.failed) << prim << " " << when;
        for (q32 i = 0; i < objOopDataSlots(r); ++i) EXPECT_EQ(objSlot(r, i), before[i]) << prim << " " << when;
      }
    }
  };
  sweep("with the accessor class registered");
  ASSERT_FALSE(callPrimitive(699, nil(), {array({heap.objectClass, nil(), heap.objectClass})}).failed);
  sweep("with Object registered");
  // The accessor belongs to the class registered first, which has to stay valid after the later
  // handshake.
  PrimOutcome written = callPrimitive(661, accessor(ends[1]), {bytes(1), I(1), I(1)});
  ASSERT_FALSE(written.failed);
  EXPECT_EQ(written.answer, I(1));
  // The sweep included the close primitive; a direct write shows that the pipe survived it.
  EXPECT_EQ(write(ends[1], "x", 1), 1) << "a primitive closed the descriptor";
  close(ends[0]);
  close(ends[1]);
}

TEST_F(MiscPrims, AccessorQueriesAndLocks) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(write(ends[1], "abc", 3), 3);
  oop in = accessor(ends[0]);
  EXPECT_EQ(callPrimitive(612, in, {}).answer, I(ends[0]));
  EXPECT_EQ(callPrimitive(612, accessor(-3), {}).error, entry(primErrBadReceiver));
  // Three bytes were written and none read, so three are available.
  EXPECT_EQ(callPrimitive(669, in, {}).answer, I(3));
  EXPECT_GT(oopIntVal(callPrimitive(611, in, {}).answer), 0);
  oop closed = accessor(1000);
  EXPECT_EQ(callPrimitive(611, closed, {}).error, entry(primErrGeneral));
  EXPECT_EQ(errorSlot(closed), I(EBADF));
  close(ends[0]);
  close(ends[1]);

  int fd = ::open(path("locked").c_str(), O_CREAT | O_RDWR, 0644);
  oop io = accessor(fd);
  EXPECT_FALSE(callPrimitive(667, io, {T(), I(0)}).failed);
  EXPECT_EQ(callPrimitive(667, io, {nil(), I(0)}).error, entry(primErrGeneral));
  EXPECT_EQ(errorSlot(io), nil()) << "a bad flag stores nothing";
  // A second process is needed because a POSIX record lock does not conflict with locks of its own
  // process, and a forked child does not inherit it.
  pid_t child = fork();
  if (child == 0) {
    int other = ::open(path("locked").c_str(), O_RDWR);
    oop theirs = accessor(other);
    PrimOutcome out = callPrimitive(667, theirs, {T(), I(0)});
    oop slot = errorSlot(theirs);
    // POSIX allows either code for a lock held by another process. _exit leaves without running
    // the exit handlers copied from the test program.
    _exit(out.failed && (slot == I(EAGAIN) || slot == I(EACCES)) ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second lock is refused";
  EXPECT_FALSE(callPrimitive(667, io, {F(), I(0)}).failed);
  close(fd);
}

TEST_F(MiscPrims, ProcessEnvironment) {
  PrimOutcome pid = callPrimitive(692, nil(), {});
  EXPECT_EQ(pid.answer, I(getpid()));
  PrimOutcome locale = callPrimitive(471, nil(), {});
  ASSERT_FALSE(locale.failed);
  EXPECT_EQ(text(locale.answer), setlocale(LC_CTYPE, nullptr));
  EXPECT_EQ(inChild([this] {
              std::string why;
              // The value contains "=" itself, so the entry has to come back whole and not cut at
              // the second sign.
              setenv("OS10_PROBE", "a=b", 1);
              PrimOutcome env = callPrimitive(690, nil(), {});
              std::set<std::string> all = names(env.answer);
              if (!all.count("OS10_PROBE=a=b")) why += "probe missing; ";
              // With glibc this leaves environ null, not an empty list, and the primitive has to
              // answer an empty array for it.
              clearenv();
              PrimOutcome none = callPrimitive(690, nil(), {});
              if (none.failed || objOopDataSlots(none.answer) != 0) why += "empty environment; ";
              char *argv[] = {const_cast<char *>("/usr/bin/engine"), const_cast<char *>("x.im"), nullptr};
              startUpSettings.program_argc = 2;
              startUpSettings.program_argv = argv;
              PrimOutcome args = callPrimitive(691, nil(), {});
              if (args.failed || objOopDataSlots(args.answer) != 2 || text(objSlot(args.answer, 0)) != "/usr/bin/engine")
                why += "arguments; ";
              return why;
            }),
            "");
}

TEST_F(MiscPrims, ErrorNamesAndTexts) {
  // Positive codes are errno values and negative ones the engine's own. EAGAIN and EWOULDBLOCK are
  // the same number on Linux, so a single name can be answered. Codes without a name, such as 0
  // and 100000, fail.
  struct Case {
    int code;
    const char *name;  // null: fails with entry 0
  } cases[] = {{EAGAIN, "EWOULDBLOCK"}, {ENOENT, "ENOENT"}, {EXDEV, "EXDEV"}, {-5, "badargs"},
               {-2, "allocfail"},      {-6, "inappropriate"}, {0, nullptr}, {100000, nullptr}};
  for (const Case &c : cases) {
    PrimOutcome out = callPrimitive(696, nil(), {I(c.code)});
    if (c.name) EXPECT_EQ(text(out.answer), c.name) << c.code;
    else EXPECT_EQ(out.error, entry(primErrGeneral)) << c.code;
  }
  EXPECT_EQ(callPrimitive(696, nil(), {str("x")}).error, entry(primErrGeneral));
  EXPECT_EQ(text(callPrimitive(697, nil(), {I(ENOENT)}).answer), "No such file or directory");
  // The text primitive refuses a negative code as an argument, while 696 above has names for some
  // of them.
  EXPECT_EQ(callPrimitive(697, nil(), {I(-1)}).error, entry(primErrBadArgument));
}

// The class a person meant, by stc's rule for -main: the names are those
// of an Array, whose other elements are passed over; anything else fails.
TEST_F(MiscPrims, NearNameAmongAnArraysNames) {
  oop names = array({str("Hello"), nil(), I(3), str("World"), array({})});
  // Case, a leading directory and the ".som" ending are ignored: "my/World.som" gives "World". An
  // exact match answers nil, since there is nothing to suggest.
  struct Case {
    const char *typed;
    const char *near;  // null: nil
  } cases[] = {{"hello", "Hello"}, {"HELLO", "Hello"}, {"Hello.som", "Hello"}, {"my/World.som", "World"},
               {"Hello", nullptr}, {"Nosuch", nullptr}, {"", nullptr}};
  for (const Case &c : cases) {
    PrimOutcome out = callPrimitive(694, nil(), {str(c.typed), names});
    ASSERT_FALSE(out.failed) << c.typed;
    if (c.near) EXPECT_EQ(text(out.answer), c.near) << c.typed;
    else EXPECT_EQ(out.answer, nil()) << c.typed;
  }
  EXPECT_EQ(callPrimitive(694, nil(), {str("hello"), array({})}).answer, nil());
  for (oop badTyped : {nil(), I(5), array({str("Hello")})})
    EXPECT_EQ(callPrimitive(694, nil(), {badTyped, names}).error, entry(primErrBadArgument));
  for (oop badNames : {nil(), I(5), str("Hello")})
    EXPECT_EQ(callPrimitive(694, nil(), {str("hello"), badNames}).error, entry(primErrBadArgument));
}

TEST_F(MiscPrims, UserDefaultsPersistPerUser) {
  EXPECT_EQ(inChild([this] {
              std::string why;
              // The store lies below this directory, so the test leaves the real user's defaults
              // alone.
              setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
              oop key = str("colour");
              if (callPrimitive(693, nil(), {key}).answer != nil()) why += "unset key not nil; ";
              // The length is given because the literal contains a NUL. Both the NUL and the
              // newline have to survive being stored.
              std::string binary("a\nb\0c", 5);
              if (callPrimitive(619, nil(), {key, str(binary)}).failed) why += "set failed; ";
              callPrimitive(619, nil(), {str("other"), str("x")});
              PrimOutcome back = callPrimitive(693, nil(), {key});
              if (back.failed || text(back.answer) != binary) why += "not read back; ";
              struct stat st;
              stat(path("engine/defaults").c_str(), &st);
              if ((st.st_mode & 0777) != 0600) why += "store readable by others; ";
              // A nil value removes the key; the second key shows that the rest of the store is
              // kept.
              callPrimitive(619, nil(), {key, nil()});
              if (callPrimitive(693, nil(), {key}).answer != nil()) why += "removed key still there; ";
              if (text(callPrimitive(693, nil(), {str("other")}).answer) != "x") why += "other key lost; ";
              if (callPrimitive(619, nil(), {array({}), nil()}).error != entry(primErrBadArgument)) why += "bad key; ";
              // A NUL is allowed in a value but not in a key.
              if (callPrimitive(619, nil(), {str(std::string("k\0", 2)), nil()}).error != entry(primErrBadArgument))
                why += "NUL key; ";
              return why;
            }),
            "");
}

TEST_F(MiscPrims, SerialStubsOpenNothing) {
  oop h = holder(), io = accessor(5);
  PrimOutcome opened = callPrimitive(655, nil(), {str("/dev/ttyS0"), h});
  ASSERT_FALSE(opened.failed);
  EXPECT_TRUE(oopIsInt(opened.answer));
  EXPECT_EQ(errorSlot(h), nil());
  // A name of 256 characters is refused through the holder's slot; with no holder, as below, the
  // primitive's own error is all that can report it.
  EXPECT_EQ(callPrimitive(655, nil(), {str(std::string(256, 'a')), h}).error, entry(primErrGeneral));
  EXPECT_EQ(errorSlot(h), I(errBadArgs));
  EXPECT_EQ(callPrimitive(655, nil(), {str("x"), nil()}).error, entry(primErrBadArgument));
  EXPECT_FALSE(callPrimitive(638, io, {nil()}).failed);
  EXPECT_FALSE(callPrimitive(637, io, {}).failed);
  EXPECT_TRUE(oopIsInt(callPrimitive(639, io, {I(0), I(0), F()}).answer));
}

}  // namespace
