// Conversions between C values and objects: strings as C strings, objects
// as the C addresses they stand for, and floating values (C integers and
// Smalltalk integers are mman/mmInteger.h's).  No state; main thread only.
#pragma once
#include "mman/mmTypes.h"

// A NUL-terminated C form of the byte object [oString] inside object memory,
// or 0.  A subclass of ByteString and a TwoByteString are copied into a new
// ByteArray (0 when a character has no one-byte code); other byte objects
// serve in place when their padding can take a terminator or they already
// end in 0, else a terminated copy of the same class is made.  The answer is
// valid only until objects next move.
ulonglong coerceToCString(oop oString);
// Whether [o] is a string or a symbol whose C form comes from
// coerceToCString, and whether it is one of two-byte characters.
bool isCStringClassObject(oop o);
bool isTwoByteStringObject(oop o);
// The C address that [o] stands for: an immediate's value, slot 0 of a C
// pointer object, the raw data of a CDatum, 0 for nil, a string's C form,
// a 4-byte LargeInteger's value or a byte object's first byte.  False when
// it has none, or when it is a C pointer object of an earlier run.
bool cPointerValue(oop o, ulonglong *address);
// The raw C data (registry slot 21, or a subclass) in slot 0 of [holder], or
// 0 when slot 0 holds anything else.
oop rawDataIn(oop holder);
// The object whose bytes the C address of [o] may name: [o] itself when it
// is a byte object, the raw data of a CDatum; else 0.  A store through
// such an address is a store into it.
oop bytesNamedBy(oop o);
// The value of a number argument for a float or double C value: a
// SmallInteger's or Character's value, a Float's or a Double's; false for
// anything else.
bool cFloatingArg(oop o, double *value);
// New immutable Float and Double objects; nonOop when none can be had.
oop newCFloat(float x);
oop newCDouble(double x);
