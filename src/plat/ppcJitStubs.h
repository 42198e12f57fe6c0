// The translator's shared stubs (the ways into and out of translated code,
// the glue calls, the indirect branches' lookup), how translated code
// addresses the state, and the layout of a predicted indirect branch's site.
//
// Host registers in translated code: rbx points at ppcState (the guest
// state), r15 holds the lazy CR0 as the interpreter keeps it.  The PowerPC registers the code generator's
// convention keeps busy across its methods (receiver and result, the last
// arguments, frame and stack pointers, selector, return address, scratch)
// live in rbp, r12-r14, r8-r11 and rsi for as long as translated code runs:
// loaded when it is entered, written back when it leaves for the
// interpreter or calls a glue leaf (which reads and writes ppcRegs), so a
// chain from block to block neither stores nor reloads them.  The last
// host register, rdi, holds the other register a block uses most: loaded
// at its entry, written back at each of its exits.  rax, rcx and rdx are
// scratch, and so is rdi in the stubs.
// Chain exits are `call chainStub` followed by the target pc; chaining
// overwrites the call with a jump to the target block's entry.
#pragma once
#ifndef XBYAK_NO_EXCEPTION
#define XBYAK_NO_EXCEPTION   // xbyak answers errors through GetError, as every user of it here
#endif
#include "mman/mmTypes.h"
#include "plat/ppcCpu.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <xbyak/xbyak.h>

namespace jit {

using namespace Xbyak;
using namespace Xbyak::util;

// ---- Addressing the state -------------------------------------------------------
// Translated code reads the state through rbx, which points at ppcState:
// each field at its offset in the record, as wide as the operand that
// reads it.
constexpr int32_t lrAt = offsetof(PpcState, regs.lr), ctrAt = offsetof(PpcState, regs.ctr),
                  nextPcAt = offsetof(PpcState, regs.pc);
constexpr int32_t crAt = offsetof(PpcState, running.cr), xerAt = offsetof(PpcState, running.xer),
                  c0At = offsetof(PpcState, running.c0), soAt = offsetof(PpcState, running.so),
                  ovAt = offsetof(PpcState, running.ov), caAt = offsetof(PpcState, running.ca);
constexpr int32_t exitAt = offsetof(PpcState, exit.kind), exitPcAt = offsetof(PpcState, exit.pc),
                  siteAt = offsetof(PpcState, exit.site), addressAt = offsetof(PpcState, exit.address);
static_assert(offsetof(PpcState, regs.gpr) == 0 && sizeof(PpcRegs::gpr) == 32 * 4);
static_assert(sizeof(PpcRegs::lr) == 4 && sizeof(PpcRegs::ctr) == 4 && sizeof(PpcRegs::pc) == 4);
static_assert(sizeof(PpcFlags::cr) == 4 && sizeof(PpcFlags::xer) == 4 && sizeof(PpcFlags::c0) == 8);
// so and ov are cleared together as one 16-bit store.
static_assert(sizeof(PpcFlags::so) == 1 && sizeof(PpcFlags::ov) == 1 && sizeof(PpcFlags::ca) == 1 &&
              ovAt == soAt + 1);
static_assert(sizeof(PpcExitRecord::kind) == 1 && sizeof(PpcExitRecord::pc) == 4 &&
              sizeof(PpcExitRecord::site) == 8 && sizeof(PpcExitRecord::address) == 4);
inline Xbyak::Address gprAt(int r) { return dword[rbx + int32_t(4 * r)]; }
inline Xbyak::Address liveCr() { return dword[rbx + crAt]; }
inline Xbyak::Address regsLr() { return dword[rbx + lrAt]; }
inline Xbyak::Address liveC0() { return qword[rbx + c0At]; }
inline Xbyak::Address liveSo() { return byte[rbx + soAt]; }
inline Xbyak::Address liveOv() { return byte[rbx + ovAt]; }
inline Xbyak::Address liveExit() { return byte[rbx + exitAt]; }
inline Xbyak::Address livePc() { return dword[rbx + exitPcAt]; }
inline Xbyak::Address liveSite() { return qword[rbx + siteAt]; }
inline Xbyak::Address liveAddress() { return dword[rbx + addressAt]; }

// The host registers that hold PowerPC registers: first those of the fixed
// ones, in the order of fixedGprs, then the block's own.
const Reg32 pool32[] = {ebp, r12d, r13d, r14d, r8d, r9d, r10d, r11d, esi, edi};
constexpr int poolSize = 10;
constexpr int fixedGprs[] = {14, 15, 17, 18, 10, 22, 12, 19, 0};
constexpr int fixedCount = int(std::size(fixedGprs));
constexpr q32 fixedMask = [] {
  q32 m = 0;
  for (int r : fixedGprs) m |= 1u << r;
  return m;
}();
// The host register index of fixed GPR [r], or -1.
constexpr int fixedHostOf(int r) {
  for (int n = 0; n < fixedCount; n++)
    if (fixedGprs[n] == r) return n;
  return -1;
}
constexpr auto fixedHostOfGpr = [] {
  std::array<int8_t, 32> of{};
  for (int r = 0; r < 32; r++) of[r] = int8_t(fixedHostOf(r));
  return of;
}();

// ---- Predicted indirect branches --------------------------------------------------
// An indirect branch (blr, bctr, bctrl through a target the block did not
// load) with its target in LR or CTR predicts the first target it reaches
// that has a block: that register compared with that pc, it jumps straight
// to the block, and only another target takes the next site of its chain
// (the miss loads the target into eax).  Each indirect branch has a chain
// of Prediction::perSite sites, the first inline and the
// rest after the block's code; the last one's miss takes the shared
// lookup.  Until a site predicts (and after its block is dropped) its
// compare never holds and it calls predictStub, which leaves for
// ppcJitRunChained to patch it; once it predicts, its jne goes straight
// to the next site, so a return that comes back to two or three callers
// in turn finds each of them by a compare of its own.  The site's bytes:
namespace Prediction {
constexpr int pcAt = 6;         // cmp dword [rbx + disp32], imm32 (81 BB disp32 imm32): the predicted pc
constexpr int missJump = 10;    // jne miss, or the next site (0F 85 rel32)
constexpr int jumpAt = 17;      // jmp rel32 (E9 rel32) to the block, or to miss
constexpr int miss = 21;        // mov eax, [rbx + disp32] (8B 83 disp32)
constexpr int branchPc = 27;    // mov ecx, pc (B9 imm32)
constexpr int call = 32;        // call predictStub (E8), or jmp indirectStub (E9) once predicted
constexpr int bytes = 37;
constexpr q32 none = 1;         // no target's pc (they are aligned)
constexpr int perSite = 3;      // the sites in an indirect branch's chain
}  // namespace Prediction

struct Gen : Xbyak::CodeGenerator {
  Gen(size_t room, void *at) : CodeGenerator(room, at) { setDefaultJmpNEAR(true); }
};

extern q8 *chainStub, *stepStub, *indirectStub, *glueStub, *glueCallStub, *leafAnsweredStub, *materialiseStub,
    *predictStub, *leafPredictStub, *leafMissStub, *leafUnheldStub, *interpreterGlueStub, *epilogue;
// enterCode(entry): into translated code at [entry], back when it leaves.
extern void (*enterCode)(void *entry);

// [n] bytes from [x] written into [g] at once (its db writes a byte a call);
// false, having written nothing, when they do not fit.
bool putBytes(Xbyak::CodeGenerator &g, const q8 *x, size_t n);
// The fixed registers into ppcRegs, or back from it.
void spillFixed(Xbyak::CodeGenerator &g);
void fillFixed(Xbyak::CodeGenerator &g);
// The shared stubs, at the cache's start; cacheUsed set past them.
void emitStubs();

}  // namespace jit
