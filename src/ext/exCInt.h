// Conversions between C integers and Smalltalk integers: SmallIntegers for
// values in 30 bits, LargePositiveInteger and LargeNegativeInteger objects
// (magnitude least significant byte first, as many bytes as significant)
// otherwise.  No state; main thread only.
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
