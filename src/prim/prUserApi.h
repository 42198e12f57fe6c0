// Services of the user-primitive C API and its support that the object
// memory and start-up use: error copies with a parameter, string
// conversion, class membership, the link registry and the engine's
// identification text.
#pragma once
#include "mman/mmTypes.h"

#include <csetjmp>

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
// Makes [prefStringClass] the platform string class and the 256 [codes] the
// engine's character map, copying them into [systemTable] when it is not
// null; 0 when the class is refused.  Until the platform string class is
// built every class is refused.
int setStringEncoding(oop prefStringClass, const q16 *codes, q16 *systemTable);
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

struct UPLanding {
  sigjmp_buf jump;
  UPLanding *outer;
};
extern UPLanding *upLanding;
extern oop upLandingAnswer;

// The primitive answers [returnValue] (null: nil while uncommitted and no
// request is pending, else a failure with entry 0).
[[noreturn]] void UPReturn(oop returnValue);
// The primitive fails with the SmallInteger [errorValue].
[[noreturn]] void UPFailPrimitive(int errorValue);
// The primitive fails with entry 0 of the error-code table carrying the
// SmallInteger [line].
[[noreturn]] void UPFailPrimitiveAtLine(int line);

// Runs [body] (answering an oop) as a user primitive: answers what it
// answers, or what its UPReturn gave (nonOop after a failure, which is
// recorded as failPrimitive records it).
template <class Body> oop runUserPrimitive(Body body) {
  UPLanding landing;
  landing.outer = upLanding;
  upLanding = &landing;
  if (sigsetjmp(landing.jump, 0) == 0) {
    oop answer = body();
    upLanding = landing.outer;
    return answer;
  }
  upLanding = landing.outer;
  return upLandingAnswer;
}
