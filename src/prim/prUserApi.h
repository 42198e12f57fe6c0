// Services of the user-primitive C API and its support that the object
// memory and start-up use: error copies with a parameter, string
// conversion, class membership, the link registry and the engine's
// identification text.
#pragma once
#include "mman/mmTypes.h"

// A shallow copy of the pointer object [error] whose first field holds
// [parameter]; [error] itself when it is not a pointer object, when
// [parameter] is 0 or when no copy can be made.
oop cloneErrorWith(oop error, oop parameter);
// Copies a string object (any object without pointers) into [buffer] as a
// NUL-terminated text of at most [maxLen] characters; false for an
// immediate, a pointer object or a longer string.
bool copyToCString(oop string, char *buffer, q32 maxLen);
// Whether [object]'s class is [cls] or inherits from it.
bool isKindOf(oop object, oop cls);
// A new ByteString holding [bytes]; 0 when it cannot be allocated.
oop STStringWithSize(const char *bytes, q32 length);
// Enters a C symbol into the link registry.
void UPRegisterSymbolAndHandle(const char *name, void *address);
// The address registered under [name], or null.
void *UPLookupSymbol(const char *name);

// Initialises the qv and UP APIs and the threaded call-out interface; a
// placeholder until they are built.
void initUserPrimitives();
void initLinkRegistryPrimitives();
void initMessagePrimitives();

// The engine's identification text (two lines).
extern const char *versionString;
