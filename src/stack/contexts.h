// Contexts as the object memory reads and writes them.  Until frames exist
// every context is read from its own slots and stabilising always succeeds.
#pragma once
#include "mman/mmTypes.h"

// Named field [byteOffset] / 4 of a context as the image sees it.
oop CLoadContextInstVar(oop context, q32 byteOffset);
// Instance variable [index] (0-based) of a context without reifying frames.
oop contextInstVarNoReify(oop obj, q32 index);
// Stores [value] into field [index] of a context; answers [value].
oop storeContextInstVar(oop context, oop value, q32 index);

// Makes hybrid context [ctx] stable; nonzero on success, 0 when memory runs
// out and [canFail] is nonzero.
int stabilizeThisContext(oop ctx, int canFail);
void resumeContext(oop context);
struct stackS;
// Turns every frame of the page into a heap context and releases the page;
// false when memory ran out.  Until stable contexts are built no frame can
// be converted, so a page with frames is never released.
bool stackStabilize(stackS *stk);
oop suspendTopContext();

void initContextPrimitives();
