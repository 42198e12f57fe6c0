// The Float and Double primitives, registered as two groups.
#pragma once

// Registers primitives 40-54 and 590-593, 600-606, 609.
void initFloatPrims();
// Registers primitives 560-585 and 587-589.
void initDoublePrims();
