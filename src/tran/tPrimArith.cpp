// Translated SmallInteger arithmetic (primitives 1-17): the case of two
// SmallIntegers whose result is a SmallInteger again runs in line; every
// other case reaches the failure exit with r14 and r15 as they came.  The
// receiver is checked with the argument: a program may declare these
// primitives in any class.
//
// A SmallInteger is value * 4 + 3.  Where the tag algebra allows the code
// works on tagged words: sums add the scaled argument to the tagged
// receiver, compares and and/or take the words as they are, exclusive or and
// right shifts repair the tag with one instruction.  Overflow comes from the
// processor's overflow bit (record forms with overflow enabled, then mcrxr,
// which also leaves XER clear).
#include "tran/tPrimArith.h"

#include "mman/mmTypes.h"
#include "tran/nmPrimTable.h"
#include "tran/tCgen.h"
#include "tran/tPpcEncode.h"

namespace {

// By primitive number: the low eleven bits of the opcode-31 sum (1) and
// difference (2), and the branch conditions of the compares (3-8).
constexpr int intOps[9] = {0, 1045, 1041, 2, 0, 1, 3, 4, 5};

constexpr int condGt = 0, condLt = 2, condGe = 3, condEq = 4, condNe = 5, condOverflow = 8;
constexpr q32 rQuot = 23;
constexpr q32 smallIntLimit = 0x20000000;   // 2^29, the first value that is no SmallInteger

q32 *branch(int c, q32 *nptr) { return tCondProcs[c](c, nptr); }
q32 *put(q32 w, q32 *nptr) { return cgenPutW(w, nptr); }

// The receiver and argument check: bit 1 is set only in SmallIntegers, so
// it is set in their conjunction only when both are.
q32 *argCheck(q32 *nptr, q32 **fix) {
  nptr = put(ppcAndRc(rTT, rReceiver, rArg1), nptr);
  nptr = put(ppcAndiRc(rTT, rTT, 2), nptr);
  return *fix = branch(condEq, nptr);
}
q32 *loadRangeLimit(q32 *nptr) { return tGenLoadPair(nptr, rTT, smallIntLimit); }
// r14 := the tagged SmallInteger of the value in [r].
q32 *tagInto14(q32 r, q32 *nptr) {
  nptr = put(ppcRlwinm(rResult, r, 2, 0, 29), nptr);
  return put(ppcAddicRc(rResult, rResult, 3), nptr);
}

// Ends the code with the failure exit and fixes [fails] to it.
q32 *failTo(q32 **fails, int count, tPrimDef *def, q32 *nptr, bool errorCodeDiscarded) {
  txFixShortList(fails, count, nptr);
  return txFailExit(def, nptr, errorCodeDiscarded);
}

}  // namespace

q32 *tpIntAddSub(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded) {
  q32 *fails[2];
  nptr = argCheck(nptr, &fails[0]);
  nptr = put(ppcAddicRc(rClass, rArg1, -3), nptr);
  nptr = put(0x7E0A7000 + q32(intOps[tpPrimIndex(*def)]), nptr);
  nptr = fails[1] = branch(condOverflow, nptr);
  nptr = tGenReturn(tGenMove(nptr, rResult, rArg2));
  return failTo(fails, 2, def, nptr, errorCodeDiscarded);
}

q32 *tpIntRel(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded) {
  q32 *fail;
  nptr = argCheck(nptr, &fail);
  nptr = put(ppcCmpw(rReceiver, rArg1), nptr);
  nptr = txMakeBoolean(branch(intOps[tpPrimIndex(*def)], nptr));
  return failTo(&fail, 1, def, nptr, errorCodeDiscarded);
}

q32 *tpMul(q32 *nptr, tPrimDef *def, bool) {
  q32 *fail, *overflow;
  nptr = argCheck(nptr, &fail);
  nptr = tGenMove(nptr, rClass, rReceiver);
  nptr = put(ppcSrawi(rReceiver, rReceiver, 2), nptr);
  nptr = put(ppcAddicRc(rArg1, rArg1, -3), nptr);
  nptr = put(ppcMullwoRc(rReceiver, rArg1, rReceiver), nptr);
  nptr = overflow = branch(condOverflow, nptr);
  nptr = tGenReturn(put(ppcAddicRc(rResult, rResult, 3), nptr));
  txFix(overflow, nptr);
  nptr = put(ppcAddicRc(rArg1, rArg1, 3), nptr);
  nptr = tGenMove(nptr, rReceiver, rClass);
  return failTo(&fail, 1, def, nptr, false);
}

q32 *tpDivide(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded) {
  q32 *fails[4];
  nptr = argCheck(nptr, &fails[0]);
  nptr = put(ppcCmpwi(rArg1, 3), nptr);
  nptr = fails[1] = branch(condEq, nptr);
  nptr = put(ppcSrawi(rClass, rReceiver, 2), nptr);
  nptr = put(ppcSrawi(rArg2, rArg1, 2), nptr);
  nptr = put(ppcDivwoRc(rQuot, rClass, rArg2), nptr);
  nptr = put(ppcMullw(rTT, rQuot, rArg2), nptr);
  nptr = put(ppcSubf(rArg2, rTT, rClass), nptr);
  nptr = tGenMove(nptr, rClass, rQuot);
  nptr = put(ppcCmpwi(rArg2, 0), nptr);
  nptr = fails[2] = branch(condNe, nptr);
  nptr = loadRangeLimit(nptr);
  nptr = put(ppcCmpw(rClass, rTT), nptr);
  nptr = fails[3] = branch(condGe, nptr);
  nptr = tGenReturn(tagInto14(rClass, nptr));
  return failTo(fails, 4, def, nptr, errorCodeDiscarded);
}

// The head of the divisions 11-13: the argument check and the zero divisor
// into fixv[0] and fixv[1]; then r14 = 4a and r15 = 4b.
q32 *tPreDiv(q32 *nptr, q32 **fixv) {
  nptr = argCheck(nptr, &fixv[0]);
  nptr = put(ppcCmpwi(rArg1, 3), nptr);
  nptr = fixv[1] = branch(condEq, nptr);
  nptr = put(ppcAddicRc(rArg1, rArg1, -3), nptr);
  nptr = put(ppcAddicRc(rReceiver, rReceiver, -3), nptr);
  fixv[2] = nullptr;
  return nptr;
}

// The tail: the overflow restore when fixv[2] leads to one (the only
// overflowing quotient is -2^29 / -1, so the operands come back as
// constants), then the failure exit.
q32 *tPostDiv(q32 *nptr, q32 **fixv, tPrimDef *def, bool errorCodeDiscarded) {
  if (fixv[2] != nullptr) {
    if (fixv[2] != nptr) txFix(fixv[2], nptr);
    nptr = tGenLoadPair(nptr, rReceiver, 0x80000003);
    nptr = put(ppcLi(rArg1, -1), nptr);
  }
  return failTo(fixv, 2, def, nptr, errorCodeDiscarded);
}

namespace {
// r14 := the truncated quotient 4a / 4b, r15 := 4 * the truncated
// remainder, r10 := 4b.
q32 *truncatedDivision(q32 *nptr) {
  nptr = tGenMove(nptr, rClass, rArg1);
  nptr = put(ppcDivwoRc(rQuot, rReceiver, rArg1), nptr);
  nptr = put(ppcMullw(rTT, rQuot, rArg1), nptr);
  nptr = put(ppcSubf(rArg1, rTT, rReceiver), nptr);
  return tGenMove(nptr, rReceiver, rQuot);
}
// The shared start of modulo and the floored quotient: the head, the
// truncated division, and the branches taken when the remainder is 0
// ([exact]) and when remainder and divisor have the same sign ([sameSign];
// r10 then holds their exclusive or).
q32 *flooredStart(q32 *nptr, q32 **fixv, q32 **exact, q32 **sameSign) {
  nptr = tPreDiv(nptr, fixv);
  nptr = truncatedDivision(nptr);
  nptr = put(ppcCmpwi(rArg1, 0), nptr);
  nptr = *exact = branch(condEq, nptr);
  nptr = put(ppcXorRc(rClass, rClass, rArg1), nptr);
  nptr = put(ppcCmpwi(rClass, 0), nptr);
  return *sameSign = branch(condGe, nptr);
}
}  // namespace

q32 *tpMod(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded) {
  q32 *fixv[3], *exact, *sameSign;
  nptr = flooredStart(nptr, fixv, &exact, &sameSign);
  nptr = put(ppcXorRc(rClass, rClass, rArg1), nptr);
  nptr = put(ppcAddc(rArg1, rClass, rArg1), nptr);
  txFix(exact, nptr);
  txFix(sameSign, nptr);
  nptr = tGenReturn(put(ppcAddicRc(rResult, rArg1, 3), nptr));
  return tPostDiv(nptr, fixv, def, errorCodeDiscarded);
}

q32 *tpDiv(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded) {
  q32 *fixv[3], *exact, *sameSign;
  nptr = flooredStart(nptr, fixv, &exact, &sameSign);
  nptr = put(ppcAddicRc(rReceiver, rReceiver, -1), nptr);
  q32 *tag = nptr;
  txFix(sameSign, tag);
  nptr = tGenReturn(tagInto14(rReceiver, nptr));
  txFix(exact, nptr);
  nptr = loadRangeLimit(nptr);
  nptr = put(ppcCmpw(rReceiver, rTT), nptr);
  nptr = branch(condNe, nptr);
  txFix(nptr, tag);
  fixv[2] = nptr;
  return tPostDiv(nptr, fixv, def, errorCodeDiscarded);
}

q32 *tpQuo(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded) {
  q32 *fixv[3];
  nptr = tPreDiv(nptr, fixv);
  nptr = put(ppcDivwoRc(rReceiver, rReceiver, rArg1), nptr);
  nptr = loadRangeLimit(nptr);
  nptr = put(ppcCmpw(rReceiver, rTT), nptr);
  nptr = fixv[2] = branch(condEq, nptr);
  nptr = tGenReturn(tagInto14(rReceiver, nptr));
  return tPostDiv(nptr, fixv, def, errorCodeDiscarded);
}

namespace {
q32 *bitOp(q32 word, bool retag, q32 *nptr, tPrimDef *def, bool errorCodeDiscarded) {
  q32 *fail;
  nptr = argCheck(nptr, &fail);
  nptr = put(word, nptr);
  if (retag) nptr = put(ppcAddicRc(rResult, rResult, 3), nptr);
  nptr = tGenReturn(nptr);
  return failTo(&fail, 1, def, nptr, errorCodeDiscarded);
}
}  // namespace

q32 *tpBitAnd(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded) {
  return bitOp(ppcAndRc(rResult, rReceiver, rArg1), false, nptr, def, errorCodeDiscarded);
}
q32 *tpBitOr(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded) {
  return bitOp(ppcOrRc(rResult, rReceiver, rArg1), false, nptr, def, errorCodeDiscarded);
}
q32 *tpBitXor(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded) {
  return bitOp(ppcXorRc(rResult, rReceiver, rArg1), true, nptr, def, errorCodeDiscarded);
}

// a shifted by n: right shifts (n <= 0) shift the tagged word and set the
// tag again, clamping the count at 30; left shifts check that shifting back
// gives the value again.
q32 *tpBitShift(q32 *nptr, tPrimDef *def, bool) {
  q32 *fail;
  nptr = argCheck(nptr, &fail);
  nptr = put(ppcSrawi(rArg1, rArg1, 2), nptr);
  nptr = put(ppcCmpwi(rArg1, 0), nptr);
  q32 *toLeft = nptr = branch(condGt, nptr);
  nptr = put(ppcNegoRc(rArg1, rArg1), nptr);
  nptr = put(ppcCmpwi(rArg1, 30), nptr);
  q32 *toClamp = nptr = branch(condGe, nptr);
  q32 *shift = nptr;
  nptr = put(ppcSraw(rResult, rReceiver, rArg1), nptr);
  nptr = put(ppcOri(rResult, rResult, 3), nptr);
  nptr = tGenReturn(nptr);
  txFix(toClamp, nptr);
  nptr = put(ppcLi(rArg1, 30), nptr);
  nptr = put(ppcBranchAlwaysShort, nptr);
  txFix(nptr, shift);
  txFix(toLeft, nptr);
  nptr = put(ppcCmpwi(rArg1, 30), nptr);
  q32 *toBig = nptr = branch(condGe, nptr);
  nptr = put(ppcAddicRc(rReceiver, rReceiver, -3), nptr);
  nptr = tGenMove(nptr, rClass, rReceiver);
  nptr = put(ppcSlw(rReceiver, rReceiver, rArg1), nptr);
  nptr = tGenMove(nptr, rNumArgs, rReceiver);
  nptr = put(ppcSraw(rNumArgs, rNumArgs, rArg1), nptr);
  nptr = put(ppcCmpw(rClass, rNumArgs), nptr);
  q32 *toOverflow = nptr = branch(condNe, nptr);
  nptr = put(ppcAddicRc(rResult, rResult, 3), nptr);
  q32 *ret = nptr;
  nptr = tGenReturn(nptr);
  txFix(toBig, nptr);
  nptr = put(ppcCmpwi(rReceiver, 3), nptr);
  nptr = branch(condEq, nptr);
  txFix(nptr, ret);
  q32 *toRearg = nptr = put(ppcBranchAlwaysShort, nptr);
  txFix(toOverflow, nptr);
  nptr = put(ppcAddicRc(rReceiver, rClass, 3), nptr);
  txFix(toRearg, nptr);
  nptr = put(ppcRlwinm(rArg1, rArg1, 2, 0, 29), nptr);
  nptr = put(ppcAddicRc(rArg1, rArg1, 3), nptr);
  return failTo(&fail, 1, def, nptr, false);
}

HOST_PRIVATE tPrimDef txArithPrimDefs[] = {
    tpDefine(1, 1, 0x01, tpIntAddSub), tpDefine(2, 1, 0x01, tpIntAddSub), tpDefine(3, 1, 0x01, tpIntRel),
    tpDefine(4, 1, 0x01, tpIntRel),    tpDefine(5, 1, 0x01, tpIntRel),    tpDefine(6, 1, 0x01, tpIntRel),
    tpDefine(7, 1, 0x01, tpIntRel),    tpDefine(8, 1, 0x01, tpIntRel),    tpDefine(9, 1, 0x01, tpMul),
    tpDefine(10, 1, 0x01, tpDivide),   tpDefine(11, 1, 0x01, tpMod),      tpDefine(12, 1, 0x01, tpDiv),
    tpDefine(13, 1, 0x01, tpQuo),      tpDefine(14, 1, 0x01, tpBitAnd),   tpDefine(15, 1, 0x01, tpBitOr),
    tpDefine(16, 1, 0x01, tpBitXor),   tpDefine(17, 1, 0x01, tpBitShift), {0, 0, 0, 0},
};

void initTxArithPrims(int enabled, tDefineTxPrimsProc proc) {
  if (enabled) proc(txArithPrimDefs, enabled, primTypeTranslated);
}
