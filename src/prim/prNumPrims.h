// The numeric primitives: SmallInteger, LargeInteger, Float and Double
// arithmetic, and the switch that lets Float and Double operations answer
// infinities and NaNs.
#pragma once

// Infinities and NaNs are acceptable results of Float and Double operations.
extern bool IEEEInfNaN;

// Registers the SmallInteger primitives 1-18.
void initArithmeticPrims();
// Registers the Float, Double, LargeInteger and SmallInteger primitives,
// then the user-primitive API, the link registry and the hash primitives.
void initPrimitives();
