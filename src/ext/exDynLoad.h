// The primitives that load C libraries.  Until they are built their
// registration routine registers nothing.
#pragma once

void initDynamicLoadPrimitives();
