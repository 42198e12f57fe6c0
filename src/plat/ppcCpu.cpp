// The PowerPC interpreter: a direct-threaded loop over the decoded records
// (ppcDecode.cpp), one 16-byte record per word of the code window, each
// starting with its handler's address: a dispatch is one indirect jump
// through the record.  Straight-line code and direct branches move a record
// pointer; only indirect branches and glue calls go through an address.
// Also here: the noise in the flags the calling rule leaves dead, the runs
// (nested ppcRun levels), the glue window, faults, and the heat of a word a
// block leaves to the interpreter.
//
// While code runs, the GPRs, LR and CTR stay in ppcRegs, and CR and XER
// live in a local of the loop (PpcFlags): SO, OV and the carry as bytes of
// their own, and CR0 kept lazily as the last record-form result or compare
// difference.  CR0 is made bits again exactly when anything else reads it
// (mcrf, mcrxr, a branch out of the code range) and the flags are packed
// back into ppcRegs at every glue call, fault and exit, so glue routines
// see an exact register file; translated code hands them over in
// ppcState.running.
#include "plat/ppcCpu.h"

#include "plat/lnxArena.h"
#include "plat/ppcCount.h"
#include "plat/ppcData.h"
#include "plat/ppcDecoded.h"
#include "plat/ppcForms.h"
#include "plat/ppcJit.h"
#include "stack/settings.h"

#include <algorithm>
#include <array>
#include <bit>  // keep
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <ucontext.h>
#include <vector>

PPC_PRIVATE PpcState ppcState;
PPC_PRIVATE PpcFaultHook ppcFaultHook = ppcDefaultFaultReport;
PPC_PRIVATE PpcFault ppcLastFault;

extern "C" const char __start_ppc_interp[], __stop_ppc_interp[];

namespace {

PPC_PRIVATE q32 glueFirst;
PPC_PRIVATE PpcGlueRoutine glueRoutines[ppcGlueSlots];
PPC_PRIVATE q32 glueUsed;

// ---- Noise in the flags the calling rule leaves dead (see ppcSetScramblesFlags) ----
PPC_PRIVATE bool scramblingFlags;
constexpr q32 firstNoise = 0x2545F491;
PPC_PRIVATE q32 scrambleSeed = firstNoise;
// The next noise word: CR0's four bits at the top, then OV and CA.
q32 nextNoise() {
  q32 x = scrambleSeed;
  x ^= x << 13, x ^= x >> 17, x ^= x << 5;
  return scrambleSeed = x;
}
inline void scrambleRegs(PpcRegs &r) {
  q32 x = nextNoise();
  r.cr = (r.cr & 0x0FFFFFFF) | (x & 0xF0000000);
  r.xer = (r.xer & ~(xerOV | xerCA)) | (x & 0x0C000000) << 3;
}
inline void scrambleFlags(PpcFlags &s) {
  q32 x = nextNoise();
  s.cr = (s.cr & 0x0FFFFFFF) | (x & 0xF0000000);
  s.c0 = ppcCrBits;
  s.ov = x >> 27 & 1;
  s.ca = x >> 26 & 1;
}

}  // namespace

void ppcSetScramblesFlags(bool on) {
  scramblingFlags = on;
  scrambleSeed = firstNoise;
}
bool ppcScramblesFlags() { return scramblingFlags; }

namespace {

// ---- Runs -----------------------------------------------------------------------
struct RunLevel {
  sigjmp_buf resume;
  bool stop;
  RunLevel *outer;
  // The interpreter's flags while it runs the level, exact in memory at
  // each of its data accesses (see CHECK_DATA), for a host fault there.
  const PpcFlags *flags;
};
PPC_PRIVATE RunLevel *innermost;
PPC_PRIVATE int depth;
// The record of the interpreter's latest data access, for a host fault in
// it (an address in a hole of the arena, which the inline check lets by).
PPC_PRIVATE const PpcOp *accessOp;

PPC_PRIVATE bool initDone;
PPC_PRIVATE bool initOk;

void runLoop(RunLevel *level);

// ---- Start-up -------------------------------------------------------------------
PpcReservation failedReservation;

}  // namespace

PpcReservation ppcFailedReservation() { return failedReservation; }

// The tables are asked for above the 4 GiB the arena spans: placed where the
// system likes, they may land low (valgrind puts them there) and take the
// room of the arena's code window.
void *ppcReserve(const char *what, ulonglong bytes, int access) {
  static uintptr_t above = uintptr_t(1) << 35;
  void *p = mmap(reinterpret_cast<void *>(above), bytes, access, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p != MAP_FAILED) {
    constexpr uintptr_t step = uintptr_t(1) << 21;
    above = std::max(above, (reinterpret_cast<uintptr_t>(p) + bytes + step - 1) & ~(step - 1));
    return p;
  }
  failedReservation = {what, bytes};
  return nullptr;
}

bool ppcInit() {
  if (initDone) return initOk;
  initDone = true;
  if (arenaCodeLow() == 0) {
    failedReservation = {"the code window", arenaCodeWindowBytes};
    return false;
  }
  if (!ppcRecordsInit(arenaCodeLow(), q32(arenaCodeWindowBytes))) return false;
  runLoop(nullptr);
  glueFirst = arenaMapCode(ppcGlueWindowBytes, arenaRW);
  if (glueFirst == 0) {
    failedReservation = {"the glue window", ppcGlueWindowBytes};
    return false;
  }
  ppcDataInit();
  if (!ppcJitInit()) return false;
  ppcCountAtExit();
  if (settings().ppcScramblesFlags) scramblingFlags = true;
  initOk = true;
  return true;
}

// ---- Glue window --------------------------------------------------------------------
PPC_PRIVATE PpcLeafRoutine ppcGlueLeaves[ppcGlueSlots];
PPC_PRIVATE PpcGlueBinder ppcGlueBinders[ppcGlueSlots];

q32 ppcGlueFirstPC() { return glueFirst; }
q32 ppcGlueLastPC() { return glueFirst ? glueFirst + ppcGlueWindowBytes - 4 : 0; }

q32 ppcGlueSet(q32 slot, PpcGlueRoutine routine) {
  if (!ppcInit() || slot >= ppcGlueSlots) return 0;
  glueRoutines[slot] = routine;
  ppcGlueLeaves[slot] = nullptr;
  ppcGlueBinders[slot] = {};
  ppcJitGlueChanged(slot);
  if (slot >= glueUsed) glueUsed = slot + 1;
  return glueFirst + 4 * slot;
}

void ppcGlueSetLeaf(q32 slot, PpcLeafRoutine leaf) {
  if (slot >= ppcGlueSlots || !glueRoutines[slot]) return;
  ppcGlueLeaves[slot] = leaf;
  ppcJitGlueChanged(slot);
}

void ppcGlueSetLeafBinder(q32 slot, int reg, PpcLeafBinder bind) {
  if (slot >= ppcGlueSlots || !glueRoutines[slot] || reg < 0 || reg >= 32) return;
  ppcGlueBinders[slot] = {bind, reg};
  ppcJitGlueChanged(slot);
}

q32 ppcGlueAdd(PpcGlueRoutine routine) {
  if (!ppcInit()) return 0;
  while (glueUsed < ppcGlueSlots && glueRoutines[glueUsed]) glueUsed++;
  if (glueUsed >= ppcGlueSlots) return 0;
  return ppcGlueSet(glueUsed, routine);
}

// Translated code calls this from its glue stub, inside its own run, so
// that a glue call neither leaves the chained run nor enters it again.
bool ppcCallGlueFromCode(q32 pc) {
  PpcGlueRoutine routine = glueRoutines[(pc - glueFirst) / 4];
  PpcState &s = ppcState;
  if (!routine) {   // the interpreter reports it
    s.exit.pc = pc;
    s.exit.kind = ppcExitStep;
    return false;
  }
  PpcRegs &r = s.regs;
  ppcPackFlags(s.running, r);
  r.pc = r.lr;
  if (__builtin_expect(scramblingFlags, 0)) scrambleRegs(r);
  routine(r);
  if (innermost->stop) {
    s.exit.kind = ppcExitStop;
    return false;
  }
  if (__builtin_expect(scramblingFlags, 0)) scrambleRegs(r);
  ppcUnpackFlags(r, s.running);
  return true;
}

// ---- Faults --------------------------------------------------------------------------
void ppcDefaultFaultReport(const PpcFault &f) {
  if (f.address)
    printf("PowerPC fault at pc 0x%08x (instruction 0x%08x): %s 0x%08x\n", f.pc, f.word, f.why,
           f.address);
  else
    printf("PowerPC fault at pc 0x%08x (instruction 0x%08x): %s\n", f.pc, f.word, f.why);
  fflush(stdout);
  exit(1);
}

namespace {

// Reports a fault; answers only when the hook returns.
void fault(q32 pc, q32 word, q32 address, const char *why) {
  ppcLastFault = {pc, word, address, why};
  ppcFaultHook(ppcLastFault);
}

// ---- The run loop ---------------------------------------------------------------------
inline q32 loadWord(q32 ea) { return __atomic_load_n(hostPtrTo<q32>(ea), __ATOMIC_RELAXED); }
inline q32 loadHalf(q32 ea) { return __atomic_load_n(hostPtrTo<q16>(ea), __ATOMIC_RELAXED); }
inline q32 loadByte(q32 ea) { return __atomic_load_n(hostPtrTo<q8>(ea), __ATOMIC_RELAXED); }
inline void storeWord(q32 ea, q32 v) { __atomic_store_n(hostPtrTo<q32>(ea), v, __ATOMIC_RELAXED); }
inline void storeHalf(q32 ea, q32 v) {
  __atomic_store_n(hostPtrTo<q16>(ea), q16(v), __ATOMIC_RELAXED);
}
inline void storeByte(q32 ea, q32 v) { __atomic_store_n(hostPtrTo<q8>(ea), q8(v), __ATOMIC_RELAXED); }


// Runs until the innermost level is told to stop or a fault report returns.
// Holds no resource: a glue routine may leave it by siglongjmp at any call.
// Every handler ends in a dispatch of its own (no cross-jumping), so that
// each has its own branch-prediction site.
// Called with no level, it only gives the records its handlers.
// The interpreter's code lies in a section of its own, so that a host fault
// can be told to be one of its data accesses.  Its frame is made before
// anything runs (no shrink-wrapping): translated code entered from it runs
// at one host stack depth, however it was reached.
__attribute__((optimize("no-crossjumping", "no-shrink-wrap", "no-shrink-wrap-separate"), section("ppc_interp")))
void runLoop(RunLevel *level) {
  static const void *const labels[kindCount] = {
#define PPC_OP(name, ...) &&do##name,
#include "plat/ppcOps.def"
#undef PPC_OP
  };
  if (!level) {
    for (int k = 0; k < kindCount; k++)
      ppcRecords.handlers[k] = labels[k];
    // A label's address lives as long as the function; the compiler takes
    // it for a local's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
    ppcRecords.jitHandler = &&doJit;
#pragma GCC diagnostic pop
    return;
  }
  PpcRegs *const R = &ppcRegs;
  // Branch targets count how often they are reached; at the threshold
  // (never, a q8 being below 256, when translation is off) they are
  // translated.
  const q32 hotAt = ppcJitEnabled() ? q32(ppcJitThreshold()) : 256;
  // A run that starts at a translated block (a message from C, a re-entry
  // into native code) enters it at once, as doJit would, before the
  // interpreter's own state is set up: the flags go straight to
  // ppcState.running, a target already translated needs no heat, and a run
  // that ends there (its message returned) ends with no dispatch at all.  The block runs
  // at the host stack depth of every other entry of this run.
  bool ranTranslated = false;
  if (q32 index = std::rotr(R->pc - ppcRecords.codeLow, ppcAlignBits(4));
      index < ppcRecords.codeSpan >> ppcAlignBits(4) && ppcRecords.table[index].handler == ppcRecords.jitHandler) {
    ppcUnpackFlags(*R, ppcState.running);
    ppcJitRunChained(ppcJitEntry(R->pc), hotAt);
    if (ppcJitStalePC == 0 && ppcState.exit.kind == ppcExitStop) return;
    ranTranslated = true;
  }
  q32 *const g = R->gpr;
  PpcOp *op = nullptr;
  q32 target = R->pc, ea = 0;
  // Held in a register, the arena's base makes an address's offset in the
  // arena one instruction.
  q32 minusDataLow = 0u - ppcData.arena.low;
  asm("" : "+r"(minusDataLow));   // kept an addend: ea + minusDataLow is one lea
  const q32 minusCodeLow = 0u - ppcRecords.codeLow, codeWords = ppcRecords.codeSpan >> ppcAlignBits(4);
  // The return address of a bl or bctrl at op, as ppcPcOf(op) + 4.
  q32 returnBias = ppcRecords.bias - 4;
  asm("" : "+r"(returnBias));
  q8 *const heat = ppcJitHeat;
#define RETURN_ADDRESS (q32(reinterpret_cast<uintptr_t>(op) >> 2) - returnBias)
  // The guest state, its fields named as the bodies use them: LR and CTR
  // in ppcRegs, the flags in a local (see PpcFlags).
  q32 &lr = R->lr, &ctr = R->ctr;
  PpcFlags flags;
  level->flags = &flags;
  q32 &cr = flags.cr, &xer = flags.xer;
  q8 &so = flags.so, &ov = flags.ov, &ca = flags.ca;
  longlong &c0 = flags.c0;

#define DISPATCH                                        \
  do {                                                  \
    if (ppcCounting) ppcCountRun(op, sizeof *op, op->kind);                   \
    goto *op->handler;                                  \
  } while (0)
#define NEXT \
  do {       \
    op++;    \
    DISPATCH; \
  } while (0)
// Continues at [target]: a branch through LR or CTR, or after a glue
// routine.  An aligned target in the code window rotates to its record's
// index.
#define GO_TO_TARGET                                                     \
  do {                                                                   \
    q32 index = std::rotr(target + minusCodeLow, ppcAlignBits(4));          \
    if (__builtin_expect(index >= codeWords, 0)) goto badTarget;         \
    op = ppcRecords.table + index;                                       \
    if (__builtin_expect(op->handler == 0, 0)) ppcMakeStub(op);             \
    HEAT;                                                                \
    DISPATCH;                                                            \
  } while (0)
#define HEAT                                                               \
  do {                                                                     \
    if (__builtin_expect(ppcHeatUp(heat[op - ppcRecords.table], hotAt), 0)) goto hot; \
  } while (0)
#define JUMP         \
  do {               \
    op = ppcBranchTargetOf(op); \
    HEAT;            \
    DISPATCH;        \
  } while (0)
#define SET_CR0(difference) (c0 = (difference))
#define XER ppcPackedXer(flags)
#define SET_CA(c) (ca = (c))
#define SET_OV(v) (ov = (v), so |= ov)
#define COMPARE(sh, lt, gt) \
  (cr = (cr & ~(15u << (sh))) | (((lt) ? crNibLT : (gt) ? crNibGT : crNibEQ) | q32(so)) << (sh))
#define MATERIALISE_CR0 \
  do {                    \
    cr = ppcPackedCr(flags); \
    c0 = ppcCrBits;       \
  } while (0)
#define SCRAMBLE_FLAGS \
  do { \
    if (__builtin_expect(scramblingFlags, 0)) scrambleFlags(flags); \
  } while (0)
#define SPILL ppcPackFlags(flags, *R)
#define SAVE_LIVE (ppcState.running = flags)
#define LOAD_LIVE (flags = ppcState.running)
#define RELOAD ppcUnpackFlags(*R, flags)
// Reports a fault at [at] with the register file exact, leaves the pc at
// [leave] and ends the run.
#define FAULT(at, word, address, why, leave) \
  do {                                       \
    SPILL;                                   \
    fault(at, word, address, why);           \
    R->pc = (leave);                         \
    level->stop = true;                      \
    return;                                  \
  } while (0)
// A translation found a decoded word that memory no longer holds: code
// was rewritten without a flush.  Reported at that word, leaving the pc
// at [leave].
#define STALE_CHECK(leave)                                                            \
  do {                                                                                \
    if (q32 stale = ppcJitStalePC; __builtin_expect(stale != 0, 0)) {                 \
      ppcJitStalePC = 0;                                                              \
      FAULT(stale, loadWord(stale), 0, "instruction rewritten without a flush", leave); \
    }                                                                                 \
  } while (0)
// The fast tests are for an aligned access in the arena or the engine's
// globals (a store: the globals native code may write): rotating the
// offset right by the alignment's bits turns a misaligned one into a huge
// offset.  The state is made exact in memory for a host fault at the
// access, which STATE_KEPT ends: no write to it may move in between.
#define STATE_KEPT asm volatile("" : : "m"(flags), "m"(lr), "m"(ctr))
#define CHECK_DATA(addr, size, write)                                                   \
  do {                                                                                  \
    STATE_KEPT;                                                                         \
    ea = (addr);                                                                        \
    accessOp = op;                                                                      \
    if (__builtin_expect(std::rotr(ea + minusDataLow, ppcAlignBits(size)) >= ppcData.arena.units[size], 0) && \
        std::rotr(ea - (write ? ppcData.writable.low : ppcData.globals.low), ppcAlignBits(size)) >=               \
            (write ? ppcData.writable : ppcData.globals).units[size] &&                                  \
        !ppcDataOk(ea, size, write))                                                    \
      goto badData;                                                                     \
  } while (0)

  if (ranTranslated) goto afterRun;
  RELOAD;
  goto indirect;

doDecode: {
  q32 w;
  if (const char *why = ppcDecodeStub(op, w)) FAULT(ppcPcOf(op), w, 0, why, ppcPcOf(op));
  DISPATCH;
}
// A branch target reached often: translated when its record is decoded.
hot: {
  ppcJitTranslateHot(ppcPcOf(op));
  STALE_CHECK(ppcPcOf(op));
  DISPATCH;
}
// A translated block: runs with chained blocks until an exit the
// translated code cannot follow; the interpreter then continues at the
// exit's pc, running a step exit's word itself.
doJit: {
  void *entry = ppcJitEntry(ppcPcOf(op));
  SAVE_LIVE;
  ppcJitRunChained(entry, hotAt);
  goto afterRun;
}
// Translated code ran (from a block or the glue stub) until an exit it
// cannot follow.
afterRun: {
  if (__builtin_expect(ppcJitStalePC != 0, 0)) {
    LOAD_LIVE;
    STALE_CHECK(ppcState.exit.pc);
  }
  if (ppcState.exit.kind == ppcExitStop) return;
  if (ppcState.exit.kind == ppcExitLeafFault) {
    LOAD_LIVE;
    FAULT(ppcState.exit.pc, 0, ppcState.exit.address, "glue leaf went outside the code range to",
          ppcState.exit.pc);
  }
  if (ppcState.exit.kind == ppcExitGlued) {   // as after doGlue's routine
    op = ppcRecordAt(ppcState.exit.pc);
    RELOAD;
    target = R->pc;
    goto indirect;
  }
  LOAD_LIVE;
  op = ppcRecordAt(ppcState.exit.pc);
  ppcMakeStub(op);
  if (op->handler == ppcRecords.jitHandler) goto *ppcRecords.handlers[op->kind];
  DISPATCH;
}
doGlue: {
  PpcGlueRoutine routine = glueRoutines[op->imm];
  if (!routine) FAULT(ppcPcOf(op), 0, 0, "no glue routine at the pc", ppcPcOf(op));
  if (void *entry = ppcJitGlueEntry()) {   // the road translated code takes
    ppcState.exit.pc = ppcPcOf(op);
    SAVE_LIVE;
    ppcJitRunChained(entry, hotAt);
    goto afterRun;
  }
  SPILL;
  R->pc = lr;
  if (__builtin_expect(scramblingFlags, 0)) scrambleRegs(*R);
  routine(*R);
  if (level->stop) return;
  if (__builtin_expect(scramblingFlags, 0)) scrambleRegs(*R);
  RELOAD;
  target = R->pc;
  goto indirect;
}
// The handlers that fused pairs are made of are written as bodies without
// the dispatch: HANDLER runs one, a pair's handler runs two.
#define BODY_Li g[op->d] = q32(op->imm);
#define BODY_Addic                        \
  {                                       \
    q32 s = g[op->a], r = s + q32(op->imm); \
    g[op->d] = r;                         \
    SET_CA(r < s);                        \
  }
#define BODY_AddicRc                      \
  {                                       \
    q32 s = g[op->a], r = s + q32(op->imm); \
    g[op->d] = r;                         \
    SET_CA(r < s);                        \
    SET_CR0(int32_t(r));                  \
  }
#define BODY_AndiRc                       \
  {                                       \
    q32 r = g[op->a] & q32(op->imm);      \
    g[op->d] = r;                         \
    SET_CR0(int32_t(r));                  \
  }
// Into CR0: the difference, signed or unsigned, as a 64-bit value.
#define BODY_CmpwiCr0 SET_CR0(longlong(int32_t(g[op->a])) - op->imm);
#define BODY_CmplwiCr0 SET_CR0(longlong(g[op->a]) - longlong(q32(op->imm)));
#define BODY_CmpwCr0 SET_CR0(longlong(int32_t(g[op->a])) - longlong(int32_t(g[op->b])));
#define BODY_CmplwCr0 SET_CR0(longlong(g[op->a]) - longlong(g[op->b]));
#define BODY_AddcoRc                            \
  {                                             \
    q32 x = g[op->a], y = g[op->b], r = x + y;  \
    int32_t signedSum;                          \
    g[op->d] = r;                               \
    SET_CA(r < x);                              \
    SET_OV(__builtin_add_overflow(int32_t(x), int32_t(y), &signedSum)); \
    SET_CR0(int32_t(r));                        \
  }
#define LOAD_BODY(base, size, load)                \
  CHECK_DATA((base) + q32(op->imm), size, false); \
  g[op->d] = load(ea);                             \
  STATE_KEPT;
#define STORE_BODY(base, size, store)             \
  CHECK_DATA((base) + q32(op->imm), size, true); \
  store(ea, g[op->d]);                            \
  STATE_KEPT;
#define BODY_Lwz LOAD_BODY(g[op->a], 4, loadWord)
#define BODY_Stw STORE_BODY(g[op->a], 4, storeWord)
#define BODY_Bl \
  lr = RETURN_ADDRESS; \
  SCRAMBLE_FLAGS; \
  JUMP;
// On a CR0 bit: the lazy test on [c0], which ppcCrBits answers as [onBits]; so
// only where the test answers that is c0 compared with ppcCrBits, and the bit
// read when it is.
#define BC_CR0_TAKEN(lazyTest, onBits, mask) \
  ((lazyTest) != (onBits) ? (lazyTest) : c0 != ppcCrBits ? (lazyTest) : (cr & (mask)) != 0)
#define BODY_BcLt if (BC_CR0_TAKEN(c0 < 0, false, 0x80000000u)) JUMP;
#define BODY_BcGt if (BC_CR0_TAKEN(c0 > 0, true, 0x40000000u)) JUMP;
#define BODY_BcEq if (BC_CR0_TAKEN(c0 == 0, false, 0x20000000u)) JUMP;
#define BODY_BcNotLt if (!BC_CR0_TAKEN(c0 < 0, false, 0x80000000u)) JUMP;
#define BODY_BcNotGt if (!BC_CR0_TAKEN(c0 > 0, true, 0x40000000u)) JUMP;
#define BODY_BcNotEq if (!BC_CR0_TAKEN(c0 == 0, false, 0x20000000u)) JUMP;
#define SO_TAKEN (c0 != ppcCrBits ? so : (cr & 0x10000000u) != 0)
#define BODY_BcSo if (SO_TAKEN) JUMP;
#define BODY_BcNotSo if (!SO_TAKEN) JUMP;
#define BODY_Mcrf                                 \
  {                                               \
    MATERIALISE_CR0;                              \
    q32 f = cr >> op->a & 15;                     \
    cr = (cr & ~(15u << op->d)) | f << op->d;     \
  }
#define BODY_Nop
// XER's top four bits (SO, OV, CA) become CR0 and are cleared; CR0's old
// value does not matter.
#define BODY_McrxrCr0                                          \
  cr = (cr & 0x0FFFFFFF) | (XER & 0xF0000000);                 \
  c0 = ppcCrBits;                                                 \
  xer &= 0x0FFFFFFF;                                           \
  so = ov = ca = false;
#define HANDLER(name) \
  do##name:           \
  BODY_##name NEXT;
// A pair's first body may fault at its own word; the second runs with op
// at the second word, so that its faults and branches are that word's.  The
// second word's fields are read from its own record, which the checking
// builds hold to be that word still decoded: a pair left behind by a drop
// would run whatever a stub holds.
#define PPC_PAIR(first, second)                                                          \
  do##first##second:                                                                     \
  BODY_##first op++;                                                                     \
  if (checksBuilt && __builtin_expect(ppcRecords.firstKindOf[op->kind] != kind##second, 0)) goto brokenPair; \
  BODY_##second NEXT;
#define PPC_OP(...)
#include "plat/ppcOps.def"
#undef PPC_OP
#undef PPC_PAIR
  HANDLER(Li)
doAddi:
  g[op->d] = g[op->a] + q32(op->imm);
  NEXT;
  HANDLER(Addic)
  HANDLER(AddicRc)
doOri:
  g[op->d] = g[op->a] | q32(op->imm);
  NEXT;
  HANDLER(AndiRc)
  HANDLER(CmpwiCr0)
  HANDLER(CmplwiCr0)
  HANDLER(CmpwCr0)
  HANDLER(CmplwCr0)
doCmpwi: {
  int32_t x = int32_t(g[op->a]), y = op->imm;
  COMPARE(op->d, x < y, x > y);
  NEXT;
}
doCmplwi: {
  q32 x = g[op->a], y = q32(op->imm);
  COMPARE(op->d, x < y, x > y);
  NEXT;
}
doCmpw: {
  int32_t x = int32_t(g[op->a]), y = int32_t(g[op->b]);
  COMPARE(op->d, x < y, x > y);
  NEXT;
}
doCmplw: {
  q32 x = g[op->a], y = g[op->b];
  COMPARE(op->d, x < y, x > y);
  NEXT;
}
#define LOAD_OP(name, base, size, load) \
  do##name:                             \
  LOAD_BODY(base, size, load) NEXT;
#define STORE_OP(name, base, size, store) \
  do##name:                               \
  STORE_BODY(base, size, store) NEXT;
  HANDLER(Lwz)
  LOAD_OP(Lbz, g[op->a], 1, loadByte)
  LOAD_OP(Lhz, g[op->a], 2, loadHalf)
  HANDLER(Stw)
  STORE_OP(Stb, g[op->a], 1, storeByte)
  STORE_OP(Sth, g[op->a], 2, storeHalf)
  LOAD_OP(LwzZ, 0, 4, loadWord)
  LOAD_OP(LbzZ, 0, 1, loadByte)
  LOAD_OP(LhzZ, 0, 2, loadHalf)
  STORE_OP(StwZ, 0, 4, storeWord)
  STORE_OP(StbZ, 0, 1, storeByte)
  STORE_OP(SthZ, 0, 2, storeHalf)
  // Indexed forms: op->imm is 0, the index in rB.
  LOAD_OP(Lwzx, g[op->a] + g[op->b], 4, loadWord)
  LOAD_OP(Lbzx, g[op->a] + g[op->b], 1, loadByte)
  STORE_OP(Stwx, g[op->a] + g[op->b], 4, storeWord)
  STORE_OP(Stbx, g[op->a] + g[op->b], 1, storeByte)
  LOAD_OP(LwzxZ, g[op->b], 4, loadWord)
  LOAD_OP(LbzxZ, g[op->b], 1, loadByte)
  STORE_OP(StwxZ, g[op->b], 4, storeWord)
  STORE_OP(StbxZ, g[op->b], 1, storeByte)
#undef LOAD_OP
#undef STORE_OP
doB:
  JUMP;
  HANDLER(Bl)
doBcTrue:
  if (cr >> op->a & 1) JUMP;
  NEXT;
doBcFalse:
  if (!(cr >> op->a & 1)) JUMP;
  NEXT;
  HANDLER(BcLt)
  HANDLER(BcGt)
  HANDLER(BcEq)
  HANDLER(BcSo)
  HANDLER(BcNotLt)
  HANDLER(BcNotGt)
  HANDLER(BcNotEq)
  HANDLER(BcNotSo)
doBranchOut: {
  // A direct branch whose target lies outside the code range: a fault when
  // taken.  Only bc can be not taken.
  q32 w = q32(op->imm), pc = ppcPcOf(op);
  if (ppcOpcd(w) == ppcOpcd(opBc)) {
    MATERIALISE_CR0;
    bool bit = cr & (0x80000000u >> ppcRA(w));
    bool taken = ppcRT(w) == boAlways || (ppcRT(w) == boTrue) == bit;
    if (!taken) NEXT;
    FAULT(pc, w, pc + q32(ppcBD(w)), "branch outside the code range to", pc);
  }
  FAULT(pc, w, pc + q32(ppcLI(w)), "branch outside the code range to", pc);
}
doBlr:
  target = lr;
  SCRAMBLE_FLAGS;
  GO_TO_TARGET;
doBctr:
  target = ctr;
  GO_TO_TARGET;
doBctrl:
  target = ctr;
  lr = RETURN_ADDRESS;
  SCRAMBLE_FLAGS;
  GO_TO_TARGET;
  HANDLER(Mcrf)
  HANDLER(Nop)
doRlwinm: {
  q32 s = g[op->a], n = op->b;
  g[op->d] = ((s << n) | (s >> ((32 - n) & 31))) & q32(op->imm);
  NEXT;
}
doSrawi: {
  int32_t s = int32_t(g[op->a]);
  g[op->d] = q32(s >> op->b);
  SET_CA(s < 0 && (q32(s) & q32(op->imm)) != 0);
  NEXT;
}
doSraw: {
  int32_t s = int32_t(g[op->a]);
  q32 n = g[op->b] & 0x3F;
  if (n >= 32) {
    g[op->d] = q32(s >> 31);
    SET_CA(s < 0);
  } else {
    g[op->d] = q32(s >> n);
    SET_CA(s < 0 && n != 0 && (q32(s) & ((1u << n) - 1)) != 0);
  }
  NEXT;
}
doSlw: {
  q32 n = g[op->b] & 0x3F;
  g[op->d] = n >= 32 ? 0 : g[op->a] << n;
  NEXT;
}
doAddc: {
  q32 x = g[op->a], r = x + g[op->b];
  g[op->d] = r;
  SET_CA(r < x);
  NEXT;
}
  HANDLER(AddcoRc)
doSubfcoRc: {
  // rD = rB - rA, carrying as ~rA + rB + 1 does.
  q32 x = g[op->a], y = g[op->b], r = y - x;
  g[op->d] = r;
  SET_CA(y >= x);
  SET_OV(((y ^ x) & (y ^ r)) >> 31);
  SET_CR0(int32_t(r));
  NEXT;
}
doSubf:
  g[op->d] = g[op->b] - g[op->a];
  NEXT;
doNegoRc: {
  q32 x = g[op->a], r = 0u - x;
  g[op->d] = r;
  SET_OV(x == 0x80000000u);
  SET_CR0(int32_t(r));
  NEXT;
}
doMullw:
  g[op->d] = g[op->a] * g[op->b];
  NEXT;
doMullwoRc: {
  longlong p = longlong(int32_t(g[op->a])) * int32_t(g[op->b]);
  q32 r = q32(p);
  g[op->d] = r;
  SET_OV(p != longlong(int32_t(r)));
  SET_CR0(int32_t(r));
  NEXT;
}
doDivwoRc: {
  int32_t x = int32_t(g[op->a]), y = int32_t(g[op->b]);
  bool overflow = y == 0 || (x == INT32_MIN && y == -1);
  // The quotient is undefined on overflow; answer the dividend, as the G4
  // model we test against does (it divides by 1 instead).
  q32 r = overflow ? q32(x) : q32(x / y);
  g[op->d] = r;
  SET_OV(overflow);
  SET_CR0(int32_t(r));
  NEXT;
}
doAndRc: {
  q32 r = g[op->a] & g[op->b];
  g[op->d] = r;
  SET_CR0(int32_t(r));
  NEXT;
}
doOrRc: {
  q32 r = g[op->a] | g[op->b];
  g[op->d] = r;
  SET_CR0(int32_t(r));
  NEXT;
}
doXorRc: {
  q32 r = g[op->a] ^ g[op->b];
  g[op->d] = r;
  SET_CR0(int32_t(r));
  NEXT;
}
doAndc:
  g[op->d] = g[op->a] & ~g[op->b];
  NEXT;
doNand:
  g[op->d] = ~(g[op->a] & g[op->b]);
  NEXT;
doNor:
  g[op->d] = ~(g[op->a] | g[op->b]);
  NEXT;
doMcrxr:
  MATERIALISE_CR0;
  cr = (cr & ~(15u << op->d)) | (XER >> 28) << op->d;
  xer &= 0x0FFFFFFF;
  so = ov = ca = false;
  NEXT;
  HANDLER(McrxrCr0)
doMflr:
  g[op->d] = lr;
  NEXT;
doMtlr:
  lr = g[op->a];
  NEXT;
doMtctr:
  ctr = g[op->a];
  NEXT;

indirect:
  GO_TO_TARGET;
badTarget: {
  q32 from = op ? ppcPcOf(op) : R->pc;
  FAULT(from, op ? ppcWordOf(op) : 0, target, "branch outside the code range to", target);
}

badData:
  FAULT(ppcPcOf(op), ppcWordOf(op), ea, "bad data address", ppcPcOf(op));

brokenPair:
  FAULT(ppcPcOf(op), ppcWordOf(op), 0, "a fused pair's second word is not decoded", ppcPcOf(op));
#undef HANDLER
#undef LOAD_BODY
#undef STORE_BODY
#undef BC_CR0_TAKEN
#undef SO_TAKEN
#undef DISPATCH
#undef NEXT
#undef JUMP
#undef GO_TO_TARGET
#undef SET_CR0
#undef SET_CA
#undef SET_OV
#undef COMPARE
#undef MATERIALISE_CR0
#undef SCRAMBLE_FLAGS
#undef SPILL
#undef RELOAD
#undef SAVE_LIVE
#undef LOAD_LIVE
#undef HEAT
#undef XER
#undef RETURN_ADDRESS
#undef FAULT
#undef CHECK_DATA
#undef STATE_KEPT
#undef STALE_CHECK
}

}  // namespace

// ---- Host faults ---------------------------------------------------------------------
void ppcReportHostFault(q32 pc, q32 address, const char *why) {
  ppcPackFlags(ppcState.running, ppcRegs);
  ppcRegs.pc = pc;
  fault(pc, ppcIsMappedPC(pc) ? loadWord(pc) : 0, address, why);
  if (!innermost) return;
  innermost->stop = true;
  siglongjmp(innermost->resume, 1);
}

bool ppcInterpreterHostFault(void *faultAddress, void *context) {
  if (!initOk || !context || !innermost || !innermost->flags || !accessOp) return false;
  const char *at = reinterpret_cast<const char *>(static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RIP]);
  if (at < __start_ppc_interp || at >= __stop_ppc_interp) return false;
  // Only an access inside the arena passes the inline check and faults.
  uintptr_t address = reinterpret_cast<uintptr_t>(faultAddress);
  if (address > 0xFFFFFFFFu || q32(address) - ppcData.arena.low >= ppcData.arena.units[1]) return false;
  q32 pc = ppcPcOf(accessOp), word = ppcWordOf(accessOp);
  accessOp = nullptr;
  ppcPackFlags(*innermost->flags, ppcRegs);
  ppcRegs.pc = pc;
  fault(pc, word, q32(address), "host fault at data address");
  innermost->stop = true;
  siglongjmp(innermost->resume, 1);
}

// ---- Words a block leaves to the interpreter -------------------------------------
// The interpreter is about to run the word at [pc] that a block left to it,
// and would then run on until the next branch: the word after it (after
// the pair it starts) counts as reached, so that a block starts there once
// it is hot and the excursion is one word.
void ppcHeatAfterStep(q32 pc, q32 hotAt) {
  q32 next = pc + (ppcIsPair(ppcRecordAt(pc)->kind) ? 8 : 4);
  if (!ppcIsCodeAddress(next)) return;
  PpcOp *op = ppcRecordAt(next);
  if (op->handler != ppcRecords.jitHandler && ppcHeatUp(ppcJitHeat[op - ppcRecords.table], hotAt)) ppcJitTranslateHot(next);
}

// ---- Running ---------------------------------------------------------------------------
void ppcRun() {
  if (!ppcInit()) {
    fault(ppcRegs.pc, 0, 0, "no memory for the processor");
    return;
  }
  RunLevel level;
  level.stop = false;
  level.flags = nullptr;   // until the interpreter runs the level
  level.outer = innermost;
  innermost = &level;
  depth++;
  sigsetjmp(level.resume, 0);
  // Whether entered first or resumed, the level is innermost and the register
  // file holds the pc to continue at.
  if (!innermost->stop) runLoop(innermost);
  innermost = innermost->outer;
  depth--;
}

void ppcStop() {
  if (innermost) innermost->stop = true;
}

void ppcResume() {
  if (innermost) siglongjmp(innermost->resume, 1);
  ppcRun();
  fault(ppcRegs.pc, 0, 0, "native code stopped with no run to return to");
  exit(1);
}

int ppcRunDepth() { return depth; }

void ppcAbandonRunsAbove(int keep) {
  while (depth > keep && innermost) {
    innermost = innermost->outer;
    depth--;
  }
}

void ppcRestoreNonvolatile(const PpcRegs &saved) {
  ppcRegs.gpr[1] = saved.gpr[1];
  ppcRegs.gpr[2] = saved.gpr[2];
  for (int r = 13; r < 32; r++) ppcRegs.gpr[r] = saved.gpr[r];
  const q32 cr234 = 0x000FFF00;
  ppcRegs.cr = (ppcRegs.cr & ~cr234) | (saved.cr & cr234);
  ppcRegs.pc = saved.pc;
  ppcRegs.lr = saved.lr;
}
