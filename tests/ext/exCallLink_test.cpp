// Primitive 395 of a method whose function is not linked, called through
// the real variable-argument glue from a primitive method's prologue: the
// method object is sent the unlinked-call selector with the receiver and an
// Array of the arguments, the primitive's activation and the caller's
// pushed words gone, so that the image's answer is the answer of the send.
// Then the user-primitive methods of 394 and 375, through the same glue:
// their functions get the objects as handles and answer one.
#include "ext/exCTypes.h"
#include "ext/exCall.h"
#include "ext/exCallout.h"
#include "ext/exCInt.h"
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "prim/prCApi.h"
#include "prim/prQvCore.h"
#include "stack/glue.h"
#include "stack/primCall.h"
#include "support/runtimeSends.h"
#include "support/testHeap.h"
#include "tran/nmPrimTable.h"
#include "tran/tServices.h"
#include "mman/mmInteger.h"

#include <gtest/gtest.h>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

q32 &word(q32 a) { return *hostPtrTo<q32>(a); }

constexpr int linked = 9, failed = primFailedMarker, returned = 7;
constexpr int selectorSlot = 50, offset = 2;

class UnlinkedCall : public RuntimePage {
protected:
  q32 callerSp = 0, returnPc = 0;
  oop linkSelector = 0, methodClass = 0;

  void SetUp() override {
    RuntimePage::SetUp();
    page->fp = page->sp - 16;
    callerSp = page->fp - 64;
    returnPc = stopper(returned);
    initCallOutPrimitives();
    linkSelector = sends.sel("link:arguments:");
    methodClass = sends.classHandling(linkSelector, 2);
    sends.setRegistry(selectorSlot, linkSelector);
    unlinkedCallSelectorX = selectorSlot;
    externalMethodInstVarOffset = offset;
  }
  void TearDown() override {
    unlinkedCallSelectorX = -1;
    externalMethodInstVarOffset = -1;
    RuntimePage::TearDown();
  }

  // An external method of [n] arguments with a nil handle and [virtuals],
  // with a native method whose primitive failure address the call returns to.
  struct External {
    oop method;
    PrimMethodPoints points;
  };
  External external(int n, oop virtuals) {
    oop m = heap.ptrObj(fixtureOld, methodClass, offset + emSlotCount);
    oop kinds = heap.byteObj(fixtureOld, heap.byteArrayClass, q32(n) + 1);
    objSetSlotNoCheck(m, offset + emSpecifierFlags, oopFromInt(0));
    objSetSlotNoCheck(m, offset + emArgumentKinds, kinds);
    objSetSlotNoCheck(m, offset + emStructArgsSize, oopFromInt(0));
    objSetSlotNoCheck(m, offset + emStructReturnSize, oopFromInt(0));
    objSetSlotNoCheck(m, offset + emVirtuals, virtuals);
    return {m, sends.primitiveMethod(m, sends.sel("call"), q32(n), 0)};
  }
  static oop arg(int k) { return oopFromInt(100 + k); }

  // Calls primitive [number] (395 by default) as the prologue of [e] does.
  void call(const External &e, oop receiver, const std::vector<oop> &args, q32 number = 395) {
    runPrimitiveGlue(glueAddress(glue_rtPrimGlueVarArgMany), getPrimEntry(number)->proc, receiver, args, callerSp,
                     returnPc, e.points.failAddr);
  }
  void expectFailure(const std::string &what, int entry) {
    ASSERT_EQ(ppcRegs.gpr[3], q32(failed)) << what;
    EXPECT_EQ(ppcRegs.gpr[10], primErrorEntry(entry)) << what;
  }
  // The linking method runs with the method object, the receiver and the
  // arguments in send order, straight above the caller's stack.
  void expectLinkSent(const std::string &what, oop method, oop receiver, const std::vector<oop> &args) {
    ASSERT_EQ(ppcRegs.gpr[3], q32(linked)) << what;
    EXPECT_EQ(ppcRegs.gpr[14], method) << what;
    EXPECT_EQ(ppcRegs.gpr[15], receiver) << what;
    oop array = ppcRegs.gpr[16];
    ASSERT_TRUE(oopIsObj(array) && objClass(array) == heap.arrayClass) << what;
    ASSERT_EQ(objOopDataSlots(array), args.size()) << what;
    for (size_t i = 0; i < args.size(); i++) EXPECT_EQ(objSlot(array, q32(i)), args[i]) << what << " argument " << i;
    q32 sp = ppcRegs.gpr[18];
    EXPECT_EQ(word(sp), returnPc) << what;
    EXPECT_EQ(sp + 4, callerSp) << what << ": the pushed receiver and arguments are gone";
    EXPECT_EQ(page->primRcvr, 0u) << what;
  }
};

}  // namespace

TEST_F(UnlinkedCall, TheMethodObjectIsAskedToLinkWithTheArgumentsInSendOrder) {
  for (int n : {0, 1, 2, 3, 5}) {
    External e = external(n, heap.nil);
    oop receiver = heap.ptrObj(fixtureOld, heap.objectClass, 0);
    std::vector<oop> args;
    for (int k = 1; k <= n; k++) args.push_back(arg(k));
    call(e, receiver, args);
    expectLinkSent(std::to_string(n) + " arguments", e.method, receiver, args);
  }
}

// The per-class handles match the receiver's exact class only: a receiver
// of a subclass, or of an unlisted class, makes the unlinked call.
TEST_F(UnlinkedCall, AReceiverWithoutItsOwnClassHandleMakesTheUnlinkedCall) {
  oop listed = heap.makeClass("Listed", heap.objectClass, fmtPointers);
  oop sub = heap.makeClass("Sub", listed, fmtPointers);
  oop virtuals = heap.array(fixtureOld, 2);
  objSetSlotNoCheck(virtuals, 0, listed);
  objSetSlotNoCheck(virtuals, 1, oopFromInt(0x1000));  // a handle for Listed only
  External e = external(1, virtuals);
  oop receiver = heap.ptrObj(fixtureOld, sub, 0);
  call(e, receiver, {arg(1)});
  expectLinkSent("subclass receiver", e.method, receiver, {arg(1)});
}

// Without a registered selector, or before the external-method slot index
// is known, nothing can be asked: the primitive fails with entry 24 and
// its method's failure code runs.
TEST_F(UnlinkedCall, WithoutTheSelectorOrTheSlotIndexItFailsWithEntry24) {
  for (bool noSelector : {true, false}) {
    External e = external(2, heap.nil);
    if (noSelector) unlinkedCallSelectorX = -1;
    else externalMethodInstVarOffset = -1;
    testing::internal::CaptureStderr();
    call(e, heap.nil, {arg(1), arg(2)});
    std::string said = testing::internal::GetCapturedStderr();
    expectFailure(noSelector ? "no selector" : "no slot index", primErrNotInitialised);
    // A call before start-up set the slot index up is the engine's fault: it says so.
    EXPECT_EQ(said.find("Attempted external call prior to initialization") != std::string::npos, !noSelector) << said;
    unlinkedCallSelectorX = selectorSlot;
    externalMethodInstVarOffset = offset;
  }
}

// ---- User-primitive methods -------------------------------------------------------

namespace {

// What the last user function saw, and what it answers.
std::vector<oop> seenHandles;
oop answerToGive = 0;

// 394's functions: the receiver and n arguments, each a handle.
template <class... Handles> void *recordHandles(void *receiver, Handles... args) {
  seenHandles = {handleOop(receiver), handleOop(args)...};
  return oopHandle(answerToGive);
}
template <size_t... i> uintptr_t recorderOf(std::index_sequence<i...>) {
  return reinterpret_cast<uintptr_t>(&recordHandles<decltype(i, static_cast<void *>(nullptr))...>);
}
uintptr_t recorderFor(int n) {
  switch (n) {
  case 0: return recorderOf(std::make_index_sequence<0>());
  case 1: return recorderOf(std::make_index_sequence<1>());
  case 2: return recorderOf(std::make_index_sequence<2>());
  case 3: return recorderOf(std::make_index_sequence<3>());
  case 5: return recorderOf(std::make_index_sequence<5>());
  default: return recorderOf(std::make_index_sequence<15>());
  }
}

// 375's function: the method, the receiver, the count and the block.
void *recordBlock(void *method, void *receiver, int n, void **block) {
  seenHandles = {handleOop(method), handleOop(receiver)};
  for (int i = 0; i < n; i++) seenHandles.push_back(handleOop(block[i]));
  return oopHandle(answerToGive);
}

void *answerNull(void *) { return nullptr; }
void *recordAnError(void *receiver, void *, void *, void *) {
  failPrimitive(primErrorEntry(primErrInappropriate), 1, __FILE__, __LINE__);
  return receiver == nullptr ? receiver : nullptr;
}
void *endThroughUPReturn(void *) { UPReturn(oopHandle(oopFromInt(77))); }
void *endThroughUPFailPrimitive(void *) { UPFailPrimitive(-3); }

constexpr int handleSlot = 1;

class UserPrimitive : public UnlinkedCall {
protected:
  void SetUp() override {
    UnlinkedCall::SetUp();
    userPrimitiveMethodHandleOffset = handleSlot;
    seenHandles.clear();
    answerToGive = oopFromInt(42);
  }
  void TearDown() override {
    userPrimitiveMethodHandleOffset = -1;
    UnlinkedCall::TearDown();
  }
  oop address(uintptr_t function) {
    oop o = cUnsignedToOop(function);
    EXPECT_NE(o, 0u);
    return o;
  }
  // A user-primitive method of [n] arguments with [handle] in [slot] of its
  // [slots] slots.
  External userMethod(int n, oop handle, q32 slot = handleSlot, q32 slots = handleSlot + 1,
                      oop cls = 0) {
    oop m = heap.ptrObj(fixtureOld, cls ? cls : methodClass, slots);
    if (slot < slots) objSetSlotNoCheck(m, slot, handle);
    return {m, sends.primitiveMethod(m, sends.sel("user"), q32(n), 0)};
  }
  static std::vector<oop> args(int n) {
    std::vector<oop> a;
    for (int k = 1; k <= n; k++) a.push_back(arg(k));
    return a;
  }
  void expectAnswer(const std::string &what, oop answer) {
    ASSERT_EQ(ppcRegs.gpr[3], q32(returned)) << what;
    EXPECT_EQ(ppcRegs.gpr[14], answer) << what;
  }
};

}  // namespace

TEST_F(UserPrimitive, TheFunctionGetsTheReceiverAndTheArgumentsInOrderAndItsAnswerIsTheResult) {
  for (int n : {0, 1, 2, 3, 5, 15}) {
    std::string what = "394 with " + std::to_string(n) + " arguments";
    External e = userMethod(n, address(recorderFor(n)));
    oop receiver = heap.ptrObj(fixtureOld, heap.objectClass, 0);
    call(e, receiver, args(n), 394);
    expectAnswer(what, answerToGive);
    std::vector<oop> expected = {receiver};
    for (oop a : args(n)) expected.push_back(a);
    EXPECT_EQ(seenHandles, expected) << what;
  }
  for (int n : {0, 2, 3, 15}) {
    std::string what = "375 with " + std::to_string(n) + " arguments";
    External e = userMethod(n, address(reinterpret_cast<uintptr_t>(&recordBlock)));
    oop receiver = oopFromInt(-5);
    call(e, receiver, args(n), 375);
    expectAnswer(what, answerToGive);
    std::vector<oop> expected = {e.method, receiver};
    for (oop a : args(n)) expected.push_back(a);
    EXPECT_EQ(seenHandles, expected) << what;
  }
}

// While no handle index is set, 394 takes the first instance variable the
// method's class adds to its superclass; a method without it is refused.
TEST_F(UserPrimitive, WithoutAHandleIndex394UsesTheFirstSlotTheMethodsClassAdds) {
  userPrimitiveMethodHandleOffset = -1;
  oop base = heap.makeClass("MethodBase", heap.objectClass, fmtPointers | 3);
  oop userClass = heap.makeClass("UserMethod", base, fmtPointers | 4);
  External e = userMethod(1, address(recorderFor(1)), 3, 4, userClass);
  call(e, oopFromInt(1), {arg(1)}, 394);
  expectAnswer("handle in slot 3", answerToGive);
  EXPECT_EQ(seenHandles, (std::vector<oop>{oopFromInt(1), arg(1)}));
  External tooShort = userMethod(1, heap.nil, 3, 3, userClass);
  call(tooShort, oopFromInt(1), {arg(1)}, 394);
  expectFailure("method without the slot", primErrBadReceiver);
  // A method whose class adds no field holds its first literal there, an
  // address or not: nothing is called.
  seenHandles.clear();
  oop plainClass = heap.makeClass("PlainMethod", base, fmtPointers | 3);
  External plain = userMethod(1, address(recorderFor(1)), 3, 4, plainClass);
  call(plain, oopFromInt(1), {arg(1)}, 394);
  expectFailure("method whose class adds no field", primErrBadReceiver);
  EXPECT_TRUE(seenHandles.empty());
}

TEST_F(UserPrimitive, RefusalsBeforeAnythingIsCalled) {
  struct Case {
    const char *what;
    q32 primitive;
    int n;
    int offset;  // the handle index the image set
    oop handle;
    int entry;
  };
  oop recorder = address(recorderFor(15));
  std::vector<Case> cases = {
      {"394 with 16 arguments", 394, 16, handleSlot, recorder, primErrUnsupported},
      {"375 with 16 arguments", 375, 16, handleSlot, recorder, primErrUnsupported},
      {"375 before the handle index is set", 375, 1, -1, recorder, primErrNotInitialised},
      {"handle index beyond the method", 394, 1, handleSlot + 1, recorder, primErrBadReceiver},
      {"handle index beyond the method", 375, 1, handleSlot + 1, recorder, primErrBadReceiver},
      {"a string for a handle", 394, 1, handleSlot, heap.string(fixtureOld, "strlen"), primErrBadFunction},
      {"address 0", 375, 1, handleSlot, oopFromInt(0), primErrBadFunction},
  };
  for (const Case &c : cases) {
    seenHandles.clear();
    userPrimitiveMethodHandleOffset = c.offset;
    External e = userMethod(c.n, c.handle);
    testing::internal::CaptureStderr();
    call(e, heap.nil, args(c.n), c.primitive);
    std::string said = testing::internal::GetCapturedStderr();
    expectFailure(c.what + std::string(" through ") + std::to_string(c.primitive), c.entry);
    // Only a call before start-up set the handle index up says anything.
    EXPECT_EQ(said.find("Attempted prim call prior to initialization") != std::string::npos, c.offset < 0) << c.what;
    EXPECT_TRUE(seenHandles.empty()) << c.what;
  }
}

// A null answer fails the primitive with the error the function recorded,
// or entry 0; the failure leaves the stack as any failure of the same
// primitive does, whatever count the function's own failPrimitive named.
TEST_F(UserPrimitive, ANullAnswerFailsWithTheRecordedErrorOrEntry0) {
  for (int n : {1, 3}) {
    std::string what = std::to_string(n) + " arguments";
    call(userMethod(n, address(reinterpret_cast<uintptr_t>(&answerNull))), heap.nil, args(n), 375);
    expectFailure(what + ", nothing recorded", primErrGeneral);
    q32 plainFailureSp = ppcRegs.gpr[18];
    call(userMethod(n, address(reinterpret_cast<uintptr_t>(&recordAnError))), heap.nil, args(n), 375);
    expectFailure(what + ", an error recorded", primErrInappropriate);
    EXPECT_EQ(ppcRegs.gpr[18], plainFailureSp) << what;
  }
}

// The C API's endings reach the primitive: UPReturn answers, UPFailPrimitive
// fails into the method's own code.
TEST_F(UserPrimitive, TheFunctionMayEndThroughTheCApi) {
  call(userMethod(0, address(reinterpret_cast<uintptr_t>(&endThroughUPReturn))), heap.nil, {}, 394);
  expectAnswer("UPReturn", oopFromInt(77));
  nMethodPrimitiveJumpSize = 8;  // the failure address's jump, as primitiveMethod lays it out
  call(userMethod(0, address(reinterpret_cast<uintptr_t>(&endThroughUPFailPrimitive))), heap.nil, {}, 394);
  EXPECT_EQ(ppcRegs.gpr[3], q32(firstBytecodeMarker)) << "UPFailPrimitive";
}

// A nil handle asks the image to link the function as 395 does, and fails
// with entry 24 while no selector is registered.
TEST_F(UserPrimitive, ANilHandleMakesTheUnlinkedCall) {
  for (q32 primitive : {394u, 375u}) {
    std::string what = "through " + std::to_string(primitive);
    External e = userMethod(3, heap.nil);
    oop receiver = heap.ptrObj(fixtureOld, heap.objectClass, 0);
    call(e, receiver, args(3), primitive);
    expectLinkSent(what, e.method, receiver, args(3));
    unlinkedCallSelectorX = -1;
    call(userMethod(1, heap.nil), receiver, args(1), primitive);
    expectFailure(what + " without a selector", primErrNotInitialised);
    unlinkedCallSelectorX = selectorSlot;
  }
}
