// Inline allocation in eden.  The new free pointer is computed first and
// compared (unsigned) with the warning threshold of the time the code was
// generated; only when it does not pass it is it stored and the object laid
// out: the entry at the old free pointer, the body right after it.
#include "tran/tAlloc.h"

#include "mman/mmNewSpace.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "plat/lnxArena.h"
#include "plat/ppcFlush.h"
#include "stack/flavour.h"
#include "tran/nmZone.h"
#include "tran/tCgen.h"
#include "tran/tMain.h"
#include "tran/tMapTran.h"
#include "tran/tPpcEncode.h"

#include <cstdint>
#include <vector>

tPrimDef defdummy;
q32 *threshold_refs[maxThresholdRefs];
int nextThresholdRef;
HOST_PRIVATE void (*edenThresholdChangedSeam)() = nullptr;

namespace {

constexpr int cUnsignedLess = 10, cUnsignedGreaterEqual = 11, cUnsignedGreater = 12, cUnsignedLessEqual = 13;
// The emitters place the size field by rotating by 16 and shifting by 16.
static_assert(miscSizeShift == 16);

q32 *emitW(q32 w, q32 *nptr) { return cgenPutW(w, nptr); }
q32 edenFreeSlotAddress() { return lowAddr(&eden.firstFreeSlot); }

void patch(q32 *fix, const q32 *target) {
  if (!tPatchBranch(fix, target)) TAbort("allocation branch out of reach", nullptr, target);
}

// The place of a threshold constant in a run-time routine, rewritten when
// the threshold changes.
void recordThresholdRef(const tPrimDef *def, q32 *nptr) {
  vmAssert(!tpPrimIndex(*def));
  // The routines are made again together (a new set of translated
  // primitives): the latest places replace the earlier ones.
  threshold_refs[nextThresholdRef++ % maxThresholdRefs] = nptr;
}

// Bumps eden's free pointer by [extra] bytes, plus the bytes in register
// [rsize] when it is >= 0, and commits the new free pointer, left in
// [bScratch]; r26 holds the old one.  Past the threshold a translated
// primitive branches to its failure exit (fix-up point at [pfix]) and a
// run-time routine jumps to its general routine.
q32 *bumpFreePointer(int rsize, int extra, q32 s, tPrimDef *def, q32 **pfix, q32 *nptr) {
  q32 freeSlot = edenFreeSlotAddress();
  nptr = emitW(ppcLis(bAux, ppcHa(freeSlot)), nptr);
  nptr = emitW(ppcLwz(bAux, int16_t(ppcLo(freeSlot)), bAux), nptr);
  if (rsize >= 0) {
    nptr = emitW(ppcAddc(s, q32(rsize), bAux), nptr);
    nptr = emitW(ppcAddicRc(s, s, extra), nptr);
  } else {
    nptr = emitW(ppcAddicRc(s, bAux, extra), nptr);
  }
  if (generatingRuntimeRoutines && lowAddr(nptr) >= minNZonePC && lowAddr(nptr) < maxNZonePC)
    recordThresholdRef(def, nptr);
  nptr = tGenLoadPair(nptr, rTT, eden.warningThreshold);
  nptr = emitW(ppcCmpw(s, rTT), nptr);
  if (tpPrimIndex(*def) != 0) {
    *pfix = nptr = tCondProcs[cUnsignedGreater](cUnsignedGreater, nptr);
  } else {
    // A run-time routine hands the whole allocation to the general routine,
    // which answers its caller.
    q32 *fits = tCondProcs[cUnsignedLessEqual](cUnsignedLessEqual, nptr);
    nptr = tGenJumpAbs(fits, def->cGlue);
    patch(fits, nptr);
  }
  nptr = emitW(ppcLis(rTemp, ppcHa(freeSlot)), nptr);
  return emitW(ppcStw(s, int16_t(ppcLo(freeSlot)), rTemp), nptr);
}

// The registry's body, read at run time: a run-time routine has no pc map
// for the objects it needs.
q32 *loadRegistry(q32 r, q32 *nptr) {
  q32 registry = lowAddr(&sysOopRegistry);
  nptr = emitW(ppcLis(r, ppcHa(registry)), nptr);
  return emitW(ppcLwz(r, int16_t(ppcLo(registry)), r), nptr);
}

}  // namespace

q32 *tAllocate(q32 initFlags, int rsize, int fixedSize, int rcvroff, int bScratch, int rresult, tPrimDef *def,
               q32 **pfix, q32 *nptr) {
  vmAssert((rsize >= 0) != (fixedSize >= 0));
  vmAssert(bScratch >= 0 && q32(bScratch) != bAux);
  nptr = bumpFreePointer(rsize, rsize >= 0 ? 12 : fixedSize + 12, q32(bScratch), def, pfix, nptr);
  if (rcvroff >= 0) nptr = emitW(ppcStw(rReceiver, rcvroff, bAux), nptr);
  if (rsize >= 0) {
    q32 r = q32(rsize);
    if (initFlags != 0) {
      nptr = emitW(ppcRlwinm(r, r, 16, 0, 15), nptr);
      nptr = tGenLoadConst(nptr, rTemp, initFlags);
      nptr = emitW(ppcOrRc(rTemp, rTemp, r), nptr);
      nptr = emitW(ppcStw(rTemp, 8, bAux), nptr);
      nptr = emitW(ppcRlwinm(r, r, 16, 16, 31), nptr);
    } else {
      nptr = emitW(ppcRlwinm(rTemp, r, 16, 0, 15), nptr);
      nptr = emitW(ppcStw(rTemp, 8, bAux), nptr);
    }
  } else {
    nptr = tGenLoadPair(nptr, rTT, initFlags + (q32(fixedSize) << miscSizeShift));
    nptr = emitW(ppcStw(rTT, 8, bAux), nptr);
  }
  nptr = emitW(ppcMr(q32(rresult), bAux), nptr);
  nptr = emitW(ppcAddicRc(bAux, bAux, 12), nptr);
  return emitW(ppcStw(bAux, 0, q32(rresult)), nptr);
}

// Stores in pairs, after a single store when the body has an odd number of
// words: nothing past the body is written (it may end at eden's boundary).
q32 *tFill(int, int rfill, int bScratch, q32 *nptr) {
  q32 fill = q32(rfill), s = q32(bScratch);
  vmAssert(fill != rTemp && s != rTemp);
  nptr = emitW(ppcSubf(rTemp, bAux, s), nptr);
  nptr = emitW(ppcAndiRc(rTemp, rTemp, 4), nptr);
  q32 *even = tCondProcs[4](4, nptr);
  nptr = emitW(ppcStw(fill, 0, bAux), even);
  nptr = emitW(ppcAddicRc(bAux, bAux, 4), nptr);
  patch(even, nptr);
  nptr = emitW(ppcCmpw(bAux, s), nptr);
  q32 *done = tCondProcs[cUnsignedGreaterEqual](cUnsignedGreaterEqual, nptr);
  q32 *loop = done;
  nptr = emitW(ppcStw(fill, 0, bAux), loop);
  nptr = emitW(ppcStw(fill, 4, bAux), nptr);
  nptr = emitW(ppcAddicRc(bAux, bAux, 8), nptr);
  nptr = emitW(ppcCmpw(bAux, s), nptr);
  nptr = tCondProcs[cUnsignedLess](cUnsignedLess, nptr);
  patch(nptr, loop);
  patch(done, nptr);
  return nptr;
}

q32 *tAllocFloat(tPrimDef *def, q32 **pfix, bool dbl, int rresult, q32 *nptr) {
  vmAssert(!generatingRuntimeRoutines);
  oop cls = sysOop(dbl ? doubleClassX : floatClassX);
  nptr = tAllocate(isImmutableBit, -1, dbl ? 8 : 4, -1, 16, rresult, def, pfix, nptr);
  nptr = tGenLoadPair(nptr, rTemp, cls);
  genMapLit(cls, nptr, -8);
  return emitW(ppcStw(rTemp, -8, bAux), nptr);
}

// r14 the Array class, r15 4 x the count, r10 the fill value.  The Array
// is marked as CrtCreateArray marks it.
q32 *trCreateArray(q32 *nptr) {
  defdummy.cGlue = tRtAddress(tRt_rtCreateArray);
  // From 504 elements on the size does not fit the entry's size field: the
  // general routine lays such Arrays out.
  nptr = emitW(ppcCmplwi(rArg1, maxSizeInHeader), nptr);
  q32 *small = tcbA(cUnsignedLessEqual, nptr);
  nptr = tGenJumpAbs(small, defdummy.cGlue);
  patch(small, nptr);
  nptr = tAllocate(hasPtrsBit | shapeFixedBit, int(rArg1), -1, 4, int(rArg2), int(rReceiver), &defdummy, nullptr, nptr);
  nptr = tFill(int(rArg1), int(rClass), int(rArg2), nptr);
  return tGenReturn(nptr);
}

// r14 the block's method, r15 its one copied value.
q32 *trMakeCopyingBlock1(q32 *nptr) {
  vmAssert(generatingRuntimeRoutines);
  defdummy.cGlue = tRtAddress(tRt_rtMakeCopyingBlock1);
  nptr = tAllocate(hasPtrsBit, -1, 12, 12, int(rArg2), int(rReceiver), &defdummy, nullptr, nptr);
  nptr = emitW(ppcStw(rArg1, 8, bAux), nptr);
  nptr = loadRegistry(rTemp, nptr);
  nptr = emitW(ppcLwz(rClass, 4 * nilOopX, rTemp), nptr);
  nptr = emitW(ppcStw(rClass, 4, bAux), nptr);
  nptr = emitW(ppcLwz(rTT, 4 * blockClosureClassX, rTemp), nptr);
  nptr = emitW(ppcStw(rTT, -8, bAux), nptr);
  return tGenReturn(nptr);
}

// r14 the block's method, r15 the count of copied values (two or more), the
// values on the stack, the last pushed on top.  The block and the Array of
// its values are laid out together in one bump of the free pointer:
//   +0 block entry, +12 {method, nil, +24}, +24 Array entry, +36 the values.
// The Array is marked as the general routine marks it (shapeFixedBit).
// The values are taken from the stack, as the general routine takes them.
q32 *trMakeCopyingBlock(q32 *nptr) {
  vmAssert(generatingRuntimeRoutines);
  defdummy.cGlue = tRtAddress(tRt_rtMakeCopyingBlock);
  constexpr q32 rBytes = rClass, rEnd = rArg2;
  // Fewer than two values (only a foreign image asks), or an Array whose
  // size does not fit the entry's size field, are the general routine's.
  nptr = emitW(ppcAddi(rTT, rArg1, -2), nptr);
  nptr = emitW(ppcCmplwi(rTT, maxSizeInHeader / 4 - 2), nptr);
  q32 *small = tcbA(cUnsignedLessEqual, nptr);
  nptr = tGenJumpAbs(small, defdummy.cGlue);
  patch(small, nptr);
  nptr = emitW(ppcSlwi(rBytes, rArg1, 2), nptr);
  nptr = bumpFreePointer(int(rBytes), 36, rEnd, &defdummy, nullptr, nptr);
  nptr = loadRegistry(rTemp, nptr);
  nptr = emitW(ppcAddi(rTT, bAux, 12), nptr);
  nptr = emitW(ppcStw(rTT, 0, bAux), nptr);
  nptr = emitW(ppcLwz(rTT, 4 * blockClosureClassX, rTemp), nptr);
  nptr = emitW(ppcStw(rTT, 4, bAux), nptr);
  nptr = tGenLoadPair(nptr, rTT, hasPtrsBit | 12u << miscSizeShift);
  nptr = emitW(ppcStw(rTT, 8, bAux), nptr);
  nptr = emitW(ppcStw(rReceiver, 12, bAux), nptr);
  nptr = emitW(ppcLwz(rTT, 4 * nilOopX, rTemp), nptr);
  nptr = emitW(ppcStw(rTT, 16, bAux), nptr);
  nptr = emitW(ppcAddi(rTT, bAux, 24), nptr);
  nptr = emitW(ppcStw(rTT, 20, bAux), nptr);
  nptr = emitW(ppcAddi(rTT, bAux, 36), nptr);
  nptr = emitW(ppcStw(rTT, 24, bAux), nptr);
  nptr = emitW(ppcLwz(rTT, 4 * arrayClassX, rTemp), nptr);
  nptr = emitW(ppcStw(rTT, 28, bAux), nptr);
  nptr = emitW(ppcSlwi(rTT, rBytes, miscSizeShift), nptr);
  nptr = emitW(ppcOris(rTT, rTT, (hasPtrsBit | shapeFixedBit) >> 16), nptr);
  nptr = emitW(ppcStw(rTT, 32, bAux), nptr);
  nptr = emitW(ppcMr(rResult, bAux), nptr);
  // The values are copied first pushed first: from just above the last of
  // them downwards.  Where the copy starts is the stack pointer afterwards.
  nptr = emitW(ppcAddc(rTemp, bSP, rBytes), nptr);
  nptr = emitW(ppcMr(rBytes, rTemp), nptr);
  nptr = emitW(ppcAddi(bAux, bAux, 36), nptr);
  q32 *loop = nptr;
  nptr = emitW(ppcLwz(rTT, -4, rBytes), nptr);
  nptr = emitW(ppcAddi(rBytes, rBytes, -4), nptr);
  nptr = emitW(ppcStw(rTT, 0, bAux), nptr);
  nptr = emitW(ppcAddi(bAux, bAux, 4), nptr);
  nptr = emitW(ppcCmplw(bAux, rEnd), nptr);
  nptr = tcbA(cUnsignedLess, nptr);
  patch(nptr, loop);
  nptr = emitW(ppcMr(bSP, rTemp), nptr);
  return tGenReturn(nptr);
}

// r14 the block's method, r15 the count of copied values, the one value on
// top of the stack.  A frame that is not hybrid yet gets its context in the
// same bump of the free pointer, laid out as frameMakeHybrid lays it:
//   +0 context entry, +12 {method, caller + 1, frame + 1, receiver, 0, nil},
//   +36 block entry, +48 {method, context, value or nil}.
// Only the block's part when the frame has its context already.
q32 *trMakeFullCopyingBlock(q32 *nptr) {
  vmAssert(generatingRuntimeRoutines);
  defdummy.cGlue = tRtAddress(tRt_rtMakeFullCopyingBlock);
  constexpr q32 rBytes = rClass, rEnd = rArg2, rCtx = rTemp, rData = 0;
  constexpr q32 contextBytes = 12 + 24;
  std::vector<q32 *> general;
  nptr = emitW(ppcCmplwi(rArg1, 1), nptr);
  general.push_back(nptr = tcbA(cUnsignedGreater, nptr));
  nptr = emitW(ppcLwz(rCtx, -8, bFrame), nptr);
  nptr = emitW(ppcAndiRc(rCtx, rCtx, 1), nptr);
  nptr = emitW(ppcLi(rBytes, 0), nptr);
  q32 *hybrid = tcbA(5, nptr);
  // A bottom frame's context takes its stack words with it: not here.
  nptr = emitW(ppcLwz(rCtx, 0, bFrame), hybrid);
  nptr = emitW(ppcLwz(rCtx, 0, rCtx), nptr);
  nptr = emitW(ppcCmpwi(rCtx, 0), nptr);
  general.push_back(nptr = tcbA(4, nptr));
  nptr = emitW(ppcLi(rBytes, int32_t(contextBytes)), nptr);
  patch(hybrid, nptr);
  nptr = bumpFreePointer(int(rBytes), 24, rEnd, &defdummy, nullptr, nptr);
  nptr = emitW(ppcCmpwi(rBytes, 0), nptr);
  q32 *hasContext = tcbA(5, nptr);
  nptr = emitW(ppcLwz(rCtx, -4, bFrame), hasContext);
  q32 *toBlock = nptr = emitW(ppcBranchAlwaysShort, nptr);
  patch(hasContext, nptr);
  nptr = emitW(ppcAddi(rTT, bAux, 12), nptr);
  nptr = emitW(ppcStw(rTT, 0, bAux), nptr);
  nptr = emitW(ppcLwz(rCtx, -8, bFrame), nptr);
  nptr = emitW(ppcRlwinm(rCtx, rCtx, 0, 0, 29), nptr);
  nptr = emitW(ppcLwz(rTT, 4, rCtx), nptr);
  nptr = emitW(ppcAndisRc(rTT, rTT, nmStatusBlock << 8), nptr);
  nptr = emitW(ppcLi(rData, int32_t(hybridMethodContextTag)), nptr);
  q32 *method = tcbA(4, nptr);
  nptr = emitW(ppcLi(rData, int32_t(hybridBlockContextTag)), method);
  patch(method, nptr);
  nptr = emitW(ppcStw(rData, 4, bAux), nptr);
  nptr = tGenLoadPair(nptr, rData, hasPtrsBit | 24u << miscSizeShift);
  nptr = emitW(ppcStw(rData, 8, bAux), nptr);
  nptr = emitW(ppcLwz(rData, 8, rCtx), nptr);  // the nMethod's compiled method
  nptr = emitW(ppcStw(rData, 12, bAux), nptr);
  nptr = emitW(ppcLwz(rTT, 0, bFrame), nptr);
  nptr = emitW(ppcAddi(rTT, rTT, 1), nptr);
  nptr = emitW(ppcStw(rTT, 16, bAux), nptr);
  nptr = emitW(ppcAddi(rTT, bFrame, 1), nptr);
  nptr = emitW(ppcStw(rTT, 20, bAux), nptr);
  nptr = emitW(ppcLwz(rTT, -12, bFrame), nptr);
  nptr = emitW(ppcStw(rTT, 24, bAux), nptr);
  nptr = emitW(ppcLi(rTT, int32_t(oopFromInt(0))), nptr);
  nptr = emitW(ppcStw(rTT, 28, bAux), nptr);
  nptr = loadRegistry(rTT, nptr);
  nptr = emitW(ppcLwz(rTT, 4 * nilOopX, rTT), nptr);
  nptr = emitW(ppcStw(rTT, 32, bAux), nptr);
  nptr = emitW(ppcStw(bAux, -4, bFrame), nptr);
  nptr = emitW(ppcLwz(rTT, -8, bFrame), nptr);
  nptr = emitW(ppcOri(rTT, rTT, 1), nptr);
  nptr = emitW(ppcStw(rTT, -8, bFrame), nptr);
  nptr = emitW(ppcMr(rCtx, bAux), nptr);
  nptr = emitW(ppcAddi(bAux, bAux, int32_t(contextBytes)), nptr);
  patch(toBlock, nptr);
  nptr = emitW(ppcAddi(rTT, bAux, 12), nptr);
  nptr = emitW(ppcStw(rTT, 0, bAux), nptr);
  nptr = loadRegistry(rTT, nptr);
  nptr = emitW(ppcLwz(rData, 4 * blockClosureClassX, rTT), nptr);
  nptr = emitW(ppcStw(rData, 4, bAux), nptr);
  nptr = tGenLoadPair(nptr, rData, hasPtrsBit | 12u << miscSizeShift);
  nptr = emitW(ppcStw(rData, 8, bAux), nptr);
  nptr = emitW(ppcStw(rReceiver, 12, bAux), nptr);
  nptr = emitW(ppcStw(rCtx, 16, bAux), nptr);
  nptr = emitW(ppcCmpwi(rArg1, 0), nptr);
  nptr = emitW(ppcLwz(rData, 4 * nilOopX, rTT), nptr);
  q32 *none = tcbA(4, nptr);
  nptr = emitW(ppcLwz(rData, 0, bSP), none);
  nptr = emitW(ppcAddi(bSP, bSP, 4), nptr);
  patch(none, nptr);
  nptr = emitW(ppcStw(rData, 20, bAux), nptr);
  nptr = emitW(ppcMr(rResult, bAux), nptr);
  nptr = tGenReturn(nptr);
  for (q32 *fix : general) patch(fix, nptr);
  return tGenJumpAbs(nptr, defdummy.cGlue);
}

void tranNoteEdenWarningThresholdChanged() {
  if (edenThresholdChangedSeam) edenThresholdChangedSeam();
  reInitNMethods();
  q32 w = eden.warningThreshold;
  for (int i = 0; i < nextThresholdRef && i < maxThresholdRefs; i++) {
    // Written straight: no code buffer is being filled here.
    q32 *p = threshold_refs[i];
    p[0] = ppcLis(rTT, ppcHa(w));
    p[1] = ppcAddic(rTT, rTT, int16_t(ppcLo(w)));
    pdFlushICache(p, p + 2);
  }
}

void tResetThresholdRefs() { nextThresholdRef = 0; }
