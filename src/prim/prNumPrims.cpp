// The numeric primitives and their registration.
#include "prim/prNumPrims.h"

bool IEEEInfNaN = false;

void initPrimitives() {}
