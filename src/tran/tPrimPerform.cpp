// Translated perform:withArguments: (510).  With r14 the receiver, r15 the
// selector and r16 the Array, the code answers in line when the Array is an
// instance of Array itself with at most two elements, and the method cache
// holds a method of the receiver's class for the selector that takes that
// many arguments and declares no primitive: the elements go to r15 and r16
// and the method is entered past its class check, so it returns straight to
// the sender.  Everything else is the function's: longer Arrays, misses,
// wrong counts, and methods with a primitive, which could be this very
// perform again, looping through an Array that holds itself without a frame
// whose prologue would serve the pending requests.
#include "tran/tPrimPerform.h"

#include "mman/mmRegistry.h"
#include "mman/mmTypes.h"
#include "plat/lnxArena.h"
#include "tran/nmPrimTable.h"
#include "tran/nmZone.h"
#include "tran/tCgen.h"
#include "tran/tPpcEncode.h"
#include "tran/tPrimControl.h"
#include "tran/tServices.h"

#include <cstdint>

namespace {

constexpr int condLt = 2, condGe = 3, condEq = 4, condNe = 5, condUnsignedGreater = 12;
constexpr q32 rFound = 8;    // the native method found
constexpr q32 rCount = 26;   // the Array's element count times 64, as the packed count lies
constexpr q32 maxInLine = 2;

q32 *put(q32 w, q32 *nptr) { return cgenPutW(w, nptr); }
q32 *branch(int c, q32 *nptr) { return tCondProcs[c](c, nptr); }
q32 *branchIfImmediate(q32 reg, q32 *nptr) { return branch(condNe, put(ppcAndiRc(rTT, reg, 1), nptr)); }

// r12 := the Array class, read from the registry at run time, so that the
// code agrees with the function whatever has become of the slot.
q32 *loadArrayClass(q32 *nptr) {
  q32 registryAddr = lowAddr(&sysOopRegistry);
  nptr = put(ppcLis(rTemp, ppcHa(registryAddr)), nptr);
  nptr = put(ppcLwz(rTemp, int16_t(ppcLo(registryAddr)), rTemp), nptr);
  return put(ppcLwz(rTemp, int32_t(4 * arrayClassX), rTemp), nptr);
}

// Checks r16: an Array with pointers and at most maxInLine elements,
// leaving the count times 64 in r26.  fails[0..3].
q32 *checkArguments(q32 **fails, q32 *nptr) {
  nptr = fails[0] = branchIfImmediate(rArg2, nptr);
  nptr = loadArrayClass(nptr);
  nptr = put(ppcLwz(rTT, 4, rArg2), nptr);
  nptr = put(ppcCmpw(rTT, rTemp), nptr);
  nptr = fails[1] = branch(condNe, nptr);
  nptr = put(ppcLwz(rTT, 8, rArg2), nptr);
  nptr = put(ppcCmpwi(rTT, 0), nptr);
  nptr = fails[2] = branch(condGe, nptr);
  // The size field's bytes; a long object's field lies above any short size.
  nptr = put(ppcRlwinm(rCount, rTT, 16, 21, 31), nptr);
  nptr = put(ppcCmpwi(rCount, int32_t(4 * maxInLine)), nptr);
  nptr = fails[3] = branch(condUnsignedGreater, nptr);
  return put(ppcSlwi(rCount, rCount, 4), nptr);
}

// Checks the method in r8: its packed argument count (the top two bits of
// the byte at offset 6) is the Array's, and its status (the byte at offset
// 7) names no primitive.  fails[0..1].
q32 *checkMethod(q32 **fails, q32 *nptr) {
  nptr = put(ppcLbz(rTemp, 6, rFound), nptr);
  nptr = put(ppcAndiRc(rTemp, rTemp, 0xC0), nptr);
  nptr = put(ppcCmpw(rTemp, rCount), nptr);
  nptr = fails[0] = branch(condNe, nptr);
  nptr = put(ppcLbz(rTemp, 7, rFound), nptr);
  nptr = put(ppcAndiRc(rTemp, rTemp, nmStatusHasPrim), nptr);
  return fails[1] = branch(condNe, nptr);
}

// r15 and r16 := the Array's elements, as many as it has.
q32 *loadArguments(q32 *nptr) {
  q32 *done[2];
  nptr = put(ppcCmpwi(rCount, 0), nptr);
  nptr = done[0] = branch(condEq, nptr);
  nptr = put(ppcLwz(rTemp, 0, rArg2), nptr);
  nptr = put(ppcLwz(rArg1, 0, rTemp), nptr);
  nptr = put(ppcCmpwi(rCount, 1 << 6), nptr);
  nptr = done[1] = branch(condEq, nptr);
  nptr = put(ppcLwz(rArg2, 4, rTemp), nptr);
  txFixShortList(done, 2, nptr);
  return nptr;
}

q32 *tpPerformWithArguments(q32 *nptr, tPrimDef *def, bool) {
  static_assert(nmStatusHasPrim < 0x100 && sizeof(oop) == 4);
  q32 *fails[10] = {};
  nptr = fails[0] = branchIfImmediate(rArg1, nptr);
  nptr = checkArguments(fails + 1, nptr);
  nptr = txGetClassTag(rClass, nptr);
  nptr = tFindMethod(rArg1, rNumArgs, fails + 5, nptr, false);
  nptr = tGenMove(nptr, rFound, rTemp);
  nptr = checkMethod(fails + 8, nptr);
  nptr = loadArguments(nptr);
  nptr = put(ppcAddic(rTT, rFound, int32_t(nMethodEntryNoCheck)), nptr);
  nptr = put(ppcMtctr(rTT), nptr);
  nptr = put(ppcBctr, nptr);
  txFixShortList(fails, 10, nptr);
  return txUseCPrim(def, nptr, true);
}

}  // namespace

HOST_PRIVATE tPrimDef txPerformPrimDefs[] = {
    tpDefine(510, 2, 0, tpPerformWithArguments),
    {0, 0, 0, 0},
};

void initTxPerformPrims(int enabled, tDefineTxPrimsProc proc) { proc(txPerformPrimDefs, enabled, primTypeTranslated); }
