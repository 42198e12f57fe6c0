// Translating one block: the Translator turns a region (ppcJitRegion.h)
// into x86-64 code, through the encoders of x86Encode.h for the forms it
// emits most.
#pragma once
#include "mman/mmTypes.h"
#include "plat/ppcJitCommon.h"
#include "plat/ppcJitRegion.h"
#include "plat/ppcJitStubs.h"

#include <cstdint>
#include <iterator>
#include <xbyak/xbyak.h>

namespace jit {

// ---- Translating a region -----------------------------------------------------------
// What the cache keeps of a block made: its spots, its GPRs' host
// registers, the chain of sites each of its indirect branches predicts
// through (from the block's entry, the first inline, the rest after its code).
struct MadeBlock {
  const HostSpot *spots;
  int spotCount;
  int8_t hostOf[32];
  int chainCount;
  q32 chains[maxBlockWords][Prediction::perSite];
};
// Translates [region] into [g] from its size on; false when the block
// cannot be translated after all (the generator's own error aside).
bool translateRegion(Gen &g, const Region &region, MadeBlock &made);

}  // namespace jit
