// BitBlt primitive registration.
#include "ext/exBitBlt.h"

void initBitBltPrimitives() {}
