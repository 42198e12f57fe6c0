// Translated subscript primitives (at:, at:put:, size), stream primitives
// and byte-object accessors, and the size and bounds emitters they share.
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

// The generators: primitives 60 (at:), 61 (at:put:), 62 (size).
q32 *tpAt(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded);
q32 *tpAtPut(q32 *nptr, tPrimDef *def, bool ignored);
q32 *tpSize(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded);

// Streams over byte strings: 65 (next: always the function), 66 (nextPut:),
// 67 (atEnd).  tStreamSetup leaves the untagged position in [rpos] and the
// collection's body in r26, its seven failure branches in [fixa]; [forPut]
// makes an immutable collection fail.
q32 *tStreamSetup(int rpos, q32 *fixa[7], bool forPut, q32 *nptr);
q32 *tpNext(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded);
q32 *tpNextPut(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded);
q32 *tpAtEnd(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded);

// Byte objects: 63/64 (byte-string characters), 412/413 (two-byte-string
// characters), 420/421 (bytes at a byte offset), 423/424 (16-bit word-array
// elements), and at a byte offset 540 (unsigned short), 544 (unsigned long),
// 548/549 (Float) and 550/551 (Double); the last five always fall back on
// their function, which completes what the inline code declines.  tByteSetup checks a byte offset for an element of [size]
// bytes, leaving the 0-based offset in r15 and the body in r12; tByteFinish
// lands its failures and [count] more of [more] on the restore of r15 and
// emits the exit.
q32 *tByteSetup(int size, q32 *fixv[4], bool forAtPut, bool fjl, q32 *nptr);
q32 *tByteFinish(tPrimDef *def, q32 *fixv[4], q32 **more, int count, q32 *nptr, bool ecd);
q32 *tpStringAt(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded);
q32 *tpStringAtPut(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded);
q32 *tpByteAt(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded);
q32 *tpByteAtPut(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded);
q32 *tp16BitAt(q32 *nptr, tPrimDef *def, bool isCharArray, bool errorCodeDiscarded);
q32 *tp16BitAtPut(q32 *nptr, tPrimDef *def, bool isCharArray, bool errorCodeDiscarded);
q32 *tpString2At(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded);
q32 *tpString2AtPut(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded);
q32 *tpWordAt(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded);
q32 *tpWordAtPut(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded);
q32 *tpUShortAt(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded);
q32 *tpULongAt(q32 *nptr, tPrimDef *def, bool ignored);
// [dbl]: a Double, else a Float.
q32 *tFPAt(q32 *nptr, tPrimDef *def, bool dbl);
q32 *tFPAtPut(q32 *nptr, tPrimDef *def, bool dbl);
q32 *tpFloatAt(q32 *nptr, tPrimDef *def, bool ignored);
q32 *tpFloatAtPut(q32 *nptr, tPrimDef *def, bool ignored);
q32 *tpDoubleAt(q32 *nptr, tPrimDef *def, bool ignored);
q32 *tpDoubleAtPut(q32 *nptr, tPrimDef *def, bool ignored);
