// The stack zone of stack pages as the object memory and start-up see it.
// Until the zone is built there are no stack pages, so no frame is live.
#pragma once
#include "mman/mmTypes.h"

// Carves the stack zone out of the machine stack, then calls [continuation].
[[noreturn]] void initStacksOnStack(int pages, void (*continuation)());
// Gives every frame a hybrid context; 1, or 0 when memory ran out.
int reifyAllStacks();
// Turns every frame into a heap context; false when memory ran out.
bool stabilizeAllStacks();

// The frame pointer of the current stack page's top frame; 0 when no page
// is current.
q32 currentStackPageFp();

extern q32 stackCompactCount;
// Bounds of the stack zone (0 and 0 until it exists).
extern q32 startOfStackZone, endOfStackZone;
