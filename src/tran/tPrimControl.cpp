// Translated block evaluation and perform (501-503, 511, 512), the inline
// method-cache lookup they use, and the translation-abort routines that a
// method's cannot-resume entry calls.
//
// value, value: and value:value: jump straight into the block's native
// method when the block vToN table's bucket for its compiled method holds
// it; perform: and perform:with: probe the method cache with the receiver's
// class and the selector argument and jump to the found method's entry
// without class check.  Neither builds a frame, so the method run returns
// straight to the sender.  Everything else goes to the primitive function,
// which may commit (hence the fallback call's data word).
#include "tran/tPrimControl.h"

#include "mman/mmTrusted.h"
#include "plat/lnxArena.h"
#include "stack/flavour.h"
#include "tran/nmLookup.h"
#include "tran/nmPrimTable.h"
#include "tran/tAux.h"
#include "tran/tCgen.h"
#include "tran/tMain.h"
#include "tran/tPpcEncode.h"
#include "tran/tPrimAt.h"
#include "tran/tServices.h"

#include <algorithm>

namespace {

constexpr int condEq = 4, condNe = 5, condUnsignedLessOrEqual = 13;
constexpr q32 rFound = 8;   // the native method perform found

q32 *branch(int c, q32 *nptr) { return tCondProcs[c](c, nptr); }
q32 *put(q32 w, q32 *nptr) { return cgenPutW(w, nptr); }

// Jumps to [offset] bytes into the native method in [r].
q32 *jumpInto(q32 r, q32 offset, q32 *nptr) {
  if (offset == 0) return put(ppcBctr, put(ppcMtctr(r), nptr));
  nptr = put(ppcAddic(rTT, r, int32_t(offset)), nptr);
  return put(ppcBctr, put(ppcMtctr(rTT), nptr));
}

// r12 := entry [rH] (a byte offset) of the method cache, compared with the
// class in r10: answers the class miss's fix-up point.
q32 *probeClass(q32 rH, q32 *nptr, q32 **classMiss) {
  nptr = tGenLoadConst(nptr, rTemp, mCache);
  nptr = put(ppcAddc(rTemp, rH, rTemp), nptr);
  nptr = put(ppcLwz(rTT, 0, rTemp), nptr);
  nptr = put(ppcCmpw(rClass, rTT), nptr);
  return *classMiss = branch(condNe, nptr);
}

// r12 := the entry's native method; compares its selector with [rS].
q32 *compareSelector(q32 rS, q32 *nptr) {
  nptr = put(ppcLwz(rTemp, 4, rTemp), nptr);
  nptr = put(ppcLwz(rTT, 12, rTemp), nptr);
  return put(ppcCmpw(rS, rTT), nptr);
}

}  // namespace

q32 *tFindMethod(q32 rSelector, q32 rHash, q32 **fails, q32 *nptr, bool classCannotBeImmediate) {
  vmAssert(rSelector != rHash);
  vmAssert((rHash) != rTT);
  vmAssert((rSelector) != rTT);
  fails[0] = nullptr;
  if (!classCannotBeImmediate) {
    nptr = put(ppcAndiRc(rTT, rClass, 1), nptr);
    nptr = fails[0] = branch(condNe, nptr);
  }
  // The first probe: the low bits of the two identity hashes, summed.
  nptr = put(ppcLwz(rHash, 8, rSelector), nptr);
  nptr = put(ppcLwz(rTT, 8, rClass), nptr);
  nptr = put(ppcAddc(rHash, rTT, rHash), nptr);
  nptr = put(ppcAndiRc(rHash, rHash, mCacheMask), nptr);
  nptr = put(ppcRlwinm(rHash, rHash, 3, 0, 28), nptr);
  q32 *firstMiss;
  nptr = probeClass(rHash, nptr, &firstMiss);
  nptr = compareSelector(rSelector, nptr);
  q32 *hit = nptr = branch(condEq, nptr);
  txFix(firstMiss, nptr);
  nptr = put(ppcAddicRc(rHash, rHash, int32_t(mCacheSecondProbe * sizeof(mCacheEntryS))), nptr);
  nptr = put(ppcAndiRc(rHash, rHash, mCacheBytes - 1), nptr);
  nptr = probeClass(rHash, nptr, &fails[1]);
  nptr = compareSelector(rSelector, nptr);
  nptr = fails[2] = branch(condNe, nptr);
  txFix(hit, nptr);
  return nptr;
}

// The receiver's slot 0 must be an object before its hash is read; the
// vToN bucket then holds a native method of that very object or none.
q32 *tpValueAny(q32 *nptr, tPrimDef *def, bool) {
  if (!txReceiversAreTrusted(TrustedKind::block)) return txUseCPrim(def, nptr, true);
  const vToNTable &t = allVToNTables[block0NTableX + tpNumArgs(*def)];
  q32 *fails[5];
  nptr = tFailUnlessPointersReceiver(1, fails + 2, nptr);
  nptr = put(ppcLwz(rTemp, 0, rReceiver), nptr);
  nptr = put(ppcLwz(rClass, 0, rTemp), nptr);
  nptr = put(ppcAndiRc(rTT, rClass, 1), nptr);
  nptr = fails[0] = branch(condNe, nptr);
  nptr = put(ppcLwz(rNumArgs, 8, rClass), nptr);
  nptr = put(ppcAndiRc(rNumArgs, rNumArgs, t.mask & 0x3FFF), nptr);
  nptr = tGenLoadConst(nptr, rTemp, lowAddr(t.table));
  nptr = put(ppcRlwinm(rNumArgs, rNumArgs, 2, 0, 29), nptr);
  nptr = put(ppcLwzx(rNumArgs, rTemp, rNumArgs), nptr);
  nptr = put(ppcCmpwi(rNumArgs, 0), nptr);
  q32 *empty = nptr = branch(condEq, nptr);
  nptr = put(ppcLwz(rTT, 8, rNumArgs), nptr);
  nptr = put(ppcCmpw(rClass, rTT), nptr);
  nptr = fails[1] = branch(condNe, nptr);
  nptr = jumpInto(rNumArgs, nMethodBlockEntry, nptr);
  txFix(empty, nptr);
  txFixShortList(fails, 5, nptr);
  return txUseCPrim(def, nptr, true);
}

// The shared part of perform: and perform:with:: r8 := the native method
// for the receiver's class and the selector in r15, taking exactly
// [nargs] arguments.  fails[0..4]: the class tag, the two probes, the
// argument count, an immediate selector.
q32 *tPerform(int nargs, q32 **fails, q32 *nptr) {
  nptr = put(ppcAndiRc(rTT, rArg1, 1), nptr);
  nptr = fails[4] = branch(condNe, nptr);
  nptr = txGetClassTag(rClass, nptr);
  nptr = tFindMethod(rArg1, rNumArgs, fails, nptr, false);
  nptr = tGenMove(nptr, rFound, rTemp);
  // The packed argument count: the top two bits of the header word's bits
  // 23-16, the byte at offset 6 in host order.
  nptr = put(ppcLbz(rTemp, 6, rFound), nptr);
  nptr = put(ppcAndiRc(rTemp, rTemp, 0xC0), nptr);
  nptr = put(ppcCmpwi(rTemp, nargs << 6), nptr);
  return fails[3] = branch(condNe, nptr);
}

namespace {
q32 *performTail(q32 **fails, tPrimDef *def, q32 *nptr) {
  nptr = jumpInto(rFound, nMethodEntryNoCheck, nptr);
  txFixShortList(fails, 4, nptr);
  txFix(fails[4], nptr);
  return txUseCPrim(def, nptr, true);
}
}  // namespace

q32 *tpPerform0(q32 *nptr, tPrimDef *def, bool) {
  q32 *fails[5];
  nptr = tPerform(0, fails, nptr);
  return performTail(fails, def, nptr);
}

q32 *tpPerform1(q32 *nptr, tPrimDef *def, bool) {
  q32 *fails[5];
  nptr = tPerform(1, fails, nptr);
  nptr = tGenMove(nptr, rArg1, rArg2);
  return performTail(fails, def, nptr);
}

HOST_PRIVATE tPrimDef txControlPrimDefs[] = {
    tpDefine(501, 0, 0, tpValueAny), tpDefine(502, 1, 0, tpValueAny), tpDefine(503, 2, 0, tpValueAny),
    tpDefine(511, 1, 0, tpPerform0), tpDefine(512, 2, 0, tpPerform1), {0, 0, 0, 0},
};

void initTxControlPrims(int enabled, tDefineTxPrimsProc proc) { proc(txControlPrimDefs, enabled, primTypeTranslated); }

// ---- The abort routines ---------------------------------------------------------------
// Entered by the bctrl of a method's cannot-resume entry: the link
// register holds the address of the method's abort-offset word, whose
// contents are the distance to the first native pc after the prologue.

namespace {

// The link register := the resume point.
q32 *resumePointToLink(q32 *nptr) {
  nptr = put(ppcLwz(rTemp, 0, bReturn), nptr);
  nptr = put(ppcAddc(bReturn, rTemp, bReturn), nptr);
  return put(ppcMtlr(bReturn), nptr);
}

q32 *trAbortEntry(q32 *nptr, int nargs, q32 rtn) {
  nptr = put(ppcMflr(bReturn), nptr);
  nptr = put(ppcLwz(rTemp, 0, bReturn), nptr);
  nptr = put(ppcAddicRc(bFrame, bFrame, -12), nptr);
  nptr = put(ppcAddc(bReturn, rTemp, bReturn), nptr);
  nptr = put(ppcMtlr(bReturn), nptr);
  // Entered from the prologue's stack check r18 lies above r17 - 12; at or
  // below it the frame was complete: the method was entered at its
  // cannot-resume entry.
  nptr = put(ppcCmpw(bSP, bFrame), nptr);
  q32 *cannot = nptr = branch(condUnsignedLessOrEqual, nptr);
  nptr = put(ppcAddicRc(bFrame, bFrame, 12), nptr);
  nptr = put(ppcAddicRc(bSP, bSP, -(4 + 4 * nargs)), nptr);
  nptr = tPushArgs(nargs, nptr);
  nptr = tGenJumpAbs(nptr, rtn);
  txFix(cannot, nptr);
  nptr = put(ppcAddicRc(bFrame, bFrame, 12), nptr);
  return tGenJumpAbs(nptr, tRtAddress(tRt_rtCannotResume));
}

}  // namespace

q32 *trAbortSend(q32 *nptr, int nargs) { return trAbortEntry(nptr, nargs, tRtAddress(tRt_rtAbortSend)); }
q32 *trAbortPrimFail(q32 *nptr, int nargs) { return trAbortEntry(nptr, nargs, tRtAddress(tRt_rtAbortPrimFail)); }

q32 *trAbortNoFrame(q32 *nptr) {
  nptr = put(ppcMflr(bReturn), nptr);
  nptr = resumePointToLink(nptr);
  return tGenJumpAbs(nptr, tRtAddress(tRt_rtCannotResume));
}

void initTxAborts() {
  for (int i = 0; i < 3; i++) {
    AbortSendTable[i] = tGenerate1(trAbortSend, i, "abort send");
    AbortPrimFailTable[i] = tGenerate1(trAbortPrimFail, i, "abort prim fail");
  }
  AbortNoFrame = tGenerate(trAbortNoFrame, "abort send no frame");
}
