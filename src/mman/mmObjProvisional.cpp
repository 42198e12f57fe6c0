// Weak placeholders for services whose owners have declared but not yet
// defined them; the owners' definitions replace them when linked in.
#include "mman/mmObjProvisional.h"

[[gnu::weak]] oop allocInNewSpace(oop, oopInt, oopUInt, oop) { return nonOop; }
[[gnu::weak]] oop allocInOldSpace(oop, oopInt, oopUInt, oop, bool) { return nonOop; }
[[gnu::weak]] oop allocInLargeSpace(oop, oopInt, oopUInt, oop) { return nonOop; }
[[gnu::weak]] oop allocInFixedSpace(oop, oopInt, oopUInt, oop) { return nonOop; }
[[gnu::weak]] memUIndex growOldObject(oop, memUIndex, memUIndex) { return 0; }
[[gnu::weak]] memUIndex shrinkOldObject(oop, memUIndex, memUIndex) { return 0; }
[[gnu::weak]] void updateOopFunc(oop *) {}
[[gnu::weak]] void updatePermDataPtrFunc(oop) {}
[[gnu::weak]] int setCheckMapBit(q32) { return 1; }
[[gnu::weak]] void reRegisterLargeObj(oop, oop) {}
[[gnu::weak]] void reRegisterFixedObj(oop, oop) {}
[[gnu::weak]] void recyclePermObj(oop) {}
[[gnu::weak]] void recycleNewObj(oop) {}
[[gnu::weak]] oldSpaceSegment permSpace;
[[gnu::weak]] bool permSpaceObjOk(oop) { return true; }
[[gnu::weak]] bool permSpaceOk(bool) { return true; }
[[gnu::weak]] bool oldSpaceObjOk(oop, bool) { return true; }
[[gnu::weak]] bool oldSpaceOk(bool) { return true; }
[[gnu::weak]] bool largeSpaceOk(bool) { return true; }
[[gnu::weak]] bool fixedSpaceOk(bool) { return true; }
[[gnu::weak]] bool newSpaceOk(bool) { return true; }
[[gnu::weak]] bool newSpaceObjOk(oop) { return true; }
