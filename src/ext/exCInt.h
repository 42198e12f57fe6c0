// Conversions between C values and objects: C integers and Smalltalk
// integers (SmallIntegers for values in 30 bits, LargePositiveInteger and
// LargeNegativeInteger objects, magnitude least significant byte first, as
// many bytes as significant, otherwise), strings as C strings and objects as
// the C addresses they stand for.  No state; main thread only.
#pragma once
#include "mman/mmTypes.h"

enum SignEnum : int { Signed = 0, Unsigned = 1 };

// A SmallInteger for -2^29..2^29-1, else a new LargeInteger of 4 to 8
// bytes; 0 when the allocation fails.
oop cSignedToOop(longlong lValue);
// A SmallInteger below 2^29, else a new LargePositiveInteger of 4 to 8
// bytes; 0 when the allocation fails.
oop cUnsignedToOop(ulonglong ulValue);
// Stores the C integer that [ooop] stands for at [pvar] (any alignment),
// [sizeInBytes] wide (1, 2, 4 or 8; host byte order); answers 1, or 0 with
// nothing stored when the object or the width is not accepted.  [sign] is
// not consulted: both store the two's complement bit pattern.
int stOopToCValue(void *pvar, oop ooop, SignEnum sign, q32 sizeInBytes);

// The rule for primitive arguments taken as 32-bit C integers (sizes,
// offsets, indices, kinds): a SmallInteger, a Character or a 4-byte
// LargeInteger; false for anything else.
bool cInt32Arg(oop o, q32 *value);
// The rule for arguments that are addresses: host addresses are 64 bits, so
// a SmallInteger, a Character or a LargeInteger of up to 8 bytes.
bool cAddressArg(oop o, ulonglong *address);

// A NUL-terminated C form of the byte object [oString] inside object memory,
// or 0.  A subclass of ByteString and a TwoByteString are copied into a new
// ByteArray (0 when a character has no one-byte code); other byte objects
// serve in place when their padding can take a terminator or they already
// end in 0, else a terminated copy of the same class is made.  The answer is
// valid only until objects next move.
ulonglong coerceToCString(oop oString);
// Whether [o] is a string whose C form comes from coerceToCString.
bool isCStringClassObject(oop o);
// The C address that [o] stands for: an immediate's value, slot 0 of a C
// pointer object, the raw data of a CDatum, 0 for nil, a string's C form,
// a 4-byte LargeInteger's value or a byte object's first byte.  False when
// it has none.
bool cPointerValue(oop o, ulonglong *address);
// The raw C data (registry slot 21, or a subclass) in slot 0 of [holder], or
// 0 when slot 0 holds anything else.
oop rawDataIn(oop holder);
// The value of a number argument for a float or double C value: a
// SmallInteger's or Character's value, a Float's or a Double's; false for
// anything else.
bool cFloatingArg(oop o, double *value);
// New immutable Float and Double objects; nonOop when none can be had.
oop newCFloat(float x);
oop newCDouble(double x);
