// The call-out primitives (395 and 337, and 394 and 375 of user-primitive
// methods).  Faults inside a call-out are the guard's (ext/exCallGuard).
#pragma once

// Registers the call-out primitives 337 and 395.
void initCallOutPrimitives();
// Forgets every C function object's binding, so that each binds again at
// its next call: a library closed may have taken the code of some away.
void forgetCallBindings();
