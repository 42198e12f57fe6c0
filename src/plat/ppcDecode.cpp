// The decoder and the decoded-record store: one 16-byte record per word of
// the arena's code window, filled lazily as words are first run or
// translated, and dropped again when code is rewritten (the stand-in for the
// instruction cache, which pdFlushICache drives).  The interpreter
// (ppcCpu.cpp) dispatches through the records; the translator reads words
// from them (ppcDecodedForTranslation) rather than decode them again.
//
// A record not decoded yet is zero, or a stub whose handler is the decoder.
// Every record that a decoded record can reach without an address (the next
// one, a direct branch's target) is made a stub when that record is decoded,
// and dropping decoded words turns them back into stubs, so straight-line
// dispatch never meets a zero record; an indirect branch checks for one.
#include "mman/mmTypes.h"
#include "plat/lnxArena.h"
#include "plat/ppcCount.h"
#include "plat/ppcCpu.h"
#include "plat/ppcDecoded.h"
#include "plat/ppcForms.h"
#include "plat/ppcJit.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <sys/mman.h>

PPC_PRIVATE PpcRecords ppcRecords;

namespace {

inline q32 loadWord(q32 ea) { return __atomic_load_n(hostPtrTo<q32>(ea), __ATOMIC_RELAXED); }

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
  if (ppcIsCodeAddress(pc + q32(disp))) {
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

// ---- Fused pairs ---------------------------------------------------------------------
// pairKindOf[first][second] is the pair's kind (Decode where none).
PPC_PRIVATE q8 pairKindOf[kindCount][kindCount];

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
  for (int k = 0; k < kindCount; k++) ppcRecords.firstKindOf[k] = q8(k);
  for (const PairDef &p : pairs) {
    pairKindOf[p.first][p.second] = p.pair;
    ppcRecords.firstKindOf[p.pair] = p.first;
  }
}

// ---- The words the records were decoded from ----------------------------------------
// By record index, the word a decoded record was decoded from: dropping a
// range keeps the records whose words are still there, since a word at a
// pc always decodes alike.  A collection empties the native-method zone
// and the translator writes the same methods back to the same places, so
// most of what it drops would otherwise be decoded again word by word.
PPC_PRIVATE q32 *decodedWords;

void noteWord(PpcOp *op, q32 word) {
  decodedWords[op - ppcRecords.table] = word;
  ppcGroupMark(ppcRecords.decodedByAddress, op) = 1;
}


// The kind the word of [rec] runs as alone: the record's when decoded, else
// the word ([word]) decoded into [into]; Decode when it cannot be decoded here.
PpcKind soleKind(PpcOp *rec, PpcOp &into, q32 &word) {
  q32 pc = ppcPcOf(rec);
  if (!ppcIsCodeAddress(pc)) return kindDecode;
  if (rec->kind != kindDecode) return PpcKind(ppcRecords.firstKindOf[rec->kind]);
  if (ppcIsGluePC(pc) || !isMapped(pc)) return kindDecode;
  word = loadWord(pc);
  if (!decodeWord(pc, word, into)) return kindDecode;
  into.handler = ppcRecords.handlers[into.kind];
  return PpcKind(into.kind);
}

// Makes the just decoded [op] run its word and the next as one pair when
// they are one of the fused pairs.  The next record is then decoded too,
// alone (a branch into it runs it alone).  A CR0 result followed by a bc on
// it is the better pair, so the word before such a result stays alone.
void fuseWithNext(PpcOp *op) {
  PpcOp second{}, third{};
  q32 secondWord = 0, thirdWord = 0;
  PpcKind k2 = soleKind(op + 1, second, secondWord);
  q8 pair = pairKindOf[op->kind][k2];
  if (pair == kindDecode) return;
  if (!ppcIsCr0Branch(k2)) {
    PpcKind k3 = soleKind(op + 2, third, thirdWord);
    if (ppcIsCr0Branch(k3) && pairKindOf[k2][k3] != kindDecode) return;
  }
  if (op[1].kind == kindDecode) {
    op[1] = second;
    noteWord(op + 1, secondWord);
    ppcMakeStub(op + 2);
    if (ppcIsDirectBranch(k2)) ppcMakeStub(ppcBranchTargetOf(op + 1));
  }
  op->kind = pair;
  op->handler = ppcRecords.handlers[pair];
}

// Puts [d], decoded from [word], into its record [op], makes stubs of the
// records it reaches and fuses it with the next word when they pair.
void install(PpcOp *op, PpcOp d, q32 word) {
  d.handler = ppcRecords.handlers[d.kind];
  *op = d;
  noteWord(op, word);
  ppcMakeStub(op + 1);
  if (ppcIsDirectBranch(d.kind)) ppcMakeStub(ppcBranchTargetOf(op));
  if (!ppcCounting) fuseWithNext(op);
}

// Decodes the record [op] before it first runs, so that a block may be
// translated there; answers false when it cannot be decoded (it then
// faults when it runs, or is glue).
bool decodeEarly(PpcOp *op) {
  if (!op->handler) ppcMakeStub(op);
  if (op->kind != kindDecode) return true;
  q32 pc = ppcPcOf(op);
  PpcOp d;
  if (ppcIsGluePC(pc) || !isMapped(pc)) return false;
  q32 word = loadWord(pc);
  if (!decodeWord(pc, word, d)) return false;
  install(op, d, word);
  return true;
}

}  // namespace

bool ppcRecordsInit(q32 codeLow, q32 codeSpan) {
  if (codeLow % arenaPageSize != 0) return false;   // a group of records lies in one page
  void *table = ppcReserve("the decoded instructions", (ulonglong(codeSpan) / 4 + 1) * sizeof(PpcOp),
                           PROT_READ | PROT_WRITE);
  if (!table) return false;
  void *words = ppcReserve("the decoded words", (ulonglong(codeSpan) / 4 + 1) * sizeof(q32), PROT_READ | PROT_WRITE);
  if (!words) return false;
  void *touched = ppcReserve("the decoded groups", ulonglong(codeSpan) / 4 / ppcRecordsPerMark + 1, PROT_READ | PROT_WRITE);
  if (!touched) return false;
  void *decoded = ppcReserve("the decoded groups", ulonglong(codeSpan) / 4 / ppcRecordsPerMark + 1, PROT_READ | PROT_WRITE);
  if (!decoded) return false;
  ppcRecords.touched = static_cast<q8 *>(touched);
  ppcRecords.decoded = static_cast<q8 *>(decoded);
  uintptr_t tableGroups = reinterpret_cast<uintptr_t>(table) >> ppcGroupBytesLog2;
  ppcRecords.touchedByAddress = reinterpret_cast<uintptr_t>(touched) - tableGroups;
  ppcRecords.decodedByAddress = reinterpret_cast<uintptr_t>(decoded) - tableGroups;
  decodedWords = static_cast<q32 *>(words);
  ppcRecords.table = static_cast<PpcOp *>(table);
  ppcRecords.codeLow = codeLow;
  ppcRecords.codeSpan = codeSpan;
  ppcRecords.bias = q32(reinterpret_cast<uintptr_t>(table) >> 2) - codeLow;
  fillPairTables();
  return true;
}

const char *ppcDecodeStub(PpcOp *op, q32 &word) {
  q32 pc = ppcPcOf(op);
  word = 0;
  if (ppcIsGluePC(pc)) {
    *op = PpcOp{};
    op->handler = ppcRecords.handlers[kindGlue];
    op->kind = kindGlue;
    op->imm = int32_t((pc - ppcGlueFirstPC()) / 4);
    ppcGroupMark(ppcRecords.decodedByAddress, op) = 1;
    return nullptr;
  }
  if (!ppcIsCodeAddress(pc)) return "pc outside the code range";
  if (!isMapped(pc)) return "no memory at the pc";
  word = loadWord(pc);
  PpcOp d;
  if (!decodeWord(pc, word, d)) return "not an instruction of the engine";
  install(op, d, word);
  return nullptr;
}

// The instruction word of a decoded record, for fault reports: BranchOut
// keeps it; others read it from memory, which still holds it unless code
// was rewritten without a flush.
q32 ppcWordOf(const PpcOp *op) {
  if (op->kind == kindBranchOut) return q32(op->imm);
  q32 pc = ppcPcOf(op);
  return isMapped(pc) ? loadWord(pc) : 0;
}

bool ppcDecodeWord(q32 pc, q32 w, PpcOp &op) { return decodeWord(pc, w, op); }

bool ppcIsMappedPC(q32 pc) { return isMapped(pc); }

bool ppcDecodedForTranslation(q32 pc, PpcOp &op) {
  const PpcOp *rec = ppcRecordAt(pc);
  if (rec->handler && rec->kind != kindDecode && rec->kind != kindGlue) {
    op = *rec;
    op.kind = ppcRecords.firstKindOf[rec->kind];
    return true;
  }
  return isMapped(pc) && decodeWord(pc, loadWord(pc), op);
}

bool ppcDecodedRecord(q32 pc, PpcOp &op) {
  if (!ppcIsCodeAddress(pc)) return false;
  const PpcOp *rec = ppcRecordAt(pc);
  if (!rec->handler || rec->kind == kindDecode || rec->kind == kindGlue) return false;
  op = *rec;
  op.kind = ppcRecords.firstKindOf[rec->kind];
  return true;
}

void ppcEnterBlockAt(q32 pc) {
  PpcOp *op = ppcRecordAt(pc);
  if (decodeEarly(op)) op->handler = ppcRecords.jitHandler;
}

void ppcForgetBlock(q32 pc) {
  PpcOp *op = ppcRecordAt(pc);
  if (op->handler == ppcRecords.jitHandler) op->handler = ppcRecords.handlers[op->kind];
}

bool ppcIsDecoded(q32 pc) {
  return ppcInit() && ppcIsCodeAddress(pc) && ppcRecordAt(pc)->kind != kindDecode;
}

namespace {
// Turns the decoded records of [from, to) back into stubs; with
// [keepUnchanged], not those whose words are still there.
template <bool keepUnchanged> void dropRecords(q32 from, q32 to) {
  if (!ppcInit() || to <= from) return;
  ulonglong end = ulonglong(ppcRecords.codeLow) + ppcRecords.codeSpan;
  if (from < ppcRecords.codeLow) from = ppcRecords.codeLow;
  if (to > end) to = q32(end);
  if (to <= from) return;
  ppcJitDrop(from, to);
  // Decoded records become stubs: records outside the range may still reach
  // them.  With [keepUnchanged] a record whose word is still there stays
  // (see decodedWords).  Zero records stay zero (nothing decoded reaches
  // them, and only a record with a handler is ever counted), so a range
  // never run is only read.  The words start cold: the counts before the
  // rewrite are not those of the code now there.
  //
  // A pair runs its second word from the next record, so a pair stays only
  // when that record does, and a pair just before a dropped record goes
  // too, and so on back: in stw; lwz; lwz with the second lwz dropped, the
  // middle record is a pair, and the stw's pair reads the middle record's
  // fields, which would then be a stub's.  The walk goes backwards so that
  // each record knows whether the next one stays.
  const PpcOp stub = {ppcRecords.handlers[kindDecode], kindDecode, 0, 0, 0, 0};
  PpcOp *const table = ppcRecords.table;
  const q32 codeLow = ppcRecords.codeLow;
  const q32 *const memory = hostPtrTo<const q32>(codeLow), *const words = decodedWords;
  const q8 *const touched = ppcRecords.touched;
  q8 *const decoded = ppcRecords.decoded;
  q8 *const heat = ppcJitHeat;
  const q32 first = ((from & ~3u) - codeLow) / 4;
  q32 i = (((to + 3) & ~3u) - codeLow) / 4;
  // The record after the last one that stays: at first the one after the
  // range, which is not touched.
  const PpcOp *stayed = table + i;
  // A group lies in one page (the window starts at a page): whether its
  // words can be read is asked once a page, and only of a page with a group
  // that was ever run.  Code just written where none ran is passed a group
  // at a time.
  static_assert(arenaPageSize % (4 * ppcRecordsPerMark) == 0);
  q32 pageAsked = 0;
  bool readable = false;
  while (i > first) {
    q32 groupFirst = std::max(first, (i - 1) & ~(ppcRecordsPerMark - 1));
    if (!touched[(i - 1) / ppcRecordsPerMark]) {
      i = groupFirst;
      continue;
    }
    // The group's counts start again: a zero record's is zero (only a
    // record with a handler is counted).  A group of zero records and stubs
    // is left as it is.
    q32 group = (i - 1) / ppcRecordsPerMark;
    if (heat && i - groupFirst == ppcRecordsPerMark) {
      static constexpr q8 cold[ppcRecordsPerMark] = {};
      std::memcpy(heat + groupFirst, cold, sizeof cold);
    } else if (heat) {
      std::fill(heat + groupFirst, heat + i, q8(0));
    }
    if (!decoded[group]) {
      i = groupFirst;
      continue;
    }
    q32 page = (codeLow + 4 * (i - 1)) / arenaPageSize + 1;
    if (keepUnchanged && page != pageAsked) {
      pageAsked = page;
      readable = isMapped(codeLow + 4 * (i - 1));
    }
    bool groupKeeps = groupFirst != group * ppcRecordsPerMark || i != groupFirst + ppcRecordsPerMark;
    for (PpcOp *op = table + i, *stop = table + groupFirst; op > stop;) {
      const void *handler = (--op)->handler;
      if (handler == nullptr || handler == stub.handler) continue;
      q32 k = q32(op - table);
      bool nextStays = stayed == op + 1;
      if (readable && op->kind != kindGlue && __atomic_load_n(&memory[k], __ATOMIC_RELAXED) == words[k] &&
          (nextStays || !ppcIsPair(op->kind))) {
        stayed = op;
        groupKeeps = true;
      } else {
        *op = stub;
      }
    }
    if (!groupKeeps) decoded[group] = 0;
    i = groupFirst;
  }
  bool nextStays = stayed == table + first;
  if (nextStays) return;
  for (PpcOp *op = table + first; op > table && ppcIsPair(op[-1].kind); op--) op[-1] = stub;
}
}  // namespace

void ppcDropDecoded(q32 from, q32 to) { dropRecords<false>(from, to); }

void ppcRefreshDecoded(q32 from, q32 to) { dropRecords<true>(from, to); }
