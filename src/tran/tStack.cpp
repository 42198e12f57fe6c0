// The simulated operand stack: the fixed frame descriptors and the
// operations that turn entries into code.
#include "tran/tStack.h"

#include "mman/mmObjLayout.h"
#include "plat/lnxArena.h"
#include "plat/unxIO.h"
#include "stack/fatal.h"
#include "stack/flavour.h"
#include "tran/nmZone.h"
#include "tran/tCgen.h"
#include "tran/tMain.h"
#include "tran/tMapTran.h"
#include "tran/tPpcEncode.h"
#include "tran/tRegs.h"
#include "tran/tServices.h"

#include <cstdio>

// All of these pointers are null until tStackInit has run, so nothing may index the tables or
// follow seSelf before that.
stackEntry *stackSim, *spill, *stackLocals, *stackEmpty, *stackTemps, *stackBase;
stackEntry stackLocalsFrameless[2];
stackEntry seSelfNormal, seSelfFrameless;
stackEntry *seSelf;

stackEntry seStackLimitEntry() { return seOf(stAbs, seStackLimit.address); }

// ---- Tables ---------------------------------------------------------------------

static stackEntry *permTable(int entries) {
  // Every entry takes 8 bytes, so the 510 local descriptors need 4080. A table must have an
  // address that fits 32 bits, because a stSpill entry keeps the address of its spill record in a
  // q32 field.
  q32 at = nMethodPermAlloc(q32(entries * sizeof(stackEntry)));
  if (at == 0) doPanic(__FILE__, __LINE__);
  return hostPtrTo<stackEntry>(at);
}

// The local descriptors: arguments passed on the stack above the frame
// (+1016 down to +8), the two slots of the register arguments, then the
// temporaries from -24 down.
static stackEntry localDescriptor(int i) {
  // Index 0 gives 254 * 4 = 1016 and index 252 gives 8. The two register arguments follow at -16
  // and -20, and index 255 starts the temporaries at -24. Only temporaries are stMem, which makes
  // a sfVariables flush treat copies of them as changeable.
  if (i <= 252) return seMem(stSafeMem, bFrame, (254 - i) * 4);
  if (i == 253) return seMem(stSafeMem, bFrame, -16);
  if (i == 254) return seMem(stSafeMem, bFrame, -20);
  return seMem(stMem, bFrame, -24 - 4 * (i - 255));
}

// The order matters: the spill homes are derived from stackLocals, and the stackSim entries hold
// the addresses of those homes.
void tStackInit() {
  stackLocals = permTable(stackLocalsEntries);
  stackSim = permTable(stackSimEntries);
  spill = permTable(stackSimEntries);
  for (int i = 0; i < stackLocalsEntries; i++) stackLocals[i] = localDescriptor(i);
  for (int i = 0; i < stackSimEntries; i++) {
    // Simulated slot i is local 253 + i: slot 0 lies at -16, slot 2 at -24, and slot 256 uses the
    // last descriptor, 509. The home is made a safe kind because it stands for the slot itself,
    // not for a variable that a store may change.
    stackEntry home = stackLocals[253 + i];
    if (home.type == stReg) home.type = stSafeReg;
    if (home.type == stMem) home.type = stSafeMem;
    spill[i] = home;
    stackSim[i] = seOf(stSpill, q32(uintptr_t(&spill[i])));
  }
  // Four entries are 32 bytes, which lets seSlotDisp halve a byte distance. For stackSim + 2 it
  // computes (-32 - 16) / 2 = -24, the slot's displacement, as entries are 8 bytes and slots 4.
  stackBase = stackSim - 4;
  stackEmpty = stackSim - 1;
  stackTemps = stackLocals + 253;
  // Without a frame the arguments and the receiver have no memory home, so their descriptors name
  // the registers they arrive in.
  stackLocalsFrameless[0] = seReg(rArg1);
  stackLocalsFrameless[1] = seReg(rArg2);
  seSelfNormal = seMem(stSafeMem, bFrame, -12);
  seSelfFrameless = seReg(rReceiver);
  seSelf = &seSelfNormal;
}

// ---- Instruction helpers -------------------------------------------------------

static q32 *emitW(q32 w, q32 *nptr) { return cgenPutW(w, nptr); }
static q32 *loadWord(int reg, const stackEntry *mem, q32 *nptr) {
  return emitW(ppcLwz(reg, mem->info.mem.disp, mem->info.mem.base), nptr);
}
// Tags an untagged integer (kind 2) or character (kind 3) from [src] into [reg].
static q32 *tagInto(int reg, int src, stackType kind, q32 *nptr) {
  // The shift also clears the two low bits, then the tag is added: integer 5 becomes 20 + 3 = 23,
  // character 65 becomes 260 + 1 = 261. The add is a recording form and overwrites cr0, so a
  // condition held there does not survive tagging. [src] and [reg] may be the same.
  nptr = emitW(ppcRlwinm(reg, src, 2, 0, 29), nptr);
  return emitW(ppcAddicRc(reg, reg, kind == stRegInt ? 3 : 1), nptr);
}
// An object literal: the lis/addic pair, found again through the pc map.
static q32 *loadObjectLit(int reg, oop lit, q32 *nptr) {
  nptr = tGenLoadPair(nptr, reg, lit);
  // The map entry is made after the pair is written; -8 steps back over its two 4-byte
  // instructions.
  genMapLit(lit, nptr, -8);
  return nptr;
}
static bool isMemKind(const stackEntry *e) { return e->type == stMem || e->type == stSafeMem; }

// ---- Loads -----------------------------------------------------------------------

q32 *tStackLoad(stackEntry *sep, int reg, q32 *nptr) {
  switch (sep->type) {
  case stReg:
  case stRegIsInt:
  case stSafeReg:
    return sep->info.reg == reg ? nptr : tGenMove(nptr, reg, sep->info.reg);
  case stRegInt:
  case stRegChar:
    return tagInto(reg, sep->info.reg, sep->type, nptr);
  case stLit:
    // An immediate is a value and not an object's address, so it needs no entry in the pc map.
    if (oopIsImm(sep->info.lit)) return tGenLoadConst(nptr, reg, sep->info.lit);
    return loadObjectLit(reg, sep->info.lit, nptr);
  case stSpill:
    return tStackLoad(seSpillRecord(sep), reg, nptr);
  case stMem:
  case stSafeMem:
    return loadWord(reg, sep, nptr);
  default:
    TAbort("Bad type in tStackLoad", nullptr, nptr);
  }
}

// Answers in [rsp] where the value really is, which may be the entry's own register instead of
// [reg]; callers must go on with [rsp]. Code is emitted only if the value is not yet in a usable
// register.
q32 *tStackLoadValue(stackEntry *sep, int reg, stackType regType, stackEntry *rsp, q32 *nptr) {
  switch (sep->type) {
  case stReg:
  case stRegIsInt:
  case stSafeReg:
    *rsp = *sep;
    return nptr;
  case stRegInt:
  case stRegChar:
    // An untagged value stays untagged only if the caller asked for exactly that kind. A stRegChar
    // entry requested as stRegInt is tagged into [reg] and reported as stReg.
    if (sep->type == regType) {
      *rsp = *sep;
      return nptr;
    }
    break;
  default:
    break;
  }
  nptr = tStackLoad(sep, reg, nptr);
  *rsp = seReg(reg);
  return nptr;
}

// For values that will serve as addresses: SmallInteger and untagged register kinds abort, while
// absolute words and code addresses are allowed.
q32 *tStackLoadBase(stackEntry *sep, int breg, q32 *nptr) {
  switch (sep->type) {
  case stReg:
  case stSafeReg:
    return sep->info.reg == breg ? nptr : tGenMove(nptr, breg, sep->info.reg);
  case stLit:
    return loadObjectLit(breg, sep->info.lit, nptr);   // the writer ignores immediates
  case stSpill:
    return tStackLoadBase(seSpillRecord(sep), breg, nptr);
  case stMem:
  case stSafeMem:
    return loadWord(breg, sep, nptr);
  case stAbs:
    // The load sign-extends its 16-bit displacement, so the high half must be adjusted for it:
    // 0x12348000 is reached as 0x12350000 - 0x8000.
    nptr = emitW(ppcLis(breg, ppcHa(sep->info.addr)), nptr);
    return emitW(ppcLwz(breg, int16_t(ppcLo(sep->info.addr)), breg), nptr);
  case stLocProg:
    nptr = tGenLoadPair(nptr, breg, sep->info.nptr);
    genMapLocProg(nptr, -8);
    return nptr;
  default:
    TAbort("Bad type in tStackLoadBase", nullptr, nptr);
  }
}

// Loads the oop and then, through the same register, the object's first word, which points to its
// body. The oop in [breg] is lost, and the entry must denote an object, since an immediate has no
// word to read.
q32 *tStackLoadDataPtr(stackEntry *sep, int breg, int *prreg, q32 *nptr) {
  nptr = sep->type == stMem ? loadWord(breg, sep, nptr) : tStackLoadBase(sep, breg, nptr);
  *prreg = breg;
  return emitW(ppcLwz(breg, 0, breg), nptr);
}

// ---- Stores ----------------------------------------------------------------------

q32 *tStackStore(stackEntry *sep, int base, int disp, q32 *nptr) {
  switch (sep->type) {
  case stReg:
  case stRegIsInt:
  case stSafeReg:
    return emitW(ppcStw(sep->info.reg, disp, base), nptr);
  case stRegInt:
  case stRegChar:
    // Tagging happens in the entry's own register, so the entry must become stReg. Left as
    // stRegInt, the next use would tag again and turn 23 into 95.
    nptr = tStackLoad(sep, sep->info.reg, nptr);
    sep->type = stReg;
    return emitW(ppcStw(sep->info.reg, disp, base), nptr);
  case stLit:
    if (oopIsImm(sep->info.lit)) {
      // The literal passes through a scratch register, rTT here and rTemp for an object, so [base]
      // must not be that register: it would be overwritten before the store uses it.
      nptr = tGenLoadConst(nptr, rTT, sep->info.lit);
      return emitW(ppcStw(rTT, disp, base), nptr);
    }
    nptr = loadObjectLit(rTemp, sep->info.lit, nptr);
    return emitW(ppcStw(rTemp, disp, base), nptr);
  case stSpill:
    return tStackStore(seSpillRecord(sep), base, disp, nptr);
  case stMem:
  case stSafeMem:
    // The word is copied through rTT, which therefore can address neither the source nor the
    // destination.
    vmAssert(sep->info.mem.base != int(rTT) && base != int(rTT));
    nptr = loadWord(rTT, sep, nptr);
    return emitW(ppcStw(rTT, disp, base), nptr);
  default:
    TAbort("Bad type in tStackStore", nullptr, nptr);
  }
}

q32 *tStackPush(stackEntry *sep, q32 *nptr) {
  // The entry's index in stackSim selects its home, so [sep] must point into stackSim and not to a
  // copy. The push may overwrite rTT or rTemp. Callers skip entries that are already stSpill,
  // which would only be read from their slot and written back.
  stackEntry *r = &spill[sep - stackSim];
  if (r->type == stSafeReg) nptr = tStackLoad(sep, r->info.reg, nptr);
  else if (isMemKind(r)) nptr = tStackStore(sep, r->info.mem.base, r->info.mem.disp, nptr);
  else TAbort("Bad spill type in tStackPush", nullptr, nptr);
  *sep = seOf(stSpill, q32(uintptr_t(r)));
  return nptr;
}

// ---- Flushing ----------------------------------------------------------------------

static bool inRegister(const stackEntry *e) {
  // Relies on the enum order: kinds 0 to 3 count, stSafeReg does not. A memory word addressed
  // through a register other than the frame pointer counts too, as it is unreachable once that
  // register changes.
  if (e->type <= stRegChar) return true;
  return isMemKind(e) && e->info.mem.base != int(bFrame) && !regIsCached(e->info.mem.base);
}
// Entries whose value no store into a variable can change.
static bool survivesVariableStores(const stackEntry *e) {
  // A plain register entry is not listed here, so a sfVariables flush pushes it.
  return (e->type == stSafeMem && e->info.mem.base == int(bFrame)) || e->type == stSafeReg ||
         e->type == stLit || e->type == stLocProg || e->type == stSpill;
}

// The highest entry up to [ssp] that severity [kind] must push, or null.
static stackEntry *flushBoundary(stackEntry *ssp, int kind) {
  if (kind == sfRegisters) {
    for (stackEntry *e = ssp; e > stackEmpty; e--)
      if (inRegister(e)) return e;
    return nullptr;
  }
  if (kind == sfVariables) {
    for (stackEntry *e = ssp; e > stackEmpty; e--)
      if (!survivesVariableStores(e)) return e;
    return nullptr;
  }
  return ssp;
}

// Pushes everything from the bottom up to the boundary, not just the entries that made it
// necessary. With literal, register, literal from the bottom up, sfRegisters stores the first two
// and leaves the top literal unloaded. A stCond entry in that range aborts in tStackStore, so it
// must have been turned into a value before.
q32 *tStackFlush(stackEntry *ssp, int severity, q32 *nptr) {
  if (ssp > stackEmpty) {
    stackEntry *top = flushBoundary(ssp, severity & ~sfCached);
    if (top == nullptr) return nptr;
    for (stackEntry *e = stackEmpty + 1; e <= top; e++)
      if (e->type != stSpill) nptr = tStackPush(e, nptr);
  }
  if (severity & sfCached) nptr = regFlushIfAny(nptr);
  return nptr;
}

void tStackClear(stackEntry *ssp) {
  // No code is emitted: the entries merely claim that their slots hold the values. A value that
  // was only in a register or a literal is forgotten.
  for (stackEntry *e = stackEmpty + 1; e <= ssp; e++) *e = seOf(stSpill, q32(uintptr_t(&spill[e - stackSim])));
}

// ---- Compares ----------------------------------------------------------------------

q32 *tStackCompare(stackEntry *sep, int reg, q32 *nptr) {
  vmAssert((reg) != int(rTT));
  switch (sep->type) {
  case stReg:
  case stRegIsInt:
  case stSafeReg:
    return emitW(ppcCmpw(reg, sep->info.reg), nptr);
  case stRegInt:
  case stRegChar: {
    int src = sep->info.reg;
    // An uncached register can be tagged in place, with the entry updated to match. A cached
    // variable's register must keep its untagged form, so a tagged copy in rTemp is compared and
    // the entry stays as it is.
    if (!regIsCached(src)) {
      nptr = tStackLoad(sep, src, nptr);
      sep->type = stReg;
      return emitW(ppcCmpw(reg, src), nptr);
    }
    nptr = tagInto(rTemp, src, sep->type, nptr);
    return emitW(ppcCmpw(reg, rTemp), nptr);
  }
  case stLit: {
    oop lit = sep->info.lit;
    // A SmallInteger n is the word 4n + 3, so the one-instruction form covers -8192 (-32765) to
    // 8191 (32767); larger values need the pair in rTT.
    if (oopIsImm(lit) && fitsSigned16(int32_t(lit))) return emitW(ppcCmpwi(reg, int32_t(lit)), nptr);
    nptr = tGenLoadPair(nptr, rTT, lit);
    nptr = emitW(ppcCmpw(reg, rTT), nptr);
    // Here the compare has already been written after the pair, so the pair starts 12 bytes back
    // instead of 8.
    if (!oopIsImm(lit)) genMapLit(lit, nptr, -12);
    return nptr;
  }
  case stSpill:
    return tStackCompare(seSpillRecord(sep), reg, nptr);
  case stMem:
  case stSafeMem:
    nptr = loadWord(rTT, sep, nptr);
    return emitW(ppcCmpw(reg, rTT), nptr);
  default:
    TAbort("Bad type in tStackCompare", nullptr, nptr);
  }
}

q32 *tStackCompareBase(stackEntry *sep, int breg, q32 *nptr) {
  switch (sep->type) {
  case stReg:
  case stSafeReg:
    return emitW(ppcCmpw(breg, sep->info.reg), nptr);
  case stLit:
    nptr = tGenLoadPair(nptr, rTT, sep->info.lit);
    return emitW(ppcCmpw(breg, rTT), nptr);
  // The word is fetched when the generated code runs, so code already written sees a later change
  // of it, such as a new stack limit.
  case stAbs:
    nptr = emitW(ppcLis(rTT, ppcHa(sep->info.addr)), nptr);
    nptr = emitW(ppcLwz(rTT, int16_t(ppcLo(sep->info.addr)), rTT), nptr);
    return emitW(ppcCmpw(breg, rTT), nptr);
  default:
    TAbort("Bad type in tStackCompareBase", nullptr, nptr);
  }
}

// ---- Sends -------------------------------------------------------------------------

q32 *emitArgs(int nargs, stackEntry *ssp, q32 *nptr) {
  stackEntry *rcv = ssp - nargs;
  nptr = tStackFlush(rcv - 1, sfEverything, nptr);
  if (nargs > 2) {
    // The receiver and the arguments below the last two go to their slots.
    // A receiver in a register is moved from it afterwards, unless loading
    // the argument registers overwrites that register.
    stackEntry copy = *rcv;
    // The copy has to be taken before the push, which turns the receiver's entry into stSpill. It
    // saves reloading the receiver from its slot.
    bool fromReg = seIsRegKind(rcv) && copy.info.reg != int(rArg1) && copy.info.reg != int(rArg2);
    if (rcv->type != stSpill) nptr = tStackPush(rcv, nptr);
    for (stackEntry *e = rcv + 1; e <= ssp - 2; e++)
      if (e->type != stSpill) nptr = tStackPush(e, nptr);
    nptr = tStackLoad(ssp, rArg2, nptr);
    nptr = tStackLoad(ssp - 1, rArg1, nptr);
    nptr = tStackLoad(fromReg ? &copy : rcv, rReceiver, nptr);
  } else {
    // r16 first, then r15, then r14: a value in r14 reaches its argument
    // register before r14 is overwritten.
    if (nargs == 2) nptr = tStackLoad(rcv + 2, rArg2, nptr);
    if (nargs >= 1) nptr = tStackLoad(rcv + 1, rArg1, nptr);
    nptr = tStackLoad(rcv, rReceiver, nptr);
  }
  nptr = regFlushIfAny(nptr);
  *rcv = seReg(rReceiver);
  return nptr;
}

// ---- dup ---------------------------------------------------------------------------

// Pushes every entry below [ssp] that holds its value in r14.
static q32 *spillUsersOfR14(stackEntry *ssp, q32 *nptr) {
  // Kinds 0 to 4 are the register kinds, so this test also depends on the enum order.
  for (stackEntry *e = stackEmpty + 1; e < ssp; e++)
    if (e->type <= stSafeReg && e->info.reg == int(rResult)) nptr = tStackPush(e, nptr);
  return nptr;
}

// The caller has already advanced [ssp]: the value to copy is one entry below, and whatever [ssp]
// held is overwritten.
q32 *tDup(stackEntry *ssp, q32 *nptr) {
  stackEntry *lower = ssp - 1;
  switch (lower->type) {
  case stRegInt:
  case stRegChar:
    nptr = tStackLoad(lower, lower->info.reg, nptr);
    lower->type = stReg;
    [[fallthrough]];
  case stReg:
  case stRegIsInt:
    *ssp = *lower;
    // The new top takes over the register before the push rewrites the lower entry. Two entries
    // thus do not share a register that later in-place tagging could change for both.
    return tStackPush(lower, nptr);
  case stSpill:
    // r14 is about to hold the copy: values living there go to their slots.
    nptr = spillUsersOfR14(ssp, nptr);
    nptr = tStackLoad(lower, rResult, nptr);
    *ssp = seReg(rResult);
    return nptr;
  default:
    *ssp = *lower;
    return nptr;
  }
}

q32 *tSetSPToEntry(stackEntry *ssp, q32 *nptr) { return tGenSetSP(nptr, seSlotDisp(ssp)); }
// Slots descend in memory as the stack grows, so the entry below lies 4 bytes higher: for stackSim
// + 2 this gives -20, not -24.
q32 *tSetSPBelowEntry(stackEntry *ssp, q32 *nptr) { return tGenSetSP(nptr, seSlotDisp(ssp) + 4); }

// ---- Diagnostics -------------------------------------------------------------------

static void printReg(FILE *out, int reg) {
  if (const char *name = tableRegName(reg)) fputs(name, out);
  else fprintf(out, "%x", reg);
}

static void printMem(FILE *out, const char *kind, const stackEntry *e) {
  fprintf(out, "%s<", kind);
  printReg(out, e->info.mem.base);
  int d = e->info.mem.disp;
  // The sign is printed separately because %x would show a negative number as its 32-bit pattern;
  // -24 appears as -18 in hex.
  fprintf(out, ".%s%x>", d < 0 ? "-" : "", d < 0 ? -d : d);
}

void printStackEntry(const stackEntry *sep) {
  FILE *out = pdDebugLog(1);
  // Indexed by the entry's type, so the names must stay in the order of kinds 0 to 4.
  static const char *const regKinds[] = {"reg", "regIsInt", "regInt", "regChar", "sreg"};
  switch (sep->type) {
  case stReg:
  case stRegIsInt:
  case stRegInt:
  case stRegChar:
  case stSafeReg:
    fprintf(out, "%s<", regKinds[sep->type]);
    printReg(out, sep->info.reg);
    fputc('>', out);
    break;
  case stLit:
    fprintf(out, "lit<%lx>", (unsigned long)sep->info.lit);
    break;
  case stSpill:
    fprintf(out, "spill %lx->", (unsigned long)sep->info.spill);
    printStackEntry(seSpillRecord(sep));
    break;
  case stMem:
    printMem(out, "mem", sep);
    break;
  case stSafeMem:
    printMem(out, "smem", sep);
    break;
  case stAbs:
    fprintf(out, "abs<%lx>", (unsigned long)sep->info.addr);
    break;
  case stCond:
    fprintf(out, "cond<%x>", sep->info.opj);
    break;
  default:
    fprintf(out, "%x?<%lx>", q32(sep->type), (unsigned long)sep->info.all);
  }
}

void printStackEntries(const stackEntry *from, const stackEntry *to) {
  FILE *out = pdDebugLog(1);
  // Prints from the top of the stack downwards, both ends included, and nothing if [to] is below
  // [from].
  for (const stackEntry *e = to; e >= from; e--) {
    fprintf(out, "%x:\t", q32(uintptr_t(e)));
    printStackEntry(e);
    fputc('\n', out);
  }
}
