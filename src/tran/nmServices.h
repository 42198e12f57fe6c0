// The native-method side's services that span the zone, the send tables
// and the PICs: invalidating call sites and caches after frees, the send
// table of unlinked-send glue, and following new-space references after a
// scavenge.
#pragma once
#include "mman/mmTypes.h"

// Frees every inline cache and unlinks every call site bound to a native method.
void invalidateNMethods();
// Unbinds the call sites that call freed blocks and drops freed blocks from
// the new-reference list.
void invalidatePostFreeNMethods();

// The unlinked-send glue routines, in rows of five (0, 1, 2, 3 and more
// arguments) per send kind: row 0 normal, 5 no-check, 10 non-immediate,
// 15 super.  The glue's start-up fills it before the zone starts.
constexpr int sendTableSize = 20;
extern q32 SendTable[sendTableSize];

// Call sites may be linked.
extern bool allowLinking;

// After the copy of a scavenge: native methods and method-cache entries
// follow their new-space references through [follow] (the scavenger's
// updater, which answers false for a dead object) or are freed.
void nmUpdateNewRefs(bool (*follow)(oop *ref));
