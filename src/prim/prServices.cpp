// Placeholders of later subsystems' registration routines.
#include "prim/prServices.h"

void initCPrimitives() {}
void initDynamicLoadPrimitives() {}
void initUserPrimitives() {}
