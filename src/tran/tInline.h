// Inlined special selectors: SmallInteger sums, differences and
// comparisons computed in line with a real send as the fall-back, and the
// identity tests, which never send.  A comparison followed by a
// conditional jump branches on the machine condition without making a
// Boolean.  at: and at:put: of the kernel's Array with a SmallInteger
// index in bounds are answered in line, and so is a plain send of == that
// could not have a LargeInteger receiver (whose == compares values): every
// other case is the real send.
//
// The main loop asks the generator of a special-selector index before it
// emits a send.  A generator answers the new code pointer, having left the
// result in the receiver's entry (the loop then drops the argument's), or 0
// without emitting anything, and the loop sends as usual.
#pragma once
#include "mman/mmTypes.h"
#include "tran/tAction.h"
#include "tran/tStack.h"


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
// at: and at:put: (whose [ssp] is the value's entry, the index's below it).
q32 *tAt(int index, oop selector, int sti, const vByte *vptr, stackEntry *ssp, optStatus *optp, q32 *nptr);
q32 *tAtPut(int index, oop selector, int sti, const vByte *vptr, stackEntry *ssp, optStatus *optp,
            q32 *nptr);

// The main loop's question for special-selector index [index], whose pair
// names [selector] with [numArgs] arguments: the generator's answer, or 0
// when the index is above `tsMaxIndex`, has no generator, or names a
// selector of another argument count than its generator handles.
// at.vptr is the bytecode after the send, at.ssp the argument's entry.
q32 *tInlineSpecialSend(const tEmitState &at, int index, oop selector, int numArgs, int sti);
// The main loop's question for a plain one-argument send of [selector] of
// send kind [sti]: the code of an inline == when it is the special
// selector ==, else 0.  at.vptr is the bytecode after the send.
q32 *tInlineIdentitySend(const tEmitState &at, oop selector, int sti);

// Whether Array answers at: and at:put: as the native code assumes (with
// the primitive where it answers them in line, else not): a program that
// changes Array's methods flushes the lookups, and when this is false all
// native code must go, its pcs mapped under the old assumption, and then
// tForgetInlinedSubscripts lets the next translation decide again.
bool tInlinedSubscriptsHold();
void tForgetInlinedSubscripts();
