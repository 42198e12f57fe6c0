// Weak placeholders for services whose owners have declared but not yet
// defined them; the owners' definitions replace them when linked in.
#include "mman/mmAllocProvisional.h"

[[gnu::weak]] oop allocInNewSpace(oop, oopInt, oopUInt, oop) { return nonOop; }
[[gnu::weak]] oop allocInOldSpace(oop, oopInt, oopUInt, oop, bool) { return nonOop; }
[[gnu::weak]] oop allocInLargeSpace(oop, oopInt, oopUInt, oop) { return nonOop; }
[[gnu::weak]] oop allocInFixedSpace(oop, oopInt, oopUInt, oop) { return nonOop; }
[[gnu::weak]] memUIndex growOldObject(oop, memUIndex, memUIndex) { return 0; }
[[gnu::weak]] memUIndex shrinkOldObject(oop, memUIndex, memUIndex) { return 0; }
