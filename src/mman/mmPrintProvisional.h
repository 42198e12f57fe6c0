// Provisional, weak declaration of the old remembered table's membership
// walk, which the residence printer reports (owner: image, in
// mman/mmRemember.h); it goes away when the owner's header declares it.  A
// weak symbol nobody defines has address 0, and the printer then leaves the
// "reallyInOldRt," flag out.
#pragma once
#include "mman/mmTypes.h"

int objReallyInOldRt(oop ooop) __attribute__((weak));
