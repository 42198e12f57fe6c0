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
// headroom and load policy; closes the image file.
void initMmAfter();
// Registration steps of the start.
void initMmPrims();
void initSuper();
void initExternPrimitives();
void registerKnownIndices();

// The engine's identification bytes, saved in image headers.
extern q8 vm_id0, vm_id1, vm_id2;
q8 vmId3();
