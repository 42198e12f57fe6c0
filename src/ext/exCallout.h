// The C call-out interface's registration.
#pragma once

// Registers the named variables, the C memory primitives, 334, 336 and the
// call-out primitives.
void initCPrimitives();
#include "mman/mmTypes.h"
// The callback argument of [kind] at [p], [width] bytes, as an object: a
// signed or an unsigned integer by the kind's family (an address as an
// integer), true or false for a truth value, the object an oop names, a
// Double for float and double; 0 or nonOop when none can be had.
oop callbackArgument(int kind, const q8 *p, q32 width);
// The object the word [word] names as an oop (an immediate, a live
// object); nil for a word that names none.
oop objectNamedBy(ulonglong word);
