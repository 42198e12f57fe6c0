// Inline allocation in eden.  Until the inline path exists every
// allocation takes its fallback: the primitive's failure exit, or the
// general routine of a run-time routine.
#include "tran/tAlloc.h"
#include "tran/tCgen.h"

tPrimDef defdummy;

q32 *tAllocate(q32, int, int, int, int, int, tPrimDef *def, q32 **pfix, q32 *nptr) {
  if (tpPrimIndex(*def) == 0) return tGenJumpAbs(nptr, def->cGlue);
  *pfix = nptr = cgenPutW(ppcBranchAlwaysShort, nptr);
  return nptr;
}

q32 *tFill(int, int, int, q32 *nptr) { return nptr; }

q32 *tAllocFloat(tPrimDef *def, q32 **pfix, bool, int rresult, q32 *nptr) {
  return tAllocate(0x08000000, -1, 8, -1, 16, rresult, def, pfix, nptr);
}

q32 *trCreateArray(q32 *nptr) {
  defdummy.cGlue = tRtAddress(tRt_rtCreateArray);
  return tAllocate(0x80000000, 15, -1, 4, 16, 14, &defdummy, nullptr, nptr);
}

q32 *trMakeCopyingBlock1(q32 *nptr) {
  defdummy.cGlue = tRtAddress(tRt_rtMakeCopyingBlock1);
  return tAllocate(0x80000000, -1, 12, 12, 16, 14, &defdummy, nullptr, nptr);
}
