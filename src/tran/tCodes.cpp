// Jumps, branches, loops, blocks and arrays (being built).
#include "tran/tCodes.h"

notBoolean notBTable[3];
int bxpStandardSize = -1, bxpStandardOffset = 0;

void initBxpNotBoolean() {}
q32 *genBxpNotBool(q32 *nptr, int) { return nptr; }
bool isCalleeNotBooleanRt(q32 callee) {
  for (const notBoolean &n : notBTable)
    if (n.bxp != 0 && n.bxp == callee) return true;
  return false;
}
q32 *tJmp(const vByte *, const vByte *, stackEntry *, optStatus *, q32 *nptr) { return nptr; }
q32 *tBxp(const vByte *, const vByte *, int, stackEntry **, stackEntry *, optStatus *, q32 *nptr) { return nptr; }
q32 *tCondBranch(int, stackEntry *, q32 *, q32 **, actionType *, q32 *nptr, int) { return nptr; }
q32 *tLoopHead(const vByte *, stackEntry *, optStatus *, q32 *nptr) { return nptr; }
q32 *tJmpBack(const vByte *, const vByte *, stackEntry *, q32 *) { return nullptr; }
q32 *tFullBlock(oop, stackEntry *, q32 *nptr) { return nptr; }
q32 *tCopyingBlock(oop, int, stackEntry *, q32 *nptr) { return nptr; }
q32 *tFullCopyingBlock(oop, int, stackEntry *, q32 *nptr) { return nptr; }
q32 *tConsArray(int, stackEntry *, q32 *nptr) { return nptr; }
q32 *tCreateArray(int, stackEntry *, q32 *nptr) { return nptr; }
q32 *tCopyValues(int, stackEntry *, q32 *nptr) { return nptr; }
