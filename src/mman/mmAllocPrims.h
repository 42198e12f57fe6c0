// The instance-creation primitives.
#pragma once

// Registers primitives 70, 71, 460, 532, 1040, 1041, 1044, 1045, 1046.
void initAllocationPrims();
