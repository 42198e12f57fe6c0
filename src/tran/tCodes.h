// Jumps, conditional branches, loops, block and array creation.  Forward
// jumps are completed through deferred actions; a branch on a value not
// known to be a Boolean tests for true and false and otherwise calls a
// not-Boolean routine that can resume the test; every loop back-edge tests
// the stack limit so that requests and stack overflow are noticed in loops.
#pragma once
#include "mman/mmTypes.h"
#include "tran/tAction.h"
#include "tran/tStack.h"

struct notBoolean {
  q32 rt;    // the run-time routine
  q32 bxp;   // the generated stub that calls it
};
extern notBoolean notBTable[3];
extern int bxpStandardSize, bxpStandardOffset;

void initBxpNotBoolean();
q32 *genBxpNotBool(q32 *nptr, int index);
bool isCalleeNotBooleanRt(q32 callee);

// A forward jump to [dest] and a conditional branch on the top operand
// (true when [btrue]); at.vptr is the jump's own bytecode.  tBxp pops the
// operand (at.ssp).
q32 *tJmp(const tEmitState &at, const vByte *dest);
q32 *tBxp(tEmitState &at, const vByte *dest, int btrue);
q32 *tCondBranch(int btrue, stackEntry *ssp, q32 *mnptr, q32 **pfix, actionType *atypep, q32 *nptr,
                 int byteCodeDelta);
q32 *tLoopHead(const vByte *vptr, stackEntry *ssp, optStatus *optp, q32 *nptr);
// Null when [dest] is not the head of the innermost open loop.
q32 *tJmpBack(const vByte *vptr, const vByte *dest, stackEntry *ssp, q32 *nptr);

q32 *tFullBlock(oop bmeth, stackEntry *ssp, q32 *nptr);
q32 *tCopyingBlock(oop bmeth, int nvals, stackEntry *ssp, q32 *nptr);
q32 *tFullCopyingBlock(oop bmeth, int nvals, stackEntry *ssp, q32 *nptr);
q32 *tConsArray(int nvals, stackEntry *ssp, q32 *nptr);
q32 *tCreateArray(int nvals, stackEntry *ssp, q32 *nptr);
q32 *tCopyValues(int count, stackEntry *ssp, q32 *nptr);
