// The exit and debugger primitives the image calls; they leave through
// vmExit (stack/fatal).
#pragma once

// Registers primitives 113, 114, 117 and 118, and the error report's 119
// (its last resort: one line on descriptor 2 and status 1), 1716 (a
// report begins; too many nested reports end the same way), 1717 (it
// ended) and 1718 (the text of a report that finds no accessor, written on
// descriptor 2 by the engine itself).
void initLeavePrimitives();
