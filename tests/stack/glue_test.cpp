// The glue on the processor: hand-assembled callers enter the stubs and the
// primitive glue, watched run-time calls see the registers and the page,
// and the re-entry routines resume native code with their stack layouts.
#include "plat/ppcDecoded.h"
#include "stack/glue.h"
#include "plat/ppcTestKit.h"
#include "prim/prUserApi.h"
#include "stack/primCall.h"
#include "stack/requests.h"
#include "stack/stackZone.h"
#include "support/testZone.h"
#include "tran/nmPrimTable.h"
#include "tran/nmServices.h"
#include "tran/nmZone.h"
#include "tran/tCgen.h"
#include "tran/tServices.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>
#include <gtest/gtest.h>

namespace {

q32 &word(q32 a) { return *hostPtrTo<q32>(a); }

// A machine with the glue, a current stack page holding a fake frame, and
// the registers a translated method runs with.
struct GlueMachine : PpcMachine {
  stackS *page;
  q32 fp, sp;
  q32 ownCode;
  // Code lives in the native-method zone, so that its pcs are native pcs.
  GlueMachine() : ownCode(code) {
    EXPECT_TRUE(initGlue());
    // A request an earlier test left posted (a timer, a worker's wake-up)
    // would be served at the first glue call and take the run elsewhere.
    clearAllRequests();
    setUpTestZone();
    code = nmAddr(nMethodAlloc(4096)) + 64;  // past the block's header
    setUpTestStackZone(4);
    page = stackAlloc(false);
    fp = page->sp - 16;   // a frame somewhere in the page
    sp = fp - 64;
    ppcRegs.gpr[17] = fp;
    ppcRegs.gpr[18] = sp;
    ppcRegs.gpr[31] = q32(uintptr_t(&currentStack));
  }
  ~GlueMachine() {
    ppcDropDecoded(code, code + 4096 - 64);
    code = ownCode;
    stackReInit();
  }
  // Code that calls [target] as generated code does, then stops with r3 = 1.
  q32 callerOf(q32 target, q32 at = 0) {
    q32 *w = codeWords() + at / 4, *p = w;
    p = tGenCallAbs(p, target);
    p = cgenPutW(ppcLi(3, 1), p);
    p = tGenJumpAbs(p, ppcTestStopPC());
    pdFlushICache(w, p);
    return code + at;
  }
  // A continuation that stops with r3 = [marker].
  q32 stopper(q32 at, int marker) {
    q32 *w = codeWords() + at / 4, *p = w;
    p = cgenPutW(ppcLi(3, marker), p);
    p = tGenJumpAbs(p, ppcTestStopPC());
    pdFlushICache(w, p);
    return code + at;
  }
};

// What a watched run-time call saw.
struct Seen {
  int calls;
  PpcRegs regs;
  q32 pageSp, pageFp, top, second;
} seen;
std::function<void()> steer;

q32 watch(const PpcRegs &r) {
  seen.calls++;
  seen.regs = r;
  stackS *p = stackAt(currentStack);
  seen.pageSp = p->sp;
  seen.pageFp = p->fp;
  seen.top = word(p->sp);
  seen.second = word(p->sp + 4);
  if (steer) steer();
  return 0x4321;
}

struct Watched {
  GlueId id;
  GlueRuntimeCall old;
  explicit Watched(GlueId i) : id(i), old(setGlueRuntimeCall(i, watch)) {}
  ~Watched() { setGlueRuntimeCall(id, old); }
};

}  // namespace

// Every pushing stub: the routine sees the return address on top of the
// stack and in the page's sp, fp saved; afterwards execution continues right
// after the call with r17/r18 restored, r14 holding the answer where the stub
// answers one and r10 cleared where it continues into a PIC.
TEST(Glue, StubsSaveCallAndContinue) {
  struct Case {
    GlueId id;
    bool answers, r9First, zeroR10;
  };
  const Case cases[] = {
      {glue_unlinkedSend0, false, false, false},      {glue_unlinkedSendMany, false, false, false},
      {glue_unlinkedSendSuper2, false, false, false}, {glue_rtPICAbortSendMiss, false, true, true},
      {glue_rtAbortRelinkSendToUnlinked, false, true, false}, {glue_rtExtendClosedPIC, false, false, true},
      {glue_rtMNUFromPIC, false, false, false},       {glue_rtAbortSend, false, false, false},
      {glue_rtEndLoop, false, false, false},          {glue_rtCarefulCallPrim, true, false, false},
      {glue_rtMakeCopyingBlock1, true, false, false}, {glue_rtConsArray, true, false, false},
      {glue_rtCreateArray, true, false, false},       {glue_LoadThisContext, true, false, false},
      {glue_rtStoreContextInstVar, true, false, false}, {glue_rtCheckStore, false, false, false},
      {glue_rtMethodReturn, true, false, false},      {glue_rtBadBytecode, false, false, false},
  };
  GlueMachine m;
  for (const Case &c : cases) {
    Watched w(c.id);
    seen = {};
    ppcRegs.gpr[9] = 0x999;
    ppcRegs.gpr[10] = 0x1010;
    ppcRegs.gpr[14] = 0x1414;
    ppcRegs.gpr[17] = m.fp;
    ppcRegs.gpr[18] = m.sp;
    q32 caller = m.callerOf(glueAddress(c.id));
    ASSERT_EQ(m.runAt(caller), 0) << c.id;
    q32 returnAddress = caller + 16;
    EXPECT_EQ(seen.calls, 1) << c.id;
    EXPECT_EQ(seen.top, returnAddress) << c.id;
    EXPECT_EQ(seen.pageSp, m.sp - (c.r9First ? 8 : 4)) << c.id;
    EXPECT_EQ(seen.pageFp, m.fp) << c.id;
    if (c.r9First) { EXPECT_EQ(seen.second, 0x999u) << c.id; }
    EXPECT_EQ(ppcRegs.gpr[3], 1u) << c.id;
    EXPECT_EQ(ppcRegs.gpr[18], m.sp - (c.r9First ? 4 : 0)) << c.id;
    EXPECT_EQ(ppcRegs.gpr[17], m.fp) << c.id;
    EXPECT_EQ(ppcRegs.gpr[14], c.answers ? 0x4321u : 0x1414u) << c.id;
    EXPECT_EQ(ppcRegs.gpr[10], c.zeroR10 ? 0u : 0x1010u) << c.id;
  }
}

// A run-time routine steers by pushing a further word (execution goes there
// with the first continuation on top) or by making another page current.
TEST(Glue, RoutinesSteerThroughThePage) {
  GlueMachine m;
  Watched w(glue_rtAbortSend);
  q32 caller = m.callerOf(glueAddress(glue_rtAbortSend));
  q32 elsewhere = m.stopper(0x100, 7);

  steer = [&] {
    stackS *p = stackAt(currentStack);
    p->sp -= 4;
    word(p->sp) = elsewhere;
  };
  ASSERT_EQ(m.runAt(caller), 0);
  EXPECT_EQ(ppcRegs.gpr[3], 7u);
  EXPECT_EQ(word(ppcRegs.gpr[18]), caller + 16);
  EXPECT_EQ(ppcRegs.lr, elsewhere);

  stackS *other = stackAlloc(false);   // now current
  currentStack = stackAddr(m.page);
  steer = [&] {
    other->fp = stackAddr(other) + 1000;
    other->sp = other->fp - 40;
    word(other->sp) = elsewhere;
    currentStack = stackAddr(other);
  };
  ppcRegs.gpr[17] = m.fp;
  ppcRegs.gpr[18] = m.sp;
  ASSERT_EQ(m.runAt(caller), 0);
  EXPECT_EQ(ppcRegs.gpr[3], 7u);
  EXPECT_EQ(ppcRegs.gpr[17], other->fp);
  EXPECT_EQ(ppcRegs.gpr[18], other->fp - 36);
  steer = nullptr;
}

// The dnu entries and cantReturn push nothing: reached by popping the word a
// routine pushed, they continue at the continuation below it.
TEST(Glue, UnpushedEntriesContinueAtTheFirstContinuation) {
  const GlueId ids[] = {glue_dnu0, glue_dnu1, glue_dnu2, glue_dnu3, glue_dnuMany, glue_cantReturn};
  GlueMachine m;
  q32 after = m.stopper(0x200, 5);
  for (GlueId id : ids) {
    Watched w(id);
    seen = {};
    q32 sp = m.sp;
    word(sp) = after;
    word(sp - 4) = glueAddress(id);
    ppcRegs.gpr[17] = m.fp;
    ppcRegs.gpr[18] = sp - 4;
    ppcRegs.gpr[14] = 0x1414;
    q32 *p = m.codeWords();
    p = cgenPutW(ppcLwz(19, 0, 18), p);
    p = cgenPutW(ppcAddi(18, 18, 4), p);
    p = cgenPutW(ppcMtlr(19), p);
    p = cgenPutW(ppcBlr, p);
    pdFlushICache(m.codeWords(), p);
    ASSERT_EQ(m.runAt(m.code), 0) << id;
    EXPECT_EQ(seen.calls, 1) << id;
    EXPECT_EQ(seen.top, after) << id;
    EXPECT_EQ(ppcRegs.gpr[3], 5u) << id;
    EXPECT_EQ(ppcRegs.gpr[18], sp + 4) << id;
    EXPECT_EQ(ppcRegs.gpr[14], 0x1414u) << id;
  }
}

// The context fast paths answer without the Smalltalk stack or the page.
TEST(Glue, ContextFastPaths) {
  GlueMachine m;
  Watched thisCtx(glue_LoadThisContext), instVar(glue_LoadContextInstVar);
  q32 fp = m.fp;
  word(fp - 8) = 0x5001;  // hybrid method slot
  word(fp - 4) = 0x7770;
  seen = {};
  m.page->sp = 0xdead;
  ASSERT_EQ(m.runAt(m.callerOf(glueAddress(glue_rtLoadThisContext))), 0);
  EXPECT_EQ(ppcRegs.gpr[14], 0x7770u);
  EXPECT_EQ(ppcRegs.gpr[18], m.sp);
  EXPECT_EQ(m.page->sp, 0xdeadu);
  EXPECT_EQ(seen.calls, 0);
  word(fp - 8) = 0x5000;
  ppcRegs.gpr[18] = m.sp;
  ASSERT_EQ(m.runAt(m.callerOf(glueAddress(glue_rtLoadThisContext))), 0);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(ppcRegs.gpr[14], 0x4321u);

  // An object-table entry whose body has 0xabc at byte 8: stable, then hybrid.
  q32 ote = m.data, body = m.data + 64;
  word(ote) = body;
  word(ote + 4) = 0x100;
  word(body + 8) = 0xabc;
  seen = {};
  ppcRegs.gpr[14] = ote;
  ppcRegs.gpr[13] = 8;
  ASSERT_EQ(m.runAt(m.callerOf(glueAddress(glue_rtLoadContextInstVar))), 0);
  EXPECT_EQ(ppcRegs.gpr[14], 0xabcu);
  EXPECT_EQ(seen.calls, 0);
  word(ote + 4) = 19 * 4 + 3;  // a hybrid tag
  ppcRegs.gpr[14] = ote;
  ASSERT_EQ(m.runAt(m.callerOf(glueAddress(glue_rtLoadContextInstVar))), 0);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.regs.gpr[14], ote);
}

// The re-entry routines, each from inside a run-time routine: r1 is the
// fresh frame below CStack, the registers come off the page's stack and
// execution continues at the continuation.
namespace {
std::function<void()> action;
void runAction(PpcRegs &) { action(); }
}  // namespace

TEST(Glue, ReentryLayouts) {
  struct Case {
    const char *name;
    void (*reenter)();
    int values;   // words above or below the continuation
    bool valueStays;
  };
  const Case cases[] = {
      {"inToNcode", inToNcode, 1, true},
      {"backToNcode", backToNcode, 1, true},
      {"inToNcodePopResult", inToNcodePopResult, 1, false},
      {"backToNcodePop0", backToNcodePop0, 1, false},
      {"backToNcodePopResult", backToNcodePopResult, 1, false},
      {"backToNcodePop1", backToNcodePop1, 2, false},
      {"backToNcodePop2", backToNcodePop2, 3, false},
      {"backToNcodePopping", backToNcodePopping, 3, false},
  };
  static q32 actionPC = ppcGlueAdd(runAction);
  GlueMachine m;
  q32 cont = m.stopper(0x300, 9);
  q32 slot = 0;
  EXPECT_EQ(markStack(&slot), 0);
  EXPECT_NE(slot, 0u);
  for (const Case &c : cases) {
    q32 sp = m.sp;
    if (c.valueStays) {
      word(sp) = cont;
      word(sp + 4) = 0x111;
    } else {
      for (int i = 0; i < c.values; i++) word(sp + 4 * q32(i)) = 0x111 * q32(i + 1);
      word(sp + 4 * q32(c.values)) = cont;
    }
    m.page->sp = sp;
    m.page->fp = m.fp;
    ppcRegs = {};
    action = [&] { c.reenter(); };
    ASSERT_EQ(m.runAt(actionPC), 0) << c.name;
    EXPECT_EQ(ppcRegs.gpr[3], 9u) << c.name;
    EXPECT_EQ(ppcRegs.gpr[14], 0x111u) << c.name;
    if (c.values >= 2) { EXPECT_EQ(ppcRegs.gpr[15], 0x222u) << c.name; }
    if (c.values >= 3) { EXPECT_EQ(ppcRegs.gpr[16], 0x333u) << c.name; }
    EXPECT_EQ(ppcRegs.gpr[18], c.valueStays ? sp + 4 : sp + 4 * q32(c.values) + 4) << c.name;
    EXPECT_EQ(ppcRegs.gpr[17], m.fp) << c.name;
    EXPECT_EQ(ppcRegs.gpr[1], CStack - 64) << c.name;
    EXPECT_EQ(word(ppcRegs.gpr[1]), CStack) << c.name;
    EXPECT_EQ(ppcRegs.gpr[31], q32(uintptr_t(&currentStack))) << c.name;
    EXPECT_EQ(ppcRegs.gpr[21], runtimeBase) << c.name;
  }
  action = nullptr;
}

// The glue's tables and bounds: everything in [minGluePC, maxGluePC], the
// page's root return slot holding rootReturnPC, and couldBeNPC telling glue
// and zone pcs from others.
TEST(Glue, TablesLieInTheBlock) {
  ASSERT_TRUE(initGlue());
  std::vector<q32> all = {rootReturnPC, cantReturnPC, primFailGlueShort, primFailGlueLong,
                          rtAbortRelinkSendToUnlinkedAddr};
  for (q32 a : dnuPChAddr) all.push_back(a);
  for (q32 a : entryTable) all.push_back(a);
  for (q32 a : SendTable) all.push_back(a);
  for (q32 a : PrimGlueTable) all.push_back(a);
  for (q32 a : UserPrimGlueTable) all.push_back(a);
  for (q32 a : all) {
    EXPECT_GT(a, minGluePC);
    EXPECT_LT(a, maxGluePC);
    EXPECT_TRUE(couldBeNPC(a));
  }
  EXPECT_EQ(maxGluePC - minGluePC, 4 * q32(glueCount - 1));
  EXPECT_EQ(SendTable[15 + 4], glueAddress(glue_unlinkedSendSuperMany));
  EXPECT_FALSE(couldBeNPC(minGluePC + 2));
  EXPECT_FALSE(couldBeNPC(maxGluePC + 4));
  setUpTestStackZone(2);
  stackS *page = stackAlloc(false);
  EXPECT_EQ(word(stackAddr(page) + pageRootReturnOffset), rootReturnPC);
  stackReInit();
}

// A message from C marks the stack each time; the routines the translator
// generated in place of the glue's slow paths stay in the table.
TEST(Glue, MarkingTheStackKeepsTheGeneratedRoutines) {
  ASSERT_TRUE(initGlue());
  const tRtId generated[] = {tRt_CreateArray, tRt_MakeCopyingBlock1, tRt_MakeCopyingBlock};
  q32 kept[3];
  for (int i = 0; i < 3; i++) {
    kept[i] = tRtRoutines[generated[i]];
    tRtRoutines[generated[i]] = 0x1000 + 4 * q32(i);
  }
  q32 slot = 0;
  for (int round = 0; round < 2; round++) markStack(&slot);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(tRtRoutines[generated[i]], 0x1000 + 4 * q32(i)) << i;
    tRtRoutines[generated[i]] = kept[i];
  }
}

// ---- The primitive protocol ----------------------------------------------------------
namespace {

enum class Behaviour { answer, fail, answerZero, commit };
Behaviour behaviour;
std::vector<oop> received;
int failArity;

oop actOn(std::vector<oop> args) {
  received = args;
  switch (behaviour) {
  case Behaviour::answer: return 0x4444;
  case Behaviour::fail: return failPrimitive(0xeee, failArity, __FILE__, __LINE__);
  case Behaviour::answerZero: return 0;
  case Behaviour::commit: commitPrimitive(0x5550); return 0x6660;
  }
  return 0;
}
template <class... A> oop recordPrim(A... a) { return actOn({a...}); }
oop recordVarArg(oop rcvr, int n, q32 r9Word) {
  std::vector<oop> args = {rcvr};
  for (int k = 1; k <= n - 2; k++) args.push_back(word(r9Word + 4 * q32(n - 1 - k)));
  PrimitiveState &f = primFields();
  if (n >= 2) args.push_back(f.primRegArg[0]);
  if (n >= 1) args.push_back(n >= 2 ? f.primRegArg[1] : f.primRegArg[0]);
  return actOn(args);
}

// A primitive method's prologue and its code points, in the zone at [at]:
// the call into the glue, the failure address (li r3,2 then the fallback
// stop) and the primitive-return entry 8 bytes on (li r3,3).
struct PrimMethod {
  q32 entry, failAddr;
};
PrimMethod primMethod(GlueMachine &m, q32 at, q32 fn, int n, q32 glue) {
  q32 *w = m.codeWords() + at / 4, *p = w;
  p = cgenPutW(ppcMflr(9), p);
  p = tGenLoadPair(p, 20, fn);
  p = cgenPutW(ppcLi(13, n), p);
  p = tGenCallAbs(p, glue);
  q32 failAddr = m.code + at + q32(p - w) * 4;
  p = cgenPutW(ppcLi(3, 2), p);
  q32 *branch = p;
  p = cgenPutW(0, p);
  p = cgenPutW(ppcLi(3, 3), p);
  p = tGenJumpAbs(p, ppcTestStopPC());
  *branch = ppcB(4 * (p - branch));
  p = tGenJumpAbs(p, ppcTestStopPC());
  pdFlushICache(w, p);
  return {m.code + at, failAddr};
}

// Runs [method] as if sent with receiver 0x100 and arguments 0x104, 0x108,
// ...: the first n - 2 pushed (receiver first), the last two in r15/r16.
void sendPrim(GlueMachine &m, const PrimMethod &method, int n, q32 successPC) {
  q32 sp = m.sp;
  if (n > 2) {
    word(sp -= 4) = 0x100;
    for (int k = 1; k <= n - 2; k++) word(sp -= 4) = 0x100 + 4 * q32(k);
  }
  ppcRegs.gpr[14] = 0x100;
  ppcRegs.gpr[15] = n >= 2 ? 0x100 + 4 * q32(n - 1) : n == 1 ? 0x104 : 0x15;
  ppcRegs.gpr[16] = n >= 2 ? 0x100 + 4 * q32(n) : 0x16;
  ppcRegs.gpr[10] = 0x1010;
  ppcRegs.gpr[17] = m.fp;
  ppcRegs.gpr[18] = sp;
  ppcRegs.pc = method.entry;
  ppcRegs.lr = successPC;
  ppcRun();
}

q32 primFunctionFor(int n) {
  switch (n) {
  case 0: return q32(uintptr_t(recordPrim<oop>));
  case 1: return q32(uintptr_t(recordPrim<oop, oop>));
  case 2: return q32(uintptr_t(recordPrim<oop, oop, oop>));
  case 3: return q32(uintptr_t(recordPrim<oop, oop, oop, oop>));
  case 5: return q32(uintptr_t(recordPrim<oop, oop, oop, oop, oop, oop>));
  default: return q32(uintptr_t(recordPrim<oop, oop, oop, oop, oop, oop, oop, oop, oop>));  // 8
  }
}

}  // namespace

// Frameless primitives of every arity and glue: success answers straight to
// the sender with the stack as it was; failure (failPrimitive, or an answer
// of 0) reaches the failure address with r14 the receiver, r15/r16 the
// register arguments, r10 the error and r9 on top of the stack.
TEST(PrimitiveGlue, FramelessSuccessAndFailure) {
  struct Case {
    int n;
    bool varArg;
    Behaviour how;
  };
  std::vector<Case> cases;
  for (int n : {0, 1, 2, 3, 5, 8})
    for (Behaviour how : {Behaviour::answer, Behaviour::fail, Behaviour::answerZero}) cases.push_back({n, false, how});
  for (int n : {0, 1, 3, 5}) cases.push_back({n, true, Behaviour::answer}), cases.push_back({n, true, Behaviour::fail});
  GlueMachine m;
  q32 success = m.stopper(0x400, 1);
  for (const Case &c : cases) {
    std::string what = testing::PrintToString(c.n) + (c.varArg ? " var-arg" : "") + " how " +
                       testing::PrintToString(int(c.how));
    q32 glue = c.varArg ? glueAddress(glue_rtPrimGlueVarArgMany) : PrimGlueTable[std::min(c.n, 4)];
    q32 fn = c.varArg ? q32(uintptr_t(recordVarArg)) : primFunctionFor(c.n);
    PrimMethod method = primMethod(m, 0x500, fn, c.n, glue);
    behaviour = c.how;
    failArity = c.n;
    received.clear();
    sendPrim(m, method, c.n, success);
    std::vector<oop> expected;
    for (int k = 0; k <= c.n; k++) expected.push_back(0x100 + 4 * q32(k));
    EXPECT_EQ(received, expected) << what;
    q32 pushed = c.n > 2 ? 4 * q32(c.n - 1) : 0;
    if (c.how == Behaviour::answer) {
      EXPECT_EQ(ppcRegs.gpr[3], 1u) << what;
      EXPECT_EQ(ppcRegs.gpr[14], 0x4444u) << what;
      EXPECT_EQ(ppcRegs.gpr[18], m.sp - pushed) << what;
    } else {
      EXPECT_EQ(ppcRegs.gpr[3], 2u) << what;
      EXPECT_EQ(ppcRegs.lr, method.failAddr) << what;
      EXPECT_EQ(ppcRegs.gpr[14], 0x100u) << what;
      EXPECT_EQ(ppcRegs.gpr[10], c.how == Behaviour::fail ? 0xeeeu : 0u) << what;
      if (c.n >= 1) { EXPECT_EQ(ppcRegs.gpr[15], c.n == 1 ? 0x104u : 0x100 + 4 * q32(c.n - 1)) << what; }
      if (c.n >= 2) { EXPECT_EQ(ppcRegs.gpr[16], 0x100 + 4 * q32(c.n)) << what; }
      EXPECT_EQ(ppcRegs.gpr[18], m.sp - pushed - 4) << what;
      EXPECT_EQ(word(ppcRegs.gpr[18]), success) << what;
    }
    EXPECT_EQ(m.page->primRcvr, 0u) << what;
  }
}

// A commit builds the method's frame in place: return pc r9, the native
// method, receiver and register argument, the provisional answer and the
// primitive-return entry as continuation; the function's own answer then
// replaces the provisional one.
TEST(PrimitiveGlue, CommitBuildsTheFrame) {
  GlueMachine m;
  nMethodPrimitiveJumpSize = 8;
  nMethod *nm = nMethodAlloc(256);
  nmSetPackedCounts(nm, 1, 0, 4);
  q32 success = m.stopper(0x400, 1);
  q32 savedCode = m.code;
  m.code = nmAddr(nm);
  PrimMethod method = primMethod(m, 64, primFunctionFor(1), 1, PrimGlueTable[1]);
  m.code = savedCode;
  behaviour = Behaviour::commit;
  sendPrim(m, method, 1, success);
  EXPECT_EQ(ppcRegs.gpr[3], 3u);
  EXPECT_EQ(ppcRegs.gpr[14], 0x6660u);
  q32 fp = m.page->fp;
  EXPECT_EQ(fp, m.sp - 8);
  EXPECT_EQ(word(fp), m.fp);
  EXPECT_EQ(word(fp + 4), success);
  EXPECT_EQ(word(fp - 8), nmAddr(nm));
  EXPECT_EQ(word(fp - 12), 0x100u);
  EXPECT_EQ(word(fp - 16), 0x104u);
  EXPECT_EQ(ppcRegs.gpr[18], fp - 20);
  EXPECT_EQ(word(fp - 20), 0x6660u);
  EXPECT_EQ(m.page->primNumArgs, 0);
  EXPECT_EQ(m.page->primRcvr, 0u);
}

// User primitives of every arity through their glue: the function gets the
// receiver and the arguments in order (three and more partly from the
// Smalltalk stack) and its UPReturn answers to the sender (an immediate:
// UPReturn refuses what could not be an object).
namespace {
constexpr oop userAnswer = 0x1111 << 2 | 3;  // the SmallInteger 0x1111
template <class... A> void recordUser(A... a) {
  received = {q32(uintptr_t(a))...};
  UPReturn(reinterpret_cast<upHandle>(uintptr_t(userAnswer)));
}
template <std::size_t... i> q32 userFunction(std::index_sequence<i...>) {
  return q32(uintptr_t(&recordUser<decltype(i, upHandle())...>));
}
template <std::size_t... n> q32 userFunctionFor(int count, std::index_sequence<n...>) {
  q32 fn = 0;
  ((count == int(n) ? (fn = userFunction(std::make_index_sequence<n + 1>()), true) : false) || ...);
  return fn;
}
}  // namespace

TEST(PrimitiveGlue, UserPrimitivesOfEveryArity) {
  GlueMachine m;
  q32 success = m.stopper(0x400, 1);
  // The ending re-enters native code on the machine stack start-up marks.
  q32 slot;
  markStack(&slot);
  for (int n : {0, 1, 2, 3, 4, 5, 8, 15}) {
    q32 fn = userFunctionFor(n, std::make_index_sequence<16>());
    PrimMethod method = primMethod(m, 0x500, fn, n, UserPrimGlueTable[std::min(n, 4)]);
    received.clear();
    sendPrim(m, method, n, success);
    std::vector<oop> expected;
    for (int k = 0; k <= n; k++) expected.push_back(0x100 + 4 * q32(k));
    EXPECT_EQ(received, expected) << n;
    EXPECT_EQ(ppcRegs.gpr[3], 1u) << n;
    EXPECT_EQ(ppcRegs.gpr[14], userAnswer) << n;
    EXPECT_EQ(m.page->primRcvr, 0u) << n;
  }
}

// A one-argument primitive with a fast path beside it: where the fast path
// answers, interpreted or from translated code (which calls it from the
// block), the registers, the page and the stack word below sp are as the
// full road leaves them; where it declines, the full road runs and fails as
// usual.  The fast path answers for argument 0x104 only.
namespace {
oop plusFull(oop rcvr, oop arg) {
  received = {rcvr, arg};
  if (arg != 0x104) return failPrimitive(0xeee, 1, __FILE__, __LINE__);
  return 0x4444;
}
oop plusFast(oop, oop arg) { return arg == 0x104 ? 0x4444 : nonOop; }

struct GlueOutcome {
  PpcRegs regs;
  q32 pageSp, pageFp, primRcvr, below;
  std::vector<oop> received;
};

// plusFull's method, run with known registers, stack words and page
// fields, so that a road that leaves any of them otherwise shows.
struct PlusRun {
  GlueMachine m;
  q32 success = m.stopper(0x400, 1);
  PrimMethod method = primMethod(m, 0x500, q32(uintptr_t(plusFull)), 1, PrimGlueTable[1]);

  // A translated run goes three times, so that the last runs the
  // translated block.
  GlueOutcome run(bool translate, q32 arg) {
    PpcTranslation mode(translate);
    stackS *p = m.page;
    for (int t = 0; t < (translate ? 3 : 1); t++) {
      received.clear();
      word(m.sp - 4) = 0x5a5a;
      word(m.sp - 8) = 0x6b6b;
      ppcRegs.gpr[9] = 0x99;
      ppcRegs.gpr[10] = 0x1010;
      ppcRegs.gpr[14] = 0x100;
      ppcRegs.gpr[15] = arg;
      ppcRegs.gpr[16] = 0x16;
      ppcRegs.gpr[17] = m.fp;
      ppcRegs.gpr[18] = m.sp;
      ppcRegs.pc = method.entry;
      ppcRegs.lr = success;
      p->sp = p->fp = 0;
      p->primError = p->primFailAddr = 0;
      p->primNumArgs = 0;
      p->primRegArg[1] = 0x1616;
      ppcRun();
    }
    return {ppcRegs, p->sp, p->fp, p->primRcvr, word(m.sp - 4), received};
  }
};

// The registers, the page's frame and stack words and the word below sp
// are as the full road leaves them.
void expectFullRoadsState(const GlueOutcome &o, const GlueOutcome &full, const std::string &what) {
  for (int r = 0; r < 32; r++) EXPECT_EQ(o.regs.gpr[r], full.regs.gpr[r]) << what << " r" << r;
  EXPECT_EQ(o.regs.lr, full.regs.lr) << what;
  EXPECT_EQ(o.pageSp, full.pageSp) << what;
  EXPECT_EQ(o.pageFp, full.pageFp) << what;
  EXPECT_EQ(o.below, full.below) << what;
}
}  // namespace

TEST(PrimitiveGlue, FastPathsLeaveTheFullRoadsState) {
  PlusRun rig;
  auto run = [&](bool fast, bool translate, q32 arg) {
    addFastPrimitive(plusFull, fast ? plusFast : nullptr);
    GlueOutcome o = rig.run(translate, arg);
    addFastPrimitive(plusFull, nullptr);
    return o;
  };
  for (q32 arg : {0x104u, 0x108u}) {
    GlueOutcome full = run(false, false, arg);
    ASSERT_EQ(full.regs.gpr[3], arg == 0x104 ? 1u : 2u) << "the full road's outcome";
    for (bool translate : {false, true}) {
      std::string what = std::string(translate ? "translated" : "interpreted") + " with " + std::to_string(arg);
      GlueOutcome fast = run(true, translate, arg);
      expectFullRoadsState(fast, full, what);
      EXPECT_EQ(fast.primRcvr, 0u) << what;
      EXPECT_EQ(fast.received.empty(), arg == 0x104) << what << ": the full function ran, or did not";
    }
  }
}

// A one-argument primitive with a quick failure beside it: where the quick
// failure knows the error, interpreted or from translated code, the
// registers, the page's record of the failed primitive and the stack words
// are as the function's own failure leaves them, without running it; where
// it does not, the function runs.  The function fails for every argument
// but 0x104; the quick failure knows argument 0x108 only.
namespace {
oop quickFailure(oop, oop arg) { return arg == 0x108 ? 0xeee : nonOop; }

struct FailureOutcome {
  GlueOutcome glue;
  q32 primError;
  oopInt primNumArgs;
  q32 primFailAddr, primRegArg0, onTop;
};
}  // namespace

TEST(PrimitiveGlue, QuickFailuresLeaveTheFullRoadsState) {
  PlusRun rig;
  auto run = [&](bool quick, bool translate, q32 arg) {
    addQuickFailure(plusFull, quick ? quickFailure : nullptr);
    GlueOutcome glue = rig.run(translate, arg);
    stackS *p = rig.m.page;
    FailureOutcome o{glue, p->primError, p->primNumArgs, p->primFailAddr, p->primRegArg[0], word(rig.m.sp - 8)};
    addQuickFailure(plusFull, nullptr);
    return o;
  };
  for (q32 arg : {0x108u, 0x10cu, 0x104u}) {
    FailureOutcome full = run(false, false, arg);
    ASSERT_EQ(full.glue.regs.gpr[3], arg == 0x104 ? 1u : 2u) << "the full road's outcome";
    for (bool translate : {false, true}) {
      std::string what = std::string(translate ? "translated" : "interpreted") + " with " + std::to_string(arg);
      FailureOutcome quick = run(true, translate, arg);
      expectFullRoadsState(quick.glue, full.glue, what);
      EXPECT_EQ(quick.glue.primRcvr, full.glue.primRcvr) << what;
      EXPECT_EQ(quick.onTop, full.onTop) << what;
      EXPECT_EQ(quick.primError, full.primError) << what;
      EXPECT_EQ(quick.primNumArgs, full.primNumArgs) << what;
      EXPECT_EQ(quick.primFailAddr, full.primFailAddr) << what;
      EXPECT_EQ(quick.primRegArg0, full.primRegArg0) << what;
      EXPECT_EQ(quick.glue.received.empty(), arg == 0x108) << what << ": the function ran, or did not";
    }
  }
}
