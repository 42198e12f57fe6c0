// Class change and instance adoption: primitives that rewrite the header of
// an existing object, keeping identity, hash and contents.
#pragma once
#include "mman/mmTypes.h"

// Primitive 535: gives the receiver the class of the argument; answers the
// receiver.  Fails with 5 (receiver immediate or a hybrid context), 3
// (layouts do not fit), 23 (immutable) or 0 (cannot prepare an old object).
oop primChangeClass(oop rcvr, oop anObject);
// Primitive 536: makes the argument an instance of the receiver class;
// answers the class.  Fails with 3, 23 or 0 as above, and with 5 for a
// receiver that has no format word.
oop primAdoptInstance(oop aClass, oop anObject);
