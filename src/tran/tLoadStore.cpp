// Instance-variable loads and stores, the shared store routines and the
// generated store check.
#include "tran/tLoadStore.h"

#include "mman/mmIncGC.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "stack/flavour.h"
#include "tran/tCgen.h"
#include "tran/tMain.h"
#include "tran/tMapTran.h"
#include "tran/tPpcEncode.h"

#include <cstdint>

q32 storeInstCode[5], storeInstAnyCode[5], sendAttemptToAssignCode[5], storeInstOldAndNonImmediateCode[5];
q32 minStoreInstCode, maxStoreInstCode;

static q32 *emitW(q32 w, q32 *nptr) { return cgenPutW(w, nptr); }
static q32 addrOf(const q32 *p) { return q32(uintptr_t(p)); }
// Condition codes of tCondProcs: the unsigned ones rewrite the compare before them.
constexpr int cEq = 4, cNe = 5, cULt = 10, cUGe = 11;
static q32 *branchOn(int opj, q32 *nptr) { return tCondProcs[opj](opj, nptr); }
static q32 *branchAlways(q32 *nptr) { return emitW(ppcBranchAlwaysShort, nptr); }
static void patch(q32 *fix, q32 *target) {
  if (fix && !tPatchBranch(fix, target)) TAbort("store check branch out of reach", nullptr, target);
}

// The last address of new space and of perm space: an oop is new when it is
// at or below the first, perm when above it and at or below the second.
// (The boundaries themselves are the first perm and the first old entry.)
static q32 newSpaceLast() { return oldNewSpaceBoundary - 1; }
static q32 permSpaceLast() { return oldPermSpaceBoundary - 1; }

// ---- The store check --------------------------------------------------------------

namespace {
// Where each "done" of the check goes: a blr inline, or a branch to the end.
struct CheckExits {
  bool returnWhenDone;
  q32 *toEnd[6];
  int n = 0;
  // [continueOpj] branches around the blr when the check must go on;
  // [doneOpj] branches to the end when it is done.
  q32 *done(int continueOpj, int doneOpj, q32 *nptr) {
    if (!returnWhenDone) {
      nptr = branchOn(doneOpj, nptr);
      toEnd[n++] = nptr;
      return nptr;
    }
    q32 *around = branchOn(continueOpj, nptr);
    nptr = tGenReturn(around);
    patch(around, nptr);
    return nptr;
  }
  void patchAll(q32 *end) {
    for (int i = 0; i < n; i++) patch(toEnd[i], end);
  }
};
}  // namespace

q32 *tStoreCheck(q32 *nptr, int rTarget, int rValue, int rFlags, bool rflagsFull, int bSpace,
                 q32 *fixFails[3], tGenHook genBeforeElseBasicBlock, bool returnWhenDone,
                 q32 **oldNonImmediateOffset) {
  vmAssert(rFlags != bSpace);
  CheckExits exits{returnWhenDone, {}};
  // 1. A target in new space needs nothing.
  nptr = tGenLoadPair(nptr, bSpace, newSpaceLast());
  nptr = emitW(ppcCmpw(bSpace, rTarget), nptr);
  nptr = exits.done(cULt, cUGe, nptr);
  // 2. Nor does an immediate value.
  nptr = emitW(ppcAndiRc(rTT, rValue, 1), nptr);
  nptr = exits.done(cEq, cNe, nptr);
  // 3.
  if (oldNonImmediateOffset) *oldNonImmediateOffset = nptr;
  if (!rflagsFull) nptr = emitW(ppcLwz(rFlags, 8, rTarget), nptr);
  // 4. A new value goes to the remembered-table test.
  nptr = emitW(ppcCmpw(bSpace, rValue), nptr);
  q32 *valueIsNew = branchOn(cUGe, nptr);
  nptr = valueIsNew;
  // 5-6. While the incremental collector marks, a marked target needs a marked value.
  nptr = emitW(ppcAndisRc(rTT, rFlags, isMarkedBit >> 16), nptr);
  q32 *targetUnmarked = branchOn(cEq, nptr);
  nptr = targetUnmarked;
  q32 stateAddr = q32(uintptr_t(&currentIncGCState));
  nptr = emitW(ppcLis(rTemp, ppcHa(stateAddr)), nptr);
  nptr = emitW(ppcLbz(rTemp, int16_t(ppcLo(stateAddr)), rTemp), nptr);
  nptr = emitW(ppcCmpwi(rTemp, incMarking), nptr);
  q32 *notMarking = branchOn(cNe, nptr);
  nptr = notMarking;
  // 7. An unmarked value must be marked.
  nptr = emitW(ppcLwz(rTemp, 8, rValue), nptr);
  nptr = emitW(ppcAndisRc(rTT, rTemp, isMarkedBit >> 16), nptr);
  fixFails[0] = nptr = branchOn(cEq, nptr);
  patch(targetUnmarked, nptr);
  patch(notMarking, nptr);
  // 8. A perm value needs nothing more.
  nptr = tGenLoadPair(nptr, bSpace, permSpaceLast());
  nptr = emitW(ppcCmpw(bSpace, rValue), nptr);
  nptr = exits.done(cULt, cUGe, nptr);
  // 9. An old value in an old target neither.
  nptr = emitW(ppcCmpw(bSpace, rTarget), nptr);
  nptr = exits.done(cUGe, cULt, nptr);
  // 10. An old value in a perm target: the target must be in the old remembered table.
  nptr = emitW(ppcAndiRc(rTT, rFlags, inOldRtBit), nptr);
  nptr = exits.done(cEq, cNe, nptr);
  fixFails[1] = nptr = branchAlways(nptr);
  // 11.
  if (genBeforeElseBasicBlock) nptr = genBeforeElseBasicBlock(nptr);
  // 12. A new value: the target must be in the remembered table.
  patch(valueIsNew, nptr);
  nptr = emitW(ppcAndisRc(rTT, rFlags, inRtBit >> 16), nptr);
  fixFails[2] = nptr = branchOn(cEq, nptr);
  if (returnWhenDone) {
    nptr = tGenReturn(nptr);
    for (int i = 0; i < 3; i++) patch(fixFails[i], nptr);
  }
  exits.patchAll(nptr);
  return nptr;
}

// ---- The shared store routines --------------------------------------------------------

static int variant(int index) { return index < 0 ? storeInstN : index; }

q32 *genStoreInst(q32 *nptr, int index) {
  int i = variant(index);
  storeInstCode[i] = addrOf(nptr);
  nptr = emitW(ppcLwz(rArg1, -12, bFrame), nptr);
  storeInstAnyCode[i] = addrOf(nptr);
  nptr = emitW(ppcLwz(bInst, 0, rArg1), nptr);
  nptr = emitW(ppcLwz(rArg2, 8, rArg1), nptr);
  nptr = emitW(ppcAndisRc(rTT, rArg2, isImmutableBit >> 16), nptr);
  q32 *mutableTarget = branchOn(cEq, nptr);
  nptr = mutableTarget;
  sendAttemptToAssignCode[i] = addrOf(nptr);
  nptr = i == storeInstN ? emitW(ppcSrwi(rNumArgs, rNumArgs, 2), nptr) : tGenLoadConst(nptr, rNumArgs, q32(i));
  nptr = tGenJumpAbs(nptr, tRtAddress(tRt_rtAttemptToAssign));
  patch(mutableTarget, nptr);
  nptr = emitW(i == storeInstN ? ppcStwx(rReceiver, bInst, rNumArgs) : ppcStw(rReceiver, 4 * i, bInst), nptr);
  q32 *fails[3];
  q32 *oldNonImm = nullptr;
  nptr = tStoreCheck(nptr, rArg1, rReceiver, rArg2, true, rTemp, fails, nullptr, true, &oldNonImm);
  storeInstOldAndNonImmediateCode[i] = addrOf(oldNonImm);
  return tGenJumpAbs(nptr, tRtAddress(tRt_rtCheckStore));
}

void initStoreInst() {
  tVInfo.flags.b.couldBeCtx = 0;
  seSelf = &seSelfNormal;
  tGenerate1(genStoreInst, -1, "store inst var N");
  for (int i = 3; i >= 0; i--) tGenerate1(genStoreInst, i, "store inst var");
  minStoreInstCode = storeInstCode[0];
  maxStoreInstCode = storeInstOldAndNonImmediateCode[storeInstN];
  vmAssert(storeInstCode[0] < storeInstCode[storeInstN]);
  vmAssert(minStoreInstCode < maxStoreInstCode);
}

// ---- Stores from methods ----------------------------------------------------------------

// A value that never needs the store check: an immediate or a perm object.
static bool needsNoStoreCheck(const stackEntry *value) {
  if (value->type != stLit) return false;
  oop lit = value->info.lit;
  return oopIsImm(lit) || objIsPerm(lit);
}

// Target into r15 and value into r14; a value held in a register is in r14
// from now on.  A value read through r8 is also put in its slot: the store
// reloads r8 and the routines it calls may change it.
static q32 *loadTargetAndValue(stackEntry *rsp, bool loadTarget, stackEntry *ssp, q32 *nptr) {
  if (loadTarget) nptr = tStackLoad(rsp, rArg1, nptr);
  nptr = tStackLoad(ssp, rReceiver, nptr);
  if (seIsRegKind(ssp)) {
    *ssp = seReg(rReceiver);
  } else if ((ssp->type == stMem || ssp->type == stSafeMem) && ssp->info.mem.base == int(bInst)) {
    stackEntry value = seReg(rReceiver);
    nptr = tStackStore(&value, bFrame, seSlotDisp(ssp), nptr);
    *ssp = seOf(stSpill, q32(uintptr_t(&spill[ssp - stackSim])));
  }
  return nptr;
}

// r18 below the value, the absolute call, and the call's bytecode position.
static q32 *callWithValueAbove(stackEntry *ssp, q32 routine, const vByte *vptr, q32 *nptr) {
  nptr = tSetSPBelowEntry(ssp, nptr);
  nptr = tGenCallAbs(nptr, routine);
  genMapOnly(vptr, nptr);
  return nptr;
}

q32 *tStoreInst(const tEmitState &at, stackEntry *rsp, int index) {
  auto [vptr, ssp, optp, nptr] = at;
  vmAssert(tVInfo.frameSize > 0);
  nptr = tStackFlush(ssp - 1, sfEverything, nptr);
  bool intoSelf = rsp == seSelf;
  if (tVInfo.flags.b.couldBeCtx) {
    nptr = loadTargetAndValue(rsp, true, ssp, nptr);
    nptr = tGenLoadConst(nptr, rNumArgs, q32(index));
    nptr = callWithValueAbove(ssp, tRtAddress(tRt_rtStoreContextInstVar), vptr, nptr);
  } else if (index > 3) {
    nptr = loadTargetAndValue(rsp, !intoSelf, ssp, nptr);
    nptr = tGenLoadConst(nptr, rNumArgs, q32(4 * index));
    q32 routine = intoSelf ? storeInstCode[storeInstN] : storeInstAnyCode[storeInstN];
    nptr = callWithValueAbove(ssp, routine, vptr, nptr);
  } else {
    nptr = loadTargetAndValue(rsp, true, ssp, nptr);
    nptr = emitW(ppcLwz(rArg2, 8, rArg1), nptr);
    nptr = emitW(ppcAndisRc(rTT, rArg2, isImmutableBit >> 16), nptr);
    q32 *toStore = branchOn(cEq, nptr);
    nptr = callWithValueAbove(ssp, sendAttemptToAssignCode[index], vptr, toStore);
    q32 *toEnd[3] = {branchAlways(nptr), nullptr, nullptr};
    nptr = toEnd[0];
    patch(toStore, nptr);
    if (!(intoSelf && optp->base.inst == 1)) nptr = emitW(ppcLwz(bInst, 0, rArg1), nptr);
    nptr = emitW(ppcStw(rReceiver, 4 * index, bInst), nptr);
    if (!needsNoStoreCheck(ssp)) {
      nptr = tGenLoadPair(nptr, rTemp, newSpaceLast());
      nptr = emitW(ppcCmpw(rTemp, rArg1), nptr);
      toEnd[1] = nptr = branchOn(cUGe, nptr);
      nptr = emitW(ppcAndiRc(rTT, rReceiver, 1), nptr);
      toEnd[2] = nptr = branchOn(cNe, nptr);
      nptr = callWithValueAbove(ssp, storeInstOldAndNonImmediateCode[index], vptr, nptr);
    }
    for (q32 *fix : toEnd) patch(fix, nptr);
  }
  optp->base = {baseUnknown, baseUnknown};
  optp->whereValid = nullptr;
  return nptr;
}

q32 *tStoreLocalIndirect(int tempVectorIdx, int tempIdx, stackEntry *ssp, optStatus *optp,
                         const vByte *vptr, q32 *nptr) {
  return tStoreInst({vptr, ssp, optp, nptr}, &stackTemps[tempVectorIdx], tempIdx);
}

// ---- Loads ------------------------------------------------------------------------------

q32 *tLoadInst(const tEmitState &at) {
  auto [vptr, ssp, optp, nptr] = at;
  vmAssert(!tVInfo.flags.b.couldBeCtx);
  if (optp->base.inst != -1 && optp->base.inst != 0 && optp->base.inst != 1)
    nptr = tStackFlush(ssp, sfAllVariables, nptr);
  bool retargetable = optp->whereValid == nptr && optp->rest.base.inst == 0 && optp->rest.base.aux == 0;
  if (optp->base.inst != 1) {
    if (tVInfo.frameSize == 0) {
      nptr = emitW(ppcLwz(bInst, 0, seSelf->info.reg), nptr);
    } else if (optp->base.aux == 0) {
      nptr = emitW(ppcLwz(bInst, 0, bAux), nptr);
    } else if (optp->base.aux == baseUnknown) {
      nptr = emitW(ppcLwz(bAux, -12, bFrame), nptr);
      optp->base.aux = 0;
      nptr = emitW(ppcLwz(bInst, 0, bAux), nptr);
    } else {
      nptr = emitW(ppcLwz(bInst, -12, bFrame), nptr);
      nptr = emitW(ppcLwz(bInst, 0, bInst), nptr);
    }
    optp->base.inst = 1;
  }
  if (retargetable) optReFix(optp, nptr, "tLoadInst");
  return nptr;
}

q32 *tLoadLocalIndirect(int tempVectorIdx, int tempIdx, stackEntry *ssp, optStatus *optp, q32 *nptr) {
  if (tVInfo.flags.b.couldBeCtx) {
    nptr = tStackFlush(ssp, sfAll, nptr);  // the routine may collect: every slot holds its operand
    nptr = tStackLoad(&stackTemps[tempVectorIdx], rReceiver, nptr);
    nptr = tGenLoadConst(nptr, rNumArgs, q32(4 * tempIdx));
    nptr = tSetSPToEntry(ssp, nptr);
    nptr = tGenCallAbs(nptr, tRtAddress(tRt_rtLoadContextInstVar));
    ssp[1] = seReg(rResult);
    return nptr;
  }
  int16_t aux = auxForTemp(tempVectorIdx);
  if (optp->base.aux != aux) {
    if (optp->base.aux != baseUnknown) nptr = tStackFlush(ssp, sfAllVariables, nptr);
    nptr = tStackLoadBase(&stackTemps[tempVectorIdx], bAux, nptr);
    nptr = emitW(ppcLwz(bAux, 0, bAux), nptr);
    optp->base.aux = aux;
  }
  ssp[1] = seMem(stMem, bAux, 4 * tempIdx);
  return nptr;
}
