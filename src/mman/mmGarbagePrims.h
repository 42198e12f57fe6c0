// The collectors' primitives: 138 and 406 collect, 322 flushes new space,
// 325 compacts old space.
#pragma once
#include "mman/mmTypes.h"

// Registers primitives 138, 322, 325 and 406, then the incremental ones.
void initGarbagePrims();

oop garbageCollect(oop receiver);
oop globalGarbageCollect(oop receiver);
oop flushNewSpacePrim(oop receiver);
oop compactPrim(oop receiver);
