// Translated block evaluation and perform, the inline method-cache lookup
// they use, and the translation-abort routines.
#pragma once
#include "mman/mmTypes.h"
#include "tran/tPrim.h"

// Registers the control table's admitted records through [proc].
void initTxControlPrims(int enabled, tDefineTxPrimsProc proc);
// The table, ended by a record with primIndex 0.
extern tPrimDef txControlPrimDefs[];

// A method-cache lookup of the class in r10 and the selector in [rSelector]
// ([rHash], r12 and r22 scratch): on a hit r12 holds the native method and
// the code falls through; the three misses' fix-up points go to fails[0..2]
// (fails[0] null when [classCannotBeImmediate]).
q32 *tFindMethod(q32 rSelector, q32 rHash, q32 **fails, q32 *nptr, bool classCannotBeImmediate);
// Generates the abort routines (AbortSendTable, AbortPrimFailTable,
// AbortNoFrame); run by the translator's first-time set-up before the entry
// offsets are fixed.
void initTxAborts();
// The abort routines' generators: for a method with a frame and [nargs]
// (0-2) register arguments, resuming through the glue's abort-send or
// primitive-failure routine; and for a method without a frame.
q32 *trAbortSend(q32 *nptr, int nargs);
q32 *trAbortPrimFail(q32 *nptr, int nargs);
q32 *trAbortNoFrame(q32 *nptr);
