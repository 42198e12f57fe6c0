// The C call-out primitives.  Until they are built their registration
// routine registers nothing.
#pragma once
#include "mman/mmTypes.h"

// Called by the handler of SIGSEGV, SIGBUS and SIGILL with the signal and
// the faulting pc (-1 when unknown); does not return when it turns the fault
// into the failure of a running call-out.  No call-out runs until they are
// built, so it always returns.
void maybeCallCFatalError(int code, q32 pc);

void initCPrimitives();
