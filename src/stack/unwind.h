// Non-local return and the cutting of sender chains.  CrtMethodReturn and
// nilContexts are declared with the other run-time routines.
#pragma once
#include "mman/mmTypes.h"

struct stackS;
enum class CEntryKind : q32;

// The answer of onChainCheckUnwinds for a home on the chain with nothing
// to unwind on the way.
constexpr oop onChainNothingToUnwind = 3;

// 0 when [home] is not on the sender chain of the current frame,
// onChainNothingToUnwind when it is and no activation from the current
// frame up to and including the home is marked for unwinding, else the
// marked activation's context nearest the current frame.
oop onChainCheckUnwinds(oop home);
// The same for a [home] whose live frame (0: none) the caller has found.
oop onChainCheckUnwinds(oop home, q32 homeFp);
// The lowest entry from C of [kind] (stack/cEntries) with an activation on
// the sender chain from frame [fp] (0: from context [ctx]) down to, not
// including, context [to] (nil: to the chain's end); -1 when none.  With
// [count], how many entries have one there; [each] is called with each.
int lowestEntryOnChain(CEntryKind kind, q32 fp, oop ctx, oop to, int *count = nullptr,
                       void (*each)(int entry) = nullptr);
// Sends the unwind selector to the current frame's context with [result]
// and [unwindContext]; the handler returns to the current continuation.
[[noreturn]] void sendNLR(oop home, oop unwindContext, oop result);
// Pops the frames of [stk] above its topmost hybrid frame and answers that
// frame's context; a page left without frames is freed and the context
// its bottom frame returned to is answered.
oop popAllVolatile(stackS *stk);
