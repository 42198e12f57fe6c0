// The register-variable cache.  No variable is ever assigned, so every
// summary equals the empty one and the operations below emit no code; they
// keep the contracts so that callers call them where a cache needs care.
#include "tran/tRegs.h"

#include "plat/unxIO.h"

#include <cstdio>

regAssignment assignedRegs[32];
regSummary assignedRegSummary = 0, emptyRegSummary = 0;
bool regsInitialized = false;
regAssignment *vrxToReg[maxCachedVars];
int vrxMaxAssigned = -1;

const char *const regContentsNames[8] = {"empty",      "clean",    "2??",        "dirty",
                                         "baseEmpty", "baseFull", "unassigned", "notAvailable"};
static const char *const regKindNames[4] = {"", "isInt", "int", "char"};

void tInitRegs() {
  for (int r = 0; r < 32; r++) {
    assignedRegs[r] = {};
    assignedRegs[r].contents = rcNotAvailable;
    assignedRegs[r].regse = seReg(r);
  }
  for (regAssignment *&v : vrxToReg) v = nullptr;
  vrxMaxAssigned = -1;
}

q32 *regReconcile(regSummary saved, q32 *nptr, int) {
  // With no variable assigned both states are empty: nothing to bring over.
  assignedRegSummary = saved;
  return nptr;
}

q32 *regFlush(q32 *nptr) { return regReconcile(emptyRegSummary, nptr, 1); }

q32 *regLoadup(q32 *nptr, int) { return nptr; }

q32 *regLoad(stackEntry *, stackEntry *, q32 *nptr, int) { return nptr; }

q32 *regLoadBase(int, q32 *nptr) { return nptr; }

void regNoteStore(stackEntry *, regAssignment *) {}

void regCleanup() {
  for (regAssignment &a : assignedRegs)
    if (a.contents != rcNotAvailable) a.contents = rcUnassigned;
  regsInitialized = false;
}

void printRegSummary(regSummary rsum) {
  FILE *out = pdDebugLog(1);
  fprintf(out, "%x<", rsum);
  for (int k = 0; k <= vrxMaxAssigned; k++) {
    regAssignment *a = vrxToReg[k];
    if (a == nullptr) continue;
    q32 nibble = rsum >> (4 * k) & 15;
    if (k > 0) fputc(',', out);
    fprintf(out, "%x:%s", a->regse.info.reg, regContentsNames[nibble & 3]);
    if (int(nibble & 3) != a->contents) fprintf(out, "(%s)", regContentsNames[a->contents]);
    if (nibble >> 2) fprintf(out, ".%s", regKindNames[nibble >> 2]);
  }
  fputc('>', out);
}
