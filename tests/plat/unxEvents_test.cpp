// The input event queue: events come out in order with their words as
// integers of the size they need, pages are added only when the reader falls
// behind, and the input semaphore is signalled once per event from the
// moment it is installed.
#include "ext/exEvents.h"
#include "support/assertReports.h"
#include "plat/osFixture.h"
#include "plat/unxSignal.h"
#include "mman/mmInteger.h"

#include <thread>

namespace {

// Drives the input queue through its primitives: events are queued by direct calls, 913 installs
// the semaphore to signal, 914 copies the oldest event into an Array and answers true, or false
// when there is none. Each test starts from a freshly initialised queue and must run 913 before it
// can read. The tests share one screen object and number their events in the window word, so order
// and loss show in what is read back.
class EventQueue : public OsFixture {
protected:
  // Slot 0 holds a 4-byte ByteArray as the handle; 913 and 914 refuse a receiver with an integer
  // there.
  oop screen = 0;
  void SetUp() override {
    OsFixture::SetUp();
    // The slot must exist before 913 runs, since that is where the installed semaphore or nil is
    // kept.
    inputSemaphoreX = allocSysOopSlot();
    initInput();
    screen = array({bytes(4)});
  }
  void TearDown() override {
    inputSemaphoreX = -1;
    OsFixture::TearDown();
  }
  PrimOutcome install(oop semaphoreOrNil) { return callPrimitive(913, screen, {semaphoreOrNil}); }
  PrimOutcome next(oop into) { return callPrimitive(914, screen, {into}); }
  // Eleven slots is the size 914 accepts; ten makes it fail.
  oop eventArray() { return array({nil(), nil(), nil(), nil(), nil(), nil(), nil(), nil(), nil(), nil(), nil()}); }
  // Reads through 8 signed bytes, so both -3 and the unsigned 0xfffffff0 come back with their own
  // value.
  static longlong value(oop integer) {
    longlong v = 0;
    EXPECT_EQ(stOopToCValue(&v, integer, Signed, 8), 1);
    return v;
  }
  // Static, so that a thread's lambda can call it without capturing the fixture.
  static void queueNumbered(q32 n) {
    queueTypedEvent(nullptr, oopFromInt(evExpose), n, 0, nullptr, oopFromInt(0), nullptr);
  }
  // The window words of the events read until the queue is empty.
  std::vector<q32> drain() {
    std::vector<q32> windows;
    oop into = eventArray();
    // The same Array is refilled by each read, so its window word is taken out before the next. A
    // failed read also ends the loop and shows up as a short count.
    for (PrimOutcome out = next(into); !out.failed && out.answer == T(); out = next(into))
      windows.push_back(q32(oopIntVal(objSlot(into, 1))));
    return windows;
  }
};

TEST_F(EventQueue, TheRingGrowsOnlyWhenTheReaderFallsBehind) {
  EXPECT_EQ(eventPageCount(), 2u);
  EXPECT_EQ(next(eventArray()).answer, F()) << "no read position before the first 913";
  ASSERT_FALSE(install(semaphore()).failed);
  // A page holds 512 events: numbers 0 to 511 fill the first and 512 opens the second, which
  // already exists.
  for (q32 i = 0; i < 513; ++i) queueNumbered(i);
  EXPECT_EQ(eventPageCount(), 2u) << "the 513th event takes the second page";
  for (q32 i = 513; i < 1025; ++i) queueNumbered(i);
  EXPECT_EQ(eventPageCount(), 3u) << "1025 unread events add a third page";
  EXPECT_EQ(eventsInQueue(), 1025u);
  std::vector<q32> got = drain();
  ASSERT_EQ(got.size(), 1025u);
  for (q32 i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i) << "out of order";
  // Pages added under load are kept once the queue is empty.
  EXPECT_EQ(eventPageCount(), 3u);
  EXPECT_EQ(eventsInQueue(), 0u);
}

TEST_F(EventQueue, ReadingTheLastEventOfAPageMovesToTheNext) {
  ASSERT_FALSE(install(semaphore()).failed);
  for (q32 i = 0; i < 512; ++i) queueNumbered(i);
  EXPECT_EQ(drain().size(), 512u);
  // The page emptied by reading is written again rather than a new one.
  for (q32 i = 0; i < 1023; ++i) queueNumbered(i);
  // The 1023 events are 512 in the second page and 511 back in the first, so two pages suffice.
  EXPECT_EQ(eventPageCount(), 2u);
  EXPECT_EQ(drain().size(), 1023u);
}

TEST_F(EventQueue, EventsArriveWithTheirWordsAndHostRecord) {
  ASSERT_FALSE(install(semaphore()).failed);
  q8 record[40];
  for (int i = 0; i < 40; ++i) record[i] = q8(i + 1);
  // The values mix signs and sizes, so a word cut to a SmallInteger or read as unsigned would
  // show.
  int32_t data[5] = {-3, 0x7fffffff, 7, -0x40000000, 5};
  oop datum[2] = {oopFromInt(11), oopFromInt(-12)};
  extendedQueueTypedEvent(nullptr, oopFromInt(evExpose), 0x20000000, 0xfffffff0u, data, datum, record);
  extendedQueueNewAscii(nullptr, 9, 100, 1, 2, 3, 4, false, 0x10, oopFromInt('a'), oopFromInt(0), nullptr);
  queueQuitEvent(SIGTERM);

  oop into = eventArray();
  oop sixteen = bytes(16);
  // Slot 9 is the caller's buffer for the host record; its size limits the copy, here to the first
  // 16 of 40 bytes.
  objSetSlotNoCheck(into, 9, sixteen);
  ASSERT_EQ(next(into).answer, T());
  EXPECT_EQ(objSlot(into, 0), I(evExpose));
  EXPECT_EQ(value(objSlot(into, 1)), 0x20000000u) << "a window handle past the SmallIntegers";
  EXPECT_FALSE(oopIsInt(objSlot(into, 1)));
  EXPECT_EQ(value(objSlot(into, 8)), 0xfffffff0u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(value(objSlot(into, q32(2 + i))), data[i]) << "data word " << i;
  EXPECT_EQ(objSlot(into, 7), I(11));
  EXPECT_EQ(objSlot(into, 10), I(-12));
  EXPECT_EQ(memcmp(objBytePtr(sixteen), record, 16), 0);

  // With nil in slot 9 no record is asked for, and the slot stays nil.
  objSetSlotNoCheck(into, 9, nil());
  ASSERT_EQ(next(into).answer, T());
  EXPECT_EQ(objSlot(into, 0), I(evKeyUp));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(objSlot(into, q32(2 + i)), I(std::vector<int>{1, 2, 3, 4, 0x10}[i]));
  EXPECT_EQ(objSlot(into, 7), oopFromInt('a'));
  EXPECT_EQ(objSlot(into, 9), nil());

  ASSERT_EQ(next(into).answer, T());
  EXPECT_EQ(objSlot(into, 0), I(evQuit));
  EXPECT_EQ(objSlot(into, 1), I(SIGTERM));
  EXPECT_EQ(next(into).answer, F());
}

TEST_F(EventQueue, PrimitiveFailures) {
  oop notScreen = array({I(3)}), ten = array({nil(), nil(), nil(), nil(), nil(), nil(), nil(), nil(), nil(), nil()});
  // Installed first, so that false from 914 below means an empty queue and not a missing read
  // position. The queue stays empty, so the bad Arrays are refused even with nothing to read.
  ASSERT_FALSE(install(semaphore()).failed);
  oop empty = eventArray();
  runOsCases({
      {"913 on a receiver without a handle", [&] { return callPrimitive(913, notScreen, {nil()}); },
       [&](const PrimOutcome &o) { return o.error == entry(primErrBadReceiver) ? "" : "entry 4 expected"; }},
      {"913 with an Array", [&] { return install(array({})); },
       [&](const PrimOutcome &o) { return o.error == entry(primErrBadArgument) ? "" : "entry 3 expected"; }},
      {"914 on a receiver without a handle", [&] { return callPrimitive(914, notScreen, {eventArray()}); },
       [&](const PrimOutcome &o) { return o.error == entry(primErrBadReceiver) ? "" : "entry 4 expected"; }},
      {"914 with 10 slots", [&] { return next(ten); },
       [&](const PrimOutcome &o) { return o.error == entry(primErrBadArgument) ? "" : "entry 3 expected"; }},
      {"914 with a ByteArray", [&] { return next(bytes(44)); },
       [&](const PrimOutcome &o) { return o.error == entry(primErrBadArgument) ? "" : "entry 3 expected"; }},
      {"914 on an empty queue", [&] { return next(empty); },
       [&](const PrimOutcome &o) {
         for (q32 i = 0; i < 11; ++i)
           if (objSlot(empty, i) != nil()) return "the Array changed";
         return o.answer == F() ? "" : "false expected";
       }},
      {"915", [&] { return callPrimitive(915, screen, {}); },
       [&](const PrimOutcome &o) { return o.answer == I(40) ? "" : "40 expected"; }},
  });
}

TEST_F(EventQueue, TheSemaphoreCountsEventsFromItsInstallation) {
  ASSERT_TRUE(signalsCounted()) << "the scheduler counts the signals nobody waits for";
  ASSERT_FALSE(install(nil()).failed);
  for (q32 i = 0; i < 3; ++i) queueNumbered(i);
  oop s = semaphore();
  // Installing a semaphore discards the three events queued under nil, so its count and the queue
  // start together at zero.
  ASSERT_FALSE(install(s).failed);
  EXPECT_EQ(excessSignals(s), 0) << "events before 913 are dropped";
  EXPECT_EQ(eventsInQueue(), 0u);
  for (q32 i = 0; i < 4; ++i) queueNumbered(i);
  EXPECT_EQ(excessSignals(s), 4);
  // Without a semaphore events are queued but nothing is signalled.
  ASSERT_FALSE(install(nil()).failed);
  queueNumbered(9);
  EXPECT_EQ(excessSignals(s), 4);
  // Going back to nil discards nothing: the four signalled events remain and the unsignalled one
  // makes five.
  EXPECT_EQ(eventsInQueue(), 5u);
  EXPECT_EQ(sysOop(inputSemaphoreX), nil());
}

TEST_F(EventQueue, OnlyTheSmalltalkThreadQueues) {
  recordSmalltalkThread();
  ASSERT_FALSE(install(semaphore()).failed);
  queueNumbered(1);
  {
    ExpectAssertReports reports;
    // Joined inside the scope, so the report has been made before it is counted.
    std::thread([] { queueNumbered(2); }).join();
    EXPECT_EQ(reports.count(), 1) << "queueing from another thread is reported";
  }
  // The report does not reject the event: the one from the other thread is queued as well.
  EXPECT_EQ(eventsInQueue(), 2u);
}

}  // namespace
