// Translated SmallInteger arithmetic (primitives 1-17).
#pragma once
#include "tran/tPrim.h"

// Registers the arithmetic table's admitted records through [proc].
void initTxArithPrims(int enabled, tDefineTxPrimsProc proc);
// The table, ended by a record with primIndex 0.
extern tPrimDef txArithPrimDefs[];
