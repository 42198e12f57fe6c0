// Translated allocation and identity primitives.
#pragma once
#include "tran/tPrim.h"

// Registers the memory table's admitted records through [proc]; also
// chooses the create-array and copying-block routines (CreateArray,
// MakeCopyingBlock1 and MakeCopyingBlock in tRtRoutines).
void initTxMemPrims(int enabled, tDefineTxPrimsProc proc);
// The table, ended by a record with primIndex 0.
extern tPrimDef txMemPrimDefs[];
