// Inline allocation in eden, run on the processor: the create-array and
// copying-block routines and the emitted allocations lay objects
// out exactly as the engine's own allocator does, never write past a body,
// hand what does not fit to the general routine, and follow a change of
// the warning threshold.  The heap checkers run after every allocation.
#include "mman/mmAlloc.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "plat/ppcDecoded.h"
#include "plat/ppcTestKit.h"
#include "support/testHeap.h"
#include "tran/nmZone.h"
#include "tran/tAlloc.h"
#include "tran/tCgen.h"
#include "tran/tMain.h"
#include "tran/tServices.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The general routine the generated ones fall back to: it records that it
// was reached and answers a mark.
struct GeneralSeen {
  int calls;
  q32 r15, r18;
} general;
constexpr oop generalMark = 0x7FFFFFF3;
void generalRoutine(PpcRegs &r) {
  general.calls++;
  general.r15 = r.gpr[15];
  general.r18 = r.gpr[18];
  r.gpr[14] = generalMark;
}
// The failure exit of an emitted allocation in a translated primitive.
void failureExit(PpcRegs &r) {
  general.calls++;
  r.gpr[14] = generalMark;
  ppcStop();
}

class TAlloc : public SpaceObjFixture {
protected:
  PpcMachine m;
  q32 rtSaved[tRtCount];
  oop blockClass = 0, floatClass = 0, doubleClass = 0;
  q32 savedThreshold = 0;

  void SetUp() override {
    SpaceObjFixture::SetUp();
    for (int i = 0; i < int(tRtCount); i++) rtSaved[i] = tRtRoutines[i];
    static q32 generalGlue = ppcGlueAdd(generalRoutine);
    tRtRoutines[tRt_rtCreateArray] = tRtRoutines[tRt_rtMakeCopyingBlock1] = generalGlue;
    tRtRoutines[tRt_rtMakeCopyingBlock] = tRtRoutines[tRt_rtMakeFullCopyingBlock] = generalGlue;
    blockClass = heap.makeClass("BlockClosure", heap.objectClass, fmtPointers | 3);
    floatClass = heap.makeClass("Float", heap.objectClass, fmtIndexable);
    doubleClass = heap.makeClass("Double", heap.objectClass, fmtIndexable);
    setSlot(blockClosureClassX, blockClass);
    setSlot(floatClassX, floatClass);
    setSlot(doubleClassX, doubleClass);
    general = {};
    savedThreshold = eden.warningThreshold;
    tResetThresholdRefs();
  }
  void TearDown() override {
    eden.warningThreshold = savedThreshold;
    for (int i = 0; i < int(tRtCount); i++) tRtRoutines[i] = rtSaved[i];
    tResetThresholdRefs();
    SpaceObjFixture::TearDown();
  }
  static void setSlot(int index, oop value) { hostPtrTo<oop>(sysOopRegistry)[index] = value; }

  q32 generate(tGenProc gen, const char *name) {
    generatingRuntimeRoutines = true;
    q32 routine = tGenerate(gen, name);
    generatingRuntimeRoutines = false;
    return routine;
  }
  // Calls [routine] with r14, r15 and r10 as generated code does; answers r14.
  oop call(q32 routine, oop r14, q32 r15, oop r10 = 0) {
    ppcRegs.gpr[14] = r14;
    ppcRegs.gpr[15] = r15;
    ppcRegs.gpr[10] = r10;
    EXPECT_EQ(m.runAt(routine), 0);
    return ppcRegs.gpr[14];
  }
  // What the engine's allocator makes of the same request.
  oop likeTheAllocator(oop cls, q32 bytes, q32 flags, oop fill) {
    return allocSmallObjInline(cls, oopInt(bytes), flags, fill);
  }
  // Same class, flags and size field (the hash aside) and body.
  static ::testing::AssertionResult sameObject(oop a, oop b) {
    if (objClass(a) != objClass(b)) return ::testing::AssertionFailure() << "class";
    if (oteOf(a)->misc != oteOf(b)->misc)
      return ::testing::AssertionFailure() << std::hex << "flags 0x" << oteOf(a)->misc << " and 0x"
                                           << oteOf(b)->misc;
    if (objDataSize(a) != objDataSize(b) || memcmp(objBytePtr(a), objBytePtr(b), objDataSize(a)) != 0)
      return ::testing::AssertionFailure() << "body";
    return ::testing::AssertionSuccess();
  }
};

TEST_F(TAlloc, CreateArrayLikeTheAllocatorAndNoWordPastTheBody) {
  q32 routine = generate(trCreateArray, "create array");
  for (q32 count : {0u, 1u, 2u, 3u, 4u, 7u, 502u, 503u}) {
    SCOPED_TRACE("count " + std::to_string(count));
    q32 start = eden.firstFreeSlot, end = start + 12 + 4 * count;
    *hostPtrTo<q32>(end) = 0xDEADBEEF;
    oop array = call(routine, heap.arrayClass, 4 * count, heap.nil);
    ASSERT_EQ(array, start);
    EXPECT_EQ(eden.firstFreeSlot, end);
    EXPECT_EQ(*hostPtrTo<q32>(end), 0xDEADBEEFu) << "a word past the body was written";
    EXPECT_EQ(oteOf(array)->misc >> 16 & 0x7FF, 4 * count);
    EXPECT_TRUE(sameObject(array, likeTheAllocator(heap.arrayClass, 4 * count, hasPtrsBit | shapeFixedBit, heap.nil)));
    EXPECT_EQ(general.calls, 0);
    EXPECT_TRUE(heap.heapOk());
  }
}

// The size field holds 2015 bytes: 504 elements and more go to the general routine.
TEST_F(TAlloc, LongArraysTakeTheGeneralRoutine) {
  q32 routine = generate(trCreateArray, "create array");
  for (q32 count : {504u, 505u, 1000u, 0x40000u}) {
    SCOPED_TRACE("count " + std::to_string(count));
    q32 before = eden.firstFreeSlot;
    general = {};
    EXPECT_EQ(call(routine, heap.arrayClass, 4 * count, heap.nil), generalMark);
    EXPECT_EQ(general.calls, 1);
    EXPECT_EQ(general.r15, 4 * count) << "the general routine gets the size as it came";
    EXPECT_EQ(eden.firstFreeSlot, before);
  }
}

// Past the threshold by one word the routine hands over; up to it, it allocates.
TEST_F(TAlloc, TheThresholdAndItsChange) {
  q32 routine = generate(trCreateArray, "create array");
  q32 block = generate(trMakeCopyingBlock1, "make copying block 1 value");
  q32 blockN = generate(trMakeCopyingBlock, "make copying block");
  EXPECT_EQ(nextThresholdRef, 6) << "each routine's two passes record their place";
  q32 count = 3, need = 12 + 4 * count;
  struct Case {
    q32 beyondThreshold;   // how far the new free pointer passes the threshold
    bool inline_;
  } cases[] = {{4, false}, {0, true}, {q32(-4), true}};
  for (const Case &c : cases) {
    SCOPED_TRACE("beyond by " + std::to_string(int(c.beyondThreshold)));
    eden.warningThreshold = eden.firstFreeSlot + need - c.beyondThreshold;
    tranNoteEdenWarningThresholdChanged();
    q32 before = eden.firstFreeSlot;
    general = {};
    oop array = call(routine, heap.arrayClass, 4 * count, heap.nil);
    EXPECT_EQ(general.calls, c.inline_ ? 0 : 1);
    EXPECT_EQ(array == generalMark, !c.inline_);
    EXPECT_EQ(eden.firstFreeSlot, c.inline_ ? before + need : before);
    eden.warningThreshold = eden.firstFreeSlot + 24 - c.beyondThreshold;
    tranNoteEdenWarningThresholdChanged();
    general = {};
    EXPECT_EQ(call(block, heap.nil, oopFromInt(1)) == generalMark, !c.inline_) << "the block routine too";
    eden.warningThreshold = eden.firstFreeSlot + 36 + 4 * count - c.beyondThreshold;
    tranNoteEdenWarningThresholdChanged();
    ppcRegs.gpr[18] = m.data + 0x100;
    for (q32 i = 0; i < count; i++) *hostPtrTo<oop>(m.data + 0x100 + 4 * i) = oopFromInt(int(i));
    EXPECT_EQ(call(blockN, heap.nil, count) == generalMark, !c.inline_) << "and the one of many values";
  }
  EXPECT_TRUE(heap.heapOk());
}

TEST_F(TAlloc, ThresholdChangeEmptiesTheZone) {
  ASSERT_NE(nMethodAlloc(256), nullptr);
  ASSERT_NE(nmZone.free, nmZone.bottom);
  tranNoteEdenWarningThresholdChanged();
  EXPECT_EQ(nmZone.free, nmZone.bottom) << "every method is translated anew";
}

TEST_F(TAlloc, CopyingBlockWithOneValue) {
  q32 routine = generate(trMakeCopyingBlock1, "make copying block 1 value");
  oop method = heap.array(fixtureOld, 1), value = oopFromInt(42);
  q32 start = eden.firstFreeSlot;
  oop block = call(routine, method, value);
  ASSERT_EQ(block, start);
  EXPECT_EQ(eden.firstFreeSlot, start + 24);
  oop expected = likeTheAllocator(blockClass, 12, hasPtrsBit, heap.nil);
  objSetSlotNoCheck(expected, 0, method);
  objSetSlotNoCheck(expected, 2, value);
  EXPECT_TRUE(sameObject(block, expected));
  EXPECT_TRUE(heap.heapOk());
}

// Two or more values: the block and the Array of its values in one bump, the
// values in the order they were pushed, taken from the stack.
TEST_F(TAlloc, CopyingBlockWithManyValues) {
  q32 routine = generate(trMakeCopyingBlock, "make copying block");
  oop method = heap.array(fixtureOld, 1), old = heap.array(fixtureOld, 2);
  q32 stackTop = m.data + 0x4000;
  for (q32 count : {2u, 3u, 4u, 5u, 503u}) {
    SCOPED_TRACE("count " + std::to_string(count));
    oop young = likeTheAllocator(heap.arrayClass, 4, hasPtrsBit, heap.nil);
    std::vector<oop> values;
    for (q32 i = 0; i < count; i++) values.push_back(i == 0 ? young : i == 1 ? old : oopFromInt(int(i)));
    // The last pushed is on top, at the stack pointer.
    q32 sp = stackTop - 4 * count;
    for (q32 i = 0; i < count; i++) *hostPtrTo<oop>(sp + 4 * (count - 1 - i)) = values[i];
    q32 start = eden.firstFreeSlot, end = start + 36 + 4 * count;
    *hostPtrTo<q32>(end) = 0xDEADBEEF;
    ppcRegs.gpr[18] = sp;
    oop block = call(routine, method, count);
    ASSERT_EQ(block, start);
    EXPECT_EQ(general.calls, 0);
    EXPECT_EQ(ppcRegs.gpr[18], stackTop) << "the values are taken from the stack";
    EXPECT_EQ(eden.firstFreeSlot, end);
    EXPECT_EQ(*hostPtrTo<q32>(end), 0xDEADBEEFu) << "a word past the Array was written";
    oop array = objSlot(block, 2);
    EXPECT_EQ(array, start + 24);
    oop expectedBlock = likeTheAllocator(blockClass, 12, hasPtrsBit, heap.nil);
    objSetSlotNoCheck(expectedBlock, 0, method);
    objSetSlotNoCheck(expectedBlock, 2, array);
    EXPECT_TRUE(sameObject(block, expectedBlock));
    oop expectedArray = likeTheAllocator(heap.arrayClass, 4 * count, hasPtrsBit | shapeFixedBit, heap.nil);
    for (q32 i = 0; i < count; i++) objSetSlotNoCheck(expectedArray, i, values[i]);
    EXPECT_TRUE(sameObject(array, expectedArray));
    EXPECT_TRUE(heap.heapOk());
  }
  // 504 values do not fit the size field, and fewer than two are no case
  // of this routine: the general one gets the count and the stack as they came.
  for (q32 count : {0u, 1u, 504u, 0x10000u}) {
    SCOPED_TRACE("count " + std::to_string(count));
    general = {};
    q32 before = eden.firstFreeSlot;
    ppcRegs.gpr[18] = stackTop - 8;
    EXPECT_EQ(call(routine, method, count), generalMark);
    EXPECT_EQ(general.calls, 1);
    EXPECT_EQ(general.r15, count);
    EXPECT_EQ(general.r18, stackTop - 8);
    EXPECT_EQ(eden.firstFreeSlot, before);
  }
}

// A full copying block of the running frame: a frame without a context
// gets one laid out beside the block as frameMakeHybrid lays it, and is
// marked hybrid holding it; a frame with one gets only the block.  The one
// copied value is taken from the stack.  More values, a bottom frame (its
// context takes its stack words) and a full eden are the general
// routine's, which gets everything as it came.
TEST_F(TAlloc, FullCopyingBlockAndItsFramesContext) {
  q32 routine = generate(trMakeFullCopyingBlock, "make full copying block");
  oop method = heap.array(fixtureOld, 1), compiled = heap.array(fixtureOld, 2);
  oop receiver = heap.array(fixtureOld, 3), value = heap.array(fixtureOld, 1);
  q32 fp = m.data + 0x3000, caller = m.data + 0x3100, nm = m.data + 0x3800, sp = m.data + 0x2F00;
  auto word = [](q32 a) -> q32 & { return *hostPtrTo<q32>(a); };
  auto layFrame = [&](q32 status, q32 callersCaller) {
    word(fp) = caller;
    word(caller) = callersCaller;
    word(fp - 4) = 0xBAD0;
    word(fp - 8) = nm;
    word(fp - 12) = receiver;
    nmAt(nm)->info = status << 24;
    nmAt(nm)->ms = compiled;
    word(sp) = value;
    ppcRegs.gpr[17] = fp;
    ppcRegs.gpr[18] = sp;
  };
  for (q32 status : {0u, nmStatusBlock})
    for (q32 count : {0u, 1u}) {
      SCOPED_TRACE("status " + std::to_string(status) + ", count " + std::to_string(count));
      layFrame(status, m.data + 0x3200);
      general = {};
      q32 start = eden.firstFreeSlot;
      oop block = call(routine, method, count);
      ASSERT_EQ(general.calls, 0);
      ASSERT_EQ(block, start + 36);
      EXPECT_EQ(eden.firstFreeSlot, start + 60);
      EXPECT_EQ(ppcRegs.gpr[18], sp + 4 * count) << "the value is taken";
      oop ctx = start;
      EXPECT_EQ(word(fp - 4), ctx);
      EXPECT_EQ(word(fp - 8), nm | 1) << "the frame is hybrid";
      oop tag = status ? hybridBlockContextTag : hybridMethodContextTag;
      oop expectedCtx = likeTheAllocator(tag, 24, hasPtrsBit, heap.nil);
      objSetSlotNoCheck(expectedCtx, 0, compiled);
      objSetSlotNoCheck(expectedCtx, 1, caller + 1);
      objSetSlotNoCheck(expectedCtx, 2, fp + 1);
      objSetSlotNoCheck(expectedCtx, 3, receiver);
      objSetSlotNoCheck(expectedCtx, 4, oopFromInt(0));
      EXPECT_TRUE(sameObject(ctx, expectedCtx));
      oop expectedBlock = likeTheAllocator(blockClass, 12, hasPtrsBit, heap.nil);
      objSetSlotNoCheck(expectedBlock, 0, method);
      objSetSlotNoCheck(expectedBlock, 1, ctx);
      objSetSlotNoCheck(expectedBlock, 2, count ? value : heap.nil);
      EXPECT_TRUE(sameObject(block, expectedBlock));
      // The frame has its context now: the next block shares it.
      word(sp) = value;
      ppcRegs.gpr[18] = sp;
      start = eden.firstFreeSlot;
      oop second = call(routine, method, 1);
      ASSERT_EQ(second, start);
      EXPECT_EQ(eden.firstFreeSlot, start + 24);
      EXPECT_EQ(objSlot(second, 1), ctx);
      EXPECT_EQ(objSlot(second, 2), value);
    }
  struct Case {
    const char *what;
    q32 count, callersCaller, room;
  } cases[] = {
      {"two values", 2, m.data + 0x3200, 1000},
      {"a bottom frame", 0, 0, 1000},
      {"eden full", 1, m.data + 0x3200, 56},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    layFrame(0, c.callersCaller);
    eden.warningThreshold = eden.firstFreeSlot + c.room;
    tranNoteEdenWarningThresholdChanged();
    general = {};
    q32 before = eden.firstFreeSlot;
    EXPECT_EQ(call(routine, method, c.count), generalMark);
    EXPECT_EQ(general.calls, 1);
    EXPECT_EQ(general.r15, c.count);
    EXPECT_EQ(general.r18, sp);
    EXPECT_EQ(eden.firstFreeSlot, before);
    EXPECT_EQ(word(fp - 8), nm) << "the frame is left as it was";
  }
}

// Allocations emitted into a translated primitive: fixed sizes, the Float
// and Double layouts, a size in a register; past the threshold the failure
// exit is taken.
TEST_F(TAlloc, EmittedAllocations) {
  static q32 failGlue = ppcGlueAdd(failureExit);
  generatingRuntimeRoutines = false;
  tPrimDef def = tpDefine(18, 1, 0, nullptr);
  struct Case {
    const char *what;
    q32 flags;
    int rsize, fixedSize;
    q32 r13;      // the size register's value
    oop cls;
    bool isFloat, isDouble;
    q32 expectedFlags;
  } cases[] = {
      {"Point-sized", hasPtrsBit, -1, 8, 0, heap.pointClass, false, false, 0x80080000},
      {"Float", 0, -1, -1, 0, floatClass, true, false, 0x08040000},
      {"Double", 0, -1, -1, 0, doubleClass, false, true, 0x08080000},
      {"bytes in a register", 0, 13, -1, 12, heap.byteArrayClass, false, false, 0x000C0000},
      {"pointers in a register", hasPtrsBit, 13, -1, 20, heap.arrayClass, false, false, 0x80140000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (bool pastThreshold : {false, true}) {
      q32 bytes = c.isFloat ? 4 : c.isDouble ? 8 : c.rsize >= 0 ? c.r13 : q32(c.fixedSize);
      eden.warningThreshold = eden.firstFreeSlot + 12 + bytes - (pastThreshold ? 4 : 0);
      q32 *fix = nullptr, *p = m.codeWords();
      if (c.isFloat || c.isDouble) {
        p = tAllocFloat(&def, &fix, c.isDouble, 14, p);
      } else {
        p = tAllocate(c.flags, c.rsize, c.fixedSize, 4, 16, 14, &def, &fix, p);
      }
      p = tGenReturn(p);
      tPatchBranch(fix, p);
      p = tGenJumpAbs(p, failGlue);
      pdFlushICache(m.codeWords(), p);
      ppcDropDecoded(m.code, m.code + PpcMachine::codeBytes);
      q32 start = eden.firstFreeSlot;
      general = {};
      ppcRegs.gpr[13] = c.r13;
      ppcRegs.gpr[14] = c.cls;
      ASSERT_EQ(m.runAt(m.code), 0);
      if (pastThreshold) {
        EXPECT_EQ(general.calls, 1);
        EXPECT_EQ(eden.firstFreeSlot, start);
        continue;
      }
      oop o = ppcRegs.gpr[14];
      ASSERT_EQ(o, start);
      EXPECT_EQ(ppcRegs.gpr[13], c.r13) << "the size register is restored";
      EXPECT_EQ(oteOf(o)->misc, c.expectedFlags);
      EXPECT_EQ(objClass(o), c.cls);
      EXPECT_EQ(oteOf(o)->ptr, start + 12);
      EXPECT_EQ(ppcRegs.gpr[26], start + 12) << "r26 holds the body";
      EXPECT_EQ(ppcRegs.gpr[16], start + 12 + bytes) << "the scratch register holds its end";
      EXPECT_EQ(eden.firstFreeSlot, start + 12 + bytes);
      // The emitted code leaves the body to its caller; fill it as the allocator would.
      memset(objBytePtr(o), 0, bytes);
      if (objHasPtrs(o))
        for (q32 i = 0; i < bytes / 4; i++) objSetSlotNoCheck(o, i, heap.nil);
      EXPECT_TRUE(heap.heapOk());
    }
  }
}

}  // namespace
