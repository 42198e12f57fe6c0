// Every registered primitive called with receivers and arguments of every
// kind a program can hand it: a program may put any primitive number in any
// class, so no primitive may rely on what its receiver or arguments are.
// Each primitive runs in a child of its own (it may change the heap, grow a
// space, or end the process on purpose), and the child must come back: a
// crash, a sanitizer report, a fatal report, a hang, or a change to a class,
// a metaclass, a method, the scheduler or the registry (as an argument or
// as the receiver, unless the primitive writes its receiver by design)
// names the primitive and the call.
// Primitives registered later are swept by the same loop.
//
// Run it alone:  build/tests/unit_tests --gtest_filter='HostileArguments*'
// (and the same in build-asan for the sanitizer reports).
#include "ext/exCMem.h"
#include "ext/exCallout.h"
#include "ext/exGuiLoad.h"
#include "ext/exInit.h"
#include "mman/garbageFixture.h"
#include "mman/mmIndexPrims.h"
#include "mman/mmRegistry.h"
#include "plat/lnxArena.h"
#include "prim/prNumPrims.h"
#include "stack/frames.h"
#include "stack/primCall.h"
#include "stack/stackZone.h"
#include "support/childRun.h"
#include "support/frameBuilder.h"
#include "support/testZone.h"
#include "tran/nmPrimTable.h"
#include "tran/nmPrims.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// Primitives the sweep leaves alone, for what they would do to the test
// process or to processes beside it.
struct Excluded {
  q32 number;
  const char *why;
};
const Excluded notSwept[] = {
    {113, "ends the process"},
    {184, "sends a message: the test heap has no methods, not even doesNotUnderstand:"},
    {108, "one-way become: every reference to its receiver, the sweep's own values and classes among them, "
          "becomes one to its argument"},
    {510, "sends a message"},
    {511, "sends a message"},
    {512, "sends a message"},
    {513, "sends a message"},
    {117, "ends the process"},
    {119, "ends the process"},
    {681, "starts a program"},
    {683, "sends a signal to a process id read from its receiver"},
    {937, "shows a shape for as long as it is asked: SmallInteger max milliseconds are twelve days"},
    // C memory access: these free, copy, read or write at the address an
    // argument gives, which no check can tell from a valid one.
    {392, "frees the C address it is given"},
    {398, "copies from the C address it is given"},
    {399, "copies to the C address it is given"},
    {482, "reads at the C address it is given"},
    {483, "writes at the C address it is given"},
    {490, "reads at the C address it is given"},
    {491, "writes at the C address it is given"},
};

// Under the sanitizers: the C allocators do what they are asked, and the
// sweep asks each for up to 4 GiB hundreds of times without freeing it;
// the sanitizer's allocator poisons shadow memory for every block, so the
// child runs out of time or memory.  The normal build sweeps them.
const Excluded notSweptUnderSanitizers[] = {
    {393, "calloc: allocates what it is asked for"},
    {397, "malloc: allocates what it is asked for"},
};

bool excluded(q32 number) {
  for (const Excluded &e : notSwept)
    if (e.number == number) return true;
#ifdef ENGINE_SANITIZED
  for (const Excluded &e : notSweptUnderSanitizers)
    if (e.number == number) return true;
#endif
  return false;
}

// The values every receiver and argument position takes.
enum Hostile : int {
  hNil, hZero, hMinusOne, hMaxInt, hMinInt, hChar, hFloat, hLarge, hArray, hBytes, hString, hSymbol, hClass,
  hBlock, hProcess, hMethod, hContext, hMetaclass, hScheduler, hRegistry, hostileCount
};
const char *const hostileNames[hostileCount] = {
    "nil",         "0",        "-1",          "SmallInteger max", "SmallInteger min", "a Character",
    "a Float",     "a LargePositiveInteger",  "an empty Array",   "a ByteArray",      "a String",
    "a Symbol",    "a class",  "a block",     "a Process",        "a CompiledMethod", "a context",
    "a metaclass", "the scheduler", "the registry"};

// The values no primitive may change: the engine's own structures, which a
// primitive that writes an argument or a receiver it takes for something
// else (a cache, a buffer, an error slot, a process) would damage.
const Hostile bystanders[] = {hClass, hMetaclass, hMethod, hScheduler, hRegistry};

// Primitives that change an argument by design, and what they change.
const Excluded changeArguments[] = {
    {72, "become: exchanges the identities of its receiver and argument"},
    {174, "mirror instVarAt:put: writes a slot of its first argument"},
    {536, "adoptInstance: gives its argument the receiver for its class"},
    {161, "mirror at:put: writes an element of its first argument"},
};

bool changesArguments(q32 number) {
  for (const Excluded &e : changeArguments)
    if (e.number == number) return true;
  return false;
}

// Primitives that write their receiver by design.
const Excluded changeReceivers[] = {
    {61, "at:put: writes an element of its receiver"},
    {74, "instVarAt:put: writes a slot of its receiver"},
    {72, "become: exchanges the identities of its receiver and argument"},
    {422, "replaces elements of its receiver"},
    {535, "changeClass: gives its receiver the argument's class"},
    {536, "adoptInstance: of itself gives the receiver itself for its class"},
    {801, "at:put: (contexts among the receivers) writes an element of its receiver"},
    {804, "instVarAt:put: (contexts among the receivers) writes a slot of its receiver"},
};

// Primitives that set a fixed slot of the registry by design.
const Excluded setRegistrySlots[] = {
    {401, "sets the error-code table"},
};

bool setsRegistrySlot(q32 number) {
  for (const Excluded &e : setRegistrySlots)
    if (e.number == number) return true;
  return false;
}

bool changesReceiver(q32 number) {
  for (const Excluded &e : changeReceivers)
    if (e.number == number) return true;
  return false;
}

// What a child was calling, in memory shared with the parent, so that a
// crash names the call.
struct CallNote {
  char text[256];
  unsigned long long calls;  // made by all children, for the closing line
};

// A child gives up on a primitive that takes this long (a hang).
constexpr unsigned childSeconds = 120;

// Kills this process after [seconds], by a timer of its own: the engine's
// clock primitives rearm the interval timer, and SIGKILL cannot be caught.
void killAfter(unsigned seconds) {
  sigevent event = {};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGKILL;
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return;
  itimerspec when = {};
  when.it_value.tv_sec = time_t(seconds);
  timer_settime(timer, 0, &when, nullptr);
}

class HostileArguments : public GarbageTest {
protected:
  FrameBuilder fb;
  int valuesSlot = -1;
  CallNote *note = nullptr;
  q32 varArgs = 0;  // stacked arguments of the variable-argument primitives
  // The children's working directory: some primitives write files where
  // they run (the stack dump's "stack.txt").
  std::string scratch;

  void SetUp() override {
    GarbageTest::SetUp();
    setUpTestStackZone(8);
    fb.start(stackAlloc(false));
    oop values = heap.array(fixtureOld, hostileCount);
    oop processClass = heap.makeClass("Process", heap.objectClass, fmtPointers | 4);
    oop v[hostileCount] = {heap.nil,
                           oopFromInt(0),
                           oopFromInt(-1),
                           oopFromInt(maxSmallInt),
                           oopFromInt(minSmallInt),
                           oopFromChar('a'),
                           bytesOf(registryClass(floatClassX, "Float", 0), "\0\0\xc0\x3f", 4),
                           bytesOf(registryClass(largePositiveIntegerClassX, "LargePositiveInteger", fmtIndexable),
                                   "\0\0\0\0\1\0\0\0", 8),
                           heap.array(fixtureOld, 0),
                           heap.byteObj(fixtureOld, heap.byteArrayClass, 3),
                           bytesOf(registryClass(byteStringClassX, "String", fmtIndexable), "abc", 3),
                           bytesOf(registryClass(byteSymbolClassX, "Symbol", fmtIndexable), "sym", 3),
                           heap.makeClass("Hostile", heap.objectClass, fmtPointers | 2),
                           block(),
                           heap.ptrObj(fixtureOld, processClass, 4),
                           method(),
                           stableContext(),
                           0,
                           scheduler(processClass),
                           heap.registry};
    v[hMetaclass] = objClassTag(v[hClass]);
    for (int i = 0; i < hostileCount; ++i) objStoreSlot(values, q32(i), v[i]);
    valuesSlot = registerNewSysOop(values);
    static q32 stackedWords = arenaMap(4096, arenaRW);
    varArgs = stackedWords;
    void *shared = mmap(nullptr, sizeof(CallNote), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    note = static_cast<CallNote *>(shared);
    char dir[] = "/tmp/primSweepXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    scratch = dir;
  }
  void TearDown() override {
    if (!scratch.empty()) std::filesystem::remove_all(scratch);
    if (note) munmap(note, sizeof(CallNote));
    primFields().primRcvr = 0;
    stackReInit();
    GarbageTest::TearDown();
  }

  // A scheduler with one empty run list and an active process of its own
  // (not among the values: suspending it would switch to no process).
  oop scheduler(oop processClass) {
    oop active = heap.ptrObj(fixtureOld, processClass, 4);
    objSetSlotNoCheck(active, 2, oopFromInt(1));
    oop lists = heap.array(fixtureOld, 1);
    objSetSlotNoCheck(lists, 0, heap.ptrObj(fixtureOld, heap.makeClass("LinkedList", heap.objectClass, fmtPointers | 2), 2));
    oop s = heap.ptrObj(fixtureOld, heap.makeClass("ProcessorScheduler", heap.objectClass, fmtPointers | 2), 2);
    objSetSlotNoCheck(s, 0, lists);
    objSetSlotNoCheck(s, 1, active);
    objSetSlotNoCheck(heap.registry, processorSchedulerX, s);
    return s;
  }

  // A context of no frame: a method context whose fields are nil.  (The
  // test heap has no methods to run, so no frame of its own could be
  // stabilised by a collection.)
  oop stableContext() { return heap.ptrObj(fixtureOld, heap.methodContextClass, 6); }

  // The class of registry slot [x], made when the test heap has none.
  oop registryClass(int x, const char *name, q32 format) {
    if (oopIsObj(sysOop(x)) && sysOop(x) != heap.nil) return sysOop(x);
    oop cls = heap.makeClass(name, heap.objectClass, format);
    objSetSlotNoCheck(heap.registry, q32(x), cls);
    return cls;
  }
  oop bytesOf(oop cls, const char *bytes, q32 n) {
    oop o = heap.byteObj(fixtureOld, cls, n);
    memcpy(objBytePtr(o), bytes, n);
    return o;
  }
  // A compiled method with no literals: its header a SmallInteger (no
  // arguments, no primitive), its bytecodes none.
  oop method() {
    oop m = heap.ptrObj(fixtureOld, heap.makeClass("CompiledMethod", heap.objectClass, fmtPointers | 2), 2);
    objSetSlotNoCheck(m, 0, oopFromInt(0));
    return m;
  }
  // A block of three arguments: {method, outerContext, copiedValues}, its
  // method a block method that was never translated.  (Primitive 504 would
  // run it, which the sweep leaves out: the test heap has no code to run.)
  oop block() {
    oop m = method();
    objSetSlotNoCheck(m, 0, oopFromInt(0x2C));  // the oop word's bits 0x80 (a block) and 0x30 (3 arguments)
    oop b = heap.ptrObj(fixtureOld, registryClass(blockClosureClassX, "BlockClosure", fmtPointers | 3), 3);
    objSetSlotNoCheck(b, 0, m);
    return b;
  }

  // What a bystander is: its class word, its flags less the hash and the
  // collector's bits, and its words (the registry's fixed slots only: the
  // run-time ones are handed out and taken back as primitives run).
  std::vector<q32> picture(oop o) const {
    std::vector<q32> words{oteOf(o)->classOop, oteOf(o)->misc & ~(hashMask | isMarkedBit | inRtBit | inOldRtBit)};
    q32 slots = objOopDataSlots(o);
    bool registry = o == sysOopRegistryOop;
    if (registry) slots = std::min<q32>(slots, numGuaranteedIndices);
    for (q32 i = 0; i < slots; ++i) {
      // The collectors replace the remembered tables.
      if (registry && (i == rtOopX || i == oldRtOopX)) continue;
      words.push_back(objSlot(o, i));
    }
    return words;
  }

  // The registrations of the engine's start-up, and the GUI's primitives,
  // which a program's first GUI primitive registers in place of the
  // placeholder (swept as they are, each with the count it takes).  They
  // set process-wide state (signal handlers among it), so only children
  // make them.
  static void registerEveryPrimitive() {
    initNMethodPrims();
    registerStartupPrimitives();
    loadAndInitGUILibrary();
  }

  // The value [h] as it stands now (a collection may have moved it).
  oop value(int h) const { return objSlot(sysOop(valuesSlot), q32(h)); }

  // Calls the function of entry [e] the way the glue does, uncommitted.
  void call(const primTableEntry *e, oop rcvr, const std::vector<oop> &args) {
    int n = int(args.size());
    PrimitiveState &f = primFields();
    primFailed = false;
    f.primRcvr = rcvr;
    f.primFailAddr = 0;
    f.primRegArg[0] = n >= 2 ? args[size_t(n - 2)] : n == 1 ? args[0] : 0;
    f.primRegArg[1] = n >= 2 ? args[size_t(n - 1)] : 0;
    if (e->ptype == primTypeVarArgC) {
      q32 *words = hostPtrTo<q32>(varArgs);
      for (int i = 0; i < n; ++i) words[i + 1] = args[size_t(i)];
      reinterpret_cast<primFnVarArg>(uintptr_t(e->proc))(rcvr, n, varArgs);
      return;
    }
    std::vector<oop> all{rcvr};
    all.insert(all.end(), args.begin(), args.end());
    callPrimFunction(primEntryFunction(e), all.data(), n);
  }

  void noteCall(q32 number, int r, const std::vector<int> &args) {
    std::string s = "primitive " + std::to_string(number) + " receiver " + hostileNames[r];
    for (size_t i = 0; i < args.size(); ++i)
      s += std::string(i ? ", " : " arguments ") + (args[i] < 0 ? "1" : hostileNames[args[i]]);
    snprintf(note->text, sizeof note->text, "%s", s.c_str());
    note->calls++;
  }

  // Ends the child with a report when a bystander changed: the receiver
  // too, unless the primitive writes its receiver by design.
  void checkBystanders(q32 number, int r, const std::vector<std::vector<q32>> &before) {
    for (size_t b = 0; b < std::size(bystanders); ++b) {
      bool isReceiver = bystanders[b] == r;
      if (isReceiver ? changesReceiver(number) : changesArguments(number)) continue;
      if (bystanders[b] == hRegistry && setsRegistrySlot(number)) continue;
      std::vector<q32> now = picture(value(bystanders[b]));
      if (now == before[b]) continue;
      size_t word = 0;
      while (word < now.size() && word < before[b].size() && now[word] == before[b][word]) ++word;
      fprintf(stderr, "%s: %s changed%s (word %zu of its picture)\n", note->text, hostileNames[bystanders[b]],
              isReceiver ? " (the receiver)" : "", word);
      _exit(4);
    }
  }

  // Every receiver with every argument value in all positions at once, then
  // in each position alone beside SmallIntegers 1.
  void sweep(q32 number, const primTableEntry *e, int numArgs) {
    std::vector<std::vector<int>> patterns;
    for (int a = 0; a < hostileCount; ++a) patterns.push_back(std::vector<int>(size_t(numArgs), a));
    if (numArgs >= 2)
      for (int pos = 0; pos < numArgs; ++pos)
        for (int a = 0; a < hostileCount; ++a) {
          std::vector<int> p(size_t(numArgs), -1);
          p[size_t(pos)] = a;
          patterns.push_back(p);
        }
    for (int r = 0; r < hostileCount; ++r)
      for (const std::vector<int> &p : patterns) {
        if (r == hBlock && number == 504) continue;
        std::vector<oop> args;
        std::vector<int> shown;
        for (int a : p) {
          args.push_back(a < 0 ? oopFromInt(1) : value(a));
          shown.push_back(a);
        }
        noteCall(number, r, shown);
        std::vector<std::vector<q32>> before;
        for (Hostile b : bystanders) before.push_back(picture(value(b)));
        call(e, value(r), args);
        clearAllRequests();
        checkBystanders(number, r, before);
      }
  }

  // The argument counts a primitive is called with.
  static std::vector<int> argCounts(const primTableEntry *e) {
    if (e->ptype == primTypeVarArgC || e->ptype == primTypeVarArgUserC) return {0, 1, 2};
    return {int(e->numArgs)};
  }

  static bool swept(const primTableEntry *e) {
    switch (e->ptype) {
    case primTypeC:
    case primTypeUserC:
    case primTypeTranslated: return primEntryFunction(e) != 0;
    case primTypeVarArgC: return e->proc != 0;
    default: return false;
    }
  }

  // The numbers the sweep calls, as a child that registered them sees them.
  static std::vector<q32> sweptNumbers() {
    ChildRun run = runInChild([] {
      registerEveryPrimitive();
      for (q32 number = 1; number <= maxPrimIndex; ++number)
        if (!excluded(number) && swept(getPrimEntry(number))) printf("%u\n", number);
    });
    std::vector<q32> numbers;
    EXPECT_TRUE(run.returned) << run.err;
    for (size_t at = 0; at < run.out.size();) {
      size_t end = run.out.find('\n', at);
      if (end == std::string::npos) break;
      numbers.push_back(q32(std::stoul(run.out.substr(at, end - at))));
      at = end + 1;
    }
    return numbers;
  }

  // Runs the sweep of [number] in a child; answers "" or what went wrong.
  std::string sweepInChild(q32 number) {
    note->text[0] = 0;
    ChildRun run = runInChild([&] {
      int devNull = open("/dev/null", O_RDONLY);
      if (devNull >= 0) dup2(devNull, 0);
      if (chdir(scratch.c_str()) != 0) _exit(3);
      killAfter(childSeconds);
      registerEveryPrimitive();
      const primTableEntry *e = getPrimEntry(number);
      for (int n : argCounts(e)) sweep(number, e, n);
    });
    if (run.returned) return "";
    std::string how = run.signalled ? "a signal" : "status " + std::to_string(run.status);
    std::string said = run.err + run.out;
    if (said.size() > 2000) said = said.substr(said.size() - 2000);
    return std::string(note->text) + ": ended with " + how + "\n" + said;
  }
};

// Primitives that read their receiver's body before looking at it, with
// the entry each now fails with.
TEST_F(HostileArguments, ReceiversOfTheWrongKindFailThePrimitive) {
  initNMethodPrims();
  initPrimitives();
  initSubscriptPrims();
  struct Case {
    q32 prim;
    int rcvr;
    int entry;
  } cases[] = {
      {21, hZero, primErrGeneral},        {22, hMaxInt, primErrGeneral},     {29, hZero, primErrGeneral},
      {31, hNil, primErrGeneral},         {34, hChar, primErrGeneral},       {37, hZero, primErrGeneral},
      {38, hZero, primErrGeneral},        {38, hArray, primErrGeneral},      {39, hNil, primErrGeneral},
      {41, hNil, primErrGeneral},         {43, hArray, primErrGeneral},      {54, hNil, primErrGeneral},
      {561, hNil, primErrGeneral},        {567, hBytes, primErrGeneral},     {574, hNil, primErrGeneral},
      {560, hNil, primErrGeneral},        {1700, hNil, primErrInappropriate}, {1700, hZero, primErrInappropriate},
      {1701, hClass, primErrBadArgument}, {1702, hArray, primErrInappropriate}, {526, hZero, primErrGeneral},
      {544, hArray, primErrInappropriate}, {548, hContext, primErrInappropriate},
      {550, hClass, primErrInappropriate},
  };
  for (const Case &c : cases) {
    const primTableEntry *e = getPrimEntry(c.prim);
    ASSERT_TRUE(swept(e)) << c.prim;
    PrimOutcome r = e->numArgs == 0 ? callPrimitive(c.prim, value(c.rcvr), {})
                                    : callPrimitive(c.prim, value(c.rcvr), {oopFromInt(1)});
    EXPECT_TRUE(r.failed) << c.prim << " on " << hostileNames[c.rcvr];
    EXPECT_EQ(r.error, primErrorEntry(c.entry)) << c.prim << " on " << hostileNames[c.rcvr];
  }
}

// The primitives that make an instance of a class they are given or find
// registered take it for a class only when it is one: an object that
// merely holds a format word in its third slot (a process's priority, a
// method dictionary's pair) would give the instance a class word no lookup
// can follow.  The C datum classes' registration takes any object.
TEST_F(HostileArguments, ObjectsThatMerelyHoldAFormatMakeNoInstances) {
  initPrimitives();
  initCPrimitives();
  initCSupportPrimitives();
  oop holderClass = heap.makeClass("FormatHolder", heap.objectClass, fmtPointers | 3);
  auto holding = [&](q32 format) {
    oop o = heap.ptrObj(fixtureOld, holderClass, 3);
    objSetSlotNoCheck(o, classFormatSlot, oopFromInt(oopInt(format)));
    return o;
  };
  oop bytes = holding(0), datum = holding(fmtPointers | 2);
  oop datums = heap.array(fixtureOld, 6);
  for (q32 i = 0; i < 6; ++i) objSetSlotNoCheck(datums, i, datum);
  ASSERT_FALSE(callPrimitive(336, heap.nil, {datums}).failed);
  for (PrimOutcome r : {callPrimitive(560, bytes, {oopFromInt(2)}),
                        callPrimitive(1591, bytes, {heap.string(fixtureOld, "1.5")}),
                        callPrimitive(1080, datum, {oopFromInt(0)})})
    EXPECT_TRUE(r.failed);
}

// The sweep through kernel methods (tests/st/primSweep.sh) reads the
// primitives and their argument counts from its list, which must name every
// registration as it stands: a primitive registered later is added there.
TEST_F(HostileArguments, TheKernelMethodSweepListsEveryPrimitive) {
  ChildRun run = runInChild([] {
    registerEveryPrimitive();
    for (q32 number = 1; number <= maxPrimIndex; ++number) {
      const primTableEntry *e = getPrimEntry(number);
      if (!swept(e)) continue;
      bool varying = e->ptype == primTypeVarArgC || e->ptype == primTypeVarArgUserC;
      printf("%u %s\n", number, varying ? "*" : std::to_string(e->numArgs).c_str());
    }
  });
  ASSERT_TRUE(run.returned) << run.err;
  std::set<std::string> registered, listed;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) registered.insert(line);
  std::ifstream list(ENGINE_SOURCE_DIR "/tests/st/primsweep/primitives.txt");
  ASSERT_TRUE(list.good());
  for (std::string line; std::getline(list, line);) {
    std::istringstream words(line);
    std::string number, count;
    if (!(words >> number >> count) || number[0] == '#') continue;
    listed.insert(number + " " + count);
  }
  for (const std::string &r : registered)
    EXPECT_TRUE(listed.count(r)) << "tests/st/primsweep/primitives.txt lacks \"" << r << "\"";
  for (const std::string &l : listed) EXPECT_TRUE(registered.count(l)) << "no primitive \"" << l << "\" is registered";
}

TEST_F(HostileArguments, NoPrimitiveCrashesOnAnyReceiverOrArgument) {
  std::vector<q32> numbers = sweptNumbers();
  EXPECT_GT(numbers.size(), 300u) << "the start-up registrations were not made";
  for (q32 number : numbers) EXPECT_EQ(sweepInChild(number), "");
  printf("swept %zu primitives in %llu calls\n", numbers.size(), note->calls);
}

}  // namespace
