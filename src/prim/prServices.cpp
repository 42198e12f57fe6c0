// Placeholders of later subsystems' registration routines.
#include "prim/prServices.h"

bool IEEEInfNaN = false;

void initPrimitives() {}
void initCPrimitives() {}
void initDynamicLoadPrimitives() {}
