// Translated stream primitives over byte strings, entered in the subscript
// table (tPrimAt.h); they keep its rules.
#pragma once
#include "mman/mmTypes.h"
#include "tran/tPrim.h"

// Streams over byte strings: 65 (next: always the function), 66 (nextPut:),
// 67 (atEnd).  tStreamSetup leaves the untagged position in [rpos] and the
// collection's body in r26, its failure branches in [fixa]; [forPut]
// makes an immutable collection fail.
constexpr int tStreamSetupFixes = 10;
q32 *tStreamSetup(int rpos, q32 *fixa[tStreamSetupFixes], bool forPut, q32 *nptr);
q32 *tpNext(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded);
q32 *tpNextPut(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded);
q32 *tpAtEnd(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded);
