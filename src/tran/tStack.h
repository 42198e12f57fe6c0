// The simulated operand stack: while the translator walks the bytecodes it
// keeps, for every slot of the frame's stack, where the value is right now
// (a register, a literal not yet loaded, a memory word, the slot itself, a
// condition in cr0), and emits code only when a value must move.
//
// Entry i of `stackSim` describes the frame slot at r17 - 16 - 4i: first the
// arguments passed in registers and the temporaries, then the operand stack.
// The top entry is `ssp`; the stack is empty when ssp == stackEmpty.
#pragma once
#include "mman/mmTypes.h"

#include <cstdint>

enum stackType : int32_t {
  stReg = 0,         // tagged oop in a register
  stRegIsInt = 1,    // register known to hold a SmallInteger
  stRegInt = 2,      // register holding the untagged integer
  stRegChar = 3,     // register holding the untagged character code
  stSafeReg = 4,     // register nothing changes while the entry lives
  stLit = 5,         // literal oop not yet loaded
  stSpill = 6,       // already stored in its stack slot
  stMem = 7,         // word at base + disp that stores may change
  stSafeMem = 8,     // word at base + disp that nothing changes
  stAbs = 9,         // word at an absolute address
  stLocProg = 10,    // an address inside the code being generated
  stCond = 11,       // Boolean held as condition code `opj` in cr0
};

struct baseDisp {
  int16_t base;   // register number
  int16_t disp;
};
struct regVar {
  q16 value;
  q16 base;
};
// All 32 bits: addresses are of the arena or the engine, both below 4 GiB.
union stackInfo {
  int32_t reg;
  oop lit;
  q32 spill;   // address of the slot's spill record
  baseDisp mem;
  q32 addr;    // address of an oop-sized word
  int32_t opj;
  q32 nptr;    // a code address
  regVar regv;
  q32 all;
};
struct stackEntryS {
  stackType type;
  stackInfo info;
};
typedef stackEntryS stackEntry;
static_assert(sizeof(stackEntry) == 8);

constexpr int stackSimEntries = 257;
constexpr int stackLocalsEntries = 510;

extern stackEntry *stackSim;     // the simulated stack
extern stackEntry *spill;        // spill[i]: the home of slot i
extern stackEntry *stackLocals;  // descriptors of the frame's words
extern stackEntry *stackEmpty;   // entry just below the first operand slot
extern stackEntry *stackTemps;   // stackTemps[k] describes local k
extern stackEntry *stackBase;    // stackSim - 32 bytes: slot of e = r17 + (stackBase - e) / 2
extern stackEntry stackLocalsFrameless[2];
extern stackEntry seSelfNormal, seSelfFrameless;
extern stackEntry *seSelf;       // the receiver's entry in use

// Severities of tStackFlush; bit 4 (sfCached) also writes the register cache back.
enum stackFlushSeverity : int {
  sfRegisters = 1,      // up to the highest entry held in a register
  sfVariables = 2,      // up to the highest entry a store to a variable could change
  sfEverything = 3,     // every entry
  sfCached = 4,
  sfAllRegisters = 5,
  sfAllVariables = 6,
  sfAll = 7,
};

inline stackEntry seOf(stackType t, q32 all) {
  stackEntry e;
  e.type = t;
  e.info.all = all;
  return e;
}
inline stackEntry seReg(int reg) { return seOf(stReg, q32(reg)); }
inline stackEntry seLit(oop lit) { return seOf(stLit, lit); }
inline stackEntry seMem(stackType t, int base, int disp) {
  stackEntry e;
  e.type = t;
  e.info.mem = {int16_t(base), int16_t(disp)};
  return e;
}
inline bool seIsRegKind(const stackEntry *e) {
  return e->type == stReg || e->type == stRegIsInt || e->type == stSafeReg;
}
inline stackEntry *seSpillRecord(const stackEntry *e) {
  return reinterpret_cast<stackEntry *>(uintptr_t(e->info.spill));
}
// The byte displacement from r17 of the slot of entry [e].
inline int32_t seSlotDisp(const stackEntry *e) {
  return int32_t((reinterpret_cast<intptr_t>(stackBase) - reinterpret_cast<intptr_t>(e)) / 2);
}
// The stack-limit operand of prologues and loop back-edges: {stAbs, &stackLimit}.
stackEntry seStackLimitEntry();

void tStackInit();
q32 *tStackLoad(stackEntry *sep, int reg, q32 *nptr);
q32 *tStackLoadValue(stackEntry *sep, int reg, stackType regType, stackEntry *rsp, q32 *nptr);
q32 *tStackLoadBase(stackEntry *sep, int breg, q32 *nptr);
q32 *tStackLoadDataPtr(stackEntry *sep, int breg, int *prreg, q32 *nptr);
q32 *tStackStore(stackEntry *sep, int base, int disp, q32 *nptr);
q32 *tStackPush(stackEntry *sep, q32 *nptr);
q32 *tStackFlush(stackEntry *ssp, int severity, q32 *nptr);
void tStackClear(stackEntry *ssp);
q32 *tStackCompare(stackEntry *sep, int reg, q32 *nptr);
q32 *tStackCompareBase(stackEntry *sep, int breg, q32 *nptr);
q32 *emitArgs(int nargs, stackEntry *ssp, q32 *nptr);
q32 *tDup(stackEntry *ssp, q32 *nptr);
// r18 := the slot of [ssp], or the slot just below it.
q32 *tSetSPToEntry(stackEntry *ssp, q32 *nptr);
q32 *tSetSPBelowEntry(stackEntry *ssp, q32 *nptr);

void printStackEntry(const stackEntry *sep);
void printStackEntries(const stackEntry *from, const stackEntry *to);
