// Services of the code generator that the object memory and start-up use:
// its debug switches, its abort report and the eden-threshold hook.
#pragma once
#include "mman/mmTypes.h"

extern q32 tDebug;
constexpr q32 maxTDebugVal = 65535;
// Translated primitives and translated float primitives in use; whether the
// code generator has translated float primitives at all (not for PowerPC).
extern int enableTP, enableTFP;
extern int hasTransFloatPrims;

// Makes generated code follow a new eden warning threshold.
void tranNoteEdenWarningThresholdChanged();

// The code generator's abort: reports [message] fatally and ends the engine.
[[noreturn]] void tranAbort(const char *message);

// ---- What the native-method side needs of the code generator ----------------
struct nMethod;

// An operand descriptor: its kind and, for memory operands, the address.
struct tOperandDesc {
  q32 kind;
  q32 address;
};
// The stack-limit operand the prologues and loop back-edges compare with.
extern tOperandDesc seStackLimit;
// Whether written code needs no flush before it runs (never on our processor).
extern bool tHasCleanSends;
// `top` of the zone when the code generator was set up: the base register's value.
extern q32 runtimeBase;
// Size of a primitive jump (two words), measured at start-up.
extern q32 nMethodPrimitiveJumpSize;

// Inlining of special selectors: the highest index inlined (-1 none).
constexpr int tsInlineAllMaxIndex = 22;
constexpr int tsInlineOnlyArithMaxIndex = 7;
extern int tsMaxIndex;

// Entry offsets from a native method's header, the same for every method.
constexpr q32 nMethodEntry = 76;
constexpr q32 nMethodEntryNonImmediate = 84;
constexpr q32 nMethodEntryNoCheck = 96;
constexpr q32 nMethodGlueEntry = 60;
constexpr q32 nMethodAbortSendMissOffset = 40;
constexpr q32 nMethodAbortSendMissReturnOffset = 60;
constexpr q32 nMethodCannotResumeEntry = 20;
constexpr q32 nMethodAbortOffsetOffset = 36;

// Set-up of the code generator's tables.
void actionInit();
void tInitRegs();
void tStackInit();
// The unlinked-send thunks in the zone's permanent area.
void initRtLinkage();
// Translates [vmethod] for [selector]: a native method's address, or
// 2 (no room in the zone) or 3 (not a method it can translate).  With
// [pVToN] the block is kept unshortened and the bytecode-to-native table
// stored through it.  The native method is entered in no table.
q32 nmTranslate(oop vmethod, oop selector, q32 *pVToN);

// ---- The translation under way, as the generators read it --------------------
typedef q8 vByte;
struct vMethodFlagBytes {
  q8 couldBeCtx;     // the receiver may be a context
  q8 isBlockMth;
  q8 hasUnwindMrk;
  q8 hasHandleMrk;
};
// The decoded compiled method.
struct vMethodInfo {
  oop vmethod;
  union {
    vMethodFlagBytes b;
    q32 all;
  } flags;
  const vByte *startVBytes;   // first bytecode
  const vByte *endVBytes;     // one past the last
  vByte shortBytes[6];        // the bytecodes of the SmallInteger form
  q8 frameSize;               // words; 0 for a method that may run without a frame
  q8 numArgs;
  q8 numTemps;
  q8 tagsForMClass;           // 0, 1 (Character) or 3 (SmallInteger)
  int8_t primErrorIndex;      // temporary receiving the primitive's error code, or -1
  const oop *literals;
  int numLits;
  int primIndex;              // -1 without a primitive
};
extern vMethodInfo tVInfo;
extern oop tNil, tTrue, tFalse;
// Forward jumps longer than this many bytecode bytes take the long branch
// forms.  When a join finds that a short branch cannot reach (the main loop
// then answers short-jump overflow) the driver sets it to 0, so that the
// retry gives every forward jump its long form.
constexpr int maxVBytesJumpShort = 2684354;
extern int effectiveMaxVBytesJumpShort;

// Reports an inconsistent translation and ends the engine; [vptr] and [nptr]
// (bytecode and code positions) may be null.
[[noreturn]] void TAbortFunc(const char *msg, const vByte *vptr, const q32 *nptr, const char *file,
                             int line);
#define TAbort(msg, vptr, nptr) TAbortFunc((msg), (vptr), (nptr), __FILE__, __LINE__)

// Generates a run-time routine once into the zone's permanent area and
// answers its address; [genProc] writes the code at its argument and answers
// the end.
typedef q32 *(*tGenProc)(q32 *code);
typedef q32 *(*tGenProc1)(q32 *code, int arg);
q32 tGenerate(tGenProc genProc, const char *name);
q32 tGenerate1(tGenProc1 genProc, int arg, const char *name);

// ---- The pc-map writer, as the generators call it -------------------------------
// Records the constant pair at nptr + offset when [lit] is an object in new space.
void genMapLit(oop lit, q32 *nptr, int offset);
// Records an address-constant pair at nptr + offset.
void genMapLocProg(q32 *nptr, int offset);
// Records that the code of bytecode [vptr] is at [nptr], without a map byte.
void genMapOnly(const vByte *vptr, q32 *nptr);
// The code position recorded for [vptr], or null.
q32 *genMapTest(const vByte *vptr);
void genMapMark();
void genMapBackToMark();
