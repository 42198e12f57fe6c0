// Translated subscript primitives (at:, at:put:, size), their table (which
// holds the stream primitives and byte-object accessors too), and the size
// and bounds emitters they all share.
// Every one runs at method entry as a leaf (r14 receiver, r15 and r16 the
// arguments), answers in r14 with blr, and reaches its one failure exit with
// the receiver and arguments as they came.  Scratch: r8, r10, r12, r13, r22,
// r26, and r15 or r16 when they carry no argument.
#pragma once
#include "mman/mmTypes.h"
#include "tran/tPrim.h"

// [rsize] holds an object's flag word; leaves its body size in bytes there.
// A negative [breg] b: the body pointer is not loaded yet; the size word of a
// long object is then read through r(~b), loaded from r14.
q32 *tGetSize(int rsize, int breg, q32 *nptr);
// The same, an immutable object branching to *fixFail.
q32 *tGetSizeFailIfImmutable(int rsize, int breg, q32 **fixFail, q32 *nptr);
// Stores the SmallInteger in r16 as the byte at [breg] + r15 and answers it;
// fails[0] is the exit for a value that is no SmallInteger, fails[1] for one
// outside 0-255.
q32 *tStoreByteAndReturn(int breg, q32 *fails[2], q32 *nptr);
// [rsize] := the byte size of the object in [breg] (its flag word read
// first); with [isImmutableFix] an immutable object branches there.
q32 *tMoveSizeR(int breg, int rsize, int flags, q32 **isImmutableFix, q32 *nptr);
// The bounds check that branches (fixb[0]) when the size of the object in
// [breg] is at most the index in [rindex], unsigned.  [flags] / 16 is first
// subtracted from the index; 8: [breg] becomes the body pointer; 4: an
// immutable object branches too (fixb[1], else null).  r10 holds the size.
q32 *tJumpSizeLEUR(int breg, int rindex, int flags, q32 *fixb[2], q32 *nptr);
// Branches (fixa[0]) unless [roop] is a Character of code 0..[maxVal]
// (255 or 65535); fixa[1] is null.
q32 *tFailIfNotCharOfMaxValue(int roop, int maxVal, q32 *fixa[2], q32 *nptr);

// A program may declare any primitive in any class, so every translated
// primitive makes sure of its receiver before it loads through it.  Both
// use r22 only.  Branches through fails[0] for an immediate receiver and
// through fails[1] for one that has pointers.
q32 *tFailUnlessBytesReceiver(q32 *fails[2], q32 *nptr);
// The same, with the receiver's flag word left in [flags] (r22 and
// [flags] only).
q32 *tFailUnlessBytesReceiverFlags(q32 flags, q32 *fails[2], q32 *nptr);
// Branches through fails[0] for an immediate, fails[1] for a byte object,
// fails[2] for a pointer object of fewer than [minSlots] slots.
q32 *tFailUnlessPointersReceiver(q32 minSlots, q32 *fails[3], q32 *nptr);

// Whether instances of [cls] are pointer objects of indexed slots alone (an
// Array): for a receiver of that very class a subscript needs neither the
// class body nor an offset past named slots, and an index below 1 is beyond
// the size when compared unsigned.
bool tHoldsIndexedSlotsAlone(oop cls);

// The generators: primitives 60 (at:), 61 (at:put:), 62 (size).
q32 *tpAt(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded);
q32 *tpAtPut(q32 *nptr, tPrimDef *def, bool ignored);
q32 *tpSize(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded);

// Registers the subscript table's admitted records through [proc].
void initTxSubscriptPrims(int enabled, tDefineTxPrimsProc proc);
// The table, ended by a record with primIndex 0.
extern tPrimDef txSubscriptPrimDefs[];
