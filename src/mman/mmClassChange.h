// Class change, instance adoption and explicit recycling of objects.
#pragma once
#include "mman/mmTypes.h"

// Primitive 535: gives the receiver the class of the argument.
oop primChangeClass(oop rcvr, oop arg);
// Primitive 536: makes the argument an instance of the receiver class.
oop primAdoptInstance(oop rcvr, oop arg);
