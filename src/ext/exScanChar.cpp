// Character scanning until it is built: no primitive is registered.
#include "ext/exScanChar.h"

void initScanCharPrimitives() {}
