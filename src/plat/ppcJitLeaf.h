// Leaves the block translator emits inline.  A translated block that calls
// a glue slot through a bound leaf (ppcCpu.h) asks the emitter set here
// first: it may emit x86-64 code that does what the bound routine does in
// the block itself, and spare the call.
#pragma once
#include "plat/ppcCpu.h"

namespace Xbyak {
class CodeGenerator;
class Label;
}  // namespace Xbyak

// Emits, where the block would call the bound leaf [bound], code that does
// what that call does: it jumps to [declined] having changed nothing, or
// goes on past its end with eax holding the pc the routine would answer.
// The code starts as the call would: every GPR up to date in ppcRegs, rbx
// pointing at it, the host stack aligned for a call.  It keeps rbx, rbp
// and r12-r15, as the call would, and may use every other register.
// Answers false, having emitted nothing, for a binding it has no code for.
typedef bool (*PpcLeafEmitter)(Xbyak::CodeGenerator &g, const PpcLeafBinding &bound, Xbyak::Label &declined);
// Null, or the emitter (set by the glue once, before code is translated).
extern PpcLeafEmitter ppcLeafEmitter;
