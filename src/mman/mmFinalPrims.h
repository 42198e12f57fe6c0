// The finalization and weakness primitives, and the signal of the
// finalization semaphore that ends a collection.
#pragma once
#include "mman/mmTypes.h"

// After a collection: signals the finalization semaphore when the queue
// holds an entry or lost some, and a semaphore is installed.
void signalFinalizationSemaphoreIfRequired();
// Primitives 300, 301 and 465 to 469.
oop installFinalizationSemaphore(oop receiver, oop semaphore);
oop fetchFromFinalizationQueue(oop receiver);
oop isWeak(oop receiver);
oop isActiveEphemeron(oop receiver);
oop makeWeak(oop receiver, oop flag);
oop makeEphemeron(oop receiver, oop flag);
oop growFinalizationQueueTo(oop receiver, oop slotCount);

// Registers the finalization, weakness and ephemeron primitives.
void initFinalizationPrims();
