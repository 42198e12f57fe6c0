// The hash primitives: content hashes of byte and two-byte objects, a
// multiplicative SmallInteger hash and the scaled identity hash.
#pragma once

// Registers primitives 1700, 1701, 1702, 1747, 1748 and 1745.
void initHashPrimitives();
