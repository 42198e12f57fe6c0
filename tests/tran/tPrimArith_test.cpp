// Translated SmallInteger arithmetic on the processor against the
// primitive functions: the boundary table, operands that are no
// SmallIntegers, and seeded random pairs.
#include "tran/tPrimArith.h"
#include "tran/tPrimRig.h"

#include <random>

namespace {

class TPrimArith : public TPrimRig {
protected:
  TPrimRun arith(q32 prim, oop a, oop b) { return check(txArithPrimDefs, prim, a, {b}); }
};

constexpr oopInt maxSI = 536870911, minSI = -536870912;

// Where the inline code must answer and where it must leave.
TEST_F(TPrimArith, BoundariesAnswerInLineOrLeave) {
  using K = TPrimRun::Kind;
  struct Case {
    q32 prim;
    oopInt a, b;
    K kind;   // with the error code used
    oopInt answer;
  } cases[] = {
      {1, maxSI, 1, K::fellBack, 0},        {2, minSI, 1, K::fellBack, 0},
      {1, maxSI, -1, K::answered, maxSI - 1}, {2, 5, 7, K::answered, -2},
      {9, 16384, 32768, K::fellBack, 0},    {9, -16384, 32768, K::answered, minSI},
      {9, -7, -6, K::answered, 42},
      {10, 6, 3, K::answered, 2},           {10, 7, 2, K::fellBack, 0},
      {10, 7, 0, K::fellBack, 0},           {10, minSI, -1, K::fellBack, 0},
      {11, 7, -2, K::answered, -1},         {11, -7, 2, K::answered, 1},
      {11, 6, -3, K::answered, 0},          {11, 5, 0, K::fellBack, 0},
      {12, 7, -2, K::answered, -4},         {12, -7, 2, K::answered, -4},
      {12, -6, 3, K::answered, -2},         {12, minSI, -1, K::fellBack, 0},
      {13, -7, 2, K::answered, -3},         {13, minSI, -1, K::fellBack, 0},
      {13, minSI, 1, K::answered, minSI},
      {16, -5, 3, K::answered, -8},         {14, -1, 255, K::answered, 255},
      {15, 12, 3, K::answered, 15},
      {17, 1, 28, K::answered, 268435456},  {17, 1, 29, K::fellBack, 0},
      {17, 0, 100, K::answered, 0},         {17, 5, -100, K::answered, 0},
      {17, -5, -1, K::answered, -3},        {17, -5, -100, K::answered, -1},
      {17, 3, 30, K::fellBack, 0},          {17, -1, 29, K::answered, minSI},
      {17, 7, 0, K::answered, 7},
  };
  for (const Case &c : cases) {
    TPrimRun r = arith(c.prim, I(c.a), I(c.b));
    EXPECT_EQ(r.kind, c.kind) << "primitive " << c.prim << " of " << c.a << " and " << c.b;
    if (c.kind == K::answered) { EXPECT_EQ(r.answer, I(c.answer)) << "primitive " << c.prim << " of " << c.a << " and " << c.b; }
  }
}

TEST_F(TPrimArith, ComparesAnswerBooleans) {
  struct Case {
    q32 prim;
    oopInt a, b;
    bool answer;
  } cases[] = {{3, 3, 4, true}, {3, 4, 4, false}, {4, -1, -2, true}, {5, 4, 4, true}, {6, minSI, maxSI, false},
               {7, 4, 4, true}, {8, 4, 4, false}, {8, 4, -4, true}};
  for (const Case &c : cases) {
    TPrimRun r = arith(c.prim, I(c.a), I(c.b));
    ASSERT_EQ(r.kind, TPrimRun::answered);
    EXPECT_EQ(r.answer, c.answer ? T() : F()) << "primitive " << c.prim << " of " << c.a << " and " << c.b;
  }
}

// Arguments that are no SmallIntegers leave every primitive at once, with
// the error code discarded straight into the method's code where the
// generator allows it: the product and the shift always call their
// functions.
TEST_F(TPrimArith, OtherArgumentsLeave) {
  oop others[] = {nil(), C(65), T(), integer("0x123456789"), heap.array(fixtureNew, 2)};
  for (q32 prim = 1; prim <= 17; prim++)
    for (oop arg : others) {
      TPrimRun r = arith(prim, I(3), arg);
      EXPECT_EQ(r.kind, TPrimRun::fellBack) << "primitive " << prim;
      EXPECT_EQ(runTranslated(defOf(txArithPrimDefs, prim), true, I(3), {arg}).kind,
                prim == 9 || prim == 17 ? TPrimRun::fellBack : TPrimRun::failedDiscarded)
          << "primitive " << prim;
    }
}

TEST_F(TPrimArith, AgreeWithTheFunctionsOnRandomPairs) {
  std::mt19937 rng(14);
  const oopInt edges[] = {0, 1, -1, 2, -2, 3, 29, 30, 31, 32, -30, -31, 16383, 16384, -16384, 32768, 46341,
                          maxSI, minSI, maxSI - 1, minSI + 1, 1 << 28, -(1 << 28)};
  auto operand = [&]() -> oopInt {
    switch (rng() % 3) {
    case 0: return edges[rng() % (sizeof edges / sizeof edges[0])];
    case 1: return oopInt(rng() % 200) - 100;
    default: return oopIntVal(q32(rng()) | 3);
    }
  };
  for (int i = 0; i < 300; i++) {
    oopInt a = operand(), b = operand();
    for (q32 prim = 1; prim <= 17; prim++) arith(prim, I(a), I(b));
    if (HasFailure()) break;
  }
}

// The operand check tests both tags at once (and. r22,r14,r15; andi.
// r22,r22,2); the sum's overflow test reads the processor's overflow bit;
// the encodings of the sum and difference carry the receiver's tag into the
// result.
TEST_F(TPrimArith, SumAndDifferenceWords) {
  for (q32 prim : {1u, 2u}) {
    tPrimDef def = defOf(txArithPrimDefs, prim);
    q32 *start = m.codeWords();
    tpGenerator(def)(start, &def, true);
    EXPECT_EQ(start[0], 0x7DD67839u);
    EXPECT_EQ(start[1], 0x72D60002u);
    EXPECT_EQ(start[3], 0x354FFFFDu);
    EXPECT_EQ(start[4], prim == 1 ? 0x7E0A7415u : 0x7E0A7411u);
  }
}

}  // namespace
