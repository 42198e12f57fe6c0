// The restart record: what a run keeps of its registrations, and what the
// next start of the image it saved finds of them, on the real registry.
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "mman/mmRestartRecord.h"
#include "support/testHeap.h"

#include <vector>

namespace {

struct Call {
  int primitive;
  oop receiver;
  std::vector<oop> arguments;
};
std::vector<Call> calls;

void collect(int primitive, oop receiver, const oop *arguments, int count) {
  calls.push_back({primitive, receiver, std::vector<oop>(arguments, arguments + count)});
}

class RestartRecord : public SpaceObjFixture {
protected:
  // A start of the image as a load leaves the registry: run-time slots
  // emptied, what they held kept for start-up to read.
  oop start() {
    prevFirstFreeSlotX = numGuaranteedIndices;
    EXPECT_TRUE(initSysOopRegistry());
    return takeRestartRecord();
  }
  std::vector<Call> again(oop record) {
    calls.clear();
    forEachKeptRegistration(record, collect);
    return calls;
  }
  oop I(int v) { return oopFromInt(v); }
};

// Each kind keeps its last call, in the order the kinds were first kept,
// past the record's first size; an Array is kept as a copy; the next start
// finds them all, and the immutable bits cleared go on being counted.
TEST_F(RestartRecord, TheNextStartFindsTheLastCallOfEachKind) {
  EXPECT_EQ(start(), heap.nil);  // an image with no record
  oop classes = heap.array(fixtureOld, 3);
  objStoreSlot(classes, 2, heap.arrayClass);
  keepRegistration(kept_accessors, I(1), {classes});
  keepRegistration(kept_timer, I(2), {I(10), I(11)});
  for (int i = 0; i < 12; ++i) keepRegistration(keptNamedSemaphore + i, I(3), {I(100 + i), I(200 + i)});
  keepRegistration(kept_timer, I(4), {I(12), I(13)});
  objStoreSlot(classes, 2, heap.nil);  // the program's own Array, changed afterwards
  EXPECT_TRUE(registrationKept(kept_timer));
  EXPECT_FALSE(registrationKept(kept_callbacks));
  immutabilityClearings = 0x12345;
  keepForSnapshot();

  immutabilityClearings = 0;
  oop saved = start();
  ASSERT_NE(saved, heap.nil);
  EXPECT_EQ(immutabilityClearings, 0x12346u);
  EXPECT_FALSE(registrationKept(kept_timer)) << "the new start keeps its own";
  std::vector<Call> c = again(saved);
  ASSERT_EQ(c.size(), 14u);
  EXPECT_EQ(c[0].primitive, 699);
  ASSERT_EQ(c[0].arguments.size(), 1u);
  EXPECT_NE(c[0].arguments[0], classes);
  EXPECT_EQ(objSlot(c[0].arguments[0], 2), heap.arrayClass);
  EXPECT_EQ(c[1].primitive, 352);
  EXPECT_EQ(c[1].receiver, I(4));
  EXPECT_EQ(c[1].arguments, (std::vector<oop>{I(12), I(13)}));
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(c[size_t(2 + i)].primitive, 140) << i;
    EXPECT_EQ(c[size_t(2 + i)].arguments, (std::vector<oop>{I(100 + i), I(200 + i)})) << i;
  }
}

// What is no record of this list is left alone: another Array in a
// run-time slot, or a record whose mark or shape is another's.
TEST_F(RestartRecord, AnythingElseInTheSlotsIsNoRecord) {
  start();
  keepRegistration(kept_timer, I(1), {I(2), I(3)});
  oop record = sysOop(maxValidSysOopX());
  ASSERT_FALSE(again(record).empty());
  objStoreSlot(record, 0, I(7));
  EXPECT_EQ(start(), heap.nil);
  EXPECT_TRUE(again(record).empty());
  EXPECT_TRUE(again(heap.array(fixtureOld, 8)).empty());
  EXPECT_TRUE(again(I(5)).empty());
}

}  // namespace
