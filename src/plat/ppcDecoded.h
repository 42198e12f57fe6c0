// The decoded form of an instruction word and the store of decoded records
// (ppcDecode.cpp): the interpreter runs the records, the block translator
// (ppcJit.cpp) translates from them.
#pragma once
#include "mman/mmTypes.h"
#include "plat/ppcCpu.h"

#include <cstdint>

// The processor's and the translator's own state lies in a section of its
// own, which native code may neither read nor write (ppcDataOk refuses it):
// a store into the register file would be seen by the interpreter and lost
// by translated code, and one into the tables or the fault hook would let
// native code run host code of its choosing.
#define PPC_PRIVATE HOST_PRIVATE

enum PpcKind : q8 {
#define PPC_OP(name, ...) kind##name,
#include "plat/ppcOps.def"
#undef PPC_OP
  kindCount
};

// What the translator and the decoder know of each kind, from the columns
// of ppcOps.def (read there what each means).
struct alignas(8) PpcKindFacts {   // eight bytes: a kind indexes it in one scaled load
  q8 reads, writes;   // GPRs, as the fields that name them: ppcFieldD, ppcFieldA, ppcFieldB
  q8 flow;            // ppcFlowEnds, ppcFlowDirect, ppcFlowConditional, ppcFlowOnCr0, ppcFlowWhenSet
  q8 cr0Bit;          // a bc on CR0: the bit it tests (0 LT, 1 GT, 2 EQ, 3 SO)
  q8 sets;            // ppcSetsCr0, ppcSetsCa, ppcSetsOv
  q8 also;            // ppcAlsoTranslated, ppcAlsoMayStep, ppcAlsoReadsFlags
  q8 known;           // ppcKnownNone, ppcKnownImm, ppcKnownAddImm, ppcKnownOrImm
};
static_assert(sizeof(PpcKindFacts) == 8);
constexpr q8 ppcFieldD = 1, ppcFieldA = 2, ppcFieldB = 4;
constexpr q8 ppcFlowEnds = 1, ppcFlowDirect = 2, ppcFlowConditional = 4, ppcFlowOnCr0 = 8,
             ppcFlowWhenSet = 16;
constexpr q8 ppcSetsCr0 = 1, ppcSetsCa = 2, ppcSetsOv = 4;
constexpr q8 ppcAlsoTranslated = 1, ppcAlsoMayStep = 2, ppcAlsoReadsFlags = 4;
constexpr q8 ppcKnownNone = 0, ppcKnownImm = 1, ppcKnownAddImm = 2, ppcKnownOrImm = 3;

// The words of ppcOps.def's columns.
namespace ppcKindColumns {
struct Flow {
  q8 bits, cr0Bit;
};
constexpr q8 none = 0;
constexpr q8 D = ppcFieldD, A = ppcFieldA, B = ppcFieldB, AB = A | B, AD = A | D, BD = B | D,
             ABD = A | B | D;
constexpr Flow next{0, 0}, branch{ppcFlowEnds | ppcFlowDirect, 0},
    onCr{ppcFlowEnds | ppcFlowDirect | ppcFlowConditional, 0}, leaves{ppcFlowEnds, 0};
constexpr Flow ifBit(q8 bit, bool whenSet) {
  return {q8(onCr.bits | ppcFlowOnCr0 | (whenSet ? ppcFlowWhenSet : 0)), bit};
}
constexpr Flow ifLt = ifBit(0, true), ifGt = ifBit(1, true), ifEq = ifBit(2, true),
               ifSo = ifBit(3, true), ifNotLt = ifBit(0, false), ifNotGt = ifBit(1, false),
               ifNotEq = ifBit(2, false), ifNotSo = ifBit(3, false);
constexpr q8 cr0 = ppcSetsCr0, ca = ppcSetsCa, cr0ca = cr0 | ca, cr0ov = cr0 | ppcSetsOv,
             cr0caov = cr0ca | ppcSetsOv;
constexpr q8 jit = ppcAlsoTranslated, step = ppcAlsoMayStep, flags = ppcAlsoReadsFlags;
constexpr q8 imm = ppcKnownImm, addImm = ppcKnownAddImm, orImm = ppcKnownOrImm;

inline constexpr PpcKindFacts table[kindCount] = {
#define PPC_OP(name, reads, writes, flow, sets, also, known) {reads, writes, flow.bits, flow.cr0Bit, sets, also, known},
#include "plat/ppcOps.def"
#undef PPC_OP
};
}  // namespace ppcKindColumns

constexpr const PpcKindFacts &ppcFactsOf(q8 kind) { return ppcKindColumns::table[kind]; }
// A branch that ends a block: direct or not, conditional or not.
constexpr bool ppcEndsBlock(q8 kind) { return ppcFactsOf(kind).flow & ppcFlowEnds; }
// b, bl and bc to a target in the code range (the record's imm leads to it).
constexpr bool ppcIsDirectBranch(q8 kind) { return ppcFactsOf(kind).flow & ppcFlowDirect; }
constexpr bool ppcIsConditional(q8 kind) { return ppcFactsOf(kind).flow & ppcFlowConditional; }
constexpr bool ppcIsCr0Branch(q8 kind) { return ppcFactsOf(kind).flow & ppcFlowOnCr0; }
// A bc on CR0: taken when its bit is set, else when it is clear.
constexpr bool ppcTakenWhenSet(q8 kind) { return ppcFactsOf(kind).flow & ppcFlowWhenSet; }
constexpr bool ppcWritesCr0(q8 kind) { return ppcFactsOf(kind).sets & ppcSetsCr0; }
constexpr bool ppcWritesCa(q8 kind) { return ppcFactsOf(kind).sets & ppcSetsCa; }
// An o-form whose overflow the host's own flag gives (see ppcOps.def's ov).
constexpr bool ppcWritesHostOv(q8 kind) { return ppcFactsOf(kind).sets & ppcSetsOv; }
constexpr bool ppcIsTranslated(q8 kind) { return ppcFactsOf(kind).also & ppcAlsoTranslated; }
constexpr bool ppcMayStep(q8 kind) { return ppcFactsOf(kind).also & ppcAlsoMayStep; }
constexpr bool ppcReadsFlagsWhole(q8 kind) { return ppcFactsOf(kind).also & ppcAlsoReadsFlags; }

// The calling rule of the code the engine runs (the method code generator,
// the stubs it calls and every glue routine keep it): CR0 and XER's CA and
// OV are not kept across a call or a return, and nothing reads them on
// entry to a routine or just after a return.  So they are dead where a bl,
// a bctrl or a blr leaves, and on entry to the glue window.  XER's SO is
// not among them: a bns after an o-form record reads the sticky bit, so
// the code keeps it clear (every o-form is followed by an mcrxr).
// ENGINE_PPC_SCRAMBLE_FLAGS makes the interpreter write noise into them at
// each such point (see ppcSetScramblesFlags), so a program that breaks the
// rule shows.
constexpr bool ppcFlagsDeadAfter(q8 kind) { return kind == kindBl || kind == kindBctrl || kind == kindBlr; }

// One decoded word.  Register fields are normalised: [d] is the register
// written (or a CR field's shift), [a] and [b] the registers read.
// The word itself is not kept: a fault report reads it from memory.
struct PpcOp {
  const void *handler;  // null or the decoder's when not decoded
  q8 kind;
  q8 d, a, b;           // bc on CR fields 1 to 7: [a] is the CR bit's shift
  int32_t imm;          // immediate (shifted for the high forms), rlwinm's mask;
                        // srawi's shifted-out bits; branches: bytes to the target
                        // record; BranchOut: the word
};
static_assert(sizeof(PpcOp) == 16);   // four times a word: see PpcRecords::bias

// What [op] leaves in its d, by ppcOps.def's known column, when rA holds
// [a] ([aKnown]: whether the caller knows it), into [value]; false, value
// untouched, when that does not follow (rA unknown, or a kind whose result
// depends on more).  The translator's constant folding and its tracking of
// known values both ask this, so each kind's arithmetic is stated once.
constexpr bool ppcKnownResult(const PpcOp &op, bool aKnown, q32 a, q32 &value) {
  q8 known = ppcFactsOf(op.kind).known;
  if (known == ppcKnownNone || (known != ppcKnownImm && !aKnown)) return false;
  q32 imm = q32(op.imm);
  value = known == ppcKnownImm ? imm : known == ppcKnownAddImm ? a + imm : a | imm;
  return true;
}
// Whether [kind] adds its immediate to rA (a base moved by a little).
constexpr bool ppcAddsImmediate(q8 kind) { return ppcFactsOf(kind).known == ppcKnownAddImm; }

// ---- The record store ------------------------------------------------------------
// One record per word of the arena's code window [codeLow, codeLow +
// codeSpan), by the word's index there (the record after the last may
// become a stub: the decoder refuses its pc).  The table is page-aligned
// and records are four times the size of words, so a record's address over
// 4, less [bias], is its word's pc.  The handlers are the interpreter's,
// given before anything is decoded (ppcInit).  A record only becomes
// other than zero as a stub first (ppcMakeStub), which marks its group of
// ppcRecordsPerMark records in [touched]; a stub decoded marks its group in
// [decoded] too, until a drop leaves the group none: where records are
// dropped, a range of code never run, or run and dropped since, is passed a
// group at a time.
constexpr q32 ppcRecordsPerMark = 16;
struct PpcRecords {
  PpcOp *table;
  q8 *touched;   // by group of ppcRecordsPerMark records: whether one was ever made a stub
  q8 *decoded;   // by group: whether one may be decoded (neither zero nor a stub)
  // A group's marks by a record's host address: [touched] and [decoded]
  // less the table's address over the bytes of a group, which it is aligned to.
  uintptr_t touchedByAddress, decodedByAddress;
  q32 codeLow, codeSpan, bias;
  const void *handlers[kindCount];   // the handler of each kind
  const void *jitHandler;   // of a record where a translated block starts (it keeps its word's kind)
  q8 firstKindOf[kindCount];   // the kind a record's own word runs as alone: a pair's first
};
extern PpcRecords ppcRecords;

inline q32 ppcPcOf(const PpcOp *op) {
  return q32(reinterpret_cast<uintptr_t>(op) >> 2) - ppcRecords.bias;
}
inline PpcOp *ppcRecordAt(q32 pc) { return ppcRecords.table + (pc - ppcRecords.codeLow) / 4; }
inline bool ppcIsCodeAddress(q32 pc) {
  return pc - ppcRecords.codeLow < ppcRecords.codeSpan && (pc & 3) == 0;
}
// The record a direct branch's [op] leads to.
inline PpcOp *ppcBranchTargetOf(PpcOp *op) {
  return reinterpret_cast<PpcOp *>(reinterpret_cast<char *>(op) + op->imm);
}
// Makes a zero record a stub.
constexpr int ppcGroupBytesLog2 = 8;
static_assert(sizeof(PpcOp) * ppcRecordsPerMark == 1u << ppcGroupBytesLog2);
inline q8 &ppcGroupMark(uintptr_t marksByAddress, const PpcOp *op) {
  return *reinterpret_cast<q8 *>(marksByAddress + (reinterpret_cast<uintptr_t>(op) >> ppcGroupBytesLog2));
}
inline void ppcMakeStub(PpcOp *op) {
  if (op->handler) return;
  op->handler = ppcRecords.handlers[kindDecode];
  ppcGroupMark(ppcRecords.touchedByAddress, op) = 1;
}
inline bool ppcIsPair(q8 kind) { return ppcRecords.firstKindOf[kind] != kind; }

// Reserves the table over the code window [codeLow, codeLow + codeSpan)
// (false when it cannot be had) and fills the fused pairs' tables.
bool ppcRecordsInit(q32 codeLow, q32 codeSpan);
// Decodes the stub [op] in place, fusing it with the next word where they
// pair (a glue pc's record calls its slot).  Answers null, or why its word
// cannot run ([word] the word read, 0 when none could be).
const char *ppcDecodeStub(PpcOp *op, q32 &word);
// The instruction word of a decoded record, for fault reports.
q32 ppcWordOf(const PpcOp *op);

// Decodes [w] found at [pc] into [op] (a single kind, never a fused pair).
// Answers false for a word that is not one of the engine's forms.
bool ppcDecodeWord(q32 pc, q32 w, PpcOp &op);

// The decoded record of the word at [pc] as that word alone (a fused
// pair's record as its first word); false when it is not decoded.
bool ppcDecodedRecord(q32 pc, PpcOp &op);

// The word at [pc] in the code range decoded as it runs alone: the record
// the interpreter runs when it holds one (cheaper than decoding again),
// else the word read from memory when its page is mapped; false when
// neither holds a word of the engine.
bool ppcDecodedForTranslation(q32 pc, PpcOp &op);

// True when the page holding [pc] is mapped, so that its word can be read.
// Pages are asked of the kernel once, until code is next dropped.
bool ppcIsMappedPC(q32 pc);

// The leaf routine of each glue slot, or null (see ppcGlueSetLeaf).
extern PpcLeafRoutine ppcGlueLeaves[ppcGlueSlots];
// The leaf binder of each glue slot and the GPR it binds, or a null binder.
struct PpcGlueBinder {
  PpcLeafBinder bind;
  int reg;
};
extern PpcGlueBinder ppcGlueBinders[ppcGlueSlots];

// ---- Dropping decoded words (ppcFlush, tests) ----------------------------------------
// True when the word at [pc] is held decoded.
bool ppcIsDecoded(q32 pc);
// Drops the decoded words in [from, to).
void ppcDropDecoded(q32 from, q32 to);
// After code in [from, to) was rewritten: drops the decoded words there
// but those still holding the word they were decoded from, which decode
// alike (the same methods written back where they were).
void ppcRefreshDecoded(q32 from, q32 to);
