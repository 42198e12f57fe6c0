// Become until it is built: no primitive is registered.
#include "mman/mmBecome.h"

void initBecomePrims() {}
