// Memory-policy primitives: free old space beyond the reserve, the low-space
// warning and the start-up size factors.  The factors only change what the
// next image saved from now on asks for when it is loaded.
#include "mman/mmPolicyPrims.h"

#include "mman/mmAlloc.h"
#include "mman/mmImageFile.h"
#include "mman/mmImageFormat.h"
#include "mman/mmInteger.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldGrow.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRestartRecord.h"
#include "mman/mmSearch.h"
#include "stack/primCall.h"
#include "stack/processes.h"
#include "stack/requests.h"
#include "tran/nmPrimTable.h"

#include <algorithm>
#include <cmath>
#include <cstring>

int lowSpaceSemaphoreX = -1;

namespace {
// A SmallInteger byte count of 0 or more, in slots; false for anything else.
bool byteCountArg(oop arg, memUIndex *slots) {
  if (!oopIsInt(arg) || oopIntVal(arg) < 0) return false;
  *slots = memUIndex(oopIntVal(arg)) / 4;
  return true;
}
}  // namespace

oop reserveSpaceForData(oop receiver, oop bytesToReserve) {
  memUIndex slots;
  if (!byteCountArg(bytesToReserve, &slots)) FAIL_PRIM(primErrBadArgument, 1);
  if (ulonglong(slots) + osReserveSlots > currentFreeSlots() &&
      !findContiguousSlotsInOldSpaceSlowly(slots, false))
    return falseOop();
  if (slots) {
    q32 block = oldSpace.firstFreeSlot;
    oldSpace.firstFreeSlot += slots * 4;
    freeOldData(block, slots);
  }
  resetFragmentationCounts();
  return trueOop();
}

oop setOsReserve(oop receiver, oop bytesToReserve) {
  memUIndex slots;
  if (!byteCountArg(bytesToReserve, &slots)) FAIL_PRIM(primErrBadArgument, 1);
  osReserveSlots = slots;
  return receiver;
}

void lowSpaceResponse() {
  lowSpaceLimit = 0;
  if (lowSpaceSemaphoreX < 0) return;
  oop semaphore = sysOop(lowSpaceSemaphoreX);
  if (semaphore != nilOop()) asynchSignal(semaphore);
}

// Served from the program's start, before any test or start-up step runs.
[[maybe_unused]] static const bool lowSpaceServed = (setRequestServer(LowSpaceRequest, lowSpaceResponse), true);

static oop countAnswer(ulonglong value) {
  oop answer = cUnsignedToOop(value);
  if (answer == nonOop) FAIL_PRIM(primErrNoMemory, 0);
  return answer;
}

// Counted up to the memory limit only: a scavenge that had to grow old
// space past the limit leaves free room that the program may not count on.
oop coreLeft(oop receiver) {
  ulonglong free = ulonglong(slotsFreeInOldSpaceMinusReserve()) * 4;
  ulonglong held = ulonglong(slotsInOldSpace()) * 4 - std::min(free, ulonglong(slotsInOldSpace()) * 4);
  ulonglong underLimit = held < oldSpaceLimitBytes ? oldSpaceLimitBytes - held : 0;
  return countAnswer(std::min(free, underLimit));
}

oop oopsLeft(oop receiver) { return countAnswer(otEntriesInOldSpaceMinusReserve()); }

oop setLowSpaceSignal(oop receiver, oop semaphore, oop minOops, oop minBytes) {
  if (!oopIsInt(minOops) || oopIntVal(minOops) < 0) FAIL_PRIM(primErrBadArgument, 3);
  q32 byteLimit = 0;
  if (oopIsInt(minBytes)) {
    if (oopIntVal(minBytes) < 0) FAIL_PRIM(primErrBadArgument, 3);
    byteLimit = q32(oopIntVal(minBytes));
  } else if (!oopIsObj(minBytes) || objClass(minBytes) != sysOop(largePositiveIntegerClassX) ||
             !stOopToCValue(&byteLimit, minBytes, Unsigned, 4)) {
    FAIL_PRIM(primErrBadArgument, 3);
  }
  if (semaphore == nilOop())
    byteLimit = 0;
  else if (!objIsSemaphore(semaphore))
    FAIL_PRIM(primErrBadArgument, 3);
  if (lowSpaceSemaphoreX < 0) {
    int slot = allocSysOopSlot();
    if (slot < 0) FAIL_PRIM(primErrNoMemory, 3);
    lowSpaceSemaphoreX = slot;
  }
  registerSysOop(semaphore, lowSpaceSemaphoreX);
  lowSpaceLimit = byteLimit;
  keepRegistration(kept_lowSpace, receiver, {semaphore, minOops, minBytes});
  return receiver;
}

// ---- Start-up size factors ---------------------------------------------------------

// The factors in the order the primitives exchange them.
static q32 *sizeFactor(int i) {
  q32 *fields[7] = {&imageLayout.edenSize,       &imageLayout.survivorSpaceSize,
                    &imageLayout.largeSpaceSize, &imageLayout.stackSpaceSize,
                    &imageLayout.nMethodZoneSize, &imageLayout.headroomSize,
                    &imageLayout.fixedSpaceSize};
  return fields[i];
}
constexpr int numSizeFactors = 7;
constexpr float keepFactor = -1.0f;

static float floatValueOf(oop f) {
  float v;
  memcpy(&v, objBytePtr(f), sizeof v);
  return v;
}

// Element [i] of the argument as a factor: a Float's value times 10000 in
// [0, 2^32), or keepFactor for nil; false for anything else, a negative or
// non-finite value or a factor past 0xFFFFFFFF.
static bool factorFromElement(oop element, bool *keep, q32 *factor) {
  *keep = element == nilOop();
  if (*keep) return true;
  if (oopIsImm(element) || objClass(element) != sysOop(floatClassX) || objDataSize(element) < 4)
    return false;
  float value = floatValueOf(element);
  if (!std::isfinite(value) || value < 0) return false;
  float scaled = value * 10000.0f;
  if (!std::isfinite(scaled) || scaled >= 4294967296.0f) return false;
  *factor = q32(scaled);
  return true;
}

oop setSizesAtStartup(oop receiver, oop sizeArray) {
  if (oopIsImm(sizeArray) || objClass(sizeArray) != sysOop(arrayClassX))
    FAIL_PRIM(primErrBadArgument, 1);
  q32 count = objDataSize(sizeArray) / 4;
  if (count <= 5) FAIL_PRIM(primErrBadArgument, 1);
  bool keep[numSizeFactors];
  q32 factor[numSizeFactors];
  for (int i = 0; i < numSizeFactors; i++) {
    oop element = q32(i) < count ? objSlot(sizeArray, i) : nilOop();
    if (!factorFromElement(element, &keep[i], &factor[i])) FAIL_PRIM(primErrBadArgument, 1);
  }
  for (int i = 0; i < numSizeFactors; i++)
    if (!keep[i]) *sizeFactor(i) = factor[i];
  return receiver;
}

oop defaultSizesAtStartup(oop) {
  static constexpr q32 sizes[7] = {defaultEdenBytes,    defaultSurvivorSpaceBytes, defaultLargeSpaceBytes,
                                   defaultStackSpaceBytes, defaultNMethodZoneBytes, defaultHeadroomSlots * 4,
                                   defaultFixedSpaceBytes};
  oop array = allocSmallObjInline(sysOop(arrayClassX), sizeof sizes, hasPtrsBit, nilOop());
  if (array == nonOop) FAIL_PRIM(primErrNoMemory, 0);
  for (q32 i = 0; i < 7; i++) objSetSlotNoCheck(array, i, oopFromInt(oopInt(sizes[i])));
  return array;
}

oop sizesAtStartup(oop receiver) {
  oop array = allocInEdenInline(sysOop(arrayClassX), numSizeFactors * 4, hasPtrsBit, nilOop(),
                                allocSmallObj);
  if (array == nonOop) FAIL_PRIM(primErrNoMemory, 0);
  oop floats[numSizeFactors];
  for (int i = 0; i < numSizeFactors; i++) {
    floats[i] = allocInEdenInline(sysOop(floatClassX), 4, isImmutableBit, 0, allocSmallObj);
    if (floats[i] == nonOop) FAIL_PRIM(primErrNoMemory, 0);
  }
  for (int i = 0; i < numSizeFactors; i++) {
    float value = float(*sizeFactor(i)) / 10000.0f;
    memcpy(objBytePtr(floats[i]), &value, sizeof value);
    objStoreSlot(array, i, floats[i]);
  }
  return array;
}

void initResourcePrims() {
  addCPrimitive(112, coreLeft, 0);
  addCPrimitive(115, oopsLeft, 0);
  addCPrimitive(116, setLowSpaceSignal, 3);
  addCPrimitive(305, setSizesAtStartup, 1);
  addCPrimitive(306, sizesAtStartup, 0);
}
