// The object primitives: identity, hash, immutability and class.
#pragma once

// Registers the identity, hash, immutability and class primitives.
void initObjectPrims();
