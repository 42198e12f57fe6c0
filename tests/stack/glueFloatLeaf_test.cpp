// The number leaves the translator emits inline, against the bound leaf they
// stand for: from the same registers, page and eden, each answers the same
// pc and leaves the same registers, page, stack word and eden (the result
// object bit for bit), or both decline and nothing changes; and the leaf
// changes no host register or GPR but those it says it may.  An integer
// leaf may also decline alone, leaving everything as it was, where an
// operand or the result lies past 64 bits signed, a shift goes left or an
// operand has no magnitude bytes.
#define XBYAK_NO_EXCEPTION
#include "stack/glueFloatLeaf.h"
#include "plat/ppcDecoded.h"
#include "prim/numFixture.h"
#include "prim/prNumLarge.h"
#include "stack/glue.h"
#include "stack/stackZone.h"
#include "support/testZone.h"
#include "tran/nmPrimTable.h"
#include "tran/nmZone.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <vector>
#include <xbyak/xbyak.h>

namespace {

q32 &word(q32 a) { return *hostPtrTo<q32>(a); }

// What a leaf leaves: its answer, the registers, the page's fields, the
// word below the stack pointer and the bytes it allocated.
struct LeafOutcome {
  q32 answer;
  PpcRegs regs;
  q32 pageSp, pageFp, primRcvr, below, edenFree;
  std::vector<q8> allocated;
};

// The emitted leaf wrapped as a function: the C call's registers saved, rbx
// at ppcRegs, 0 when it declines.  Every host register but rax, rbx and
// rsp starts with a mark of its own and is stored into [after] on either
// way out, so that a test sees which ones the leaf changed.
struct EmittedLeaf : Xbyak::CodeGenerator {
  bool made;
  PpcLeafChanges changes;
  static inline ulonglong after[16];
  static bool marked(int idx) { return idx != 0 && idx != 3 && idx != 4; }
  static ulonglong mark(int idx) { return 0x5eed00000000c0deull | ulonglong(idx) << 32; }
  explicit EmittedLeaf(const PpcLeafBinding &bound) : Xbyak::CodeGenerator(8192) {
    using namespace Xbyak::util;
    push(rbx); push(rbp); push(r12); push(r13); push(r14); push(r15);
    sub(rsp, 8);
    mov(rbx, reinterpret_cast<uintptr_t>(&ppcRegs));
    for (int idx = 0; idx < 16; idx++)
      if (marked(idx)) mov(Xbyak::Reg64(idx), mark(idx));
    Xbyak::Label done;
    PpcForward declined;
    made = ppcLeafEmitter && ppcLeafEmitter(*this, bound, declined, changes);
    jmp(done);
    EXPECT_TRUE(ppcPlaceForward(*this, declined));
    xor_(eax, eax);
    L(done);
    push(rax);
    mov(rax, reinterpret_cast<uintptr_t>(after));
    for (int idx = 0; idx < 16; idx++)
      if (marked(idx)) mov(qword[rax + 8 * idx], Xbyak::Reg64(idx));
    pop(rax);
    add(rsp, 8);
    pop(r15); pop(r14); pop(r13); pop(r12); pop(rbp); pop(rbx);
    ret();
    ready();
    EXPECT_EQ(Xbyak::GetError(), 0) << Xbyak::ConvertErrorToString(Xbyak::GetError());
  }
  q32 run() { return getCode<q32 (*)()>()(); }
};

class FloatLeaves : public NumPrimsTest {
protected:
  stackS *page = nullptr;
  q32 back = 0, fp = 0, sp = 0, slot = 0, slot0 = 0;
  static constexpr q32 prims[] = {41, 42, 49, 50, 43, 44, 45, 46, 47, 48,
                                  561, 562, 569, 570, 563, 564, 565, 566, 567, 568};
  // Square roots and conversions from a SmallInteger, through the
  // zero-argument glue.
  static constexpr q32 unaryPrims[] = {582, 603, 589, 40};
  static bool isUnary(q32 prim) { return prim == 582 || prim == 603 || prim == 589 || prim == 40; }
  std::map<q32, q32> functions;
  std::map<q32, std::unique_ptr<EmittedLeaf>> leaves;

  void SetUp() override {
    NumPrimsTest::SetUp();
    // The functions before the zone's translated primitives take their numbers.
    for (q32 prim : prims) functions[prim] = primEntryFunction(getPrimEntry(prim));
    for (q32 prim : unaryPrims) functions[prim] = primEntryFunction(getPrimEntry(prim));
    ASSERT_TRUE(initGlue());
    setUpTestZone();
    back = nmAddr(nMethodAlloc(256)) + 64;
    setUpTestStackZone(4);
    page = stackAlloc(false);
    fp = page->sp - 16;
    sp = fp - 64;
    slot = (PrimGlueTable[1] - ppcGlueFirstPC()) / 4;
    slot0 = (PrimGlueTable[0] - ppcGlueFirstPC()) / 4;
  }
  void TearDown() override {
    stackReInit();
    NumPrimsTest::TearDown();
  }

  void start(q32 ret, oop rcvr, oop arg, q32 fn) {
    ppcRegs = {};
    ppcRegs.gpr[9] = ret;
    ppcRegs.gpr[14] = rcvr;
    ppcRegs.gpr[15] = arg;
    ppcRegs.gpr[17] = fp;
    ppcRegs.gpr[18] = sp;
    ppcRegs.gpr[20] = fn;
    ppcRegs.gpr[31] = q32(uintptr_t(&currentStack));
    page->sp = page->fp = 0x77;
    page->primRcvr = 0x55;
    word(sp - 4) = 0x5a5a;
  }
  LeafOutcome outcome(q32 answer, q32 edenBefore) {
    LeafOutcome o{answer, ppcRegs, page->sp, page->fp, page->primRcvr, word(sp - 4), eden.firstFreeSlot, {}};
    const q8 *from = hostPtrTo<q8>(edenBefore);
    o.allocated.assign(from, from + (eden.firstFreeSlot - edenBefore));
    return o;
  }

  // Both leaves from the same start, and the state before either ran.
  struct Runs {
    LeafOutcome bound, emitted, before;
  };
  bool runBoth(q32 prim, q32 ret, oop rcvr, oop arg, const std::string &what, Runs *runs) {
    q32 fn = functions[prim];
    PpcLeafBinding bound = ppcGlueBinders[isUnary(prim) ? slot0 : slot].bind(fn);
    EXPECT_NE(bound.routine, nullptr) << what;
    if (!bound.routine) return false;
    std::unique_ptr<EmittedLeaf> &leaf = leaves[prim];
    if (!leaf) leaf = std::make_unique<EmittedLeaf>(bound);
    EmittedLeaf &emitted = *leaf;
    EXPECT_TRUE(emitted.made) << what << ": no inline leaf";
    if (!emitted.made) return false;
    q32 edenBefore = eden.firstFreeSlot;
    start(ret, rcvr, arg, fn);
    runs->before = outcome(0, edenBefore);
    runs->bound = outcome(bound.routine(ppcRegs, bound.bound), edenBefore);
    eden.firstFreeSlot = edenBefore;
    start(ret, rcvr, arg, fn);
    runs->emitted = outcome(emitted.run(), edenBefore);
    // What the leaf says it leaves alone, it does, on either way out.
    for (int idx = 0; idx < 16; idx++)
      if (EmittedLeaf::marked(idx) && !(emitted.changes.hostRegs >> idx & 1)) {
        EXPECT_EQ(EmittedLeaf::after[idx], EmittedLeaf::mark(idx)) << what << ": host register " << idx;
      }
    for (int r = 0; r < 32; r++)
      if (!(emitted.changes.gprs >> r & 1)) {
        EXPECT_EQ(runs->emitted.regs.gpr[r], runs->before.regs.gpr[r]) << what << ": r" << r;
      }
    return true;
  }
  static void expectSame(const LeafOutcome &x, const LeafOutcome &c, const std::string &what) {
    EXPECT_EQ(x.answer, c.answer) << what;
    for (int r = 0; r < 32; r++) EXPECT_EQ(x.regs.gpr[r], c.regs.gpr[r]) << what << " r" << r;
    EXPECT_EQ(x.regs.lr, c.regs.lr) << what;
    EXPECT_EQ(x.regs.pc, c.regs.pc) << what;
    EXPECT_EQ(x.pageSp, c.pageSp) << what;
    EXPECT_EQ(x.pageFp, c.pageFp) << what;
    EXPECT_EQ(x.primRcvr, c.primRcvr) << what;
    EXPECT_EQ(x.below, c.below) << what;
    EXPECT_EQ(x.edenFree, c.edenFree) << what;
    EXPECT_EQ(x.allocated, c.allocated) << what << ": the result object";
  }

  // The emitted leaf must match the bound one.  Answers whether they answered.
  bool same(q32 prim, q32 ret, oop rcvr, oop arg, const std::string &what) {
    Runs runs;
    if (!runBoth(prim, ret, rcvr, arg, what, &runs)) return false;
    expectSame(runs.emitted, runs.bound, what);
    return runs.bound.answer != 0;
  }
};

}  // namespace

// Every operation of both widths over values that round, overflow, vanish
// or are not numbers, with arguments of the own class, SmallIntegers, the
// other width, a wider body, another class and nil, under both settings of
// IEEEInfNaN; then eden full and a return outside native code.
TEST_F(FloatLeaves, AnswerAndDeclineAsTheBoundLeaf) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> values = {0.0, -0.0, 1.5, -2.25, 3.0, 1e300, 1e-310, DBL_MAX, inf, -inf, nan};
  oop otherClass = heap.makeClass("Other", heap.objectClass, fmtIndexable);
  int answered = 0, declined = 0;
  for (bool flag : {false, true}) {
    IEEEInfNaN = flag;
    for (q32 prim : prims) {
      bool isDouble = prim >= 561;
      for (double x : values)
        for (double y : values) {
          EdenMark mark;
          auto own = [&](double v) { return isDouble ? doubleObj(v) : floatObj(float(v)); };
          oop wide = heap.byteObj(fixtureNew, isDouble ? doubleClass : floatClass, 16);
          memcpy(objBytePtr(wide), objBytePtr(own(y)), isDouble ? 8 : 4);
          oop stranger = heap.byteObj(fixtureNew, otherClass, 8);
          memcpy(objBytePtr(stranger), &y, 8);
          oop small = I(std::isfinite(y) && std::fabs(y) < 1e6 ? oopInt(y) : -7);
          const oop args[] = {own(y), small, isDouble ? floatObj(float(y)) : doubleObj(y), wide, stranger,
                              nilOop(), C(65)};
          const char *kinds[] = {"own", "SmallInteger", "other width", "wider", "other class", "nil", "Character"};
          for (int k = 0; k < 7; k++) {
            oop arg = args[k];
            std::string what = std::to_string(prim) + ": " + std::to_string(x) + " with " + kinds[k] + " " +
                               std::to_string(y) + (flag ? " (IEEE)" : "");
            (same(prim, back, own(x), arg, what) ? answered : declined)++;
          }
          q32 threshold = eden.warningThreshold;
          eden.warningThreshold = eden.firstFreeSlot + 12;
          same(prim, back, own(x), own(y), std::to_string(prim) + " with eden full");
          eden.warningThreshold = threshold;
          EXPECT_FALSE(same(prim, 0x99, own(x), own(y), std::to_string(prim) + " returning outside native code"));
          EXPECT_FALSE(same(prim, back, I(3), own(y), std::to_string(prim) + " on a SmallInteger"));
          EXPECT_FALSE(same(prim, back, wide, own(y), std::to_string(prim) + " on a wider body"));
        }
    }
  }
  EXPECT_GT(answered, 1000);
  EXPECT_GT(declined, 1000);
}

// Other bound leaves have no inline code: the block calls them.
TEST_F(FloatLeaves, OtherFastPathsAreCalled) {
  auto other = [](oop rcvr, oop) { return rcvr; };
  PpcLeafBinding bound{ppcGlueBinders[slot].bind(functions[561]).routine, uintptr_t(+other)};
  EmittedLeaf emitted(bound);
  EXPECT_FALSE(emitted.made);
}

// The square roots and the conversions from a SmallInteger of both widths
// over zeros of either sign, subnormals, the extremes, negatives,
// infinities and NaNs, and SmallIntegers that round in single precision,
// under both settings of IEEEInfNaN: the inline leaf leaves what the bound
// one leaves, and answers exactly where the primitive itself answers, the
// same class and bits; a receiver of another kind, eden full and a return
// outside native code decline.
TEST_F(FloatLeaves, SquareRootsAndConversionsAnswerWhereThePrimitiveDoes) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const double values[] = {0.0, -0.0, 1.5, 2.0, 4.0, 1e300, DBL_MAX, DBL_MIN, 1e-310, 4.9e-324, 1e-40,
                           -1.0, -1e-310, inf, -inf, nan, -nan};
  const oopInt integers[] = {0, 1, -1, 7, 16777217, -16777217, 123456789, maxSmallInt, minSmallInt};
  int answered = 0, declined = 0;
  for (bool flag : {false, true}) {
    IEEEInfNaN = flag;
    for (q32 prim : unaryPrims) {
      bool isDouble = prim == 582 || prim == 589, converts = prim == 589 || prim == 40;
      EdenMark mark;
      auto own = [&](double v) { return isDouble ? doubleObj(v) : floatObj(float(v)); };
      std::vector<oop> receivers;
      if (converts)
        for (oopInt n : integers) receivers.push_back(I(n));
      else
        for (double v : values) receivers.push_back(own(v));
      for (oop rcvr : receivers) {
        std::string what = std::to_string(prim) + " of 0x" + std::to_string(rcvr) + (flag ? " (IEEE)" : "");
        Runs runs;
        if (!runBoth(prim, back, rcvr, 0, what, &runs)) continue;
        expectSame(runs.emitted, runs.bound, what);
        oop leafAnswer = runs.emitted.regs.gpr[14];
        PrimOutcome c = callPrimitive(prim, rcvr, {});
        EXPECT_EQ(runs.bound.answer != 0, !c.failed) << what << ": the leaf answers where the primitive does";
        if (runs.bound.answer == 0 || c.failed) {
          declined++;
          continue;
        }
        answered++;
        EXPECT_EQ(objClass(leafAnswer), objClass(c.answer)) << what;
        EXPECT_EQ(0, memcmp(objBytePtr(leafAnswer), objBytePtr(c.answer), isDouble ? 8 : 4)) << what;
      }
      // Receivers the leaves leave to the full road.
      oop wide = heap.byteObj(fixtureNew, isDouble ? doubleClass : floatClass, 16);
      oop otherWidth = isDouble ? floatObj(2.0f) : doubleObj(2.0);
      for (oop rcvr : {converts ? own(4.0) : I(4), wide, otherWidth, nilOop(), C(65)})
        EXPECT_FALSE(same(prim, back, rcvr, 0, std::to_string(prim) + " of another kind"));
      oop four = converts ? I(4) : own(4.0);
      q32 threshold = eden.warningThreshold;
      eden.warningThreshold = eden.firstFreeSlot + 12;
      EXPECT_FALSE(same(prim, back, four, 0, std::to_string(prim) + " with eden full"));
      eden.warningThreshold = threshold;
      EXPECT_FALSE(same(prim, 0x99, four, 0, std::to_string(prim) + " returning outside native code"));
      EXPECT_TRUE(same(prim, back, four, 0, std::to_string(prim) + " of 4"));
    }
  }
  IEEEInfNaN = false;
  EXPECT_GT(answered, 80);
  EXPECT_GT(declined, 10);
}

namespace {

class IntegerLeaves : public FloatLeaves {
protected:
  // The integer primitives with fast paths and what each computes.
  static constexpr std::pair<q32, WideOp> ops[] = {
      {21, WideOp::add},       {22, WideOp::subtract},  {23, WideOp::less},    {24, WideOp::greater},
      {25, WideOp::lessEq},    {26, WideOp::greaterEq}, {27, WideOp::equal},   {28, WideOp::notEqual},
      {29, WideOp::multiply},  {30, WideOp::exactQuotient}, {31, WideOp::modulo}, {32, WideOp::flooredQuotient},
      {33, WideOp::truncatedQuotient}, {34, WideOp::bitAnd}, {35, WideOp::bitOr}, {36, WideOp::bitXor},
      {37, WideOp::shift},     {1611, WideOp::add},     {1612, WideOp::subtract}, {1613, WideOp::less},
      {1614, WideOp::greater}, {1615, WideOp::lessEq},  {1616, WideOp::greaterEq}, {1617, WideOp::equal},
      {1619, WideOp::multiply}, {1621, WideOp::modulo}, {1623, WideOp::truncatedQuotient},
      {1624, WideOp::bitAnd},  {1625, WideOp::bitOr},   {1626, WideOp::bitXor}};

  void SetUp() override {
    FloatLeaves::SetUp();
    for (auto [prim, op] : ops) functions[prim] = primEntryFunction(getPrimEntry(prim));
  }
  static bool outside64(wideInt v) { return v > INT64_MAX || v < -INT64_MAX; }
  // Where the emitted leaf may decline though the bound one answers.
  static bool mayDeclineAlone(WideOp op, wideInt x, wideInt y) {
    if (outside64(x) || outside64(y)) return true;
    switch (op) {
    case WideOp::add: return outside64(x + y) && x + y != INT64_MIN;
    case WideOp::subtract: return outside64(x - y) && x - y != INT64_MIN;
    case WideOp::multiply: return x * y > INT64_MAX || x * y < INT64_MIN;
    case WideOp::shift: return y > 0;
    default: return false;
    }
  }
  // Both leaves on [rcvr] and [arg]: the same outcome, or the emitted one
  // declining alone where it may, with nothing changed.  Answers 1 when
  // both answered, 0 when both declined, -1 when the emitted one did alone.
  int compare(q32 prim, WideOp op, q32 ret, oop rcvr, oop arg, const std::string &what) {
    Runs runs;
    if (!runBoth(prim, ret, rcvr, arg, what, &runs)) return 0;
    if (runs.emitted.answer != 0 || runs.bound.answer == 0) {
      expectSame(runs.emitted, runs.bound, what);
      return runs.bound.answer != 0;
    }
    wideInt x = 0, y = 0;
    wideValue(rcvr, &x);
    wideValue(arg, &y);
    auto empty = [](oop o) { return oopIsObj(o) && objByteDataSize(o) == 0; };
    EXPECT_TRUE(mayDeclineAlone(op, x, y) || empty(rcvr) || empty(arg))
        << what << ": declined where the bound leaf answers";
    expectSame(runs.emitted, runs.before, what + " (declined)");
    return -1;
  }
};

}  // namespace

// Every operation on receivers and arguments at the edges of 30, 32 and 64
// bits of either sign, and on arguments that are no integers, objects of a
// LargeInteger class with pointers or no bytes, a SmallInteger receiver for
// a LargeInteger primitive and the reverse; then eden full and a return
// outside native code.
TEST_F(IntegerLeaves, AnswerAsTheBoundLeafOrDeclineAlonePast64Bits) {
  const char *values[] = {"0", "1", "-1", "7", "-1000", "65536", "536870911", "-536870912", "536870912",
                          "-536870913", "1103515245", "2147483648", "4294967295", "-4294967296", "4294967296",
                          "1099511627776", "3037000499", "-3037000500", "4611686018427387904",
                          "9223372036854775807", "-9223372036854775807", "9223372036854775808",
                          "-9223372036854775808", "18446744073709551615", "18446744073709551616"};
  const oopInt shifts[] = {0, 1, -1, -16, 16, -31, -32, -62, -63, -64, -200, 62, 63, minSmallInt, maxSmallInt};
  int counts[3] = {};
  for (auto [prim, op] : ops) {
    bool smallReceiver = prim > 1600;
    for (const char *rv : values) {
      EdenMark mark;
      oop rcvr = integer(rv);
      if (oopIsInt(rcvr) != smallReceiver) continue;
      std::vector<oop> args;
      if (op == WideOp::shift)
        for (oopInt n : shifts) args.push_back(I(n));
      else
        for (const char *av : values) args.push_back(integer(av));
      oop withPointers = heap.ptrObj(fixtureNew, sysOop(largePositiveIntegerClassX), 2);
      oop empty = heap.byteObj(fixtureNew, sysOop(largePositiveIntegerClassX), 0);
      for (oop other : {nilOop(), C(65), doubleObj(2.5), withPointers, empty, integer("4294967296")})
        args.push_back(other);
      for (oop arg : args) {
        std::string what = std::to_string(prim) + ": " + rv + " with 0x" + std::to_string(arg);
        counts[compare(prim, op, back, rcvr, arg, what) + 1]++;
      }
      q32 threshold = eden.warningThreshold;
      eden.warningThreshold = eden.firstFreeSlot + 12;
      compare(prim, op, back, rcvr, args[3], std::to_string(prim) + " with eden full");
      eden.warningThreshold = threshold;
      EXPECT_EQ(compare(prim, op, 0x99, rcvr, args[3], std::to_string(prim) + " returning outside"), 0);
    }
    EdenMark mark;
    oop wrong = smallReceiver ? integer("4294967296") : I(3);
    EXPECT_EQ(compare(prim, op, back, wrong, I(1), std::to_string(prim) + " on the other receiver"), 0);
  }
  EXPECT_GT(counts[2], 1000) << "both answered";
  EXPECT_GT(counts[1], 500) << "both declined";
  EXPECT_GT(counts[0], 50) << "the emitted leaf declined alone";
}
