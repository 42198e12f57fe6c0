// The simulated operand stack (being built).
#include "tran/tStack.h"
#include "tran/tServices.h"

stackEntry *stackSim, *spill, *stackLocals, *stackEmpty, *stackTemps, *stackBase;
stackEntry stackLocalsFrameless[2];
stackEntry seSelfNormal, seSelfFrameless;
stackEntry *seSelf;

stackEntry seStackLimitEntry() { return seOf(stAbs, seStackLimit.address); }
void tStackInit() {}
q32 *tStackLoad(stackEntry *, int, q32 *nptr) { return nptr; }
q32 *tStackLoadValue(stackEntry *, int, stackType, stackEntry *, q32 *nptr) { return nptr; }
q32 *tStackLoadBase(stackEntry *, int, q32 *nptr) { return nptr; }
q32 *tStackLoadDataPtr(stackEntry *, int, int *, q32 *nptr) { return nptr; }
q32 *tStackStore(stackEntry *, int, int, q32 *nptr) { return nptr; }
q32 *tStackPush(stackEntry *, q32 *nptr) { return nptr; }
q32 *tStackFlush(stackEntry *, int, q32 *nptr) { return nptr; }
void tStackClear(stackEntry *) {}
q32 *tStackCompare(stackEntry *, int, q32 *nptr) { return nptr; }
q32 *tStackCompareBase(stackEntry *, int, q32 *nptr) { return nptr; }
q32 *emitArgs(int, stackEntry *, q32 *nptr) { return nptr; }
q32 *tDup(stackEntry *, q32 *nptr) { return nptr; }
q32 *tSetSPToEntry(stackEntry *, q32 *nptr) { return nptr; }
q32 *tSetSPBelowEntry(stackEntry *, q32 *nptr) { return nptr; }
void printStackEntry(const stackEntry *) {}
void printStackEntries(const stackEntry *, const stackEntry *) {}
