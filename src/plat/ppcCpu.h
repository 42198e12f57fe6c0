// The PowerPC processor that generated code and the glue run on: a 32-bit
// PowerPC interpreter in host byte order over the low arena, identity-mapped
// (a 32-bit address is the host address).  Code runs from the arena only;
// loads may also read the engine's own loaded image, stores write only the
// globals defined NATIVE_WRITABLE (mmTypes.h).  One processor, used from
// the Smalltalk thread only.
//
// Words are decoded once and kept by address; pdFlushICache (ppcFlush.h)
// drops decoded words after code is rewritten.  Every load and store goes to
// memory (nothing is cached), so words that signal handlers or other threads
// store into, such as the stack limit, are seen at once.
#pragma once
#include "mman/mmTypes.h"

#include <cstdint>

// ---- The register file --------------------------------------------------------
// XER bits: summary overflow (sticky), overflow, carry.
constexpr q32 xerSO = 0x80000000, xerOV = 0x40000000, xerCA = 0x20000000;
// CR field bits as a nibble: LT GT EQ SO.
constexpr q32 crNibLT = 8, crNibGT = 4, crNibEQ = 2, crNibSO = 1;
// Field [f] of the condition register, 0 being the most significant.
inline q32 ppcCrField(q32 cr, q32 f) { return cr >> (28 - 4 * f) & 15; }

// The register file: the GPRs, LR and CTR, always current, for the
// interpreter, translated code and glue routines alike, and CR and XER in
// their packed form (see PpcState for when that is current).
struct PpcRegs {
  q32 gpr[32];
  q32 pc;    // the next instruction
  q32 lr;
  q32 ctr;
  q32 cr;
  q32 xer;
};

// CR and XER as running code holds them: in the interpreter's locals, and
// for translated code in memory (but CR0, in a host register).  CR with
// CR0's bits stale unless [c0] is ppcCrBits, XER without SO, OV and CA,
// which are bytes of their own (0 or 1).  ppcPackFlags and
// ppcUnpackFlags are the only conversions to and from PpcRegs.
struct PpcFlags {
  q32 cr, xer;
  longlong c0;  // the last record-form result or compare difference, or ppcCrBits
  q8 so, ov, ca;
};
// CR0 held as bits in CR: a value no difference reaches (differences are
// 64 bits, so that signed and unsigned compares both fit).
constexpr longlong ppcCrBits = 1ll << 62;

// The CR0 nibble that a lazy CR0 stands for: the sign of the last result or
// compare difference [c0], and SO.  While CR0 is lazy, SO cannot change
// without CR0 being written too (the overflow forms record) or made bits
// first (mcrxr), so the current SO is the one the nibble had.
inline q32 ppcCr0Nibble(longlong c0, bool so) {
  return (c0 < 0 ? crNibLT : c0 > 0 ? crNibGT : crNibEQ) | q32(so);
}
// CR and XER of [f] as the processor reads them.
inline q32 ppcPackedCr(const PpcFlags &f) {
  return f.c0 == ppcCrBits ? f.cr : (f.cr & 0x0FFFFFFF) | ppcCr0Nibble(f.c0, f.so) << 28;
}
inline q32 ppcPackedXer(const PpcFlags &f) {
  return f.xer | q32(f.so) << 31 | q32(f.ov) << 30 | q32(f.ca) << 29;
}
// [f] packed into [r]'s CR and XER, and back.
inline void ppcPackFlags(const PpcFlags &f, PpcRegs &r) {
  r.cr = ppcPackedCr(f);
  r.xer = ppcPackedXer(f);
}
inline void ppcUnpackFlags(const PpcRegs &r, PpcFlags &f) {
  f.cr = r.cr;
  f.xer = r.xer & ~(xerSO | xerOV | xerCA);
  f.so = (r.xer & xerSO) != 0;
  f.ov = (r.xer & xerOV) != 0;
  f.ca = (r.xer & xerCA) != 0;
  f.c0 = ppcCrBits;
}

// How translated code last left (the kinds are ppcJit.h's PpcExit, where
// each is described).
struct PpcExitRecord {
  q8 kind;
  q32 pc;
  q8 *site;      // a chain exit's patchable call
  q32 address;   // a leaf fault's answer
};

// The guest state, the one record of it; translated code reaches each of
// its fields from one base register at its offsetof.  Which form of the
// flags is current:
//   regs.cr, regs.xer  (packed) whenever a glue routine runs, a fault is
//                      reported, and after a run; the rest of the time
//                      they are stale;
//   running            while translated code runs (CR0 then lives in a host
//                      register) and as it leaves, until the interpreter
//                      takes them over or packs them;
// and while the interpreter runs its own loop, a PpcFlags local of it.
struct PpcState {
  PpcRegs regs;
  PpcFlags running;
  PpcExitRecord exit;
};
extern PpcState ppcState;
// The register file by the name every glue routine and test uses.
inline constexpr PpcRegs &ppcRegs = ppcState.regs;

// ---- Start-up -----------------------------------------------------------------
// Reserves the decoded-code table and the glue window.  Called once before
// anything else here (the other entries call it when needed).  Answers false
// when the memory for either cannot be had.
bool ppcInit();
// What ppcInit failed to reserve, and how many bytes ({} when it did not
// fail for want of memory).
struct PpcReservation {
  const char *what;
  ulonglong bytes;
};
PpcReservation ppcFailedReservation();
// Maps [bytes] of host memory for the processor's or the translator's own
// use, noting [what] it is for when that fails (answers null then).
void *ppcReserve(const char *what, ulonglong bytes, int access);

// ---- Running --------------------------------------------------------------------
// Runs native code from ppcRegs.pc until a glue routine calls ppcStop (or a
// fault report returns).  Glue routines may call ppcRun again: nesting is
// limited only by the host stack.  Registers are left as the code left them;
// a caller that needs its own registers back saves and restores them (for a
// call out of a glue routine, ppcRestoreNonvolatile does the usual set).
void ppcRun();

// Makes the innermost ppcRun return once the running glue routine returns.
void ppcStop();

// Continues native execution at ppcRegs.pc in the innermost ppcRun, dropping
// every host frame above it (so the caller must hold no resource).  With no
// run in progress it starts one in place.  Never returns.
[[noreturn]] void ppcResume();

// With [on], the interpreter writes noise into CR0 and XER's CA and OV at
// every bl, bctrl and blr it runs and around every glue routine, where the
// code's calling rule leaves them dead (see ppcFlagsDeadAfter): a program
// that reads them there then goes astray.  Starts on when the environment
// sets ENGINE_PPC_SCRAMBLE_FLAGS (to anything but 0).  Setting it starts
// the noise over, so that a run repeats.
void ppcSetScramblesFlags(bool on);
bool ppcScramblesFlags();

// Depth of nested ppcRun calls (0 while no native code runs).
int ppcRunDepth();
// Forgets the runs nested deeper than [depth] after a siglongjmp has left
// them (a message from C returning to its sender's host frame).
void ppcAbandonRunsAbove(int depth);

// Puts back what a C function keeps for its caller: r1, r2, r13 to r31,
// CR fields 2 to 4, the pc and the link register.
void ppcRestoreNonvolatile(const PpcRegs &saved);

// ---- The glue window --------------------------------------------------------------
// A reserved range of addresses whose words are C++ routines.  When execution
// reaches one (by any branch, or by running into it), the routine is called
// with the register file; ppcRegs.pc then holds the link register (the
// return of a bl or bctrl), and execution continues at whatever pc the
// routine leaves.  The routine may also call ppcResume or ppcStop.
typedef void (*PpcGlueRoutine)(PpcRegs &regs);

constexpr q32 ppcGlueWindowBytes = 4096;
constexpr q32 ppcGlueSlots = ppcGlueWindowBytes / 4;

// First and last address of the window (0 before ppcInit).
q32 ppcGlueFirstPC();
q32 ppcGlueLastPC();
inline bool ppcIsGluePC(q32 pc) {
  return pc - ppcGlueFirstPC() <= ppcGlueLastPC() - ppcGlueFirstPC() && (pc & 3) == 0;
}

// Puts [routine] at [slot] and answers its address; 0 when the slot is out
// of range or the window cannot be had.  A null routine empties the slot.
q32 ppcGlueSet(q32 slot, PpcGlueRoutine routine);
// The next unused slot, filled with [routine]; 0 when the window is full.
q32 ppcGlueAdd(PpcGlueRoutine routine);

// A leaf routine stands beside a slot's routine for translated code: a
// translated block that reaches the slot calls the leaf first, from the
// block itself, with only the GPRs of the register file up to date.  A leaf
// reads and writes GPRs and memory only: it runs no native code, never
// stops, resumes or drops code, and reads no other register.  It answers 0
// having changed nothing (the routine then runs as usual), or the pc to go
// on at, which must lie in the code range and becomes the link register too
// (a routine that returns as it was called).  The routine itself must do
// the same as its leaf wherever the leaf answers.  Setting the slot's
// routine drops its leaf.
typedef q32 (*PpcLeafRoutine)(PpcRegs &regs);
void ppcGlueSetLeaf(q32 slot, PpcLeafRoutine leaf);
// A block that calls the slot with GPR [reg] holding a value it loaded
// itself (a constant known when the block is translated) asks [bind] for a
// leaf made for that value: a routine and a word passed to it at every
// call, or a null routine for the slot's own leaf.  The bound routine keeps
// the leaf's rules.  Setting the slot's routine drops its binder.
typedef q32 (*PpcBoundLeaf)(PpcRegs &regs, uintptr_t bound);
struct PpcLeafBinding {
  PpcBoundLeaf routine;
  uintptr_t bound;
};
typedef PpcLeafBinding (*PpcLeafBinder)(q32 value);
void ppcGlueSetLeafBinder(q32 slot, int reg, PpcLeafBinder bind);

// ---- Faults -------------------------------------------------------------------------
// An instruction that is not one of the engine's forms, a misaligned access,
// a load outside the arena and the engine's image, a store outside the arena
// and the NATIVE_WRITABLE globals, or a branch outside the code range ends
// in a fault report naming the pc and the instruction word.
// The default report prints
//   "PowerPC fault at pc 0x%08x (instruction 0x%08x): %s\n"
// to standard output and exits with status 1.  A hook that returns makes the
// innermost ppcRun return, with the fault left in ppcLastFault.
struct PpcFault {
  q32 pc;
  q32 word;
  q32 address;   // the data or branch address at fault, when there is one
  const char *why;
};
typedef void (*PpcFaultHook)(const PpcFault &fault);
extern PpcFaultHook ppcFaultHook;
extern PpcFault ppcLastFault;
void ppcDefaultFaultReport(const PpcFault &fault);
