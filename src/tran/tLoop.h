// The bytecode set and the main translation loop: one pass over a
// method's bytecodes, operands kept on the simulated stack, code emitted
// where values must become real (sends, stores, returns, run-time calls,
// control flow).
#pragma once
#include "mman/mmTypes.h"

struct vMethodInfo;

enum bytecode : q8 {
  opLoadInst = 0,             // 0-15
  opLoadLocal = 16,           // 16-27
  opLoadLit = 28,             // 28-43
  opLoadStatic = 52,          // 52-63
  opNop = 64,
  opPrimReturn = 67,
  opLoadSelf = 68,
  opPopLoadSelf = 69,
  opLoadNil = 70,
  opLoadTrue = 71,
  opLoadFalse = 72,
  opLoad0 = 73,
  opLoad1 = 74,
  opLoad2 = 75,
  opStorePopLocal = 76,       // 76-83
  opLoadThisContext = 84,
  opPopLoadLocal = 86,        // 86-87
  opStorePopInst = 88,        // 88-95
  opReturnSelf = 96,
  opReturnNil = 98,
  opReturnTrue = 99,
  opReturnFalse = 100,
  opReturn = 101,
  opPop = 102,
  opLoopHead = 103,
  opDupFirst = 104,
  opDupNext = 105,
  opDupLast = 106,
  opShortJump = 107,          // 107-111
  opSend0 = 112,              // 112-127
  opSend1 = 128,              // 128-143
  opSend2 = 144,              // 144-151
  opSendSelf0 = 152,          // 152-159
  opSendSpecial = 160,        // 160-191
  opShortJumpFalse = 192,     // 192-199
  opSendAdd1 = 200,
  opExtendByte = 201,
  opCopyValues = 203,
  opXSendNoCheck = 204,
  opXSendNonImmediate = 205,
  opXSendSpecialNonImmediate = 206,
  opFullBlock = 207,
  opXLoadInst = 208,
  opXLoadLocal = 209,
  opXLoadLit = 210,
  opXLoadStatic = 211,
  opCreateArray = 212,
  opConsArray = 213,
  opLoadChar = 215,
  opLoadByte = 216,
  opXLoadLocalIndirect = 217,
  opXStorePopInst = 218,
  opXStorePopLocal = 219,
  opXStorePopLocalIndirect = 220,
  opMethodReturn = 222,
  opSendSpecialNoCheck = 223,
  opLongJump = 224,           // 224-227
  opLongJumpForward = 228,    // 228-231
  opLongJumpFalse = 232,      // 232-235
  opLongJumpTrue = 236,       // 236-239
  opXSendSpecial = 240,
  opXSend = 241,
  opXSuper = 242,
  opXXSendNonImmediate = 243,
  opXXSendNoCheck = 244,
  opXXLoadLocalIndirect = 245,
  opXXStorePopLocalIndirect = 246,
  opFullCopyingBlock = 247,
  opExtend2Bytes = 248,
  opLoad2Bytes = 249,
  opCopyingBlock = 250,
  opXXSend = 252,
  opXXSuper = 253,
  opMethodPrimitive = 254,
};
constexpr q8 op2Bytes = opExtendByte, op3Bytes = opXXSendNonImmediate;

// The number of bytes a bytecode occupies, its opcode included; 0 for a
// refused code.  Used by the loop's bounds check and the fuzzer's seeds.
int bytecodeLength(q8 code);

// Generates the whole method from [nmeth] + 16, never writing at or beyond
// [nmEnd].  Answers the code end; [nmEnd] + 4 when the code did not fit;
// loopShortJumpOverflow (1) when a short forward jump overflowed;
// loopBadBytecode (2) after setting badBytecodePC.
q32 tMainLoop(const q8 *vbytes, q32 nmeth, q32 nmEnd, vMethodInfo *vinfo);
// Whether the bytecode at [vptr] is a conditional jump no deferred action
// lands on; its destination goes to [pdest].
bool lookBranch(const q8 *vptr, const q8 **pdest);

// The register summary's reset before each attempt and its clean-up after.
void tResetRegisters();
void tCleanupRegisters();
