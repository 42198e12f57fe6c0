// The start-up sequence: from the start event to the first native code of
// the image.  Orders the work of every subsystem: clock, option flags, image
// header, herald, loading of object memory, primitive registration, and the
// stack zone.  Runs once per process on the main thread.
#pragma once
#include "mman/mmTypes.h"

// The whole start; never returns.
[[noreturn]] void startSupervisor();
// Opens [filename] and reads its header.  [report] is false for -v, which
// wants no reports.  Answers true when the header was accepted.
bool loadImageHeader(const char *filename, bool report);
// Shows the herald when showHerald is set.
void startHerald();
// Loads and starts the system; never returns.
[[noreturn]] void startKernel();
// Places the spaces and reads the body; answers the zone initialisation's
// result.  Failures are fatal reports.
int initMmBefore();
// Byte order, relocation, registry, remembered tables, finalization queue,
// headroom and load policy; closes the image file.  Failures are fatal.
void initMmAfter();
// The two halves without the fatal reports: each answers false with the
// failure recorded in loadFailure (tests and fuzzing load this way).
bool loadObjectMemoryBody();
bool bindObjectMemory();
// Registration steps of the start.
void initMmPrims();
void initSuper();
void initExternPrimitives();
void registerKnownIndices();
// The setter of "IEEEFloatingPointPrimitives".
struct registeredNamedObject;
oop toggleIEEE(oop object, registeredNamedObject *entry);

// The engine's identification bytes (vm_id3 is the flavour's, with the C API).
extern q8 vm_id0, vm_id1, vm_id2;
