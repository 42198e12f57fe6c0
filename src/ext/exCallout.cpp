// The call-out interface until it is built: no primitive is registered.
#include "ext/exCallout.h"

void initCPrimitives() {}

void maybeCallCFatalError(int, q32) {}
