// The scheduler: run lists and semaphores, the process primitives and their
// failures, switching, the idle wait and the restart of a loaded image.
// Processes run on frames of their own pages; native code is never
// entered: the re-entry is recorded and unwinds back to the test.
#include "ext/exMessages.h"
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "mman/mmTrusted.h"
#include "plat/unxGui.h"
#include "stack/contexts.h"
#include "stack/frames.h"
#include "stack/primCall.h"
#include "stack/processes.h"
#include "stack/requests.h"
#include "stack/stackZone.h"
#include "support/childRun.h"
#include "support/frameBuilder.h"
#include "support/testHeap.h"
#include "support/testZone.h"
#include "tran/nmLookup.h"
#include "tran/nmPrimTable.h"
#include "tran/tServices.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace {

struct Reentered {
  NativeEntry how;
};
void recordEntry(NativeEntry how) { throw Reentered{how}; }

constexpr int N = 5;  // run lists

class Scheduler : public SpaceObjFixture {
protected:
  oop processClass = 0, semaphoreClass = 0, listClass = 0, scheduler = 0, lists = 0;
  void (*savedEntry)(NativeEntry) = nullptr;
  void (*savedBlock)() = nullptr;

  void SetUp() override {
    SpaceObjFixture::SetUp();
    setUpTestStackZone(16);
    initProcessPrims();
    clearAllRequests();
    processClass = heap.makeClass("Process", heap.objectClass, fmtPointers | 4);
    listClass = heap.makeClass("LinkedList", heap.objectClass, fmtPointers | 2);
    semaphoreClass = heap.makeClass("Semaphore", listClass, fmtPointers | 3);
    lists = heap.array(fixtureOld, N);
    for (q32 i = 0; i < N; ++i) objStoreSlot(lists, i, heap.ptrObj(fixtureOld, listClass, 2));
    scheduler = heap.ptrObj(fixtureOld, heap.makeClass("ProcessorScheduler", heap.objectClass, fmtPointers | 2), 2);
    objStoreSlot(scheduler, processListsX, lists);
    objSetSlotNoCheck(heap.registry, processorSchedulerX, scheduler);
    objSetSlotNoCheck(heap.registry, semaphoreClassX, semaphoreClass);
    currentHighestRunnablePriority = 0;
    processListsBase = 0;
    // The scheduler knows the Process class from a process it ran.
    makeProcessActive(heap.ptrObj(fixtureOld, processClass, 4));
    makeProcessActive(heap.nil);
    savedEntry = processEnterNative;
    processEnterNative = recordEntry;
    savedBlock = pdBlockUntilEvent;
  }
  void TearDown() override {
    processEnterNative = savedEntry;
    pdBlockUntilEvent = savedBlock;
    primFields().primRcvr = 0;
    clearAllRequests();
    stackReInit();
    SpaceObjFixture::TearDown();
  }

  static oop I(int v) { return oopFromInt(v); }
  oop list(int p) { return objSlot(lists, q32(p - 1)); }
  oop active() { return objSlot(scheduler, activeProcessX); }

  // A process whose top frame lies on a page of its own; suspended (its
  // context is that frame's hybrid) unless it is made active.
  oop process(int priority) {
    oop p = heap.ptrObj(fixtureOld, processClass, 4);
    objStoreSlot(p, priorityX, I(priority));
    FrameBuilder fb;
    fb.start(stackAlloc(false));
    fb.pushFrame(testNMethod(heap.array(fixtureOld, 2), 0, 1), p, {}, {});
    objStoreSlot(p, suspendedContextX, frameMakeHybrid(fb.page->fp, false));
    return p;
  }
  // Makes [p] the running process, its page current.
  void run(oop p) {
    oop ctx = objSlot(p, suspendedContextX);
    objStoreSlot(p, suspendedContextX, heap.nil);
    makeProcessActive(p);
    resumeContext(ctx);
  }
  // Links [ps] on [l] in order, as the engine keeps lists.
  void link(oop l, std::vector<oop> ps) {
    for (oop p : ps) {
      if (objSlot(l, firstLinkX) == heap.nil) objStoreSlot(l, firstLinkX, p);
      else objStoreSlot(objSlot(l, lastLinkX), nextLinkX, p);
      objStoreSlot(l, lastLinkX, p);
      objStoreSlot(p, myListX, l);
    }
  }
  std::vector<oop> members(oop l) {
    std::vector<oop> v;
    for (oop p = objSlot(l, firstLinkX); p != heap.nil; p = objSlot(p, nextLinkX)) v.push_back(p);
    return v;
  }
  oop semaphore(int excess) {
    oop s = heap.ptrObj(fixtureOld, semaphoreClass, 3);
    objStoreSlot(s, excessSignalsX, I(excess));
    return s;
  }
  // Calls primitive [number]; the re-entry it asks for, if any.
  std::optional<NativeEntry> call(q32 number, oop rcvr, std::initializer_list<oop> args = {},
                                  PrimOutcome *outcome = nullptr) {
    try {
      PrimOutcome r = callPrimitive(number, rcvr, args);
      if (outcome) *outcome = r;
      return std::nullopt;
    } catch (const Reentered &e) {
      primFields().primRcvr = 0;
      return e.how;
    }
  }
  PrimOutcome answer(q32 number, oop rcvr, std::initializer_list<oop> args = {}) {
    PrimOutcome r{};
    EXPECT_FALSE(call(number, rcvr, args, &r).has_value()) << "primitive " << number << " switched";
    return r;
  }
};

TEST_F(Scheduler, ListRemovalKeepsTheChainAndItsEnds) {
  struct Case {
    int remove;  // index into the three processes, 3: one not on the list
    std::vector<int> left;
  };
  for (const Case &k : {Case{0, {1, 2}}, Case{1, {0, 2}}, Case{2, {0, 1}}, Case{3, {0, 1, 2}}}) {
    oop l = heap.ptrObj(fixtureOld, listClass, 2);
    std::vector<oop> ps = {process(1), process(1), process(1), process(1)};
    link(l, {ps[0], ps[1], ps[2]});
    removeFromList(l, ps[k.remove]);
    std::vector<oop> expected;
    for (int i : k.left) expected.push_back(ps[q32(i)]);
    EXPECT_EQ(members(l), expected) << k.remove;
    EXPECT_EQ(objSlot(l, lastLinkX), expected.back()) << k.remove;
    EXPECT_EQ(objSlot(ps[q32(k.remove)], nextLinkX), heap.nil);
    EXPECT_EQ(objOnList(l, ps[q32(k.remove)]), false);
    stackReInit();
  }
}

TEST_F(Scheduler, ExcessSignalsAreCountedTakenAndSaturated) {
  oop a = process(3);
  run(a);
  oop s = semaphore(0);
  EXPECT_EQ(answer(85, s).answer, s);
  EXPECT_EQ(objSlot(s, excessSignalsX), I(1));
  EXPECT_EQ(answer(86, s).answer, s) << "the wait takes the signal at once";
  EXPECT_EQ(objSlot(s, excessSignalsX), I(0));
  objSetSlotNoCheck(s, excessSignalsX, oopFromInt(maxSmallInt));
  answer(85, s);
  EXPECT_EQ(objSlot(s, excessSignalsX), oopFromInt(maxSmallInt)) << "no wrap to a negative count";
}

TEST_F(Scheduler, AWaitWithoutSignalsSuspendsAndRunsTheNextProcess) {
  for (int excess : {0, -2}) {
    oop a = process(3), b = process(2);
    run(a);
    link(list(2), {b});
    q32 bPage = stackPageOf(objSlot(objSlot(b, suspendedContextX), ctxSender) - 1);
    oop s = semaphore(excess);
    EXPECT_EQ(call(86, s), NativeEntry::backToNcode) << excess;
    EXPECT_EQ(objSlot(s, excessSignalsX), I(excess)) << "a negative count is kept";
    EXPECT_EQ(members(s), std::vector<oop>{a});
    EXPECT_EQ(objSlot(a, myListX), s);
    EXPECT_TRUE(isLiveHybrid(objSlot(a, suspendedContextX))) << "its top frame is its suspended context";
    EXPECT_EQ(active(), b);
    EXPECT_EQ(objSlot(b, suspendedContextX), heap.nil);
    EXPECT_EQ(currentStack, bPage);
    objStoreSlot(list(2), firstLinkX, heap.nil);
    objStoreSlot(list(2), lastLinkX, heap.nil);
  }
}

TEST_F(Scheduler, WaitersWakeHighestPriorityFirstThenInWaitingOrder) {
  oop s = semaphore(0);
  std::vector<oop> ps = {process(2), process(4), process(2), process(4)};
  link(s, ps);
  std::vector<oop> order;
  for (int i = 0; i < 4; ++i) order.push_back(removeHighestPriorityProcess(s));
  EXPECT_EQ(order, (std::vector<oop>{ps[1], ps[3], ps[0], ps[2]}));
  EXPECT_EQ(removeHighestPriorityProcess(s), heap.nil);
  for (oop p : ps) EXPECT_EQ(objSlot(p, myListX), heap.nil);
}

TEST_F(Scheduler, ASignalSwitchesOnlyToAHigherPriorityWaiter) {
  oop a = process(3), queued = process(3), same = process(3), higher = process(4);
  run(a);
  link(list(3), {queued});
  oop s = semaphore(0);
  link(s, {same});
  EXPECT_EQ(answer(85, s).answer, s);
  EXPECT_EQ(members(list(3)), (std::vector<oop>{queued, same})) << "behind the runnable process of its priority";
  EXPECT_EQ(active(), a);
  link(s, {higher});
  EXPECT_EQ(call(85, s), NativeEntry::backToNcode);
  EXPECT_EQ(active(), higher);
  EXPECT_EQ(members(list(3)), (std::vector<oop>{a, queued, same})) << "the signaller keeps its turn";
  EXPECT_TRUE(isLiveHybrid(objSlot(a, suspendedContextX)));
}

TEST_F(Scheduler, PrimitiveFailuresLeaveEverythingAsItWas) {
  oop a = process(3), runnable = process(2), waiting = process(2), suspended = process(2);
  run(a);
  link(list(2), {runnable});
  oop s = semaphore(0);
  link(s, {waiting});
  oop shortObj = heap.ptrObj(fixtureOld, processClass, 2);
  struct Case {
    q32 prim;
    oop rcvr;
    std::vector<oop> args;
    int entry;
  };
  std::vector<Case> cases = {
      {87, runnable, {}, primErrInappropriate},  {87, waiting, {}, primErrInappropriate},
      {87, a, {}, primErrInappropriate},         {88, suspended, {}, primErrInappropriate},
      {313, runnable, {}, primErrInappropriate}, {311, runnable, {I(0)}, primErrIndexOutOfBounds},
      {311, runnable, {I(N + 1)}, primErrIndexOutOfBounds}, {311, runnable, {heap.nil}, primErrBadArgument},
      {311, runnable, {oopFromChar('c')}, primErrBadArgument},
  };
  for (q32 prim : {85u, 86u, 87u, 88u, 312u, 313u}) {
    cases.push_back({prim, I(4), {}, primErrInappropriate});
    cases.push_back({prim, shortObj, {}, primErrInappropriate});
  }
  cases.push_back({311, shortObj, {I(2)}, primErrInappropriate});
  for (const Case &k : cases) {
    PrimOutcome r{};
    bool switched = false;
    if (k.args.empty()) switched = call(k.prim, k.rcvr, {}, &r).has_value();
    else switched = call(k.prim, k.rcvr, {k.args[0]}, &r).has_value();
    ASSERT_FALSE(switched) << k.prim;
    EXPECT_TRUE(r.failed) << k.prim;
    EXPECT_EQ(r.error, primErrorEntry(k.entry)) << k.prim;
  }
  EXPECT_EQ(members(list(2)), std::vector<oop>{runnable});
  EXPECT_EQ(members(s), std::vector<oop>{waiting});
  EXPECT_EQ(objSlot(runnable, priorityX), I(2));
  EXPECT_EQ(active(), a);
}

// The text a primitive of the scheduler failed with: the String the error
// carries (entry 0 of the error table, a parameterized one here).
std::string failureText(const PrimOutcome &r) {
  if (!r.failed || !oopIsObj(r.error) || !objHasPtrs(r.error) || objOopDataSlots(r.error) < 1) return "";
  oop text = objSlot(r.error, 0);
  if (!oopIsObj(text) || objHasPtrs(text)) return "";
  return std::string(reinterpret_cast<const char *>(objBytePtr(text)), objDataSize(text));
}

// An object's slots or bytes, to tell that nothing wrote into it.
std::vector<q32> contentsOf(oop o) {
  std::vector<q32> v;
  if (!oopIsObj(o)) return v;
  if (objHasPtrs(o))
    for (q32 i = 0; i < objOopDataSlots(o); ++i) v.push_back(objSlot(o, i));
  else
    for (q32 i = 0; i < objDataSize(o); ++i) v.push_back(objBytePtr(o)[i]);
  v.push_back(objClassTag(o));
  return v;
}

// Whatever a program stores into a list's links, a process's fields or
// Processor's, the primitive that meets it fails before its first store
// with a text naming the field, and every object stays as it was, the one
// stored first of all.  A the running process (priority 3), s a Semaphore
// with waiter w (priority 2), p a suspended process (priority 3).
// The waiter a walk of the whole list would wake: the first of the highest priority.
oop bestByWalk(const std::vector<oop> &waiters) {
  oop best = 0;
  for (oop p : waiters)
    if (best == 0 || oopIntVal(objSlot(p, priorityX)) > oopIntVal(objSlot(best, priorityX))) best = p;
  return best;
}

// A Semaphore of many waiters wakes them as a walk of its whole list
// would, one signal at a time, while waiters come, one rises by primitive
// 311 and another's priority is stored through the gate (instVarAt:put:).
TEST_F(Scheduler, ALongListWakesInTheOrderOfAWalk) {
  oop a = process(5);
  run(a);
  oop s = semaphore(0);
  std::vector<oop> waiting;
  for (int i = 0; i < 40; ++i) waiting.push_back(process(i * 7 % 4 + 1));
  link(s, waiting);
  auto wakeAndCheck = [&](int n, const char *when) {
    for (int i = 0; i < n && !waiting.empty(); ++i) {
      oop expected = bestByWalk(waiting);
      ASSERT_EQ(removeHighestPriorityProcess(s), expected) << when << " " << i;
      waiting.erase(std::find(waiting.begin(), waiting.end(), expected));
      ASSERT_EQ(members(s), waiting) << when << " " << i;
    }
  };
  wakeAndCheck(10, "first");
  for (int pri : {2, 4, 1, 3, 4}) {
    oop p = process(pri);
    ASSERT_TRUE(appendWaiter(s, p));
    waiting.push_back(p);
  }
  wakeAndCheck(5, "after the waits");
  EXPECT_EQ(answer(311, waiting[20], {I(5)}).answer, I(5)) << "the active process's priority";
  wakeAndCheck(5, "after the rise");
  EXPECT_EQ(trustedStoreRefusal(waiting.back(), priorityX, I(5)), nullptr);
  objStoreSlot(waiting.back(), priorityX, I(5));
  wakeAndCheck(int(waiting.size()), "after the store");
  EXPECT_EQ(removeHighestPriorityProcess(s), heap.nil);
}

// Damage in a long list is found before the wake that would use it: at
// once for a store through the gate, by the walk as it reaches it for one
// the scheduler does not see (a method's own store into nextLink).
TEST_F(Scheduler, DamageInALongListIsFoundBeforeItIsUsed) {
  objStoreSlot(sysOop(errorCodeTableX), primErrGeneral, heap.array(fixtureOld, 2));
  objStoreSlot(objSlot(sysOop(errorCodeTableX), primErrGeneral), 1, I(0));
  for (bool throughGate : {true, false}) {
    oop a = process(5);
    run(a);
    oop s = semaphore(0);
    std::vector<oop> waiting;
    for (int i = 0; i < 40; ++i) waiting.push_back(process(2));
    link(s, waiting);
    ASSERT_EQ(answer(85, s).answer, s);
    if (throughGate) {
      EXPECT_EQ(trustedStoreRefusal(waiting[30], nextLinkX, I(7)), nullptr);
    }
    objStoreSlot(waiting[30], nextLinkX, I(7));
    int woken = 1;
    PrimOutcome r{};
    for (; woken < 40; ++woken) {
      r = answer(85, s);
      if (r.failed) break;
    }
    if (throughGate) {
      EXPECT_EQ(woken, 1);
    }
    EXPECT_LE(woken, 30) << throughGate;
    EXPECT_NE(failureText(r).find("7, not a Process linked on it"), std::string::npos) << failureText(r);
    EXPECT_EQ(objSlot(s, firstLinkX), waiting[woken]) << "nothing changed";
    objStoreSlot(scheduler, processListsX, lists);
    for (q32 i = 0; i < N; ++i) objStoreSlot(lists, i, heap.ptrObj(fixtureOld, listClass, 2));
    stackReInit();
  }
}

TEST_F(Scheduler, WhatAProgramBrokeFailsThePrimitiveNamingTheField) {
  objStoreSlot(sysOop(errorCodeTableX), primErrGeneral, heap.array(fixtureOld, 2));
  objStoreSlot(objSlot(sysOop(errorCodeTableX), primErrGeneral), 1, I(0));
  struct World {
    oop a, s, w, p, other, bystander;
  };
  struct Case {
    const char *name;
    std::function<void(World &)> breakIt;
    q32 prim;
    oop World::*rcvr;
    const char *text;
  };
  oop four = heap.makeClass("Four", heap.objectClass, fmtPointers | 4);
  auto set = [](oop o, q32 slot, oop v) { objStoreSlot(o, slot, v); };
  const Case cases[] = {
      {"ends disagree", [&](World &o) { set(o.s, firstLinkX, I(7)); }, 85, &World::s,
       "the firstLink of this Semaphore is 7, not a Process"},
      {"last no process", [&](World &o) { set(o.s, lastLinkX, o.bystander); }, 86, &World::s,
       "the lastLink of this Semaphore is a"},
      {"last a String",
       [&](World &o) {
         o.bystander = heap.string(fixtureOld, "abcdefgh");
         set(o.s, lastLinkX, o.bystander);
       },
       86, &World::s, "not a Process"},
      {"last elsewhere",
       [&](World &o) {
         o.bystander = semaphore(0);
         o.other = process(2);
         link(o.bystander, {o.other});
         set(o.s, lastLinkX, o.other);
       },
       86, &World::s, "the lastLink of this Semaphore is a Process linked on another list"},
      {"loop",
       [&](World &o) {
         o.other = process(2);
         link(o.s, {o.other});
         set(o.w, nextLinkX, o.w);
       },
       85, &World::s, "the links of this Semaphore run in a loop"},
      {"count", [&](World &o) { set(o.s, excessSignalsX, heap.string(fixtureOld, "x")); }, 86, &World::s,
       "the excessSignals of this Semaphore is a"},
      {"waiter priority", [&](World &o) { set(o.w, priorityX, heap.nil); }, 85, &World::s,
       "the priority of the waiting process is nil, not a SmallInteger from 1 to 5"},
      {"waiter context", [&](World &o) { set(o.w, suspendedContextX, I(7)); }, 85, &World::s,
       "the suspendedContext of the waiting process is 7, not a context"},
      {"run list", [&](World &) { set(list(3), firstLinkX, I(7)); }, 313, &World::a,
       "the firstLink of the run list of priority 3 is 7 but its lastLink nil"},
      {"run lists", [&](World &) { set(scheduler, processListsX, heap.nil); }, 87, &World::p,
       "the runLists of Processor is nil, not an Array of LinkedLists"},
      {"run list element", [&](World &o) { set(lists, 2, o.bystander); }, 87, &World::p,
       "the element 3 of Processor's runLists is a"},
      {"active replaced", [&](World &o) { set(scheduler, activeProcessX, o.p); }, 86, &World::s,
       "the activeProcess of Processor is a"},
      {"active priority", [&](World &o) { set(o.a, priorityX, heap.nil); }, 86, &World::s,
       "the priority of the active process is nil"},
      {"own context", [&](World &o) { set(o.p, suspendedContextX, I(7)); }, 87, &World::p,
       "the suspendedContext of this process is 7, not a context"},
      {"own list", [&](World &o) { set(o.w, myListX, I(7)); }, 88, &World::w,
       "the myList of this process is 7, not a Semaphore or a LinkedList"},
  };
  for (const Case &k : cases) {
    World o{};
    o.a = process(3);
    run(o.a);
    o.s = semaphore(0);
    o.w = process(2);
    link(o.s, {o.w});
    o.p = process(3);
    o.bystander = heap.ptrObj(fixtureOld, four, 4);
    k.breakIt(o);
    std::vector<oop> watched = {o.s, o.w, o.p, o.a, o.bystander, lists, list(2), list(3), scheduler};
    if (o.other) watched.push_back(o.other);
    std::vector<std::vector<q32>> before;
    for (oop x : watched) before.push_back(contentsOf(x));
    PrimOutcome r{};
    ASSERT_FALSE(call(k.prim, o.*k.rcvr, {}, &r).has_value()) << k.name;
    EXPECT_TRUE(r.failed) << k.name;
    EXPECT_NE(failureText(r).find(k.text), std::string::npos) << k.name << ": " << failureText(r);
    for (size_t i = 0; i < watched.size(); ++i) EXPECT_EQ(contentsOf(watched[i]), before[i]) << k.name << " " << i;
    objStoreSlot(scheduler, processListsX, lists);
    for (q32 i = 0; i < N; ++i) objStoreSlot(lists, i, heap.ptrObj(fixtureOld, listClass, 2));
    stackReInit();
  }
}

// The engine's own signal of a Semaphore a program broke is lost with a
// report that names the field, and nothing changes; a switch the engine
// serves that meets a broken run list ends the program with a report that
// names it; a process whose context a program replaced is dropped from its
// run list with a report, and the next one runs.
TEST_F(Scheduler, WhereNothingCanFailTheEngineReportsWhatAProgramBroke) {
  oop a = process(3);
  run(a);
  oop s = semaphore(0), w = process(2);
  link(s, {w});
  objStoreSlot(w, priorityX, heap.nil);
  ChildRun lost = runInChild([&] {
    if (asynchSignal(s)) abort();
    if (members(s) != std::vector<oop>{w} || objSlot(w, myListX) != s) abort();
  });
  EXPECT_TRUE(lost.returned) << lost.err;
  EXPECT_NE(lost.err.find("a signal the engine sends is lost: the priority of the waiting process is nil"),
            std::string::npos)
      << lost.err;

  objStoreSlot(list(3), lastLinkX, I(7));
  ChildRun fatal = runInChild([] { processSwitch(); });
  EXPECT_FALSE(fatal.returned);
  EXPECT_NE(fatal.status, 0);
  EXPECT_NE(fatal.err.find("the scheduler cannot go on: the firstLink of the run list of priority 3 is nil but its "
                           "lastLink 7"),
            std::string::npos)
      << fatal.err;
  objStoreSlot(list(3), lastLinkX, heap.nil);

  oop broken = process(2), next = process(2);
  link(list(2), {broken, next});
  objStoreSlot(broken, suspendedContextX, heap.string(fixtureOld, "no context"));
  currentHighestRunnablePriority = 2;
  ChildRun dropped = runInChild([&] {
    if (getBestRunnableProcess() != next || objSlot(broken, myListX) != heap.nil) abort();
  });
  EXPECT_TRUE(dropped.returned) << dropped.err;
  EXPECT_NE(dropped.err.find("a process is dropped from its run list: its suspendedContext is a"), std::string::npos)
      << dropped.err;
}

// Four slots do not make a process: an Array, a class or another object of
// that size given to a process primitive stays as it was (suspending an
// Array wrote nil into its slot 3, and a class's slot 3 is its name).  A
// kind of Process is one, and a subclass's instance resumes.
TEST_F(Scheduler, OnlyKindsOfProcessAreTakenForProcesses) {
  oop a = process(3);
  run(a);
  oop array = heap.array(fixtureOld, 4);
  for (q32 i = 0; i < 4; ++i) objStoreSlot(array, i, I(int(i) + 1));
  oop cls = heap.makeClass("Four", heap.objectClass, fmtPointers | 4);
  oop other = heap.ptrObj(fixtureOld, cls, 4);
  objStoreSlot(other, priorityX, I(2));
  for (oop notProcess : {array, cls, other}) {
    std::vector<oop> before;
    for (q32 i = 0; i < objOopDataSlots(notProcess); ++i) before.push_back(objSlot(notProcess, i));
    for (q32 prim : {87u, 88u, 311u, 312u, 313u}) {
      PrimOutcome r{};
      bool switched = prim == 311 ? call(prim, notProcess, {I(2)}, &r).has_value() : call(prim, notProcess, {}, &r).has_value();
      ASSERT_FALSE(switched) << prim;
      EXPECT_EQ(r.error, primErrorEntry(primErrInappropriate)) << prim;
    }
    for (q32 i = 0; i < objOopDataSlots(notProcess); ++i) EXPECT_EQ(objSlot(notProcess, i), before[i]);
  }
  EXPECT_EQ(members(list(2)), std::vector<oop>{});
  oop subclass = heap.makeClass("MyProcess", processClass, fmtPointers | 5);
  oop mine = heap.ptrObj(fixtureOld, subclass, 5);
  objStoreSlot(mine, priorityX, I(2));
  objStoreSlot(mine, suspendedContextX, objSlot(process(2), suspendedContextX));
  EXPECT_FALSE(answer(87, mine).failed);
  EXPECT_EQ(members(list(2)), std::vector<oop>{mine});
  EXPECT_EQ(active(), a);
}

TEST_F(Scheduler, ResumeSuspendAndTerminateOfOtherProcesses) {
  oop a = process(3), p = process(2), hi = process(4);
  run(a);
  EXPECT_EQ(answer(87, p).answer, p);
  EXPECT_EQ(members(list(2)), std::vector<oop>{p});
  EXPECT_EQ(answer(88, p).answer, p);
  EXPECT_EQ(objSlot(p, myListX), heap.nil);
  EXPECT_TRUE(members(list(2)).empty());
  oop ctx = objSlot(p, suspendedContextX);
  EXPECT_EQ(answer(312, p).answer, p) << "terminating a suspended process succeeds";
  EXPECT_EQ(objSlot(p, suspendedContextX), ctx) << "and leaves its context";
  EXPECT_EQ(call(87, hi), NativeEntry::backToNcode) << "a resumed process of higher priority runs";
  EXPECT_EQ(active(), hi);
  EXPECT_EQ(members(list(3)), std::vector<oop>{a});
}

TEST_F(Scheduler, TerminatingTheActiveProcessNeverResumesIt) {
  oop a = process(3), b = process(1);
  run(a);
  link(list(1), {b});
  stackAt(currentStack)->primRcvr = I(1);
  q32 page = currentStack;
  EXPECT_EQ(call(312, a), NativeEntry::backToNcode);
  EXPECT_EQ(stackAt(page)->primRcvr, 0u) << "no frame is built for the primitive";
  EXPECT_EQ(objSlot(a, suspendedContextX), heap.nil);
  EXPECT_EQ(active(), b);
  link(list(3), {a});  // put back on a run list, it is dropped, never resumed
  currentHighestRunnablePriority = 3;
  EXPECT_EQ(getBestRunnableProcess(), 0u);
  EXPECT_EQ(objSlot(a, myListX), heap.nil);
  EXPECT_EQ(currentHighestRunnablePriority, 0);
}

TEST_F(Scheduler, ChangingPriority) {
  oop a = process(3), p = process(2), q = process(2);
  run(a);
  link(list(2), {p, q});
  EXPECT_EQ(answer(311, p, {I(2)}).answer, I(3)) << "the active process's priority";
  EXPECT_EQ(members(list(2)), (std::vector<oop>{q, p})) << "the same priority moves it to the end";
  oop s = semaphore(0);
  oop w1 = process(2), w2 = process(2);
  link(s, {w1, w2});
  answer(311, w2, {I(4)});
  EXPECT_EQ(members(s), (std::vector<oop>{w1, w2})) << "a waiter keeps its place";
  EXPECT_EQ(removeHighestPriorityProcess(s), w2) << "and is ranked by its new priority";
  EXPECT_EQ(call(311, a, {I(1)}), NativeEntry::backToNcode);
  EXPECT_EQ(active(), q) << "lowered below runnable processes, it gives way";
  EXPECT_EQ(members(list(1)), std::vector<oop>{a});
}

TEST_F(Scheduler, LoweringTheOnlyProcessResumesItAtOnce) {
  oop a = process(3);
  run(a);
  q32 page = currentStack;
  EXPECT_EQ(call(311, a, {I(1)}), NativeEntry::backToNcode);
  EXPECT_EQ(active(), a);
  EXPECT_EQ(objSlot(a, suspendedContextX), heap.nil);
  EXPECT_EQ(objSlot(a, myListX), heap.nil);
  EXPECT_TRUE(members(list(1)).empty()) << "first on its list and removed first";
  EXPECT_EQ(currentStack, page);
}

TEST_F(Scheduler, YieldGivesWayOnlyToItsOwnPriority) {
  oop a = process(3), low = process(2), peer = process(3), peer2 = process(3);
  run(a);
  link(list(2), {low});
  EXPECT_EQ(answer(313, a).answer, a);
  link(list(3), {peer, peer2});
  EXPECT_EQ(call(313, a), NativeEntry::backToNcode);
  EXPECT_EQ(active(), peer);
  EXPECT_EQ(members(list(3)), (std::vector<oop>{peer2, a}));
}

TEST_F(Scheduler, TheSearchDropsTerminatedProcessesAndStartsAtNAfterTheArrayMoves) {
  EXPECT_EQ(getBestRunnableProcess(), 0u);
  EXPECT_EQ(currentHighestRunnablePriority, 0);
  oop dead = process(2), live = process(2), top = process(5);
  objStoreSlot(dead, suspendedContextX, heap.nil);
  link(list(2), {dead, live});
  currentHighestRunnablePriority = 2;
  EXPECT_EQ(getBestRunnableProcess(), live);
  EXPECT_EQ(objSlot(dead, myListX), heap.nil);
  link(list(5), {top});  // behind the bound's back, as a collector moving the Array would leave it
  oop moved = heap.array(fixtureOld, N);
  for (q32 i = 0; i < N; ++i) objStoreSlot(moved, i, objSlot(lists, i));
  objStoreSlot(scheduler, processListsX, moved);
  EXPECT_EQ(getBestRunnableProcess(), top);
  EXPECT_EQ(currentHighestRunnablePriority, 5);
}

TEST_F(Scheduler, EngineSignalsPostTheSwitchOnlyForAHigherWaiter) {
  oop a = process(3);
  run(a);
  for (int pri : {3, 4}) {
    oop s = semaphore(0), w = process(pri);
    link(s, {w});
    asynchSignal(s);
    EXPECT_EQ(isRequested(processSwitchRequest), pri > 3) << pri;
    EXPECT_EQ(objSlot(w, myListX), list(pri));
  }
  clearAllRequests();
  oop s = semaphore(0);
  asynchSignal(s);
  EXPECT_EQ(objSlot(s, excessSignalsX), I(1));
  EXPECT_EQ(requestActiveProcessPriority(I(4)), I(3));
  EXPECT_FALSE(isRequested(processSwitchRequest));
  EXPECT_EQ(requestActiveProcessPriority(I(N + 1)), I(4)) << "out of range: nothing changes";
  EXPECT_EQ(objSlot(a, priorityX), I(4));
  EXPECT_EQ(requestActiveProcessPriority(I(2)), I(4));
  EXPECT_TRUE(isRequested(processSwitchRequest));
}

// A message from C raises its process above a ready one and lowers it back
// on every return: the switch each return posts is cleared by the next
// raise, which puts the page's limits back when nothing else is pending
// and leaves them lowered while something is.
TEST_F(Scheduler, ARaiseThatClearsTheSwitchPutsTheLimitsBackWhenNothingElseWaits) {
  oop a = process(2);
  run(a);
  link(list(4), {process(4)});
  processListsBase = objDataPtr(lists);
  currentHighestRunnablePriority = N;
  stackS *p = stackAt(currentStack);
  for (bool timerPending : {false, true}) {
    requestActiveProcessPriority(I(N));
    requestActiveProcessPriority(I(2));
    ASSERT_TRUE(isRequested(processSwitchRequest)) << timerPending;
    EXPECT_EQ(stackLimit, ~0u);
    if (timerPending) setRequest(TimerRequest);
    requestActiveProcessPriority(I(N));
    EXPECT_FALSE(isRequested(processSwitchRequest)) << timerPending;
    EXPECT_EQ(stackLimit, timerPending ? ~0u : p->realLimit) << timerPending;
    EXPECT_EQ(p->limit, timerPending ? ~0u : p->realLimit) << timerPending;
    requestActiveProcessPriority(I(2));
    clearAllRequests();
  }
}

oop idleSemaphore;
int idlePasses;
bool idleSawNoActive;
// The test's timer, set while it idles: without a source that may wake a
// process, the idle loop ends the program.
bool idleTimerSet;
void wakeFromIdle() {
  oop sched = sysOop(processorSchedulerX);
  idleSawNoActive = objSlot(sched, activeProcessX) == nilOop() && currentStack == 0;
  if (++idlePasses == 2) asynchSignal(idleSemaphore);  // a timer firing on the second wait
}

TEST_F(Scheduler, TheIdleLoopWaitsUntilASignalMakesAProcessRunnable) {
  oop a = process(3), w = process(2);
  run(a);
  idleSemaphore = semaphore(0);
  link(idleSemaphore, {w});
  idlePasses = 0;
  pdBlockUntilEvent = wakeFromIdle;
  addWakeSource([] { return idleTimerSet; });
  idleTimerSet = true;
  EXPECT_EQ(call(88, a), NativeEntry::backToNcode);
  idleTimerSet = false;
  EXPECT_EQ(idlePasses, 2);
  EXPECT_TRUE(idleSawNoActive) << "no active process and no current page while idle";
  EXPECT_EQ(active(), w);
  EXPECT_FALSE(isRequested(processSwitchRequest)) << "the switch served the request";
  EXPECT_NE(currentStack, 0u);
}

// A signal may wake a program only through a waiter below the watchers'
// priority; a circular list a program made counts as a waiter.
TEST_F(Scheduler, OnlyWaitersBelowTheWatchersCountAsWokenBySignals) {
  oop s = semaphore(0);
  EXPECT_FALSE(waitedOnBelowWatchers(s));
  EXPECT_FALSE(waitedOnBelowWatchers(I(3)));
  link(s, {process(N)});
  EXPECT_FALSE(waitedOnBelowWatchers(s));
  oop t = semaphore(0), p = process(N);
  link(t, {p, process(N - 1)});
  EXPECT_TRUE(waitedOnBelowWatchers(t));
  oop u = semaphore(0), q = process(N);
  link(u, {q});
  objStoreSlot(q, nextLinkX, q);
  EXPECT_TRUE(waitedOnBelowWatchers(u));
}

TEST_F(Scheduler, ACalloutWaitConsumesAnExcessSignalOrBlocks) {
  oop a = process(3), b = process(1);
  run(a);
  link(list(1), {b});
  oop s = semaphore(1);
  EXPECT_FALSE(waitOnCalloutSemaphore(s, I(9)));
  EXPECT_EQ(objSlot(s, excessSignalsX), I(0));
  try {
    waitOnCalloutSemaphore(s, I(9));
    ADD_FAILURE() << "the process should have blocked";
  } catch (const Reentered &e) {
    EXPECT_EQ(e.how, NativeEntry::backToNcode);
  }
  EXPECT_EQ(members(s), std::vector<oop>{a});
  EXPECT_EQ(active(), b);
}

// A message from C while no process runs borrows the best process waiting
// on the callback Semaphore.  When the message cannot be sent after all
// (here its selector has no method), the lent process goes back on the
// Semaphore as it was, and nothing stays running.
TEST_F(Scheduler, AnIdleMessageThatCannotBeSentGivesTheLentProcessBack) {
  struct Restore {  // the registry indices the primitives allocate live on in the process
    int saved[6] = {externalMessageClassX, externalMessageSelectorX, callbackClassX,
                    callbackSelectorX,     nbCallbackSelectorX,      callbackSemaphoreX};
    ~Restore() {
      int *slots[6] = {&externalMessageClassX, &externalMessageSelectorX, &callbackClassX,
                       &callbackSelectorX,     &nbCallbackSelectorX,      &callbackSemaphoreX};
      for (int i = 0; i < 6; i++) *slots[i] = saved[i];
    }
  } restore;
  initMessagePrimitives();
  oop message = heap.makeClass("Message", heap.objectClass, fmtPointers | 2);
  oop external = heap.makeClass("ExternalMessage", message, fmtPointers | 13);
  oop noMethod = heap.string(fixtureOld, "noMethod");
  ASSERT_EQ(answer(380, external, {noMethod}).answer, external);
  oop sem = semaphore(0), lent = process(3);
  link(sem, {lent});
  oop context = objSlot(lent, suspendedContextX);
  ASSERT_EQ(answer(383, heap.nil, {noMethod, sem}).answer, heap.nil);
  currentStack = 0;

  oop failure = I(-1);
  EXPECT_EQ(sendMessageFromC(heap.nil, noMethod, heap.array(fixtureOld, 0), nullptr, failure), failure);
  EXPECT_EQ(members(sem), std::vector<oop>{lent});
  EXPECT_EQ(objSlot(lent, myListX), sem);
  EXPECT_EQ(objSlot(lent, suspendedContextX), context);
  EXPECT_EQ(objSlot(sem, excessSignalsX), I(0));
  EXPECT_EQ(active(), heap.nil);
  EXPECT_EQ(currentStack, 0u);
}

// ---- Restart of a loaded image --------------------------------------------------

class Reboot : public Scheduler {
protected:
  // A compiled method whose bytes start with the method-primitive bytecode.
  oop snapshotMethod() {
    oop bytes = heap.byteObj(fixtureOld, heap.byteArrayClass, 8);
    q8 *b = objBytePtr(bytes);
    b[0] = 0x10, b[1] = 254, b[2] = 97, b[3] = 0;
    oop m = heap.array(fixtureOld, 2);
    objStoreSlot(m, 0, bytes);
    return m;
  }
  oop stableContext(oop method, oop pc, oop sender, std::vector<oop> stack) {
    oop c = heap.ptrObj(fixtureOld, heap.methodContextClass, 6);
    oop a = heap.array(fixtureOld, 12);
    for (q32 i = 0; i < stack.size(); ++i) objStoreSlot(a, i, stack[i]);
    objStoreSlot(c, ctxMethod, method);
    objStoreSlot(c, ctxPc, pc);
    objStoreSlot(c, ctxSender, sender);
    objStoreSlot(c, ctxReceiver, I(1));
    objStoreSlot(c, ctxStackp, I(int(stack.size())));
    objStoreSlot(c, ctxStacka, a);
    return c;
  }
  oop tabledMethod() {
    oop m = heap.array(fixtureOld, 2);
    objSetSlotNoCheck(m, 0, oopFromInt(0));
    nMethod *nm = nmAt(addNMethod(m, 0));
    nmSetPackedCounts(nm, 0, 0, 2);
    nmSetStatus(nm, 0);
    return m;
  }
  std::optional<NativeEntry> reboot() {
    try {
      rebootSystem();
    } catch (const Reentered &e) {
      return e.how;
    }
    return std::nullopt;
  }
};

TEST_F(Reboot, ASnapshotSendAnswersItsReceiverInTheRestartedImage) {
  oop senderMethod = tabledMethod();
  oop sender = stableContext(senderMethod, I(-32), heap.nil, {I(5)});
  oop rcvr = heap.array(fixtureOld, 1);
  oop snap = stableContext(snapshotMethod(), I(4), sender, {rcvr});
  oop a = heap.ptrObj(fixtureOld, processClass, 4);
  objStoreSlot(a, priorityX, I(3));
  objStoreSlot(a, suspendedContextX, snap);
  objStoreSlot(scheduler, activeProcessX, a);
  EXPECT_EQ(reboot(), NativeEntry::inToNcodePopResult);
  stackS *stk = stackAt(currentStack);
  EXPECT_EQ(*frameWord(stk->sp, 0), rcvr) << "the answer of the snapshot send";
  EXPECT_EQ(*frameWord(stk->sp, 4), nmAddr(nmAt(vToNMethod(senderMethod, 0))) + 32) << "then the sender's continuation";
  EXPECT_EQ(frameContext(stk->fp), sender);
  EXPECT_EQ(objSlot(snap, ctxSender), heap.nil);
  EXPECT_EQ(objSlot(snap, ctxPc), I(-int(nMethodCannotResumeEntry)));
  EXPECT_EQ(objSlot(a, suspendedContextX), heap.nil);
}

TEST_F(Reboot, WithoutAnActiveProcessTheBestRunnableOneRuns) {
  oop ctx = stableContext(tabledMethod(), I(-24), heap.nil, {});
  oop p = heap.ptrObj(fixtureOld, processClass, 4);
  objStoreSlot(p, priorityX, I(2));
  objStoreSlot(p, suspendedContextX, ctx);
  link(list(2), {p});
  EXPECT_EQ(reboot(), NativeEntry::inToNcode);
  EXPECT_EQ(active(), p);
  EXPECT_EQ(frameContext(stackAt(currentStack)->fp), ctx);
}

TEST_F(Reboot, NothingToResumeIsFatal) {
  oop nilContext = heap.ptrObj(fixtureOld, processClass, 4);
  objStoreSlot(nilContext, priorityX, I(2));
  for (oop activeProc : {heap.nil, nilContext}) {
    objStoreSlot(scheduler, activeProcessX, activeProc);
    ChildRun run = runInChild([] { rebootSystem(); });
    EXPECT_FALSE(run.returned);
    EXPECT_NE(run.err.find("Image has no processes ready to be activated."), std::string::npos) << run.err;
    EXPECT_NE(run.status, 0);
  }
}

}  // namespace
