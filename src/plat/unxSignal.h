// Signal handling on Unix: critical sections that hold off the handled
// signals, and the registration of the signal primitives.
#pragma once

// Blocks the handled signals on this thread from the outermost begin to the
// matching end (nesting counted).
void pdBeginCritical();
void pdEndCritical();
// Nesting depth of critical sections (0 outside).
int pdCriticalDepth();

// Registers the signal primitives.
void initSignalPrimitives();
