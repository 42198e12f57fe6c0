// The global mark-sweep-compact collector's counters and primitives.  Until
// the collector is built no global collection runs.
#pragma once
#include "mman/mmTypes.h"

// Counters read by the memory usage report, counted up and never reset.
extern q32 numGCs, numGlobalGCs;
extern q32 numMarkStackOverflows, numWeakObjectListOverflows;

// Registers the global and incremental collectors' primitives.
void initGarbagePrims();

// Compacts old space without collecting: bodies slide down, oops stay.
void compact();
