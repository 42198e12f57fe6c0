// A small complete heap for the tests of large, fixed and perm space, the
// searches, the checkers and the memory primitives: spaceHeap's spaces with
// large space and the first fixed segment formatted, a registry in old space
// holding nil, true, false and the kernel classes the spaces use, and a
// check of every space that the tests run after each operation.
#pragma once
#include "ext/exMem.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObjCheck.h"
#include "mman/mmObj.h"
#include "mman/mmOldGrow.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOopStack.h"
#include "mman/mmPermSpace.h"
#include "mman/mmPolicyPrims.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmOldRt.h"
#include "mman/mmSweep.h"
#include "mman/mmVerify.h"
#include "stack/flavour.h"
#include "stack/requests.h"
#include "support/spaceHeap.h"
#include "mman/mmScavenge.h"
#include <gtest/gtest.h>
#include <string>

namespace spaceB {

constexpr q32 fmtPtrs = 1u << 14, fmtIndexable = 1u << 12, fmtWeak = 1u << 15;

struct Heap {
  ScopedSpaceHeap space;
  oop nil = 0, trueObj = 0, falseObj = 0, registry = 0, classClass = 0;
  oop arrayClass = 0, weakArrayClass = 0, byteArrayClass = 0, floatClass = 0;
  oop semaphoreClass = 0, largePositiveClass = 0, stringClass = 0, usageClass = 0;

  static SpaceHeapConfig defaults() {
    SpaceHeapConfig c;
    c.permSlots = 2048;
    c.osReserveSlots = 0;
    return c;
  }

  explicit Heap(SpaceHeapConfig c = defaults()) : space(c) {
    if (!space.ok) return;
    initializeEmptyLargeSpace(spaceHeap.largeBase, memIndex(c.largeSlots));
    largeSpace.lowSpaceThreshold = 0;
    initializeFirstFixedSpaceSegment(spaceHeap.fixedRecord, memIndex(c.fixedSlots));
    if (spaceHeap.fixedBase + c.fixedSlots * 4 > maxSpacePtr) maxSpacePtr = spaceHeap.fixedBase + c.fixedSlots * 4;
    permSpaceSegs = {};
    lowSpaceLimit = 0;
    lowSpaceSemaphoreX = -1;
    nil = allocInOldSpace(0, 0, 0, 1, true);
    registry = allocInOldSpace(0, 64 * 4, hasPtrsBit, nil, true);
    sysOopRegistryOop = registry;
    sysOopRegistry = objDataPtr(registry);
    classClass = makeClass(fmtPtrs | 3);
    oteOf(classClass)->classOop = classClass;
    oteOf(registry)->classOop = arrayClass = makeClass(fmtPtrs | fmtIndexable);
    oteOf(nil)->classOop = makeClass(fmtPtrs);
    trueObj = allocInOldSpace(makeClass(fmtPtrs), 0, 0, 1, true);
    falseObj = allocInOldSpace(makeClass(fmtPtrs), 0, 0, 1, true);
    weakArrayClass = makeClass(fmtPtrs | fmtIndexable | fmtWeak);
    byteArrayClass = makeClass(fmtIndexable);
    floatClass = makeClass(0);
    semaphoreClass = makeClass(fmtPtrs | 3);
    largePositiveClass = makeClass(fmtIndexable);
    stringClass = makeClass(fmtIndexable);
    usageClass = makeClass(fmtPtrs | fmtIndexable | 66);
    setSlot(nilOopX, nil);
    setSlot(trueOopX, trueObj);
    setSlot(falseOopX, falseObj);
    setSlot(arrayClassX, arrayClass);
    setSlot(weakArrayClassX, weakArrayClass);
    setSlot(byteArrayClassX, byteArrayClass);
    setSlot(floatClassX, floatClass);
    setSlot(semaphoreClassX, semaphoreClass);
    setSlot(largePositiveIntegerClassX, largePositiveClass);
    setSlot(byteStringClassX, stringClass);
    setSlot(smallIntegerClassX, makeClass(0));
    setSlot(characterClassX, makeClass(0));
    immediateTable[0] = sysOop(characterClassX);
    immediateTable[2] = sysOop(smallIntegerClassX);
    oldRtOop = createOopStack();
    clearAllRequests();
  }

  bool ok() const { return space.ok; }

  void setSlot(int index, oop value) { objSetSlotNoCheck(registry, q32(index), value); }

  // A class object in old space: superclass nil, a method dictionary slot
  // and its format word.
  oop makeClass(q32 format) {
    oop cls = allocInOldSpace(classClass, 3 * 4, hasPtrsBit, nil ? nil : 3, true);
    objSetSlotNoCheck(cls, 2, oopFromInt(oopInt(format)));
    return cls;
  }

  // Every space's checker, the leak check and spaceHeap's accounting oracle.
  ::testing::AssertionResult allOk() {
    if (!objectMemoryOk(false)) return ::testing::AssertionFailure() << "objectMemoryOk";
    if (!oldSpaceOk(false)) return ::testing::AssertionFailure() << "oldSpaceOk";
    if (!oldSpaceHasNoLeaks()) return ::testing::AssertionFailure() << "oldSpaceHasNoLeaks";
    if (!largeSpaceOk(false)) return ::testing::AssertionFailure() << "largeSpaceOk";
    if (!fixedSpaceOk(false)) return ::testing::AssertionFailure() << "fixedSpaceOk";
    if (!permSpaceOk(false)) return ::testing::AssertionFailure() << "permSpaceOk";
    std::string why;
    if (!oldSpaceAccountingOk(&why)) return ::testing::AssertionFailure() << why;
    return ::testing::AssertionSuccess();
  }
};

// A perm object laid out by hand at the perm segment's ends, as the loader
// leaves them: marked, data in perm space, in the old remembered table when
// it refers to old space.
inline oop permObj(oop cls, q32 bytes, bool ptrs, oop fill) {
  q32 slots = (bytes + 3) / 4 + (bytes > 2015 ? 1 : 0);
  q32 data = permSpace.firstFreeSlot;
  permSpace.firstFreeSlot += slots * 4;
  oop e = permSpace.firstFreeOtEntry;
  permSpace.firstFreeOtEntry -= 12;
  q32 body = bytes > 2015 ? data + 4 : data;
  if (bytes > 2015) hostPtrTo<q32>(data)[0] = bytes;
  otEntry *ote = hostPtrTo<otEntry>(e);
  ote->ptr = bytes ? body : 0;
  ote->classOop = cls;
  ote->misc = (ptrs ? hasPtrsBit : 0) | isMarkedBit | (bytes > 2015 ? 2016u : bytes) << miscSizeShift;
  for (q32 i = 0; i < (bytes + 3) / 4; i++) hostPtrTo<oop>(body)[i] = fill;
  if (objBelongsInOldRt(e)) registerInOldRt(e);
  return e;
}

// A scavenge as the large and fixed spaces see it: [survivors] get entries
// in future space carrying their bodies, their old entries the forwarding
// mark; every other new entry dies.  Then the spaces follow their owners and
// eden is empty.
inline void simulateScavenge(std::initializer_list<oop> survivors) {
  scavengeInProgress = true;
  for (oop o : survivors) {
    oop copy = futureSpace.firstFreeSlot;
    futureSpace.firstFreeSlot += 12;
    *hostPtrTo<otEntry>(copy) = *oteOf(o);
    oteOf(o)->ptr = copy | forwardedBit;
  }
  resetLargeSpaceAfterScavenge();
  resetFixedSpaceAfterScavenge();
  scavengeInProgress = false;
  eden.firstFreeSlot = eden.firstSlot;
  contiguousSpace t = pastSpace;
  pastSpace = futureSpace;
  futureSpace = {t.firstSlot, t.firstSlot, t.boundary};
  writeNewSpaceSentinels();
}

}  // namespace spaceB
