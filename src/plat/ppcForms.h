// PowerPC instruction words: the fields, the opcode of every form the engine
// emits and runs (from ppcForms.def), the extractors that read fields back,
// and the lookup of a word's form.  The encoders (tran/tPpcEncode.h) and the
// interpreter (ppcCpu.cpp) share these, so that both agree on every form.
#pragma once
#include "mman/mmTypes.h"

#include <cstdint>

// ---- Fields ------------------------------------------------------------------
constexpr q32 opcd(q32 op) { return op << 26; }
constexpr q32 xo19(q32 xo) { return opcd(19) | xo << 1; }
constexpr q32 xo31(q32 xo) { return opcd(31) | xo << 1; }
constexpr q32 fRT(q32 r) { return r << 21; }   // also RS, BO, crfD (<< 2)
constexpr q32 fRA(q32 r) { return r << 16; }   // also BI, crfS (<< 2)
constexpr q32 fRB(q32 r) { return r << 11; }   // also SH
constexpr q32 fMB(q32 m) { return m << 6; }
constexpr q32 fME(q32 m) { return m << 1; }
constexpr q32 fCrfD(q32 f) { return f << 23; }
constexpr q32 fCrfS(q32 f) { return f << 18; }
// An SPR number is stored with its two 5-bit halves swapped.
constexpr q32 fSpr(q32 spr) { return fRA(spr & 31) | fRB(spr >> 5); }
constexpr q32 bitOE = 0x400;   // XO forms: record overflow in XER[OV] and XER[SO]
constexpr q32 bitRc = 0x1;     // record the result's comparison with 0 in CR0
constexpr q32 bitLK = 0x1;     // branches: put the address after the branch in LR
constexpr q32 bitAA = 0x2;     // branches: the target is absolute

constexpr q32 sprLR = 8, sprCTR = 9;
// bc's BO field: branch if the CR bit is clear, if it is set, always.
constexpr q32 boFalse = 4, boTrue = 12, boAlways = 20;
// Bits of a CR field as BI offsets.
constexpr q32 crLT = 0, crGT = 1, crEQ = 2, crSO = 3;

// ---- The forms ------------------------------------------------------------------
constexpr q32 mOpcd = opcd(63), mXo = mOpcd | 0x7FF, mCmpL = 0x00600000, mSpr = fSpr(1023);

#define PPC_FORM(name, opcode, mask) constexpr q32 op##name = opcode;
#include "plat/ppcForms.def"
#undef PPC_FORM

enum PpcForm : q8 {
#define PPC_FORM(name, opcode, mask) form##name,
#include "plat/ppcForms.def"
#undef PPC_FORM
  formNone   // a word that is none of the forms
};

struct PpcFormBits {
  q32 opcode, mask;
};
constexpr PpcFormBits ppcFormBits[formNone] = {
#define PPC_FORM(name, opcode, mask) {opcode, mask},
#include "plat/ppcForms.def"
#undef PPC_FORM
};

// The forms by primary opcode, each opcode's in the list's order: forms
// [first[p], first[p + 1]) of [forms] have opcode p.  Every form's mask
// holds the primary opcode, so a word is only ever one of its opcode's.
struct PpcFormsByOpcode {
  q8 first[65];
  q8 forms[formNone];
};
constexpr PpcFormsByOpcode ppcFormsByOpcode = [] {
  PpcFormsByOpcode t{};
  int n = 0;
  for (q32 p = 0; p < 64; p++) {
    t.first[p] = q8(n);
    for (q8 f = 0; f < formNone; f++)
      if (ppcFormBits[f].opcode >> 26 == p) t.forms[n++] = f;
  }
  t.first[64] = q8(n);
  return t;
}();
static_assert([] {
  for (const PpcFormBits &f : ppcFormBits)
    if ((f.mask & mOpcd) != mOpcd) return false;
  return true;
}(), "a form whose mask leaves out the primary opcode");

// The form of [w]; formNone when it is none of them.
constexpr PpcForm ppcFormOf(q32 w) {
  const PpcFormsByOpcode &t = ppcFormsByOpcode;
  for (int n = t.first[w >> 26]; n < t.first[(w >> 26) + 1]; n++) {
    q8 f = t.forms[n];
    if ((w & ppcFormBits[f].mask) == ppcFormBits[f].opcode) return PpcForm(f);
  }
  return formNone;
}

// ---- Extractors, mirroring the fields above ---------------------------------
constexpr q32 ppcOpcd(q32 w) { return w >> 26; }
constexpr q32 ppcRT(q32 w) { return w >> 21 & 31; }
constexpr q32 ppcRA(q32 w) { return w >> 16 & 31; }
constexpr q32 ppcRB(q32 w) { return w >> 11 & 31; }
constexpr q32 ppcMB(q32 w) { return w >> 6 & 31; }
constexpr q32 ppcME(q32 w) { return w >> 1 & 31; }
constexpr q32 ppcCrfD(q32 w) { return w >> 23 & 7; }
constexpr q32 ppcCrfS(q32 w) { return w >> 18 & 7; }
constexpr q32 ppcUimm(q32 w) { return w & 0xFFFF; }
constexpr int32_t ppcSimm(q32 w) { return int16_t(w & 0xFFFF); }
constexpr int32_t ppcBD(q32 w) { return int16_t(w & 0xFFFC); }
constexpr int32_t ppcLI(q32 w) { return int32_t(w << 6) >> 6 & ~3; }
