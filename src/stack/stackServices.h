// Services of the stack zone, frames, contexts and processes that the object
// memory and start-up call.  Until that subsystem is built these are
// placeholders: there are no stack pages, so no frame is live, every
// context is read from its own slots and stabilising always succeeds.
#pragma once
#include "mman/mmTypes.h"
#include <cstdio>

// Signals [semaphore] from engine code.
void asynchSignal(oop semaphore);
// A C string naming the class of [o] ("SmallInteger", "Character",
// "HybridContext", "<Bogus Oop>" for 0, "<Bogus Class>" when the class has
// no readable name); copied into a static buffer of at most 256 characters.
const char *className(oop o);
// Named field [byteOffset] / 4 of a context as the image sees it.
oop CLoadContextInstVar(oop context, q32 byteOffset);
// Instance variable [index] (0-based) of a context without reifying frames.
oop contextInstVarNoReify(oop obj, q32 index);
// Stores [value] into field [index] of a context; answers [value].
oop storeContextInstVar(oop context, oop value, q32 index);

// The shared debug stream, null until first use.
extern FILE *debugLog;
// Appends [string] and the stacks to "stack.txt".
void dumpAllToFileWithChars(int brief, int allProcs, const char *string);

void initContextPrimitives();
void initProcessPrims();
// Carves the stack zone out of the machine stack, then calls [continuation].
[[noreturn]] void initStacksOnStack(int pages, void (*continuation)());
[[noreturn]] void rebootSystem();
// Gives every frame a hybrid context; 1, or 0 when memory ran out.
int reifyAllStacks();
void resumeContext(oop context);
// Turns every frame into a heap context; false when memory ran out.
bool stabilizeAllStacks();
// Makes hybrid context [ctx] stable; nonzero on success, 0 when memory runs
// out and [canFail] is nonzero.
int stabilizeThisContext(oop ctx, int canFail);
// Number of calls (placeholder bookkeeping for tests).
extern q32 stabilizeThisContextCalls;
// Answer of the next stabilizeThisContext call (tests set 0 to see failure).
extern int stabilizeThisContextAnswer;
oop suspendTopContext();

// The frame pointer of the current stack page's top frame; 0 when no page
// is current.
q32 currentStackPageFp();

extern q32 stackCompactCount;
// Bounds of the stack zone (0 and 0 until it exists).
extern q32 startOfStackZone, endOfStackZone;
