// The PowerPC interpreter: a table of decoded words with one 16-byte record
// per word of the arena, filled lazily as words are first executed, and a
// direct-threaded loop over it.  Straight-line code and relative branches move
// a record pointer; only indirect branches and glue calls go through an
// address.  Records of words not decoded yet are zero, so dropping decoded
// words is clearing records.
#include "plat/ppcCpu.h"

#include "plat/lnxArena.h"
#include "tran/tPpcEncode.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

PpcRegs ppcRegs;
PpcFaultHook ppcFaultHook = ppcDefaultFaultReport;
PpcFault ppcLastFault;

extern "C" char __executable_start[], _end[];

namespace {

enum PpcKind : q8 {
#define PPC_OP(name) kind##name,
#include "plat/ppcOps.def"
#undef PPC_OP
  kindCount
};

// One decoded word.  Register fields are normalised: [d] is the register
// written (or a CR field's shift), [a] and [b] the registers read.
struct PpcOp {
  q8 kind;
  q8 d, a, b;
  int32_t imm;   // immediate (shifted for the high forms), branch delta in records
  q32 aux;       // rlwinm mask, bc condition bit
  q32 word;      // the instruction word, for fault reports
};
static_assert(sizeof(PpcOp) == 16);

// Code runs from [codeLow, codeLow + codeSpan): the arena.  The record after
// the last is an Outside sentinel.
q32 codeLow, codeSpan;
PpcOp *decoded;

q32 glueFirst;
PpcGlueRoutine glueRoutines[ppcGlueSlots];
q32 glueUsed;

// The parts of the engine's own image that native code may read or write.
struct DataRange {
  q32 from, to;
  bool writable;
};
DataRange imageRanges[16];
int imageRangeCount;

struct RunLevel {
  sigjmp_buf resume;
  bool stop;
  RunLevel *outer;
};
RunLevel *innermost;
int depth;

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
    imageRanges[imageRangeCount++] = {q32(from), q32(to), perms[1] == 'w'};
  }
  fclose(maps);
}

bool initDone;
bool initOk;

}  // namespace

bool ppcInit() {
  if (initDone) return initOk;
  initDone = true;
  codeLow = arenaLowest();
  codeSpan = q32(arenaLimit() - codeLow);
  ulonglong bytes = (ulonglong(codeSpan) / 4 + 1) * sizeof(PpcOp);
  void *table = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (table == MAP_FAILED) return false;
  decoded = static_cast<PpcOp *>(table);
  decoded[codeSpan / 4].kind = kindOutside;
  glueFirst = arenaMap(ppcGlueWindowBytes, arenaRW);
  if (glueFirst == 0) return false;
  findImageRanges();
  initOk = true;
  return true;
}

// ---- Glue window --------------------------------------------------------------------
q32 ppcGlueFirstPC() { return glueFirst; }
q32 ppcGlueLastPC() { return glueFirst ? glueFirst + ppcGlueWindowBytes - 4 : 0; }

q32 ppcGlueSet(q32 slot, PpcGlueRoutine routine) {
  if (!ppcInit() || slot >= ppcGlueSlots) return 0;
  glueRoutines[slot] = routine;
  if (slot >= glueUsed) glueUsed = slot + 1;
  return glueFirst + 4 * slot;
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
  if (addr - codeLow < codeSpan) return true;
  for (int i = 0; i < imageRangeCount; i++) {
    const DataRange &r = imageRanges[i];
    if (addr >= r.from && addr - r.from < r.to - r.from && r.to - addr >= size)
      return !write || r.writable;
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

inline q32 pcOf(const PpcOp *op) { return codeLow + q32(op - decoded) * 4; }
inline PpcOp *opAt(q32 pc) { return decoded + (pc - codeLow) / 4; }
inline bool isCodeAddress(q32 pc) { return pc - codeLow < codeSpan && (pc & 3) == 0; }

// The mask of rlwinm: bits mb..me (0 the most significant), wrapping round.
constexpr q32 rotateMask(q32 mb, q32 me) {
  q32 fromMb = 0xFFFFFFFFu >> mb, toMe = 0xFFFFFFFFu << (31 - me);
  return mb <= me ? (fromMb & toMe) : (fromMb | toMe);
}

inline q32 crShift(q32 field) { return 28 - 4 * field; }

// A relative branch from [pc] by [disp]: a delta in records, or BranchOut
// when the target lies outside the code range.  Answers true.
bool setBranchTarget(PpcOp &op, q32 pc, int32_t disp) {
  if (isCodeAddress(pc + q32(disp))) op.imm = disp / 4;
  else op.kind = kindBranchOut;
  return true;
}

// Decodes [w] found at [pc] into [op].  Answers false for a word that is not
// one of the engine's forms (reserved bits set included).
bool decodeWord(q32 pc, q32 w, PpcOp &op) {
  op = PpcOp{};
  op.word = w;
  q32 rt = ppcRT(w), ra = ppcRA(w), rb = ppcRB(w);
  auto set = [&](PpcKind k, q32 d, q32 a, q32 b, int32_t imm) {
    op.kind = k;
    op.d = q8(d);
    op.a = q8(a);
    op.b = q8(b);
    op.imm = imm;
    return true;
  };
  bool rc = ppcHasRc(w);
  bool cmpBitsClear = (w & 0x00600000) == 0;   // bit 22 reserved, L clear
  switch (ppcOpcd(w)) {
    case 14: return ra ? set(kindAddi, rt, ra, 0, ppcSimm(w)) : set(kindLi, rt, 0, 0, ppcSimm(w));
    case 15:
      return ra ? set(kindAddi, rt, ra, 0, int32_t(q32(ppcSimm(w)) << 16))
                : set(kindLi, rt, 0, 0, int32_t(q32(ppcSimm(w)) << 16));
    case 12: return set(kindAddic, rt, ra, 0, ppcSimm(w));
    case 13: return set(kindAddicRc, rt, ra, 0, ppcSimm(w));
    case 24: return set(kindOri, ra, rt, 0, int32_t(ppcUimm(w)));
    case 25: return set(kindOri, ra, rt, 0, int32_t(ppcUimm(w) << 16));
    case 28: return set(kindAndiRc, ra, rt, 0, int32_t(ppcUimm(w)));
    case 29: return set(kindAndiRc, ra, rt, 0, int32_t(ppcUimm(w) << 16));
    case 11:
      return cmpBitsClear && set(kindCmpwi, crShift(ppcCrfD(w)), ra, 0, ppcSimm(w));
    case 10:
      return cmpBitsClear && set(kindCmplwi, crShift(ppcCrfD(w)), ra, 0, int32_t(ppcUimm(w)));
    case 32: return set(ra ? kindLwz : kindLwzZ, rt, ra, 0, ppcSimm(w));
    case 34: return set(ra ? kindLbz : kindLbzZ, rt, ra, 0, ppcSimm(w));
    case 40: return set(ra ? kindLhz : kindLhzZ, rt, ra, 0, ppcSimm(w));
    case 36: return set(ra ? kindStw : kindStwZ, rt, ra, 0, ppcSimm(w));
    case 38: return set(ra ? kindStb : kindStbZ, rt, ra, 0, ppcSimm(w));
    case 44: return set(ra ? kindSth : kindSthZ, rt, ra, 0, ppcSimm(w));
    case 18:
      if (w & bitAA) return false;
      op.kind = (w & bitLK) ? kindBl : kindB;
      return setBranchTarget(op, pc, ppcLI(w));
    case 16: {
      if (w & (bitAA | bitLK)) return false;
      if (rt == boAlways) op.kind = kindB;
      else if (rt == boTrue) op.kind = kindBcTrue;
      else if (rt == boFalse) op.kind = kindBcFalse;
      else return false;
      op.aux = 0x80000000u >> ra;
      return setBranchTarget(op, pc, ppcBD(w));
    }
    case 19:
      if (w == ppcBlr) return set(kindBlr, 0, 0, 0, 0);
      if (w == ppcBctr) return set(kindBctr, 0, 0, 0, 0);
      if (w == ppcBctrl) return set(kindBctrl, 0, 0, 0, 0);
      if ((w & ~(fCrfD(7) | fCrfS(7))) == opMcrf)
        return set(kindMcrf, crShift(ppcCrfD(w)), crShift(ppcCrfS(w)), 0, 0);
      return false;
    case 21:
      if (rc) return false;
      op.aux = rotateMask(ppcMB(w), ppcME(w));
      return set(kindRlwinm, ra, rt, rb, 0);
    case 31: break;
    default: return false;
  }
  // Primary opcode 31: X and XO forms, the OE bit as part of the extended opcode.
  q32 xo = ppcXo10(w);
  switch (xo) {
    case 0: return cmpBitsClear && !rc && set(kindCmpw, crShift(ppcCrfD(w)), ra, rb, 0);
    case 32: return cmpBitsClear && !rc && set(kindCmplw, crShift(ppcCrfD(w)), ra, rb, 0);
    case 23: return !rc && set(ra ? kindLwzx : kindLwzxZ, rt, ra, rb, 0);
    case 87: return !rc && set(ra ? kindLbzx : kindLbzxZ, rt, ra, rb, 0);
    case 151: return !rc && set(ra ? kindStwx : kindStwxZ, rt, ra, rb, 0);
    case 215: return !rc && set(ra ? kindStbx : kindStbxZ, rt, ra, rb, 0);
    case 24: return !rc && set(kindSlw, ra, rt, rb, 0);
    case 792: return !rc && set(kindSraw, ra, rt, rb, 0);
    case 824: return !rc && set(kindSrawi, ra, rt, rb, 0);
    case 28: return rc && set(kindAndRc, ra, rt, rb, 0);
    case 444: return rc && set(kindOrRc, ra, rt, rb, 0);
    case 316: return rc && set(kindXorRc, ra, rt, rb, 0);
    case 60: return !rc && set(kindAndc, ra, rt, rb, 0);
    case 476: return !rc && set(kindNand, ra, rt, rb, 0);
    case 124: return !rc && set(kindNor, ra, rt, rb, 0);
    case 512:
      return (w & ~fCrfD(7)) == opMcrxr && set(kindMcrxr, crShift(ppcCrfD(w)), 0, 0, 0);
    case 339: return !rc && ppcSpr(w) == sprLR && set(kindMflr, rt, 0, 0, 0);
    case 467:
      if (rc) return false;
      if (ppcSpr(w) == sprLR) return set(kindMtlr, 0, rt, 0, 0);
      if (ppcSpr(w) == sprCTR) return set(kindMtctr, 0, rt, 0, 0);
      return false;
    case 10: return !rc && set(kindAddc, rt, ra, rb, 0);
    case 10 + 512: return rc && set(kindAddcoRc, rt, ra, rb, 0);
    case 8 + 512: return rc && set(kindSubfcoRc, rt, ra, rb, 0);
    case 40: return !rc && set(kindSubf, rt, ra, rb, 0);
    case 104 + 512: return rc && rb == 0 && set(kindNegoRc, rt, ra, 0, 0);
    case 235: return !rc && set(kindMullw, rt, ra, rb, 0);
    case 235 + 512: return rc && set(kindMullwoRc, rt, ra, rb, 0);
    case 491 + 512: return rc && set(kindDivwoRc, rt, ra, rb, 0);
    default: return false;
  }
}

// True when the page holding [pc] is mapped, so that its word can be read.
bool isMapped(q32 pc) {
  unsigned char vec;
  return mincore(hostPtr(pc & ~(arenaPageSize - 1)), arenaPageSize, &vec) == 0;
}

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
void runLoop(RunLevel *level) {
  static const void *const labels[kindCount] = {
#define PPC_OP(name) &&do##name,
#include "plat/ppcOps.def"
#undef PPC_OP
  };
  PpcRegs *const R = &ppcRegs;
  q32 *const g = R->gpr;
  PpcOp *const table = decoded;
  const q32 dataLow = codeLow, dataSpan = codeSpan;
  PpcOp *op = nullptr;
  q32 target = R->pc, ea = 0;
  const char *why = nullptr;

#define NEXT    \
  do {          \
    op++;       \
    goto *labels[op->kind]; \
  } while (0)
#define JUMP_BY(delta)        \
  do {                        \
    op += (delta);            \
    goto *labels[op->kind];   \
  } while (0)
#define SET_CR0(r) \
  (R->cr = (R->cr & 0x0FFFFFFF) | \
           (((int32_t(r) < 0 ? 8u : int32_t(r) > 0 ? 4u : 2u) | R->xer >> 31) << 28))
#define SET_CA(c) (R->xer = (R->xer & ~xerCA) | (q32(c) << 29))
#define SET_OV(v) (R->xer = (R->xer & ~xerOV) | (q32(v) << 30) | (q32(v) << 31))
#define COMPARE(sh, lt, gt)                                                       \
  (R->cr = (R->cr & ~(15u << (sh))) |                                             \
           (((lt) ? 8u : (gt) ? 4u : 2u) | R->xer >> 31) << (sh))
#define CHECK_DATA(addr, size, write)                                              \
  do {                                                                             \
    ea = (addr);                                                                   \
    if (__builtin_expect((ea - dataLow) >= dataSpan || (ea & ((size) - 1)) != 0, 0) && \
        !ppcDataOk(ea, size, write))                                               \
      goto badData;                                                                \
  } while (0)

  goto indirect;

doDecode: {
  q32 pc = pcOf(op);
  if (ppcIsGluePC(pc)) {
    *op = PpcOp{};
    op->kind = kindGlue;
    op->imm = int32_t((pc - glueFirst) / 4);
    goto *labels[op->kind];
  }
  if (!isMapped(pc)) {
    why = "no memory at the pc";
    goto badPc;
  }
  q32 w = loadWord(pc);
  PpcOp d;
  if (!decodeWord(pc, w, d)) {
    fault(pc, w, 0, "not an instruction of the engine");
    level->stop = true;
    R->pc = pc;
    return;
  }
  *op = d;
  goto *labels[op->kind];
}
doOutside:
  why = "pc outside the code range";
  goto badPc;
doGlue: {
  PpcGlueRoutine routine = glueRoutines[op->imm];
  if (!routine) {
    why = "no glue routine at the pc";
    goto badPc;
  }
  R->pc = R->lr;
  routine(*R);
  if (level->stop) return;
  target = R->pc;
  goto indirect;
}
doLi:
  g[op->d] = q32(op->imm);
  NEXT;
doAddi:
  g[op->d] = g[op->a] + q32(op->imm);
  NEXT;
doAddic: {
  q32 s = g[op->a], r = s + q32(op->imm);
  g[op->d] = r;
  SET_CA(r < s);
  NEXT;
}
doAddicRc: {
  q32 s = g[op->a], r = s + q32(op->imm);
  g[op->d] = r;
  SET_CA(r < s);
  SET_CR0(r);
  NEXT;
}
doOri:
  g[op->d] = g[op->a] | q32(op->imm);
  NEXT;
doAndiRc: {
  q32 r = g[op->a] & q32(op->imm);
  g[op->d] = r;
  SET_CR0(r);
  NEXT;
}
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
#define LOAD_OP(name, base, size, load)          \
  do##name:                                      \
  CHECK_DATA((base) + q32(op->imm), size, false); \
  g[op->d] = load(ea);                           \
  NEXT;
#define STORE_OP(name, base, size, store)        \
  do##name:                                      \
  CHECK_DATA((base) + q32(op->imm), size, true);  \
  store(ea, g[op->d]);                           \
  NEXT;
  LOAD_OP(Lwz, g[op->a], 4, loadWord)
  LOAD_OP(Lbz, g[op->a], 1, loadByte)
  LOAD_OP(Lhz, g[op->a], 2, loadHalf)
  STORE_OP(Stw, g[op->a], 4, storeWord)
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
  JUMP_BY(op->imm);
doBl:
  R->lr = pcOf(op) + 4;
  JUMP_BY(op->imm);
doBcTrue:
  if (R->cr & op->aux) JUMP_BY(op->imm);
  NEXT;
doBcFalse:
  if (!(R->cr & op->aux)) JUMP_BY(op->imm);
  NEXT;
doBranchOut: {
  // A relative branch whose target lies outside the code range: a fault
  // when taken.  Only bc can be not taken.
  q32 w = op->word, pc = pcOf(op);
  if (ppcOpcd(w) == 16) {
    bool bit = R->cr & (0x80000000u >> ppcRA(w));
    bool taken = ppcRT(w) == boAlways || (ppcRT(w) == boTrue) == bit;
    if (!taken) NEXT;
    ea = pc + q32(ppcBD(w));
  } else {
    ea = pc + q32(ppcLI(w));
  }
  fault(pc, w, ea, "branch outside the code range to");
  R->pc = pc;
  level->stop = true;
  return;
}
doBlr:
  target = R->lr;
  goto indirect;
doBctr:
  target = R->ctr;
  goto indirect;
doBctrl:
  target = R->ctr;
  R->lr = pcOf(op) + 4;
  goto indirect;
doMcrf: {
  q32 f = R->cr >> op->a & 15;
  R->cr = (R->cr & ~(15u << op->d)) | f << op->d;
  NEXT;
}
doRlwinm: {
  q32 s = g[op->a], n = op->b;
  g[op->d] = ((s << n) | (s >> ((32 - n) & 31))) & op->aux;
  NEXT;
}
doSrawi: {
  int32_t s = int32_t(g[op->a]);
  q32 n = op->b;
  g[op->d] = q32(s >> n);
  SET_CA(s < 0 && n != 0 && (q32(s) & ((1u << n) - 1)) != 0);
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
doAddcoRc: {
  q32 x = g[op->a], y = g[op->b], r = x + y;
  g[op->d] = r;
  SET_CA(r < x);
  SET_OV(((x ^ r) & (y ^ r)) >> 31);
  SET_CR0(r);
  NEXT;
}
doSubfcoRc: {
  // rD = rB - rA, carrying as ~rA + rB + 1 does.
  q32 x = g[op->a], y = g[op->b], r = y - x;
  g[op->d] = r;
  SET_CA(y >= x);
  SET_OV(((y ^ x) & (y ^ r)) >> 31);
  SET_CR0(r);
  NEXT;
}
doSubf:
  g[op->d] = g[op->b] - g[op->a];
  NEXT;
doNegoRc: {
  q32 x = g[op->a], r = 0u - x;
  g[op->d] = r;
  SET_OV(x == 0x80000000u);
  SET_CR0(r);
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
  SET_CR0(r);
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
  SET_CR0(r);
  NEXT;
}
doAndRc: {
  q32 r = g[op->a] & g[op->b];
  g[op->d] = r;
  SET_CR0(r);
  NEXT;
}
doOrRc: {
  q32 r = g[op->a] | g[op->b];
  g[op->d] = r;
  SET_CR0(r);
  NEXT;
}
doXorRc: {
  q32 r = g[op->a] ^ g[op->b];
  g[op->d] = r;
  SET_CR0(r);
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
  R->cr = (R->cr & ~(15u << op->d)) | (R->xer >> 28) << op->d;
  R->xer &= 0x0FFFFFFF;
  NEXT;
doMflr:
  g[op->d] = R->lr;
  NEXT;
doMtlr:
  R->lr = g[op->a];
  NEXT;
doMtctr:
  R->ctr = g[op->a];
  NEXT;

indirect:
  // Continue at [target]: a branch through LR or CTR, or after a glue routine.
  if (!isCodeAddress(target)) {
    PpcOp *from = op;
    q32 pc = R->pc;
    if (from) pc = pcOf(from);
    fault(pc, from ? from->word : 0, target, "branch outside the code range to");
    R->pc = target;
    level->stop = true;
    return;
  }
  op = table + (target - dataLow) / 4;
  goto *labels[op->kind];

badData:
  fault(pcOf(op), op->word, ea, "bad data address");
  R->pc = pcOf(op);
  level->stop = true;
  return;

badPc:
  fault(pcOf(op), op->word, 0, why);
  R->pc = pcOf(op);
  level->stop = true;
  return;
#undef NEXT
#undef JUMP_BY
#undef SET_CR0
#undef SET_CA
#undef SET_OV
#undef COMPARE
#undef CHECK_DATA
}

}  // namespace

// ---- Running ---------------------------------------------------------------------------
void ppcRun() {
  if (!ppcInit()) {
    fault(ppcRegs.pc, 0, 0, "no memory for the processor");
    return;
  }
  RunLevel level;
  level.stop = false;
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
bool ppcIsDecoded(q32 pc) {
  return ppcInit() && isCodeAddress(pc) && opAt(pc)->kind != kindDecode;
}

void ppcDropDecoded(q32 from, q32 to) {
  if (!ppcInit() || to <= from) return;
  if (from < codeLow) from = codeLow;
  if (to - codeLow > codeSpan) to = codeLow + codeSpan;
  if (to <= from) return;
  char *lo = reinterpret_cast<char *>(opAt(from & ~3u));
  char *hi = reinterpret_cast<char *>(opAt((to + 3) & ~3u));
  // Whole pages of records go back to the kernel; the edges are cleared.
  uintptr_t pageLo = (reinterpret_cast<uintptr_t>(lo) + 4095) & ~uintptr_t(4095);
  uintptr_t pageHi = reinterpret_cast<uintptr_t>(hi) & ~uintptr_t(4095);
  if (pageHi > pageLo + 4096 * 4) {
    memset(lo, 0, pageLo - reinterpret_cast<uintptr_t>(lo));
    madvise(reinterpret_cast<void *>(pageLo), pageHi - pageLo, MADV_DONTNEED);
    memset(reinterpret_cast<void *>(pageHi), 0, hi - reinterpret_cast<char *>(pageHi));
  } else {
    memset(lo, 0, hi - lo);
  }
}
