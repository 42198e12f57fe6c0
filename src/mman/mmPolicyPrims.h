// Memory-policy primitives: free old space beyond the reserve, the low-space
// warning (lowSpaceRequest) and the start-up size factors saved in image headers.
#pragma once
#include "mman/mmTypes.h"

// Bytes of free old space (plus the reserve) below which the allocator posts
// lowSpaceRequest; 0 when disarmed.
extern q32 lowSpaceLimit;
// Registry slot of the low-space semaphore, -1 until primitive 116 makes one.
extern int lowSpaceSemaphoreX;

memUIndex slotsFreeInOldSpaceMinusReserve();
memUIndex otEntriesInOldSpaceMinusReserve();
// The service routine of lowSpaceRequest.
void lowSpaceResponse();

oop coreLeft(oop receiver);
oop oopsLeft(oop receiver);
oop setLowSpaceSignal(oop receiver, oop semaphore, oop minOops, oop minBytes);
oop setSizesAtStartup(oop receiver, oop sizeArray);
oop sizesAtStartup(oop receiver);

// Registers 112, 115, 116, 305 and 306.
void initResourcePrims();
