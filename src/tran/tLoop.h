// The bytecode set and the main translation loop: one pass over a
// method's bytecodes, operands kept on the simulated stack, code emitted
// where values must become real (sends, stores, returns, run-time calls,
// control flow).  The bytecode table's columns also drive the verifier
// (tVerify), which checks a method before the loop translates it.
#pragma once
#include "mman/mmTypes.h"

#include <cstdint>

struct vMethodInfo;

// The bytecode set: opName is the first code of each row of the list.
enum bytecode : q8 {
#define BYTECODE(name, first, count, length, text, ...) op##name = first,
#include "tran/tBytecodes.def"
#undef BYTECODE
};
constexpr q8 op2Bytes = opExtendByte, op3Bytes = opXXSendNonImmediate;

// A special selector's index in the registry's Array: specialName.
enum specialIndex : int {
#define SPECIAL(name, selector, numArgs) special##name,
#include "tran/tSpecials.def"
#undef SPECIAL
  specialCount
};

// How many codes the row that starts at [first] spans; 0 for no row.
constexpr int bytecodeCount(bytecode first) {
  switch (first) {
#define BYTECODE(name, first, count, length, text, ...) \
  case op##name: return count;
#include "tran/tBytecodes.def"
#undef BYTECODE
  }
  return 0;
}
// Whether [code] belongs to the row that starts at [first].
constexpr bool inRow(q8 code, bytecode first) { return code >= first && code < first + bytecodeCount(first); }
// The distance a short jump skips after itself: 1 for its row's first code.
constexpr int shortJumpDistance(q8 code, bytecode first) { return code - first + 1; }
// A long jump's distance from the byte after its operand, [b1] its low byte.
// Backward jumps count down from the first forward code, so that -1024 ..
// -1 and 0 .. 1023 are one reading.
constexpr int longJumpDistance(q8 code, q8 b1) {
  bytecode first = code < opLongJumpFalse ? opLongJumpForward : code < opLongJumpTrue ? opLongJumpFalse : opLongJumpTrue;
  return (code - first) * 256 + b1;
}

// Where a bytecode's operands are (the form column of tBytecodes.def):
// the code less its row's first, the byte after it (b1), the two after it
// (b1, b2), with the extensions before it (e1, e2), as tOperandsOf reads
// them.
enum class tOperandForm : q8 {
  none, code, byte, byteExt, sendByte, nibbles, bytes, sendWord, blockWord, word, signedWord,
  shortJump, longJump, longBack, plusOne,
};
// What the verifier proves of a bytecode's operands (the check column).
enum class tCheck : q8 {
  plain, self, instVar, instVarStore, local, localStore, literal, staticVar, send, superSend, special,
  jump, branch, jumpBack, loopHead, ret, methodReturn, extend, copyValues, block, createArray,
  consArray, indirectLoad, indirectStore, refused,
};
inline bool tIsIndirect(tCheck c) { return q32(c) - q32(tCheck::indirectLoad) <= 1; }
// The pops or pushes column's V: the count an operand or the special
// selectors give.
constexpr int8_t tByOperand = -1;

// A row of the bytecode table, for every code; a refused code's has
// length 0 and the check refused.
struct tBytecodeRow {
  q8 first = 0, length = 0;
  q8 ext : 4 = 0, pushed : 4 = 0;
  int8_t pops = 0, pushes = 0;
  tOperandForm form = tOperandForm::none;
  tCheck check = tCheck::refused;
  q8 inCode = 0;  // a one-byte bytecode's operand, which its code gives
  // The bytes the translator steps over: a refused code's one.
  constexpr int step() const { return length + (length == 0); }
};
static_assert(sizeof(tBytecodeRow) == 8);
struct tBytecodeTable {
  tBytecodeRow rows[256];
  constexpr tBytecodeTable() : rows() {
    using enum tOperandForm;
    using enum tCheck;
    constexpr int8_t V = tByOperand;
    struct Def {
      int first, count, length;
      tOperandForm form;
      int ext, pushed;
      int8_t pops, pushes;
      tCheck check;
    };
    constexpr Def defs[] = {
#define BYTECODE(name, first, count, length, text, form, ext, pushed, pops, pushes, check) \
  {first, count, length, form, ext, pushed, pops, pushes, check},
#include "tran/tBytecodes.def"
#undef BYTECODE
    };
    for (const Def &d : defs)
      for (int c = d.first; c < d.first + d.count; ++c) {
        int inCode = d.form == code        ? c - d.first
                     : d.form == shortJump ? shortJumpDistance(q8(c), bytecode(d.first))
                     : d.form == plusOne   ? specialPlus
                                           : 0;
        rows[c] = {q8(d.first), q8(d.length), q8(d.ext), q8(d.pushed), d.pops, d.pushes, d.form, d.check, q8(inCode)};
      }
  }
};
inline const tBytecodeRow &tRowOf(q8 code) {
  static constexpr tBytecodeTable table;
  return table.rows[code];
}

// A bytecode's operands, by its row's form: [a] its index, count, value,
// literal or jump distance (from the byte after it); [b] a send's argument
// count, a block's copied values or an indirect access's slot.
struct tOperands {
  int a = 0, b = 0;
};
// [after] is the byte after the opcode; [e1] and [e2] the extensions the
// bytecode takes (0 for one that takes none).
[[gnu::always_inline]] inline tOperands tOperandsOf(const tBytecodeRow &row, q8 code, const q8 *after, int e1,
                                                     int e2) {
  if (row.length <= 1) return {row.inCode, 0};
  switch (row.form) {
  case tOperandForm::byte: return {after[0], 0};
  case tOperandForm::byteExt: return {after[0] + 256 * e1, 0};
  case tOperandForm::sendByte: return {after[0] & 31, after[0] >> 5};
  case tOperandForm::nibbles: return {after[0] >> 4, after[0] & 15};
  case tOperandForm::bytes: return {after[0], after[1]};
  case tOperandForm::sendWord: return {e1 * 256 + after[1], e2 * 256 + after[0]};
  case tOperandForm::blockWord: return {e1 * 256 + after[0], e2 * 256 + after[1]};
  case tOperandForm::word: return {after[0] * 256 + after[1], 0};
  case tOperandForm::signedWord: {
    int v = int16_t(q16(after[0] << 8 | after[1]));
    return {v < 0 ? v - 32768 * e1 : v + 32768 * e1, 0};
  }
  case tOperandForm::longJump: return {longJumpDistance(code, after[0]) + 1024 * e1, 0};
  case tOperandForm::longBack: return {longJumpDistance(code, after[0]) - 1024 * e1, 0};
  default: return {};  // the forms of one-byte bytecodes, and none
  }
}

// The number of bytes a bytecode occupies, its opcode included; 0 for a
// refused code.  Used by the verifier, the fuzzer's seeds and the emitters.
inline int bytecodeLength(q8 code) { return tRowOf(code).length; }

// Generates the whole method from [nmeth] + 16, never writing at or beyond
// [nmEnd]: the method the verifier took, or with badBytecodePC set the
// bad-bytecode method.  Answers the code end; [nmEnd] + 4 when the code did
// not fit; loopShortJumpOverflow (1) when a short forward jump overflowed.
q32 tMainLoop(const q8 *vbytes, q32 nmeth, q32 nmEnd, vMethodInfo *vinfo);
// The selector of special selector [i] and its argument count, from the
// registry's special-selector Array; false beyond the table or for a count
// that is no byte.
bool tSpecialSelector(int i, oop *sel, int *nargs);
// Whether [p] is where a bytecode of the method being translated starts
// (after its primitive): the only places a jump, threaded or not, may land.
bool tIsBytecodeStart(const q8 *p);
// Whether the bytecode at [vptr] is a conditional jump no deferred action
// lands on; its destination goes to [pdest].
bool lookBranch(const q8 *vptr, const q8 **pdest);

// The register summary's reset before each attempt and its clean-up after.
void tResetRegisters();
void tCleanupRegisters();
