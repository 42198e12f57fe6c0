// The bytecode set and the main translation loop: one pass over a
// method's bytecodes, operands kept on the simulated stack, code emitted
// where values must become real (sends, stores, returns, run-time calls,
// control flow).
#pragma once
#include "mman/mmTypes.h"

struct vMethodInfo;

// The bytecode set: opName is the first code of each row of the list.
enum bytecode : q8 {
#define BYTECODE(name, first, count, length, text) op##name = first,
#include "tran/tBytecodes.def"
#undef BYTECODE
};
constexpr q8 op2Bytes = opExtendByte, op3Bytes = opXXSendNonImmediate;

// How many codes the row that starts at [first] spans; 0 for no row.
constexpr int bytecodeCount(bytecode first) {
  switch (first) {
#define BYTECODE(name, first, count, length, text) \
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

// The number of bytes a bytecode occupies, its opcode included; 0 for a
// refused code.  Used by the loop's bounds check and the fuzzer's seeds.
int bytecodeLength(q8 code);

// Generates the whole method from [nmeth] + 16, never writing at or beyond
// [nmEnd].  Answers the code end; [nmEnd] + 4 when the code did not fit;
// loopShortJumpOverflow (1) when a short forward jump overflowed;
// loopBadBytecode (2) after setting badBytecodePC.
q32 tMainLoop(const q8 *vbytes, q32 nmeth, q32 nmEnd, vMethodInfo *vinfo);
// Whether [p] is where a bytecode of the method being translated starts
// (after its primitive): the only places a jump, threaded or not, may land.
bool tIsBytecodeStart(const q8 *p);
// Whether the bytecode at [vptr] is a conditional jump no deferred action
// lands on; its destination goes to [pdest].
bool lookBranch(const q8 *vptr, const q8 **pdest);

// The register summary's reset before each attempt and its clean-up after.
void tResetRegisters();
void tCleanupRegisters();
