// The numeric primitives: SmallInteger, LargeInteger, Float and Double
// arithmetic, and the switch that lets Float and Double operations answer
// infinities and NaNs.
#pragma once
#include "mman/mmTypes.h"

// Infinities and NaNs are acceptable results of Float and Double operations.
extern bool IEEEInfNaN;

// Registers the numeric primitives, then those of the groups start-up
// registers with them.
void initPrimitives();
