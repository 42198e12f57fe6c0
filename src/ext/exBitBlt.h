// BitBlt: the bit-block transfer primitives and the module that exports the
// copy engine to user primitives.
#pragma once

// Registers the BitBlt primitives with the primitive table.
void initBitBltPrimitives();
