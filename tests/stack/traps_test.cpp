// Stack-limit traps on a page with a prologue-shaped top frame: the
// temporaries (and a primitive's error code) pushed below the continuation,
// the limit restored before requests are served.
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "stack/glue.h"
#include "stack/requests.h"
#include "stack/rtRoutines.h"
#include "stack/stackZone.h"
#include "support/testHeap.h"
#include "support/testZone.h"
#include "tran/nmZone.h"

#include <gtest/gtest.h>
#include <string>

namespace {

q32 &word(q32 a) { return *hostPtrTo<q32>(a); }

int served;
// Checks, while serving, that the limit was restored before.
bool limitWasRestored;
void serveTimer() {
  served++;
  limitWasRestored = stackLimit == stackAt(currentStack)->realLimit;
}

class Traps : public ObjFixture {
protected:
  stackS *page = nullptr;
  q32 fp = 0, continuation = 0;
  RequestServer saved = nullptr;
  void SetUp() override {
    ObjFixture::SetUp();
    ASSERT_TRUE(initGlue());
    setUpTestStackZone(4);
    page = stackAlloc(false);
    saved = requestServer(TimerRequest);
    setRequestServer(TimerRequest, serveTimer);
    served = 0;
    continuation = nmAddr(nMethodAlloc(64)) + 32;
  }
  void TearDown() override {
    setRequestServer(TimerRequest, saved);
    clearAllRequests();
    stackReInit();
    ObjFixture::TearDown();
  }
  // A top frame of a method with one argument and [temps] temporaries, as
  // its prologue leaves it when the check fails: slots down to the
  // register argument, the continuation below them.
  void layFrame(q32 temps, bool hasPrim) {
    nMethod *nm = nMethodAlloc(128);
    nmSetPackedCounts(nm, 1, temps, 4);
    if (hasPrim) nmAddStatus(nm, nmStatusHasPrim);
    fp = page->sp - 8;
    word(fp + 4) = continuation;
    word(fp) = page->fp;
    word(fp - 8) = nmAddr(nm);
    word(fp - 12) = oopFromInt(7);
    word(fp - 16) = oopFromInt(8);
    word(fp - 20) = continuation;
    page->fp = fp;
    page->sp = fp - 20;
  }
};

}  // namespace

// Each trap: the words it pushes, and the limit restored before a pending
// request is served.
TEST_F(Traps, PushTemporariesRestoreTheLimitAndServe) {
  struct Case {
    const char *name;
    q32 temps;
    bool hasPrim;
    void (*trap)();
    int extraWords;   // words pushed besides the temporaries
    oop top;          // the word right above the continuation afterwards
  };
  static oop errorCode;
  const Case cases[] = {
      {"abort send, two temps", 2, false, [] { CrtAbortSend(); }, 0, 0},
      {"abort send, no temps", 0, false, [] { CrtAbortSend(); }, 0, 0},
      {"prim fail without code", 1, true, [] { CrtAbortPrimFail(0); }, 1, 0},
      {"prim fail with code", 0, true, [] { CrtAbortPrimFail(errorCode); }, 1, 0},
      {"end of loop", 2, false, [] { CrtEndLoop(); }, -2, 0},
  };
  errorCode = oopFromInt(-5);
  for (const Case &c : cases) {
    layFrame(c.temps, c.hasPrim);
    q32 before = page->sp;
    setRequest(TimerRequest);
    served = 0;
    c.trap();
    int pushed = int(c.temps) + c.extraWords;
    EXPECT_EQ(page->sp, before - 4 * q32(pushed)) << c.name;
    EXPECT_EQ(word(page->sp), continuation) << c.name;
    for (q32 i = 0; c.extraWords >= 0 && i < c.temps; i++)
      EXPECT_EQ(word(fp - 20 - 4 * i), heap.nil) << c.name << " temp " << i;
    if (c.hasPrim) {
      EXPECT_EQ(word(page->sp + 4), std::string(c.name).find("with code") != std::string::npos ? errorCode : heap.nil)
          << c.name;
    }
    EXPECT_EQ(page->limit, page->realLimit) << c.name;
    EXPECT_EQ(stackLimit, page->realLimit) << c.name;
    EXPECT_EQ(served, 1) << c.name;
    EXPECT_TRUE(limitWasRestored) << c.name;
    page->fp = word(fp);
    page->sp = fp + 8;
  }
}

// ---- The careful call from inside a committed primitive --------------------------------
#include "stack/primCall.h"
#include "support/frameBuilder.h"
#include "support/runtimeSends.h"
#include "tran/nmPrimTable.h"
#include "tran/tPpcEncode.h"

namespace {

const primTableEntry *carefulEntry;
oop answerDouble(oop, oop arg) { return oopFromInt(oopIntVal(arg) * 2); }
// A placeholder primitive: it commits, then runs the method's real
// primitive through the careful call and answers its answer.
oop placeholder(oop receiver, oop) {
  commitPrimitive(receiver);
  return CrtCarefulCallPrim(q32(uintptr_t(carefulEntry)));
}

class CarefulCall : public RuntimePage {};

}  // namespace

// The careful call returns from the committed frame; the glue then gives the
// answer straight to the sender and leaves the sender's own words alone.
TEST_F(CarefulCall, FromACommittedPrimitiveTheAnswerGoesToTheSender) {
  static const primTableEntry real{q32(uintptr_t(answerDouble)), 1, primTypeC, 0, 0};
  carefulEntry = &real;
  nMethodPrimitiveJumpSize = 8;
  PrimMethodPoints p = sends.primitiveMethod(sends.method(1), heap.nil, 1, 0);
  q32 entry = p.failAddr - 28;  // the prologue: its call returns to the failure address
  q32 *start = hostPtrTo<q32>(entry), *w = start;
  w = cgenPutW(ppcMflr(9), w);
  w = tGenLoadPair(w, 20, q32(uintptr_t(placeholder)));
  w = tGenCallAbs(w, PrimGlueTable[1]);
  ASSERT_EQ(q32(uintptr_t(w)), p.failAddr);
  pdFlushICache(start, w);
  FrameBuilder fb;
  fb.start(page);
  q32 senderFp = fb.pushFrame(testNMethod(heap.array(fixtureOld, 2), 0, 4), oopFromInt(3), {}, {oopFromInt(77)});
  q32 senderSp = page->sp + 4;
  ppcRegs = {};
  ppcRegs.gpr[14] = oopFromInt(5);
  ppcRegs.gpr[15] = oopFromInt(21);
  ppcRegs.gpr[17] = senderFp;
  ppcRegs.gpr[18] = senderSp;
  ppcRegs.gpr[31] = q32(uintptr_t(&currentStack));
  ppcRegs.pc = entry;
  ppcRegs.lr = stopper(1);
  ppcRun();
  EXPECT_EQ(ppcRegs.gpr[3], 1u) << "back in the sender";
  EXPECT_EQ(ppcRegs.gpr[14], oopFromInt(42));
  EXPECT_EQ(ppcRegs.gpr[17], senderFp);
  EXPECT_EQ(ppcRegs.gpr[18], senderSp);
  EXPECT_EQ(word(senderSp), oopFromInt(77)) << "the sender's word is left alone";
}
