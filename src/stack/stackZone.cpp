// The stack zone until it is built: no pages, so start-up runs its
// continuation on the machine stack as it is.
#include "stack/stackZone.h"

#include <cstdlib>

q32 stackCompactCount = 0;
q32 startOfStackZone = 0, endOfStackZone = 0;

q32 currentStackPageFp() { return 0; }

void initStacksOnStack(int, void (*continuation)()) {
  continuation();
  abort();
}

int reifyAllStacks() { return 1; }
bool stabilizeAllStacks() { return true; }
