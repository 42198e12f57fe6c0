// Registration routines of the C call-out interface, as start-up calls
// them.  Until that subsystem is built they register nothing.
#pragma once
#include "mman/mmTypes.h"

void initCPrimitives();
void initDynamicLoadPrimitives();
