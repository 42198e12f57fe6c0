// The hash primitives: content hashes of byte and two-byte objects, a
// multiplicative SmallInteger hash, the scaled identity hash and the probe
// of an identity Set's slots.
#pragma once

// Registers primitives 1700, 1701, 1702, 1747, 1748, 1745 and 1749.
void initHashPrimitives();
