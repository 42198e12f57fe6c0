// The generated store check and the store routines, run on the processor
// over hand-made object-table entries in the three spaces; and the code of
// instance-variable stores and loads.
#include "mman/mmIncGC.h"
#include "mman/mmObj.h"
#include "plat/lnxArena.h"
#include "plat/ppcDecoded.h"
#include "plat/ppcForms.h"
#include "plat/ppcTestKit.h"
#include "support/testZone.h"
#include "tran/tCgen.h"
#include "tran/tLoadStore.h"
#include "tran/tMain.h"
#include "tran/tRegs.h"
#include "tran/tServices.h"
#include "tran/tStack.h"
#include "mman/mmIncMark.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// The recording routines below are plain functions handed to ppcGlueAdd, so what they see goes
// into this one namespace-scope record. It must be cleared before a run whose counts are checked.
struct RtSeen {
  int checkStore, attemptToAssign;
  q32 r13, r14, r15;
} seen;
void recordCheckStore(PpcRegs &r) {
  seen.checkStore++;
  seen.r14 = r.gpr[14];
  seen.r15 = r.gpr[15];
}
void recordAttemptToAssign(PpcRegs &r) {
  seen.attemptToAssign++;
  seen.r13 = r.gpr[13];
  seen.r15 = r.gpr[15];
}

// Object-table entries laid out in the machine's data region: new ones
// first, then perm from the new-space boundary, then old from the perm one.
class TStoreCheck : public ::testing::Test {
protected:
  PpcMachine m;
  q32 savedNew = 0, savedPerm = 0;
  incGCState savedState{};
  // The routine table is global, so SetUp saves it whole and TearDown puts it back; otherwise
  // later tests would call the recording routines.
  q32 rtSaved[tRtCount];
  // Byte offsets from m.data. The words below 0x100 stay free, and one test keeps its receiver
  // slot there.
  static constexpr q32 entries = 0x100, bodies = 0x4000;

  void SetUp() override {
    savedNew = oldNewSpaceBoundary;
    savedPerm = oldPermSpaceBoundary;
    savedState = currentIncGCState;
    // An entry takes 12 bytes, so the boundaries fall exactly on entries 4 and 8. That makes entry
    // 4 the first perm object and entry 8 the first old one, which lets the table test the edge
    // itself.
    oldNewSpaceBoundary = m.data + entries + 12 * 4;
    oldPermSpaceBoundary = m.data + entries + 12 * 8;
    for (int i = 0; i < int(tRtCount); i++) rtSaved[i] = tRtRoutines[i];
    // SetUp runs again for each test, while the static locals register the glue only once per
    // process.
    static q32 checkGlue = ppcGlueAdd(recordCheckStore);
    static q32 assignGlue = ppcGlueAdd(recordAttemptToAssign);
    tRtRoutines[tRt_rtCheckStore] = checkGlue;
    tRtRoutines[tRt_rtAttemptToAssign] = assignGlue;
    seen = {};
  }
  void TearDown() override {
    oldNewSpaceBoundary = savedNew;
    oldPermSpaceBoundary = savedPerm;
    currentIncGCState = savedState;
    for (int i = 0; i < int(tRtCount); i++) tRtRoutines[i] = rtSaved[i];
  }
  // Entry k: 0-3 new, 4-7 perm (4 sits at the boundary), 8-11 old.
  oop obj(int k, q32 misc = 0) {
    // The first word points to a body of 64 bytes, room for 16 slots, and the third holds the flag
    // bits. Entry 9, for example, has its body at m.data + 0x4000 + 576. Calling this again for
    // the same k rewrites the entry but leaves the body's contents alone.
    oop o = m.data + entries + 12 * k;
    q32 *e = hostPtrTo<q32>(o);
    e[0] = m.data + bodies + 64 * k;
    e[1] = 0;
    e[2] = misc;
    return o;
  }
  // Two hops: the entry's first word gives the body, and the slot is counted in words from there.
  q32 slot(oop o, int i) { return hostPtrTo<q32>(hostPtrTo<q32>(o)[0])[i]; }
};

// The first three values are the indices of the check's failure branches in fails, so their order
// must match what tStoreCheck fills in. The value 9 lies outside that range.
enum Outcome { incMark = 0, oldRt = 1, rt = 2, done = 9 };

struct CheckCase {
  const char *name;
  int target;
  q32 targetMisc;
  int value;   // -1: the SmallInteger 5
  q32 valueMisc;
  incGCState state;
  Outcome outcome;
};

// Neighbouring rows often differ in a single fact, which pins the outcome to it. Entry 5 is perm
// and entry 10 old: without inOldRtBit the check leaves through oldRt, and with the bit it
// finishes as done.
const CheckCase checkCases[] = {
    {"new target", 1, 0, 9, 0, incResting, done},
    {"immediate value", 9, 0, -1, 0, incResting, done},
    {"new value, target not remembered", 9, 0, 2, 0, incResting, rt},
    {"new value, target remembered", 9, inRtBit, 2, 0, incResting, done},
    {"new value into the first perm entry", 4, 0, 2, 0, incResting, rt},
    {"old into old", 9, 0, 10, 0, incResting, done},
    {"unmarked into marked while marking", 9, isMarkedBit, 10, 0, incMarking, incMark},
    {"unmarked into marked while resting", 9, isMarkedBit, 10, 0, incResting, done},
    {"marked into marked while marking", 9, isMarkedBit, 10, isMarkedBit, incMarking, done},
    {"old into perm outside the old table", 5, 0, 10, 0, incResting, oldRt},
    {"old into perm in the old table", 5, inOldRtBit, 10, 0, incResting, done},
    {"perm into perm", 5, 0, 6, 0, incResting, done},
};

// The check that leaves its outcomes to the caller: each failure and the
// end answer their own number in r3.
TEST_F(TStoreCheck, OutcomesOfTheInlineCheck) {
  for (const CheckCase &c : checkCases) {
    q32 *start = m.codeWords(), *fails[3];
    q32 *p = tStoreCheck(start, 15, 14, 16, false, 12, fails, nullptr, false, nullptr);
    // Falling through the check means nothing needs recording, so this code directly after it
    // answers 9.
    p = cgenPutW(ppcBlr, cgenPutW(ppcLi(3, done), p));
    for (int i = 0; i < 3; i++) {
      // The branch is pointed at p before the answer is written there, so fails[1] lands on the
      // code that loads 1 into r3 and returns.
      ASSERT_TRUE(tPatchBranch(fails[i], p)) << c.name;
      p = cgenPutW(ppcBlr, cgenPutW(ppcLi(3, i), p));
    }
    pdFlushICache(start, p);
    currentIncGCState = c.state;
    ppcRegs.gpr[15] = obj(c.target, c.targetMisc);
    ppcRegs.gpr[14] = c.value < 0 ? oopFromInt(5) : obj(c.value, c.valueMisc);
    // 99 is no outcome, so a run that reaches none of the answers cannot pass by accident.
    ppcRegs.gpr[3] = 99;
    ASSERT_EQ(m.runAt(m.code), 0) << c.name;
    EXPECT_EQ(ppcRegs.gpr[3], q32(c.outcome)) << c.name;
    // The next case writes different code at the same address, so the decoded forms of this one
    // must go first.
    ppcDropDecoded(m.code, m.code + 4096);
  }
}

// The shared routine: stores, then returns or tail-calls rtCheckStore.
TEST_F(TStoreCheck, SharedRoutinesStoreAndCheck) {
  for (const CheckCase &c : checkCases) {
    q32 *start = m.codeWords();
    q32 *end = genStoreInst(start, 2);
    pdFlushICache(start, end);
    ASSERT_EQ(storeInstCode[2], m.code);
    currentIncGCState = c.state;
    oop target = obj(c.target, c.targetMisc);
    oop value = c.value < 0 ? oopFromInt(5) : obj(c.value, c.valueMisc);
    // With r17 set to m.data + 12, the receiver's place at -12(r17) is the first word of the data
    // region.
    hostPtrTo<q32>(m.data)[0] = target;   // the receiver at -12(r17)
    ppcRegs.gpr[17] = m.data + 12;
    ppcRegs.gpr[14] = value;
    seen = {};
    ASSERT_EQ(m.runAt(storeInstCode[2]), 0) << c.name;
    // The value must be in the slot for all outcomes, also when rtCheckStore is called.
    EXPECT_EQ(slot(target, 2), value) << c.name;
    // The shared routine does not tell the three failures apart: any of them gives exactly one
    // call.
    EXPECT_EQ(seen.checkStore, c.outcome == done ? 0 : 1) << c.name;
    EXPECT_EQ(seen.attemptToAssign, 0) << c.name;
    if (seen.checkStore) { EXPECT_EQ(seen.r15, target) << c.name; }
    ppcDropDecoded(m.code, m.code + 4096);
  }
}

// Every word of the shared routines is an instruction our processor knows.
TEST_F(TStoreCheck, RoutinesAreMadeOfKnownForms) {
  for (int variant : {0, 3, -1}) {
    q32 *start = m.codeWords();
    q32 *end = genStoreInst(start, variant);
    for (q32 *w = start; w < end; w++)
      EXPECT_NE(ppcFormOf(*w), formNone) << std::hex << *w << " at word " << std::dec << (w - start);
  }
}

TEST_F(TStoreCheck, ImmutableTargetsGoToTheImage) {
  for (int variant : {2, -1}) {
    q32 *start = m.codeWords();
    q32 *end = genStoreInst(start, variant);
    pdFlushICache(start, end);
    oop target = obj(9, isImmutableBit);
    // This entry point takes its target in r15, so no frame has to be laid out behind r17.
    ppcRegs.gpr[15] = target;
    ppcRegs.gpr[14] = oopFromInt(7);
    ppcRegs.gpr[13] = 16;   // the N routine takes a byte offset
    seen = {};
    int i = variant < 0 ? storeInstN : variant;
    ASSERT_EQ(m.runAt(storeInstAnyCode[i]), 0);
    EXPECT_EQ(seen.attemptToAssign, 1);
    // The runtime gets a slot index: byte offset 16 becomes 4, while the fixed routine replaces
    // the 16 in r13 with its own index 2.
    EXPECT_EQ(seen.r13, variant < 0 ? 4u : 2u);
    EXPECT_EQ(slot(target, variant < 0 ? 4 : 2), 0u) << "the store is skipped";
    ppcDropDecoded(m.code, m.code + 4096);
  }
}

// ---- Stores and loads in methods -----------------------------------------------------

class TInstVars : public ::testing::Test {
protected:
  // The code generated here is only compared word by word, never run, so the routine addresses set
  // up below need not point to code.
  q32 buf[128] = {};
  optStatus opt = optEmpty;
  void SetUp() override {
    setUpTestZone();
    tStackInit();
    tInitRegs();
    stackEmpty = stackSim + 1;
    tVInfo = {};
    tVInfo.frameSize = 12;
    // Distinct addresses let a test tell from the emitted words which routine is called; index 2
    // of the last table, for instance, is 0x1230.
    for (int i = 0; i < 5; i++) {
      storeInstCode[i] = 0x1000 + 0x100 * i;
      storeInstAnyCode[i] = 0x1010 + 0x100 * i;
      sendAttemptToAssignCode[i] = 0x1020 + 0x100 * i;
      storeInstOldAndNonImmediateCode[i] = 0x1030 + 0x100 * i;
    }
  }
  // Copies the words out, because a test may generate again into the same buffer.
  std::vector<q32> emitted(q32 *end) { return std::vector<q32>(buf, end); }
  // Looks for the two adjacent instructions that build the target in r22. The low half is added
  // with its sign, which ppcHa makes up for in the high half.
  static bool calls(const std::vector<q32> &w, q32 target) {
    for (size_t i = 0; i + 1 < w.size(); i++)
      if (w[i] == ppcLis(22, ppcHa(target)) && w[i + 1] == ppcAddic(22, 22, int16_t(ppcLo(target)))) return true;
    return false;
  }
};

TEST_F(TInstVars, ImmediateStoreNeedsNoCheck) {
  stackEntry *value = stackEmpty + 1;
  *value = seLit(oopFromInt(5));
  std::vector<q32> w = emitted(tStoreInst({nullptr, value, &opt, buf}, seSelf, 2));
  // Slot 2 lies 8 bytes into the body that r8 points to.
  EXPECT_EQ(w.back(), ppcStw(14, 8, 8));
  // Even an immediate needs the road to attemptToAssign, since the receiver may be immutable.
  EXPECT_TRUE(calls(w, sendAttemptToAssignCode[2]));
  EXPECT_FALSE(calls(w, storeInstOldAndNonImmediateCode[2]));
  // Afterwards nothing is claimed about r8, so a later load has to fetch the body again.
  EXPECT_EQ(opt.base.inst, baseUnknown);
  // Any other value is checked.
  *value = seMem(stMem, 17, -20);
  w = emitted(tStoreInst({nullptr, value, &opt, buf}, seSelf, 2));
  EXPECT_TRUE(calls(w, storeInstOldAndNonImmediateCode[2]));
}

// A value read through r8 goes to its slot too: the store reloads r8.
TEST_F(TInstVars, ValueReadThroughR8IsKeptInItsSlot) {
  stackEntry *value = stackEmpty + 1;
  *value = seMem(stMem, 8, 4);
  std::vector<q32> w = emitted(tStoreInst({nullptr, value, &opt, buf}, seSelf, 2));
  // The value has to be read while r8 still holds its old base.
  EXPECT_EQ(w[1], ppcLwz(14, 4, 8));
  EXPECT_EQ(w[2], ppcStw(14, -24, 17));
  // The simulated entry now names the frame slot, so later uses no longer depend on r8.
  EXPECT_EQ(value->type, stSpill);
}

TEST_F(TInstVars, HighIndicesGoThroughTheNRoutine) {
  stackEntry *value = stackEmpty + 1;
  *value = seReg(14);
  std::vector<q32> w = emitted(tStoreInst({nullptr, value, &opt, buf}, seSelf, 4));
  // Index 4 travels as byte offset 16 in r13. The routine's address is 0x1400, so its high half is
  // 0.
  EXPECT_EQ(w, (std::vector<q32>{ppcLi(13, 16), ppcAddicRc(18, 17, -20), ppcLis(22, 0),
                                 ppcAddic(22, 22, int16_t(ppcLo(storeInstCode[4]))), 0x7EC903A6,
                                 0x4E800421}));
}

TEST_F(TInstVars, LoadInstSetsUpTheBodyPointer) {
  // With both registers unknown, the receiver is loaded into r26 and its body pointer into r8.
  opt.base = {baseUnknown, baseUnknown};
  EXPECT_EQ(emitted(tLoadInst({nullptr, stackEmpty, &opt, buf})),
            (std::vector<q32>{ppcLwz(26, -12, 17), ppcLwz(8, 0, 26)}));
  EXPECT_EQ(opt.base.inst, 1);
  EXPECT_EQ(opt.base.aux, 0);
  EXPECT_EQ(tLoadInst({nullptr, stackEmpty, &opt, buf}), buf) << "r8 already holds the body";
  // Only r8 is forgotten; aux still says that r26 holds the receiver, so one load is enough.
  opt.base.inst = baseUnknown;
  EXPECT_EQ(emitted(tLoadInst({nullptr, stackEmpty, &opt, buf})), std::vector<q32>{ppcLwz(8, 0, 26)});
}

TEST_F(TInstVars, IndirectTemporaryLoads) {
  stackTemps = stackLocals + 253;
  EXPECT_EQ(emitted(tLoadLocalIndirect(1, 3, stackEmpty, &opt, buf)),
            (std::vector<q32>{ppcLwz(26, -20, 17), 0x835A0000}));
  EXPECT_EQ(stackEmpty[1].type, stMem);
  // The element itself is not loaded yet: the entry describes it as memory at 12(r26), index 3
  // times 4 bytes.
  EXPECT_EQ(stackEmpty[1].info.mem.base, 26);
  EXPECT_EQ(stackEmpty[1].info.mem.disp, 12);
  EXPECT_EQ(opt.base.aux, auxForTemp(1));
  // Another element of the same temporary emits no code, because aux already records temporary 1
  // as the one behind r26.
  EXPECT_EQ(tLoadLocalIndirect(1, 0, stackEmpty, &opt, buf), buf);
}

}  // namespace
