// PowerPC instruction words: one encoder per instruction form the engine
// emits (the forms, their fields and extractors are in plat/ppcForms.h), and
// the code-buffer rules shared by every generator (word emitters, the filler, the
// conditional-branch encoders, the branch fix-up rule and the idioms).
// An instruction is its opcode constant ORed with its fields; encoders assert
// that every operand fits and never truncate one silently.
#pragma once
#include "mman/mmTypes.h"
#include "plat/ppcForms.h"
#include "stack/flavour.h"

#include <cstdint>
#include <type_traits>  // keep

// Operand checks of the encoders; skipped where a word is built at compile time.
#define ppcEncodeAssert(c)                          \
  do {                                              \
    if (!std::is_constant_evaluated()) vmAssert(c); \
  } while (0)

// ---- Operand ranges -----------------------------------------------------------
constexpr bool fitsSigned16(longlong v) { return v >= -32768 && v <= 32767; }
constexpr bool fitsUnsigned16(longlong v) { return v >= 0 && v <= 0xFFFF; }
constexpr bool isReg(q32 r) { return r < 32; }
// Branch displacements: a bc reaches +-32 KB, a b +-32 MB, both in words.
constexpr bool fitsBranch16(longlong d) { return d >= -0x8000 && d <= 0x7FFC && (d & 3) == 0; }
constexpr bool fitsBranch26(longlong d) {
  return d >= -0x2000000 && d <= 0x1FFFFFC && (d & 3) == 0;
}

// The filler: mcrf cr0,cr0, which changes nothing.
constexpr q32 ppcNop = opMcrf;

// ---- Form helpers -----------------------------------------------------------
constexpr q32 dForm(q32 op, q32 rt, q32 ra, longlong simm) {
  ppcEncodeAssert(isReg(rt) && isReg(ra) && fitsSigned16(simm));
  return op | fRT(rt) | fRA(ra) | (q32(simm) & 0xFFFF);
}
// Logical immediates: source in the RT field, destination in RA, 16 bits unsigned.
constexpr q32 dFormLogical(q32 op, q32 ra, q32 rs, q32 uimm) {
  ppcEncodeAssert(isReg(ra) && isReg(rs) && fitsUnsigned16(uimm));
  return op | fRT(rs) | fRA(ra) | uimm;
}
constexpr q32 xoForm(q32 op, q32 rt, q32 ra, q32 rb) {
  ppcEncodeAssert(isReg(rt) && isReg(ra) && isReg(rb));
  return op | fRT(rt) | fRA(ra) | fRB(rb);
}
// Logical X forms: destination RA, sources RS and RB.
constexpr q32 xFormLogical(q32 op, q32 ra, q32 rs, q32 rb) {
  ppcEncodeAssert(isReg(ra) && isReg(rs) && isReg(rb));
  return op | fRT(rs) | fRA(ra) | fRB(rb);
}
constexpr q32 mForm(q32 op, q32 ra, q32 rs, q32 sh, q32 mb, q32 me) {
  ppcEncodeAssert(isReg(ra) && isReg(rs) && sh < 32 && mb < 32 && me < 32);
  return op | fRT(rs) | fRA(ra) | fRB(sh) | fMB(mb) | fME(me);
}
// Moves from and to a special register, the SPR being part of the opcode.
constexpr q32 sprForm(q32 op, q32 r) {
  ppcEncodeAssert(isReg(r));
  return op | fRT(r);
}

// ---- Encoders, one per form the engine emits --------------------------------
constexpr q32 ppcAddi(q32 rd, q32 ra, longlong simm) { return dForm(opAddi, rd, ra, simm); }
constexpr q32 ppcAddis(q32 rd, q32 ra, longlong simm) { return dForm(opAddis, rd, ra, simm); }
constexpr q32 ppcLi(q32 rd, longlong simm) { return ppcAddi(rd, 0, simm); }
// lis takes its 16 bits as the high half, signed or not.
constexpr q32 ppcLis(q32 rd, longlong hi) {
  ppcEncodeAssert(hi >= -32768 && hi <= 0xFFFF);
  return dForm(opAddis, rd, 0, hi > 32767 ? hi - 0x10000 : hi);
}
constexpr q32 ppcAddic(q32 rd, q32 ra, longlong simm) { return dForm(opAddic, rd, ra, simm); }
constexpr q32 ppcAddicRc(q32 rd, q32 ra, longlong simm) { return dForm(opAddicRc, rd, ra, simm); }
constexpr q32 ppcOri(q32 ra, q32 rs, q32 uimm) { return dFormLogical(opOri, ra, rs, uimm); }
constexpr q32 ppcOris(q32 ra, q32 rs, q32 uimm) { return dFormLogical(opOris, ra, rs, uimm); }
constexpr q32 ppcAndiRc(q32 ra, q32 rs, q32 uimm) { return dFormLogical(opAndiRc, ra, rs, uimm); }
constexpr q32 ppcAndisRc(q32 ra, q32 rs, q32 uimm) { return dFormLogical(opAndisRc, ra, rs, uimm); }
constexpr q32 ppcCmpwi(q32 ra, longlong simm, q32 crf = 0) {
  ppcEncodeAssert(crf < 8);
  return dForm(opCmpwi, crf << 2, ra, simm);
}
constexpr q32 ppcCmplwi(q32 ra, q32 uimm, q32 crf = 0) {
  ppcEncodeAssert(crf < 8);
  return dFormLogical(opCmplwi, ra, crf << 2, uimm);
}
constexpr q32 ppcCmpw(q32 ra, q32 rb, q32 crf = 0) {
  ppcEncodeAssert(crf < 8);
  return xoForm(opCmpw, crf << 2, ra, rb);
}
constexpr q32 ppcCmplw(q32 ra, q32 rb, q32 crf = 0) {
  ppcEncodeAssert(crf < 8);
  return xoForm(opCmplw, crf << 2, ra, rb);
}
constexpr q32 ppcLwz(q32 rd, longlong d, q32 ra) { return dForm(opLwz, rd, ra, d); }
constexpr q32 ppcLbz(q32 rd, longlong d, q32 ra) { return dForm(opLbz, rd, ra, d); }
constexpr q32 ppcLhz(q32 rd, longlong d, q32 ra) { return dForm(opLhz, rd, ra, d); }
constexpr q32 ppcStw(q32 rs, longlong d, q32 ra) { return dForm(opStw, rs, ra, d); }
constexpr q32 ppcStb(q32 rs, longlong d, q32 ra) { return dForm(opStb, rs, ra, d); }
constexpr q32 ppcSth(q32 rs, longlong d, q32 ra) { return dForm(opSth, rs, ra, d); }
constexpr q32 ppcLwzx(q32 rd, q32 ra, q32 rb) { return xoForm(opLwzx, rd, ra, rb); }
constexpr q32 ppcLbzx(q32 rd, q32 ra, q32 rb) { return xoForm(opLbzx, rd, ra, rb); }
constexpr q32 ppcStwx(q32 rs, q32 ra, q32 rb) { return xoForm(opStwx, rs, ra, rb); }
constexpr q32 ppcStbx(q32 rs, q32 ra, q32 rb) { return xoForm(opStbx, rs, ra, rb); }
// Branches take the byte displacement from the branch itself.
constexpr q32 ppcB(longlong disp) {
  ppcEncodeAssert(fitsBranch26(disp));
  return opB | (q32(disp) & 0x03FFFFFC);
}
constexpr q32 ppcBl(longlong disp) {
  ppcEncodeAssert(fitsBranch26(disp));
  return opBl | (q32(disp) & 0x03FFFFFC);
}
constexpr q32 ppcBc(q32 bo, q32 bi, longlong disp) {
  ppcEncodeAssert(bo < 32 && bi < 32 && fitsBranch16(disp));
  return opBc | fRT(bo) | fRA(bi) | (q32(disp) & 0xFFFC);
}
constexpr q32 ppcBlr = opBlr;
constexpr q32 ppcBctr = opBctr;
constexpr q32 ppcBctrl = opBctrl;
constexpr q32 ppcMcrf(q32 crfD, q32 crfS) {
  ppcEncodeAssert(crfD < 8 && crfS < 8);
  return opMcrf | fCrfD(crfD) | fCrfS(crfS);
}
constexpr q32 ppcMcrxr(q32 crfD) {
  ppcEncodeAssert(crfD < 8);
  return opMcrxr | fCrfD(crfD);
}
constexpr q32 ppcRlwinm(q32 ra, q32 rs, q32 sh, q32 mb, q32 me) {
  return mForm(opRlwinm, ra, rs, sh, mb, me);
}
constexpr q32 ppcSlwi(q32 ra, q32 rs, q32 n) {
  ppcEncodeAssert(n < 32);
  return ppcRlwinm(ra, rs, n, 0, 31 - n);
}
constexpr q32 ppcSrwi(q32 ra, q32 rs, q32 n) {
  ppcEncodeAssert(n > 0 && n < 32);
  return ppcRlwinm(ra, rs, 32 - n, n, 31);
}
constexpr q32 ppcSrawi(q32 ra, q32 rs, q32 sh) {
  ppcEncodeAssert(sh < 32);
  return xFormLogical(opSrawi, ra, rs, sh);
}
constexpr q32 ppcSraw(q32 ra, q32 rs, q32 rb) { return xFormLogical(opSraw, ra, rs, rb); }
constexpr q32 ppcSlw(q32 ra, q32 rs, q32 rb) { return xFormLogical(opSlw, ra, rs, rb); }
constexpr q32 ppcAddc(q32 rd, q32 ra, q32 rb) { return xoForm(opAddc, rd, ra, rb); }
constexpr q32 ppcAddcoRc(q32 rd, q32 ra, q32 rb) { return xoForm(opAddcoRc, rd, ra, rb); }
constexpr q32 ppcSubfcoRc(q32 rd, q32 ra, q32 rb) { return xoForm(opSubfcoRc, rd, ra, rb); }
constexpr q32 ppcSubf(q32 rd, q32 ra, q32 rb) { return xoForm(opSubf, rd, ra, rb); }
constexpr q32 ppcNegoRc(q32 rd, q32 ra) { return xoForm(opNegoRc, rd, ra, 0); }
constexpr q32 ppcMullw(q32 rd, q32 ra, q32 rb) { return xoForm(opMullw, rd, ra, rb); }
constexpr q32 ppcMullwoRc(q32 rd, q32 ra, q32 rb) { return xoForm(opMullwoRc, rd, ra, rb); }
constexpr q32 ppcDivwoRc(q32 rd, q32 ra, q32 rb) { return xoForm(opDivwoRc, rd, ra, rb); }
constexpr q32 ppcAndRc(q32 ra, q32 rs, q32 rb) { return xFormLogical(opAndRc, ra, rs, rb); }
constexpr q32 ppcOrRc(q32 ra, q32 rs, q32 rb) { return xFormLogical(opOrRc, ra, rs, rb); }
constexpr q32 ppcXorRc(q32 ra, q32 rs, q32 rb) { return xFormLogical(opXorRc, ra, rs, rb); }
constexpr q32 ppcAndc(q32 ra, q32 rs, q32 rb) { return xFormLogical(opAndc, ra, rs, rb); }
constexpr q32 ppcNand(q32 ra, q32 rs, q32 rb) { return xFormLogical(opNand, ra, rs, rb); }
constexpr q32 ppcNor(q32 ra, q32 rs, q32 rb) { return xFormLogical(opNor, ra, rs, rb); }
constexpr q32 ppcMflr(q32 rd) { return sprForm(opMflr, rd); }
constexpr q32 ppcMtlr(q32 rs) { return sprForm(opMtlr, rs); }
constexpr q32 ppcMtctr(q32 rs) { return sprForm(opMtctr, rs); }
// The engine's register move: oris rA,rS,0.
constexpr q32 ppcMr(q32 ra, q32 rs) { return ppcOris(ra, rs, 0); }

// ---- Constant halves ----------------------------------------------------------
// A 32-bit value v is lis ha(v) then addic lo(v): the addic adds lo sign-extended,
// so the high half is rounded up when lo's top bit is set.
constexpr q32 ppcHa(q32 v) { return (v + 0x8000) >> 16 & 0xFFFF; }
constexpr q32 ppcLo(q32 v) { return v & 0xFFFF; }

// ---- The code buffer -----------------------------------------------------------
typedef q32 nOpW;
typedef q32 nOpL;

// The hard end of the code buffer: no word is stored at or beyond
// `cgenLimit` (null: no end).  A word that would be is dropped and
// `cgenOverflow` set, while the code pointer still advances, so the
// translator notices the overflow after the bytecode and retries with more
// room; nothing is ever written past the allocation.
extern q32 *cgenLimit;
extern bool cgenOverflow;
inline bool cgenFits(const q32 *nptr) { return cgenLimit == nullptr || nptr < cgenLimit; }

// Stores [w] at [nptr] and answers the next word.
inline q32 *cgenPutW(q32 w, q32 *nptr) {
  if (cgenFits(nptr)) *nptr = w;
  else cgenOverflow = true;
  return nptr + 1;
}
// The same on a byte address.
inline unsigned char *cgenPutL(q32 lw, unsigned char *nptr) {
  cgenPutW(lw, reinterpret_cast<q32 *>(nptr));
  return nptr + 4;
}
// Reads a word already emitted; a dropped word reads as the filler.
inline q32 cgenGetW(const q32 *nptr) { return cgenFits(nptr) ? *nptr : 0x4C000000; }
// Rewrites a word already emitted.
inline void cgenSetW(q32 *nptr, q32 w) { cgenPutW(w, nptr); }
// Fills [nptr, endptr) with the filler and answers [endptr].
inline q32 *cNopGenTo(q32 *nptr, q32 *endptr) {
  vmAssert(nptr <= endptr);
  while (nptr < endptr) nptr = cgenPutW(ppcNop, nptr);
  return endptr;
}

// ---- Conditional branches ------------------------------------------------------
// Condition codes come in pairs; opj ^ 1 is the opposite condition.
constexpr int tCondCount = 14;
constexpr q32 tCondOps[tCondCount] = {
    0x41810000,  //  0 bgt  signed greater
    0x40810000,  //  1 ble  signed less or equal
    0x41800000,  //  2 blt  signed less
    0x40800000,  //  3 bge  signed greater or equal
    0x41820000,  //  4 beq  equal (record form: zero)
    0x40820000,  //  5 bne  not equal
    0x41820000,  //  6 beq  carry set, after mcrxr cr0
    0x40820000,  //  7 bne  carry clear, after mcrxr cr0
    0x41810000,  //  8 bgt  overflow, after mcrxr cr0
    0x40830000,  //  9 bns  no overflow (SO of the record-form add)
    0x41800000,  // 10 blt  unsigned less
    0x40800000,  // 11 bge  unsigned greater or equal
    0x41810000,  // 12 bgt  unsigned greater
    0x40810000,  // 13 ble  unsigned less or equal
};

// Emits the branch of condition [opj] and answers its fix-up point.
inline q32 *tcbA(int opj, q32 *nptr) { return cgenPutW(tCondOps[opj], nptr); }

// mcrxr cr0 first: CR0 gets LT = SO, GT = OV, EQ = CA, and XER's three bits clear.
inline q32 *tcbX(int opj, q32 *nptr) { return tcbA(opj, cgenPutW(ppcMcrxr(0), nptr)); }

// The branch tests CR0 as the instruction before set it; mcrxr follows to clear XER.
inline q32 *tcbXNV(int opj, q32 *nptr) { return cgenPutW(ppcMcrxr(0), tcbA(opj, nptr)); }

// An addic. rD,rD,SIMM just before [nptr] sets no overflow bits: it becomes
// li r0,SIMM; addco. rD,r0,rD.  Answers the code pointer after the rewrite.
inline q32 *tMakeOverflowingAdd(q32 *nptr) {
  q32 w = cgenGetW(nptr - 1);
  if (ppcOpcd(w) != ppcOpcd(opAddicRc) || ppcRT(w) != ppcRA(w)) return nptr;
  q32 rd = ppcRT(w);
  cgenSetW(nptr - 1, ppcLi(0, ppcSimm(w)));
  return cgenPutW(ppcAddcoRc(rd, 0, rd), nptr);
}
inline q32 *tcbV(int opj, q32 *nptr) { return tcbX(opj, tMakeOverflowingAdd(nptr)); }
inline q32 *tcbNV(int opj, q32 *nptr) { return tcbXNV(opj, tMakeOverflowingAdd(nptr)); }

// Unsigned conditions: the signed compare just before [nptr] becomes unsigned.
inline q32 *tcbL(int opj, q32 *nptr) {
  q32 w = cgenGetW(nptr - 1);
  if (w >= opcd(31)) {                       // cmpw -> cmplw
    cgenSetW(nptr - 1, w + 0x40);
  } else if (ppcOpcd(w) == ppcOpcd(opCmpwi) && (w & 0x8000)) {   // cmpwi rA,-n -> li r0,-n; cmplw rA,r0
    cgenSetW(nptr - 1, ppcLi(0, ppcSimm(w)));
    nptr = cgenPutW(ppcCmplw(ppcRA(w), 0, ppcCrfD(w)), nptr);
  } else if (ppcOpcd(w) == ppcOpcd(opCmpwi)) {            // cmpwi rA,n -> cmplwi rA,n
    cgenSetW(nptr - 1, w - 0x04000000);
  }
  return tcbA(opj, nptr);
}

typedef q32 *(*tCondProc)(int opj, q32 *nptr);
constexpr tCondProc tCondProcs[tCondCount] = {tcbA, tcbA, tcbA, tcbA, tcbA, tcbA, tcbX,
                                              tcbX, tcbV, tcbNV, tcbL, tcbL, tcbL, tcbL};

// Low eleven bits of the opcode-31 instruction for an operation code; bit 0x20
// marks a logical operation (destination in RA, first source in RS).
constexpr int opcToOpTable[29] = {0, 0, 0, 0, 0, 0, 0, 0, 0x411, 0, 0,     0,     0x14, 0x415, 0,
                                  0, 0, 0, 0, 0, 0, 0, 0, 0,     0x379, 0, 0x279, 0,  0x39};
constexpr bool opcIsLogical(int entry) { return entry & 0x20; }

// ---- Branch fix-up -------------------------------------------------------------
// Points the branch whose fix-up point is [fixup] at [target].  A fix-up point
// just after an mcrxr belongs to the branch before it.  Answers false, leaving
// the word alone, when the displacement does not fit the branch's field.
inline bool tPatchBranch(q32 *fixup, const void *target) {
  q32 *br = fixup - 1;
  if (ppcOpcd(cgenGetW(br)) == ppcOpcd(opMcrxr)) br--;
  q32 w = cgenGetW(br);
  longlong disp = longlong(reinterpret_cast<uintptr_t>(target)) -
                  longlong(reinterpret_cast<uintptr_t>(br));
  if (ppcOpcd(w) == ppcOpcd(opB)) {
    if (!fitsBranch26(disp)) return false;
    cgenSetW(br, (w & ~0x03FFFFFCu) | (q32(disp) & 0x03FFFFFC));
  } else {
    if (!fitsBranch16(disp)) return false;
    cgenSetW(br, (w & ~0xFFFCu) | (q32(disp) & 0xFFFC));
  }
  return true;
}

// Branches emitted before their target is known.
constexpr q32 ppcBranchAlwaysShort = 0x42800000;   // bc 20,0: 16-bit displacement
constexpr q32 ppcBranchAlwaysLong = 0x48000000;    // b: 26-bit displacement

// ---- Idioms ---------------------------------------------------------------------
// A 32-bit constant: li when it fits, else lis and addic (left out when lo is 0).
inline q32 *tGenLoadConst(q32 *nptr, q32 r, q32 v) {
  if (fitsSigned16(int32_t(v))) return cgenPutW(ppcLi(r, int32_t(v)), nptr);
  nptr = cgenPutW(ppcLis(r, ppcHa(v)), nptr);
  if (ppcLo(v) == 0) return nptr;
  return cgenPutW(ppcAddic(r, r, int16_t(ppcLo(v))), nptr);
}
// An object pointer or other patchable constant: always the lis/addic pair.
inline q32 *tGenLoadPair(q32 *nptr, q32 r, q32 v) {
  nptr = cgenPutW(ppcLis(r, ppcHa(v)), nptr);
  return cgenPutW(ppcAddic(r, r, int16_t(ppcLo(v))), nptr);
}
inline q32 *tGenMove(q32 *nptr, q32 ra, q32 rs) { return cgenPutW(ppcMr(ra, rs), nptr); }
// Absolute call of [target] through r22 and the count register.
inline q32 *tGenCallAbs(q32 *nptr, q32 target) {
  return cgenPutW(ppcBctrl, cgenPutW(ppcMtctr(22), tGenLoadPair(nptr, 22, target)));
}
inline q32 *tGenJumpAbs(q32 *nptr, q32 target) {
  return cgenPutW(ppcBctr, cgenPutW(ppcMtctr(22), tGenLoadPair(nptr, 22, target)));
}
// bl to [target], relative to the site.
inline q32 *tGenBl(q32 *nptr, const void *target) {
  longlong disp = longlong(reinterpret_cast<uintptr_t>(target)) -
                  longlong(reinterpret_cast<uintptr_t>(nptr));
  return cgenPutW(ppcBl(disp), nptr);
}
inline q32 *tGenReturn(q32 *nptr) { return cgenPutW(ppcBlr, nptr); }
// r18 := r17 + [d]: one addic. when d fits (-32768 takes the long form).
inline q32 *tGenSetSP(q32 *nptr, int32_t d) {
  if (d >= -32767 && d <= 32767) return cgenPutW(ppcAddicRc(18, 17, d), nptr);
  nptr = tGenLoadPair(nptr, 22, q32(d));
  return cgenPutW(ppcAddc(18, 22, 17), nptr);
}
