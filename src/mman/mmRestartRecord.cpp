// The restart record: what the primitives that register objects with the
// engine keep for the next start of a saved image, and what that start
// finds of the saving run's.
#include "mman/mmRestartRecord.h"

#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"

namespace {

struct KindInfo {
  int primitive, arguments;
};
constexpr KindInfo kinds[] = {
#define KEPT(name, primitive, arguments) {primitive, arguments},
#include "mman/mmKeptRegistrations.def"
#undef KEPT
};
constexpr int keyLimit = keptNamedSemaphore + keptNamedVariables;

constexpr q32 markSlot = 0, clearingsHighSlot = 1, clearingsLowSlot = 2, firstEntrySlot = 3;
constexpr q32 entrySlots = 5, mostArguments = entrySlots - 2;
constexpr q32 firstEntries = 8;

// What slot 0 of a record holds: it says what the Array is, and by which
// list of kinds it was kept.
oop recordMark() { return oopFromInt(0x525200 + restartRecordVersion); }

// This run's record slot, -1 until start-up takes it.
int recordX = -1;
RestartKeeper keepers[4];

oop arrayClass() { return sysOop(arrayClassX); }

bool isRecord(oop r) {
  if (!oopIsObj(r) || objClass(r) != arrayClass() || objOopDataSlots(r) < firstEntrySlot) return false;
  return objSlot(r, markSlot) == recordMark() && (objOopDataSlots(r) - firstEntrySlot) % entrySlots == 0 &&
         oopIsInt(objSlot(r, clearingsHighSlot)) && oopIsInt(objSlot(r, clearingsLowSlot));
}

q32 entryCount(oop r) { return (objOopDataSlots(r) - firstEntrySlot) / entrySlots; }
q32 entryAt(q32 i) { return firstEntrySlot + i * entrySlots; }

oop newRecord(q32 entries) {
  oop r = allocVSObj(arrayClass(), firstEntrySlot + entries * entrySlots);
  if (r == nonOop) return nonOop;
  objStoreSlot(r, markSlot, recordMark());
  objStoreSlot(r, clearingsHighSlot, oopFromInt(0));
  objStoreSlot(r, clearingsLowSlot, oopFromInt(0));
  return r;
}

// What this run's record slot holds: nil before the first keep, nonOop
// when the slot is not this run's (a registry loaded since without a start
// that took one, as in a test) or holds something else.
oop recordSlot() {
  if (recordX < 0 || !sysOopSlotIsPrivate(recordX)) return nonOop;
  oop r = sysOop(recordX);
  return r == nilOop() || isRecord(r) ? r : nonOop;
}

// This run's record, made on first use; nonOop when it cannot be had.
oop currentRecord() {
  oop r = recordSlot();
  if (r != nilOop()) return r;
  r = newRecord(firstEntries);
  if (r != nonOop) registerSysOop(r, recordX);
  return r;
}

// The record with twice the entries, the kept ones copied; nonOop without room.
oop grownRecord(oop r) {
  oop grown = newRecord(2 * entryCount(r));
  if (grown == nonOop) return nonOop;
  for (q32 i = 1, n = objOopDataSlots(r); i < n; ++i) objStoreSlot(grown, i, objSlot(r, i));
  registerSysOop(grown, recordX);
  return grown;
}

// The first slot of [key]'s entry in [r], of the first free entry with
// [key] nil; 0 when there is none.
q32 entryOf(oop r, oop key) {
  for (q32 i = 0, n = entryCount(r); i < n; ++i)
    if (objSlot(r, entryAt(i)) == key) return entryAt(i);
  return 0;
}

}  // namespace

void keepRegistration(int key, oop receiver, std::initializer_list<oop> arguments) {
  if (key < 0 || key >= keyLimit || arguments.size() > mostArguments) return;
  oop r = currentRecord();
  if (r == nonOop) return;
  q32 at = entryOf(r, oopFromInt(key));
  if (at == 0) at = entryOf(r, nilOop());
  if (at == 0) {
    if ((r = grownRecord(r)) == nonOop) return;
    at = entryOf(r, nilOop());
  }
  // An Array is kept as a copy: what the program stores into its own
  // afterwards registers nothing.
  oop kept[mostArguments];
  q32 n = 0;
  for (oop a : arguments) {
    kept[n] = oopIsObj(a) && objClass(a) == arrayClass() ? createShallowCopyOf(a) : a;
    if (kept[n++] == nonOop) return;
  }
  objStoreSlot(r, at, oopFromInt(key));
  objStoreSlot(r, at + 1, receiver);
  for (q32 i = 0; i < mostArguments; ++i) objStoreSlot(r, at + 2 + i, i < n ? kept[i] : nilOop());
}

bool registrationKept(int key) {
  oop r = recordSlot();
  return r != nonOop && r != nilOop() && entryOf(r, oopFromInt(key)) != 0;
}

void addRestartKeeper(RestartKeeper keeper) {
  for (RestartKeeper &k : keepers) {
    if (k == keeper) return;
    if (!k) {
      k = keeper;
      return;
    }
  }
}

void keepForSnapshot() {
  for (RestartKeeper k : keepers)
    if (k) k();
  oop r = currentRecord();
  if (r == nonOop) return;
  objStoreSlot(r, clearingsHighSlot, oopFromInt(oopInt(immutabilityClearings >> 16)));
  objStoreSlot(r, clearingsLowSlot, oopFromInt(oopInt(immutabilityClearings & 0xFFFF)));
}

oop takeRestartRecord() {
  recordX = allocPrivateSysOopSlot();
  if (recordX < 0) return nilOop();
  // The saving run's record lies in the slot this start takes, as start-up
  // takes the same slots each time; a start that took others before it
  // (the GUI loaded at start or not) finds it in another.
  oop saved = loadedRunTimeSysOop(recordX);
  for (oopInt i = numGuaranteedIndices, n = sysOopRegistrySlots(); !isRecord(saved) && i < n; ++i)
    saved = loadedRunTimeSysOop(int(i));
  if (!isRecord(saved)) return nilOop();
  // No string hint of the saving run may take its String as unchanged.
  q32 high = q32(oopIntVal(objSlot(saved, clearingsHighSlot))), low = q32(oopIntVal(objSlot(saved, clearingsLowSlot)));
  immutabilityClearings = (high << 16 | (low & 0xFFFF)) + 1;
  return saved;
}

void forEachKeptRegistration(oop record, RegistrationAgain again) {
  if (!isRecord(record)) return;
  for (q32 i = 0, n = entryCount(record); i < n; ++i) {
    q32 at = entryAt(i);
    oop key = objSlot(record, at);
    if (!oopIsInt(key) || oopIntVal(key) < 0 || oopIntVal(key) >= keyLimit) continue;
    const KindInfo &kind = kinds[oopIntVal(key) < keptNamedSemaphore ? oopIntVal(key) : keptNamedSemaphore];
    oop arguments[mostArguments];
    for (int a = 0; a < kind.arguments; ++a) arguments[a] = objSlot(record, at + 2 + q32(a));
    again(kind.primitive, objSlot(record, at + 1), arguments, kind.arguments);
  }
}
