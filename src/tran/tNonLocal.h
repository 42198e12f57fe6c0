// The generated road of a non-local return.
#pragma once
#include "mman/mmTypes.h"

// r14 the result, r15 the closures out to the home (levels), r17 the
// block's frame: when the home is one level out, a live frame on the
// current page, with no activation marked for unwinding from the block's
// frame up to and including the home's, no entry from C listed and a
// caller that is no page root, the routine returns from the home as the
// home's own return would; anything else goes to the general routine
// (rtMethodReturn), as the call came.
q32 *trMethodReturn(q32 *nptr);
