// The exit and debugger primitives the image calls; they leave through
// vmExit (stack/fatal).
#pragma once

// Registers primitives 113, 114, 117 and 118.
void initLeavePrimitives();
