// Translated allocation and identity primitives: Point creation, new, new:,
// identity hash, == and ~~, class, and the Character conversions.
#include "tran/tPrim.h"
#include "tran/tAlloc.h"
#include "tran/tCgen.h"
#include "tran/tMain.h"

tPrimDef txMemPrimDefs[] = {{0, 0, 0, 0}};

void initTxMemPrims(int enabled, tDefineTxPrimsProc proc) {
  tRtRoutines[tRt_CreateArray] = tRtAddress(tRt_rtCreateArray);
  if (enabled) tRtRoutines[tRt_CreateArray] = tGenerate(trCreateArray, "create array");
  if (enabled) proc(txMemPrimDefs, enabled, primTypeTranslated);
  tRtRoutines[tRt_MakeCopyingBlock1] = tRtAddress(tRt_rtMakeCopyingBlock1);
  if (enabled) tRtRoutines[tRt_MakeCopyingBlock1] = tGenerate(trMakeCopyingBlock1, "make copying block 1 value");
}
