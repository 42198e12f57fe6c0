// The representation's globals, the identity hash generator and the store
// check's overflow report.
#include "mman/mmObj.h"

#include "ext/exError.h"
#include "mman/mmAlloc.h"

#include <algorithm>
#include <cstdlib>

q32 oldNewSpaceBoundary = 0;
q32 oldPermSpaceBoundary = 0;
q32 lastHash = 0;
q32 immutabilityClearings = 0;

// 10125 is odd, so the generator visits every nonzero 14-bit value.
constexpr q32 hashIncrement = 10125;

oop classOfTagOutOfRange(oop tag) {
  oopInt n = oopIntVal(tag);
  if (n < 0 || n >= sysOopRegistrySlots()) return nilOop();
  return sysOop(n);
}

q32 getObjHash(oop o) {
  q32 h = objHash(o);
  if (h != 0) return h;
  h = (lastHash + hashIncrement) & hashMask;
  if (h == 0) h = (h + hashIncrement) & hashMask;
  lastHash = h;
  objSetHash(o, h);
  return h;
}

// During an overflow rescan the class may itself carry the needs-scanning
// flag in its body pointer, so its format is read with the flag cleared.
q32 firstWeakSlot(oop o) {
  oop cls = objClass(o);
  bool flagged = oopIsObj(cls) && objNeedsScanning(cls);
  if (flagged) oteOf(cls)->ptr &= ~needsScanningBit;
  q32 fixed = classFixedFields(cls);
  if (flagged) oteOf(cls)->ptr |= needsScanningBit;
  return std::min(fixed, objOopDataSlots(o));
}

void storeCheckOverflow(const char *file, int line) {
  doReportError(nullptr, 0x4408, file, line);
  abort();
}

void chStOldObjInNonNew(oop target, q32, oop ooop) {
  if (!tryStoreCheckOldValue(target, ooop)) storeCheckOverflow(__FILE__, __LINE__);
}

// ---- Lent immutability ---------------------------------------------------------------

namespace {

// The registry slot of the loan's WeakArray: the lent object, its hint.
int loanX = -1;
enum LoanSlot : q32 { loanObject, loanHint, loanSlots };

oop loanRecord() { return loanX < 0 ? nilOop() : sysOop(loanX); }

oop lentObject() {
  oop r = loanRecord();
  return r == nilOop() ? nilOop() : objSlot(r, loanObject);
}

}  // namespace

// A lent object that died leaves the tombstone, or nil, which are never lent.
bool objIsLent(oop o) {
  return loanX >= 0 && o != nilOop() && o != sysOop(weakRefTombstoneOopX) && lentObject() == o;
}

bool objEndLoanOf(oop o) {
  if (!objIsLent(o)) return false;
  objClearMiscBits(o, isImmutableBit);
  immutabilityClearings++;
  oop r = loanRecord();
  objStoreSlot(r, loanObject, nilOop());
  objStoreSlot(r, loanHint, nilOop());
  return true;
}

bool objPrepareLoans() {
  if (loanX >= 0) return true;
  oop r = allocVSObj(sysOop(weakArrayClassX), loanSlots);
  if (r == nonOop) return false;
  loanX = registerNewPrivateSysOop(r);
  return loanX >= 0;
}

bool objLend(oop o, oop hint) {
  // Immobile bytes may be held by C (a call by reference, a threaded call's
  // string), which writes into them without asking for the bit.
  if (objDataImmobile(o) || !objPrepareLoans()) return false;
  vmAssert(!objIsFrozen(o));
  objEndLoanOf(lentObject());
  oop r = loanRecord();
  objStoreSlot(r, loanObject, o);
  objStoreSlot(r, loanHint, hint);
  objSetMiscBits(o, isImmutableBit);
  return true;
}

oop objLendingHint(oop o) { return objIsLent(o) ? objSlot(loanRecord(), loanHint) : nilOop(); }

void objEndLoans() {
  if (loanX >= 0) objEndLoanOf(lentObject());
}

void objForgetLoans() { loanX = -1; }
