// The numeric primitives: SmallInteger arithmetic and the registration of
// every numeric group (LargeInteger, Float and Double arithmetic).
#pragma once

// Registers the SmallInteger primitives 1-18.
void initArithmeticPrims();
// Registers the Float, Double, LargeInteger and SmallInteger primitives,
// then the user-primitive API, the link registry and the hash primitives.
void initPrimitives();
