// Child processes, pipes and pseudo-terminals: not built yet, so their
// registration routines register nothing.
#include "plat/unxPrims.h"

void initIpcPrims() {}
void initProcPrims() {}
