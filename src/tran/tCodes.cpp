// Jumps, conditional branches, loops, block and array creation.
#include "tran/tCodes.h"

#include "mman/mmRegistry.h"
#include "plat/lnxArena.h"
#include "tran/nmZone.h"
#include "tran/tCgen.h"
#include "tran/tLoop.h"
#include "tran/tMain.h"
#include "tran/tMapTran.h"
#include "tran/tPpcEncode.h"
#include "tran/tRegs.h"
#include "tran/tServices.h"

#include <cstdint>

notBoolean notBTable[3];
int bxpStandardSize = -1, bxpStandardOffset = 0;

static q32 *emitW(q32 w, q32 *nptr) { return cgenPutW(w, nptr); }
constexpr int cEq = 4, cNe = 5, cULt = 10, cUGe = 11;

static void patch(q32 *fix, const q32 *target) {
  if (!tPatchBranch(fix, target)) TAbort("branch out of reach", nullptr, target);
}
// An unconditional branch to a known target: the bc form when it reaches.
static q32 *branchTo(const q32 *target, q32 *nptr) {
  longlong disp = longlong(uintptr_t(target)) - longlong(uintptr_t(nptr));
  q32 *fix = emitW(fitsBranch16(disp) ? ppcBranchAlwaysShort : ppcBranchAlwaysLong, nptr);
  patch(fix, target);
  return fix;
}
// A forward jump of [vdistance] bytecode bytes takes the long form beyond
// the driver's limit; answers whether it does.
static bool takesLongForm(longlong vdistance) { return vdistance > effectiveMaxVBytesJumpShort; }
static q32 *forwardBranch(bool longForm, q32 *nptr) {
  return emitW(longForm ? ppcBranchAlwaysLong : ppcBranchAlwaysShort, nptr);
}
// An object constant: the lis/addic pair the pc map can find.
static q32 *loadObject(int reg, oop o, q32 *nptr) {
  nptr = tGenLoadPair(nptr, reg, o);
  genMapLit(o, nptr, -8);
  return nptr;
}
static q32 *callRuntime(stackEntry *remainingTop, q32 routine, q32 *nptr) {
  nptr = tSetSPToEntry(remainingTop, nptr);
  return tGenCallAbs(nptr, routine);
}

// ---- Destination threading ------------------------------------------------------------

static bool inMethod(const vByte *p) { return p >= tVInfo.startVBytes && p < tVInfo.endVBytes; }

// The target of the conditional branch at [vptr] and the Boolean it jumps on;
// false when there is none (or its operand lies past the end).
static bool condBranchAt(const vByte *vptr, const vByte **target, bool *onTrue, int *length) {
  if (!inMethod(vptr)) return false;
  int code = *vptr;
  if (inRow(code, opShortJumpFalse)) {
    *target = vptr + 1 + shortJumpDistance(code, opShortJumpFalse);
    *onTrue = false;
    *length = 1;
    return true;
  }
  if ((inRow(code, opLongJumpFalse) || inRow(code, opLongJumpTrue)) && inMethod(vptr + 1)) {
    *target = vptr + 2 + longJumpDistance(q8(code), vptr[1]);
    *onTrue = inRow(code, opLongJumpTrue);
    *length = 2;
    return true;
  }
  return false;
}

// Where a branch on a Boolean known to be [value] arriving at [dest] ends up.
static const vByte *afterKnownBoolean(const vByte *dest, bool value) {
  const vByte *target;
  bool onTrue;
  int length;
  if (!condBranchAt(dest, &target, &onTrue, &length)) return dest;
  const vByte *next = onTrue == value ? target : dest + length;
  return inMethod(next) && tIsBytecodeStart(next) ? next : dest;
}

// A conditional branch to a jump goes to the jump's target.
static const vByte *threadBxp(const vByte *dest) {
  if (!inMethod(dest)) return dest;
  int code = *dest;
  const vByte *next = dest;
  bool pushesBoolean = code == opLoadTrue || code == opLoadFalse;
  if (inRow(code, opShortJump)) next = dest + 1 + shortJumpDistance(code, opShortJump);
  else if (inRow(code, opLongJumpForward) && inMethod(dest + 1)) next = dest + 2 + longJumpDistance(q8(code), dest[1]);
  else if (pushesBoolean) next = afterKnownBoolean(dest + 1, code == opLoadTrue);
  if (next == dest + 1 && pushesBoolean) return dest;   // no branch after the push
  // A jump the loop never translates (dead code) was never checked: its
  // target may lie inside a bytecode, where no code is placed.
  return inMethod(next) && tIsBytecodeStart(next) ? next : dest;
}

static bool isBooleanLit(const stackEntry *e) {
  return e->type == stLit && (e->info.lit == tTrue || e->info.lit == tFalse);
}

// ---- Forward jumps ----------------------------------------------------------------------

q32 *tJmp(const tEmitState &at, const vByte *dest) {
  auto [vptri, ssp, optp, nptr] = at;
  actionType type;
  stackEntry *depth;
  const vByte *final = dest;
  if (ssp > stackEmpty && isBooleanLit(ssp)) final = afterKnownBoolean(dest, ssp->info.lit == tTrue);
  if (final != dest) {
    nptr = tStackFlush(ssp - 1, sfEverything, nptr);
    depth = ssp - 1;
    type = takesLongForm(final - vptri) ? acFixJmp : acFixJmpShort;
  } else if (ssp > stackEmpty && ssp->type == stReg) {
    // The value travels in r14, where the join expects it.
    nptr = tStackFlush(ssp - 1, sfEverything, nptr);
    nptr = tStackLoad(ssp, rResult, nptr);
    *ssp = seReg(rResult);
    depth = ssp;
    type = acFixJmpResultFull;
  } else {
    nptr = tStackFlush(ssp, sfEverything, nptr);
    depth = ssp;
    type = acFixJmp;
  }
  if (optp->whereValid != nptr) optp->whereValid = nullptr;
  nptr = forwardBranch(takesLongForm(final - vptri), nptr);
  addAction(type, final, optp, assignedRegSummary, depth, nptr);
  return nptr;
}

// Encoders that rewrite the instruction before the branch need their compare there.
static bool rewritesPrevious(int opj) { return opj >= 6; }

q32 *tBxp(tEmitState &at, const vByte *dest, int btrue) {
  auto [vptri, ssp, optp, nptr] = at;
  q32 *beforeFlush = nptr;
  nptr = tStackFlush(ssp - 1, sfEverything, nptr);
  at.ssp = ssp - 1;
  bool validAfterFlush = optp->whereValid == nptr;
  const vByte *final = threadBxp(dest);
  bool longForm = takesLongForm(final - vptri);
  q32 *fix;
  actionType type;
  if (ssp->type == stCond) {
    int opj = btrue ? ssp->info.opj : ssp->info.opj ^ 1;
    if (nptr != beforeFlush && rewritesPrevious(opj))
      TAbort("condition separated from its compare", vptri, nptr);
    if (longForm) {
      q32 *around = tCondProcs[opj ^ 1](opj ^ 1, nptr);
      fix = forwardBranch(true, around);
      patch(around, fix);
    } else {
      fix = tCondProcs[opj](opj, nptr);
    }
    type = acBeginElse;
  } else if (isBooleanLit(ssp)) {
    if ((ssp->info.lit == tTrue) != (btrue != 0)) {
      optp->whereValid = validAfterFlush ? nptr : nullptr;
      return nptr;
    }
    fix = forwardBranch(longForm, nptr);
    type = longForm ? acFixJmp : acFixJmpShort;
  } else {
    nptr = tStackLoad(ssp, rResult, nptr);
    nptr = regFlushIfAny(nptr);
    q32 *resume = genMapTest(vptri);
    if (resume == nullptr) {
      resume = nptr;
      genMapOnly(vptri, nptr);
    }
    nptr = tCondBranch(btrue, ssp - 1, resume, &fix, &type, nptr, int(final - vptri));
    optp->whereValid = nullptr;
    addAction(acBeginElse, final, optp, assignedRegSummary, ssp - 1, fix);
    return nptr;
  }
  optp->whereValid = validAfterFlush ? fix : nullptr;
  addAction(type, final, optp, assignedRegSummary, ssp - 1, fix);
  return fix;
}

// ---- The not-Boolean test -----------------------------------------------------------------

// Compares r14 with [boolean]: lis r22, addic r22, cmpw r14,r22.
static q32 *compareWithBoolean(oop boolean, q32 *nptr) {
  nptr = tGenLoadPair(nptr, rTT, boolean);
  nptr = emitW(ppcCmpw(rReceiver, rTT), nptr);
  genMapLit(boolean, nptr, -12);
  return nptr;
}

q32 *tCondBranch(int btrue, stackEntry *ssp, q32 *mnptr, q32 **pfix, actionType *atypep, q32 *nptr,
                 int byteCodeDelta) {
  // 1. The Boolean that branches.
  nptr = compareWithBoolean(btrue ? tTrue : tFalse, nptr);
  if (!takesLongForm(byteCodeDelta)) {
    *pfix = nptr = tcbA(cEq, nptr);
  } else {
    q32 *around = tcbA(cNe, nptr);
    *pfix = nptr = forwardBranch(true, around);
    patch(around, nptr);
  }
  if (atypep) *atypep = acBeginElse;
  // 2. The other Boolean falls through.
  nptr = compareWithBoolean(btrue ? tFalse : tTrue, nptr);
  q32 *isBoolean = nptr = tcbA(cEq, nptr);
  // 3. Not a Boolean: the runtime resumes at [mnptr] with what it obtains.
  int size = int(uintptr_t(nptr) - uintptr_t(mnptr));
  if (size == bxpStandardSize) {
    nptr = callRuntime(ssp, notBTable[0].bxp, nptr);
  } else {
    // r13 = distance from the resume position to the call's return address,
    // which depends on the length of the r13 load itself: rounds until stable.
    q32 *load = nptr;
    q32 *after = tGenLoadPair(load, rNumArgs, 0);
    genMapMark();
    for (;;) {
      genMapBackToMark();
      q32 *ret = callRuntime(ssp, notBTable[0].rt, after);
      q32 distance = q32(uintptr_t(ret) - uintptr_t(mnptr));
      q32 *loadEnd = tGenLoadConst(load, rNumArgs, distance);
      if (loadEnd == after) {
        if (bxpStandardSize == -1) {
          bxpStandardSize = size;
          bxpStandardOffset = int(distance) - int(uintptr_t(after) - uintptr_t(load));
        }
        nptr = ret;
        break;
      }
      after = loadEnd;
    }
  }
  // 4.
  patch(isBoolean, nptr);
  return nptr;
}

q32 *genBxpNotBool(q32 *nptr, int index) {
  nptr = tGenLoadConst(nptr, rNumArgs, q32(bxpStandardOffset));
  return tGenJumpAbs(nptr, notBTable[index].rt);
}

static q32 notBooleanRoutine(int index) {
  static const tRtId ids[3] = {tRt_rtNotBoolean, tRt_rtNotBooleanFalse, tRt_rtNotBooleanTrue};
  return tRtAddress(ids[index]);
}

void initBxpNotBoolean() {
  q32 scratch = nMethodAllocScratch(200);
  if (scratch == 0) return;
  for (notBoolean &n : notBTable) n.rt = runtimeBase;
  bxpStandardSize = -1;
  q32 *start = hostPtrTo<q32>(scratch);
  q32 *fix;
  tCondBranch(0, stackBase, start, &fix, nullptr, start, 0);
  for (int i = 0; i < 3; i++) notBTable[i].rt = notBooleanRoutine(i);
  for (int i = 0; i < 3; i++) notBTable[i].bxp = tGenerate1(genBxpNotBool, i, "notBoolean");
}

bool isCalleeNotBooleanRt(q32 callee) {
  for (const notBoolean &n : notBTable)
    if (n.bxp != 0 && n.bxp == callee) return true;
  return false;
}

// ---- Loops -----------------------------------------------------------------------------

q32 *tLoopHead(const vByte *vptr, stackEntry *ssp, optStatus *optp, q32 *nptr) {
  nptr = tStackFlush(ssp, sfAll, nptr);
  optp->base = {baseUnknown, baseUnknown};
  q32 *head = nptr;
  nptr = regLoadup(nptr, 1);
  loopBegin(vptr, assignedRegSummary, head, int(ssp - stackSim));
  return nptr;
}

q32 *tJmpBack(const vByte *vptr, const vByte *dest, stackEntry *ssp, q32 *nptr) {
  action *lp = loopEnd(dest);
  // The loop's body runs again on the stack it began with.
  if (lp == nullptr || lp->sdepth != ssp - stackSim) return nullptr;
  regSummary regs = lp->regs;
  q32 *head = lp->nptr;
  nptr = tStackFlush(ssp, sfEverything, nptr);
  nptr = regReconcile(regs, nptr, 1);
  stackEntry limit = seStackLimitEntry();
  nptr = tStackCompareBase(&limit, bSP, nptr);
  longlong back = longlong(uintptr_t(head)) - longlong(uintptr_t(nptr));
  if (fitsBranch16(back)) {
    nptr = tCondProcs[cUGe](cUGe, nptr);   // the compare before becomes cmplw
    patch(nptr, head);
  } else {
    q32 *around = tCondProcs[cULt](cULt, nptr);
    nptr = branchTo(head, around);
    patch(around, nptr);
  }
  // Below the limit: a request is pending or the stack must grow.
  nptr = regFlushIfAny(nptr);
  nptr = callRuntime(ssp, tRtAddress(tRt_rtEndLoop), nptr);
  genMapOnly(vptr, nptr);
  nptr = regReconcile(regs, nptr, 1);
  return branchTo(head, nptr);
}

// ---- Blocks and arrays ------------------------------------------------------------------

// The generated routine standing in for [rt] when there is one, else [rt].
static q32 fastOr(tRtId fast, tRtId rt) { return tRtAddress(fast) ? tRtAddress(fast) : tRtAddress(rt); }

// A full block is a full copying block of no values ([^42] value makes one
// every time): the generated routine makes it with its frame's context.
q32 *tFullBlock(oop bmeth, stackEntry *ssp, q32 *nptr) { return tFullCopyingBlock(bmeth, 0, ssp, nptr); }

q32 *tCopyingBlock(oop bmeth, int nvals, stackEntry *ssp, q32 *nptr) {
  if (nvals == 1) {
    // The routine may collect, and the collectors read every slot down to
    // the stack pointer: each operand below the value is written first.
    nptr = tStackFlush(ssp - 1, sfAll, nptr);
    nptr = tStackLoad(ssp, rArg1, nptr);
    nptr = loadObject(rReceiver, bmeth, nptr);
    nptr = callRuntime(ssp - 1, fastOr(tRt_MakeCopyingBlock1, tRt_rtMakeCopyingBlock1), nptr);
    *ssp = seReg(rResult);
    return nptr;
  }
  nptr = tStackFlush(ssp, sfAll, nptr);
  nptr = tGenLoadConst(nptr, rArg1, q32(nvals));
  nptr = loadObject(rReceiver, bmeth, nptr);
  nptr = callRuntime(ssp, fastOr(tRt_MakeCopyingBlock, tRt_rtMakeCopyingBlock), nptr);
  ssp[1 - nvals] = seReg(rResult);
  return nptr;
}

q32 *tFullCopyingBlock(oop bmeth, int nvals, stackEntry *ssp, q32 *nptr) {
  nptr = tStackFlush(ssp, sfAll, nptr);
  nptr = tGenLoadConst(nptr, rArg1, q32(nvals));
  nptr = loadObject(rReceiver, bmeth, nptr);
  nptr = callRuntime(ssp, fastOr(tRt_MakeFullCopyingBlock, tRt_rtMakeFullCopyingBlock), nptr);
  ssp[1 - nvals] = seReg(rResult);
  return nptr;
}

q32 *tConsArray(int nvals, stackEntry *ssp, q32 *nptr) {
  nptr = tStackFlush(ssp, sfAll, nptr);
  nptr = tGenLoadConst(nptr, rReceiver, q32(nvals));
  nptr = callRuntime(ssp, tRtAddress(tRt_rtConsArray), nptr);
  ssp[1 - nvals] = seReg(rResult);
  return nptr;
}

q32 *tCreateArray(int nvals, stackEntry *ssp, q32 *nptr) {
  nptr = tStackFlush(ssp, sfAll, nptr);  // as for a copying block: the slots are read
  nptr = tGenLoadConst(nptr, rArg1, q32(4 * nvals));
  nptr = loadObject(rReceiver, sysOop(arrayClassX), nptr);
  nptr = loadObject(rClass, sysOop(nilOopX), nptr);
  nptr = callRuntime(ssp, fastOr(tRt_CreateArray, tRt_rtCreateArray), nptr);
  ssp[1] = seReg(rResult);
  return nptr;
}

q32 *tCopyValues(int count, stackEntry *ssp, q32 *nptr) {
  nptr = tStackLoadBase(seSelf, rTemp, nptr);
  nptr = emitW(ppcLwz(rTemp, 0, rTemp), nptr);
  if (count == 1) {
    ssp[1] = seMem(stSafeMem, rTemp, 8);
    nptr = tStackPush(ssp + 1, nptr);
    ssp[1] = *seSpillRecord(ssp + 1);
    return nptr;
  }
  nptr = emitW(ppcLwz(rTemp, 8, rTemp), nptr);
  nptr = emitW(ppcLwz(bInst, 0, rTemp), nptr);
  for (int i = 0; i < count; i++) {
    stackEntry *e = ssp + 1 + i;
    *e = seMem(stSafeMem, bInst, 4 * i);
    nptr = tStackPush(e, nptr);
    *e = *seSpillRecord(e);
  }
  return nptr;
}
