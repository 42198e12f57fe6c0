// Translating one block: the Translator turns a region (ppcJitRegion.h)
// into x86-64 code, through the encoders of x86Encode.h for the forms it
// emits most.
#pragma once
#include "mman/mmTypes.h"
#include "plat/ppcCpu.h"
#include "plat/ppcJitCommon.h"
#include "plat/ppcJitRegion.h"
#include "plat/ppcJitStubs.h"

#include <cstdint>
#include <iterator>
#include <xbyak/xbyak.h>

namespace jit {

// ---- The records a block is made with ------------------------------------------
// A place in a block's code that jumps may name before it is placed (see
// Translator::jump).
struct Mark {
  int at = -1;        // from the generator's start, once placed
  int waiting = -1;   // the first jump waiting for it, or -1
};

// Values known on the path being translated: what the block itself
// loaded since its start, at a label (a merge) what every way in knows.
struct Known {
  bool is = false;
  q32 value = 0;
};
// What is known at each label: what every branch to it seen so far
// knows, the same value or room at least as large (see checkedBase).
struct Facts {
  Known known[32], lr, ctr;
  q32 room[32], alignedRoom[32];
  q32 aligned;
  bool seen = false;
};

// What a block emits after its straight-line code: the slow paths of its
// loads and stores, its branches out, its overflow paths.
struct Slow {
  Mark slow, back;
  q32 pc;
  int size;
  bool globalsFirst;    // the inline check is the globals' (see Translator::address)
  bool store;           // the globals are those stores may reach
  FlagRecipe cr0, ca;   // the flags the step exit rebuilds
  q32 dirty;            // the GPRs its exit writes back
};
// How a fused bc's exit rebuilds the lazy CR0 that only it needs, from
// the registers as the branch left them.
struct Cr0Recipe {
  enum { none, result, compare } kind = none;
  Xbyak::Reg32 x = Xbyak::util::eax, y = Xbyak::util::ecx;
  bool isSigned = false, withReg = false;
  int32_t imm = 0;
};
struct Later {               // a branch out, emitted after the straight-line code
  Mark at;
  q32 target, from;
  int label = -1;            // or, CR0 rebuilt, on to the region's label of that index
  PpcLeafBinding bound;      // bound at the branch, where the block's values are
  Cr0Recipe cr0;
  q32 dirty;                 // the GPRs its exit writes back
  q32 held[std::size(heldGprs)];   // their room at the branch
};
struct Cold {                // overflow: OV and SO set, then back
  Mark at, back;
  Mark *to = nullptr;       // or an overflow test's: on to [to] as mcrxr leaves the flags
  bool cr0 = false, ca = false;   // those it writes
};
// Before the block leaves for another one: the frame register
// checked again where it may hold less room than a block starts with
// (see heldGprs).  Where a check fails, the interpreter goes on at [pc],
// the GPRs in [toWrite] written back first.
struct Unheld {
  Mark at;
  q32 pc, toWrite;
};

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
