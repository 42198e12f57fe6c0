// The primitive utilities every subsystem uses (strings handed to C through
// the platform code table, strings made from C bytes, class membership,
// fixed-space promotion, failure objects), the link registry of named C
// symbols, and the machinery behind the endings of user primitives.  The C
// API itself is declared in prim/prCApi.h.
#pragma once
#include "mman/mmTypes.h"
#include "prim/prCApi.h"

#include <csetjmp>
#include <cstdint>

// ---- Failure objects ---------------------------------------------------------------
// A shallow copy of the pointer object [error] whose first field holds
// [parameter]; [error] itself when it is an immediate or not a pointer
// object, when [parameter] is 0 or when no copy can be made.
oop cloneErrorWith(oop error, oop parameter);
// The failure object of a call-out from its three error words (type, code,
// pc).  A type word naming an entry beyond the error-code table means entry
// 0 with the word as parameter.
oop cloneCallCError(const int32_t errorCodes[3]);

// ---- Strings for C ------------------------------------------------------------------
// The first [count] characters of a string translated into the platform's
// bytes at [cString] (no terminator); null when [string] is no string, is
// shorter, or holds a character the code table cannot convert.
char *copySubStringToC(oop string, char *cString, q32 count);
// The whole string translated, with a NUL after it, into a buffer of at
// least [maxLen] + 1 bytes; null when it has more than [maxLen] characters
// or copySubStringToC refuses it.
char *copyToCString(oop string, char *cString, q32 maxLen);
// A translated, NUL-terminated copy in the body of a new ByteArray, valid
// until the scavenger next runs; null when it cannot be made.
char *tempCString(oop string);
// Whether the string's own body may be handed to C unchanged.
bool isValidPlatformString(oop string);
// A new instance of the platform string class holding [length] bytes
// unchanged; 0 when [bytes] is null or it cannot be allocated.
oop STStringWithSize(const char *bytes, q32 length);
// Makes [prefStringClass] the platform string class and [codes] the
// character codes of the platform bytes 0..255, copying them into
// [systemTable] when given; false (nothing changed) when the class's basic
// access is neither ByteString's nor ByteArray's.
bool setStringEncoding(oop prefStringClass, const q16 *codes, q16 *systemTable);
// Back to what the engine starts with: ByteString and Latin-1, the
// registry slot of an earlier platform string class forgotten (for a
// registry built afresh in the same process).
void resetStringEncoding();

// ---- Classes ------------------------------------------------------------------------
// Whether [object]'s class is [cls] or inherits from it (a nil [cls]
// matches every object).
bool isKindOf(oop object, oop cls);
// Whether [cls] is one of the given classes or inherits from one (nil
// never matches).
bool inheritsFrom1(oop cls, oop c1);
bool inheritsFrom2(oop cls, oop c1, oop c2);
bool inheritsFrom3(oop cls, oop c1, oop c2, oop c3);
bool inheritsFrom4(oop cls, oop c1, oop c2, oop c3, oop c4);

// ---- The link registry -----------------------------------------------------------------
// The address registered under [name], or null (the first registration wins).
inline void *UPLookupSymbol(const char *name) { return UPHandleForSymbol(name); }

// ---- Start-up --------------------------------------------------------------------------
// The C API families (and, in the relocatable build, the user's UPinstall).
void initUserPrimitives();
// Enters the host's own functions the image links to by name ("chdir") into
// the link registry.
void UPInitInternalLinkRegistry();
// Fills the link registry (zlib, the host, the user's symbols) and
// registers primitive 333.
void initLinkRegistryPrimitives();
// Set by the program's glue file: the user's UPinstall in the relocatable
// build, nothing in the engine program.
void installUserCode();

// ---- Ending user primitives --------------------------------------------------------------
// A user primitive's ending (UPReturn, a failure) never returns to it.  One
// the glue entered from native code has no landing of its own: its ending
// re-enters native code from the current page, through the landing the
// processor run set up once for its level.  One called from C (a call-out,
// a BitBlt primitive, a test) runs inside runUserPrimitive, whose landing
// its ending long-jumps back to.
struct UPLanding {
  sigjmp_buf jump;
  UPLanding *outer;
  bool native;  // no jump: the ending re-enters native code
};
extern UPLanding *upLanding;
extern oop upLandingAnswer;

// Fails the running user primitive, or the module function a call-out
// runs, with [failure] (a refusal's text, an error entry), as UPFailPrimitive
// fails it with a code.
[[noreturn]] void failUserPrimitiveWith(oop failure);

// Runs [body] (answering an oop) as a user primitive: answers what it
// answers, or what its UPReturn gave (nonOop after a failure, which is
// recorded as failPrimitive records it).
template <class Body> oop runUserPrimitive(Body body) {
  UPLanding landing;
  landing.outer = upLanding;
  landing.native = false;
  upLanding = &landing;
  if (sigsetjmp(landing.jump, 0) == 0) {
    oop answer = body();
    upLanding = landing.outer;
    return answer;
  }
  upLanding = landing.outer;
  return upLandingAnswer;
}

// Runs [body] as a user primitive that native code called through the glue;
// its ending goes on in native code, so this never returns.
template <class Body> [[noreturn]] void runNativeUserPrimitive(Body body) {
  UPLanding landing;
  landing.outer = upLanding;
  landing.native = true;
  upLanding = &landing;
  body();
  __builtin_unreachable();
}
