// The call-out primitives (395 and 337, and 394 and 375 of user-primitive
// methods).  Faults inside a call-out are the guard's (ext/exCallGuard).
#pragma once

// Registers the call-out primitives 337 and 395.
void initCallOutPrimitives();
