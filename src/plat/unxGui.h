// The hooks a loaded GUI library replaces, and the reservation or loading of
// the GUI primitives.  Without a GUI every hook does nothing.
#pragma once

// Hook variables that bracket long computations; the defaults do nothing.
extern void (*pdStartLongComp)(int milliseconds);
extern void (*pdFinishLongComp)();
// Window-termination and herald hooks; the defaults do nothing.
extern void (*pdTerminateWindow)();
extern void (*pdHeraldScreen)(const char *herald);

void reserveOrLoadGUIPrimitives();
