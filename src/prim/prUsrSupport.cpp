// The user-primitive glue of the relocatable build: start-up calls the
// user's UPinstall, which registers the user's primitives and answers a
// title.  The linking program also supplies UPInitLinkRegistry,
// versionString and main.
#include "prim/prCApi.h"
#include "prim/prUserApi.h"

char *UPtitle;

void installUserCode() { UPtitle = UPinstall(); }
