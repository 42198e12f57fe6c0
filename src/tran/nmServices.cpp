// Placeholders of the native-method services that are not built yet.
#include "tran/nmServices.h"
#include "tran/nmZone.h"

bool allowLinking = true;
bool relocatingNMethods = false;

void compactNMethods() {}
void compactAllNMethods() {}
void invalidateNMethods() {}
q32 nMethodUnlink(nMethod *nm) {
  nmAddStatus(nm, nmStatusUnlinked);
  nmSetMarkField(nm, 0);
  return nm->link;
}
void initSendTypeTable() {}
q32 SendTable[sendTableSize];
void flushPICEntriesForSelector(oop) {}
void flushCachedMNUMethodEntriesForMethod(oop) {}
void printNPIC(nMethod *, void *) {}
void initNMethodPrims() {}
// Placeholder: nothing follows the new references of native code yet.
void nmUpdateNewRefs() {}
