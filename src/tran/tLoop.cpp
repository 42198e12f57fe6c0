// The main translation loop.
#include "tran/tLoop.h"
#include "tran/tAux.h"
#include "tran/tMain.h"
#include "plat/lnxArena.h"
#include "tran/tMapTran.h"

// Until the loop translates bytecodes a method's code is its prologue.
q32 tMainLoop(const vByte *vbytes, q32 nmeth, q32 nmEnd, vMethodInfo *vinfo) {
  genMapInit(vbytes, nmeth);
  q32 *nptr = initTemps(vbytes, nmeth, hostPtrTo<q32>(nmeth + 16), vinfo);
  return lowAddr(nptr);
}

bool lookBranch(const vByte *, const vByte **) { return false; }
void tResetRegisters() {}
void tCleanupRegisters() {}
int bytecodeLength(q8) { return 1; }
