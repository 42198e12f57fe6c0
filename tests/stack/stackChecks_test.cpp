// The checkers of whole pages on frames of really translated methods: every
// suspended pc is a send's return point of its native method, so the pc
// checks (also with the bytecode map) pass, and a pc that is no such point
// fails them.
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "stack/contexts.h"
#include "stack/glue.h"
#include "stack/primCall.h"
#include "stack/stackChecks.h"
#include "stack/stackZone.h"
#include "support/assertReports.h"
#include "support/frameBuilder.h"
#include "support/testHeap.h"
#include "support/testZone.h"
#include "plat/lnxArena.h"
#include "tran/nmLookup.h"
#include "tran/nmPrims.h"
#include "tran/nmServices.h"
#include "tran/nmZone.h"
#include "tran/tMain.h"
#include "tran/tServices.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

class StackChecks : public SpaceObjFixture {
protected:
  FrameBuilder fb;
  oop compiledMethod = 0;
  nMethod *nm = nullptr;
  q32 afterFirstSend = 0;

  void SetUp() override {
    SpaceObjFixture::SetUp();
    ASSERT_TRUE(initGlue());
    setUpTestStackZone(4);
    // Unlinked sends call somewhere inside the zone; what the zone's start-up sets.
    for (int i = 0; i < sendTableSize; ++i) SendTable[i] = nmZone.bottom + 4 * q32(i);
    seStackLimit = {9, lowAddr(&stackLimit)};
    nMethodPrimitiveJumpSize = 8;
    // self foo. ^self foo
    oop bytes = heap.byteObj(fixtureOld, heap.byteArrayClass, 7);
    const q8 code[] = {0x10, 68, 112, 102, 68, 112, 101};
    std::copy(code, code + 7, objBytePtr(bytes));
    oop methodClass = heap.makeClass("CompiledMethod", heap.objectClass, fmtPointers | fmtIndexable | 2);
    compiledMethod = heap.ptrObj(fixtureOld, methodClass, 3);
    objSetSlotNoCheck(compiledMethod, 0, bytes);
    objSetSlotNoCheck(compiledMethod, 1, heap.objectClass);
    objSetSlotNoCheck(compiledMethod, 2, heap.string(fixtureOld, "foo"));
    q32 answer = nmTranslate(compiledMethod, 0, nullptr);
    ASSERT_GT(answer, 4u);
    nm = nmAt(answer);
    afterFirstSend = nmAddr(nm) + q32(mapVToNPC(compiledMethod, 3));
    ASSERT_GT(mapVToNPC(compiledMethod, 3), 15);
    fb.start(stackAlloc(false));
  }
  void TearDown() override {
    stackReInit();
    SpaceObjFixture::TearDown();
  }

  // A frame of the method suspended in its first send: its return pc in
  // the frame above, or the page's continuation word while it is on top.
  q32 callFoo(int receiver) {
    q32 fp = fb.pushFrame(nm, oopFromInt(receiver), {}, {});
    if (!frameIsRoot(frameCaller(fp))) *frameWord(fp, 4) = afterFirstSend;
    *frameWord(fb.page->sp, 0) = afterFirstSend;
    return fp;
  }
  // Three frames, the bottom one hybrid, and the top one moved to a second
  // page whose root sender is the context of its caller, made hybrid.
  void layChain() {
    EXPECT_NE(frameMakeHybrid(callFoo(1), false), nonOop);
    callFoo(2);
    EXPECT_TRUE(relocateDownTo(callFoo(3), false, false));
  }
};

TEST_F(StackChecks, FramesOfTranslatedMethodsPassEveryCheck) {
  layChain();
  EXPECT_EQ(allocatedStackCount(), 2);
  EXPECT_TRUE(frameIsHybrid(stackAt(allocatedStacks.previous)->fp)) << "the relocation made the caller hybrid";
  EXPECT_TRUE(stackPCsOK(stackAt(currentStack), true));
  EXPECT_TRUE(allPCsOK(false));
  EXPECT_TRUE(allPCsOK(true)) << "every pc maps back to a bytecode pc";
  EXPECT_TRUE(allHybridsOK());
  EXPECT_TRUE(stacksOK());
}

TEST_F(StackChecks, APcThatIsNoReturnPointFailsThePcChecks) {
  struct Case {
    std::string what;
    int frame;   // 0: the page's continuation word; 1: the return pc in the top frame
    int offset;  // from the return point of the first send
  };
  for (const Case &c : std::vector<Case>{{"a continuation inside the send's code", 0, -4},
                                         {"a return pc inside the send's code", 1, -8},
                                         {"a return pc in the native method's header", 1, -int(afterFirstSend - nmAddr(nm)) + 8},
                                         {"a continuation outside native code", 0, -int(afterFirstSend) + 0x1000}}) {
    SCOPED_TRACE(c.what);
    layChain();
    stackS *first = stackAt(allocatedStacks.previous);
    q32 *word = c.frame == 0 ? frameWord(first->sp, 0) : frameWord(first->fp, 4);
    *word = afterFirstSend + q32(c.offset);
    {
      ExpectAssertReports reports;
      EXPECT_FALSE(stackPCsOK(first, false));
      EXPECT_FALSE(allPCsOK(false));
      EXPECT_FALSE(stacksOK());
    }
    *word = afterFirstSend;
    EXPECT_TRUE(stacksOK()) << "the pc put back";
    stackReInit();
    fb.start(stackAlloc(false));
  }
}

}  // namespace

namespace {

// The reference check of the stacks passes sound frames and reports each
// word with the tag bits 10, below new space or into the stack zone.
TEST_F(StackChecks, CheckStacksReportsWordsThatCanBeNoOop) {
  q32 fp = callFoo(1);
  checkStacks();  // a sound frame: nothing reported
  struct Case {
    const char *what;
    oop receiver;
  } cases[] = {
      {"below new space", oop(newSpaceLowerBound - 16)},
      {"into the stack zone", oop(fp & ~q32(3))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    *frameWord(fp, -12) = c.receiver;
    ExpectAssertReports reports;
    checkStacks();
    EXPECT_EQ(reports.count(), 1);
  }
  *frameWord(fp, -12) = oopFromInt(1);
  // The enumeration passes objects only; a word with the tag bits 10 is
  // reported when the test is called on it.
  ExpectAssertReports reports;
  nulltest(oop(heap.nil | 2));
  nulltest(heap.nil);
  nulltest(oopFromInt(5));
  EXPECT_EQ(reports.count(), 1);
}

// Flushing every native method leaves the running activation a context
// resumed on a page of its own, and the zone empty.
TEST_F(StackChecks, FlushNMethodsEmptiesTheZoneAndKeepsTheActivation) {
  callFoo(7);
  int savedTemp1 = temp1RegisteredOopX;
  temp1RegisteredOopX = allocSysOopSlot();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(flushNMethods());
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(said, "Flushing nMethods...\n");
  stackS *top = stackAt(currentStack);
  ASSERT_FALSE(frameIsRoot(top->fp));
  EXPECT_EQ(frameReceiver(top->fp), oopFromInt(7));
  nMethod *again = frameNMethod(top->fp);
  EXPECT_EQ(again->ms, compiledMethod);
  EXPECT_EQ(nmZone.free - nmZone.bottom, nmUsedSize(again)) << "only the resumed method's code is in the zone";
  temp1RegisteredOopX = savedTemp1;
}


// Every object's class word, in perm and old space (what the kernel and the
// fixture made).
std::vector<std::pair<oop, oop>> classWords() {
  writeBackOldSpace();
  std::vector<std::pair<oop, oop>> words;
  auto collect = [&](const oldSpaceSegment &seg) {
    for (oop o = seg.firstFreeOtEntry + 12; o <= seg.firstOtEntry; o += 12) words.push_back({o, oteOf(o)->classOop});
  };
  collect(permSpace);
  for (q32 s = oldSpaceSegs.firstSeg; s; s = segAt(s)->nextSeg) collect(*segAt(s));
  return words;
}

std::vector<oop> registrySlots() {
  std::vector<oop> slots;
  for (oopInt i = 0, n = sysOopRegistrySlots(); i < n; ++i) slots.push_back(sysOop(int(i)));
  return slots;
}

// Flushing the code of a method that is running (a frame on the stack):
// the frame becomes a context that resumes, and the registry and every
// object's class word are what they were (the suspended context once went
// into the registry through its body address, over another object's class
// word).
TEST_F(StackChecks, FlushingARunningMethodsCodeKeepsTheRegistryAndEveryClass) {
  initNMethodPrims();
  int savedTemp1 = temp1RegisteredOopX;
  temp1RegisteredOopX = allocSysOopSlot();
  callFoo(7);
  std::vector<oop> registry = registrySlots();
  std::vector<std::pair<oop, oop>> classes = classWords();
  PrimOutcome out = callPrimitive(526, compiledMethod, {});
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(out.answer, compiledMethod);
  EXPECT_EQ(vToNMethod(compiledMethod, 0), 0u) << "the method's code is gone";
  EXPECT_EQ(registrySlots(), registry);
  EXPECT_EQ(classWords(), classes);
  stackS *top = stackAt(currentStack);
  ASSERT_FALSE(frameIsRoot(top->fp)) << "the activation was resumed";
  EXPECT_EQ(frameReceiver(top->fp), oopFromInt(7));
  temp1RegisteredOopX = savedTemp1;
}

}  // namespace
