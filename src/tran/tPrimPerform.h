// Translated perform:withArguments: (510), for the forwarded sends of a
// proxy: the receiver's method for the selector is found in the method
// cache and entered with the Array's elements as its register arguments.
#pragma once
#include "tran/tPrim.h"

// Registers the perform table's admitted records through [proc].
void initTxPerformPrims(int enabled, tDefineTxPrimsProc proc);
// The table, ended by a record with primIndex 0.
extern tPrimDef txPerformPrimDefs[];
