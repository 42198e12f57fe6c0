// The hooks a loaded GUI library replaces, and the reservation or loading of
// the GUI primitives.  Without a GUI every hook does nothing.
#pragma once
#include "mman/mmTypes.h"

// Hook variables that bracket long computations; the defaults do nothing.
extern void (*pdStartLongComp)(int milliseconds);
extern void (*pdFinishLongComp)();
// Window-termination and herald hooks; the defaults do nothing.
extern void (*pdTerminateWindow)();
extern void (*pdHeraldScreen)(const char *herald);

// The input synchronisation (request 0) and the scheduler's idle wait; a GUI
// replaces them with its own, which call the defaults signal_userfds and
// waitForIO.
extern void (*pdSynchronizeInput)();
extern void (*pdBlockUntilEvent)();
// The platform string encoding: the name and, or null for the identity,
// 256 character codes.  The default answers "ISO8859L1" and null.
extern void (*pdStringEncoding)(const char **name, const q16 **map);

void reserveOrLoadGUIPrimitives();
