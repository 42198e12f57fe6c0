// Sockets and name look-ups: not built yet, so the registration routine
// registers nothing.
#include "plat/unxPrims.h"

void initSockPrims() {}
