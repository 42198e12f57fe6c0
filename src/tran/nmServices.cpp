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
q32 SendTable[sendTableSize];
void flushPICEntriesForSelector(oop) {}
void flushCachedMNUMethodEntriesForMethod(oop) {}
void printNPIC(nMethod *, void *) {}
void initNMethodPrims() {}
static nMethod *listNMethod(nMethod *nm) { return nmIsFree(nm) ? nullptr : nm; }

// Every native method (not inline cache) of the six vToN tables.
template <class Visit> static void forEachTabledNMethod(Visit visit) {
  for (int t = 0; t < numVToNTables; ++t) {
    if (t == nPICtableX) continue;
    vToNTable &table = allVToNTables[t];
    if (table.table == nullptr) continue;
    for (q32 b = 0; b <= table.mask; ++b)
      for (q32 e = table.table[b]; e; e = nmAt(e)->link) visit(nmAt(e));
  }
}

void invalidateNMethods() {
  vToNTable *pics = nPICtable();
  for (q32 b = 0; pics->table && b <= pics->mask; ++b) {
    for (q32 e = pics->table[b]; e;) {
      nMethod *pic = nmAt(e);
      e = pic->link;
      nMethodDealloc(pic);
    }
    pics->table[b] = 0;
  }
  forEachTabledNMethod(nmInvalidateLinks);
  nMethodSelectFromList(listNMethod);
}

// Inline caches are not built yet, so only native methods' own sites can
// call a freed block.
void invalidatePostFreeNMethods() {
  forEachTabledNMethod(nmInvalidateLinksToFree);
  nMethodSelectFromList(listNMethod);
}

// After a scavenge.
void nmUpdateNewRefs() {
  vmAssert(nMethodListOK());
  if (nmUpdateNewLiterals()) invalidatePostFreeNMethods();
  nmUpdateNewRefsFromMCache();
}
