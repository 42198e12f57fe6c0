// The generation scavenger's entry points, state and counters as the spaces,
// the enumeration primitives and the loader call them.  Until the scavenger
// is built no scavenge runs: every request for one is refused.
#pragma once
#include "mman/mmTypes.h"

// True while a scavenge runs.
extern bool scavengeInProgress;
// Scavenges run, read by the memory usage report.
extern q32 numScavenges;

// A scavenge that empties eden; false when it was refused.
bool flushEden();
bool scavengeTenuringEveryone();
bool scavengeTenuringInstancesOf(oop classTag);
bool scavengeTenuringOwnersOf(oop o);
// The scavenger's tenure threshold.
q32 getTenureThreshold();
// Sets the tenure threshold; answers it in bytes.
q32 initScavenger(q32 bytesInPreferredThreshold);

// Registers the scavenger's primitives.
void initScavengePrims();

// Copies new-space object [oldOop] to future space (or tenures it) and
// leaves its old entry forwarded to the copy; answers the copy.  Until the
// scavenger is built no scavenge runs, so nothing is copied.
oop copyAndForward(oop oldOop, bool markOnTenure, bool objShouldBeTenured);
