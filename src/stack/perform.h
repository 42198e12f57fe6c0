// Primitives that transfer control instead of answering: block evaluation,
// perform and running a given method on a given receiver.  Each removes its
// own activation, lays the new send out on the current page as a call site
// would and re-enters native code at the target, which then answers the
// primitive's sender directly.  The builders lay out sends for callers
// outside native code (messages from C, callbacks).
#pragma once
#include "mman/mmTypes.h"

// 0 with the block method's fresh native method stored through [nmp] (0
// there when its native code fits the zone only without the code running:
// runAloneFromContext), or the error object a block-value primitive fails with.
oop handleBlockValueTranFailure(oop method, int numArgs, q32 *nmp);

// The common body of the Array performs: [performer] gets the message,
// the lookup starts above [mclassOrNone] when it is not 0, and
// [numPrimArgs] (2 to 4) is the running primitive's argument count.
oop doPerformWithArgs(oop receiver, oop performer, oop mclassOrNone, oop selector, oop array, int numPrimArgs);

// Lays out a send of [selector] to [receiver] with the [aSize] arguments at
// [args] above the return pc on top of the current page; 1 when done (the
// caller enters it with backToNcodePopping), 0 when the selector is not
// understood or takes another count (nothing changed).
int buildSendWithArgs(oop receiver, oop selector, const oop *args, int aSize);
// Builds the frame of that send as if the method had just started, for a
// process resumed later; answers its hybrid context, or 0 as above.
oop buildActivationOfSendWithArgs(oop receiver, oop selector, const oop *args, int aSize);

// Ends the running primitive of [numPrimArgs] arguments with a send of the
// two-argument [selector] to [receiver] in its place: the primitive's
// activation and the words its caller pushed go, so that the answer of the
// send is the answer of the primitive's send (doesNotUnderstand: when
// [receiver] does not understand it).
[[noreturn]] void sendTwoArgumentsInsteadOfPrimitive(oop receiver, oop selector, oop arg1, oop arg2, int numPrimArgs);

// initEvaluationPrimitives (declared with the primitive protocol) registers
// primitives 184, 185, 500-504, 510-513, 515 and 523.
