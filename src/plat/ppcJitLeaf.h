// Leaves the block translator emits inline.  A translated block that calls
// a glue slot through a bound leaf (ppcCpu.h) asks the emitter set here
// first: it may emit x86-64 code that does what the bound routine does in
// the block itself, and spare the call.
#pragma once
#include "mman/mmTypes.h"
#include "plat/ppcCpu.h"

#include <cstdio>

namespace Xbyak {
class CodeGenerator;
}  // namespace Xbyak

// What an emitted leaf may change besides memory and ppcRegs' LR and pc:
// the GPRs it may write in ppcRegs and the host registers (by their index,
// rax 0 to r15 15) it may use.  An emitter that says nothing has changed
// everything, so a block reloads every register it keeps in one.
struct PpcLeafChanges {
  q32 gprs = ~0u;
  q32 hostRegs = ~0u;
};

// A place in a leaf's code that its jumps name before it is placed, as a
// label not yet defined would be: each jump is a near one (rel32), written
// with a zero distance and patched when the place is placed; the bytes are
// those xbyak emits for such a jump in a generator whose jumps default to
// near, with none of its label bookkeeping, which costs more than the
// leaf's instructions.  Only forward jumps: a place is placed once, after
// its jumps.
struct PpcForward {
  static constexpr int maxJumps = 48;
  q32 waiting[maxJumps];   // where each jump's rel32 lies, from the generator's start
  int count = 0;
  bool overflowed = false;   // more jumps than it holds: the code is not to be used
};
// x86-64's condition codes (the low nibble of jcc), and an unconditional jump.
enum PpcJumpCond : int {
  ppcJumpO, ppcJumpNo, ppcJumpB, ppcJumpAe, ppcJumpZ, ppcJumpNz, ppcJumpBe, ppcJumpA,
  ppcJumpS, ppcJumpNs, ppcJumpP, ppcJumpNp, ppcJumpL, ppcJumpGe, ppcJumpLe, ppcJumpG, ppcJumpAlways = -1
};
// A jump on [cond] to [to], placed later.
void ppcJumpForward(Xbyak::CodeGenerator &g, PpcForward &to, PpcJumpCond cond);
// [at] placed where [g] emits next, its jumps aimed at it; false when some
// jump was not kept (the code is wrong) or lies out of reach.
bool ppcPlaceForward(Xbyak::CodeGenerator &g, PpcForward &at);

// Pieces of leaf code kept once emitted, for leaves made of the same few
// pieces: [key] names what a piece's code follows from, as its emitter
// numbers them, and its code must come out the same wherever it lies (see
// PpcLeafEmitter) with no jump into or out of it but to [declined].
// ppcCopyLeafPiece copies the piece of [key] where [g] emits next, its
// jumps added to [declined], and answers true, when one was kept; else it
// answers false and the emitter emits it, then keeps it with
// ppcKeepLeafPiece: its code from [from] to [g]'s end, its jumps those of
// [declined] from the [jumpsFrom]th on.
bool ppcCopyLeafPiece(Xbyak::CodeGenerator &g, q32 key, PpcForward &declined);
void ppcKeepLeafPiece(const Xbyak::CodeGenerator &g, q32 key, size_t from, int jumpsFrom, const PpcForward &declined);

// Emits, where the block would call the bound leaf [bound], code that does
// what that call does: it jumps to [declined] having changed nothing, or
// goes on past its end with eax holding the pc the routine would answer.
// The code must follow from [bound] alone and come out the same wherever
// it is emitted, as it does when its jumps are to places of its own or to
// [declined] and it calls nothing by a relative address: the translator
// copies what it emitted for a binding into the later blocks that call it,
// until the cache is flushed.
// The code starts as the call would: every GPR up to date in ppcRegs, rbx
// pointing at it, the host stack aligned for a call.  It keeps rbx, rbp
// and r12-r15, as the call would, and may use every other register; it
// narrows [changes] to what its code may change on either way out.
// Answers false, having emitted nothing, for a binding it has no code for.
typedef bool (*PpcLeafEmitter)(Xbyak::CodeGenerator &g, const PpcLeafBinding &bound, PpcForward &declined,
                               PpcLeafChanges &changes);
// Null, or the emitter (set by the glue once, before code is translated).
extern PpcLeafEmitter ppcLeafEmitter;
