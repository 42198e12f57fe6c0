// The collecting primitives called through the real primitive glue, as a
// primitive method's prologue calls them: a receiver in new space is moved
// by the collection and reaches the rest of the method where it now lies.
#include "mman/mmGarbage.h"
#include "mman/mmGarbagePrims.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "stack/glue.h"
#include "stack/primCall.h"
#include "stack/requests.h"
#include "stack/stackZone.h"
#include "support/frameBuilder.h"
#include "support/runtimeSends.h"
#include "tran/nmPrimTable.h"
#include "tran/tServices.h"

#include <gtest/gtest.h>

namespace {

constexpr int succeeded = 9;

class CollectingPrimitive : public RuntimePage {
protected:
  q32 callerSp = 0, savedJumpSize = 0;
  static inline int served;

  void SetUp() override {
    RuntimePage::SetUp();
    initGarbagePrims();
    savedJumpSize = nMethodPrimitiveJumpSize;
    nMethodPrimitiveJumpSize = 8;
    served = 0;
  }
  void TearDown() override {
    nMethodPrimitiveJumpSize = savedJumpSize;
    RuntimePage::TearDown();
  }
  // A caller's frame on a fresh page, with its operand stack empty.
  void callerFrame() {
    stackReInit();
    page = stackAlloc(false);
    FrameBuilder fb;
    fb.start(page);
    fb.pushFrame(testNMethod(heap.array(fixtureOld, 2), 0, 4), heap.nil, {}, {heap.nil});
    callerSp = page->sp + 4;
  }
  // Calls primitive [number] of no arguments on [receiver] through its
  // glue, with the failure address of [p].
  void call(q32 number, oop receiver, const PrimMethodPoints &p) {
    ppcRegs = {};
    ppcRegs.gpr[14] = receiver;
    ppcRegs.gpr[13] = 0;
    ppcRegs.gpr[9] = stopper(succeeded);
    ppcRegs.gpr[20] = getPrimEntry(number)->proc;
    ppcRegs.gpr[17] = page->fp;
    ppcRegs.gpr[18] = callerSp;
    ppcRegs.gpr[31] = q32(uintptr_t(&currentStack));
    ppcRegs.pc = PrimGlueTable[0];
    ppcRegs.lr = p.failAddr;
    page->primRcvr = 0;
    ppcRun();
  }
};

}  // namespace

// Primitive 322 on a receiver in eden, with a request pending, so that the
// primitive's frame is built and the request served before the method goes
// on: the frame holds the receiver where the scavenge moved it.
TEST_F(CollectingPrimitive, FlushNewSpaceKeepsItsReceiverInTheFrame) {
  ScavengerOn scavenger(heap);
  PrimMethodPoints p = sends.primitiveMethod(sends.method(0), sends.sel("flushNewSpace"), 0, 0);
  callerFrame();
  oop receiver = allocInNewSpace(heap.arrayClass, 8, hasPtrsBit, heap.nil);
  ASSERT_NE(receiver, nonOop);
  objSetSlotNoCheck(receiver, 0, oopFromInt(77));
  RequestServer saved = requestServer(LowSpaceRequest);
  setRequestServer(LowSpaceRequest, [] { served++; });
  setRequest(LowSpaceRequest);
  call(322, receiver, p);
  setRequestServer(LowSpaceRequest, saved);
  EXPECT_EQ(served, 1);
  ASSERT_EQ(ppcRegs.gpr[3], q32(primReturnMarker)) << "the primitive's frame returns";
  q32 fp = ppcRegs.gpr[17];
  ASSERT_EQ(frameNMethod(fp), p.nm);
  oop moved = *frameWord(fp, -12);
  EXPECT_NE(moved, receiver);
  ASSERT_TRUE(oopIsObj(moved));
  EXPECT_FALSE(objIsNew(moved)) << "new space was flushed";
  EXPECT_EQ(objSlot(moved, 0), oopFromInt(77));
}
