// Identity exchange and one-way become.  Until they are built only their
// registration routine exists.
#pragma once

// Registers the become primitives.
void initBecomePrims();
