// The generated road of a non-local return: the common return, from a
// block to its home on the same page with nothing on the way that the
// general routine would have to unwind, give up or relocate, is a walk up
// the frame chain and the home's return, without leaving native code.
#include "tran/tNonLocal.h"

#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "plat/lnxArena.h"
#include "stack/cEntries.h"
#include "tran/nmZone.h"
#include "tran/tCgen.h"
#include "tran/tMain.h"
#include "tran/tPpcEncode.h"

#include <vector>

namespace {

constexpr int condEq = 4, condNe = 5;
// Registers the routine may take: the general routine reads only r14, r15,
// r17, r18 and the link register.
constexpr q32 rWalk = 10, rHome = 16, rOuter = 26, rBody = 8;

q32 *put(q32 w, q32 *nptr) { return cgenPutW(w, nptr); }

// The nMethod info word of frame [rFrame] into [r] (the method slot's low
// two bits cleared).
q32 *loadFrameInfo(q32 r, q32 rFrame, q32 *nptr) {
  nptr = put(ppcLwz(r, -8, rFrame), nptr);
  nptr = put(ppcRlwinm(r, r, 0, 0, 29), nptr);
  return put(ppcLwz(r, 4, r), nptr);
}

// The branches to the general routine, patched once it is placed.
struct Slow {
  std::vector<q32 *> fixes;
  q32 *on(int cond, q32 *nptr) {
    nptr = tCondProcs[cond](cond, nptr);
    fixes.push_back(nptr);
    return nptr;
  }
};

}  // namespace

q32 *trMethodReturn(q32 *nptr) {
  Slow slow;
  // One level out only: the home is the closure's outer context.
  nptr = put(ppcCmpwi(rArg1, 1), nptr);
  nptr = slow.on(condNe, nptr);
  // The frame's receiver is a BlockClosure.
  nptr = put(ppcLwz(rOuter, -12, bFrame), nptr);
  nptr = put(ppcAndiRc(rTemp, rOuter, 1), nptr);
  nptr = slow.on(condNe, nptr);
  q32 registry = lowAddr(&sysOopRegistry);
  nptr = put(ppcLis(rWalk, ppcHa(registry)), nptr);
  nptr = put(ppcLwz(rWalk, int16_t(ppcLo(registry)), rWalk), nptr);
  nptr = put(ppcLwz(rWalk, 4 * blockClosureClassX, rWalk), nptr);
  nptr = put(ppcLwz(rTemp, 4, rOuter), nptr);
  nptr = put(ppcCmpw(rTemp, rWalk), nptr);
  nptr = slow.on(condNe, nptr);
  // Its outer context is a hybrid context; its sender word names the
  // home's frame (+1), which must be met on the walk below.
  nptr = put(ppcLwz(rBody, 0, rOuter), nptr);
  nptr = put(ppcLwz(rOuter, 4, rBody), nptr);
  nptr = put(ppcAndiRc(rTemp, rOuter, 1), nptr);
  nptr = slow.on(condNe, nptr);
  nptr = put(ppcLwz(rTemp, 4, rOuter), nptr);
  nptr = put(ppcCmpwi(rTemp, int32_t(hybridMethodContextTag)), nptr);
  q32 *isHybrid = tcbA(condEq, nptr);
  nptr = put(ppcCmpwi(rTemp, int32_t(hybridBlockContextTag)), isHybrid);
  nptr = slow.on(condNe, nptr);
  if (!tPatchBranch(isHybrid, nptr)) TAbort("method return branch out of reach", nullptr, nptr);
  nptr = put(ppcLwz(rBody, 0, rOuter), nptr);
  nptr = put(ppcLwz(rHome, 4 * 2, rBody), nptr);  // the sender slot
  nptr = put(ppcAddi(rHome, rHome, -1), nptr);
  // No entry from C: none can be cut.
  q32 listed = lowAddr(&cEntriesListed);
  nptr = put(ppcLis(rTemp, ppcHa(listed)), nptr);
  nptr = put(ppcLwz(rTemp, int16_t(ppcLo(listed)), rTemp), nptr);
  nptr = put(ppcCmpwi(rTemp, 0), nptr);
  nptr = slow.on(condNe, nptr);
  // The walk from the block's frame: no frame marked for unwinding, up to
  // and including the home's; a page root on the way means another page.
  nptr = put(ppcMr(rWalk, bFrame), nptr);
  q32 *loop = nptr;
  nptr = loadFrameInfo(rTemp, rWalk, nptr);
  nptr = put(ppcAndisRc(rTemp, rTemp, nmStatusUnwind << 8), nptr);
  nptr = slow.on(condNe, nptr);
  nptr = put(ppcCmpw(rWalk, rHome), nptr);
  q32 *found = tcbA(condEq, nptr);
  nptr = put(ppcLwz(rWalk, 0, rWalk), found);
  nptr = put(ppcLwz(rTemp, 0, rWalk), nptr);
  nptr = put(ppcCmpwi(rTemp, 0), nptr);
  nptr = slow.on(condEq, nptr);
  q32 *back = nptr = put(ppcBranchAlwaysShort, nptr);
  if (!tPatchBranch(back, loop) || !tPatchBranch(found, nptr))
    TAbort("method return branch out of reach", nullptr, nptr);
  // The home's frame is hybrid with the outer context and its caller's
  // pointer in the pc word, as a live one is; its caller is no root.
  nptr = put(ppcLwz(rTemp, -8, rHome), nptr);
  nptr = put(ppcAndiRc(rTemp, rTemp, 1), nptr);
  nptr = slow.on(condEq, nptr);
  nptr = put(ppcLwz(rTemp, -4, rHome), nptr);
  nptr = put(ppcCmpw(rTemp, rOuter), nptr);
  nptr = slow.on(condNe, nptr);
  nptr = put(ppcLwz(rTemp, 4 * 1, rBody), nptr);  // the pc slot
  nptr = put(ppcAddi(rTemp, rTemp, -1), nptr);
  nptr = put(ppcLwz(rWalk, 0, rHome), nptr);
  nptr = put(ppcCmpw(rTemp, rWalk), nptr);
  nptr = slow.on(condNe, nptr);
  nptr = put(ppcLwz(rTemp, 0, rWalk), nptr);
  nptr = put(ppcCmpwi(rTemp, 0), nptr);
  nptr = slow.on(condEq, nptr);
  // The home's argument count, packed (an extended trailer is the general
  // routine's): the caller's words end 8 bytes above the frame, 16 for three.
  nptr = loadFrameInfo(rTemp, rHome, nptr);
  nptr = put(ppcRlwinm(rWalk, rTemp, 16, 28, 31), nptr);
  nptr = put(ppcCmpwi(rWalk, int32_t(extendedFrameSize)), nptr);
  nptr = slow.on(condEq, nptr);
  nptr = put(ppcRlwinm(rTemp, rTemp, 10, 30, 31), nptr);
  nptr = put(ppcCmpwi(rTemp, 3), nptr);
  nptr = put(ppcLi(rWalk, 8), nptr);
  q32 *fewer = tcbA(condNe, nptr);
  nptr = put(ppcLi(rWalk, 16), fewer);
  if (!tPatchBranch(fewer, nptr)) TAbort("method return branch out of reach", nullptr, nptr);
  // The home's own return, with the result in r14.
  nptr = put(ppcLwz(bReturn, 4, rHome), nptr);
  nptr = put(ppcAddc(bSP, rHome, rWalk), nptr);
  nptr = put(ppcMtlr(bReturn), nptr);
  nptr = put(ppcLwz(bFrame, 0, rHome), nptr);
  nptr = tGenReturn(nptr);
  for (q32 *fix : slow.fixes)
    if (!tPatchBranch(fix, nptr)) TAbort("method return branch out of reach", nullptr, nptr);
  // Through the table as it stands when the jump is taken.
  q32 general = lowAddr(&tRtRoutines[tRt_rtMethodReturn]);
  nptr = put(ppcLis(rTT, ppcHa(general)), nptr);
  nptr = put(ppcLwz(rTT, int16_t(ppcLo(general)), rTT), nptr);
  nptr = put(ppcMtctr(rTT), nptr);
  return put(ppcBctr, nptr);
}
