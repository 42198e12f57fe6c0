// Translated allocation and identity primitives on the processor against
// the primitive functions; allocations are followed by the heap checkers
// (the fixture's tear-down) and compared object by object.
#include "tran/tPrimMem.h"
#include "tran/tPrimRig.h"

namespace {

// Runs allocation and identity primitives through the rig and adds what the rig's comparison
// cannot demand. The rig accepts any fallback that leaves the registers intact, so the tests
// themselves state which cases must be answered in line and which must fall back. Where the
// function's object is no fit yardstick, as with a body left uncleared, the translated code runs
// alone and its result is inspected directly.
class TPrimMem : public TPrimRig {
protected:
  TPrimRun mem(q32 prim, oop rcvr, std::vector<oop> args = {}) { return check(txMemPrimDefs, prim, rcvr, args); }
  oop classWithFormat(q32 format) { return heap.makeClass("Probe", heap.objectClass, format); }
};

TEST_F(TPrimMem, IdentityAndConversionsNeverFail) {
  oop a = heap.array(fixtureNew, 2), b = heap.array(fixtureNew, 2);
  struct Case {
    q32 prim;
    oop rcvr;
    std::vector<oop> args;
    oop answer;
  } cases[] = {
      {110, a, {a}, T()},       {110, a, {b}, F()},      {109, I(3), {I(3)}, F()}, {109, I(3), {C(3)}, T()},
      {111, a, {}, heap.arrayClass}, {111, I(-4), {}, heap.smallIntegerClass}, {111, C(0), {}, heap.characterClass},
      {410, C(97), {}, I(97)},  {410, C(0), {}, I(0)},   {820, C(65), {}, I(65)}, {820, I(-9), {}, I(-9)},
      {1065, a, {}, I(16383)},
  };
  for (const Case &c : cases) {
    TPrimRun r = mem(c.prim, c.rcvr, c.args);
    // A fallback would also satisfy the rig, so the in-line answer has to be demanded here.
    EXPECT_EQ(r.kind, TPrimRun::answered) << "primitive " << c.prim;
    EXPECT_EQ(r.answer, c.answer) << "primitive " << c.prim;
  }
}

TEST_F(TPrimMem, ClassOfAHybridContextIsTheRegistrysClass) {
  oop ctx = heap.ptrObj(fixtureNew, heap.arrayClass, 4);
  // The class word now holds a tagged index instead of a class, so the code must go through the
  // registry to answer a real class.
  oteOf(ctx)->classOop = I(blockContextClassX);   // class word 23
  TPrimRun r = runTranslated(defOf(txMemPrimDefs, 111), false, ctx, {});
  ASSERT_EQ(r.kind, TPrimRun::answered);
  EXPECT_EQ(r.answer, heap.blockContextClass);
}

TEST_F(TPrimMem, CharacterOfACode) {
  using K = TPrimRun::Kind;
  struct Case {
    oop arg;
    K kind;
  } cases[] = {{I(0), K::answered}, {I(1000000), K::answered}, {I(-1), K::fellBack}, {C(3), K::fellBack},
               {heap.nil, K::fellBack}};
  for (const Case &c : cases) {
    TPrimRun r = mem(411, heap.characterClass, {c.arg});
    EXPECT_EQ(r.kind, c.kind) << std::hex << c.arg;
  }
  // The helper answers the run with the error code used, so the exit into the method's own code
  // needs a run of its own.
  EXPECT_EQ(runTranslated(defOf(txMemPrimDefs, 411), true, heap.characterClass, {I(-1)}).kind,
            K::failedDiscarded);
}

TEST_F(TPrimMem, IdentityHash) {
  oop hashed = heap.array(fixtureNew, 1), unhashed = heap.array(fixtureNew, 1);
  // The hash is the low 14 bits of the word, and the mask keeps what lies above them. 0x2ABC is
  // below 0x4000, so it fits whole.
  oteOf(hashed)->misc = (oteOf(hashed)->misc & ~0x3FFFu) | 0x2ABC;
  oteOf(unhashed)->misc &= ~0x3FFFu;
  TPrimRun r = mem(75, hashed);
  ASSERT_EQ(r.kind, TPrimRun::answered);
  EXPECT_EQ(r.answer, I(0x2ABC));
  EXPECT_EQ(mem(75, unhashed).kind, TPrimRun::fellBack) << "the function assigns the first hash";
  EXPECT_EQ(mem(75, I(5)).kind, TPrimRun::fellBack);
}

// Formats and sizes the inline code leaves to the function whatever eden
// holds; the cases it may do in line must agree with the function.
TEST_F(TPrimMem, CreationLeavesOtherFormatsAndLargeSizes) {
  oop named256 = classWithFormat(fmtPointers | 256), named257 = classWithFormat(fmtPointers | 257);
  oop weak = classWithFormat(fmtPointers | fmtIndexable | fmtWeak), bytes = heap.byteArrayClass;
  // Named and indexed slots count together: 1 + 255 is 256 and may be done in line, 1 + 256 may
  // not. A count of -1 would sum to 0, so a check of the sum alone would let it through.
  oop oneNamedIndexable = classWithFormat(fmtPointers | fmtIndexable | 1);
  using K = TPrimRun::Kind;
  struct Case {
    q32 prim;
    oop cls;
    std::vector<oop> args;
    // False demands the fallback; true permits either outcome, since a lack of room in eden also
    // sends the code to the function.
    bool mayBeInline;
  } cases[] = {
      {70, named256, {}, true},          {70, named257, {}, false},        {70, heap.arrayClass, {}, false},
      {70, weak, {}, false},             {70, bytes, {}, false},           {70, heap.pointClass, {}, true},
      {71, heap.arrayClass, {I(0)}, true}, {71, heap.arrayClass, {I(256)}, true},
      {71, heap.arrayClass, {I(257)}, false}, {71, heap.arrayClass, {I(-1)}, false},
      {71, oneNamedIndexable, {I(-1)}, false}, {71, oneNamedIndexable, {I(255)}, true},
      {71, oneNamedIndexable, {I(256)}, false}, {71, weak, {I(2)}, false},
      {71, heap.pointClass, {I(2)}, false}, {71, heap.arrayClass, {C(2)}, false},
      {71, bytes, {I(5)}, true},         {71, bytes, {I(0)}, true},        {71, bytes, {I(1021)}, true},
      {71, bytes, {I(1022)}, false},     {71, bytes, {I(-3)}, false},
      {18, I(3), {I(4)}, true},          {18, I(3), {heap.nil}, true},
  };
  for (const Case &c : cases) {
    TPrimRun r = mem(c.prim, c.cls, c.args);
    if (!c.mayBeInline) {
      EXPECT_EQ(r.kind, K::fellBack) << "primitive " << c.prim << " case " << (&c - cases);
    }
    if (r.kind == K::answered && c.prim == 71 && c.cls == bytes) {
      // The byte count is exact and the body zeroed to its last word.
      q32 n = q32(oopIntVal(c.args[0]));
      // Comparing the whole word also shows that the hash bits are clear: 5 bytes give 0x50000.
      EXPECT_EQ(oteOf(r.answer)->misc, n << 16);
      // Rounding up takes in the padding, which the rig's comparison by byte size leaves out: 5
      // bytes give (5 + 3) / 4 = 2 words, so three padding bytes are checked too.
      for (q32 i = 0; i < (n + 3) / 4; i++) EXPECT_EQ(hostPtrTo<q32>(oteOf(r.answer)->ptr)[i], 0u);
    }
  }
}

// 1046 makes a byte instance in line as 71 does, its body left as found;
// a class of pointers, a bad or large count and a receiver with no format
// are the function's.
TEST_F(TPrimMem, RawNewMakesBytesInLineAndLeavesTheRest) {
  using K = TPrimRun::Kind;
  tPrimDef def = defOf(txMemPrimDefs, 1046);
  // With no such number in the table defOf answers an empty record; stopping here keeps its
  // generator from being called.
  ASSERT_EQ(tpPrimIndex(def), 1046u) << "1046 has no translated code to test";
  oop bytes = heap.byteArrayClass;
  struct Case {
    oop cls, n;
    bool inLine;
  } cases[] = {
      {bytes, I(0), true},      {bytes, I(5), true},   {bytes, I(1021), true},        {bytes, I(1022), false},
      {bytes, I(-1), false},    {bytes, C(2), false},  {heap.arrayClass, I(2), false}, {I(3), I(2), false},
      {heap.nil, I(2), false},
  };
  for (const Case &c : cases) {
    std::string what = describe(1046, c.cls, {c.n}, false);
    // Run without the function beside it, because bodies left as found may differ between two
    // objects and fail the comparison of contents.
    TPrimRun r = runTranslated(def, false, c.cls, {c.n});
    ASSERT_EQ(r.kind, c.inLine ? K::answered : K::fellBack) << what;
    if (!c.inLine) {
      EXPECT_EQ(r.regs[0], c.cls) << what << ": receiver not restored";
      continue;
    }
    q32 count = q32(oopIntVal(c.n));
    EXPECT_EQ(objClassTag(r.answer), bytes) << what;
    EXPECT_EQ(oteOf(r.answer)->misc, count << 16) << what;
    EXPECT_EQ(objDataSize(r.answer), count) << what;
  }
}

}  // namespace
