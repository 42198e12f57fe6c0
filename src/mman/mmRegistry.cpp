// The registry's slot allocation, growth, shrinking and re-caching.  Every
// store into the registry goes through the store check, since the registry
// lies outside new space.
#include "mman/mmRegistry.h"

#include "ext/exError.h"
#include "mman/mmCompact.h"
#include "mman/mmLoad.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldGrow.h"
#include "mman/mmTrusted.h"
#include "stack/flavour.h"

#include <algorithm>
#include <vector>

oop sysOopRegistryOop = 0;
q32 sysOopRegistry = 0;
oop immediateTable[3];
oopInt prevFirstFreeSlotX = numGuaranteedIndices;
int temp1RegisteredOopX = -1;
int temp2RegisteredOopX = -1;
int timerSemaphoreX = -1;
int inputSemaphoreX = -1;
oopInt scavengeSemaphoreX = -1;
int externalMessageClassX = -1;

oopInt firstFreeSlotX = numGuaranteedIndices;
constexpr memUIndex registryGrowthSlots = 25;
// What the loaded image held in its run-time slots, read by start-up.
static std::vector<oop> loadedRunTimeSlots;
// The private slots of this start, in the order they were taken.
static std::vector<int> privateSlots;

oopInt sysOopRegistrySlots() { return oopInt(objOopDataSlots(sysOopRegistryOop)); }

// The body address alone: all that may be read of a registry that has not
// yet grown to its fixed slots.
static void cacheRegistryBody() { sysOopRegistry = objDataPtr(sysOopRegistryOop); }

static void cacheRegistry() {
  cacheRegistryBody();
  immediateTable[2] = sysOop(smallIntegerClassX);
  immediateTable[0] = sysOop(characterClassX);
}

static bool growSysOopRegistry(memUIndex newSlotsNeeded) {
  memUIndex most = newSlotsNeeded > registryGrowthSlots ? newSlotsNeeded : registryGrowthSlots;
  oopInt before = sysOopRegistrySlots();
  if (growOldObject(sysOopRegistryOop, most, newSlotsNeeded) == 0) return false;
  cacheRegistry();
  // The added slots must hold nil whoever filled them.
  oop nil = nilOop();
  for (oopInt i = before, n = sysOopRegistrySlots(); i < n; ++i) objSetSlotNoCheck(sysOopRegistryOop, q32(i), nil);
  return true;
}

static void storeIntoSlot(int slotIndex, oop value) {
  objStoreSlot(sysOopRegistryOop, q32(slotIndex), value);
  if (slotIndex == externalMessageClassX) trustedKindsForget();  // its instances are messages from C
}

// The image's registry must be a pointer object outside new space whose
// body lies in a space (not a tagged body).
static bool registryShapeOk(oop reg) {
  return oopIsObj(reg) && !objIsNew(reg) && objHasPtrs(reg) && !objDataInTaggedSpace(reg) &&
         objDataSize(reg) >= 4 && objDataPtr(reg) != 0;  // slot 0, nil, must exist
}

bool initSysOopRegistry() {
  if (!registryShapeOk(sysOopRegistryOop))
    return loadFailed("The well-known-oop registry is not a pointer object", zemErrorStatus | 0x400);
  // Growing fills the new slots with nil, read through the body address; the
  // immediates' classes (slots 7 and 8) exist only once it has grown.
  cacheRegistryBody();
  trustedKindsForget();  // a heap of its own, whose classes stand where others stood
  oopInt slots = sysOopRegistrySlots();
  if (slots < numGuaranteedIndices && !growSysOopRegistry(memUIndex(numGuaranteedIndices - slots)))
    return loadFailed("Not enough space to initialize the well-known-oop registry", zemErrorStatus | 0x400);
  cacheRegistry();
  firstFreeSlotX = numGuaranteedIndices;
  oopInt from = prevFirstFreeSlotX < numGuaranteedIndices ? prevFirstFreeSlotX : numGuaranteedIndices;
  if (from < 0) from = 0;
  oop nil = nilOop();
  loadedRunTimeSlots.clear();
  for (oopInt i = numGuaranteedIndices, n = sysOopRegistrySlots(); i < n; ++i)
    loadedRunTimeSlots.push_back(sysOop(int(i)));
  for (oopInt i = from, n = sysOopRegistrySlots(); i < n; ++i) storeIntoSlot(i, nil);
  // The special selectors are the translator's: no class or global holds them.
  privateSlots.assign({specialSelectorsX});
  return true;
}

oop loadedRunTimeSysOop(int slotIndex) {
  size_t i = size_t(slotIndex - numGuaranteedIndices);
  if (slotIndex < numGuaranteedIndices || i >= loadedRunTimeSlots.size()) return nilOop();
  return loadedRunTimeSlots[i];
}

void forgetLoadedRunTimeSysOops() { loadedRunTimeSlots.clear(); }

static bool slotSettableAtRunTime(int slotIndex) {
  switch (slotIndex) {
  case errorCodeTableX:
  case oldRtOopX:
  case finalQueueOopX:
  case weakRefTombstoneOopX:
    return true;
  default:
    return slotIndex >= numGuaranteedIndices && slotIndex < firstFreeSlotX;
  }
}

bool registerSysOop(oop objOop, int slotIndex) {
  vmAssert(slotSettableAtRunTime(slotIndex));
  if (!slotSettableAtRunTime(slotIndex) || slotIndex >= sysOopRegistrySlots()) return false;
  storeIntoSlot(slotIndex, objOop);
  return true;
}

int allocSysOopSlot() {
  if (firstFreeSlotX >= sysOopRegistrySlots() && !growSysOopRegistry(1)) return -1;
  return firstFreeSlotX++;
}

int registerNewSysOop(oop objOop) {
  int slot = allocSysOopSlot();
  if (slot >= 0) storeIntoSlot(slot, objOop);
  return slot;
}

int allocPrivateSysOopSlot() {
  int slot = allocSysOopSlot();
  if (slot >= 0) privateSlots.push_back(slot);
  return slot;
}

int registerNewPrivateSysOop(oop objOop) {
  int slot = allocPrivateSysOopSlot();
  if (slot >= 0) storeIntoSlot(slot, objOop);
  return slot;
}

bool sysOopSlotIsPrivate(int slotIndex) {
  return std::find(privateSlots.begin(), privateSlots.end(), slotIndex) != privateSlots.end();
}

bool objIsPrivateSysOop(oop objOop) {
  if (objOop == nilOop()) return false;  // what a private slot holds before its object is made
  for (int slot : privateSlots)
    if (sysOop(slot) == objOop) return true;
  return false;
}

oop freeSysOopSlot(int slotIndex) {
  if (slotIndex < numGuaranteedIndices || slotIndex >= firstFreeSlotX) return nonOop;
  std::erase(privateSlots, slotIndex);
  oop former = sysOop(slotIndex);
  storeIntoSlot(slotIndex, nilOop());
  if (slotIndex == firstFreeSlotX - 1) --firstFreeSlotX;
  return former;
}

void shrinkSysOopRegistry() {
  oopInt slots = sysOopRegistrySlots();
  oopInt freeSlots = slots - firstFreeSlotX;
  if (slots / 4 < freeSlots && freeSlots - oopInt(registryGrowthSlots) > 0) {
    memUIndex excess = memUIndex(freeSlots) - registryGrowthSlots;
    shrinkOldObject(sysOopRegistryOop, excess, excess);
  }
}

void updateSysOopRegistryPtrs(bool otWasCompacted) {
  if (otWasCompacted) updateOopAfterOtCompFunc(&sysOopRegistryOop);
  cacheRegistry();
  if (!otWasCompacted) return;
  oop *slots = objOopPtr(sysOopRegistryOop);
  for (oopInt i = 0, n = sysOopRegistrySlots(); i < n; ++i) updateOopAfterOtCompFunc(&slots[i]);
  // The classes of immediates may have been forwarded with the slots.
  cacheRegistry();
}
