// Placeholders of the native-method services that are not built yet.
#include "tran/nmServices.h"
#include "tran/nmZone.h"
#include "stack/flavour.h"
#include "tran/nmLookup.h"
#include "tran/nmQueries.h"
#include "tran/nmSend.h"

bool allowLinking = true;
bool relocatingNMethods = false;

void compactNMethods() {}
void compactAllNMethods() {}
void invalidateNMethods() {}
q32 SendTable[sendTableSize];
void flushPICEntriesForSelector(oop) {}
void flushCachedMNUMethodEntriesForMethod(oop) {}
void printNPIC(nMethod *, void *) {}
void initNMethodPrims() {}
// After a scavenge.  Until inline caches exist the links to freed native
// methods are only those of native methods' own sites.
void nmUpdateNewRefs() {
  vmAssert(nMethodListOK());
  if (nmUpdateNewLiterals())
    nmForEachBlock([](nMethod *nm) {
      if (!nmIsFree(nm) && !nmHasStatus(nm, nmStatusPIC)) nmInvalidateLinksToFree(nm);
    });
  nmUpdateNewRefsFromMCache();
}
