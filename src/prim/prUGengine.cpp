// What the engine program supplies itself and the relocatable build leaves
// to the program that links it: the identification text, the user's
// registry entries (none) and the user's primitives (none).
#include "mman/mmTypes.h"
#include "prim/prCApi.h"
#include "prim/prUserApi.h"

extern "C" {

// The herald's feature list names what the flavour was built with: the
// normal flavour's debugging aids and checks, the assertion flavour's
// checks, and neither in the fast one.
const char *versionString = flavourFast     ? "Tessaray(R) 7.6 Feb 28 2008\n[ thapi ephemerons immutability ]"
                            : flavourAssert ? "Tessaray(R) 7.6 Feb 28 2008\n[ thapi ephemerons immutability assert ]"
                                            : "Tessaray(R) 7.6 Feb 28 2008\n[ thapi ephemerons immutability debug assert ]";

char *UPtitle;

void UPInitLinkRegistry(void) {}

}  // extern "C"

void installUserCode() {}
