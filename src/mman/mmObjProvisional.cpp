// Weak placeholders for services whose owners have declared but not yet
// defined them; the owners' definitions replace them when linked in.
#include "mman/mmObjProvisional.h"
#include "stack/primCall.h"

[[gnu::weak]] void updateOopFunc(oop *) {}
[[gnu::weak]] void updatePermDataPtrFunc(oop) {}
[[gnu::weak]] bool newSpaceOk(bool) { return true; }
[[gnu::weak]] bool newSpaceObjOk(oop) { return true; }
// Declared in mmOldSpace.h and registered as primitives before their owner
// defines them; the fast flavour's full link needs a definition.
[[gnu::weak]] oop reserveSpaceForData(oop, oop) {
  return failPrimitive(primErrorEntry(primErrUnsupported), 1, __FILE__, __LINE__);
}
[[gnu::weak]] oop setOsReserve(oop, oop) {
  return failPrimitive(primErrorEntry(primErrUnsupported), 1, __FILE__, __LINE__);
}
