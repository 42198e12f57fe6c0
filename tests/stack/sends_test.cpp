// Unlinked sends and doesNotUnderstand: on a real page: the glue entry the
// send continues at, the dnu entry a failed lookup pushes, and the handler's
// activation with its Message (or selector and Array) built from the
// failed send's arguments.
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "plat/ppcTestKit.h"
#include "stack/glue.h"
#include "stack/rtRoutines.h"
#include "stack/sendLog.h"
#include "stack/sends.h"
#include "stack/stackZone.h"
#include "stack/zemOptions.h"
#include "support/runtimeSends.h"
#include "support/testHeap.h"
#include "support/testZone.h"
#include "tran/nmLookup.h"
#include "tran/nmZone.h"
#include "tran/tServices.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

q32 &word(q32 a) { return *hostPtrTo<q32>(a); }

class SendRuntime : public RuntimePage {
protected:
  q32 callerSp = 0;
  q32 returnPc = 0;

  void SetUp() override {
    RuntimePage::SetUp();
    page->fp = page->sp - 16;
    callerSp = page->fp - 64;
    returnPc = nmAddr(nMethodAlloc(64)) + 32;  // a pc in the zone
  }

  // An object whose class has a one-argument doesNotUnderstand: handler,
  // with a Message class of [messageSlots] named slots.
  oop receiverWithOneArgumentHandler(q32 messageSlots) {
    oop dnuSel = sends.sel("doesNotUnderstand:");
    sends.setRegistry(doesNotUnderstandSelectorX, dnuSel);
    sends.setRegistry(messageClassX, heap.makeClass("Message", heap.objectClass, fmtPointers | messageSlots));
    sends.setRegistry(arrayClassX, heap.arrayClass);
    oop handler = sends.method(1);
    oop cls = sends.classWith(heap.objectClass, {{dnuSel, handler}});
    sends.nativeMethod(handler, dnuSel, 1);
    return heap.ptrObj(fixtureOld, cls, 0);
  }

  // Lays out a send of [n] arguments 0x104, 0x108, ... (SmallIntegers) as
  // the caller and the glue leave it: receiver and arguments 1 .. n-2
  // pushed, the return pc on top.
  void laySend(oop receiver, int n) {
    q32 sp = callerSp;
    if (n > 2) {
      word(sp -= 4) = receiver;
      for (int k = 1; k <= n - 2; k++) word(sp -= 4) = arg(k);
    }
    word(sp -= 4) = returnPc;
    page->sp = sp;
  }
  static oop arg(int k) { return oopFromInt(100 + k); }
  // The word on top after a failed send.  A not-understood send of an
  // unlinked site continues at an MNU inline cache, whose dispatch pushes
  // the dnu entry.
  q32 dnuEntryOnTop(oop receiver) {
    q32 pic = word(page->sp) - nMethodGlueEntry;
    if (isNMethod(pic) && nmHasStatus(nmAt(pic), nmStatusPIC)) {
      page->sp += 4;
      CrtMNUFromPIC(receiver, 0, 0, pic);
    }
    return word(page->sp);
  }
  // The pushed dnu entry, run as the glue would: popped, with r14-r16 the
  // receiver and the last two arguments.
  void runDnuEntry(oop receiver, int n) {
    q32 entry = dnuEntryOnTop(receiver);
    page->sp += 4;
    ppcRegs = {};
    ppcRegs.gpr[14] = receiver;
    ppcRegs.gpr[15] = n >= 2 ? arg(n - 1) : arg(1);
    ppcRegs.gpr[16] = arg(n);
    ppcRegs.gpr[17] = page->fp;
    ppcRegs.gpr[18] = page->sp;
    ppcRegs.gpr[31] = q32(uintptr_t(&currentStack));
    ppcRegs.pc = entry;
    ppcRegs.lr = entry;
    ppcRun();
  }
};

}  // namespace

// A send that finds its method continues at the method's glue entry, with
// the call site's return pc below it for the entry to pop.
TEST_F(SendRuntime, FoundMethodsContinueAtTheirGlueEntry) {
  oop foo = sends.sel("foo");
  oop m = sends.method(1);
  oop cls = sends.classWith(heap.objectClass, {{foo, m}});
  q32 nm = sends.nativeMethod(m, foo, 1);
  oop receiver = heap.ptrObj(fixtureOld, cls, 0);
  for (auto send : {CunlinkedSend, CunlinkedSendNoCheck, CunlinkedSendNonImmediate}) {
    laySend(receiver, 1);
    send(receiver, foo, 1);
    EXPECT_EQ(word(page->sp), nm + nMethodGlueEntry);
    EXPECT_EQ(word(page->sp + 4), returnPc);
  }
}

// Every unlinked send enters the send history with its kind (counted, and
// traced under the open-cache trace bit) and, while sends are logged, the
// send log.
TEST_F(SendRuntime, UnlinkedSendsFeedTheSendHistoryAndTheLog) {
  oop foo = sends.sel("foo");
  oop m = sends.method(1);
  oop cls = sends.classWith(heap.objectClass, {{foo, m}});
  sends.nativeMethod(m, foo, 1);
  oop sub = heap.makeClass("Sub", cls, fmtPointers);
  oop receiver = heap.ptrObj(fixtureOld, sub, 0);
  struct Case {
    void (*send)(oop, oop, oop);
    const char *trace;
  } cases[] = {
      {[](oop r, oop s, oop) { CunlinkedSend(r, s, 1); }, "---FromOrd---"},
      {[](oop r, oop s, oop) { CunlinkedSendNoCheck(r, s, 1); }, "---FromNoc---"},
      {[](oop r, oop s, oop) { CunlinkedSendNonImmediate(r, s, 1); }, "---FromImm---"},
      {[](oop r, oop s, oop c) { CunlinkedSendSuper(r, s, c, 1); }, "---FromSup---"},
  };
  q32 savedOptions = zemOptions;
  zemOptions |= zem_traceOpenCaches;
  doLogSends = true;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.trace);
    laySend(receiver, 1);
    q32 before = sendCount;
    testing::internal::CaptureStdout();
    c.send(receiver, foo, sub);
    std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_EQ(sendCount, before + 1);
    EXPECT_EQ(trace.find(c.trace), 0u) << trace;
    EXPECT_NE(trace.find(">>foo "), std::string::npos) << trace;
    const sendRecord &last = sendLog[(sLindex + sendLogSize - 1) % sendLogSize];
    EXPECT_EQ(last.receiver, receiver);
    EXPECT_EQ(last.selector, foo);
  }
  doLogSends = false;
  zemOptions = savedOptions;
}

// Not understood, for 0 to 3 and 5 arguments and both handler shapes: the
// dnu entry for the count is pushed, and running it enters the handler with
// the receiver, and a Message (one-argument handler) or the selector and the
// argument Array (two arguments), the pushed arguments gone.
TEST_F(SendRuntime, DoesNotUnderstandBuildsTheHandlersArguments) {
  oop dnuSel = sends.sel("doesNotUnderstand:"), missing = sends.sel("missing");
  sends.setRegistry(doesNotUnderstandSelectorX, dnuSel);
  oop messageClass = heap.makeClass("Message", heap.objectClass, fmtPointers | 2);
  sends.setRegistry(messageClassX, messageClass);
  sends.setRegistry(arrayClassX, heap.arrayClass);
  for (int handlerArgs : {1, 2}) {
    oop handler = sends.method(handlerArgs);
    oop cls = sends.classWith(heap.objectClass, {{dnuSel, handler}});
    sends.nativeMethod(handler, dnuSel, handlerArgs);
    oop receiver = heap.ptrObj(fixtureOld, cls, 0);
    for (int n : {0, 1, 2, 3, 5}) {
      std::string what = "handler " + std::to_string(handlerArgs) + " args " + std::to_string(n);
      laySend(receiver, n);
      CunlinkedSend(receiver, missing, n);
      ASSERT_EQ(dnuEntryOnTop(receiver), dnuPChAddr[std::min(n, 4)]) << what;
      runDnuEntry(receiver, n);
      ASSERT_EQ(ppcRegs.gpr[3], 9u) << what;
      EXPECT_EQ(ppcRegs.gpr[14], receiver) << what;
      oop array = handlerArgs == 1 ? objSlot(ppcRegs.gpr[15], 1) : ppcRegs.gpr[16];
      if (handlerArgs == 1) {
        EXPECT_EQ(objClass(ppcRegs.gpr[15]), messageClass) << what;
        EXPECT_EQ(objSlot(ppcRegs.gpr[15], 0), missing) << what;
      } else {
        EXPECT_EQ(ppcRegs.gpr[15], missing) << what;
      }
      ASSERT_EQ(objOopDataSlots(array), q32(n)) << what;
      for (int k = 1; k <= n; k++) EXPECT_EQ(objSlot(array, q32(k - 1)), arg(k)) << what << " argument " << k;
      EXPECT_EQ(ppcRegs.gpr[18], callerSp - 4) << what;  // only the return pc left above the caller
      EXPECT_EQ(word(ppcRegs.gpr[18]), returnPc) << what;
    }
  }
}

// A Message class of three named slots records mclass: the sending method's
// class for a super send (here one whose superclass is nil, so no lookup is
// made), nil for an ordinary one.
TEST_F(SendRuntime, ThreeSlotMessagesRecordTheLookupClass) {
  oop missing = sends.sel("missing");
  oop receiver = receiverWithOneArgumentHandler(3);
  oop rootClass = heap.makeClass("Root", heap.nil, fmtPointers);
  laySend(receiver, 1);
  CunlinkedSendSuper(receiver, missing, rootClass, 1);
  runDnuEntry(receiver, 1);
  EXPECT_EQ(objSlot(ppcRegs.gpr[15], 2), rootClass);
  laySend(receiver, 1);
  CunlinkedSend(receiver, missing, 1);
  runDnuEntry(receiver, 1);
  EXPECT_EQ(objSlot(ppcRegs.gpr[15], 2), heap.nil);
}

// A Message class too small to hold the selector and the arguments is a
// fatal report naming it, never a write past the object.
TEST_F(SendRuntime, AMessageClassWithoutTwoSlotsIsFatal) {
  oop missing = sends.sel("missing");
  oop receiver = receiverWithOneArgumentHandler(1);
  laySend(receiver, 0);
  CunlinkedSend(receiver, missing, 0);
  // The report goes to standard output; the exit status is the fatal one.
  EXPECT_EXIT(runDnuEntry(receiver, 0), testing::ExitedWithCode(1), "");
}
