// The number fast paths of the zero- and one-argument primitive glue as
// code the block translator emits inline (see plat/ppcJitLeaf.h).
#pragma once
#include "mman/mmTypes.h"
#include "plat/ppcJitLeaf.h"
#include "prim/prNumLarge.h"
#include "stack/primCall.h"

// Emits the leaf of the fast path [fast] when it is one of the float
// arithmetic or comparison paths; false, having emitted nothing, otherwise.
bool emitFloatLeaf(Xbyak::CodeGenerator &g, FastPrimFn1 fast, PpcForward &declined, PpcLeafChanges &changes);
// The same for the zero-argument float paths (square root, conversion).
bool emitFloatLeaf0(Xbyak::CodeGenerator &g, FastPrimFn0 fast, PpcForward &declined, PpcLeafChanges &changes);
// The same for the integer fast paths within 64 bits; the leaf declines
// more often than the C fast path (see glueFloatLeaf.cpp).
bool emitIntegerLeaf(Xbyak::CodeGenerator &g, FastPrimFn1 fast, PpcForward &declined, PpcLeafChanges &changes);
// What the integer fast path [fn] computes, or false for none: the integer
// primitives tell it as they register their fast paths (initLargeIntPrims),
// and until they have every path is none.
typedef bool (*IntegerFastPathOf)(oop (*fn)(oop, oop), IntegerFastPath *path);
void setIntegerFastPaths(IntegerFastPathOf of);
