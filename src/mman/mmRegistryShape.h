// The shape of what the fixed registry slots hold, checked once at load.
// Everything after the load reads slots 0-39 without tests (the classes it
// instantiates, the formats it reads, the selectors whose bytes it reads,
// the scheduler it walks), so a damaged image must be refused before that:
// a class whose entry lost its pointer flag would otherwise have its raw
// bytes read as oops.
#pragma once

// Answers true when every fixed slot holds what the engine reads there:
// classes are pointer objects of at least three slots with a SmallInteger
// format of their kind (Array indexable pointers, WeakArray weak, the string
// and integer classes indexable bytes, ...) and a class that is itself
// class-shaped; selectors are byte objects; the scheduler a pointer object
// of at least two slots.  Slots 18, 35, 36, 38 and 39 may hold nil.
// Runs after relocation and the registry's binding, while the relocation's
// entry map still tells loaded entries.
bool sysOopRegistryShapeOk();
