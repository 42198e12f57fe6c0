// Memory-policy primitives: free old space beyond the reserve, the reserve
// itself, the low-space warning (lowSpaceRequest) and the start-up size
// factors saved in image headers.
#pragma once
#include "mman/mmTypes.h"

// Registry slot of the low-space semaphore, -1 until primitive 116 makes one.
extern int lowSpaceSemaphoreX;
// The service routine of lowSpaceRequest.
void lowSpaceResponse();

// Primitives 328 and 409.
oop reserveSpaceForData(oop receiver, oop bytesToReserve);
oop setOsReserve(oop receiver, oop bytesToReserve);
oop coreLeft(oop receiver);
oop oopsLeft(oop receiver);
oop setLowSpaceSignal(oop receiver, oop semaphore, oop minOops, oop minBytes);
oop setSizesAtStartup(oop receiver, oop sizeArray);
oop sizesAtStartup(oop receiver);
// Primitive 307: the default sizes in bytes as an Array of 7 SmallIntegers.
oop defaultSizesAtStartup(oop receiver);

// Registers 112, 115, 116, 305 and 306 (mmUsage registers 328 and 409).
void initResourcePrims();
