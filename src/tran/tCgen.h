// The code generator's register convention, the register-name table, the
// run-time routines generated code reaches, and the run-time linkage: the
// jump thunks in the zone through which a bl reaches glue routines that lie
// outside it.  The instruction words and idioms are in tran/tPpcEncode.h.
#pragma once
#include "mman/mmTypes.h"

// ---- Register convention of generated code (the glue uses the same) --------
constexpr q32 rScratch0 = 0;      // the branch encoders' scratch
constexpr q32 bInst = 8;          // body pointer of the receiver or store target
constexpr q32 rSuper = 9;         // class of a super send; continuation after a primitive
constexpr q32 rClass = 10;        // selector or class at a send site; nil for array creation
constexpr q32 rStackLimit = 11;
constexpr q32 rTemp = 12, bTemp = 12;   // scratch; space boundary in store checks
constexpr q32 rNumArgs = 13;      // argument count, or index/offset for a run-time routine
constexpr q32 rReceiver = 14, rResult = 14;
constexpr q32 rArg1 = 15, rArg2 = 16;   // the last two arguments of a send
constexpr q32 bFrame = 17;        // frame pointer
constexpr q32 bSP = 18;           // Smalltalk stack pointer, at the top slot; grows down
constexpr q32 bReturn = 19;       // return address saved by the prologue
constexpr q32 bPrimEntry = 20;    // primitive function
constexpr q32 bRuntimeBase = 21;
constexpr q32 rTT = 22;           // scratch for constants and absolute call targets
constexpr q32 bAux = 26;          // receiver oop, or body of an indirect temporary
constexpr q32 rCs = 31;           // address of the current-stack-page variable

// The register-name table of diagnostics, ended by a null name.  A register
// is named by its first entry; r15 and r16 are "rArg1" and "rArg2".
struct regName {
  int reg;
  const char *name;
};
extern const regName names[18];
// The table's name of [reg], or null when it has none.
const char *tableRegName(int reg);

// ---- Run-time routines -------------------------------------------------------
enum tRtId : q32 {
#define RT(name) tRt_##name,
#include "tran/tRuntime.def"
#undef RT
  tRtCount
};
extern q32 tRtRoutines[tRtCount];
inline q32 tRtAddress(tRtId id) { return tRtRoutines[id]; }

// ---- Run-time linkage ----------------------------------------------------------
struct glueMapEntry {
  q32 thunk;    // the zone-resident jump thunk
  q32 target;   // the glue routine it reaches
};
constexpr int glueMapSize = 20;
constexpr q32 tRtLinkageBytes = 16;
extern glueMapEntry glueMap[glueMapSize];
extern int gti;

// Emits the thunk for glueMap[i].target at [nptr]: lis, addic, mtctr, bctr.
q32 *tRtLinkage(q32 *nptr, int i);
// Fills glueMap from SendTable and builds each thunk in the zone's
// permanent area.  Called once at zone start-up.
void initRtLinkage();
// An address a bl in the zone reaches for glue routine [procp]: the address
// itself inside the zone, else its thunk; a routine without one is a
// translator problem.
q32 tRtEntrySend(q32 procp);
