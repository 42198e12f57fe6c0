// The register-variable cache: the bookkeeping for keeping method variables
// (temporaries, the receiver and body pointers derived from them) in
// machine registers across bytecodes.  Sends, returns, branches and loop
// back-edges flush it, jumps record its state, loop heads load it up and
// joins reconcile it.  Nothing assigns a variable yet, so the state always
// equals the empty state and no operation emits code; callers still call
// them at the right points so that assigning variables needs no new calls.
//
// A summary holds four bits per cached variable k at bits 4k..4k+3: bits 0-1
// the contents (0 empty, 1 clean or base loaded, 3 dirty), bits 2-3 the kind
// (0 tagged, 1 known SmallInteger, 2 untagged integer, 3 untagged character).
#pragma once
#include "mman/mmTypes.h"
#include "tran/tStack.h"

enum regContents : int {
  rcEmpty = 0,
  rcFull = 1,
  rcClean = 1,
  rcDirty = 3,
  rcBaseEmpty = 4,
  rcBaseFull = 5,
  rcUnassigned = 6,
  rcNotAvailable = 7,
};

struct regAssignment {
  stackEntry memse;      // the variable's memory home
  stackEntry regse;      // its register form: kind and register number
  stackEntry *pvarse;    // the variable's descriptor (a local's or seSelf)
  regContents contents;
  int rsumShift;         // bit position of the variable's nibble in a summary
};

typedef q32 regSummary;
constexpr int maxCachedVars = 8;

extern regAssignment assignedRegs[32];
extern regSummary assignedRegSummary, emptyRegSummary;
extern bool regsInitialized;
extern regAssignment *vrxToReg[maxCachedVars];
extern int vrxMaxAssigned;

extern const char *const regContentsNames[8];

void tInitRegs();
q32 *regFlush(q32 *nptr);
q32 *regReconcile(regSummary saved, q32 *nptr, int generate);
q32 *regLoadup(q32 *nptr, int markDirty);
q32 *regLoad(stackEntry *sep, stackEntry *prsp, q32 *nptr, int always);
q32 *regLoadBase(int base, q32 *nptr);
void regNoteStore(stackEntry *sep, regAssignment *rap);
void regCleanup();
// Whether [reg] holds a cached variable.
inline bool regIsCached(int reg) { return assignedRegs[reg].contents != rcNotAvailable; }
// regFlush when the cache holds anything, else nothing.
inline q32 *regFlushIfAny(q32 *nptr) {
  return assignedRegSummary == emptyRegSummary ? nptr : regFlush(nptr);
}
void printRegSummary(regSummary rsum);
