// Translated allocation and identity primitives: Point creation (18), new
// (70), new: (71), identity hash (75), ~~ and == (109, 110), class (111),
// and the conversions between Characters and SmallIntegers (410, 411, 820,
// 1065).  Creation allocates in eden in line and leaves every other case
// (other formats, larger objects, eden's warning threshold, a hash still
// to assign) to the primitive function.  Five of them never fail.
//
// A class's format is the SmallInteger in slot 2 of its body, so value bit
// k is word bit k + 2: the named-variable count times 4 is word & 0x3FFC;
// indexable 0x4000, pointers 0x10000, weak 0x20000, ephemeron 0x40000.
#include "tran/tPrimMem.h"

#include "mman/mmRegistry.h"
#include "mman/mmTrusted.h"
#include "mman/mmTypes.h"
#include "tran/nmPrimTable.h"
#include "tran/tAlloc.h"
#include "tran/tCgen.h"
#include "tran/tMain.h"
#include "tran/tMapTran.h"
#include "tran/tPpcEncode.h"
#include "tran/tPrimAt.h"

namespace {

constexpr int condLt = 2, condEq = 4, condNe = 5, condCarry = 6, condUnsignedGreater = 12;
constexpr q32 hasPointersFlag = 0x80000000;
constexpr q32 fmtIndexableWord = 0x4000, fmtPointersWord = 0x10000, fmtWeakWord = 0x20000,
              fmtEphemeronWord = 0x40000, fmtNamedBytesMask = 0x3FFC;

q32 *branch(int c, q32 *nptr) { return tCondProcs[c](c, nptr); }
q32 *put(q32 w, q32 *nptr) { return cgenPutW(w, nptr); }

// r15 (or [r]) := the format word of the class in r14, through its body in
// r26.  A receiver with no such word (an immediate, a byte object, a pointer
// object of fewer than three slots or a class tag in its class word, or a
// format that is no SmallInteger) branches through fails[0..4].
constexpr int formatFixes = 5;
q32 *loadFormat(q32 r, q32 **fails, q32 *nptr) {
  nptr = tFailUnlessPointersReceiver(3, fails, nptr);
  nptr = put(ppcLwz(rTT, 4, rReceiver), nptr);
  nptr = put(ppcAndiRc(rTT, rTT, 1), nptr);
  nptr = fails[3] = branch(condNe, nptr);
  nptr = put(ppcLwz(bAux, 0, rReceiver), nptr);
  nptr = put(ppcLwz(r, 8, bAux), nptr);
  nptr = put(ppcAndiRc(rTT, r, 2), nptr);
  return fails[4] = branch(condEq, nptr);
}

// The argument check of a SmallInteger argument.
q32 *argIsSmallInt(q32 *nptr, q32 **fail) {
  nptr = put(ppcAndiRc(rTT, rArg1, 2), nptr);
  return *fail = branch(condEq, nptr);
}

// A byte instance of the class in r14 with the SmallInteger count in r15
// of bytes, at most 1021, its body rounded up to whole words and left as
// found, the flag word holding the exact count; r14 the new object.  A
// larger count (or a negative one) branches through fails[0], an
// allocation past eden's warning threshold through fails[1].
q32 *allocateBytes(tPrimDef *def, q32 *fails[2], q32 *nptr) {
  nptr = put(ppcCmpwi(rArg1, 4087), nptr);
  nptr = fails[0] = branch(condUnsignedGreater, nptr);
  nptr = put(ppcRlwinm(rArg2, rArg1, 30, 2, 31), nptr);
  nptr = put(ppcAddicRc(rArg2, rArg2, 3), nptr);
  nptr = tGenLoadPair(nptr, rTT, 0xFFFFFFFC);
  nptr = put(ppcAndRc(rArg2, rArg2, rTT), nptr);
  nptr = tAllocate(0, int(rArg2), -1, 4, int(rClass), int(rResult), def, &fails[1], nptr);
  nptr = put(ppcRlwinm(rArg1, rArg1, 30, 2, 31), nptr);
  nptr = put(ppcRlwinm(rArg1, rArg1, 16, 0, 15), nptr);
  return put(ppcStw(rArg1, 8, rResult), nptr);
}

q32 *failTo(q32 **fails, int count, tPrimDef *def, q32 *nptr) {
  txFixShortList(fails, count, nptr);
  return txUseCPrim(def, nptr, false);
}

}  // namespace

q32 *tpMakePoint(q32 *nptr, tPrimDef *def, bool) {
  q32 *fail = nullptr;
  nptr = tAllocate(hasPointersFlag, -1, 8, 12, rArg2, rResult, def, &fail, nptr);
  nptr = put(ppcStw(rArg1, 4, bAux), nptr);
  oop point = sysOop(pointClassX);
  nptr = tGenLoadPair(nptr, rTemp, point);
  genMapLit(point, nptr, -8);
  nptr = put(ppcStw(rTemp, -8, bAux), nptr);
  nptr = tGenReturn(nptr);
  return failTo(&fail, 1, def, nptr);
}

q32 *tpNew(q32 *nptr, tPrimDef *def, bool) {
  if (!txReceiversAreTrusted(TrustedKind::behavior)) return txUseCPrim(def, nptr, false);
  q32 *fails[3 + formatFixes] = {};
  nptr = loadFormat(rArg1, fails + 3, nptr);
  // Of indexable, pointers, weak and ephemeron only pointers may be set.
  nptr = tGenLoadPair(nptr, rTT, fmtIndexableWord | fmtPointersWord | fmtWeakWord | fmtEphemeronWord);
  nptr = put(ppcAndRc(rTemp, rArg1, rTT), nptr);
  nptr = tGenLoadPair(nptr, rTT, fmtPointersWord);
  nptr = put(ppcCmpw(rTemp, rTT), nptr);
  nptr = fails[0] = branch(condNe, nptr);
  nptr = put(ppcAndiRc(rArg1, rArg1, fmtNamedBytesMask), nptr);
  nptr = put(ppcCmpwi(rArg1, 1024), nptr);   // at most 256 named variables
  nptr = fails[1] = branch(condUnsignedGreater, nptr);
  nptr = tAllocate(hasPointersFlag, int(rArg1), -1, 4, int(rArg2), int(rResult), def, &fails[2], nptr);
  nptr = tGenLoadPair(nptr, rClass, tNil);
  nptr = tFill(int(rArg1), int(rClass), int(rArg2), nptr);
  nptr = tGenReturn(nptr);
  return failTo(fails, 3 + formatFixes, def, nptr);
}

q32 *tpNewWithArg(q32 *nptr, tPrimDef *def, bool) {
  if (!txReceiversAreTrusted(TrustedKind::behavior)) return txUseCPrim(def, nptr, false);
  q32 *fails[7 + formatFixes] = {};
  nptr = argIsSmallInt(nptr, &fails[0]);
  nptr = loadFormat(rArg2, fails + 7, nptr);
  // Indexable, and neither weak nor ephemeron.
  nptr = tGenLoadPair(nptr, rTT, fmtIndexableWord | fmtWeakWord | fmtEphemeronWord);
  nptr = put(ppcAndRc(rTemp, rArg2, rTT), nptr);
  nptr = put(ppcCmpwi(rTemp, fmtIndexableWord), nptr);
  nptr = fails[1] = branch(condNe, nptr);
  nptr = put(ppcAndisRc(rTT, rArg2, 1), nptr);
  q32 *toBytes = nptr = branch(condEq, nptr);
  // Pointers: r16 := 4 * (named + n) + 3; a carry means n is negative.
  nptr = put(ppcAndiRc(rArg2, rArg2, fmtNamedBytesMask), nptr);
  nptr = put(ppcAddc(rArg2, rArg1, rArg2), nptr);
  nptr = put(ppcCmpwi(rArg2, 0), nptr);
  nptr = fails[2] = branch(condCarry, nptr);
  nptr = put(ppcCmpwi(rArg2, 1027), nptr);   // at most 256 slots in all
  nptr = fails[3] = branch(condUnsignedGreater, nptr);
  nptr = put(ppcAddicRc(rArg2, rArg2, -3), nptr);
  nptr = tAllocate(hasPointersFlag, int(rArg2), -1, 4, int(rClass), int(rResult), def, &fails[4], nptr);
  nptr = tGenLoadPair(nptr, rArg2, tNil);
  q32 *fill = nptr;
  nptr = tFill(int(rArg2), int(rArg2), int(rClass), nptr);
  nptr = tGenReturn(nptr);
  // Bytes: the whole body is zeroed.
  txFix(toBytes, nptr);
  nptr = allocateBytes(def, fails + 5, nptr);
  nptr = put(ppcLi(rArg2, 0), nptr);
  nptr = put(ppcBranchAlwaysShort, nptr);
  txFix(nptr, fill);
  return failTo(fails, 7 + formatFixes, def, nptr);
}

// 1046: as 71 on a byte class, the body left as found, for callers that
// fill it at once; every other class is the function's.
q32 *tpRawNewWithArg(q32 *nptr, tPrimDef *def, bool) {
  if (!txReceiversAreTrusted(TrustedKind::behavior)) return txUseCPrim(def, nptr, false);
  q32 *fails[4 + formatFixes] = {};
  nptr = argIsSmallInt(nptr, &fails[0]);
  nptr = loadFormat(rArg2, fails + 4, nptr);
  nptr = tGenLoadPair(nptr, rTT, fmtIndexableWord | fmtPointersWord);
  nptr = put(ppcAndRc(rTemp, rArg2, rTT), nptr);
  nptr = put(ppcCmpwi(rTemp, fmtIndexableWord), nptr);
  nptr = fails[1] = branch(condNe, nptr);
  nptr = tGenReturn(allocateBytes(def, fails + 2, nptr));
  return failTo(fails, 4 + formatFixes, def, nptr);
}

q32 *tpHash(q32 *nptr, tPrimDef *def, bool) {
  q32 *fails[2];
  nptr = put(ppcAndiRc(rTT, rReceiver, 1), nptr);
  nptr = fails[0] = branch(condNe, nptr);
  nptr = put(ppcLwz(rArg1, 8, rReceiver), nptr);
  nptr = put(ppcAndiRc(rArg1, rArg1, 0x3FFF), nptr);
  nptr = put(ppcCmpwi(rArg1, 0), nptr);   // no hash yet: the function assigns one
  nptr = fails[1] = branch(condEq, nptr);
  nptr = put(ppcRlwinm(rArg1, rArg1, 2, 0, 29), nptr);
  nptr = tGenReturn(put(ppcAddicRc(rResult, rArg1, 3), nptr));
  return failTo(fails, 2, def, nptr);
}

q32 *tpNotEquivalent(q32 *nptr, tPrimDef *, bool) {
  nptr = put(ppcCmpw(rArg1, rReceiver), nptr);
  return txMakeBoolean(branch(condNe, nptr));
}

q32 *tpEquivalent(q32 *nptr, tPrimDef *, bool) {
  nptr = put(ppcCmpw(rArg1, rReceiver), nptr);
  return txMakeBoolean(branch(condEq, nptr));
}

q32 *tpClass(q32 *nptr, tPrimDef *, bool) { return tGenReturn(txGetClassTag(rResult, nptr)); }

// A Character's code * 4 + 1 becomes the SmallInteger code * 4 + 3; any
// other receiver (a program may declare 410 anywhere) is the function's.
q32 *tpCharAsInt(q32 *nptr, tPrimDef *def, bool) {
  nptr = put(ppcAndiRc(rTT, rReceiver, 3), nptr);
  nptr = put(ppcCmpwi(rTT, 1), nptr);
  q32 *notChar = nptr = branch(condNe, nptr);
  nptr = tGenReturn(put(ppcAddicRc(rResult, rResult, 2), nptr));
  return failTo(&notChar, 1, def, nptr);
}

q32 *tpImmAsInt(q32 *nptr, tPrimDef *, bool) { return tGenReturn(put(ppcOri(rResult, rResult, 3), nptr)); }

// 0xFFFF: the SmallInteger 16383.
q32 *tpMaxHash(q32 *nptr, tPrimDef *, bool) {
  nptr = put(ppcLis(rResult, 1), nptr);
  return tGenReturn(put(ppcAddic(rResult, rResult, -1), nptr));
}

// Every non-negative SmallInteger gives a Character, as in the function.
q32 *tpCharWithValue(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded) {
  q32 *fails[2];
  nptr = argIsSmallInt(nptr, &fails[0]);
  nptr = put(ppcCmpwi(rArg1, 0), nptr);
  nptr = fails[1] = branch(condLt, nptr);
  nptr = tGenReturn(put(ppcAddicRc(rResult, rArg1, -2), nptr));
  txFixShortList(fails, 2, nptr);
  return txFailExit(def, nptr, errorCodeDiscarded);
}

HOST_PRIVATE tPrimDef txMemPrimDefs[] = {
    tpDefine(18, 1, 0, tpMakePoint),          tpDefine(70, 0, 0, tpNew),
    tpDefine(71, 1, 0, tpNewWithArg),         tpDefine(75, 0, 0, tpHash),
    tpDefine(109, 1, 0xC0, tpNotEquivalent),  tpDefine(110, 1, 0xC0, tpEquivalent),
    tpDefine(111, 0, 0xC0, tpClass),          tpDefine(410, 0, 0, tpCharAsInt),
    tpDefine(411, 1, 0, tpCharWithValue),     tpDefine(820, 0, 0xC0, tpImmAsInt),
    tpDefine(1046, 1, 0, tpRawNewWithArg),    tpDefine(1065, 0, 0xC0, tpMaxHash),
    {0, 0, 0, 0},
};

void initTxMemPrims(int enabled, tDefineTxPrimsProc proc) {
  tRtRoutines[tRt_CreateArray] = tRtAddress(tRt_rtCreateArray);
  if (enabled) tRtRoutines[tRt_CreateArray] = tGenerate(trCreateArray, "create array");
  if (enabled) proc(txMemPrimDefs, enabled, primTypeTranslated);
  tRtRoutines[tRt_MakeCopyingBlock1] = tRtAddress(tRt_rtMakeCopyingBlock1);
  if (enabled) tRtRoutines[tRt_MakeCopyingBlock1] = tGenerate(trMakeCopyingBlock1, "make copying block 1 value");
  tRtRoutines[tRt_MakeCopyingBlock] = tRtAddress(tRt_rtMakeCopyingBlock);
  if (enabled) tRtRoutines[tRt_MakeCopyingBlock] = tGenerate(trMakeCopyingBlock, "make copying block");
  tRtRoutines[tRt_MakeFullCopyingBlock] = tRtAddress(tRt_rtMakeFullCopyingBlock);
  if (enabled) tRtRoutines[tRt_MakeFullCopyingBlock] = tGenerate(trMakeFullCopyingBlock, "make full copying block");
}
