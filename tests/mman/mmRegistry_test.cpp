// The well-known-oop registry: initialisation, run-time slots, growth and
// shrinking, on the real spaces.
#include "support/testHeap.h"
#include "mman/mmRegistry.h"

#include <sanitizer/asan_interface.h>

class ObjRegistry : public SpaceObjFixture {
protected:
  // Replaces the registry by a fresh old object of [slots] slots holding
  // [fill] (a SmallInteger), the kernel slots copied from the fixture's.
  oop freshRegistry(q32 slots, oop fill) {
    oop reg = heap.obj(fixtureOld, heap.arrayClass, 4 * slots, true, fill);
    for (int i = 0; i < numGuaranteedIndices && q32(i) < slots; ++i) objSetSlotNoCheck(reg, q32(i), sysOop(i));
    for (q32 i = numGuaranteedIndices; i < slots; ++i) objSetSlotNoCheck(reg, i, fill);
    sysOopRegistryOop = reg;
    return reg;
  }
};

TEST_F(ObjRegistry, InitialisationNilsRunTimeSlotsAndCachesImmediates) {
  oop reg = freshRegistry(50, oopFromInt(7));
  objSetSlotNoCheck(reg, 35, oopFromInt(35));
  objSetSlotNoCheck(reg, 36, oopFromInt(36));
  prevFirstFreeSlotX = 36;
  initSysOopRegistry();
  EXPECT_EQ(sysOop(36), heap.nil);  // from the saved first free slot on
  EXPECT_EQ(sysOop(35), oopFromInt(35));
  EXPECT_EQ(sysOop(34), heap.weakArrayClass);
  for (int i = 40; i < 50; ++i) EXPECT_EQ(sysOop(i), heap.nil) << i;
  EXPECT_EQ(immediateTable[2], heap.smallIntegerClass);
  EXPECT_EQ(immediateTable[0], heap.characterClass);
  EXPECT_EQ(maxValidSysOopX(), 39);
  prevFirstFreeSlotX = numGuaranteedIndices;
}

TEST_F(ObjRegistry, ShortRegistryGrowsAtLoad) {
  oop reg = freshRegistry(38, heap.nil);
  initSysOopRegistry();
  EXPECT_EQ(sysOopRegistryOop, reg);
  EXPECT_EQ(sysOopRegistrySlots(), 63);
  EXPECT_EQ(sysOop(39), heap.nil);
  EXPECT_EQ(objClass(oopFromInt(1)), heap.smallIntegerClass);
}

// A registry of fewer than 9 slots has no slots 7 and 8 until it has grown:
// nothing past its body may be read.  The words behind it are poisoned, so
// the sanitizer build reports any such read.
TEST_F(ObjRegistry, TinyRegistryIsReadOnlyWithinItsBodyBeforeGrowing) {
  oop reg = freshRegistry(5, heap.nil);
  oop neighbour = heap.array(fixtureOld, 8);  // keeps the growth from happening in place
  q32 behind = objDataPtr(reg) + 5 * 4;
  ASSERT_GE(objBodyPtr(neighbour), behind);
  ASAN_POISON_MEMORY_REGION(hostPtr(behind), 16);
  bool bound = initSysOopRegistry();
  ASAN_UNPOISON_MEMORY_REGION(hostPtr(behind), 16);
  ASSERT_TRUE(bound);
  EXPECT_GE(sysOopRegistrySlots(), numGuaranteedIndices);
  EXPECT_EQ(sysOop(0), heap.nil);
  for (int i = 5; i < numGuaranteedIndices; ++i) EXPECT_EQ(sysOop(i), heap.nil) << i;
  EXPECT_EQ(immediateTable[2], heap.nil);  // slots 7 and 8 as grown
  EXPECT_EQ(immediateTable[0], heap.nil);
}

TEST_F(ObjRegistry, RunTimeSlotsAreHandedOutAndFreed) {
  EXPECT_EQ(allocSysOopSlot(), 40);
  int s41 = registerNewSysOop(heap.trueObj);
  EXPECT_EQ(s41, 41);
  EXPECT_EQ(sysOop(41), heap.trueObj);
  EXPECT_EQ(allocSysOopSlot(), 42);
  EXPECT_EQ(freeSysOopSlot(39), nonOop);
  EXPECT_EQ(freeSysOopSlot(43), nonOop);  // not allocated
  EXPECT_EQ(freeSysOopSlot(41), heap.trueObj);
  EXPECT_EQ(maxValidSysOopX(), 42);        // an earlier hole is not reclaimed
  EXPECT_EQ(freeSysOopSlot(42), heap.nil);
  EXPECT_EQ(maxValidSysOopX(), 41);
  EXPECT_EQ(sysOop(41), heap.nil);
}

TEST_F(ObjRegistry, RegisterSysOopRefusesSlotsOutsideTheRunTimeSet) {
  assertsOn = 0;  // the refusal, not the assertion report, is under test
  EXPECT_EQ(allocSysOopSlot(), 40);
  struct Case { int slot; bool accepted; };
  const Case cases[] = {{18, true}, {35, true}, {36, true}, {37, true}, {40, true},
                        {0, false}, {7, false}, {39, false}, {41, false}, {-1, false},
                        {100000, false}, {int(0x80000000), false}};
  for (const Case &c : cases) {
    oop before = c.slot >= 0 && c.slot < sysOopRegistrySlots() ? sysOop(c.slot) : nonOop;
    oop value = c.slot == 18 ? heap.errorTable : heap.falseObj;
    EXPECT_EQ(registerSysOop(value, c.slot), c.accepted) << c.slot;
    if (!c.accepted && before) { EXPECT_EQ(sysOop(c.slot), before) << c.slot; }
  }
  EXPECT_EQ(sysOop(40), heap.falseObj);
  assertsOn = 1;
}

TEST_F(ObjRegistry, FullRegistryGrowsForANewSlot) {
  freshRegistry(40, heap.nil);
  initSysOopRegistry();
  EXPECT_EQ(allocSysOopSlot(), 40);
  EXPECT_GT(sysOopRegistrySlots(), 40);
  EXPECT_LE(sysOopRegistrySlots(), 65);
  EXPECT_EQ(sysOop(40), heap.nil);
}

TEST_F(ObjRegistry, ShrinkingKeepsTwentyFiveFreeSlots) {
  struct Case { int allocated; oopInt slotsAfter; };
  const Case cases[] = {{6, 71}, {40, 100}};  // first free 46: 29 go; first free 80: none
  for (const Case &c : cases) {
    freshRegistry(100, heap.nil);
    initSysOopRegistry();
    for (int i = 0; i < c.allocated; ++i) allocSysOopSlot();
    shrinkSysOopRegistry();
    EXPECT_EQ(sysOopRegistrySlots(), c.slotsAfter) << c.allocated;
  }
}

TEST_F(ObjRegistry, ARegistryThatIsNoPointerObjectIsFatal) {
  sysOopRegistryOop = heap.byteObj(fixtureOld, heap.byteArrayClass, 160);
  EXPECT_EXIT(initSysOopRegistry(), testing::ExitedWithCode(1), "");
  sysOopRegistryOop = heap.registry;
}
