// Dynamic loading until it is built: no primitive is registered.
#include "ext/exDynLoad.h"

void initDynamicLoadPrimitives() {}
