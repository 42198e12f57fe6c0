// Inlined special selectors, translated in whole methods and run on the
// processor against the SmallInteger primitive functions: every answer must
// be the function's, and the real send (a glue routine here that answers
// what the function answers, or false where it fails) must be reached
// exactly where the function fails, with the receiver and argument as they
// came and XER's summary-overflow bit clear.
#include "mman/mmRegistry.h"
#include "plat/ppcCpu.h"
#include "plat/ppcFlush.h"
#include "prim/prNumPrims.h"
#include "stack/primCall.h"
#include "support/nativeRuns.h"
#include "support/testHeap.h"
#include "tran/nmPrimTable.h"
#include "tran/nmServices.h"
#include "tran/nmZone.h"
#include "tran/tInline.h"
#include "tran/tMain.h"
#include "tran/tPpcEncode.h"
#include "tran/tServices.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int opAdd = 0, opSub = 1, opLt = 2, opGt = 3, opLe = 4, opGe = 5, opEq = 6, opNe = 7, opNotIdentical = 19,
              opIdentical = 22;
constexpr int arithAndRelOps[] = {opAdd, opSub, opLt, opGt, opLe, opGe, opEq, opNe};
constexpr q8 sendSpecial = 160, loadArg0 = 16, loadArg1 = 17, loadLit0 = 28, loadLit1 = 29, load0 = 73,
             load1 = 74, load2 = 75, returnTop = 101, pop = 102, jumpFalseSkip2 = 193, longJumpTrue = 236;
constexpr q8 oneArg = 0x04, twoArgs = 0x08;

// What the real send saw.
struct SendsSeen {
  int count;
  int index;           // special-selector index of the last send
  q32 receiver, argument;
  bool summaryOverflow;
};
SendsSeen seen;
oop specialSelectors[tSpecialProcCount];
primFn1 cPrims[8];
oop falseOop, trueOop;

void stopHere(PpcRegs &) { ppcStop(); }

// The answer a real send gives: the primitive function's for a SmallInteger
// receiver; false where it fails or the receiver is no SmallInteger.
oop realAnswer(int index, oop rcvr, oop arg, bool *failed) {
  *failed = false;
  if (index == opIdentical || index == opNotIdentical) return (rcvr == arg) == (index == opIdentical) ? trueOop : falseOop;
  if (oopIsInt(rcvr)) {
    primFailed = false;
    oop answer = cPrims[index](rcvr, arg);
    if (!primFailed) return answer;
  }
  *failed = true;
  return falseOop;
}

void realSend(PpcRegs &r) {
  seen.count++;
  seen.index = -1;
  for (int i = 0; i < tSpecialProcCount; i++)
    if (specialSelectors[i] == r.gpr[10]) seen.index = i;
  seen.receiver = r.gpr[14];
  seen.argument = r.gpr[15];
  seen.summaryOverflow |= (r.xer & xerSO) != 0;
  bool failed;
  r.gpr[14] = seen.index < 0 ? 0 : realAnswer(seen.index, r.gpr[14], r.gpr[15], &failed);
}

class TInline : public ObjFixture {
protected:
  oop methodClass = 0;
  q32 stack = 0;
  int savedMaxIndex = 0;

  void SetUp() override {
    ObjFixture::SetUp();
    initArithmeticPrims();
    for (int i = 0; i < 8; i++) cPrims[i] = reinterpret_cast<primFn1>(uintptr_t(getPrimEntry(q32(i + 1))->proc));
    falseOop = heap.falseObj;
    trueOop = heap.trueObj;
    methodClass = heap.makeClass("CompiledMethod", heap.objectClass, fmtPointers | fmtIndexable | 2);
    oop specials = heap.array(fixtureOld, 2 * tSpecialProcCount);
    for (int i = 0; i < tSpecialProcCount; i++) {
      specialSelectors[i] = heap.symbol(fixtureOld, ("special" + std::to_string(i) + ":").c_str());
      objSetSlotNoCheck(specials, q32(2 * i), specialSelectors[i]);
      objSetSlotNoCheck(specials, q32(2 * i + 1), oopFromInt(1));
    }
    hostPtrTo<oop>(sysOopRegistry)[specialSelectorsX] = specials;
    // Every unlinked send reaches the real send through a thunk in the zone.
    EXPECT_TRUE(ppcInit());
    static q32 sendGlue = ppcGlueAdd(realSend);
    stack = prepareNativeRuns(heap, sendGlue);
    savedMaxIndex = tsMaxIndex;
  }
  void TearDown() override {
    tsMaxIndex = savedMaxIndex;
    ObjFixture::TearDown();
  }

  oop method(std::vector<q8> bytes, std::vector<oop> literals = {}) {
    return bytecodeMethod(heap, methodClass, bytes, literals);
  }
  nMethod *translate(std::vector<q8> bytes, std::vector<oop> literals = {}) {
    q32 r = nmTranslate(method(std::move(bytes), std::move(literals)), 0, nullptr);
    EXPECT_GT(r, 3u);
    return r > 3 ? nmAt(r) : nullptr;
  }
  // Runs [nm] with up to two arguments and answers r14; the real sends it
  // made are in `seen`.
  oop run(nMethod *nm, std::vector<oop> args) {
    static q32 stop = ppcGlueAdd(stopHere);
    seen = {};
    q32 sp = runNative(nm, stack, heap.nil, args, stop);
    PpcRegs &r = ppcRegs;
    EXPECT_EQ(r.gpr[18], sp) << "the stack pointer is back where the send left it";
    EXPECT_EQ(r.xer & xerSO, 0u) << "summary overflow left set";
    EXPECT_FALSE(seen.summaryOverflow) << "summary overflow set at the real send";
    return r.gpr[14];
  }
  // The native code of [nm] from its first word up to its first return.
  static std::vector<q32> code(nMethod *nm) {
    std::vector<q32> words;
    for (const q32 *p = hostPtrTo<q32>(nmAddr(nm) + 16); words.size() < 256;) {
      words.push_back(*p++);
      if (words.back() == ppcBlr) break;
    }
    return words;
  }

  // Runs [nm] on each pair (receiver [a], argument [b] of special selector
  // [index], as [args] of the method places them) and checks the answer
  // against the real send; [inlined]: the method's send is inlined.
  void expectLikeRealSends(nMethod *nm, int index, oop a, oop b, std::vector<oop> args, bool inlined) {
    bool failed;
    oop expected = realAnswer(index, a, b, &failed);
    oop answer = run(nm, args);
    std::string what = "receiver 0x" + hex(a) + " argument 0x" + hex(b);
    EXPECT_EQ(answer, expected) << what;
    int sends = inlined ? int(failed) : 1;
    EXPECT_EQ(seen.count, sends) << what;
    if (seen.count == 1) {
      EXPECT_EQ(seen.index, index) << what;
      EXPECT_EQ(seen.receiver, a) << what << ": receiver not as it came";
      EXPECT_EQ(seen.argument, b) << what << ": argument not as it came";
    }
  }
  static std::string hex(q32 v) {
    char buf[16];
    snprintf(buf, sizeof buf, "%x", v);
    return buf;
  }
  // Operands at the edges: SmallInteger limits, the ends of the 16-bit
  // constant forms, immediates and objects of other classes.
  std::vector<oop> edgeValues() {
    std::vector<oop> v;
    for (oopInt i : {0, 1, -1, 2, 7, maxSmallInt, maxSmallInt - 1, minSmallInt, minSmallInt + 1, 8191, 8192, -8192,
                     -8193, 1 << 20, -(1 << 20)})
      v.push_back(oopFromInt(i));
    v.push_back(heap.nil);
    v.push_back(heap.trueObj);
    v.push_back(oop(65 << 2 | 1));   // a Character
    v.push_back(heap.array(fixtureOld, 2));
    return v;
  }
};

q8 send(int index) { return q8(sendSpecial + index); }

TEST_F(TInline, TwoOperandsLikeTheRealSend) {
  std::vector<oop> values = edgeValues();
  std::mt19937 random(14);
  std::uniform_int_distribution<oopInt> anyInt(minSmallInt, maxSmallInt);
  for (int index : arithAndRelOps) {
    SCOPED_TRACE("index " + std::to_string(index));
    nMethod *nm = translate({twoArgs, loadArg0, loadArg1, send(index), returnTop});
    ASSERT_NE(nm, nullptr);
    // = and ~= of two variables are sent: they may compare other classes.
    bool inlined = index != opEq && index != opNe;
    for (oop a : values)
      for (oop b : values) expectLikeRealSends(nm, index, a, b, {a, b}, inlined);
    for (int i = 0; i < 200; i++) {
      oop a = oopFromInt(anyInt(random)), b = oopFromInt(i % 2 ? anyInt(random) : anyInt(random) >> 16);
      expectLikeRealSends(nm, index, a, b, {a, b}, inlined);
    }
  }
}

TEST_F(TInline, LiteralOperandsLikeTheRealSend) {
  std::vector<oop> values = edgeValues();
  std::vector<oop> literals = values;
  literals.push_back(oopFromInt(-8192 + 1));
  literals.push_back(oopFromInt(16384));
  for (int index : arithAndRelOps) {
    for (oop lit : literals) {
      SCOPED_TRACE("index " + std::to_string(index) + " literal 0x" + hex(lit));
      bool intLit = oopIsInt(lit);
      nMethod *argLit = translate({oneArg, loadArg0, loadLit0, send(index), returnTop}, {lit});
      nMethod *rcvrLit = translate({oneArg, loadLit0, loadArg0, send(index), returnTop}, {lit});
      ASSERT_NE(argLit, nullptr);
      ASSERT_NE(rcvrLit, nullptr);
      // A literal SmallInteger on either side inlines = and ~= too.
      for (oop a : values) {
        expectLikeRealSends(argLit, index, a, lit, {a}, intLit);
        expectLikeRealSends(rcvrLit, index, lit, a, {a}, intLit || index < opEq);
      }
    }
  }
}

// The fast path branches straight to the jump's successors; the real send's
// answer is tested by the jump itself.
TEST_F(TInline, ComparisonsFusedWithTheFollowingJump) {
  std::vector<oop> values = edgeValues();
  struct Shape {
    const char *what;
    std::vector<q8> tail;   // after the comparison: 1 when it is true, 2 when false
  } shapes[] = {
      {"short jump if false", {jumpFalseSkip2, load1, returnTop, load2, returnTop}},
      {"long jump if true", {longJumpTrue, 2, load2, returnTop, load1, returnTop}},
  };
  for (const Shape &s : shapes) {
    for (int index : {opLt, opGt, opLe, opGe, opEq, opNe, opIdentical, opNotIdentical}) {
      SCOPED_TRACE(std::string(s.what) + " index " + std::to_string(index));
      for (bool literalArg : {false, true}) {
        std::vector<q8> bytes = {literalArg ? oneArg : twoArgs, loadArg0, literalArg ? loadLit0 : loadArg1,
                                 send(index)};
        bytes.insert(bytes.end(), s.tail.begin(), s.tail.end());
        nMethod *withVars = literalArg ? nullptr : translate(bytes);
        for (oop b : values) {
          if (literalArg && !oopIsInt(b) && index != opIdentical && index != opNotIdentical) continue;
          nMethod *nm = literalArg ? translate(bytes, {b}) : withVars;
          ASSERT_NE(nm, nullptr);
          bool inlined = literalArg || (index != opEq && index != opNe);
          for (oop a : values) {
            bool failed;
            oop truth = realAnswer(index, a, b, &failed);
            oop answer = run(nm, literalArg ? std::vector<oop>{a} : std::vector<oop>{a, b});
            EXPECT_EQ(answer, oopFromInt(truth == trueOop ? 1 : 2)) << hex(a) << " " << hex(b);
            EXPECT_EQ(seen.count, inlined ? int(failed) : 1) << hex(a) << " " << hex(b);
          }
        }
      }
    }
  }
}

// The next operation on a fast path's result, or on the receiver a fused
// comparison jumped with, skips its tag test on that path.
TEST_F(TInline, ChainedOperationsLikeTheRealSends) {
  std::vector<oop> values = edgeValues();
  struct Chain {
    int first, second;
    oop lit1, lit2;
  } chains[] = {
      {opAdd, opAdd, oopFromInt(1), oopFromInt(2)},
      {opAdd, opSub, oopFromInt(maxSmallInt), oopFromInt(5)},
      {opSub, opAdd, oopFromInt(1), oopFromInt(100000)},
      {opAdd, opLt, oopFromInt(1), oopFromInt(8)},
      {opSub, opGe, oopFromInt(-3), oopFromInt(100000)},
  };
  for (const Chain &c : chains) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    nMethod *nm = translate({oneArg, loadArg0, loadLit0, send(c.first), loadLit1, send(c.second), returnTop},
                            {c.lit1, c.lit2});
    ASSERT_NE(nm, nullptr);
    for (oop a : values) {
      bool failed1, failed2;
      oop middle = realAnswer(c.first, a, c.lit1, &failed1);
      oop expected = realAnswer(c.second, middle, c.lit2, &failed2);
      EXPECT_EQ(run(nm, {a}), expected) << hex(a);
      EXPECT_EQ(seen.count, int(failed1) + int(failed2)) << hex(a);
    }
  }
  // a < 10 ifTrue: [^0].  ^a + 1: the jump to the sum carries a in r14.
  nMethod *nm = translate({oneArg, loadArg0, loadLit0, send(opLt), jumpFalseSkip2, load0, returnTop, loadArg0,
                           loadLit1, send(opAdd), returnTop},
                          {oopFromInt(10), oopFromInt(1)});
  ASSERT_NE(nm, nullptr);
  for (oop a : values) {
    bool failedLt, failedAdd;
    oop less = realAnswer(opLt, a, oopFromInt(10), &failedLt);
    oop expected = less == trueOop ? oopFromInt(0) : realAnswer(opAdd, a, oopFromInt(1), &failedAdd);
    EXPECT_EQ(run(nm, {a}), expected) << hex(a);
  }
}

TEST_F(TInline, IdentityNeverSends) {
  std::vector<oop> values = edgeValues();
  for (int index : {opIdentical, opNotIdentical}) {
    nMethod *vars = translate({twoArgs, loadArg0, loadArg1, send(index), returnTop});
    ASSERT_NE(vars, nullptr);
    for (oop a : values)
      for (oop b : values) expectLikeRealSends(vars, index, a, b, {a, b}, true);
    for (oop lit : values) {
      nMethod *withLit = translate({oneArg, loadArg0, loadLit0, send(index), returnTop}, {lit});
      ASSERT_NE(withLit, nullptr);
      for (oop a : values) expectLikeRealSends(withLit, index, a, lit, {a}, true);
    }
  }
}

TEST_F(TInline, LiteralsFoldWithoutCode) {
  struct Case {
    int index;
    oopInt x, y;
    bool folds;
  } cases[] = {
      {opAdd, 3, 4, true},
      {opSub, 3, 4, true},
      {opAdd, maxSmallInt, 1, false},
      {opSub, minSmallInt, 1, false},
      {opAdd, maxSmallInt, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + " " + std::to_string(c.index) + " " + std::to_string(c.y));
    oop x = oopFromInt(c.x), y = oopFromInt(c.y);
    nMethod *nm = translate({0x00, loadLit0, loadLit1, send(c.index), returnTop}, {x, y});
    ASSERT_NE(nm, nullptr);
    expectLikeRealSends(nm, c.index, x, y, {}, c.folds);
    if (!c.folds) continue;
    // As long as the code that pushes the result, pushes a second literal and pops it.
    bool failed;
    nMethod *pushed = translate({0x00, loadLit0, loadLit1, pop, returnTop}, {realAnswer(c.index, x, y, &failed), y});
    ASSERT_NE(pushed, nullptr);
    // (The entry code embeds the method's own address, so only the lengths compare.)
    EXPECT_EQ(code(nm).size(), code(pushed).size()) << "a folded sum is a literal";
  }
}

TEST_F(TInline, TheInliningLimit) {
  struct Case {
    int maxIndex, index;
    bool inlined;
  } cases[] = {
      {tsInlineAllMaxIndex, opIdentical, true},
      {tsInlineOnlyArithMaxIndex, opIdentical, false},
      {tsInlineOnlyArithMaxIndex, opNe, true},
      {-1, opAdd, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.maxIndex) + " " + std::to_string(c.index));
    tsMaxIndex = c.maxIndex;
    nMethod *nm = translate({0x00, loadLit0, loadLit1, send(c.index), returnTop}, {oopFromInt(3), oopFromInt(4)});
    ASSERT_NE(nm, nullptr);
    expectLikeRealSends(nm, c.index, oopFromInt(3), oopFromInt(4), {}, c.inlined);
  }
}

// x + 1: the tag test, then the sum with overflow recorded, li r0,4 and
// addco. r14,r0,r14, the branch on no overflow and mcrxr.
TEST_F(TInline, SumWithASmallConstant) {
  nMethod *nm = translate({oneArg, loadArg0, loadLit0, send(opAdd), returnTop}, {oopFromInt(1)});
  ASSERT_NE(nm, nullptr);
  std::vector<q32> words = code(nm);
  auto at = std::find(words.begin(), words.end(), ppcAndiRc(22, 14, 2));
  ASSERT_GT(words.end() - at, 6) << "no tag test followed by the sum";
  EXPECT_EQ(at[1] & 0xFFFF0000, tCondOps[4]);
  EXPECT_EQ(at[2], ppcLi(0, 4));
  EXPECT_EQ(at[3], ppcAddcoRc(14, 0, 14));
  EXPECT_EQ(at[4] & 0xFFFF0000, tCondOps[9]);
  EXPECT_EQ(at[5], ppcMcrxr(0));
  EXPECT_EQ(at[6], ppcAddicRc(14, 14, -4));
}

}  // namespace
