// The native-method side's services that span the zone, the send tables
// and the PICs: invalidating call sites and caches after frees, the send
// table of unlinked-send glue, and following new-space references after a
// scavenge.
#include "tran/nmServices.h"

#include "stack/flavour.h"
#include "tran/nmLookup.h"
#include "tran/nmPIC.h"
#include "tran/nmQueries.h"
#include "tran/nmSend.h"
#include "tran/nmZone.h"

bool allowLinking = true;
q32 SendTable[sendTableSize];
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
  freeAllPICs();
  forEachTabledNMethod(nmInvalidateLinks);
  nMethodSelectFromList(listNMethod);
}

void invalidatePostFreeNMethods() {
  invalidatePostFreePICs(nPICAnyTargetFree);
  nmForEachPIC([](nMethod *curr) { vmAssert(allPICTargetsValid(curr)); });
  forEachTabledNMethod(nmInvalidateLinksToFree);
  nmEmptyCacheEntriesOfFreed();
  nMethodSelectFromList(listNMethod);
}

// After a scavenge.
void nmUpdateNewRefs(bool (*follow)(oop *ref)) {
  vmAssert(nMethodListOK());
  if (nmUpdateNewLiterals(follow)) invalidatePostFreeNMethods();
  nmUpdateNewRefsFromMCache(follow);
}
