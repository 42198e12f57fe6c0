// The rotates and shifts: rlwinm, srawi, sraw (with CA where it is
// live), slw.
#define XBYAK_NO_EXCEPTION
#include "mman/mmTypes.h"
#include "plat/ppcDecoded.h"
#include "plat/ppcJitRegion.h"
#include "plat/ppcJitStubs.h"
#include "plat/ppcJitTranslator.h"
#include "plat/ppcJitWriter.h"
#include "plat/x86Encode.h"

#include <xbyak/xbyak.h>

namespace jit {

using namespace Xbyak;
using namespace Xbyak::util;

bool Translator::emitShift(const Insn &i) {
  const PpcOp &op = i.op;
  int d = op.d, a = op.a, b = op.b;
  switch (op.kind) {
    case kindRlwinm:
      binary(d, a, [&](const Reg32 &r) {
        if (b) write(x86ShiftImm(shiftRol, r, b));
        write(x86AluImm(aluAnd, r, q32(op.imm)));
      });
      return true;
    case kindSrawi: srawi(i); return true;
    case kindSraw: sraw(i); return true;
    case kindSlw:
      load(ecx, b);
      g.and_(ecx, 63);
      load(eax, a);
      g.shl(rax, cl);
      put(d, eax);
      return true;
    default: return false;
  }
}

void Translator::srawi(const Insn &i) {
  const PpcOp &op = i.op;
  load(eax, op.a);
  if (i.caLive) {
    g.test(eax, op.imm);
    g.setnz(cl);
    g.test(eax, eax);
    g.sets(dl);
    g.and_(cl, dl);
    write(x86StoreByteReg(field(caAt), cl));
  }
  g.sar(eax, op.b);
  put(op.d, eax);
}

// In 64 bits a count of 32 to 63 shifts in the sign, and the bits
// shifted out include the sign's extension: both as the processor does.
void Translator::sraw(const Insn &i) {
  const PpcOp &op = i.op;
  load(ecx, op.b);
  g.and_(ecx, 63);
  load(eax, op.a);
  g.movsxd(rax, eax);
  if (i.caLive) {
    g.mov(edx, 1);
    g.shl(rdx, cl);
    g.sub(rdx, 1);
    g.test(rax, rdx);
    g.setnz(dl);
    g.test(rax, rax);
    g.sets(dh);
    g.and_(dl, dh);
    write(x86StoreByteReg(field(caAt), dl));
  }
  g.sar(rax, cl);
  put(op.d, eax);
}

}  // namespace jit
