// Method entry code, prologue, primitive call and return.
#include "tran/tAux.h"
#include "tran/tMain.h"
#include "tran/tPpcEncode.h"

q32 *primReturnEntry;
bool primHasReturn;
q32 savedInstructionWithPrim[3], savedInstructionNoPrim[3], savedInstructionNoFrame;

// Until the entry code is generated a native method's code is empty.
q32 *initTemps(const vByte *, q32, q32 *nptr, vMethodInfo *) { return nptr; }
q32 *entryCode(q32, q32 *nptr, q32 **, q32 **, vMethodInfo *) { return nptr; }
bool entryNeedsFrame(const vByte *, vMethodInfo *) { return true; }
q32 *tPushArgs(int, q32 *nptr) { return nptr; }
q32 *tFinishMethod(const vByte *, q32, q32 *nptr0, vMethodInfo *) { return nptr0; }
q32 *tReturn(int, q32 *, const void *, q32 *nptr, vMethodInfo *) { return tGenReturn(nptr); }
void saveSelectorInstructions(q32) {}
void saveEntryInstruction(q32, vMethodInfo *) {}
void restoreNMethodPostRelocation(q32) {}
