// Class change, instance adoption and explicit recycling: operations that
// rewrite the header of an existing object.  Class change and adoption keep
// identity, hash and contents; recycling frees a non-new object at once.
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
// Frees [objOop], which nothing refers to any more, into its space's free
// structures.  A marked or remembered old object leaves an empty ByteArray
// in its entry instead.
void recycleObj(oop objOop);
