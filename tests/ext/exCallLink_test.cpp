// Primitive 395 of a method whose function is not linked, called through
// the real variable-argument glue from a primitive method's prologue: the
// method object is sent the unlinked-call selector with the receiver and an
// Array of the arguments, the primitive's activation and the caller's
// pushed words gone, so that the image's answer is the answer of the send.
#include "ext/exCTypes.h"
#include "ext/exCallout.h"
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "stack/glue.h"
#include "stack/primCall.h"
#include "support/runtimeSends.h"
#include "support/testHeap.h"
#include "tran/nmPrimTable.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

q32 &word(q32 a) { return *hostPtrTo<q32>(a); }

constexpr int linked = 9, failed = primFailedMarker;
constexpr int selectorSlot = 50, offset = 2;

class UnlinkedCall : public RuntimePage {
protected:
  q32 callerSp = 0, returnPc = 0;
  oop linkSelector = 0, methodClass = 0;

  void SetUp() override {
    RuntimePage::SetUp();
    page->fp = page->sp - 16;
    callerSp = page->fp - 64;
    returnPc = nmAddr(nMethodAlloc(64)) + 32;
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

  // Calls 395 as the prologue of [e] does.
  void call(const External &e, oop receiver, const std::vector<oop> &args) {
    runPrimitiveGlue(glueAddress(glue_rtPrimGlueVarArgMany), getPrimEntry(395)->proc, receiver, args, callerSp,
                     returnPc, e.points.failAddr);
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
    call(e, heap.nil, {arg(1), arg(2)});
    const char *what = noSelector ? "no selector" : "no slot index";
    ASSERT_EQ(ppcRegs.gpr[3], q32(failed)) << what;
    EXPECT_EQ(ppcRegs.gpr[10], primErrorEntry(primErrNotInitialised)) << what;
    unlinkedCallSelectorX = selectorSlot;
    externalMethodInstVarOffset = offset;
  }
}
