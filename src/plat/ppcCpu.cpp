// The PowerPC interpreter: a table of decoded words with one 16-byte record
// per word of the arena, filled lazily as words are first executed, and a
// direct-threaded loop over it.  A record starts with its handler's
// address: a dispatch is one indirect jump through the record.  Straight-line
// code and direct branches move a record pointer; only indirect branches and
// glue calls go through an address.
//
// A record not decoded yet is zero, or a stub whose handler is the decoder.
// Every record that a decoded record can reach without an address (the next
// one, a direct branch's target) is made a stub when that record is decoded,
// and dropping decoded words turns them back into stubs, so straight-line
// dispatch never meets a zero record; an indirect branch checks for one.
//
// While code runs, the GPRs, LR and CTR stay in ppcRegs, and CR and XER
// live in a local of the loop (PpcFlags): SO, OV and the carry as bytes of
// their own, and CR0 kept lazily as the last record-form result or compare
// difference.  CR0 is made bits again exactly when anything else reads it
// (mcrf, mcrxr, a branch out of the code range) and the flags are packed
// back into ppcRegs at every glue call, fault and exit, so glue routines
// see an exact register file; translated code hands them over in ppcLive.
#include "plat/ppcCpu.h"

#include "plat/lnxArena.h"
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

PPC_PRIVATE PpcRegs ppcRegs;
PPC_PRIVATE PpcFaultHook ppcFaultHook = ppcDefaultFaultReport;
PPC_PRIVATE PpcFault ppcLastFault;

extern "C" char __executable_start[], _end[], __start_ppc_private[], __stop_ppc_private[];
extern "C" const char __start_ppc_interp[], __stop_ppc_interp[];
// Weak: an image that defines no NATIVE_WRITABLE global has no such section.
extern "C" char __start_ppc_writable[] __attribute__((weak)), __stop_ppc_writable[] __attribute__((weak));

namespace {

// Code runs from [codeLow, codeLow + codeSpan): the arena's code window,
// which the decoded records cover.  The record after the last may become a
// stub: the decoder refuses its pc.  Data is checked inline against the
// whole arena [dataLow, dataLow + dataSpan); arenaUnits[n] is its size in
// accesses of n bytes.
PPC_PRIVATE q32 codeLow, codeSpan, dataLow, dataSpan;
PPC_PRIVATE q32 arenaUnits[5];
constexpr int alignBits(q32 size) { return size == 4 ? 2 : size == 2 ? 1 : 0; }
PPC_PRIVATE PpcOp *decoded;
// A record's address over 4, less this, is its word's pc: records are four
// times the size of words, and the table is page-aligned.
PPC_PRIVATE q32 recordBias;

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

// The parts of the engine's own image that native code may read or write.
struct DataRange {
  q32 from, to;
  bool writable;
};
PPC_PRIVATE DataRange imageRanges[16];
PPC_PRIVATE int imageRangeCount;
// The engine's writable globals, which translated code reads often: the
// largest writable range of the image, checked inline for loads as the
// arena is.  globalsUnits[n] is its size in accesses of n bytes.
PPC_PRIVATE q32 globalsLow, globalsUnits[5];
// The globals native code may store into (NATIVE_WRITABLE), the only
// stores outside the arena it makes: writableUnits[n] is their size in
// accesses of n bytes.
PPC_PRIVATE q32 writableLow, writableUnits[5];

void findWritable() {
  writableLow = __start_ppc_writable ? lowAddr(__start_ppc_writable) : 0;
  q32 span = __start_ppc_writable ? q32(__stop_ppc_writable - __start_ppc_writable) : 0;
  for (q32 size : {1u, 2u, 4u}) writableUnits[size] = span >> alignBits(size);
}

void findGlobals() {
  q32 best = 0;
  for (int i = 0; i < imageRangeCount; i++) {
    const DataRange &r = imageRanges[i];
    if (r.writable && r.to - r.from > best) {
      best = r.to - r.from;
      globalsLow = r.from;
    }
  }
  for (q32 size : {1u, 2u, 4u}) globalsUnits[size] = best >> alignBits(size);
}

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

// Takes the processor's own state (PPC_PRIVATE) out of the ranges.
void cutPrivateState() {
  q32 from = lowAddr(__start_ppc_private), to = lowAddr(__stop_ppc_private);
  for (int i = 0; i < imageRangeCount && to > from; i++) {
    DataRange &r = imageRanges[i];
    if (to <= r.from || r.to <= from) continue;
    DataRange after = {to, r.to, r.writable};
    r.to = std::max(r.from, from);
    if (after.to > after.from && imageRangeCount < int(std::size(imageRanges)))
      imageRanges[imageRangeCount++] = after;
  }
}

// The parts of the executable's mapping that native code may touch, read from
// the kernel's map once.
void findImageRanges() {
  ulonglong lo = reinterpret_cast<uintptr_t>(__executable_start);
  ulonglong hi = reinterpret_cast<uintptr_t>(_end);
  FILE *maps = fopen("/proc/self/maps", "r");
  if (!maps) return;
  char line[512];
  while (fgets(line, sizeof line, maps) && imageRangeCount < 16) {
    unsigned long long from, to;
    char perms[8];
    if (sscanf(line, "%llx-%llx %7s", &from, &to, perms) != 3) continue;
    if (to <= lo || from >= hi || perms[0] != 'r') continue;
    if (from < lo) from = lo;
    if (to > hi) to = (hi + arenaPageSize - 1) & ~ulonglong(arenaPageSize - 1);
    if (to > 0xFFFFFFFFull) continue;
    bool writable = perms[1] == 'w';
    DataRange *last = imageRangeCount ? &imageRanges[imageRangeCount - 1] : nullptr;
    if (last && last->to == from && last->writable == writable)
      last->to = q32(to);   // adjacent mappings alike, such as data and bss
    else
      imageRanges[imageRangeCount++] = {q32(from), q32(to), writable};
  }
  fclose(maps);
  cutPrivateState();
}

PPC_PRIVATE bool initDone;
PPC_PRIVATE bool initOk;

// ---- Counting --------------------------------------------------------------------
#if ENGINE_PPC_COUNT
constexpr bool counting = true;
#else
constexpr bool counting = false;
#endif
const char *const kindNames[kindCount] = {
#define PPC_OP(name, ...) #name,
#include "plat/ppcOps.def"
#undef PPC_OP
};
ulonglong executedCount;
// pairCounts[a][b]: how often kind b ran right after kind a, from the next
// word (only such pairs can be fused); jumpCounts[a][b] the same where b was
// reached by a taken branch.  A glue routine breaks the chain, as the
// instructions around it are not a pair.
constexpr int countedKinds = counting ? kindCount : 1;
ulonglong pairCounts[countedKinds][countedKinds];
ulonglong jumpCounts[countedKinds][countedKinds];
q8 lastKind = kindGlue;
const void *lastRecord;

// Counts the record about to run (decoding and glue calls are not
// instructions).
inline void countRun(const void *record, size_t recordSize, q8 kind) {
  if (kind == kindDecode) return;
  if (kind != kindGlue) {
    executedCount++;
    bool next = static_cast<const char *>(record) ==
                static_cast<const char *>(lastRecord) + recordSize;
    (next ? pairCounts : jumpCounts)[lastKind][kind]++;
  }
  lastKind = kind;
  lastRecord = record;
}

void writeCountsAtExit() {
  const char *name = settings().ppcCountsFile;
  if (!name) return;
  if (FILE *out = fopen(name, "w")) {
    ppcWriteCounts(out, kindCount * kindCount);
    fclose(out);
  }
}

// The handlers' addresses by kind, filled by runLoop at start-up, and the
// handler of a record where a translated block starts (the record keeps
// its decoded word, which runs when the interpreter steps it).
PPC_PRIVATE const void *handlerAddress[kindCount];
PPC_PRIVATE const void *jitHandler;
void runLoop(RunLevel *level);
void fillPairTables();

// Makes a zero record a stub.
inline void makeStub(PpcOp *op) {
  if (!op->handler) op->handler = handlerAddress[kindDecode];
}

}  // namespace

namespace {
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
  dataLow = arenaLowest();
  dataSpan = q32(arenaLimit() - dataLow);
  arenaUnits[1] = dataSpan;
  arenaUnits[2] = dataSpan >> alignBits(2);
  arenaUnits[4] = dataSpan >> alignBits(4);
  codeLow = arenaCodeLow();
  codeSpan = q32(arenaCodeWindowBytes);
  if (codeLow == 0) {
    failedReservation = {"the code window", arenaCodeWindowBytes};
    return false;
  }
  void *table = ppcReserve("the decoded instructions", (ulonglong(codeSpan) / 4 + 1) * sizeof(PpcOp),
                           PROT_READ | PROT_WRITE);
  if (!table) return false;
  decoded = static_cast<PpcOp *>(table);
  recordBias = q32(reinterpret_cast<uintptr_t>(decoded) >> 2) - codeLow;
  runLoop(nullptr);
  fillPairTables();
  ppcSpace = {dataLow, dataSpan, codeLow, codeSpan, 0, 0, 0, 0};
  glueFirst = arenaMapCode(ppcGlueWindowBytes, arenaRW);
  if (glueFirst == 0) {
    failedReservation = {"the glue window", ppcGlueWindowBytes};
    return false;
  }
  findImageRanges();
  findGlobals();
  ppcSpace.globalsLow = globalsLow;
  ppcSpace.globalsSpan = globalsUnits[1];
  findWritable();
  ppcSpace.writableLow = writableLow;
  ppcSpace.writableSpan = writableUnits[1];
  if (!ppcJitInit()) return false;
  if (counting) atexit(writeCountsAtExit);
  if (settings().ppcScramblesFlags) scramblingFlags = true;
  initOk = true;
  return true;
}

void ppcSetScramblesFlags(bool on) {
  scramblingFlags = on;
  scrambleSeed = firstNoise;
}
bool ppcScramblesFlags() { return scramblingFlags; }

// ---- Glue window --------------------------------------------------------------------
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

// ---- Data access ---------------------------------------------------------------------
bool ppcDataOk(q32 addr, q32 size, bool write) {
  if (!ppcInit() || (addr & (size - 1)) != 0) return false;
  if (addr - dataLow < dataSpan) return true;
  if (write) return addr - writableLow < writableUnits[1] && writableUnits[1] - (addr - writableLow) >= size;
  for (int i = 0; i < imageRangeCount; i++) {
    const DataRange &r = imageRanges[i];
    if (addr >= r.from && addr - r.from < r.to - r.from && r.to - addr >= size) return true;
  }
  return false;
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

inline q32 pcOf(const PpcOp *op) {
  return q32(reinterpret_cast<uintptr_t>(op) >> 2) - recordBias;
}
inline PpcOp *opAt(q32 pc) { return decoded + (pc - codeLow) / 4; }
inline bool isCodeAddress(q32 pc) { return pc - codeLow < codeSpan && (pc & 3) == 0; }
inline PpcOp *jumpedTo(PpcOp *op) {
  return reinterpret_cast<PpcOp *>(reinterpret_cast<char *>(op) + op->imm);
}

// The mask of rlwinm: bits mb..me (0 the most significant), wrapping round.
constexpr q32 rotateMask(q32 mb, q32 me) {
  q32 fromMb = 0xFFFFFFFFu >> mb, toMe = 0xFFFFFFFFu << (31 - me);
  return mb <= me ? (fromMb & toMe) : (fromMb | toMe);
}

inline q32 crShift(q32 field) { return 28 - 4 * field; }

// A direct branch [w] from [pc] by [disp]: the byte offset to the target's
// record, or BranchOut (which keeps the word) when the target lies outside
// the code range.  Answers true.
bool setBranchTarget(PpcOp &op, q32 pc, q32 w, int32_t disp) {
  if (isCodeAddress(pc + q32(disp))) {
    op.imm = disp / 4 * int32_t(sizeof(PpcOp));
  } else {
    op.kind = kindBranchOut;
    op.imm = int32_t(w);
  }
  return true;
}

// The handler of bc [bo],[bi]; Decode for a BO the engine does not use.
PpcKind bcKind(q32 bo, q32 bi) {
  static constexpr PpcKind onCr0Bit[2][4] = {{kindBcNotLt, kindBcNotGt, kindBcNotEq, kindBcNotSo},
                                             {kindBcLt, kindBcGt, kindBcEq, kindBcSo}};
  if (bo == boAlways) return kindB;
  if (bo != boTrue && bo != boFalse) return kindDecode;
  if (bi >= 4) return bo == boTrue ? kindBcTrue : kindBcFalse;
  return onCr0Bit[bo == boTrue][bi];
}

// Opcode 31 has most of the forms: by a word's low eleven bits (its
// extended opcode, OE and Rc), the first of them in ppcFormsByOpcode's
// list whose bits there agree, from which the search goes on.
constexpr auto xo31Search = [] {
  std::array<q8, 2048> at{};
  const PpcFormsByOpcode &t = ppcFormsByOpcode;
  for (q32 low = 0; low < at.size(); low++) {
    int n = t.first[31];
    while (n < t.first[32] && (low & ppcFormBits[t.forms[n]].mask & 0x7FF) != (ppcFormBits[t.forms[n]].opcode & 0x7FF))
      n++;
    at[low] = q8(n);
  }
  return at;
}();
// The form of [w] (see ppcFormOf).
inline PpcForm formOf(q32 w) {
  if (w >> 26 != 31) return ppcFormOf(w);
  const PpcFormsByOpcode &t = ppcFormsByOpcode;
  for (int n = xo31Search[w & 0x7FF]; n < t.first[32]; n++) {
    q8 f = t.forms[n];
    if ((w & ppcFormBits[f].mask) == ppcFormBits[f].opcode) return PpcForm(f);
  }
  return formNone;
}

// Decodes [w] found at [pc] into [op].  Answers false for a word that is not
// one of the engine's forms (reserved bits set included).
bool decodeWord(q32 pc, q32 w, PpcOp &op) {
  op = PpcOp{};
  q32 rt = ppcRT(w), ra = ppcRA(w), rb = ppcRB(w);
  auto set = [&](PpcKind k, q32 d, q32 a, q32 b, int32_t imm) {
    op.kind = k;
    op.d = q8(d);
    op.a = q8(a);
    op.b = q8(b);
    op.imm = imm;
    return true;
  };
  // Loads and stores: a kind of their own when rA is 0, which reads as 0.
  auto access = [&](PpcKind withRa, PpcKind withZero, q32 b, int32_t imm) {
    return set(ra ? withRa : withZero, rt, ra, b, imm);
  };
  // Compares: CR0 has kinds of its own; [d] is the field's shift.
  auto compare = [&](PpcKind intoCr0, PpcKind intoField, q32 b, int32_t imm) {
    q32 f = ppcCrfD(w);
    return set(f ? intoField : intoCr0, crShift(f), ra, b, imm);
  };
  int32_t simm = ppcSimm(w), high = int32_t(q32(simm) << 16);
  int32_t uimm = int32_t(ppcUimm(w)), uhigh = int32_t(ppcUimm(w) << 16);
  switch (formOf(w)) {
    case formAddi: return set(ra ? kindAddi : kindLi, rt, ra, 0, simm);
    case formAddis: return set(ra ? kindAddi : kindLi, rt, ra, 0, high);
    case formAddic: return set(kindAddic, rt, ra, 0, simm);
    case formAddicRc: return set(kindAddicRc, rt, ra, 0, simm);
    case formOri: return set(kindOri, ra, rt, 0, uimm);
    case formOris: return set(kindOri, ra, rt, 0, uhigh);
    case formAndiRc: return set(kindAndiRc, ra, rt, 0, uimm);
    case formAndisRc: return set(kindAndiRc, ra, rt, 0, uhigh);
    case formCmpwi: return compare(kindCmpwiCr0, kindCmpwi, 0, simm);
    case formCmplwi: return compare(kindCmplwiCr0, kindCmplwi, 0, uimm);
    case formCmpw: return compare(kindCmpwCr0, kindCmpw, rb, 0);
    case formCmplw: return compare(kindCmplwCr0, kindCmplw, rb, 0);
    case formLwz: return access(kindLwz, kindLwzZ, 0, simm);
    case formLbz: return access(kindLbz, kindLbzZ, 0, simm);
    case formLhz: return access(kindLhz, kindLhzZ, 0, simm);
    case formStw: return access(kindStw, kindStwZ, 0, simm);
    case formStb: return access(kindStb, kindStbZ, 0, simm);
    case formSth: return access(kindSth, kindSthZ, 0, simm);
    case formLwzx: return access(kindLwzx, kindLwzxZ, rb, 0);
    case formLbzx: return access(kindLbzx, kindLbzxZ, rb, 0);
    case formStwx: return access(kindStwx, kindStwxZ, rb, 0);
    case formStbx: return access(kindStbx, kindStbxZ, rb, 0);
    case formB: op.kind = kindB; return setBranchTarget(op, pc, w, ppcLI(w));
    case formBl: op.kind = kindBl; return setBranchTarget(op, pc, w, ppcLI(w));
    case formBc:
      op.kind = bcKind(rt, ra);
      if (op.kind == kindDecode) return false;
      op.a = q8(31 - ra);
      return setBranchTarget(op, pc, w, ppcBD(w));
    case formBlr: return set(kindBlr, 0, 0, 0, 0);
    case formBctr: return set(kindBctr, 0, 0, 0, 0);
    case formBctrl: return set(kindBctrl, 0, 0, 0, 0);
    case formMcrf:
      if (ppcCrfD(w) == ppcCrfS(w)) return set(kindNop, 0, 0, 0, 0);
      return set(kindMcrf, crShift(ppcCrfD(w)), crShift(ppcCrfS(w)), 0, 0);
    case formRlwinm:
      return set(kindRlwinm, ra, rt, rb, int32_t(rotateMask(ppcMB(w), ppcME(w))));
    case formSrawi:   // imm: the bits shifted out, which set the carry of a negative value
      return set(kindSrawi, ra, rt, rb, int32_t((1u << rb) - 1));
    case formSraw: return set(kindSraw, ra, rt, rb, 0);
    case formSlw: return set(kindSlw, ra, rt, rb, 0);
    case formAndRc: return set(kindAndRc, ra, rt, rb, 0);
    case formOrRc: return set(kindOrRc, ra, rt, rb, 0);
    case formXorRc: return set(kindXorRc, ra, rt, rb, 0);
    case formAndc: return set(kindAndc, ra, rt, rb, 0);
    case formNand: return set(kindNand, ra, rt, rb, 0);
    case formNor: return set(kindNor, ra, rt, rb, 0);
    case formAddc: return set(kindAddc, rt, ra, rb, 0);
    case formAddcoRc: return set(kindAddcoRc, rt, ra, rb, 0);
    case formSubfcoRc: return set(kindSubfcoRc, rt, ra, rb, 0);
    case formSubf: return set(kindSubf, rt, ra, rb, 0);
    case formNegoRc: return set(kindNegoRc, rt, ra, 0, 0);
    case formMullw: return set(kindMullw, rt, ra, rb, 0);
    case formMullwoRc: return set(kindMullwoRc, rt, ra, rb, 0);
    case formDivwoRc: return set(kindDivwoRc, rt, ra, rb, 0);
    case formMcrxr:
      return set(ppcCrfD(w) ? kindMcrxr : kindMcrxrCr0, crShift(ppcCrfD(w)), 0, 0, 0);
    case formMflr: return set(kindMflr, rt, 0, 0, 0);
    case formMtlr: return set(kindMtlr, 0, rt, 0, 0);
    case formMtctr: return set(kindMtctr, 0, rt, 0, 0);
    case formNone: return false;
  }
  return false;
}

// Pages known mapped, by page number modulo their count (0: none known),
// forgotten all at once when the arena has given memory back since.  Code
// is written and dropped many times over on the same few pages: asking the
// kernel again after each drop cost a system call per translated method.
PPC_PRIVATE q32 mappedPages[64];
PPC_PRIVATE q32 unmapsSeen;

// Whether the page of [pc], not known mapped, is: asks the kernel.
__attribute__((noinline)) bool askMapped(q32 pc) {
  if (q32 unmaps = arenaUnmapCount(); unmaps != unmapsSeen) {
    std::fill(std::begin(mappedPages), std::end(mappedPages), 0);
    unmapsSeen = unmaps;
  }
  q32 page = pc / arenaPageSize;
  q32 &known = mappedPages[page % std::size(mappedPages)];
  if (known == page + 1) return true;
  unsigned char vec;
  if (mincore(hostPtr(pc & ~(arenaPageSize - 1)), arenaPageSize, &vec) != 0) return false;
  known = page + 1;
  return true;
}
inline bool isMapped(q32 pc) {
  q32 page = pc / arenaPageSize;
  if (mappedPages[page % std::size(mappedPages)] == page + 1 && arenaUnmapCount() == unmapsSeen) return true;
  return askMapped(pc);
}

inline q32 loadWord(q32 ea) { return __atomic_load_n(hostPtrTo<q32>(ea), __ATOMIC_RELAXED); }
inline q32 loadHalf(q32 ea) { return __atomic_load_n(hostPtrTo<q16>(ea), __ATOMIC_RELAXED); }
inline q32 loadByte(q32 ea) { return __atomic_load_n(hostPtrTo<q8>(ea), __ATOMIC_RELAXED); }
inline void storeWord(q32 ea, q32 v) { __atomic_store_n(hostPtrTo<q32>(ea), v, __ATOMIC_RELAXED); }
inline void storeHalf(q32 ea, q32 v) {
  __atomic_store_n(hostPtrTo<q16>(ea), q16(v), __ATOMIC_RELAXED);
}
inline void storeByte(q32 ea, q32 v) { __atomic_store_n(hostPtrTo<q8>(ea), q8(v), __ATOMIC_RELAXED); }

// The instruction word of a decoded record, for fault reports: BranchOut
// keeps it; others read it from memory, which still holds it unless code
// was rewritten without a flush.
q32 wordOf(const PpcOp *op) {
  if (op->kind == kindBranchOut) return q32(op->imm);
  q32 pc = pcOf(op);
  return isMapped(pc) ? loadWord(pc) : 0;
}

// ---- Fused pairs ---------------------------------------------------------------------
// pairKindOf[first][second] is the pair's kind (Decode where none);
// firstKindOf the kind a record's own word runs as alone.
PPC_PRIVATE q8 pairKindOf[kindCount][kindCount];
PPC_PRIVATE q8 firstKindOf[kindCount];

void fillPairTables() {
  struct PairDef {
    PpcKind first, second, pair;
  };
  static constexpr PairDef pairs[] = {
#define PPC_OP(...)
#define PPC_PAIR(first, second) {kind##first, kind##second, kind##first##second},
#include "plat/ppcOps.def"
#undef PPC_PAIR
#undef PPC_OP
  };
  for (int k = 0; k < kindCount; k++) firstKindOf[k] = q8(k);
  for (const PairDef &p : pairs) {
    pairKindOf[p.first][p.second] = p.pair;
    firstKindOf[p.pair] = p.first;
  }
}

inline bool isPair(q8 kind) { return firstKindOf[kind] != kind; }

// The kind the word of [rec] runs as alone: the record's when decoded, else
// the word decoded into [into]; Decode when it cannot be decoded here.
PpcKind soleKind(PpcOp *rec, PpcOp &into) {
  q32 pc = pcOf(rec);
  if (!isCodeAddress(pc)) return kindDecode;
  if (rec->kind != kindDecode) return PpcKind(firstKindOf[rec->kind]);
  if (ppcIsGluePC(pc) || !isMapped(pc) || !decodeWord(pc, loadWord(pc), into)) return kindDecode;
  into.handler = handlerAddress[into.kind];
  return PpcKind(into.kind);
}

// Makes the just decoded [op] run its word and the next as one pair when
// they are one of the fused pairs.  The next record is then decoded too,
// alone (a branch into it runs it alone).  A CR0 result followed by a bc on
// it is the better pair, so the word before such a result stays alone.
void fuseWithNext(PpcOp *op) {
  PpcOp second{}, third{};
  PpcKind k2 = soleKind(op + 1, second);
  q8 pair = pairKindOf[op->kind][k2];
  if (pair == kindDecode) return;
  if (!ppcIsCr0Branch(k2)) {
    PpcKind k3 = soleKind(op + 2, third);
    if (ppcIsCr0Branch(k3) && pairKindOf[k2][k3] != kindDecode) return;
  }
  if (op[1].kind == kindDecode) {
    op[1] = second;
    makeStub(op + 2);
    if (ppcIsDirectBranch(k2)) makeStub(jumpedTo(op + 1));
  }
  op->kind = pair;
  op->handler = handlerAddress[pair];
}

// Puts the decoded [d] into its record [op], makes stubs of the records it
// reaches and fuses it with the next word when they pair.
void install(PpcOp *op, PpcOp d) {
  d.handler = handlerAddress[d.kind];
  *op = d;
  makeStub(op + 1);
  if (ppcIsDirectBranch(d.kind)) makeStub(jumpedTo(op));
  if (!counting) fuseWithNext(op);
}

// Decodes the record [op] before it first runs, so that a block may be
// translated there; answers false when it cannot be decoded (it then
// faults when it runs, or is glue).
bool decodeEarly(PpcOp *op) {
  if (!op->handler) makeStub(op);
  if (op->kind != kindDecode) return true;
  q32 pc = pcOf(op);
  PpcOp d;
  if (ppcIsGluePC(pc) || !isMapped(pc) || !decodeWord(pc, loadWord(pc), d)) return false;
  install(op, d);
  return true;
}

// The interpreter is about to run the word at [pc] that a block left to it,
// and would then run on until the next branch: the word after it (after
// the pair it starts) counts as reached, so that a block starts there once
// it is hot and the excursion is one word.
void heatAfterStep(q32 pc, q8 *heat, q32 hotAt) {
  q32 next = pc + (isPair(opAt(pc)->kind) ? 8 : 4);
  if (!isCodeAddress(next)) return;
  PpcOp *op = opAt(next);
  if (op->handler != jitHandler && ppcHeatUp(heat[op - decoded], hotAt)) ppcJitTranslateHot(next);
}

}  // namespace

// Translated code calls this from its glue stub, inside its own run, so
// that a glue call neither leaves the chained run nor enters it again.
bool ppcCallGlueFromCode(q32 pc) {
  PpcGlueRoutine routine = glueRoutines[(pc - glueFirst) / 4];
  PpcLive &live = ppcLive;
  if (!routine) {   // the interpreter reports it
    live.pc = pc;
    live.exit = ppcExitStep;
    return false;
  }
  PpcRegs &r = ppcRegs;
  ppcPackFlags(live, r);
  r.pc = r.lr;
  if (__builtin_expect(scramblingFlags, 0)) scrambleRegs(r);
  routine(r);
  if (innermost->stop) {
    live.exit = ppcExitStop;
    return false;
  }
  if (__builtin_expect(scramblingFlags, 0)) scrambleRegs(r);
  ppcUnpackFlags(r, live);
  return true;
}

namespace {

// Runs until the innermost level is told to stop or a fault report returns.
// Holds no resource: a glue routine may leave it by siglongjmp at any call.
// Every handler ends in a dispatch of its own (no cross-jumping), so that
// each has its own branch-prediction site.
// Called with no level, it only fills handlerAddress.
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
      handlerAddress[k] = labels[k];
    // A label's address lives as long as the function; the compiler takes
    // it for a local's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
    jitHandler = &&doJit;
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
  // interpreter's own state is set up: the flags go straight to ppcLive, a
  // target already translated needs no heat, and a run that ends there
  // (its message returned) ends with no dispatch at all.  The block runs
  // at the host stack depth of every other entry of this run.
  bool ranTranslated = false;
  if (q32 index = std::rotr(R->pc - codeLow, alignBits(4));
      index < codeSpan >> alignBits(4) && decoded[index].handler == jitHandler) {
    ppcUnpackFlags(*R, ppcLive);
    ppcJitRunChained(ppcJitEntry(R->pc), hotAt);
    if (ppcJitStalePC == 0 && ppcLive.exit == ppcExitStop) return;
    ranTranslated = true;
  }
  q32 *const g = R->gpr;
  PpcOp *op = nullptr;
  q32 target = R->pc, ea = 0;
  // Held in a register, the arena's base makes an address's offset in the
  // arena one instruction.
  q32 minusDataLow = 0u - dataLow;
  asm("" : "+r"(minusDataLow));   // kept an addend: ea + minusDataLow is one lea
  const q32 minusCodeLow = 0u - codeLow, codeWords = codeSpan >> alignBits(4);
  // The return address of a bl or bctrl at op, as pcOf(op) + 4.
  q32 returnBias = recordBias - 4;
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
    if (counting) countRun(op, sizeof *op, op->kind);                   \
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
    q32 index = std::rotr(target + minusCodeLow, alignBits(4));          \
    if (__builtin_expect(index >= codeWords, 0)) goto badTarget;         \
    op = decoded + index;                                                \
    if (__builtin_expect(op->handler == 0, 0)) makeStub(op);             \
    HEAT;                                                                \
    DISPATCH;                                                            \
  } while (0)
#define HEAT                                                               \
  do {                                                                     \
    if (__builtin_expect(ppcHeatUp(heat[op - decoded], hotAt), 0)) goto hot; \
  } while (0)
#define JUMP         \
  do {               \
    op = jumpedTo(op); \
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
#define SAVE_LIVE (static_cast<PpcFlags &>(ppcLive) = flags)
#define LOAD_LIVE (flags = ppcLive)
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
    if (__builtin_expect(std::rotr(ea + minusDataLow, alignBits(size)) >= arenaUnits[size], 0) && \
        std::rotr(ea - (write ? writableLow : globalsLow), alignBits(size)) >=               \
            (write ? writableUnits : globalsUnits)[size] &&                                  \
        !ppcDataOk(ea, size, write))                                                    \
      goto badData;                                                                     \
  } while (0)

  if (ranTranslated) goto afterRun;
  RELOAD;
  goto indirect;

doDecode: {
  q32 pc = pcOf(op);
  if (ppcIsGluePC(pc)) {
    *op = PpcOp{};
    op->handler = handlerAddress[kindGlue];
    op->kind = kindGlue;
    op->imm = int32_t((pc - glueFirst) / 4);
    DISPATCH;
  }
  if (!isCodeAddress(pc)) FAULT(pc, 0, 0, "pc outside the code range", pc);
  if (!isMapped(pc)) FAULT(pc, 0, 0, "no memory at the pc", pc);
  q32 w = loadWord(pc);
  PpcOp d;
  if (!decodeWord(pc, w, d)) FAULT(pc, w, 0, "not an instruction of the engine", pc);
  install(op, d);
  DISPATCH;
}
// A branch target reached often: translated when its record is decoded.
hot: {
  ppcJitTranslateHot(pcOf(op));
  STALE_CHECK(pcOf(op));
  DISPATCH;
}
// A translated block: runs with chained blocks until an exit the
// translated code cannot follow; the interpreter then continues at the
// exit's pc, running a step exit's word itself.
doJit: {
  void *entry = ppcJitEntry(pcOf(op));
  SAVE_LIVE;
  ppcJitRunChained(entry, hotAt);
  goto afterRun;
}
// Translated code ran (from a block or the glue stub) until an exit it
// cannot follow.
afterRun: {
  if (__builtin_expect(ppcJitStalePC != 0, 0)) {
    LOAD_LIVE;
    STALE_CHECK(ppcLive.pc);
  }
  if (ppcLive.exit == ppcExitStop) return;
  if (ppcLive.exit == ppcExitLeafFault) {
    LOAD_LIVE;
    FAULT(ppcLive.pc, 0, ppcLive.address, "glue leaf went outside the code range to",
          ppcLive.pc);
  }
  if (ppcLive.exit == ppcExitGlued) {   // as after doGlue's routine
    op = opAt(ppcLive.pc);
    RELOAD;
    target = R->pc;
    goto indirect;
  }
  LOAD_LIVE;
  op = opAt(ppcLive.pc);
  makeStub(op);
  if (op->handler == jitHandler) goto *handlerAddress[op->kind];
  DISPATCH;
}
doGlue: {
  PpcGlueRoutine routine = glueRoutines[op->imm];
  if (!routine) FAULT(pcOf(op), 0, 0, "no glue routine at the pc", pcOf(op));
  if (void *entry = ppcJitGlueEntry()) {   // the road translated code takes
    ppcLive.pc = pcOf(op);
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
  if (checksBuilt && __builtin_expect(firstKindOf[op->kind] != kind##second, 0)) goto brokenPair; \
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
  q32 w = q32(op->imm), pc = pcOf(op);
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
  q32 from = op ? pcOf(op) : R->pc;
  FAULT(from, op ? wordOf(op) : 0, target, "branch outside the code range to", target);
}

badData:
  FAULT(pcOf(op), wordOf(op), ea, "bad data address", pcOf(op));

brokenPair:
  FAULT(pcOf(op), wordOf(op), 0, "a fused pair's second word is not decoded", pcOf(op));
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

void ppcReportHostFault(q32 pc, q32 address) {
  ppcPackFlags(ppcLive, ppcRegs);
  ppcRegs.pc = pc;
  fault(pc, isMapped(pc) ? loadWord(pc) : 0, address, "host fault at data address");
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
  if (address > 0xFFFFFFFFu || q32(address) - dataLow >= dataSpan) return false;
  q32 pc = pcOf(accessOp), word = wordOf(accessOp);
  accessOp = nullptr;
  ppcPackFlags(*innermost->flags, ppcRegs);
  ppcRegs.pc = pc;
  fault(pc, word, q32(address), "host fault at data address");
  innermost->stop = true;
  siglongjmp(innermost->resume, 1);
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

// ---- Decoded code ------------------------------------------------------------------------
PPC_PRIVATE PpcSpace ppcSpace;
PPC_PRIVATE PpcLeafRoutine ppcGlueLeaves[ppcGlueSlots];
PPC_PRIVATE PpcGlueBinder ppcGlueBinders[ppcGlueSlots];

bool ppcDecodeWord(q32 pc, q32 w, PpcOp &op) { return decodeWord(pc, w, op); }

bool ppcIsMappedPC(q32 pc) { return isMapped(pc); }

bool ppcDecodedForTranslation(q32 pc, PpcOp &op) {
  const PpcOp *rec = opAt(pc);
  if (rec->handler && rec->kind != kindDecode && rec->kind != kindGlue) {
    op = *rec;
    op.kind = firstKindOf[rec->kind];
    return true;
  }
  return isMapped(pc) && decodeWord(pc, loadWord(pc), op);
}

bool ppcDecodedRecord(q32 pc, PpcOp &op) {
  if (!isCodeAddress(pc)) return false;
  const PpcOp *rec = opAt(pc);
  if (!rec->handler || rec->kind == kindDecode || rec->kind == kindGlue) return false;
  op = *rec;
  op.kind = firstKindOf[rec->kind];
  return true;
}

void ppcHeatAfterStep(q32 pc, q32 hotAt) { heatAfterStep(pc, ppcJitHeat, hotAt); }
void ppcEnterBlockAt(q32 pc) {
  PpcOp *op = opAt(pc);
  if (decodeEarly(op)) op->handler = jitHandler;
}

void ppcForgetBlock(q32 pc) {
  PpcOp *op = opAt(pc);
  if (op->handler == jitHandler) op->handler = handlerAddress[op->kind];
}

bool ppcIsDecoded(q32 pc) {
  return ppcInit() && isCodeAddress(pc) && opAt(pc)->kind != kindDecode;
}

void ppcDropDecoded(q32 from, q32 to) {
  if (!ppcInit() || to <= from) return;
  ulonglong end = ulonglong(codeLow) + codeSpan;
  if (from < codeLow) from = codeLow;
  if (to > end) to = q32(end);
  if (to <= from) return;
  ppcJitDrop(from, to);
  // Decoded records become stubs: records outside the range may still reach
  // them.  Zero records stay zero (nothing decoded reaches them, and only a
  // record with a handler is ever counted), so a range never run is only
  // read.  The new words start cold: the old words' counts are not theirs.
  const PpcOp stub = {handlerAddress[kindDecode], kindDecode, 0, 0, 0, 0};
  PpcOp *first = opAt(from & ~3u);
  for (PpcOp *op = first, *last = opAt((to + 3) & ~3u); op < last; op++) {
    if (!op->handler) continue;
    *op = stub;
    if (ppcJitHeat) ppcJitHeat[op - decoded] = 0;
  }
  // A pair runs its second word from the next record, so a pair just before
  // a dropped record goes too, and so on back: in stw; lwz; lwz with the
  // second lwz dropped, the middle record is a pair, and the stw's pair reads
  // the middle record's fields, which would then be a stub's.
  for (PpcOp *op = first; op > decoded && isPair(op[-1].kind); op--) op[-1] = stub;
}

// ---- Counting ----------------------------------------------------------------------------
ulonglong ppcExecutedCount() { return executedCount; }

void ppcWriteCounts(FILE *out, int top) {
  fprintf(out, "instructions %llu\n", (unsigned long long)executedCount);
  if (!counting || executedCount == 0) return;
  struct Pair {
    ulonglong n;
    int first, second;
  };
  auto byCount = [](const Pair &x, const Pair &y) { return x.n > y.n; };
  auto writePairs = [&](const char *title, const ulonglong (&table)[countedKinds][countedKinds]) {
    std::vector<Pair> pairs;
    for (int a = 0; a < kindCount; a++)
      for (int b = 0; b < kindCount; b++)
        if (table[a][b]) pairs.push_back({table[a][b], a, b});
    std::sort(pairs.begin(), pairs.end(), byCount);
    fprintf(out, "%14s %7s  %s\n", title, "%", "first second");
    for (int i = 0; i < top && i < int(pairs.size()); i++)
      fprintf(out, "%14llu %7.3f  %s %s\n", (unsigned long long)pairs[i].n,
              100.0 * double(pairs[i].n) / double(executedCount), kindNames[pairs[i].first],
              kindNames[pairs[i].second]);
  };
  writePairs("pairs", pairCounts);
  writePairs("jumps", jumpCounts);
  fprintf(out, "%14s %7s  %s\n", "kinds", "%", "kind");
  std::vector<Pair> kinds;
  for (int b = 0; b < kindCount; b++) {
    ulonglong n = 0;
    for (int a = 0; a < kindCount; a++) n += pairCounts[a][b] + jumpCounts[a][b];
    if (n) kinds.push_back({n, b, b});
  }
  std::sort(kinds.begin(), kinds.end(), byCount);
  for (const Pair &k : kinds)
    fprintf(out, "%14llu %7.3f  %s\n", (unsigned long long)k.n,
            100.0 * double(k.n) / double(executedCount), kindNames[k.first]);
}
