// Inlined special selectors: SmallInteger sums, differences and
// comparisons computed in line with a real send as the fall-back, and the
// identity tests, which never send.  A comparison followed by a
// conditional jump branches on the machine condition without making a
// Boolean.
//
// The main loop asks the generator of a special-selector index before it
// emits a send.  A generator answers the new code pointer, having left the
// result in the receiver's entry (the loop then drops the argument's), or 0
// without emitting anything, and the loop sends as usual.
#pragma once
#include "mman/mmTypes.h"
#include "tran/tAction.h"
#include "tran/tStack.h"

// A special selector's index in the registry's Array: specialName.
enum specialIndex : int {
#define SPECIAL(name, selector, numArgs) special##name,
#include "tran/tSpecials.def"
#undef SPECIAL
  specialCount
};

// [selector]: the first element of the index's pair; [sti]: the first row of
// `SendTable` for the bytecode's send kind; [vptr]: the bytecode after the
// send; [ssp]: the argument's entry (the receiver's is just below).
typedef q32 *(*tSpecialProc)(int index, oop selector, int sti, const vByte *vptr, stackEntry *ssp,
                             optStatus *optp, q32 *nptr);

constexpr int tSpecialProcCount = 23;
extern const tSpecialProc tSpecialProcs[tSpecialProcCount];

q32 *tNone(int index, oop selector, int sti, const vByte *vptr, stackEntry *ssp, optStatus *optp,
           q32 *nptr);
q32 *tAddSub(int index, oop selector, int sti, const vByte *vptr, stackEntry *ssp, optStatus *optp,
             q32 *nptr);
q32 *tReln(int index, oop selector, int sti, const vByte *vptr, stackEntry *ssp, optStatus *optp,
           q32 *nptr);
q32 *tEqNeq(int index, oop selector, int sti, const vByte *vptr, stackEntry *ssp, optStatus *optp,
            q32 *nptr);

// The main loop's question for special-selector index [index], whose pair
// names [selector] with [numArgs] arguments: the generator's answer, or 0
// when the index is above `tsMaxIndex`, has no generator, or names a
// selector of another argument count than its generator handles.
// at.vptr is the bytecode after the send, at.ssp the argument's entry.
q32 *tInlineSpecialSend(const tEmitState &at, int index, oop selector, int numArgs, int sti);
