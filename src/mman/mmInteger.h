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

// The rule for primitive arguments taken as 32-bit C integers (sizes,
// offsets, indices, kinds): a SmallInteger, a Character or a 4-byte
// LargeInteger; false for anything else.
bool cInt32Arg(oop o, q32 *value);
// The rule for arguments that are addresses: host addresses are 64 bits, so
// a SmallInteger, a Character or a LargeInteger of up to 8 bytes.
bool cAddressArg(oop o, ulonglong *address);
