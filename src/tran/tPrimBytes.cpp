// Translated byte-object accessors: bytes at a byte offset, byte-string
// characters, and 16-bit elements (two-byte-string characters and word
// array elements).  The receiver is a byte object by contract.
#include "mman/mmObj.h"
#include "stack/flavour.h"
#include "tran/tCgen.h"
#include "tran/tPrimAt.h"

namespace {

constexpr int cGt = 0, cEq = 4, cUnsignedGreaterEqual = 11, cUnsignedGreater = 12;

q32 *emitW(q32 w, q32 *nptr) { return cgenPutW(w, nptr); }
q32 *branchOn(int opj, q32 *nptr) { return tCondProcs[opj](opj, nptr); }
q32 *branchIfNotInt(q32 reg, q32 *nptr) { return branchOn(cEq, emitW(ppcAndiRc(rTT, reg, 2), nptr)); }

// r13 := 2i - 1, the offset of the last byte of 16-bit element i (r15 the
// tagged i), and the bounds check against the byte size: an element that
// would run past an odd size fails, as it does in the primitive function.
q32 *sixteenBitBounds(int flags, q32 *fixes[3], q32 *nptr) {
  fixes[0] = nptr = branchIfNotInt(rArg1, nptr);
  nptr = emitW(ppcAddicRc(rNumArgs, rArg1, -5), nptr);
  nptr = emitW(ppcSrawi(rNumArgs, rNumArgs, 1), nptr);
  return tJumpSizeLEUR(int(rReceiver), int(rNumArgs), flags, fixes + 1, nptr);
}

}  // namespace

q32 *tByteSetup(int size, q32 *fixv[4], bool forAtPut, bool, q32 *nptr) {
  fixv[0] = nptr = branchIfNotInt(rArg1, nptr);
  nptr = emitW(ppcSrawi(rArg1, rArg1, 2), nptr);
  nptr = emitW(ppcAddicRc(rArg1, rArg1, -1), nptr);
  fixv[3] = nullptr;
  nptr = tMoveSizeR(int(rReceiver), int(rClass), 0, forAtPut ? &fixv[3] : nullptr, nptr);
  nptr = emitW(ppcCmpw(rArg1, rClass), nptr);
  fixv[1] = nptr = branchOn(cUnsignedGreaterEqual, nptr);
  fixv[2] = nullptr;
  if (size > 1) {
    nptr = emitW(ppcAddicRc(rClass, rClass, -size), nptr);
    nptr = emitW(ppcCmpw(rArg1, rClass), nptr);
    fixv[2] = nptr = branchOn(cGt, nptr);
  }
  return emitW(ppcLwz(rTemp, 0, rReceiver), nptr);
}

q32 *tByteFinish(tPrimDef *def, q32 *fixv[4], q32 **more, int count, q32 *nptr, bool ecd) {
  txFixShortList(fixv + 1, 3, nptr);
  txFixShortList(more, count, nptr);
  nptr = emitW(ppcSlwi(rArg1, rArg1, 2), nptr);
  nptr = emitW(ppcAddicRc(rArg1, rArg1, 7), nptr);
  txFix(fixv[0], nptr);
  return txFailExit(def, nptr, ecd);
}

q32 *tpByteAt(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded) {
  q32 *fixv[4];
  nptr = tByteSetup(1, fixv, false, false, nptr);
  nptr = emitW(ppcLbzx(rResult, rTemp, rArg1), nptr);
  nptr = emitW(ppcSlwi(rResult, rResult, 2), nptr);
  nptr = emitW(ppcAddicRc(rResult, rResult, 3), nptr);
  nptr = tGenReturn(nptr);
  return tByteFinish(def, fixv, nullptr, 0, nptr, errorCodeDiscarded);
}

q32 *tpByteAtPut(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded) {
  q32 *fixv[4], *badValue[2];
  nptr = tByteSetup(1, fixv, true, false, nptr);
  badValue[0] = nptr = branchIfNotInt(rArg2, nptr);
  nptr = emitW(ppcSrawi(rNumArgs, rArg2, 2), nptr);
  nptr = emitW(ppcCmpwi(rNumArgs, 255), nptr);
  badValue[1] = nptr = branchOn(cUnsignedGreater, nptr);
  nptr = emitW(ppcStbx(rNumArgs, rTemp, rArg1), nptr);
  nptr = tGenMove(nptr, rResult, rArg2);
  nptr = tGenReturn(nptr);
  return tByteFinish(def, fixv, badValue, 2, nptr, errorCodeDiscarded);
}

q32 *tpStringAt(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded) {
  q32 *notInt, *bounds[2];
  notInt = nptr = branchIfNotInt(rArg1, nptr);
  nptr = emitW(ppcSrawi(rArg1, rArg1, 2), nptr);
  nptr = tJumpSizeLEUR(int(rReceiver), int(rArg1), 17, bounds, nptr);
  nptr = emitW(ppcLwz(rTemp, 0, rReceiver), nptr);
  nptr = emitW(ppcLbzx(rResult, rTemp, rArg1), nptr);
  nptr = emitW(ppcSlwi(rResult, rResult, 2), nptr);
  nptr = emitW(ppcAddicRc(rResult, rResult, 1), nptr);
  nptr = tGenReturn(nptr);
  txFixShortList(bounds, 2, nptr);
  nptr = emitW(ppcSlwi(rArg1, rArg1, 2), nptr);
  nptr = emitW(ppcAddicRc(rArg1, rArg1, 7), nptr);
  txFix(notInt, nptr);
  return txFailExit(def, nptr, errorCodeDiscarded);
}

q32 *tpStringAtPut(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded) {
  q32 *fails[5];
  nptr = tFailIfNotCharOfMaxValue(int(rArg2), 255, fails, nptr);
  fails[2] = nptr = branchIfNotInt(rArg1, nptr);
  nptr = emitW(ppcSrawi(rNumArgs, rArg1, 2), nptr);
  nptr = tJumpSizeLEUR(int(rReceiver), int(rNumArgs), 21, fails + 3, nptr);
  nptr = emitW(ppcLwz(rTemp, 0, rReceiver), nptr);
  nptr = emitW(ppcSrawi(rClass, rArg2, 2), nptr);
  nptr = emitW(ppcStbx(rClass, rTemp, rNumArgs), nptr);
  nptr = tGenMove(nptr, rResult, rArg2);
  nptr = tGenReturn(nptr);
  txFixShortList(fails, 5, nptr);
  return txFailExit(def, nptr, errorCodeDiscarded);
}

q32 *tp16BitAt(q32 *nptr, tPrimDef *def, bool isCharArray, bool errorCodeDiscarded) {
  q32 *fails[3];
  nptr = sixteenBitBounds(1, fails, nptr);
  nptr = emitW(ppcLwz(rTemp, 0, rReceiver), nptr);
  nptr = emitW(ppcAddc(rTemp, rNumArgs, rTemp), nptr);
  nptr = emitW(ppcLhz(rResult, -1, rTemp), nptr);
  nptr = emitW(ppcSlwi(rResult, rResult, 2), nptr);
  nptr = emitW(ppcAddicRc(rResult, rResult, isCharArray ? 1 : 3), nptr);
  nptr = tGenReturn(nptr);
  txFixShortList(fails, 3, nptr);
  return txFailExit(def, nptr, errorCodeDiscarded);
}

q32 *tp16BitAtPut(q32 *nptr, tPrimDef *def, bool isCharArray, bool errorCodeDiscarded) {
  q32 *fails[5];
  if (isCharArray) {
    nptr = tFailIfNotCharOfMaxValue(int(rArg2), 65535, fails, nptr);
  } else {
    fails[0] = nptr = branchIfNotInt(rArg2, nptr);
    nptr = tGenLoadPair(nptr, rTT, oopFromInt(65535));
    nptr = emitW(ppcCmpw(rArg2, rTT), nptr);
    fails[1] = nptr = branchOn(cUnsignedGreater, nptr);
  }
  nptr = sixteenBitBounds(5, fails + 2, nptr);
  nptr = emitW(ppcLwz(rTemp, 0, rReceiver), nptr);
  nptr = tGenMove(nptr, rResult, rArg2);
  nptr = emitW(ppcSrawi(rArg2, rArg2, 2), nptr);
  nptr = emitW(ppcAddc(rTemp, rNumArgs, rTemp), nptr);
  nptr = emitW(ppcSth(rArg2, -1, rTemp), nptr);
  nptr = tGenReturn(nptr);
  txFixShortList(fails, 5, nptr);
  return txFailExit(def, nptr, errorCodeDiscarded);
}

q32 *tpString2At(q32 *nptr, tPrimDef *def, bool ecd) { return tp16BitAt(nptr, def, true, ecd); }
q32 *tpWordAt(q32 *nptr, tPrimDef *def, bool ecd) { return tp16BitAt(nptr, def, false, ecd); }
q32 *tpString2AtPut(q32 *nptr, tPrimDef *def, bool ecd) { return tp16BitAtPut(nptr, def, true, ecd); }
q32 *tpWordAtPut(q32 *nptr, tPrimDef *def, bool ecd) { return tp16BitAtPut(nptr, def, false, ecd); }
