// The Smalltalk side of signals: the 11 named signal records, the delivery
// of the received signals to their semaphores (the server of request 5) and
// the child-status semaphore of primitive 310 (the server of request 3).
#pragma once
#include "mman/mmTypes.h"

struct registeredNamedObject;

// Adds the 11 named signal records ("SIGCHLD" .. "SIGUSR2") to the table of
// named engine variables, contiguously.
void initSignalRegistration();
// The setter of the 11 signal records: nil or a Semaphore (else entry 5);
// installs the handler (entry 12 when registerSignal refuses).
oop regSignalSem(oop value, registeredNamedObject *record);

// Server of request 5: signals, once each, the semaphores registered for
// the signals received since the last call; queues the quit event of a
// SIGTERM when acceptQuitEvents is set.
void SIGNALSemaphoreResponse();
// Signals the registered semaphores of the signals in [signalledSet] (bit
// n-1 for signal n).  A terminating one (TERM, INT, HUP, QUIT) with no
// semaphore (nor, for TERM, a quit event asked for) then ends the engine
// with 128 + the signal.
void signalSIGNALSemaphores(q32 signalledSet);
// Server of request 3: signals the child-status semaphore when one is set.
void signalChildStatusSemaphore();
// Registry slot of the child-status semaphore (-1 until primitive 310).
extern int cdSemX;

// Registers primitive 310 (the child-status semaphore) and installs the
// servers of requests 3 and 5.
void initSignalPrimitives();
