// Inlined special selectors.  The fast paths work on tagged SmallIntegers
// (4x+3): adding or subtracting the other operand with its tag removed
// keeps the tag, and 32-bit overflow is exactly SmallInteger overflow.  The
// real send follows the fast path in line; both meet after it.
#include "tran/tInline.h"

#include "mman/mmObjLayout.h"
#include "plat/lnxArena.h"
#include "plat/unxIO.h"
#include "stack/flavour.h"
#include "tran/nmServices.h"
#include "tran/tCgen.h"
#include "tran/tListing.h"
#include "tran/tLoop.h"
#include "tran/tMain.h"
#include "tran/tMapTran.h"
#include "tran/tPpcEncode.h"
#include "tran/tRegs.h"
#include "tran/tServices.h"

#include <cstdint>
#include <cstdio>

namespace {

// Condition codes of tCondOps.
constexpr int cGt = 0, cLe = 1, cLt = 2, cGe = 3, cEq = 4, cNe = 5, cNoOverflow = 9;

// The condition each comparison is true under, and its opposite (index - 2).
struct relOp {
  int op, opInverted;
};
constexpr relOp relOps[6] = {{cLt, cGe}, {cGt, cLe}, {cLe, cGt}, {cGe, cLt}, {cEq, cNe}, {cNe, cEq}};

constexpr int indexAdd = 0, indexEqual = 6, indexNotEqual = 7, indexIdentical = 22;

q32 *emitW(q32 w, q32 *nptr) { return cgenPutW(w, nptr); }
q32 *emitCond(int opj, q32 *nptr) { return tCondProcs[opj](opj, nptr); }

void patch(q32 *fix, const q32 *target) {
  if (!tPatchBranch(fix, target)) TAbort("inline branch out of reach", nullptr, target);
}

bool isIntLit(const stackEntry *e) { return e->type == stLit && oopIsInt(e->info.lit); }
bool sameEntry(const stackEntry &a, const stackEntry &b) { return a.type == b.type && a.info.all == b.info.all; }

// The receiver is the SmallInteger result of the fast path that ended just
// here, so that path may skip the new operation's tag test.
bool chains(const stackEntry *recp, const optStatus *optp, const q32 *nptr) {
  return optp->whereValid == nptr && optp->rest.int0 && sameEntry(optp->rest.reg0, *recp);
}

// Tag tests; each answers the fix-up point of its beq to the slow path.
q32 *testInt(q32 reg, q32 *nptr) { return emitCond(cEq, emitW(ppcAndiRc(rTT, reg, 2), nptr)); }
q32 *testBothInts(q32 *nptr) {
  nptr = emitW(ppcAndRc(rTemp, rReceiver, rArg1), nptr);
  return testInt(rTemp, nptr);
}

// The sum or difference of r14 and the untagged operand in [ra], recording
// overflow, and its undo.  The undo recomputes the operand exactly (modulo
// 2^32) and must not record overflow: that would leave XER[SO] set for the
// code after the send.
q32 doIt(bool add, q32 ra) { return add ? ppcAddcoRc(rReceiver, ra, rReceiver) : ppcSubfcoRc(rReceiver, ra, rReceiver); }
q32 undo(bool add, q32 ra) { return add ? ppcSubf(rReceiver, ra, rReceiver) : ppcAddc(rReceiver, ra, rReceiver); }

// The real send, receiver in r14 and argument in r15; answers the code end.
q32 *slowSend(oop selector, int sti, const vByte *vptr, stackEntry *recp, q32 *nptr) {
  nptr = regFlushIfAny(nptr);
  nptr = tSetSPBelowEntry(recp, nptr);
  if constexpr (aidsBuilt)
    if (tDebug & 0x2) traceSel(selector);
  nptr = tGenLoadPair(nptr, rClass, selector);
  q32 index = q32(sti + 1);
  q32 target = tRtEntrySend(SendTable[index]);
  nptr = tGenBl(nptr, hostPtrTo<void>(target));
  genMapSend(selector, vptr, nptr, index, target);
  return nptr;
}

q32 *loadBoolean(bool value, q32 *nptr) {
  vmAssert(!generatingRuntimeRoutines);
  return tGenLoadPair(nptr, rResult, value ? tTrue : tFalse);
}

// r14 := the Boolean of condition [opj], which the instruction before set.
// *falseDone: the branch that ends the false case, to be aimed at the end.
q32 *emitBoolean(int opj, q32 **falseDone, q32 *nptr) {
  q32 *toTrue = emitCond(opj, nptr);
  nptr = loadBoolean(false, toTrue);
  *falseDone = nptr = emitW(ppcBranchAlwaysShort, nptr);
  patch(toTrue, nptr);
  return loadBoolean(true, nptr);
}

// Where a fused comparison's two paths go.
struct fusedJump {
  const vByte *dest = nullptr;   // the jump's target
  const vByte *next = nullptr;   // the bytecode after the jump
  bool onTrue = false;           // the jump is taken on true
};

// A conditional jump after the comparison that can be fused with it.  A
// jump out of the method is left to the main loop to refuse.
bool fusableJump(const vByte *vptr, fusedJump *j) {
  if (!lookBranch(vptr, &j->dest)) return false;
  q8 code = *vptr;
  j->next = vptr + bytecodeLength(code);
  j->onTrue = inRow(code, opLongJumpTrue);
  return j->dest < tVInfo.endVBytes && j->next < tVInfo.endVBytes;
}

// The branches of a comparison's fast path: fused, a conditional branch to
// the bytecode after the jump and an unconditional one to the jump's
// target; unfused, the Boolean in r14 and two branches to the end.
struct branchGroup {
  q32 *first = nullptr, *second = nullptr;
};
q32 *emitBranchGroup(int opj, const fusedJump *fused, const vByte *jumpAt, branchGroup *g, q32 *nptr) {
  if (fused) {
    g->first = nptr = emitCond(opj, nptr);
    bool longForm = fused->dest - jumpAt > effectiveMaxVBytesJumpShort;
    g->second = nptr = emitW(longForm ? ppcBranchAlwaysLong : ppcBranchAlwaysShort, nptr);
    return nptr;
  }
  nptr = emitBoolean(opj, &g->first, nptr);
  g->second = nptr = emitW(ppcBranchAlwaysShort, nptr);
  return nptr;
}

// A fused comparison tells the jump's target what the receiver's entry
// held: a memory word whose value, loaded into r14, is a SmallInteger on
// the fast path.
void recordReceiver(optStatus *optp, const stackEntry &receiver) {
  if (receiver.type == stMem || receiver.type == stSafeMem) {
    optp->rest.reg0 = receiver;
    optp->rest.int0 = true;
  } else {
    optp->rest.reg0.type = stackType(-1);
  }
}

void forgetBases(optStatus *optp) { optp->base = {baseUnknown, baseUnknown}; }

}  // namespace

q32 *tNone(int, oop, int, const vByte *, stackEntry *, optStatus *, q32 *) { return nullptr; }

q32 *tAddSub(int index, oop selector, int sti, const vByte *vptr, stackEntry *ssp, optStatus *optp,
             q32 *nptr) {
  stackEntry *recp = ssp - 1;
  bool add = index == indexAdd;
  q32 *slow, *noOverflow;
  if (ssp->type == stLit) {
    oop lit = ssp->info.lit;
    if (!oopIsInt(lit)) return nullptr;
    if (recp->type == stLit) {
      if (!oopIsInt(recp->info.lit)) return nullptr;
      longlong x = oopIntVal(recp->info.lit), y = oopIntVal(lit);
      longlong r = add ? x + y : x - y;
      if (!fitsSmallInt(r)) return nullptr;
      recp->info.lit = oopFromInt(oopInt(r));
      return nptr;
    }
    nptr = tStackFlush(recp - 1, sfEverything, nptr);
    bool chained = chains(recp, optp, nptr);
    nptr = tStackLoad(recp, rReceiver, nptr);
    *recp = seReg(rReceiver);
    int32_t k = int32_t(lit) - 3;
    if (fitsSigned16(k)) {
      slow = nptr = testInt(rReceiver, nptr);
      if (chained) optReFix(optp, nptr, "tAddSub(q)");
      if (k != -32768) {
        int32_t v = add ? k : -k;
        nptr = emitW(ppcAddicRc(rReceiver, rReceiver, v), nptr);
        noOverflow = nptr = emitCond(cNoOverflow, nptr);
        nptr = emitW(ppcAddicRc(rReceiver, rReceiver, -v), nptr);
      } else {
        nptr = tGenLoadPair(nptr, rTT, q32(k));
        nptr = emitW(doIt(add, rTT), nptr);
        noOverflow = nptr = emitCond(cNoOverflow, nptr);
        nptr = tGenLoadPair(nptr, rTT, q32(k));
        nptr = emitW(undo(add, rTT), nptr);
      }
      patch(slow, nptr);
      nptr = tGenLoadConst(nptr, rArg1, lit);
    } else {
      // The constant load runs on both paths, so the previous fast path
      // keeps its target.
      if (chained) optReFix(optp, nptr, "tAddSub(c)");
      nptr = tGenLoadConst(nptr, rArg1, q32(k));
      slow = nptr = testInt(rReceiver, nptr);
      nptr = emitW(doIt(add, rArg1), nptr);
      noOverflow = nptr = emitCond(cNoOverflow, nptr);
      nptr = emitW(undo(add, rArg1), nptr);
      patch(slow, nptr);
      nptr = emitW(ppcAddicRc(rArg1, rArg1, 3), nptr);
    }
  } else {
    nptr = tStackFlush(recp - 1, sfEverything, nptr);
    nptr = tStackLoad(ssp, rArg1, nptr);
    nptr = tStackLoad(recp, rReceiver, nptr);
    *recp = seReg(rReceiver);
    slow = nptr = testBothInts(nptr);
    nptr = emitW(ppcAddicRc(rArg1, rArg1, -3), nptr);
    nptr = emitW(doIt(add, rArg1), nptr);
    noOverflow = nptr = emitCond(cNoOverflow, nptr);
    nptr = emitW(undo(add, rArg1), nptr);
    nptr = emitW(ppcAddicRc(rArg1, rArg1, 3), nptr);
    patch(slow, nptr);
  }
  nptr = slowSend(selector, sti, vptr, recp, nptr);
  patch(noOverflow, nptr);
  // The next operation on this result may let the fast path skip its tag test.
  optp->whereValid = nptr;
  optp->rest.base = optp->base;
  optp->rest.reg0 = seReg(rReceiver);
  optp->rest.int0 = true;
  optp->rest.longFixup = false;
  optp->rest.fixup = noOverflow;
  forgetBases(optp);
  if constexpr (aidsBuilt)
    if (tDebug & 0x400) {
      fprintf(pdDebugLog(1), "save opt in tAddSub: ");
      printOptStatus(optp);
    }
  return nptr;
}

q32 *tReln(int index, oop selector, int sti, const vByte *vptr, stackEntry *ssp, optStatus *optp,
           q32 *nptr) {
  stackEntry *recp = ssp - 1;
  const relOp &rel = relOps[index - 2];
  fusedJump jump;
  bool fused = fusableJump(vptr, &jump);
  // The condition under which execution goes on after the jump (unfused:
  // under which the answer is true).
  int opj = fused && jump.onTrue ? rel.opInverted : rel.op;
  const fusedJump *fusedp = fused ? &jump : nullptr;
  branchGroup group;
  q32 *slow;
  if (ssp->type == stLit) {
    oop lit = ssp->info.lit;
    if (!oopIsInt(lit)) return nullptr;
    nptr = tStackFlush(recp - 1, sfEverything, nptr);
    bool chained = chains(recp, optp, nptr);
    if (fused) recordReceiver(optp, *recp);
    stackEntry rse;
    nptr = tStackLoadValue(recp, rReceiver, stackType(-1), &rse, nptr);
    q32 reg = q32(rse.info.reg);
    *recp = seReg(rReceiver);
    bool largeLit = !fitsSigned16(int32_t(lit));
    if (largeLit && !chained) {
      nptr = tGenLoadConst(nptr, rArg1, lit);
      slow = nptr = testInt(reg, nptr);
      nptr = emitW(ppcCmpw(reg, rArg1), nptr);
      nptr = emitBranchGroup(opj, fusedp, vptr, &group, nptr);
      patch(slow, nptr);
    } else {
      slow = nptr = testInt(reg, nptr);
      if (chained) optReFix(optp, nptr, "tReln");
      if (!largeLit) {
        nptr = emitW(ppcCmpwi(reg, int32_t(lit)), nptr);
      } else {
        vmAssert((rse.info.reg) != int(rTT));
        nptr = tGenLoadPair(nptr, rTT, lit);
        nptr = emitW(ppcCmpw(reg, rTT), nptr);
      }
      nptr = emitBranchGroup(opj, fusedp, vptr, &group, nptr);
      patch(slow, nptr);
      nptr = tGenLoadConst(nptr, rArg1, lit);
    }
    if (reg != rReceiver) nptr = tGenMove(nptr, rReceiver, reg);
  } else {
    if ((index == indexEqual || index == indexNotEqual) && !isIntLit(recp)) return nullptr;
    stackEntry receiver = *recp;
    nptr = tStackFlush(recp - 1, sfEverything, nptr);
    nptr = tStackLoad(ssp, rArg1, nptr);
    nptr = tStackLoad(recp, rReceiver, nptr);
    slow = nptr = testBothInts(nptr);
    nptr = emitW(ppcCmpw(rReceiver, rArg1), nptr);
    nptr = emitBranchGroup(opj, fusedp, vptr, &group, nptr);
    patch(slow, nptr);
    if (fused) recordReceiver(optp, receiver);
    *recp = seReg(rReceiver);
  }
  regSummary regs = assignedRegSummary;
  nptr = slowSend(selector, sti, vptr, recp, nptr);
  if (!fused) {
    patch(group.first, nptr);
    patch(group.second, nptr);
    forgetBases(optp);
    return nptr;
  }
  // The jump bytecode comes next and tests the send's answer; the fast path
  // has already gone on to one of its two successors.
  optp->whereValid = nptr;
  optp->rest.base = optp->base;
  forgetBases(optp);
  if constexpr (aidsBuilt)
    if (tDebug & 0x400) {
      fprintf(pdDebugLog(1), "save opt in tReln: ");
      printOptStatus(optp);
    }
  optp->rest.longFixup = true;
  optp->rest.fixup = group.second;
  addAction(acFixJmp, jump.dest, optp, regs, ssp - 2, group.second);
  optp->rest.longFixup = false;
  optp->rest.fixup = group.first;
  addAction(acFixJmpShortNoReconcile, jump.next, optp, regs, ssp - 2, group.first);
  return nptr;
}

q32 *tEqNeq(int index, oop, int, const vByte *vptr, stackEntry *ssp, optStatus *, q32 *nptr) {
  stackEntry *recp = ssp - 1;
  nptr = tStackFlush(recp - 1, sfEverything, nptr);
  auto inPlainReg = [](const stackEntry *e) { return e->type == stReg || e->type == stSafeReg; };
  if (inPlainReg(ssp)) {
    nptr = tStackCompare(recp, ssp->info.reg, nptr);
  } else if (inPlainReg(recp)) {
    nptr = tStackCompare(ssp, recp->info.reg, nptr);
  } else {
    stackEntry rse;
    nptr = tStackLoadValue(ssp, rResult, stackType(-1), &rse, nptr);
    nptr = tStackCompare(recp, rse.info.reg, nptr);
  }
  int opj = index == indexIdentical ? cEq : cNe;
  const vByte *dest;
  if (lookBranch(vptr, &dest)) {
    // The jump's generator branches on the condition itself.
    *recp = seOf(stCond, q32(opj));
    return nptr;
  }
  q32 *done;
  nptr = emitBoolean(opj, &done, nptr);
  patch(done, nptr);
  *recp = seReg(rResult);
  return nptr;
}

const tSpecialProc tSpecialProcs[tSpecialProcCount] = {
    tAddSub, tAddSub, tReln, tReln, tReln, tReln, tReln, tReln, tNone, tNone, tNone, tNone,
    tNone,   tNone,   tNone, tNone, tNone, tNone, tNone, tEqNeq, tNone, tNone, tEqNeq,
};

q32 *tInlineSpecialSend(const tEmitState &at, int index, oop selector, int numArgs, int sti) {
  if (index > tsMaxIndex || index >= tSpecialProcCount || numArgs != 1) return nullptr;
  return tSpecialProcs[index](index, selector, sti, at.vptr, at.ssp, at.valid, at.nptr);
}
