// The call-out primitives (395 and 337, and 394 and 375 of user-primitive
// methods), and the capture of faults inside a call-out.
#pragma once
#include "mman/mmTypes.h"

// Called by the handler of SIGSEGV, SIGBUS and SIGILL with the signal and
// the faulting pc (0 when unknown); does not return when it turns the fault
// into the failure of the running call-out.
void maybeCallCFatalError(int code, ulonglong pc);
// Registers the call-out primitives 337 and 395.
void initCallOutPrimitives();
