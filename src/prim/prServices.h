// Registration routines of the C call-out interface and the user-primitive
// API, as start-up calls them.  Until those subsystems are built they
// register nothing.
#pragma once
#include "mman/mmTypes.h"

void initCPrimitives();
void initDynamicLoadPrimitives();
void initUserPrimitives();
