// Provisional, weak declaration of the stack-page service the owner search
// needs to hide the committed activation; it goes away when the stack zone
// (owner: objmodel, under src/stack) provides it.  Until then no stack page
// exists, the symbol stays undefined (address 0) and there is no frame to
// hide.
#pragma once
#include "mman/mmTypes.h"

// The frame pointer of the current stack page's frame, the committed
// primitive's method frame; 0 when none.
q32 currentStackPageFp() __attribute__((weak));
