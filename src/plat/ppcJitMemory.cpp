// The loads and stores: lwz, lhz, lbz, stw, sth, stb, displaced from a
// register or zero, or indexed; each address checked inline against the
// arena's data or the globals, or by its base's check once for the
// accesses after it, with a slow path that steps the word where it fails.
#define XBYAK_NO_EXCEPTION
#include "mman/mmTypes.h"
#include "plat/ppcData.h"
#include "plat/ppcDecoded.h"
#include "plat/ppcJitCommon.h"
#include "plat/ppcJitRegion.h"
#include "plat/ppcJitStubs.h"
#include "plat/ppcJitTranslator.h"
#include "plat/ppcJitWriter.h"
#include "plat/x86Encode.h"

#include <algorithm>
#include <iterator>
#include <xbyak/xbyak.h>

namespace jit {

using namespace Xbyak;
using namespace Xbyak::util;

// The loads and stores: displaced from a register or zero, or indexed.
bool Translator::emitAccess(const Insn &i) {
  const PpcOp &op = i.op;
  int a = op.a, b = op.b;
  int32_t imm = op.imm;
  switch (op.kind) {
    case kindLwz: access(i, false, 4, a, -1, imm); return true;
    case kindLbz: access(i, false, 1, a, -1, imm); return true;
    case kindLhz: access(i, false, 2, a, -1, imm); return true;
    case kindStw: access(i, true, 4, a, -1, imm); return true;
    case kindStb: access(i, true, 1, a, -1, imm); return true;
    case kindSth: access(i, true, 2, a, -1, imm); return true;
    case kindLwzZ: access(i, false, 4, -1, -1, imm); return true;
    case kindLbzZ: access(i, false, 1, -1, -1, imm); return true;
    case kindLhzZ: access(i, false, 2, -1, -1, imm); return true;
    case kindStwZ: access(i, true, 4, -1, -1, imm); return true;
    case kindStbZ: access(i, true, 1, -1, -1, imm); return true;
    case kindSthZ: access(i, true, 2, -1, -1, imm); return true;
    case kindLwzx: access(i, false, 4, a, b, 0); return true;
    case kindLbzx: access(i, false, 1, a, b, 0); return true;
    case kindStwx: access(i, true, 4, a, b, 0); return true;
    case kindStbx: access(i, true, 1, a, b, 0); return true;
    case kindLwzxZ: access(i, false, 4, b, -1, 0); return true;
    case kindLbzxZ: access(i, false, 1, b, -1, 0); return true;
    case kindStwxZ: access(i, true, 4, b, -1, 0); return true;
    case kindStbxZ: access(i, true, 1, b, -1, 0); return true;
    default: return false;
  }
}

void Translator::access(const Insn &i, bool store, int size, int base, int index, int32_t disp) {
  X86Mem at = address(i, base, index, disp, size, store);
  if (store) storeFrom(i.op.d, size, at); else loadInto(i.op.d, size, at);
}

// The effective address, with the inline bounds check where it is needed.
// Answers the operand's address: where it is known, or the base is checked,
// the access itself adds the displacement (a checked base is far enough
// inside the arena that base + disp never wraps).
X86Mem Translator::address(const Insn &i, int base, int index, int32_t disp, int size, bool store) {
  bool knownBase = base < 0 || path.known[base].is, knownIndex = index < 0 || path.known[index].is;
  if (knownBase && knownIndex) {   // checked now, once
    q32 at = (base < 0 ? 0 : path.known[base].value) + (index < 0 ? q32(disp) : path.known[index].value);
    if (inFastRange(at, size, store)) {
      if (at < 0x80000000u) return {-1, int32_t(at)};   // a sign-extended 32-bit displacement
      write(x86MovImm(eax, at));
      return {0, 0};
    }
  }
  if (base >= 0 && index < 0 && disp % size == 0) {
    Reg32 rb = get(base, eax);   // loaded once, for the check and the access
    if (checkedBase(i, base, rb, disp, size)) return {rb.getIdx(), disp};
  }
  if (base >= 0 && index >= 0) {
    load(eax, base);
    write(x86Alu(aluAdd, eax, get(index, ecx)));
  } else if (base >= 0) {
    Reg32 rb = get(base, eax);
    write(x86Lea(eax, {rb.getIdx(), disp}));
  } else {
    write(x86MovImm(eax, q32(disp)));
  }
  Slow *s = &addedSlow(i, size);
  // A table among the engine's globals, its base known, is checked
  // against the globals first, the arena in the slow path.
  Range globals = globalsFor(store);
  auto inGlobals = [&](int r) { return r >= 0 && path.known[r].is && path.known[r].value - globals.low < globals.span; };
  s->globalsFirst = inGlobals(base) || inGlobals(index);
  s->store = store;
  rangeCheck(size, s->globalsFirst, store);
  jae(s->slow);
  place(s->back);
  return {0, 0};
}

// A slow path for the access of [size] bytes at [i] (0: a base's check),
// stepping it with the flags and registers as they are here.
Slow &Translator::addedSlow(const Insn &i, int size) {
  Slow &s = added(slows, slowCount);
  s.pc = i.pc;
  s.size = size;
  s.cr0 = i.cr0From;
  s.ca = i.caFrom;
  s.dirty = path.dirty;
  return s;
}

Translator::Range Translator::globalsFor(bool store) {
  return store ? Range{ppcData.writable.low, ppcData.writable.units[1]} : Range{ppcData.globals.low, ppcData.globals.units[1]};
}

// ecx set from the address in eax and compared so that below holds when
// the access lies in the arena's data, or with [globals] in the globals
// a load or a [store] may reach.
void Translator::rangeCheck(int size, bool globals, bool store) {
  int shift = size == 4 ? 2 : size == 2 ? 1 : 0;
  Range r = globals ? globalsFor(store) : Range{ppcData.arena.low, ppcData.arena.units[1]};
  q32 low = r.low, span = r.span;
  write(x86Lea(ecx, {0, int32_t(0u - low)}));
  if (shift) write(x86ShiftImm(shiftRor, ecx, shift));
  write(x86AluImm(aluCmp, ecx, span >> shift));
}

// Whether base+disp needs no check of its own: the base's value was found
// aligned and at least [room[base]] bytes inside the arena's ends,
// here (once, for the accesses after it too) or before, on this path.
// Where that check fails, the interpreter runs the rest.
bool Translator::checkedBase(const Insn &i, int base, const Reg32 &value, int32_t disp, int size) {
  q32 reach = (disp < 0 ? 0u - q32(disp) : q32(disp)) + q32(size);
  if (path.room[base] >= reach) return true;
  if (!basesCheck() || reach > baseRoom) return false;
  Slow *s = &addedSlow(i, 0);
  q32 bit = 1u << base;
  if (path.alignedRoom[base] >= reach) {   // in room unless misaligned
    write(x86TestImm(value, 3));
    jnz(s->slow);
  } else {
    checkBase(value, s->slow, path.aligned & bit);
    path.alignedRoom[base] = baseRoom;
  }
  path.room[base] = path.alignedRoom[base];
  path.aligned |= bit;
  return true;
}

// The inline check below, made on an address known when translating.
bool Translator::inFastRange(q32 at, int size, bool store) {
  int shift = size == 4 ? 2 : size == 2 ? 1 : 0;
  auto within = [&](q32 low, q32 span) {
    q32 off = at - low;
    q32 rotated = shift ? (off >> shift | off << (32 - shift)) : off;
    return rotated < (span >> shift);
  };
  Range globals = globalsFor(store);
  return within(ppcData.arena.low, ppcData.arena.units[1]) || within(globals.low, globals.span);
}

void Translator::loadInto(int d, int size, X86Mem at) {
  Reg32 into = isCached(d) ? host(d) : edx;
  if (size == 4) write(x86MemOp(0, 0x8B, into.getIdx(), at, false));
  else write(x86MemOp(0, size == 2 ? 0xB7 : 0xB6, into.getIdx(), at, false, true));   // movzx
  put(d, into);
}

void Translator::storeFrom(int s, int size, X86Mem at) {
  Reg32 v = get(s, edx);
  if (size == 4) write(x86MemOp(0, 0x89, v.getIdx(), at, false));
  else if (size == 2) write(x86MemOp(0x66, 0x89, v.getIdx(), at, false));
  else write(x86MemOp(0, 0x88, v.getIdx(), at, v.getIdx() >= 4));
}

void Translator::emitSlows() {
  for (int n = 0; n < slowCount; n++) {
    Slow *s = &slows[n];
    place(s->slow);
    if (s->size != 0) {   // not a base's check: the other range may hold the address
      rangeCheck(s->size, !s->globalsFirst, s->store);
      jb(s->back);
    }
    rebuildFlags(s->cr0, s->ca);
    path.dirty = s->dirty;
    exitStep(s->pc);
  }
}

// CR0 (lazy, in r15) and CA as [cr0] and [ca] say they follow from the
// GPRs here; uses rax, rcx, rdx.
void Translator::rebuildFlags(const FlagRecipe &cr0, const FlagRecipe &ca) {
  using F = FlagRecipe;
  if (cr0.kind == F::result) {
    write(x86Movsxd(r15, get(cr0.a, eax)));
  } else if (cr0.kind == F::compare) {
    Reg32 x = get(cr0.a, eax);
    if (cr0.isSigned) write(x86Movsxd(r15, x)); else write(x86MovReg(r15d, x));
    if (cr0.withReg) {
      Reg32 y = get(cr0.b, ecx);
      if (cr0.isSigned) write(x86Movsxd(rcx, y)); else write(x86MovReg(ecx, y));
    } else if (cr0.isSigned) {
      write(x86MovImm64(rcx, ulonglong(longlong(cr0.imm))));
    } else {
      write(x86MovImm(ecx, q32(cr0.imm)));
    }
    write(x86Alu(aluSub, r15, rcx));
  }
  if (ca.kind == F::below || ca.kind == F::notAbove) {
    Reg32 x = get(ca.a, eax);
    if (ca.withReg) write(x86Alu(aluCmp, x, get(ca.b, ecx))); else write(x86AluImm(aluCmp, x, q32(ca.imm)));
    write(x86SetFlag(ca.kind == F::below ? ccB : ccBe, field(caAt)));
  } else if (ca.kind == F::zero) {
    write(x86StoreByteImm(field(caAt), 0));
  }
}

}  // namespace jit
