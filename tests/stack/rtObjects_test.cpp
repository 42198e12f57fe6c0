// The run-time routines that make blocks, Arrays and contexts for native
// code, on a real page with a frame: what they answer, the values they take
// from above the continuation word, where the objects land when new space is
// full; and the routines that send a message instead of answering, run
// through their stubs on the processor.
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "stack/glue.h"
#include "stack/rtRoutines.h"
#include "stack/stackZone.h"
#include "support/frameBuilder.h"
#include "support/runtimeSends.h"
#include "support/testHeap.h"
#include "support/testZone.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

q32 &word(q32 a) { return *hostPtrTo<q32>(a); }

class RuntimeObjects : public RuntimePage {
protected:
  FrameBuilder frames;
  q32 fp = 0, returnPc = 0;
  oop blockClass = 0, blockMethod = 0;

  void SetUp() override {
    RuntimePage::SetUp();
    frames.start(page);
    blockClass = heap.makeClass("BlockClosure", heap.objectClass, fmtPointers | 3);
    sends.setRegistry(blockClosureClassX, blockClass);
    blockMethod = heap.array(fixtureOld, 2);
    fp = frames.pushFrame(testNMethod(heap.array(fixtureOld, 2), 1, 8), oopFromInt(5), {oopFromInt(6)}, {heap.nil});
    returnPc = nmAddr(nMethodAlloc(64)) + 32;
    spval = nullptr;
  }

  // Pushes [values] between the frame and its continuation word, the first
  // deepest, as native code leaves them before a call.
  void pushValues(const std::vector<oop> &values) {
    q32 continuation = word(page->sp);
    for (oop v : values) {
      word(page->sp) = v;
      page->sp -= 4;
    }
    word(page->sp) = continuation;
  }

  // Runs stub [id] from returnPc; the page's pointers are put back
  // afterwards for the next run.
  void runStub(GlueId id, std::vector<std::pair<int, q32>> registers) {
    q32 sp = page->sp;
    runGlue(id, returnPc, std::move(registers));
    page->sp = sp;
    page->fp = fp;
  }

  // Makes eden and past space refuse every allocation until the test ends.
  void fillNewSpace() {
    eden.warningThreshold = eden.boundary = eden.firstFreeSlot;
    pastSpace.boundary = pastSpace.firstFreeSlot;
  }
};

}  // namespace

// Each block routine: the closure's three slots, and the stack without the
// values it took (the continuation word where the first value was).
TEST_F(RuntimeObjects, BlocksTakeTheirCopiedValuesFromTheStack) {
  oop anArray = heap.array(fixtureOld, 1);
  enum Kind { full, fullCopying, copying, copying1 };
  struct Case {
    const char *name;
    Kind kind;
    std::vector<oop> values;
    bool hasOuter;
  };
  std::vector<Case> cases = {
      {"full", full, {}, true},
      {"full copying, none", fullCopying, {}, true},
      {"full copying, one Array", fullCopying, {anArray}, true},
      {"full copying, three", fullCopying, {oopFromInt(1), anArray, heap.nil}, true},
      {"copying, two", copying, {oopFromInt(1), oopFromInt(2)}, false},
      {"copying, one in a register", copying1, {heap.nil}, false},
  };
  oop context = 0;
  for (const Case &c : cases) {
    q32 sp = page->sp, continuation = word(sp);
    q32 n = q32(c.values.size());
    oop block = 0;
    switch (c.kind) {
    case full: block = CrtMakeFullBlock(blockMethod); break;
    case fullCopying: pushValues(c.values), block = CrtMakeFullCopyingBlock(blockMethod, n); break;
    case copying: pushValues(c.values), block = CrtMakeCopyingBlock(blockMethod, n); break;
    case copying1: block = CrtMakeCopyingBlock1(blockMethod, c.values[0]); break;
    }
    ASSERT_EQ(objClass(block), blockClass) << c.name;
    EXPECT_EQ(objSlot(block, 0), blockMethod) << c.name;
    if (c.hasOuter) {
      ASSERT_TRUE(frameIsHybrid(fp)) << c.name;
      if (!context) context = frameContext(fp);
      EXPECT_EQ(objSlot(block, 1), context) << c.name << ": one context per activation";
    } else {
      EXPECT_EQ(objSlot(block, 1), heap.nil) << c.name;
    }
    oop copied = objSlot(block, 2);
    if (n == 0) { EXPECT_EQ(copied, heap.nil) << c.name; }
    if (n == 1) { EXPECT_EQ(copied, c.values[0]) << c.name; }
    if (n >= 2) {
      ASSERT_EQ(objClass(copied), heap.arrayClass) << c.name;
      ASSERT_EQ(objOopDataSlots(copied), n) << c.name;
      for (q32 i = 0; i < n; i++) EXPECT_EQ(objSlot(copied, i), c.values[i]) << c.name << " value " << i;
    }
    EXPECT_EQ(page->sp, sp) << c.name;
    EXPECT_EQ(word(page->sp), continuation) << c.name;
  }
}

// Brace Arrays hold the stack values in push order; created Arrays are all
// nil, long ones (2016 bytes and more) included.
TEST_F(RuntimeObjects, ArraysHoldTheStackValuesOrNil) {
  struct Case {
    const char *name;
    bool cons;
    std::vector<oop> values;  // cons: the stack values
    q32 quanta;               // create: the byte size asked for
  };
  std::vector<Case> cases = {
      {"cons, none", true, {}, 0},
      {"cons, three", true, {oopFromInt(1), heap.trueObj, oopFromInt(3)}, 0},
      {"create, one", false, {}, 4},
      {"create, none", false, {}, 0},
      {"create, long", false, {}, 4 * 600},
  };
  for (const Case &c : cases) {
    q32 sp = page->sp;
    oop array;
    if (c.cons) {
      pushValues(c.values);
      array = CrtConsArray(q32(c.values.size()));
    } else {
      array = CrtCreateArray(c.quanta);
    }
    q32 n = c.cons ? q32(c.values.size()) : c.quanta / 4;
    ASSERT_EQ(objClass(array), heap.arrayClass) << c.name;
    ASSERT_EQ(objByteDataSize(array), 4 * n) << c.name;
    for (q32 i = 0; i < n; i++) EXPECT_EQ(objSlot(array, i), c.cons ? c.values[i] : heap.nil) << c.name << " " << i;
    EXPECT_EQ(page->sp, sp) << c.name;
  }
}

// With eden and past space full the objects come from old space, and an
// old object holding a new one is remembered; immediates never are.
TEST_F(RuntimeObjects, WithNewSpaceFullObjectsComeFromOldSpaceAndAreRemembered) {
  oop young = heap.array(fixtureNew, 1);
  ASSERT_TRUE(objIsNew(young));
  fillNewSpace();

  oop array = CrtCreateArray(4);
  EXPECT_TRUE(objIsOld(array));
  ASSERT_EQ(objByteDataSize(array), 4u);
  EXPECT_EQ(objSlot(array, 0), heap.nil);

  struct Case {
    const char *name;
    std::vector<oop> values;
    bool remembered;  // the object holding them
  };
  std::vector<Case> cases = {
      {"immediates", {oopFromInt(1), oopFromInt(2)}, false},
      {"a new object", {oopFromInt(1), young}, true},
  };
  for (const Case &c : cases) {
    pushValues(c.values);
    oop block = CrtMakeCopyingBlock(blockMethod, q32(c.values.size()));
    oop copied = objSlot(block, 2);
    EXPECT_TRUE(objIsOld(block) && objIsOld(copied)) << c.name;
    EXPECT_EQ(objInRt(copied), c.remembered) << c.name;
    oop single = CrtMakeCopyingBlock1(blockMethod, c.values.back());
    EXPECT_EQ(objInRt(single), c.remembered) << c.name << ", one value";
  }
}

TEST_F(RuntimeObjects, ThisContextIsOneContextPerActivation) {
  oop first = CLoadThisContext();
  EXPECT_TRUE(frameIsHybrid(fp));
  EXPECT_EQ(CLoadThisContext(), first);
  runStub(glue_rtLoadThisContext, {});
  EXPECT_EQ(ppcRegs.gpr[14], first);
}

// The three routines that send instead of answering: the handler runs
// with the receiver and arguments in r14-r16 and returns to the
// continuation (moved back to the retry point for a condition).
TEST_F(RuntimeObjects, SendingRoutinesRunTheirHandler) {
  oop mustBeBoolean = sends.sel("mustBeBoolean"), attempt = sends.sel("attemptToAssign:withIndex:");
  oop badBytecode = sends.sel("badBytecodeAt:");
  sends.setRegistry(mustBeBooleanSelectorX, mustBeBoolean);
  sends.setRegistry(attemptToAssignSelectorX, attempt);
  sends.setRegistry(badBytecodeSelectorX, badBytecode);
  oop condition = heap.ptrObj(fixtureOld, sends.classHandling(mustBeBoolean, 0), 0);
  oop immutable = heap.ptrObj(fixtureOld, sends.classHandling(attempt, 2), 1);
  oop compiledMethod = heap.ptrObj(fixtureOld, sends.classHandling(badBytecode, 1), 2);
  frameNMethod(fp)->ms = compiledMethod;
  oop value = oopFromInt(42);
  struct Case {
    const char *name;
    GlueId stub;
    std::vector<std::pair<int, q32>> registers;
    std::vector<q32> expected;  // r14, r15, r16 in the handler
    q32 retryOffset;
  };
  std::vector<Case> cases = {
      {"not Boolean", glue_rtNotBoolean, {{14, condition}, {13, 12}}, {condition}, 12},
      {"not true", glue_rtNotBooleanTrue, {{14, condition - heap.trueObj}, {13, 8}}, {condition}, 8},
      {"not false", glue_rtNotBooleanFalse, {{14, condition - heap.falseObj}, {13, 4}}, {condition}, 4},
      {"immutable", glue_rtAttemptToAssign, {{15, immutable}, {14, value}, {13, 0}}, {immutable, value, oopFromInt(1)}, 0},
      {"bad bytecode", glue_rtBadBytecode, {{14, 17}}, {compiledMethod, oopFromInt(17)}, 0},
  };
  for (const Case &c : cases) {
    q32 sp = page->sp;
    runStub(c.stub, c.registers);
    ASSERT_EQ(ppcRegs.gpr[3], 9u) << c.name;
    for (size_t i = 0; i < c.expected.size(); i++) EXPECT_EQ(ppcRegs.gpr[14 + i], c.expected[i]) << c.name << " r" << 14 + i;
    EXPECT_EQ(ppcRegs.gpr[18], sp) << c.name;
    EXPECT_EQ(word(ppcRegs.gpr[18]), returnPc - c.retryOffset) << c.name;
  }
}

// A receiver that does not understand the condition or assignment selector
// gets doesNotUnderstand: with that selector and the arguments.
TEST_F(RuntimeObjects, NotUnderstoodRuntimeSendsBecomeDoesNotUnderstand) {
  oop mustBeBoolean = sends.sel("mustBeBoolean"), attempt = sends.sel("attemptToAssign:withIndex:");
  oop dnu = sends.sel("doesNotUnderstand:");
  sends.setRegistry(mustBeBooleanSelectorX, mustBeBoolean);
  sends.setRegistry(attemptToAssignSelectorX, attempt);
  sends.setRegistry(doesNotUnderstandSelectorX, dnu);
  sends.setRegistry(messageClassX, heap.makeClass("Message", heap.objectClass, fmtPointers | 2));
  oop receiver = heap.ptrObj(fixtureOld, sends.classHandling(dnu, 1), 1);
  struct Case {
    const char *name;
    GlueId stub;
    std::vector<std::pair<int, q32>> registers;
    oop selector;
    std::vector<oop> arguments;
  };
  std::vector<Case> cases = {
      {"not Boolean", glue_rtNotBoolean, {{14, receiver}, {13, 0}}, mustBeBoolean, {}},
      {"immutable", glue_rtAttemptToAssign, {{15, receiver}, {14, heap.nil}, {13, 2}}, attempt, {heap.nil, oopFromInt(3)}},
  };
  for (const Case &c : cases) {
    runStub(c.stub, c.registers);
    ASSERT_EQ(ppcRegs.gpr[3], 9u) << c.name;
    EXPECT_EQ(ppcRegs.gpr[14], receiver) << c.name;
    oop message = ppcRegs.gpr[15];
    EXPECT_EQ(objSlot(message, 0), c.selector) << c.name;
    oop args = objSlot(message, 1);
    ASSERT_EQ(objOopDataSlots(args), c.arguments.size()) << c.name;
    for (size_t i = 0; i < c.arguments.size(); i++) EXPECT_EQ(objSlot(args, q32(i)), c.arguments[i]) << c.name;
    EXPECT_EQ(word(ppcRegs.gpr[18]), returnPc) << c.name;
  }
}

// Without a badBytecodeAt: selector, or with one the method does not
// understand, a bad bytecode ends the engine (the report goes to standard
// output; the exit status is the fatal one).  The child works in a scratch
// directory, since the first case dumps the stacks to "stack.txt".
TEST_F(RuntimeObjects, UnhandledBadBytecodesAreFatal) {
  char dir[] = "/tmp/rtObjectsXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  auto badBytecodeIn = [&] {
    if (chdir(dir) != 0) exit(3);
    runStub(glue_rtBadBytecode, {{14, 5}});
  };
  for (oop selector : {heap.nil, sends.sel("badBytecodeAt:")}) {
    sends.setRegistry(badBytecodeSelectorX, selector);
    EXPECT_EXIT(badBytecodeIn(), testing::ExitedWithCode(1), "");
  }
  remove((std::string(dir) + "/stack.txt").c_str());
  rmdir(dir);
}
