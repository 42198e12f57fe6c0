// The stack zone's diagnostics: predicates and checkers, the printers, the
// dumps "stack.txt" and "processes.txt" written into a temporary directory,
// the send log, the watch lists and the send history.
#include "ext/exExit.h"
#include "ext/exOptions.h"
#include "mman/mmObj.h"
#include "mman/mmClassNames.h"
#include "mman/mmRegistry.h"
#include "plat/unxIO.h"
#include "stack/contexts.h"
#include "stack/dumps.h"
#include "stack/fatal.h"
#include "stack/flavour.h"
#include "stack/frames.h"
#include "stack/processes.h"
#include "stack/sendLog.h"
#include "stack/settings.h"
#include "stack/stackChecks.h"
#include "stack/stackZone.h"
#include "stack/zemOptions.h"
#include "support/assertReports.h"
#include "support/childRun.h"
#include "support/frameBuilder.h"
#include "support/testHeap.h"
#include "support/testZone.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A missing file gives an empty string, so a test can also count zero dumps when none was written.
std::string readFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The search goes on one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t occurrences(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Fixture for the diagnostics. Each test runs in a temporary directory of its own, because the
// dumps and watch lists use plain file names in the working directory. The heap gets a Process
// class and a scheduler, which the process dumps start from. The printers write to the global
// debugLog, which printed() points at a memory stream; that stream and the other globals are put
// back after each test so that nothing carries over.
class Diagnostics : public SpaceObjFixture {
protected:
  FrameBuilder fb;
  std::string dir, previousDir;
  oop processClass = 0, scheduler = 0;

  void SetUp() override {
    SpaceObjFixture::SetUp();
    setUpTestStackZone(4);
    fb.start(stackAlloc(false));
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // literal.
    char templ[] = "/tmp/dumpsXXXXXX";
    dir = mkdtemp(templ);
    char cwd[4096];
    previousDir = getcwd(cwd, sizeof cwd) ? cwd : "/";
    EXPECT_EQ(chdir(dir.c_str()), 0);
    processClass = heap.makeClass("Process", heap.objectClass, fmtPointers | 4);
    scheduler = heap.ptrObj(fixtureOld, heap.makeClass("ProcessorScheduler", heap.objectClass, fmtPointers | 2), 2);
    // The dumps reach the active process through this registry slot. The scheduler's own
    // activeProcessX slot stays nil until a test fills it.
    objSetSlotNoCheck(heap.registry, processorSchedulerX, scheduler);
    classNameX = thisClassX = -1;  // found again in this heap
  }
  void TearDown() override {
    // The working directory is left before it is removed, and debugLog is cleared so that no later
    // printing goes to a stream of this test.
    EXPECT_EQ(chdir(previousDir.c_str()), 0);
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(system(cmd.c_str()), 0);
    debugLog = nullptr;
    zemOptions = 0;
    classNameX = thisClassX = -1;
    stackReInit();
    SpaceObjFixture::TearDown();
  }
  static oop I(int v) { return oopFromInt(v); }
  nMethod *method(q32 numArgs, q32 frameSize, bool block = false) {
    return testNMethod(heap.array(fixtureOld, 2), numArgs, frameSize, block);
  }
  // What [print] writes to the debug stream.
  template <class Print> std::string printed(Print print) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buffer, &size);
    debugLog = f;
    print();
    // The memory stream sets buffer and size only on a flush or close, so the flush has to come
    // before the text is copied. The buffer belongs to the caller and is freed after the stream is
    // closed.
    fflush(f);
    std::string text(buffer, size);
    fclose(f);
    free(buffer);
    debugLog = nullptr;
    return text;
  }
  // Only the method slot is filled, which is enough for a process to have a chain to print.
  oop stableContext() {
    oop c = heap.ptrObj(fixtureOld, heap.methodContextClass, 6);
    objSetSlotNoCheck(c, ctxMethod, heap.array(fixtureOld, 2));
    return c;
  }
};

// The cases lie on both sides of each limit: page + 48 is the lowest word accepted as a stack
// pointer and page + 44, one word below, is refused. The same offsets in a free page are refused
// too, so the predicates look at the page's state as well as the address.
TEST_F(Diagnostics, PagePredicatesAtTheEdgesOfAPage) {
  q32 page = stackAddr(fb.page);
  q32 freePage = freeStacks;
  struct Case {
    const char *what;
    bool answer, expected;
  };
  for (Case c : {Case{"isFP of the root", isFP(page + pageRootFpOffset), true},
                 Case{"isFP in a free page", isFP(freePage + pageRootFpOffset), false},
                 Case{"isFP misaligned", isFP(page + pageRootFpOffset - 2), false},
                 Case{"couldBeSP at page + 48", couldBeSP(page + 48), true},
                 Case{"couldBeSP at page + 2044", couldBeSP(page + 2044), true},
                 Case{"couldBeSP at page + 44", couldBeSP(page + 44), false},
                 Case{"couldBeSP in a free page", couldBeSP(freePage + 100), false},
                 Case{"isStack of a page", isStack(page), true},
                 Case{"isStack inside a page", isStack(page + 4), false},
                 Case{"isFreeStack of a free page", isFreeStack(freePage), true},
                 Case{"interruptIsWithinHeadroom off the zone", interruptIsWithinHeadroom(), true}}) {
    EXPECT_EQ(c.answer, c.expected) << c.what;
  }
  q32 fp0 = fb.pushFrame(method(0, 1), I(0), {}, {});
  q32 fp1 = fb.pushFrame(method(0, 1), I(1), {}, {});
  EXPECT_TRUE(isFP(fp1));
  EXPECT_EQ(frameAbove(fp0), fp1);
  EXPECT_EQ(frameAbove(fp1), 0u) << "the top frame has none above it";
  // One page is in use and three are free; every page of the zone must be on one of the two lists.
  EXPECT_EQ(numAllocStacks() + numFreeStacks(), 4);
}

// When a page's bottom frame has a context, the root context word must name it. The page passes
// first, then the word is zeroed, and the check has to fail with culprit set to the frame at
// fault.
TEST_F(Diagnostics, AHybridBottomFrameMustBeTheRootsContext) {
  q32 fp = fb.pushFrame(method(0, 2), I(0), {}, {I(1)});
  frameMakeHybrid(fp, false);
  EXPECT_TRUE(stackHybridsOK(fb.page));
  EXPECT_EQ(culprit, 0u);
  *pageWord(stackAddr(fb.page), pageRootContextOffset) = 0;
  ExpectAssertReports reports;
  EXPECT_FALSE(stackHybridsOK(fb.page));
  EXPECT_EQ(culprit, fp);
  EXPECT_EQ(reports.count(), 1);
}

TEST_F(Diagnostics, AReferenceWithTheReservedTagIsABogon) {
  // Without arguments the temporaries are at fp - 16 and fp - 20, so the slot changed below is the
  // second one, holding I(2).
  q32 fp = fb.pushFrame(method(0, 3), I(0), {}, {I(1), I(2)});
  EXPECT_TRUE(stackObjsOK());
  q32 slot = fp - 20;
  *frameWord(slot, 0) = 0x1002;
  ExpectAssertReports reports;
  EXPECT_FALSE(stackObjsOK());
  // 0x1002 ends in the bits 10, a tag that no valid reference carries. The checker keeps both the
  // value and the address where it was found.
  EXPECT_EQ(theBogon, 0x1002u);
  EXPECT_EQ(bogonLocation, slot);
}

// The printer must cope with any word, including one that is no object at all, such as 0x1000.
// Nil, true and hybrid contexts have texts of their own; instances get their class name after a or
// an, depending on its first letter.
TEST_F(Diagnostics, ClassNamesOfAnyOop) {
  q32 fp = fb.pushFrame(method(0, 1, true), I(0), {}, {});
  oop hybridBlock = frameMakeHybrid(fp, false);
  oop array = heap.array(fixtureOld, 1);
  oop point = heap.ptrObj(fixtureOld, heap.makeClass("Point", heap.objectClass, fmtPointers | 2), 2);
  struct Case {
    oop o;
    const char *text;
  };
  for (Case c : {Case{I(5), "SmallInteger [ 5 ]"}, Case{heap.nil, "<nil>"}, Case{heap.trueObj, "<true>"},
                 Case{hybridBlock, "<Hybrid Block Context>"}, Case{array, "an Array"}, Case{point, "a Point"},
                 Case{heap.arrayClass, "a Class (Array)"}, Case{oopFromChar('x'), "Character [ x ]"},
                 Case{0x1000, "<Bogus Object>"}}) {
    EXPECT_EQ(printed([&] { printClassName(c.o); }), c.text);
  }
  EXPECT_STREQ(className(array), "Array");
  // The first byte has its high bit set, so comparing the whole name with "Array" would fail. The
  // rest is compared from the second letter on.
  EXPECT_EQ(className(heap.arrayClass)[0] & 0x80, 0x80) << "a class's own name is marked";
  EXPECT_STREQ(className(heap.arrayClass) + 1, "rray");
}

TEST_F(Diagnostics, PrintersDescribeFramesAndPages) {
  fb.pushFrame(method(0, 2), I(0), {}, {I(1)});
  // Three arguments, so the printer has to collect them from both sides of the return pc. They are
  // printed as raw oops: 31 is 4 * 31 + 3 = 0x7f, then 0x83 and 0x87.
  q32 fp = fb.pushFrame(method(3, 6), I(7), {I(31), I(32), I(33)}, {I(2)});
  std::string full = printed([&] { printThisFrame(fp); });
  EXPECT_NE(full.find(">Frame at"), std::string::npos) << full;
  EXPECT_NE(full.find("is NonRoot and Volatile"), std::string::npos) << full;
  EXPECT_NE(full.find(" NumArgs 3  NumTemps 0"), std::string::npos) << full;
  EXPECT_NE(full.find(" a0 0x7f\t  a1 0x83\t  a2 0x87\t \n"), std::string::npos) << full;
  EXPECT_NE(full.find(" Receiver 0x1f\"SmallInteger [ 7 ]\"\n"), std::string::npos) << full;
  std::string brief = printed([&] { briefPrintFrame(fp, 0); });
  // rfind with position 0 can match only at the start, so this checks that the text begins this
  // way.
  EXPECT_EQ(brief.rfind("frame 0x", 0), 0u);
  EXPECT_NE(brief.find("SmallInteger [ 7 ]"), std::string::npos);
  // The address 0x1001 is neither aligned nor on a page. The printer has to say so and not read
  // through it.
  EXPECT_EQ(printed([&] { printThisFrame(0x1001); }), "frame 0x00001001 is bogus\n");
  std::string header = printed([&] { printStackHeader(fb.page); });
  EXPECT_EQ(header.rfind("Stack at 0x", 0), 0u);
  char numArgsLine[80];
  snprintf(numArgsLine, sizeof numArgsLine, " ->numArgs  0x%lx\t\t\t ->receiver 0x%lx\n",
           (unsigned long)fb.page->primNumArgs, (unsigned long)fb.page->primRcvr);
  EXPECT_NE(header.find(numArgsLine), std::string::npos) << header;
  EXPECT_NE(header.find(std::string(58, '-') + "\n"), std::string::npos);
  char notAStack[64];
  // Four bytes into a page is still inside the zone but is not the start of a page, so the header
  // printer refuses it.
  snprintf(notAStack, sizeof notAStack, "Arg 0x%lx isn't a stack.\n", (unsigned long)(stackAddr(fb.page) + 4));
  EXPECT_EQ(printed([&] { printStackHeader(stackAt(stackAddr(fb.page) + 4)); }), notAStack);
  std::string raw = printed([&] { rawPrintThisFrame(fp); });
  EXPECT_NE(raw.find("pushed receiver:"), std::string::npos) << raw;
  EXPECT_NE(raw.find("sp->"), std::string::npos) << raw;
  std::string chain = printed([] { printChain(); });
  EXPECT_NE(chain.find("Free chain: "), std::string::npos);
  // Three of the four pages are free, and the chain ends at a null link.
  EXPECT_NE(chain.find(" (null)  3 total\n"), std::string::npos) << chain;
}

// After stackReInit there is no current page, so the dump falls back on the active process. It is
// nil at first; then it is a process without a suspended context. Each time the dump prints the
// condition that failed and stops.
TEST_F(Diagnostics, ADumpWithoutAPageOrActiveProcessSaysSo) {
  stackReInit();
  EXPECT_EQ(printed([] { dumpAll(1); }), "!(process != sysOop(nilOopX))\n");
  oop p = heap.ptrObj(fixtureOld, processClass, 4);
  objSetSlotNoCheck(scheduler, activeProcessX, p);
  EXPECT_EQ(printed([] { dumpAll(1); }), "!(ctxt != sysOop(nilOopX))\n");
}

// Two dumps in a row must both be whole and in order in one file. So the file is opened for
// appending, and each dump has its own identification block, whichever flag is passed.
TEST_F(Diagnostics, EveryDumpAppendsACompleteDumpToStackTxt) {
  fb.pushFrame(method(0, 2), I(0), {}, {I(1)});
  dumpAllToFileWithChars(1, 0, "first heading\n");
  dumpAllToFileWithChars(0, 0, "second heading\n");
  std::string text = readFile("stack.txt");
  EXPECT_EQ(occurrences(text, "VM version: "), 2u) << text;
  EXPECT_EQ(occurrences(text, "Stack at 0x"), 2u);
  EXPECT_EQ(occurrences(text, "\nOldSpace:\n"), 2u);
  size_t first = text.find("first heading\n"), second = text.find("second heading\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_EQ(debugLog, nullptr) << "printing goes back to standard error";
}

// -xq and -Xq: leaving the engine appends a dump, and only then.
TEST_F(Diagnostics, DumpingOnExitAppendsADumpWhenTheEngineLeaves) {
  // The round without dumping comes first because both rounds share one stack.txt. In the other
  // order the first dump would still be there when zero is expected.
  for (bool dumping : {false, true}) {
    // vmExit ends the process, so each round leaves from a child whose exit status shows that 3
    // was passed on.
    ChildRun run = runInChild([&] {
      startUpSettings.dumpStackOnExit = dumping;
      vmExit(3);
    });
    EXPECT_EQ(run.status, 3) << dumping;
    std::string text = readFile("stack.txt");
    EXPECT_EQ(occurrences(text, "Dump on vmExit:\n"), dumping ? 1u : 0u) << text;
    EXPECT_EQ(occurrences(text, "VM version: "), dumping ? 1u : 0u);
    EXPECT_EQ(occurrences(text, "\nOldSpace:\n"), dumping ? 1u : 0u);
  }
}

TEST_F(Diagnostics, FailedChecksWithDumpingOnAppendADump) {
  // The flag is global, so it is restored before the file is read, and later failures in other
  // tests do not write dumps.
  bool saved = dumpOnAssertFail;
  dumpOnAssertFail = true;
  {
    ExpectAssertReports reports;
    testing::internal::CaptureStderr();
    // Two failures have to give two complete dumps, so the first one must not switch dumping off
    // or leave it half done.
    assertFail("stacksOK()", "src/stack/x.cpp", 7);
    assertFail("stacksOK()", "src/stack/x.cpp", 8);
    testing::internal::GetCapturedStderr();
  }
  dumpOnAssertFail = saved;
  std::string text = readFile("stack.txt");
  EXPECT_EQ(occurrences(text, "Assert fail @ "), 2u) << text;
  EXPECT_EQ(occurrences(text, "VM version: "), 2u);
}

TEST_F(Diagnostics, ProcessesTxtListsEveryProcessWithItsChain) {
  // The active process has no suspended context of its own: its frames are the ones on the current
  // page. The waiting process has only a stable context, so one listing covers both kinds of
  // chain.
  oop active = heap.ptrObj(fixtureOld, processClass, 4);
  objSetSlotNoCheck(active, priorityX, I(4));
  objSetSlotNoCheck(scheduler, activeProcessX, active);
  oop waiting = heap.ptrObj(fixtureOld, processClass, 4);
  objSetSlotNoCheck(waiting, priorityX, I(3));
  objSetSlotNoCheck(waiting, suspendedContextX, stableContext());
  fb.pushFrame(method(0, 2), I(0), {}, {I(1)});
  dumpAllProcessesToFile(1);
  std::string text = readFile("processes.txt");
  EXPECT_NE(text.find(" (activeProcess) priority: 4\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" priority: 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("context 0x"), std::string::npos) << "the waiting process's stable context";
  EXPECT_NE(text.find("frame 0x"), std::string::npos) << "the active process runs on the current page";
  EXPECT_EQ(text.find("VM version"), std::string::npos) << "no identification block";
}

// ---- The send log, watch lists and send history ----------------------------------------

TEST_F(Diagnostics, TheSendLogKeepsTheNinetyNineNewest) {
  oop sel = heap.string(fixtureOld, "value");
  oop array = heap.array(fixtureOld, 1);
  // -1 marks the log as empty. It is set again at the end because the log is shared by all tests
  // in the process.
  sLindex = -1;
  for (int i = 0; i < 150; ++i) logSend(I(i), sel, 0);
  logSend(array, sel, 0);
  logSend(heap.arrayClass, sel, 0);
  std::string text = printed([] { printSendLog(); });
  EXPECT_EQ(text.rfind("Send log (most recent first):\n", 0), 0u);
  EXPECT_EQ(occurrences(text, "\treceiver "), 99u);
  EXPECT_NE(text.find("(class Array) selector"), std::string::npos) << "a class receiver";
  EXPECT_NE(text.find("(an Array) selector"), std::string::npos) << "a vowel takes an";
  EXPECT_NE(text.find("(a SmallInteger) selector"), std::string::npos);
  EXPECT_LT(text.find("class Array"), text.find("an Array")) << "newest first";
  EXPECT_NE(text.find("(value)"), std::string::npos);
  // The argument limits how many entries are printed, not how many are kept.
  EXPECT_EQ(occurrences(printed([] { printSendLogFor(2); }), "\treceiver "), 2u);
  sLindex = -1;
}

// Covers a whole life of the lists: loading from files, matching, clearing and truncating. The
// first ten of the twelve selector lines fill the table. The class list mixes line endings and has
// no final newline.
TEST_F(Diagnostics, WatchListsLoadWholeLinesAndMatchByLength) {
  {
    std::ofstream f("selectors.txt");
    for (int i = 0; i < 11; ++i) f << "sel" << i << "\n";
    f << "last";  // no newline after the last line
  }
  {
    std::ofstream f("classes.txt");
    f << "Array\r\nPoint";
  }
  zemOptions = zem_debuggerOnAssertFail;
  initCSels();
  initCClss();
  EXPECT_EQ(numCSels, 10) << "lines beyond the tenth are not read";
  EXPECT_STREQ(cSels[0], "sel0") << "only the newline goes";
  EXPECT_STREQ(cSels[9], "sel9");
  EXPECT_EQ(numCCls, 2);
  EXPECT_STREQ(cClss[0], "Array") << "a carriage return goes too";
  EXPECT_STREQ(cClss[1], "Point") << "a last line without a newline keeps its last letter";
  EXPECT_EQ(checkSelectors, 1);
  EXPECT_EQ(matchCSel(heap.string(fixtureOld, "sel3")), 3);
  // Both near misses begin like a watched name, so the lengths have to be equal as well as the
  // letters.
  EXPECT_EQ(matchCSel(heap.string(fixtureOld, "sel")), -1) << "a prefix of a watched name";
  EXPECT_EQ(matchCSel(heap.string(fixtureOld, "sel33")), -1) << "longer than a watched name";
  EXPECT_EQ(matchCSel(I(3)), -1);
  EXPECT_EQ(matchCCls(heap.arrayClass), 0);
  // Valid positions are 0 to 9; one on either side is refused with -1 and changes nothing.
  EXPECT_EQ(makeCSel("x", 10), -1);
  EXPECT_EQ(makeCSel("x", -1), -1);
  // A null name clears its entry. After this only position 0 is left, and checkSelectors stays on
  // until that one goes too.
  for (int i = 1; i < 10; ++i) makeCSel(nullptr, i);
  EXPECT_EQ(numCSels, 1);
  EXPECT_EQ(checkSelectors, 1);
  makeCSel(nullptr, 0);
  EXPECT_EQ(numCSels, 0);
  EXPECT_EQ(checkSelectors, 0) << "no name left";
  makeCCls(nullptr, 1);
  makeCCls(nullptr, 0);
  EXPECT_EQ(checkClasses, 0);
  std::string longName(150, 'k');
  makeCSel(longName.c_str(), 4);
  // A name is cut to 99 characters, and the stored length is that of the cut name, not 150.
  EXPECT_EQ(selLen[4], 99);
  // Only position 4 is in use, yet the number is 5: numCSels is one past the last used position,
  // not a count of names. Loops over the list have to expect empty entries.
  EXPECT_EQ(numCSels, 5);
  makeCSel(nullptr, 4);
}

// Bit 0x40 traces external calls, and ordinary sends only together with 0x8, which does nothing
// for them alone. 0x200 traces misses and 0x400 performs.
TEST_F(Diagnostics, SendHistoryTracesWhatTheOptionBitsAskFor) {
  oop sel = heap.string(fixtureOld, "foo");
  struct Case {
    q32 options;
    int kind;
    bool traced;
  };
  for (Case c : {Case{0x40, sendOrdinary, false}, Case{0x40, sendExtCall, true}, Case{0x40, sendExtCallFail, true},
                 Case{0x48, sendOrdinary, true}, Case{0x8, sendOrdinary, false}, Case{0x200, sendMiss, true},
                 Case{0x400, sendPerform, true}, Case{0, sendOrdinary, false}}) {
    zemOptions = c.options;
    // The count is compared around the call because it goes up even when no bit asks for a trace.
    q32 before = sendCount;
    testing::internal::CaptureStdout();
    histSendTrace(I(1), sel, c.kind);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(sendCount, before + 1) << "every send is counted";
    EXPECT_EQ(!out.empty(), c.traced) << c.options << " kind " << c.kind;
    if (c.traced) { EXPECT_EQ(out.rfind(std::string("---From") + hdbNames[c.kind] + "---", 0), 0u) << out; }
  }
  zemOptions = 0x400;
  testing::internal::CaptureStdout();
  // A selector of 0 is printed as NULL and not followed. The number after it is the count
  // including this send. It also shows that 0x400 covers ordinary sends.
  histSendTrace(I(1), 0, sendOrdinary);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(">>NULL " + std::to_string(sendCount) + "\n"), std::string::npos) << out;
  // beQuiet overrides the option bits: this send would be traced under 0x400, but nothing is
  // printed.
  beQuiet = true;
  testing::internal::CaptureStdout();
  histSendTrace(I(1), sel, sendOrdinary);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  beQuiet = false;
}

}  // namespace
