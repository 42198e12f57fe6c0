// Register names, the run-time routine table and the run-time linkage.
#include "tran/tCgen.h"

#include "plat/lnxArena.h"
#include "plat/ppcFlush.h"
#include "tran/nmServices.h"
#include "tran/nmZone.h"
#include "tran/tMain.h"
#include "tran/tPpcEncode.h"

#include <cstdio>

// Names registers for diagnostics and gives zone code a way to reach glue routines outside the
// zone. initRtLinkage pairs each SendTable address with a jump thunk in glueMap, and tRtEntrySend
// searches the gti filled entries, so outside addresses resolve only once the table is built.
q32 *cgenLimit = nullptr;
bool cgenOverflow = false;

const regName names[18] = {
    {12, "rTemp"},      {14, "rReceiver"}, {14, "rResult"},    {10, "rClass"},
    {13, "rNumArgs"},   {9, "rSuper"},     {11, "rStackLimit"}, {22, "rTT"},
    {31, "rCs"},        {12, "bTemp"},     {8, "bInst"},        {20, "bPrimEntry"},
    {26, "bAux"},       {17, "bFrame"},    {18, "bSP"},         {19, "bReturn"},
    {21, "bRuntimeBase"}, {0, nullptr},
};

const char *tableRegName(int reg) {
  for (const regName *n = names; n->name; n++)
    if (n->reg == reg) return n->name;
  return nullptr;
}

q32 tRtRoutines[tRtCount];

glueMapEntry glueMap[glueMapSize];
int gti = 0;

q32 *tRtLinkage(q32 *nptr, int i) { return tGenJumpAbs(nptr, glueMap[i].target); }

void initRtLinkage() {
  gti = 0;
  for (int i = 0; i < sendTableSize; i++) {
    // Tested before the store: at gti 19 the last slot is still filled, at 20 it aborts.
    if (gti > glueMapSize - 1) TAbort("glueMap too small", nullptr, nullptr);
    glueMap[gti++] = {0, SendTable[i]};
  }
  for (int i = gti - 1; i >= 0; i--) {
    q32 thunk = nMethodPermAlloc(tRtLinkageBytes);
    if (thunk == 0) TAbort("no room for the run-time linkage", nullptr, nullptr);
    q32 *end = tRtLinkage(hostPtrTo<q32>(thunk), i);
    // PowerPC does not keep instruction fetch coherent with data stores, so the new words are
    // flushed before a branch can reach them.
    pdFlushICache(hostPtr(thunk), end);
    // Until this store the entry's thunk is 0, which a lookup would return.
    glueMap[i].thunk = thunk;
  }
}

q32 tRtEntrySend(q32 procp) {
  // Half-open range: maxNZonePC itself already needs a thunk.
  if (procp >= minNZonePC && procp < maxNZonePC) return procp;
  for (int i = 0; i < gti; i++)
    if (glueMap[i].target == procp) return glueMap[i].thunk;
  char msg[80];
  snprintf(msg, sizeof msg, "no thunk for glue routine 0x%lx (0x%lx)", (unsigned long)procp,
           (unsigned long)procp);
  TAbort(msg, nullptr, nullptr);
}
