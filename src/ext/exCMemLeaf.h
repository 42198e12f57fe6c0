// The CPointer fast paths of the one-argument primitive glue as code the
// block translator emits inline (see plat/ppcJitLeaf.h).
#pragma once
#include "plat/ppcJitLeaf.h"
#include "stack/primCall.h"

// Emits the leaf of the fast path [fast] when it is CPointer class>>address:
// or CPointer>>valueOfKind:'s; false, having emitted nothing, otherwise.
bool emitCPointerLeaf(Xbyak::CodeGenerator &g, FastPrimFn1 fast, PpcForward &declined, PpcLeafChanges &changes);
// The same for CPointer>>at:kind:'s fast path of two arguments.
bool emitCPointerLeaf2(Xbyak::CodeGenerator &g, FastPrimFn2 fast, PpcForward &declined, PpcLeafChanges &changes);
