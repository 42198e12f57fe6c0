// Block evaluation and perform, called through the real primitive glue as
// a primitive method's prologue calls it: on success the target's glue
// entry runs with the receiver and the last two arguments in r14-r16 and
// the primitive's return pc on top (the first arguments below it); on
// failure the method's fallback code runs with the error in r10.
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "stack/glue.h"
#include "stack/perform.h"
#include "stack/primCall.h"
#include "stack/stackZone.h"
#include "mman/mmNewSpace.h"
#include "support/frameBuilder.h"
#include "support/runtimeSends.h"
#include "support/testHeap.h"
#include "support/testZone.h"
#include "tran/nmPrimTable.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

q32 &word(q32 a) { return *hostPtrTo<q32>(a); }

constexpr int succeeded = 9, failed = 7;

class Evaluation : public RuntimePage {
protected:
  q32 callerSp = 0, returnPc = 0, failAddr = 0;

  void SetUp() override {
    RuntimePage::SetUp();
    page->fp = page->sp - 16;
    callerSp = page->fp - 64;
    returnPc = nmAddr(nMethodAlloc(64)) + 32;
    failAddr = stopper(failed);
    initEvaluationPrimitives();
    sends.setRegistry(arrayClassX, heap.arrayClass);
  }

  // A closure whose block method takes [numArgs] and has a native method.
  oop block(int numArgs) {
    oop m = heap.array(fixtureOld, 2);
    objSetSlotNoCheck(m, 0, oopFromInt(oopInt(q32(numArgs) << 2 | 0x20)));
    sends.nativeMethod(m, heap.nil, numArgs, true);
    oop closure = heap.ptrObj(fixtureOld, heap.blockClosureClass, 3);
    objSetSlotNoCheck(closure, 0, m);
    return closure;
  }
  oop arrayOf(const std::vector<oop> &elements) {
    oop a = heap.array(fixtureOld, q32(elements.size()));
    for (q32 i = 0; i < elements.size(); i++) objSetSlotNoCheck(a, i, elements[i]);
    return a;
  }
  static oop arg(int k) { return oopFromInt(100 + k); }

  // Calls primitive [number] through its glue as a method's prologue does:
  // the receiver and the first n - 2 arguments pushed by the send, the
  // last two in r15 and r16, r9 the send's return pc.
  void callPrimitive(q32 number, oop receiver, const std::vector<oop> &args) {
    runPrimitiveGlue(PrimGlueTable[std::min(args.size(), size_t(4))], getPrimEntry(number)->proc, receiver, args,
                     callerSp, returnPc, failAddr);
  }

  // The target's view: r14, the first [regs] of r15 and r16, and the
  // [pushed] words the send left below the return pc (deepest first),
  // which must sit on the caller's stack.
  void expectSend(const std::string &what, oop receiver, oop r15, oop r16, const std::vector<oop> &pushed,
                  int regs = 2) {
    ASSERT_EQ(ppcRegs.gpr[3], q32(succeeded)) << what;
    EXPECT_EQ(ppcRegs.gpr[14], receiver) << what;
    if (regs >= 1) { EXPECT_EQ(ppcRegs.gpr[15], r15) << what; }
    if (regs >= 2) { EXPECT_EQ(ppcRegs.gpr[16], r16) << what; }
    q32 sp = ppcRegs.gpr[18];
    EXPECT_EQ(word(sp), returnPc) << what;
    EXPECT_EQ(sp + 4 + 4 * q32(pushed.size()), callerSp) << what;
    for (size_t i = 0; i < pushed.size(); i++) EXPECT_EQ(word(callerSp - 4 * q32(i + 1)), pushed[i]) << what << " pushed " << i;
  }
  void expectFailure(const std::string &what, int entry) {
    ASSERT_EQ(ppcRegs.gpr[3], q32(failed)) << what;
    EXPECT_EQ(ppcRegs.gpr[10], primErrorEntry(entry)) << what;
  }
};

}  // namespace

// Blocks of 0 to 3 arguments in registers and 0, 1, 2 and 5 in an Array:
// the block runs with its closure and arguments laid out as a send from
// the primitive's caller.
TEST_F(Evaluation, BlocksRunWithTheirArguments) {
  for (int n : {0, 1, 2, 3, 5}) {
    oop closure = block(n);
    std::vector<oop> args;
    for (int k = 1; k <= n; k++) args.push_back(arg(k));
    std::vector<oop> pushed = {closure};
    for (int k = 1; k <= n - 2; k++) pushed.push_back(arg(k));
    if (n <= 2) pushed.clear();
    oop r15 = n >= 2 ? arg(n - 1) : n == 1 ? arg(1) : 0, r16 = n >= 2 ? arg(n) : 0;
    std::string what = std::to_string(n) + " arguments";
    if (n <= 3) {
      callPrimitive(501 + q32(n), closure, args);
      expectSend(what, closure, r15, r16, pushed, n);
    }
    callPrimitive(500, closure, {arrayOf(args)});
    expectSend(what + " in an Array", closure, r15, r16, pushed);
  }
}

TEST_F(Evaluation, BlockValueFailures) {
  oop notABlock = heap.ptrObj(fixtureOld, heap.objectClass, 3);
  objSetSlotNoCheck(notABlock, 0, sends.method(0));
  // Pointer objects of any kind arrive as receivers: slot 0 an immediate,
  // or an object of two slots that is no method.
  oop immediateFirst = heap.ptrObj(fixtureOld, heap.objectClass, 1);
  objSetSlotNoCheck(immediateFirst, 0, oopFromInt(3));
  oop point = heap.ptrObj(fixtureOld, heap.objectClass, 2);
  objSetSlotNoCheck(point, 0, oopFromInt(3));
  objSetSlotNoCheck(point, 1, oopFromInt(4));
  oop pointFirst = heap.ptrObj(fixtureOld, heap.objectClass, 1);
  objSetSlotNoCheck(pointFirst, 0, point);
  struct Case {
    const char *name;
    q32 primitive;
    oop receiver;
    std::vector<oop> args;
    int entry;
  };
  std::vector<Case> cases = {
      {"one-argument block, no argument", 501, block(1), {}, primErrWrongArgCount},
      {"Array of the wrong size", 500, block(1), {arrayOf({})}, primErrWrongArgCount},
      {"argument not an Array", 500, block(1), {heap.nil}, primErrBadArgument},
      {"method not a block method", 501, notABlock, {}, primErrBadReceiver},
      {"receiver an immediate", 502, oopFromInt(3), {heap.nil}, primErrBadReceiver},
      {"slot 0 an immediate, in an Array", 500, immediateFirst, {arrayOf({})}, primErrBadReceiver},
      {"slot 0 an immediate, three arguments", 504, immediateFirst, {arg(1), arg(2), arg(3)}, primErrBadReceiver},
      {"receiver a Point", 500, point, {arrayOf({})}, primErrBadReceiver},
      {"slot 0 a Point", 504, pointFirst, {arg(1), arg(2), arg(3)}, primErrBadReceiver},
      {"receiver a method", 500, sends.method(0), {arrayOf({})}, primErrBadReceiver},
  };
  for (const Case &c : cases) {
    callPrimitive(c.primitive, c.receiver, c.args);
    expectFailure(c.name, c.entry);
  }
}

// perform: with the arguments in registers and in an Array: the performed
// method runs with the primitive's receiver, the selector and any pushed
// primitive arguments gone.
TEST_F(Evaluation, PerformSendsTheSelector) {
  for (int n : {0, 1, 2, 5}) {
    oop selector = sends.sel(("sel" + std::to_string(n)).c_str());
    oop receiver = heap.ptrObj(fixtureOld, sends.classHandling(selector, n), 0);
    std::vector<oop> args;
    for (int k = 1; k <= n; k++) args.push_back(arg(k));
    std::vector<oop> pushed;
    if (n > 2) {
      pushed.push_back(receiver);
      for (int k = 1; k <= n - 2; k++) pushed.push_back(arg(k));
    }
    oop r15 = n >= 2 ? arg(n - 1) : n == 1 ? arg(1) : 0, r16 = n >= 2 ? arg(n) : 0;
    std::string what = std::to_string(n) + " arguments";
    if (n <= 2) {
      std::vector<oop> primArgs = {selector};
      primArgs.insert(primArgs.end(), args.begin(), args.end());
      callPrimitive(511 + q32(n), receiver, primArgs);
      expectSend(what, receiver, r15, r16, pushed, n);
    }
    callPrimitive(510, receiver, {selector, arrayOf(args)});
    expectSend(what + " in an Array", receiver, r15, r16, pushed);
    oop performer = heap.ptrObj(fixtureOld, heap.objectClass, 0);
    callPrimitive(184, performer, {receiver, selector, arrayOf(args)});
    expectSend(what + ", mirror", receiver, r15, r16, pushed);
  }
}

TEST_F(Evaluation, PerformFailures) {
  oop selector = sends.sel("two:args:");
  oop cls = sends.classHandling(selector, 2);
  oop receiver = heap.ptrObj(fixtureOld, cls, 0);
  oop unrelated = heap.makeClass("Other", heap.objectClass, fmtPointers);
  struct Case {
    const char *name;
    q32 primitive;
    std::vector<oop> args;
    int entry;
  };
  std::vector<Case> cases = {
      {"too few arguments", 512, {selector, arg(1)}, primErrWrongArgCount},
      {"Array of the wrong size", 510, {selector, arrayOf({arg(1)})}, primErrWrongArgCount},
      {"argument not an Array", 510, {selector, heap.nil}, primErrBadArgument},
      {"lookup class not above the receiver's", 515, {selector, arrayOf({arg(1), arg(2)}), unrelated}, primErrBadArgument},
  };
  for (const Case &c : cases) {
    callPrimitive(c.primitive, receiver, c.args);
    expectFailure(c.name, c.entry);
  }
}

// A performed selector that is not understood sends doesNotUnderstand: with
// it and the performed arguments; a lookup above a class whose superclass
// is nil makes no lookup, and a three-slot Message records that class.
TEST_F(Evaluation, NotUnderstoodPerformsSendDoesNotUnderstand) {
  oop dnu = sends.sel("doesNotUnderstand:"), missing = sends.sel("missing");
  sends.setRegistry(doesNotUnderstandSelectorX, dnu);
  sends.setRegistry(messageClassX, heap.makeClass("Message", heap.objectClass, fmtPointers | 3));
  oop receiver = heap.ptrObj(fixtureOld, sends.classHandling(dnu, 1), 0);
  oop cls = objClass(receiver);
  struct Case {
    const char *name;
    q32 primitive;
    std::vector<oop> primArgs;
    std::vector<oop> performed;
    oop mclass;
  };
  std::vector<Case> cases = {
      {"perform0", 511, {missing}, {}, heap.nil},
      {"perform2", 513, {missing, arg(1), arg(2)}, {arg(1), arg(2)}, heap.nil},
      {"Array of three", 510, {missing, arrayOf({arg(1), arg(2), arg(3)})}, {arg(1), arg(2), arg(3)}, heap.nil},
      {"above the receiver's class", 515, {missing, arrayOf({arg(1)}), cls}, {arg(1)}, cls},
      {"above the root class", 515, {missing, arrayOf({}), heap.objectClass}, {}, heap.objectClass},
  };
  ASSERT_EQ(objSlot(heap.objectClass, 0), heap.nil);
  for (const Case &c : cases) {
    callPrimitive(c.primitive, receiver, c.primArgs);
    ASSERT_EQ(ppcRegs.gpr[3], q32(succeeded)) << c.name;
    EXPECT_EQ(ppcRegs.gpr[14], receiver) << c.name;
    oop message = ppcRegs.gpr[15];
    EXPECT_EQ(objSlot(message, 0), missing) << c.name;
    oop args = objSlot(message, 1);
    ASSERT_EQ(objOopDataSlots(args), c.performed.size()) << c.name;
    for (q32 i = 0; i < c.performed.size(); i++) EXPECT_EQ(objSlot(args, i), c.performed[i]) << c.name;
    EXPECT_EQ(objSlot(message, 2), c.mclass) << c.name;
    EXPECT_EQ(ppcRegs.gpr[18] + 4, callerSp) << c.name << ": the pushed words are gone";
    EXPECT_EQ(word(ppcRegs.gpr[18]), returnPc) << c.name;
  }
}

// A compiled method runs on a receiver of its class or a subclass, without
// a lookup; any other receiver fails the primitive with entry 5.
TEST_F(Evaluation, ExecutedMethodsCheckTheReceiversClass) {
  oop selector = sends.sel("exec:");
  oop methodClass = heap.makeClass("M", heap.objectClass, fmtPointers);
  oop subclass = heap.makeClass("S", methodClass, fmtPointers);
  oop method = heap.array(fixtureOld, 2);
  objSetSlotNoCheck(method, 0, oopFromInt(1 << 2));
  objSetSlotNoCheck(method, 1, methodClass);
  sends.nativeMethod(method, selector, 1);
  oop instance = heap.ptrObj(fixtureOld, subclass, 0);
  callPrimitive(523, method, {instance, arrayOf({arg(1)})});
  expectSend("subclass instance", instance, arg(1), 0, {});
  callPrimitive(523, method, {oopFromInt(4), arrayOf({arg(1)})});
  expectFailure("SmallInteger", primErrInappropriate);
}

TEST_F(Evaluation, BuildingASendOfTheWrongCountChangesNothing) {
  oop selector = sends.sel("one:");
  oop receiver = heap.ptrObj(fixtureOld, sends.classHandling(selector, 1), 0);
  word(callerSp - 4) = returnPc;
  page->sp = callerSp - 4;
  oop two[2] = {arg(1), arg(2)};
  EXPECT_EQ(buildSendWithArgs(receiver, selector, two, 2), 0);
  EXPECT_EQ(buildSendWithArgs(receiver, sends.sel("other"), two, 1), 0);
  EXPECT_EQ(page->sp, callerSp - 4);
  ASSERT_EQ(buildSendWithArgs(receiver, selector, two, 1), 1);
  EXPECT_EQ(word(page->sp), receiver);
  EXPECT_EQ(word(page->sp + 4), arg(1));
  EXPECT_EQ(word(page->sp + 8), 0u);
  EXPECT_EQ(word(page->sp + 16), returnPc);
}

// perform: #perform:withArguments: withArguments: {#foo. {5}} performs the
// running perform method itself.  With a scavenge pending it commits with
// restart and serves it; the scavenge moves the argument Arrays, and the
// perform goes on with what it reads back from its frame: the target runs
// with the moved Array, the committed frame gone.
TEST_F(Evaluation, ARecursivePerformServesRequestsAndReadsItsArgumentsBack) {
  ScavengerOn scavenger(heap);
  oop performSelector = sends.sel("perform:withArguments:"), foo = sends.sel("foo");
  oop performMethod = sends.method(2);
  oop cls = sends.classWith(heap.objectClass, {{performSelector, performMethod}});
  PrimMethodPoints p = sends.primitiveMethod(performMethod, performSelector, 2, 0);
  oop receiver = heap.ptrObj(fixtureOld, cls, 0);
  stackReInit();
  page = stackAlloc(false);
  FrameBuilder fb;
  fb.start(page);
  q32 callerFp = fb.pushFrame(testNMethod(heap.array(fixtureOld, 2), 0, 4), receiver, {}, {heap.nil});
  callerSp = page->sp + 4;
  oop inner = allocInNewSpace(heap.arrayClass, 4, hasPtrsBit, heap.nil);
  oop outer = allocInNewSpace(heap.arrayClass, 8, hasPtrsBit, heap.nil);
  ASSERT_TRUE(inner != nonOop && outer != nonOop);
  objSetSlotNoCheck(inner, 0, arg(5));
  objSetSlotNoCheck(outer, 0, foo);
  objSetSlotNoCheck(outer, 1, inner);
  failAddr = p.failAddr;
  q32 scavenges = numScavenges;
  setRequest(ScavengeRequest);
  callPrimitive(510, receiver, {performSelector, outer});
  EXPECT_EQ(numScavenges, scavenges + 1);
  oop moved = ppcRegs.gpr[16];
  expectSend("recursive perform", receiver, foo, moved, {});
  EXPECT_NE(moved, inner);
  EXPECT_EQ(objSlot(moved, 0), arg(5));
  EXPECT_EQ(ppcRegs.gpr[17], callerFp) << "the caller's frame is the top frame again";
}
