// Inline allocation in eden: generated code bumps eden's free pointer and
// lays the new object out in place, falling back to the general allocator
// only when the new free pointer would pass the warning threshold that was
// current when the code was generated.
#pragma once
#include "mman/mmTypes.h"
#include "tran/tPrim.h"

// Makes generated code follow a new eden warning threshold.
void tranNoteEdenWarningThresholdChanged();
// Called by every tranNoteEdenWarningThresholdChanged when set: a test's
// view of native code following the threshold.  Null in the engine.
extern void (*edenThresholdChangedSeam)();

// The definition of allocations inside run-time routines (primIndex 0):
// its cGlue is the general routine the routine falls back to.
extern tPrimDef defdummy;

// Emits an allocation: exactly one of [rsize] (register holding the body
// size in bytes) and [fixedSize] is non-negative; [rcvroff] >= 0 stores r14
// at that offset from the new entry; [bScratch] receives the new free
// pointer; [rresult] the oop.  For a translated primitive the fix-up point
// of the threshold branch is stored at [pfix].  Afterwards r26 holds the
// body address and [bScratch] the end of the body.
q32 *tAllocate(q32 initFlags, int rsize, int fixedSize, int rcvroff, int bScratch, int rresult, tPrimDef *def,
               q32 **pfix, q32 *nptr);
// Fills the words from r26 up to the address in [bScratch] with [rfill].
q32 *tFill(int rsize, int rfill, int bScratch, q32 *nptr);
// Allocates a Double ([dbl]) or Float with its class set; the caller stores
// the value into the body at r26.
q32 *tAllocFloat(tPrimDef *def, q32 **pfix, bool dbl, int rresult, q32 *nptr);
// The generators of the create-array and copying-block routines: one value
// in r15, or r15 values on the stack.
q32 *trCreateArray(q32 *nptr);
q32 *trMakeCopyingBlock1(q32 *nptr);
q32 *trMakeCopyingBlock(q32 *nptr);
// The full copying block of r15 (0 or 1) values for the running frame, whose
// context is laid out beside the block when the frame has none yet; more
// values, or a bottom frame of its page, are the general routine's.
q32 *trMakeFullCopyingBlock(q32 *nptr);

// The places in run-time routines whose threshold constant a change of the
// threshold rewrites: each of the four routines records two (its sizing
// pass and its final pass).
constexpr int maxThresholdRefs = 8;
extern q32 *threshold_refs[maxThresholdRefs];
extern int nextThresholdRef;
// Forgets the recorded places; a fresh zone generates its routines anew.
void tResetThresholdRefs();
