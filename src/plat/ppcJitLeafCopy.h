// The leaves a block calls through, emitted once: a binding's leaf code is
// kept the first time and copied into later blocks (see LeafCopy in
// ppcJitLeafCopy.cpp), as are the emitters' pieces (see ppcCopyLeafPiece).
#pragma once
#include "plat/ppcCpu.h"
#include "plat/ppcJitLeaf.h"

namespace jit {

// emitLeaf's code for [bound], copied when it was kept (see LeafCopy);
// false when it did not fit.
bool leafFromCopy(Xbyak::CodeGenerator &g, const PpcLeafBinding &bound, PpcForward &declined, PpcLeafChanges &changes);
// The kept leaves forgotten, as the cache is flushed.
void forgetLeaves();

}  // namespace jit
