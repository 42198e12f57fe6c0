// Translated block evaluation and perform (501-503, 511, 512), the inline
// method-cache probes, and the translation-abort routines.
#include "tran/tPrim.h"

tPrimDef txControlPrimDefs[] = {{0, 0, 0, 0}};

void initTxControlPrims(int enabled, tDefineTxPrimsProc proc) { proc(txControlPrimDefs, enabled, primTypeTranslated); }
