// The special registers: mflr, mtlr, mtctr, nop; mcrf and mcrxr, the
// moves between CR fields and from XER, and the clearing of XER's flags.
#define XBYAK_NO_EXCEPTION
#include "plat/ppcCpu.h"
#include "plat/ppcDecoded.h"
#include "plat/ppcJitRegion.h"
#include "plat/ppcJitStubs.h"
#include "plat/ppcJitTranslator.h"
#include "plat/ppcJitWriter.h"
#include "plat/x86Encode.h"

#include <cstddef>
#include <iterator>
#include <xbyak/xbyak.h>

namespace jit {

using namespace Xbyak;
using namespace Xbyak::util;

// LR and CTR to and from GPRs, and the word that does nothing.
bool Translator::emitSpecial(const Insn &i) {
  const PpcOp &op = i.op;
  switch (op.kind) {
    case kindMflr:
      write(x86Load(eax, field(lrAt)));
      put(op.d, eax);
      return true;
    case kindMtlr: write(x86Store(field(lrAt), get(op.a, eax))); return true;
    case kindMtctr: write(x86Store(field(ctrAt), get(op.a, eax))); return true;
    case kindNop: return true;
    default: return false;
  }
}

// The moves between CR fields and from XER.
bool Translator::emitCrMove(const Insn &i) {
  const PpcOp &op = i.op;
  int d = op.d, a = op.a;
  switch (op.kind) {
    case kindMcrf:
      g.call(materialiseStub);
      path.cr0Lazy = false;
      g.mov(eax, liveCr());
      g.shr(eax, a);
      g.and_(eax, 15);
      g.shl(eax, d);
      g.mov(ecx, liveCr());
      g.and_(ecx, ~(15u << d));
      g.or_(ecx, eax);
      g.mov(liveCr(), ecx);
      return true;
    case kindMcrxr:
    case kindMcrxrCr0:
      if (op.kind == kindMcrxrCr0 && !i.cr0Live) {   // the field dies unread
        clearXerFlags(true);
        path.cr0Lazy = false;
        return true;
      }
      if (op.kind == kindMcrxr) g.call(materialiseStub);
      mcrxr(d);
      if (op.kind == kindMcrxrCr0) write(x86MovImm64(r15, ppcCrBits));
      path.cr0Lazy = false;
      return true;
    default: return false;
  }
}

// XER's SO, OV, CA and bit 28 become CR field [shift]; XER loses them.
void Translator::mcrxr(int shift) {
  write(x86LoadByte(eax, field(soAt)));
  write(x86ShiftImm(shiftShl, eax, 3));
  write(x86LoadByte(ecx, field(ovAt)));
  write(x86LeaScaled(eax, eax, ecx, 4));
  write(x86LoadByte(ecx, field(caAt)));
  write(x86LeaScaled(eax, eax, ecx, 2));
  write(x86Load(ecx, field(xerAt)));
  write(x86ShiftImm(shiftShr, ecx, 28));
  write(x86AluImm(aluAnd, ecx, 1));
  write(x86Alu(aluOr, eax, ecx));
  write(x86ShiftImm(shiftShl, eax, shift));
  write(x86Load(ecx, field(crAt)));
  write(x86AluImm(aluAnd, ecx, ~(15u << shift)));
  write(x86Alu(aluOr, ecx, eax));
  write(x86Store(field(crAt), ecx));
  write(x86AluMem(aluAnd, field(xerAt), 0x0FFFFFFF));
  write(x86StoreByteImm(field(soAt), 0));
  write(x86StoreByteImm(field(ovAt), 0));
  write(x86StoreByteImm(field(caAt), 0));
}

// mcrxr's clearing of XER's SO, OV, CA (CA only when [ca]) and bit 28.
void Translator::clearXerFlags(bool ca) {
  static_assert(offsetof(PpcFlags, ov) == offsetof(PpcFlags, so) + 1);
  write(x86StoreWordZero(field(soAt)));
  if (ca) write(x86StoreByteImm(field(caAt), 0));
  write(x86AluMem(aluAnd, field(xerAt), 0x0FFFFFFF));
}

}  // namespace jit
