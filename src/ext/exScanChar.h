// The character scanning primitives.  Until they are built their
// registration routine registers nothing.
#pragma once

void initScanCharPrimitives();
