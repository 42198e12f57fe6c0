// Registration routines and switches of the numeric primitives and the C
// call-out interface, as start-up calls them.  Until those
// subsystems are built they register nothing.
#pragma once
#include "mman/mmTypes.h"

// Infinities and NaNs are acceptable results of Float and Double operations.
extern bool IEEEInfNaN;

void initPrimitives();
void initCPrimitives();
void initDynamicLoadPrimitives();
