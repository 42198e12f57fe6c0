// Leaves the block translator emits inline.  A translated block that calls
// a glue slot through a bound leaf (ppcCpu.h) asks the emitter set here
// first: it may emit x86-64 code that does what the bound routine does in
// the block itself, and spare the call.
#pragma once
#include "mman/mmTypes.h"
#include "plat/ppcCpu.h"

namespace Xbyak {
class CodeGenerator;
class Label;
}  // namespace Xbyak

// What an emitted leaf may change besides memory and ppcRegs' LR and pc:
// the GPRs it may write in ppcRegs and the host registers (by their index,
// rax 0 to r15 15) it may use.  An emitter that says nothing has changed
// everything, so a block reloads every register it keeps in one.
struct PpcLeafChanges {
  q32 gprs = ~0u;
  q32 hostRegs = ~0u;
};

// Emits, where the block would call the bound leaf [bound], code that does
// what that call does: it jumps to [declined] having changed nothing, or
// goes on past its end with eax holding the pc the routine would answer.
// The code starts as the call would: every GPR up to date in ppcRegs, rbx
// pointing at it, the host stack aligned for a call.  It keeps rbx, rbp
// and r12-r15, as the call would, and may use every other register; it
// narrows [changes] to what its code may change on either way out.
// Answers false, having emitted nothing, for a binding it has no code for.
typedef bool (*PpcLeafEmitter)(Xbyak::CodeGenerator &g, const PpcLeafBinding &bound, Xbyak::Label &declined,
                               PpcLeafChanges &changes);
// Null, or the emitter (set by the glue once, before code is translated).
extern PpcLeafEmitter ppcLeafEmitter;
