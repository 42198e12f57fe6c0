// The I/O semaphore table: the Semaphore to signal once when a descriptor is
// ready in a direction.  Creating it connects it to the platform layer's
// readiness hooks (plat/unxIO.h).
#pragma once
#include "mman/mmTypes.h"

// Creates a new semaphore table in a new registry slot (primitive 699) and
// sets the readiness hooks; answers 0 or error-table entry 1.
oop initIOSemMachinery();
// Registers [sem] to be signalled once when [fd] is ready in direction
// [rw]; answers 0, entry 24 before initIOSemMachinery, entry 1 when a page
// of the table cannot be allocated.
oop setIOsem(int fd, int rw, oop sem);
void clearIOsem(int fd, int rw);
// Forgets the registration and signals the semaphore that was registered.
void signalIOsem(int fd, int rw);
// The semaphore registered for [fd] and [rw], or nil (tests, checks).
oop ioSemaphoreAt(int fd, int rw);
// Forgets the semaphore table (when the descriptor tables are sized anew).
void forgetIOSemTable();
