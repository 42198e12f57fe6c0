// The C call-out interface's registration.
#pragma once

// Registers the named variables, the C memory primitives, 334, 336 and the
// call-out primitives.
void initCPrimitives();
#include "mman/mmTypes.h"
// The callback argument of [kind] at [p], [width] bytes, as an object: a
// signed or an unsigned integer by the kind's family, a Double for float
// and double; 0 or nonOop when none can be had.
oop callbackArgument(int kind, const q8 *p, q32 width);
