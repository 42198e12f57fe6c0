// The C call-out interface's registration.
#pragma once

// Registers the named variables, the C memory primitives, 334, 336 and the
// call-out primitives.
void initCPrimitives();
