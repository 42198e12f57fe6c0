// The interpreter's decoded form of an instruction word, shared with the
// block translator (ppcJit.cpp), which translates from the same records.
#pragma once
#include "mman/mmTypes.h"
#include "plat/ppcCpu.h"

#include <cstdint>

// The processor's and the translator's own state lies in a section of its
// own, which native code may neither read nor write (ppcDataOk refuses it):
// a store into the register file would be seen by the interpreter and lost
// by translated code, and one into the tables or the fault hook would let
// native code run host code of its choosing.
#define PPC_PRIVATE __attribute__((section("ppc_private")))

enum PpcKind : q8 {
#define PPC_OP(name) kind##name,
#include "plat/ppcOps.def"
#undef PPC_OP
  kindCount
};

// One decoded word.  Register fields are normalised: [d] is the register
// written (or a CR field's shift), [a] and [b] the registers read.
// The word itself is not kept: a fault report reads it from memory.
struct PpcOp {
  const void *handler;  // null or the decoder's when not decoded
  q8 kind;
  q8 d, a, b;           // bc on CR fields 1 to 7: [a] is the CR bit's shift
  int32_t imm;          // immediate (shifted for the high forms), rlwinm's mask;
                        // srawi's shifted-out bits; branches: bytes to the target
                        // record; BranchOut: the word
};
static_assert(sizeof(PpcOp) == 16);   // four times a word: see recordBias

// Decodes [w] found at [pc] into [op] (a single kind, never a fused pair).
// Answers false for a word that is not one of the engine's forms.
bool ppcDecodeWord(q32 pc, q32 w, PpcOp &op);

// The decoded record of the word at [pc] as that word alone (a fused
// pair's record as its first word); false when it is not decoded.
bool ppcDecodedRecord(q32 pc, PpcOp &op);

// True when the page holding [pc] is mapped, so that its word can be read.
// Pages are asked of the kernel once, until code is next dropped.
bool ppcIsMappedPC(q32 pc);

// Where code runs and data is checked inline, filled by ppcInit: fast data
// in the arena [dataLow, dataLow + dataSpan) and in the engine's writable
// globals [globalsLow, globalsLow + globalsSpan); code in the arena's code
// window [codeLow, codeLow + codeSpan), which the tables cover.
struct PpcSpace {
  q32 dataLow, dataSpan, codeLow, codeSpan, globalsLow, globalsSpan;
};
extern PpcSpace ppcSpace;

// The leaf routine of each glue slot, or null (see ppcGlueSetLeaf).
extern PpcLeafRoutine ppcGlueLeaves[ppcGlueSlots];
// The leaf binder of each glue slot and the GPR it binds, or a null binder.
struct PpcGlueBinder {
  PpcLeafBinder bind;
  int reg;
};
extern PpcGlueBinder ppcGlueBinders[ppcGlueSlots];
