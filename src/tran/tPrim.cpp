// The translated-primitive framework: registration of the four tables over
// the primitive functions, and the emitters every generator shares.
#include "tran/tPrim.h"

#include "mman/mmRegistry.h"
#include "plat/lnxArena.h"
#include "stack/flavour.h"
#include "tran/tAux.h"
#include "tran/tCgen.h"
#include "tran/tMain.h"
#include "tran/tMapTran.h"
#include "tran/tNonLocal.h"
#include "tran/tPpcEncode.h"
#include "tran/tPrimArith.h"
#include "tran/tPrimAt.h"
#include "tran/tPrimControl.h"
#include "tran/tPrimMem.h"
#include "tran/tPrimPerform.h"
#include "tran/tServices.h"

#include <algorithm>

// While this is 0, makeTranslatedPrimitives passes 5 and records whose condition includes bit 0
// stay out; nonzero makes it 7 and lets them in.
int enableXTP = 0;
unsigned short enableTPFlags[tpFlagEntries] = {
#define ALL_ON10 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF
    ALL_ON10, ALL_ON10, ALL_ON10, ALL_ON10, ALL_ON10, ALL_ON10, ALL_ON10, ALL_ON10, ALL_ON10, ALL_ON10, ALL_ON10,
#undef ALL_ON10
};

// The condition travels in bits 8-10 of info. Nothing is masked, so a field that is too wide
// spills into its neighbour. Number 9 with one argument and info 1 gives head 0x00090801.
tPrimDef tpDefine(q32 primIndex, int numArgs, int info, tPrimGen gen) {
  q32 head = primIndex << 16 | q32(numArgs) << 11 | q32(info);
  return {head, q32(reinterpret_cast<uintptr_t>(gen)), 0, 0};
}

void setTPRange(q32 low, q32 high, bool onOrOff) {
  // The clamp keeps i / 10 inside the table: 1099 is bit 9 of entry 109, the last one. A low above
  // 1099 changes nothing.
  high = std::min(high, tpHighestSwitched);
  for (q32 i = low; i <= high; i++) {
    unsigned short bit = 1u << (i % 10);
    if (onOrOff) enableTPFlags[i / 10] |= bit;
    else enableTPFlags[i / 10] &= ~bit;
  }
}

// ---- Registration -----------------------------------------------------------------

namespace {

bool admitted(const tPrimDef &d, int enabled) {
  // Bit 0 of enabled is the master switch, the bits above it the conditions on offer: 5 >> 1 is 2,
  // which admits conditions 0 and 2 only.
  if (tpCondition(d) & ~(enabled >> 1)) return false;
  q32 n = tpPrimIndex(d);
  return n > tpHighestSwitched || (enableTPFlags[n / 10] >> (n % 10) & 1);
}

// Takes the function registered for the record's number as its fallback,
// once.  False when there is none: a translated primitive without a
// function to fall back on would call address 0.
bool takeFallback(tPrimDef &d) {
  // A record that already has its function keeps it, since after registration the table entry may
  // hold the record itself.
  if (d.cProc != 0) return true;
  const primTableEntry *e = getPrimEntry(tpPrimIndex(d));
  // A translated entry's proc is the address of a record, not of a function, so it cannot serve as
  // a fallback.
  if (e->proc == 0 || e->ptype == primTypeTranslated) return false;
  d.cProc = e->proc;
  // Four or more arguments share one glue routine; txUseCPrim passes it the count in rNumArgs.
  d.cGlue = tRtAddress(tRtId(tRt_rtPrimGlue0 + std::min(tpNumArgs(d), 4)));
  return true;
}

}  // namespace

void defineTxPrims(tPrimDef *defs, int enabled, primType ptype) {
  if (!(enabled & 1)) return;
  for (tPrimDef *d = defs; tpPrimIndex(*d) != 0; d++) {
    // The fallback must be read before addPrimitiveWithParams below enters the record under the
    // same number.
    if (!admitted(*d, enabled) || !takeFallback(*d)) continue;
    q32 proc = ptype == primTypeTranslated ? lowAddr(d) : d->proc;
    addPrimitiveWithParams(tpPrimIndex(*d), proc, tpNumArgs(*d), ptype, tpInfo(*d));
  }
}

void makeTranslatedPrimitives() {
  PrimTableOpen open;
  int enabled = enableTP == 0 ? 0 : enableXTP ? 7 : 5;
  initTxArithPrims(enabled, defineTxPrims);
  initTxControlPrims(enabled, defineTxPrims);
  initTxMemPrims(enabled, defineTxPrims);
  initTxSubscriptPrims(enabled, defineTxPrims);
  initTxPerformPrims(enabled, defineTxPrims);
  // The general routine goes in first, so the slot stays usable when translation is off or
  // tGenerate answers 0.
  tRtRoutines[tRt_MethodReturn] = tRtAddress(tRt_rtMethodReturn);
  if (q32 routine = enabled ? tGenerate(trMethodReturn, "method return") : 0) tRtRoutines[tRt_MethodReturn] = routine;
}

// ---- Shared emitters ----------------------------------------------------------------

namespace {
constexpr int condEq = 4, condNe = 5;
q32 *branch(int c, q32 *nptr) { return tCondProcs[c](c, nptr); }
q32 *branchAlways(q32 *nptr) { return cgenPutW(ppcBranchAlwaysShort, nptr); }
}  // namespace

void txFix(q32 *fix, const q32 *target) {
  if (fix != nullptr && !tPatchBranch(fix, target)) TAbort("primitive branch out of reach", nullptr, target);
}

void txFixShortList(q32 **fixa, int count, q32 *nptr) {
  for (int i = count - 1; i >= 0; i--) txFix(fixa[i], nptr);
}

bool txReceiversAreTrusted(TrustedKind kind) {
  return !generatingRuntimeRoutines && trustedKindOfInstances(tVInfo.mclass) == kind;
}

q32 *txUseCPrim(tPrimDef *def, q32 *nptr, bool mayBlock) {
  // The call below overwrites the link register, so the sender's return address is saved first.
  nptr = cgenPutW(ppcMflr(rSuper), nptr);
  nptr = tGenLoadPair(nptr, bPrimEntry, def->cProc);
  int n = tpNumArgs(*def);
  if (n > 3) nptr = cgenPutW(ppcLi(rNumArgs, n), nptr);
  nptr = tGenCallAbs(nptr, def->cGlue);
  if (mayBlock) {
    // The runtime finds the native method from the return address: the
    // word after the call holds its own offset in the method.
    nptr = cgenPutW(ppcBranchAlwaysShort | 8, nptr);
    // The word's own address less the method's start; the branch before it, with displacement 8,
    // skips it when the call returns.
    nptr = cgenPutW(lowAddr(nptr) - startNMethod, nptr);
    if (primHasReturn) primReturnEntry = nptr;
  }
  // A failed function returns here with the sender's return address pushed.
  nptr = cgenPutW(ppcLwz(bReturn, 0, bSP), nptr);
  // Popping the return address and moving it back to the link register restores the state at entry
  // for the code that follows.
  nptr = cgenPutW(ppcAddicRc(bSP, bSP, 4), nptr);
  return cgenPutW(ppcMtlr(bReturn), nptr);
}

q32 *txFailExit(tPrimDef *def, q32 *nptr, bool errorCodeDiscarded) {
  if (errorCodeDiscarded) return cgenPutW(ppcLi(rClass, 0), nptr);
  return txUseCPrim(def, nptr, false);
}

q32 *txStoreFailExit(tPrimDef *def, q32 *frozen, q32 *nptr, bool errorCodeDiscarded) {
  if (!errorCodeDiscarded) {
    txFix(frozen, nptr);
    return txUseCPrim(def, nptr, false);
  }
  nptr = cgenPutW(ppcLi(rClass, 0), nptr);
  if (!frozen) return nptr;
  // Ordinary failures have only the error code set and must jump over the fallback call, which is
  // for the frozen road alone.
  q32 *over = nptr = branchAlways(nptr);
  txFix(frozen, nptr);
  nptr = txUseCPrim(def, nptr, false);
  txFix(over, nptr);
  return nptr;
}

q32 *txMakeBoolean(q32 *nptr) {
  vmAssert(!generatingRuntimeRoutines);
  // The false answer takes three words, lis, addic and blr. tGenLoadPair never shortens its pair,
  // so the true answer's address is known before it is emitted.
  q32 *isTrue = nptr + 3;
  txFix(nptr, isTrue);
  nptr = tGenReturn(tGenLoadPair(nptr, rResult, tFalse));
  return tGenReturn(tGenLoadPair(nptr, rResult, tTrue));
}

// rcls must be neither rTemp nor rTT, which are overwritten while it is in use. The receiver is
// left as it came.
q32 *txGetClassTag(q32 rcls, q32 *nptr) {
  nptr = cgenPutW(ppcAndiRc(rTT, rReceiver, 1), nptr);
  q32 *toObject = branch(condEq, nptr);
  q32 *done[3] = {};
  nptr = toObject;
  if (generatingRuntimeRoutines) {
    nptr = tGenLoadPair(nptr, rTemp, lowAddr(immediateTable));
    nptr = cgenPutW(ppcAndiRc(rcls, rReceiver, 2), nptr);
    // Tag bit 1 becomes a byte offset into immediateTable: 0 when clear, 2 << 2 = 8 when set, as
    // in a SmallInteger.
    nptr = cgenPutW(ppcRlwinm(rcls, rcls, 2, 0, 29), nptr);
    nptr = cgenPutW(ppcLwzx(rcls, rTemp, rcls), nptr);
    nptr = done[0] = branchAlways(nptr);
  } else {
    nptr = cgenPutW(ppcAndiRc(rTT, rReceiver, 2), nptr);
    q32 *toSmi = nptr = branch(condNe, nptr);
    oop character = sysOop(characterClassX), smi = sysOop(smallIntegerClassX);
    nptr = tGenLoadPair(nptr, rcls, character);
    // The -8 reaches back over the two words of the pair just emitted.
    genMapLit(character, nptr, -8);
    nptr = done[0] = branchAlways(nptr);
    txFix(toSmi, nptr);
    nptr = tGenLoadPair(nptr, rcls, smi);
    genMapLit(smi, nptr, -8);
    nptr = done[1] = branchAlways(nptr);
  }
  // A class tag names a registry slot: tag i * 4 + 3 plus the registry's
  // body, less 3, addresses slot i.
  q32 *tag = nptr;
  q32 registryAddr = lowAddr(&sysOopRegistry);
  nptr = cgenPutW(ppcLis(rTemp, ppcHa(registryAddr)), nptr);
  // The registry pointer is loaded when the code runs, not built in. The displacement is signed,
  // which is why ppcHa rounds the high half up.
  nptr = cgenPutW(ppcLwz(rTemp, int16_t(ppcLo(registryAddr)), rTemp), nptr);
  nptr = cgenPutW(ppcAddc(rTemp, rcls, rTemp), nptr);
  // For slot 2 the tag is 11, and body + 11 - 3 is body + 8, the third word.
  nptr = cgenPutW(ppcLwz(rcls, -3, rTemp), nptr);
  nptr = done[2] = branchAlways(nptr);
  txFix(toObject, nptr);
  nptr = cgenPutW(ppcLwz(rcls, 4, rReceiver), nptr);
  nptr = cgenPutW(ppcAndiRc(rTT, rcls, 1), nptr);
  // Only this backward branch reaches the slot lookup, as both immediate roads jump past it. A
  // class word with bit 0 clear is already the class and falls through to the end.
  nptr = branch(condNe, nptr);
  txFix(nptr, tag);
  // In runtime routines done[1] stays null, and txFix skips it.
  txFixShortList(done, 3, nptr);
  return nptr;
}
