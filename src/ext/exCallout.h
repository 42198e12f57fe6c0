// The C call-out interface: its registration and the capture of faults
// inside call-outs.
#pragma once
#include "mman/mmTypes.h"

// Called by the handler of SIGSEGV, SIGBUS and SIGILL with the signal and
// the faulting pc (0 when unknown); does not return when it turns the fault
// into the failure of the running call-out.
void maybeCallCFatalError(int code, ulonglong pc);

// Registers the named variables, the C memory primitives, 334, 336 and the
// call-out primitives.
void initCPrimitives();
// Registers the call-out primitives 337 and 395.
void initCallOutPrimitives();
