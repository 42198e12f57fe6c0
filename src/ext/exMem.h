// Memory acquisition for the heap spaces: the engine's only road to memory
// from the system.  Chooses between mapped pages and the process heap (both
// in the low arena), applies alignment and tells the caller how the block
// was obtained; the caller keeps that and hands it back to lessMemory.
#pragma once
#include "mman/mmTypes.h"
#include "plat/svr4Map.h"

// The highest address (the end of every space); set at load.
extern q32 maxPtr;

// Answers at least [quantaIncrement] bytes, or 0.  With [canMapMemory] the
// block is mapped at or above [addressHint] and *[wasMapped] is set to
// whether it was; without it *[wasMapped] is not touched.  A process-heap
// block is aligned to [alignment] when that is above 4.  *[quantaAllocatedP]
// gets the mapped length (whole pages), or the request for a heap block.
// Either out-parameter may be null.  Nothing is reported on failure.
q32 moreMemory(memUIndex quantaIncrement, bool canMapMemory, q32 addressHint, memIndex alignment,
               MemProt mp, bool *wasMapped, memUIndex *quantaAllocatedP);
// Gives a block back: a mapped one of [len] bytes is unmapped, any other is
// freed to the process heap.  Answers false when unmapping failed.
bool lessMemory(q32 mem, memUIndex len, bool wasMapped);
