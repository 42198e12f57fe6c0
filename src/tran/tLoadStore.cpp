// Instance-variable loads and stores (being built).
#include "tran/tLoadStore.h"

q32 storeInstCode[5], storeInstAnyCode[5], sendAttemptToAssignCode[5], storeInstOldAndNonImmediateCode[5];
q32 minStoreInstCode, maxStoreInstCode;

void initStoreInst() {}
q32 *genStoreInst(q32 *nptr, int) { return nptr; }
q32 *tStoreInst(stackEntry *, int, stackEntry *, optStatus *, const vByte *, q32 *nptr) { return nptr; }
q32 *tStoreLocalIndirect(int, int, stackEntry *, optStatus *, const vByte *, q32 *nptr) { return nptr; }
q32 *tLoadInst(optStatus *, stackEntry *, q32 *nptr) { return nptr; }
q32 *tLoadLocalIndirect(int, int, stackEntry *, optStatus *, q32 *nptr) { return nptr; }
q32 *tStoreCheck(q32 *nptr, int, int, int, bool, int, q32 *[3], tGenHook, bool, q32 **) { return nptr; }
