// Translated byte-object accessors, entered in the subscript table
// (tPrimAt.h); they keep its rules.
#pragma once
#include "mman/mmTypes.h"
#include "tran/tPrim.h"

// Byte objects: 63/64 (byte-string characters), 412/413 (two-byte-string
// characters), 420/421 (bytes at a byte offset), 423/424 (16-bit word-array
// elements), and at a byte offset 540 (unsigned short), 544 (unsigned long),
// 548/549 (Float) and 550/551 (Double); the last five always fall back on
// their function, which completes what the inline code declines.
// tByteSetup checks that the receiver is a byte object and a byte offset
// for an element of [size] bytes, leaving the 0-based offset in r15 and the
// body in r12; tByteFinish lands its failures and [count] more of [more] on
// the restore of r15 (the receiver's on the exit itself) and emits the exit.
constexpr int tByteSetupFixes = 6;
q32 *tByteSetup(int size, q32 *fixv[tByteSetupFixes], bool forAtPut, bool fjl, q32 *nptr);
q32 *tByteFinish(tPrimDef *def, q32 *fixv[tByteSetupFixes], q32 **more, int count, q32 *nptr, bool ecd);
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
// 223: String = on two byte objects of one class.
q32 *tpStringEq(q32 *nptr, tPrimDef *def, bool ignored);
// 1700: the content hash of a byte object.
q32 *tpByteObjectHash(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded);
// 1713: the byte where a character starts, through the hint that describes
// an immutable ASCII string.
q32 *tpCharacterStartWithHint(q32 *nptr, tPrimDef *def, bool ignored);
// 1712 and 1721: the character count and the character at an index of
// ASCII text, through the hint or by reading a short string.
q32 *tpAsciiLength(q32 *nptr, tPrimDef *def, bool ignored);
q32 *tpAsciiAt(q32 *nptr, tPrimDef *def, bool ignored);
// 1726 and 1727: the same without a hint, on strings of at most 64 bytes.
q32 *tpShortLength(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded);
q32 *tpShortAt(q32 *nptr, tPrimDef *def, bool errorCodeDiscarded);
// 105: a short copy into a byte object from another of its class.
q32 *tpStringReplace(q32 *nptr, tPrimDef *def, bool ignored);
// 571: a Double truncated to a SmallInteger.
q32 *tpDoubleTruncated(q32 *nptr, tPrimDef *def, bool ignored);
