// The native-method primitives and the listing of a native method.
#pragma once
#include "mman/mmTypes.h"

struct nMethod;

// Registration of the native-method primitives (89, 522, 526, 537, 1003-1005).
void initNMethodPrims();
// Writes the listing of [nm] (with [pcMap], its bytecode-to-native map) into
// a new String stored through [object], or, with [object] null, into a
// malloc'ed C string stored through [text]; answers 0 or an error-table
// entry (1 or 2 without memory, 9 when no file can hold the listing).
int decompileNMethod(nMethod *nm, const q32 *pcMap, oop *object, char **text);
