// The one orderly exit of a running system, and the exit and debugger
// primitives the image calls.
#pragma once

// Dumps the stacks when -xq or -Xq asked for it, stops the interval timer,
// closes the windows and ends the process with [status] (the system keeps
// its low 8 bits).  An exit asked for while one is already under way (a
// fatal report from the dump, say) goes straight to the process exit.
[[noreturn]] void vmExit(int status);

// Registers primitives 113, 114, 117 and 118.
void initLeavePrimitives();
