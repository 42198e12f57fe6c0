// GUI loading and the default hooks: the placeholders hold the GUI numbers,
// the GUI is initialised once, a library that cannot be found or bound is
// searched for again, and the bell reaches the controlling terminal.  The
// loader's state is the process's, so each case runs in a child.
#include "ext/exGuiLoad.h"
#include "ext/exOptions.h"
#include "plat/osFixture.h"
#include "stack/settings.h"

#include <fcntl.h>
#include <termios.h>

namespace {

// Follows GUI loading from the placeholders in the primitive table, through the loader, to an
// initialised GUI. reserveOrLoadGUIPrimitives fills the table, and loadAndInitGUILibrary then uses
// either a linked init function or the library named in startUpSettings and answers 0 or an error
// entry. The flags and the library name have to be set before those calls. A child's variables are
// lost to the parent, so it reports by a string or by its output, and an empty report means
// success.
class GuiLoad : public OsFixture {
protected:
  // Narrows the function's address to 32 bits, the form in which it is compared with the proc of a
  // table entry.
  static q32 procOf(oop (*f)(oop, int, q32)) { return q32(reinterpret_cast<uintptr_t>(f)); }
  // The placeholder as the glue calls it, from C: the running primitive's
  // number is unknown there, so after loading it can only fail.
  static PrimOutcome callPlaceholder(oop receiver) {
    PrimitiveState saved = primFields();
    primFailed = false;
    primFields().primRcvr = receiver;
    primFields().primFailAddr = 0;
    oop answer = primLoadGUIPrimOrFail(receiver, 0, 0);
    // The error is copied out before the saved fields come back, because the restore would
    // overwrite it.
    oop error = primFields().primError;
    primFields() = saved;
    return primFailed ? PrimOutcome{true, nonOop, error} : PrimOutcome{false, answer, nonOop};
  }
  static void useLibrary(const std::string &path) {
    // snprintf cuts a path that is too long for the fixed buffer and still ends it with a NUL.
    snprintf(startUpSettings.guiLibraryFilename, sizeof startUpSettings.guiLibraryFilename, "%s", path.c_str());
  }
};

TEST_F(GuiLoad, PlaceholdersHoldTheGuiNumbersUntilLoaded) {
  EXPECT_EQ(inChild([&]() -> std::string {
              startUpSettings.loadGUIOnStartup = false;
              reserveOrLoadGUIPrimitives();
              // 700, 708, 900 and 998 hold the placeholder and 950 lies between them; the next
              // loop checks the neighbours 699, 709, 899 and 999, so a range that is one too wide
              // or too narrow fails.
              for (q32 n : {700u, 708u, 900u, 950u, 998u})
                if (getPrimEntry(n)->proc != procOf(primLoadGUIPrimOrFail)) return "no placeholder at " + std::to_string(n);
              for (q32 n : {699u, 709u, 899u, 999u})
                if (getPrimEntry(n)->proc == procOf(primLoadGUIPrimOrFail)) return "a placeholder at " + std::to_string(n);
              // 949 can be called before any GUI is loaded and answers the text "nil", not the
              // object nil.
              PrimOutcome id = callPrimitive(949, nil(), {});
              if (id.failed || text(id.answer) != "nil") return "949 does not answer nil";
              return "";
            }),
            "");
}

// Globals, because the init hook is a plain function pointer and can capture nothing. A child
// counts in its own copy, so the second case starts from 0 again.
int initCalls;
int linkedAnswer;
// Counts the call and checks the hook table it is given: the length and, as a sample, the address
// at index 5. A wrong table answers 0, which makes the case that expects success fail.
int countingInitGUI(const GuiHookEntry *entries, int numEntries) {
  ++initCalls;
  return numEntries == guiHookCount && entries[5].address == reinterpret_cast<void *>(&pdSizeOfEvent) ? linkedAnswer
                                                                                                       : 0;
}

TEST_F(GuiLoad, ALinkedGuiIsInitialisedOnce) {
  struct Case {
    const char *what;
    int answer;
    int entry;  // -1: success
  } cases[] = {{"initGUI answers true", 1, -1}, {"initGUI answers false", 0, primErrGuiInit}};
  for (const Case &c : cases) {
    EXPECT_EQ(inChild([&]() -> std::string {
                guiSubsystemLinked = 1;
                linkedInitGUI = countingInitGUI;
                linkedAnswer = c.answer;
                // The second call has to repeat the first result from memory, whether success or
                // refusal, so initCalls stays at 1.
                for (int call = 0; call < 2; ++call) {
                  oop error = loadAndInitGUILibrary();
                  if (c.entry < 0 ? error != 0 : error != entry(c.entry)) return "call " + std::to_string(call);
                }
                if (initCalls != 1) return "initGUI called " + std::to_string(initCalls) + " times";
                // After a refusal the placeholder fails with entry 19 too.
                PrimOutcome out = callPlaceholder(nil());
                if (!out.failed || out.error != entry(c.entry < 0 ? primErrGeneral : c.entry)) return "placeholder";
                return "";
              }),
              "")
        << c.what;
  }
}

TEST_F(GuiLoad, LibraryFilesAndTheirMessages) {
  std::string missing = path("none.so"), notALibrary = path("text.so");
  // This file exists and can be opened but is no shared object, so it gives a different message
  // from the missing file.
  FILE *f = fopen(notALibrary.c_str(), "w");
  fputs("not a library\n", f);
  fclose(f);
  // The message is what one attempt writes to stderr. It is empty for a library that was found,
  // even if its GUI then refuses; "error 2" is ENOENT.
  struct Case {
    const char *what;
    std::string file;
    const char *answerEnv;
    int entry;  // -1: success
    std::string message;
  } cases[] = {
      {"a GUI library", FAKE_GUI_PATH, nullptr, -1, ""},
      {"a GUI that refuses", FAKE_GUI_PATH, "0", primErrGuiInit, ""},
      {"a missing file", missing, nullptr, primErrOsError, "couldn't open " + missing + "; error 2\n"},
      {"a file that is no library", notALibrary, nullptr, primErrOsError,
       "couldn't open " + notALibrary + "; NSLinkModule failed\n"},
      {"a library without an entry", FAKE_GUI_NO_ENTRY_PATH, nullptr, primErrOsError, "no initGUI in gui.so\n"},
      {"a library loaded above 4 GiB", FAKE_GUI_HIGH_PATH, nullptr, primErrOsError,
       std::string("couldn't open ") + FAKE_GUI_HIGH_PATH + "; loaded above 4 GiB\n"},
  };
  for (const Case &c : cases) {
    ChildRun run = runInChild([&] {
      if (c.answerEnv) setenv("FAKE_GUI_ANSWER", c.answerEnv, 1);
      guiSubsystemLinked = 0;
      useLibrary(c.file);
      // Remembers the default hook, so that a replacement by the library can be seen afterwards.
      void (*before)() = pdInformSystemReady;
      // Twice: a failed search is made again, a refusal is not.
      for (int call = 0; call < 2; ++call) {
        oop error = loadAndInitGUILibrary();
        bool right = c.entry < 0 ? error == 0 : error == entry(c.entry);
        fputs(right ? "" : "wrong answer\n", stdout);
      }
      // The hooks have to differ exactly when a library was bound. A GUI that refuses has already
      // replaced them, so primErrGuiInit counts as changed and primErrOsError does not.
      fputs((pdInformSystemReady != before) == (c.entry != primErrOsError) ? "" : "hooks\n", stdout);
    });
    EXPECT_TRUE(run.returned) << c.what;
    EXPECT_EQ(run.out, "") << c.what;
    // Both calls search and complain, so the message is expected twice; where none is expected,
    // doubling leaves it empty.
    EXPECT_EQ(run.err, c.message + c.message) << c.what;
  }
}

// A GUI library calls back into the engine: creating the input queue puts
// the queue's primitives in place of the placeholders.
TEST_F(GuiLoad, ALibraryCallsBackIntoTheEngine) {
  EXPECT_EQ(inChild([&]() -> std::string {
              startUpSettings.loadGUIOnStartup = false;
              // The placeholders have to be in the table first, or there would be nothing for the
              // library's input queue to replace at 915.
              reserveOrLoadGUIPrimitives();
              guiSubsystemLinked = 0;
              useLibrary(FAKE_GUI_INPUT_PATH);
              if (loadAndInitGUILibrary() != 0) return "not loaded";
              if (getPrimEntry(915)->proc == procOf(primLoadGUIPrimOrFail)) return "915 still the placeholder";
              PrimOutcome size = callPrimitive(915, nil(), {});
              if (size.failed || size.answer != oopFromInt(40)) return "915 does not answer 40";
              return "";
            }),
            "");
}

TEST_F(GuiLoad, StartupLoadingFailureIsFatal) {
  ChildRun run = runInChild([&] {
    startUpSettings.loadGUIOnStartup = true;
    guiSubsystemLinked = 0;
    useLibrary(path("none.so"));
    reserveOrLoadGUIPrimitives();
  });
  // The child must not come back from the reservation: with loading at startup requested, a
  // missing library ends the process instead of leaving placeholders.
  EXPECT_FALSE(run.returned);
  EXPECT_NE(run.err.find("failed to load GUI library"), std::string::npos) << run.err;
}

TEST_F(GuiLoad, DefaultHooks) {
  const char *name = nullptr;
  // Starts at a non-null value, so that the null found below must have been written by the hook.
  const q16 *map = reinterpret_cast<const q16 *>(1);
  pdStringEncoding(&name, &map);
  EXPECT_STREQ(name, "ISO8859L1");
  EXPECT_EQ(map, nullptr);
  EXPECT_EQ(pdSizeOfEvent(), 40);
  // The order is part of the contract, since countingInitGUI finds pdSizeOfEvent by its index 5.
  const char *names[guiHookCount] = {"pdBlockUntilEvent", "pdFinishLongComp", "pdHeraldScreen",
                                     "pdInformSystemReady", "pdRingBell", "pdSizeOfEvent",
                                     "pdStartLongComp", "pdStringEncoding", "pdSynchronizeInput",
                                     "pdTerminateWindow"};
  for (int i = 0; i < guiHookCount; ++i) EXPECT_STREQ(initFunctions[i].name, names[i]);
  EXPECT_EQ(initFunctions[4].address, reinterpret_cast<void *>(&pdRingBell));
}

TEST_F(GuiLoad, TheBellRingsTheControllingTerminalOnly) {
  // With a pseudo-terminal as controlling terminal the bell arrives on its
  // master; without one nothing happens.
  EXPECT_EQ(inChild([&]() -> std::string {
              // A new session has no controlling terminal, so the first bell below has nowhere to
              // go and has to return quietly.
              if (setsid() < 0) return "setsid";
              pdRingBellNOGUI(nullptr);
              // O_NOCTTY keeps the master from becoming the controlling terminal. The slave is
              // opened without it, and on Linux a session leader that has no terminal acquires it
              // that way.
              int master = posix_openpt(O_RDWR | O_NOCTTY);
              if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no pseudo-terminal";
              int slave = open(ptsname(master), O_RDWR);
              if (slave < 0) return "slave";
              termios raw;
              tcgetattr(slave, &raw);
              // Raw mode passes output through unchanged, so the master receives the bell byte as
              // it was written.
              cfmakeraw(&raw);
              tcsetattr(slave, TCSANOW, &raw);
              pdRingBellNOGUI(nullptr);
              char got[8] = {};
              ssize_t n = read(master, got, sizeof got);
              // Exactly one byte: the bell rung before there was a terminal must not turn up as
              // well.
              return n == 1 && got[0] == '\a' ? "" : "read " + std::to_string(n);
            }),
            "");
}

}  // namespace
