// The debug stream, the stack dumps and the class-name helper of the
// printers.  Until stacks exist a dump writes nothing.
#pragma once
#include "mman/mmTypes.h"

#include <cstdio>

// A C string naming the class of [o] ("SmallInteger", "Character",
// "HybridContext", "<Bogus Oop>" for 0, "<Bogus Class>" when the class has
// no readable name); copied into a static buffer of at most 256 characters.
const char *className(oop o);

// The shared debug stream, null until first use.
extern FILE *debugLog;
// Appends [string] and the stacks to "stack.txt".
void dumpAllToFileWithChars(int brief, int allProcs, const char *string);
