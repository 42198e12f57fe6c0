// What tests see of three engine paths through the seams those paths offer:
// the store check's marking, stabilizing a hybrid context (whose answer a
// test can force to 0) and native code following a new eden threshold.
// The probes are defined and their seams set in probes.cpp beside this.
#pragma once
#include "mman/mmTypes.h"
#include "mman/mmIncMark.h"

// Calls of incMarkObj (the store check marking for the incremental collector).
extern q32 incMarkObjCalls;
// Calls of stabilizeThisContext, and the answer of the next one (set 0 to
// see a failure where the caller allows one).
extern q32 stabilizeThisContextCalls;
extern int stabilizeThisContextAnswer;
// Calls of tranNoteEdenWarningThresholdChanged.
extern q32 edenThresholdChanges;
