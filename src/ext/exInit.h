// The start-up sequence: from the start event to the first native code of
// the image.  Orders the work of every subsystem: clock, option flags, image
// header, herald, loading of object memory, primitive registration, and the
// stack zone.  Runs once per process on the main thread.
#pragma once
#include "mman/mmTypes.h"

// The whole start; never returns.
[[noreturn]] void startSupervisor();
// Shows the herald when showHerald is set.
void startHerald();
// Loads and starts the system; never returns.
[[noreturn]] void startKernel();
// Records the machine stack for re-entry and resumes the image; never returns.
void launchSystem();
// Registration steps of the start.
void initMmPrims();
// Every primitive the start registers (the translated ones come later, over
// these); tests register the same.
void registerStartupPrimitives();
void initExternPrimitives();
void registerKnownIndices();
// The setter of "IEEEFloatingPointPrimitives".
struct registeredNamedObject;
oop toggleIEEE(oop object, registeredNamedObject *entry);

