// The simulated operand stack, the register cache and the deferred actions:
// the code each operation emits, word for word, and the bookkeeping.
#include "mman/mmObj.h"
#include "support/testZone.h"
#include "tran/tAction.h"
#include "tran/tCgen.h"
#include "tran/tMain.h"
#include "tran/tPpcEncode.h"
#include "tran/tRegs.h"
#include "tran/tServices.h"
#include "tran/tStack.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// Checks the words emitted by the simulated-stack operations and the bookkeeping that decides when
// values are spilled or jumps patched. An emitter writes at the pointer it is given and returns
// the position after its last word, so the tests compare the range between the two with hand-built
// instructions. TStack resets the global stack, registers and actions before each test; TActions
// adds a small bytecode range and an action list sorted by destination. Joins connect the two
// halves: tDoAction both patches a recorded jump and brings the simulated stack into the form
// expected at the join.
typedef std::vector<q32> Words;

class TStack : public ::testing::Test {
protected:
  q32 buf[64] = {};
  q32 savedBoundary = 0;
  void SetUp() override {
    setUpTestZone();
    tStackInit();
    tInitRegs();
    actionInit();
    assignedRegSummary = emptyRegSummary = 0;
    // The empty position is index 1, so top(1) is index 2 and its frame slot lies at -16 - 4 * 2 =
    // -24 from r17. The displacements expected below follow from this.
    stackEmpty = stackSim + 1;   // two locals below the operand stack
    savedBoundary = oldNewSpaceBoundary;
  }
  void TearDown() override { oldNewSpaceBoundary = savedBoundary; }
  // Copies the words out, so the next call may overwrite buf from the start. The argument must be
  // a position reached by writing from buf onwards, never null.
  Words emitted(q32 *end) { return Words(buf, end); }
  static stackEntry *top(int depth) { return stackEmpty + depth; }
};

TEST_F(TStack, TablesDescribeTheFrame) {
  EXPECT_EQ(stackLocals[0].type, stSafeMem);
  EXPECT_EQ(stackLocals[0].info.mem.disp, 1016);
  // Displacements fall by 4 per index from 1016, giving 1016 - 4 * 252 = 8 here. The next index
  // jumps to -16, on the other side of the frame pointer.
  EXPECT_EQ(stackLocals[252].info.mem.disp, 8);
  EXPECT_EQ(stackLocals[253].info.mem.disp, -16);
  EXPECT_EQ(stackLocals[254].info.mem.disp, -20);
  EXPECT_EQ(stackLocals[255].type, stMem);
  EXPECT_EQ(stackLocals[255].info.mem.disp, -24);
  for (int i : {0, 1, 7, 255}) {
    EXPECT_EQ(spill[i].type, stSafeMem) << i;
    EXPECT_EQ(spill[i].info.mem.base, 17) << i;
    EXPECT_EQ(spill[i].info.mem.disp, -16 - 4 * i) << i;
    EXPECT_EQ(seSlotDisp(stackSim + i), -16 - 4 * i) << i;
  }
  EXPECT_EQ(seSelfNormal.info.mem.disp, -12);
  EXPECT_EQ(seSelfFrameless.info.reg, 14);
}

// Shared by the load and compare tests: reg is the target of a load, but the left operand of a
// compare.
struct LoadCase {
  const char *name;
  stackEntry entry;
  int reg;
  Words words;
};

TEST_F(TStack, LoadEmitsOnlyWhatMoves) {
  oldNewSpaceBoundary = 0x1000;   // the object literal below is old
  // A SmallInteger n is held as 4n + 3, so 8191 is 0x7FFF, the largest that one signed 16-bit load
  // can make, and 16384 is 0x10003. An object literal takes both instructions even when its low
  // half is 0. Untagged values are shifted left by 2 and then given tag 3 for an integer or 1 for
  // a character.
  const LoadCase cases[] = {
      {"register into itself", seReg(14), 14, {}},
      {"register moved", seReg(14), 15, {0x65CF0000}},
      {"SmallInteger 8191 in 16 bits", seLit(0x7FFF), 12, {ppcLi(12, 0x7FFF)}},
      {"SmallInteger 16384 needs both", seLit(0x10003), 12, {ppcLis(12, 1), ppcAddic(12, 12, 3)}},
      {"object literal with low half 0", seLit(0x20000), 12, {ppcLis(12, 2), ppcAddic(12, 12, 0)}},
      {"immediate beyond 16 bits", seLit(0x50001), 12, {ppcLis(12, 5), ppcAddic(12, 12, 1)}},
      {"memory word", seMem(stMem, 8, 12), 14, {ppcLwz(14, 12, 8)}},
      {"untagged integer", seOf(stRegInt, 5), 14, {0x54AE103A, ppcAddicRc(14, 14, 3)}},
      {"untagged character", seOf(stRegChar, 5), 14, {0x54AE103A, ppcAddicRc(14, 14, 1)}},
  };
  for (const LoadCase &c : cases) {
    // The table is const while tStackLoad takes a modifiable entry, so each case works on a copy.
    stackEntry e = c.entry;
    EXPECT_EQ(emitted(tStackLoad(&e, c.reg, buf)), c.words) << c.name;
  }
  // A spilled entry loads from its slot.
  tStackClear(top(1));
  EXPECT_EQ(emitted(tStackLoad(top(1), 14, buf)), Words{ppcLwz(14, -24, 17)});
}

TEST_F(TStack, StoresAndPushes) {
  stackEntry lit = seLit(oopFromInt(5));
  // Neither a literal nor a memory word can be stored directly, so both go through the scratch
  // register r22. The integer 5 is stored as 23.
  EXPECT_EQ(emitted(tStackStore(&lit, 17, -24, buf)), (Words{ppcLi(22, 23), ppcStw(22, -24, 17)}));
  stackEntry mem = seMem(stMem, 17, -28);
  EXPECT_EQ(emitted(tStackStore(&mem, 8, 4, buf)), (Words{ppcLwz(22, -28, 17), ppcStw(22, 4, 8)}));
  *top(1) = seReg(14);
  EXPECT_EQ(emitted(tStackPush(top(1), buf)), Words{ppcStw(14, -24, 17)});
  // After the push the entry refers to its own frame slot, no longer to r14, so later code finds
  // the value even if r14 is reused.
  EXPECT_EQ(top(1)->type, stSpill);
  EXPECT_EQ(seSpillRecord(top(1)), &spill[2]);
}

TEST_F(TStack, FlushBySeverity) {
  // A literal, a receiver word (safe, on r17) and a temporary.
  auto fill = [&](int n) {
    *top(1) = seLit(oopFromInt(1));
    *top(2) = seSelfNormal;
    *top(3) = seMem(stMem, 17, -20);
    return top(n);
  };
  // Neither a literal nor a safe memory word can change behind the stack's back, so flushing
  // variables emits nothing for these two.
  EXPECT_EQ(emitted(tStackFlush(fill(2), sfVariables, buf)), Words{});
  EXPECT_EQ(top(1)->type, stLit);
  Words all = {ppcLi(22, 7), ppcStw(22, -24, 17), ppcLwz(22, -12, 17), ppcStw(22, -28, 17),
               ppcLwz(22, -20, 17), ppcStw(22, -32, 17)};
  // The temporary at the top must be spilled, and the entries below it go with it, even though
  // they would need no code by themselves.
  EXPECT_EQ(emitted(tStackFlush(fill(3), sfVariables, buf)), all);
  for (int i = 1; i <= 3; i++) EXPECT_EQ(top(i)->type, stSpill) << i;
  // Registers: up to the highest entry held in a register.
  fill(3);
  *top(2) = seReg(14);
  EXPECT_EQ(emitted(tStackFlush(top(3), sfRegisters, buf)),
            (Words{ppcLi(22, 7), ppcStw(22, -24, 17), ppcStw(14, -28, 17)}));
  // The temporary lies above the highest register entry, so a register flush leaves it in memory.
  EXPECT_EQ(top(3)->type, stMem);
  // Nothing above the empty stack.
  EXPECT_EQ(emitted(tStackFlush(stackEmpty, sfAll, buf)), Words{});
}

TEST_F(TStack, ComparesIntoCr0) {
  oldNewSpaceBoundary = 0x1000;
  // The integer 3 is 15 as an object and fits the immediate compare. 100000 becomes 400003, or
  // 0x61A83, which does not fit and is built in r22 from 6 and 0x1A83.
  const LoadCase cases[] = {
      {"register", seReg(15), 14, {ppcCmpw(14, 15)}},
      {"small immediate", seLit(oopFromInt(3)), 14, {ppcCmpwi(14, 15)}},
      {"large immediate", seLit(oopFromInt(100000)), 14,
       {ppcLis(22, ppcHa(oopFromInt(100000))), ppcAddic(22, 22, int16_t(ppcLo(oopFromInt(100000)))),
        ppcCmpw(14, 22)}},
      {"memory", seMem(stSafeMem, 17, -12), 14, {ppcLwz(22, -12, 17), ppcCmpw(14, 22)}},
  };
  for (const LoadCase &c : cases) {
    stackEntry e = c.entry;
    EXPECT_EQ(emitted(tStackCompare(&e, c.reg, buf)), c.words) << c.name;
  }
  // The low half 0x8004 is negative when sign-extended, so the high half is rounded up: 0x12350000
  // - 0x7FFC = 0x12348004.
  stackEntry limit = seOf(stAbs, 0x12348004);
  EXPECT_EQ(emitted(tStackCompareBase(&limit, 18, buf)),
            (Words{ppcLis(22, 0x1235), ppcLwz(22, -0x7FFC, 22), ppcCmpw(18, 22)}));
}

TEST_F(TStack, EmitArgsPlacesReceiverAndArguments) {
  // Three arguments: receiver and first argument to their slots, the last two in r15, r16.
  *top(1) = seReg(14);
  *top(2) = seLit(oopFromInt(1));
  *top(3) = seMem(stMem, 17, -20);
  *top(4) = seLit(oopFromInt(2));
  // The receiver stays in r14.
  Words want = {ppcStw(14, -24, 17), ppcLi(22, 7), ppcStw(22, -28, 17), ppcLi(16, 11), ppcLwz(15, -20, 17)};
  EXPECT_EQ(emitted(emitArgs(3, top(4), buf)), want);
  // The receiver has been stored in its slot, yet its entry still names r14, where the callee
  // expects it.
  EXPECT_EQ(top(1)->type, stReg);
  EXPECT_EQ(top(1)->info.reg, 14);
  // One argument in r14 reaches r15 before the receiver fills r14.
  tStackClear(top(2));
  *top(1) = seMem(stMem, 17, -20);
  *top(2) = seReg(14);
  EXPECT_EQ(emitted(emitArgs(1, top(2), buf)), (Words{0x65CF0000, ppcLwz(14, -20, 17)}));
}

TEST_F(TStack, DupKeepsOneRegisterReference) {
  *top(1) = seReg(14);
  // The argument is the position the copy will take, with the original just below. The original
  // moves to its slot and the copy takes over r14, so two entries never claim the same register.
  EXPECT_EQ(emitted(tDup(top(2), buf)), Words{ppcStw(14, -24, 17)});
  EXPECT_EQ(top(1)->type, stSpill);
  EXPECT_EQ(top(2)->info.reg, 14);
  // A spilled value is reloaded into r14; another value there goes to its slot first.
  tStackClear(top(2));
  *top(1) = seReg(14);
  EXPECT_EQ(emitted(tDup(top(3), buf)), (Words{ppcStw(14, -24, 17), ppcLwz(14, -28, 17)}));
  // Literals are copied without code.
  *top(1) = seLit(oopFromInt(9));
  EXPECT_EQ(emitted(tDup(top(2), buf)), Words{});
  EXPECT_EQ(top(2)->info.lit, oopFromInt(9));
}

TEST_F(TStack, RegisterCacheIsEmptyAndSilent) {
  // Getting back the same pointer means that no code was written.
  EXPECT_EQ(regFlush(buf), buf);
  EXPECT_EQ(regReconcile(emptyRegSummary, buf, 1), buf);
  EXPECT_EQ(regLoadup(buf, 1), buf);
  EXPECT_FALSE(regIsCached(14));
  testing::internal::CaptureStdout();
  printRegSummary(0);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "0<>");
}

// ---- Deferred actions ---------------------------------------------------------------

class TActions : public TStack {
protected:
  // The contents do not matter here: actions are placed and compared only by address within this
  // array.
  vByte bytes[64] = {};
  void SetUp() override {
    TStack::SetUp();
    tVInfo.startVBytes = bytes;
    tVInfo.endVBytes = bytes + 64;
    // Leaves a single end-of-method action at the end of the bytes, which is why the lists below
    // finish at 64.
    actionReset(bytes + 64);
  }
  action *add(int dest, q32 *nptr = nullptr) {
    return addAction(acFixJmp, bytes + dest, &optEmpty, 0, stackEmpty, nptr);
  }
};

TEST_F(TActions, MetInDestinationOrder) {
  add(30);
  add(10);
  add(20);
  std::vector<int> met;
  for (const action *ap = actNext; ap; ap = ap->next) met.push_back(int(ap->dest - bytes));
  EXPECT_EQ(met, (std::vector<int>{10, 20, 30, 64}));
  EXPECT_EQ(actNext->next->next->next->type, acEndMethod);
  // Only the head of the list is examined. An action for 20 exists, but the one for 10 comes
  // first, so the answer is null.
  EXPECT_EQ(nextActionAt(bytes + 20), nullptr);
  action *first = nextActionAt(bytes + 10);
  ASSERT_NE(first, nullptr);
  actionRelease(first);
  EXPECT_EQ(add(40), first) << "records are recycled";
}

TEST_F(TActions, TableGrowsKeepingListAndLoops) {
  loopBegin(bytes + 1, 0, buf);
  // The remainder makes destinations 2 to 6 occur twice, so the sorted insertion must also cope
  // with equal destinations while the table grows.
  for (int i = 0; i < 45; i++) add(2 + i % 40);
  EXPECT_EQ(maxAction, 60);
  int n = 0;
  const vByte *last = nullptr;
  for (const action *ap = actNext; ap; ap = ap->next, n++) {
    if (last) { EXPECT_LE(last, ap->dest); }
    last = ap->dest;
  }
  // The 45 jumps and the end action; the loop head is kept on its own list and is not counted.
  EXPECT_EQ(n, 46);
  ASSERT_NE(actLoopHeads, nullptr);
  EXPECT_EQ(actLoopHeads->dest, bytes + 1);
  EXPECT_EQ(actLoopHeads->nptr, buf);
}

TEST_F(TActions, LoopEndPopsOnlyTheInnermostHead) {
  loopBegin(bytes + 1, 0, buf);
  loopBegin(bytes + 5, 0, buf + 2);
  // A destination that is not the innermost loop's gets null and leaves the heads untouched, so
  // the outer loop cannot be closed early.
  EXPECT_EQ(loopEnd(bytes + 1), nullptr);
  EXPECT_EQ(actLoopHeads->dest, bytes + 5);
  action *lp = loopEnd(bytes + 5);
  ASSERT_NE(lp, nullptr);
  EXPECT_EQ(lp->nptr, buf + 2);
  EXPECT_EQ(actLoopHeads->dest, bytes + 1);
}

// A join patches the jump to the current position and resets the stack.
TEST_F(TActions, JoinPatchesAndSpillsTheStack) {
  // cgenPutW returns the position after the word it wrote, so the recorded pointer is one past the
  // branch to be patched.
  q32 *fix = cgenPutW(ppcBranchAlwaysShort, buf);
  *top(1) = seLit(oopFromInt(1));
  action *ap = addAction(acFixJmp, bytes + 8, &optEmpty, 0, top(1), fix);
  *top(1) = seReg(14);   // the fall-through path's top
  optStatus opt = optEmpty;
  tEmitState at{bytes + 8, top(1), &opt, buf + 4};
  q32 *end = tDoAction(at, nextActionAt(bytes + 8), nullptr);
  EXPECT_EQ(end, buf + 5);
  EXPECT_EQ(buf[4], ppcStw(14, -24, 17));
  // The displacement counts from the branch at buf[0] to buf[5]: 5 words, or 20 bytes. The jump
  // lands after the store, which only the fall-through path needs.
  EXPECT_EQ(buf[0], ppcBc(20, 0, 20));
  EXPECT_EQ(at.ssp, top(1));
  EXPECT_EQ(at.ssp->type, stSpill);
  (void)ap;
  // The result-carrying join leaves the value in r14.
  fix = cgenPutW(ppcBranchAlwaysShort, buf + 8);
  addAction(acFixJmpResultFull, bytes + 9, &optEmpty, 0, top(1), fix);
  *top(1) = seMem(stMem, 17, -28);
  at = {bytes + 9, top(1), &opt, buf + 10};
  end = tDoAction(at, nextActionAt(bytes + 9), nullptr);
  // Unlike the plain join, this one loads the value from memory into r14 and records it there
  // rather than spilling it.
  EXPECT_EQ(buf[10], ppcLwz(14, -28, 17));
  EXPECT_EQ(end, buf + 11);
  EXPECT_EQ(at.ssp->type, stReg);
  EXPECT_EQ(at.ssp->info.reg, 14);
}

// A short branch that cannot reach is reported, never truncated.
TEST_F(TActions, JoinOutOfReachIsAnOverflow) {
  std::vector<q32> code(0x3000, 0);
  q32 *fix = cgenPutW(ppcBranchAlwaysShort, code.data());
  addAction(acFixJmpShort, bytes + 8, &optEmpty, 0, stackEmpty, fix);
  optStatus opt = optEmpty;
  // The target is 0x2100 words away, or 0x8400 bytes, beyond the 0x7FFC that a signed 16-bit
  // branch displacement can reach forwards. The join answers null and leaves the branch word
  // unpatched.
  tEmitState at{bytes + 8, stackEmpty, &opt, code.data() + 0x2100};
  EXPECT_EQ(tDoAction(at, nextActionAt(bytes + 8), nullptr), nullptr);
  EXPECT_EQ(code[0], ppcBranchAlwaysShort);
}

TEST_F(TActions, OptStatusMerge) {
  optStatus loop = optEmpty;
  // An unreached side has no information yet, so merging takes the other side's value: 1 here.
  loop.base = {baseUnreached, 0};
  action a = {};
  a.opt = optEmpty;
  a.opt.base = {1, 0};
  optMerge(&loop, &a, buf, false);
  EXPECT_EQ(loop.base.inst, 1);
  EXPECT_EQ(loop.base.aux, 0);
  // The two halves merge separately. Instance values 1 and 0 disagree and become unknown, while
  // the unreached aux leaves the known 0 in place.
  a.opt.base = {0, baseUnreached};
  optMerge(&loop, &a, buf, false);
  EXPECT_EQ(loop.base.inst, baseUnknown);
  EXPECT_EQ(loop.base.aux, 0);
}

}  // namespace
