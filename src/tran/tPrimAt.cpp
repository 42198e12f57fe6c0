// Translated subscript, stream and byte-object primitives.
#include "tran/tPrim.h"

tPrimDef txSubscriptPrimDefs[] = {{0, 0, 0, 0}};

void initTxSubscriptPrims(int enabled, tDefineTxPrimsProc proc) {
  if (enabled) proc(txSubscriptPrimDefs, enabled, primTypeTranslated);
}
