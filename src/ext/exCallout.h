// The C call-out primitives.  Until they are built their registration
// routine registers nothing.
#pragma once

void initCPrimitives();
