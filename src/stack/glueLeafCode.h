// The pieces the glue's leaves emitted as translated code share (see
// plat/ppcJitLeaf.h): their jumps, their operands in ppcRegs and the
// engine's globals, the return they answer to, an eden bump and the answer
// as answeredBy leaves it.
#pragma once
#include "plat/ppcJitLeaf.h"

#include <xbyak/xbyak.h>

namespace leafCode {

// A forward jump on [cond] to [to]; [at] placed where [g] emits next.
void jump(Xbyak::CodeGenerator &g, PpcForward &to, PpcJumpCond cond);
void place(Xbyak::CodeGenerator &g, PpcForward &at);
// GPR [r] in ppcRegs (rbx); a word of the engine's own data.
Xbyak::Address gpr(int r);
Xbyak::Address global(const void *p);
// The return into native code the answer goes back to, into eax; declined
// for any other.
void loadReturn(Xbyak::CodeGenerator &g, PpcForward &declined);
// A new entry of the class in edx into [entry], its body ending at [end];
// declined when eden is full.  Clobbers [scratch].
void bumpEntry(Xbyak::CodeGenerator &g, const Xbyak::Reg32 &entry, const Xbyak::Reg32 &scratch,
               const Xbyak::RegExp &end, PpcForward &declined);
// The answer in [result] back to the return in eax; edx and edi.
void answer(Xbyak::CodeGenerator &g, const Xbyak::Reg32 &result);

}  // namespace leafCode
