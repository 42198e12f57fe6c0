// Translated stream primitives: nextPut: of a Character to a stream over a
// ByteString and atEnd in line; next always calls its primitive function.
#include "tran/tPrimStream.h"

#include "mman/mmRegistry.h"
#include "plat/lnxArena.h"
#include "stack/flavour.h"
#include "tran/tCgen.h"
#include "tran/tMain.h"
#include "tran/tMapTran.h"
#include "tran/tPpcEncode.h"
#include "tran/tPrimAt.h"

#include <cstdint>
#include <utility>

namespace {

constexpr int cLe = 1, cGe = 3, cEq = 4, cNe = 5;
// The stream's slots: collection, position, read limit, write limit.
constexpr int16_t positionOffset = 4, readLimitOffset = 8, writeLimitOffset = 12;
constexpr q32 streamSlots = 4;

q32 *emitW(q32 w, q32 *nptr) { return cgenPutW(w, nptr); }
q32 *branchOn(int opj, q32 *nptr) { return tCondProcs[opj](opj, nptr); }

// [rpos] := the stream's position, [rlimit] := the limit at [limitOffset]
// (the stream's body read through r12, which may be [rlimit]); either one
// not a SmallInteger branches through notInts[0] or notInts[1].
q32 *loadPositionAndLimit(q32 rpos, q32 rlimit, int16_t limitOffset, q32 *notInts[2], q32 *nptr) {
  nptr = emitW(ppcLwz(rTemp, 0, rReceiver), nptr);
  nptr = emitW(ppcLwz(rpos, positionOffset, rTemp), nptr);
  nptr = emitW(ppcLwz(rlimit, limitOffset, rTemp), nptr);
  nptr = emitW(ppcAndiRc(rTT, rpos, 2), nptr);
  notInts[0] = nptr = branchOn(cEq, nptr);
  nptr = emitW(ppcAndiRc(rTT, rlimit, 2), nptr);
  notInts[1] = nptr = branchOn(cEq, nptr);
  return nptr;
}

}  // namespace

// Leaves the untagged position in [rpos] and the collection's body in r26;
// every check that fails branches through [fixa].
q32 *tStreamSetup(int rpos, q32 *fixa[tStreamSetupFixes], bool forPut, q32 *nptr) {
  q32 pos = q32(rpos);
  nptr = tFailUnlessPointersReceiver(streamSlots, fixa + 7, nptr);
  oop byteString = sysOop(byteStringClassX);
  if (generatingRuntimeRoutines) {
    // No oop may be embedded in a run-time routine: the class comes from the registry.
    q32 registry = lowAddr(&sysOopRegistry);
    nptr = emitW(ppcLis(rTemp, ppcHa(registry)), nptr);
    nptr = emitW(ppcLwz(rTemp, int16_t(ppcLo(registry)), rTemp), nptr);
    nptr = emitW(ppcLwz(rClass, 4 * byteStringClassX, rTemp), nptr);
  }
  nptr = emitW(ppcLwz(rTemp, 0, rReceiver), nptr);
  nptr = emitW(ppcLwz(bAux, 0, rTemp), nptr);
  nptr = emitW(ppcAndiRc(rTT, bAux, 1), nptr);
  fixa[0] = nptr = branchOn(cNe, nptr);
  if (!generatingRuntimeRoutines) {
    nptr = tGenLoadPair(nptr, rClass, byteString);
    genMapLit(byteString, nptr, -8);
  }
  nptr = emitW(ppcLwz(rTT, 4, bAux), nptr);
  nptr = emitW(ppcCmpw(rClass, rTT), nptr);
  fixa[1] = nptr = branchOn(cNe, nptr);
  nptr = loadPositionAndLimit(pos, rClass, writeLimitOffset, fixa + 2, nptr);
  nptr = emitW(ppcCmpw(rClass, pos), nptr);
  fixa[4] = nptr = branchOn(cLe, nptr);
  nptr = emitW(ppcSrawi(pos, pos, 2), nptr);
  return tJumpSizeLEUR(int(bAux), rpos, forPut ? 12 : 8, fixa + 5, nptr);
}

// Nothing in line: the function answers, also when the method discards the
// error code (its own code would otherwise run where the function succeeds).
q32 *tpNext(q32 *nptr, tPrimDef *def, bool) { return txUseCPrim(def, nptr, false); }

q32 *tpNextPut(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded) {
  q32 *notByteChar[2], *setup[tStreamSetupFixes];
  nptr = tFailIfNotCharOfMaxValue(int(rArg1), 255, notByteChar, nptr);
  nptr = tStreamSetup(int(rArg2), setup, true, nptr);
  nptr = emitW(ppcSrawi(rClass, rArg1, 2), nptr);
  nptr = emitW(ppcStbx(rClass, bAux, rArg2), nptr);
  nptr = emitW(ppcLwz(bInst, 0, rReceiver), nptr);
  nptr = tGenMove(nptr, rResult, rArg1);
  // position + 1, a SmallInteger: no store check.
  nptr = emitW(ppcLwz(rTemp, positionOffset, bInst), nptr);
  nptr = emitW(ppcAddicRc(rTemp, rTemp, 4), nptr);
  nptr = emitW(ppcStw(rTemp, positionOffset, bInst), nptr);
  nptr = tGenReturn(nptr);
  q32 *frozen = std::exchange(setup[6], nullptr);
  txFixShortList(notByteChar, 2, nptr);
  txFixShortList(setup, tStreamSetupFixes, nptr);
  return txStoreFailExit(def, frozen, nptr, errorCodeDiscarded);
}

q32 *tpAtEnd(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded) {
  vmAssert(!generatingRuntimeRoutines);
  q32 *notInts[2], *receiver[3];
  nptr = tFailUnlessPointersReceiver(streamSlots - 1, receiver, nptr);
  nptr = loadPositionAndLimit(rClass, rTemp, readLimitOffset, notInts, nptr);
  nptr = emitW(ppcCmpw(rClass, rTemp), nptr);
  nptr = txMakeBoolean(branchOn(cGe, nptr));
  txFixShortList(notInts, 2, nptr);
  txFixShortList(receiver, 3, nptr);
  return txFailExit(def, nptr, errorCodeDiscarded);
}
