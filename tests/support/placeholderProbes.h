// Counters and answers that the placeholders of later subsystems keep so
// that tests can see them called.  They are defined beside the placeholders
// and are no part of any engine interface.
#pragma once
#include "mman/mmTypes.h"

// Calls of incMarkObj (the store check marking for the incremental collector).
extern q32 incMarkObjCalls;
// Calls of stabilizeThisContext, and the answer of the next one (set 0 to
// see a failure where the caller allows one).
extern q32 stabilizeThisContextCalls;
extern int stabilizeThisContextAnswer;
// Calls of tranNoteEdenWarningThresholdChanged.
extern q32 edenThresholdChanges;
