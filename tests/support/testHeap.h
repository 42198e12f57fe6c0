// The tests' heap builder, in layers, each on the one below:
//  1. The spaces (SpaceHeapConfig, spaceHeapCreate): new, perm, large, fixed
//     and old space in one block in the loader's order, the boundaries and a
//     remembered table; optionally (kernel) a few kernel objects in perm space.
//  2. A kernel for the tests of a subsystem, one of:
//     oldKernel::Heap  the spaces with nil, true, false, the kernel classes the
//                      spaces use and the registry in old space;
//     FixtureHeap      the object model's kernel with real metaclasses, on the
//                      spaces or on three bare arena regions.
//  3. Fixtures: ObjFixture and SpaceObjFixture (FixtureHeap with the object
//     primitives registered).
// Every layer lays perm objects out through layPermObj, and the oracles
// (oldSpaceAccountingOk and the check bundles) sit beside the layer they check.
#pragma once
#include "ext/exMem.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjCheck.h"
#include "mman/mmOldGrow.h"
#include "mman/mmOldRt.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOopStack.h"
#include "mman/mmPermSpace.h"
#include "mman/mmPolicyPrims.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmScavenge.h"
#include "mman/mmSweep.h"
#include "mman/mmTypes.h"
#include "mman/mmVerify.h"
#include "stack/flavour.h"
#include "stack/requests.h"

#include <gtest/gtest.h>
#include <string>

// Class format words for the kernels and the tests: the engine's bits.
constexpr q32 fmtPointers = classPointersBit, fmtIndexable = classIndexableBit, fmtWeak = classWeakBit,
              fmtEphemeron = classEphemeronBit;

// ---- 1. The spaces ----------------------------------------------------------

struct SpaceHeapConfig {
  memUIndex survivorSlots = 4096;
  memUIndex edenSlots = 16384;
  memUIndex thresholdSlots = 1024;   // eden threshold to boundary
  memUIndex permSlots = 0;
  bool kernel = false;               // make the kernel objects (needs permSlots)
  memUIndex largeSlots = 8192;
  memUIndex fixedSlots = 4096;
  memUIndex oldSlots = 65536;        // first old segment, header included
  memUIndex rtSlots = 4096;          // remembered table
  memIndex osReserveSlots = -1;      // -1: the engine's recommendation
};

// Where the regions went.
struct SpaceHeapLayout {
  q32 block;            // heap block start
  memUIndex blockBytes;
  q32 survivor1, survivor2, edenBase;
  q32 permRecord, permBase, largeBase, fixedRecord, fixedBase, oldBase;
  q32 rtBlock;
};
extern SpaceHeapLayout spaceHeap;

// Kernel objects of the test heap, all in perm space (so every collection
// of old space treats them as live): nil, true, false, a few classes and
// the well-known-oop registry with its slots set.  The kernel also brings an
// old remembered table of one segment in perm space (taken from permSlots
// when they hold twice its size, else in room of its own beyond them).
struct SpaceHeapKernel {
  oop nil, trueObj, falseObj;
  oop objectClass, arrayClass, byteArrayClass, smallIntegerClass, characterClass;
  oop registry;
};
extern SpaceHeapKernel spaceKernel;

// The one perm-object layout of the tests, as the loader leaves perm
// objects: the entry taken from the top of perm space's table, the body
// (after a size word when it is long) from the bottom of its data.  [misc]
// is the flag word without its size field, which is set from [bytes];
// [fill] goes into every body word unless it is 1.  Answers nonOop when
// perm space has no room.
oop layPermObj(oop cls, q32 bytes, q32 misc, oop fill);
// The same marked, like every perm object of the loader.
oop spaceHeapPermObj(oop cls, q32 bytes, bool ptrs, oop fill);

// Builds the heap; answers false (with nothing left behind) when memory
// could not be had.
bool spaceHeapCreate(const SpaceHeapConfig &config = SpaceHeapConfig());
void spaceHeapDestroy();

// RAII form for fixtures.
struct ScopedSpaceHeap {
  bool ok;
  explicit ScopedSpaceHeap(const SpaceHeapConfig &config = SpaceHeapConfig())
      : ok(spaceHeapCreate(config)) {}
  ~ScopedSpaceHeap() { spaceHeapDestroy(); }
};

// Accounting oracle for old space: every word of each segment's used data
// belongs to exactly one live body (reached from the object tables) or one
// free block (on the lists or in the tree), the counters match, the tree
// is ordered with sound parent links, and every list block has its list's
// size.  Answers true, or false with the first broken rule in [why].
bool oldSpaceAccountingOk(std::string *why = nullptr);

// The accounting oracle, then the engine's own heap checkers: oldSpaceOk,
// oldSpaceHasNoLeaks and objectMemoryOk.  [why] names the first that failed.
bool spaceHeapChecksOk(std::string *why = nullptr);

// ---- 2a. The old-space kernel -----------------------------------------------

// For the tests of large, fixed and perm space, the searches, the checkers
// and the memory primitives: the spaces with
// large space and the first fixed segment formatted, a registry in old space
// holding nil, true, false and the kernel classes the spaces use, and a
// check of every space that the tests run after each operation.
namespace oldKernel {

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
    // The class of classes is an instance of a metaclass of its own, as in
    // the kernel, so that the classes made here are classes to the engine.
    classClass = makeClass(fmtPointers | 3);
    oop metaclass = makeClass(fmtPointers | 3);
    oteOf(classClass)->classOop = metaclass;
    oteOf(metaclass)->classOop = metaclass;
    oteOf(registry)->classOop = arrayClass = makeClass(fmtPointers | fmtIndexable);
    oteOf(nil)->classOop = makeClass(fmtPointers);
    trueObj = allocInOldSpace(makeClass(fmtPointers), 0, 0, 1, true);
    falseObj = allocInOldSpace(makeClass(fmtPointers), 0, 0, 1, true);
    weakArrayClass = makeClass(fmtPointers | fmtIndexable | fmtWeak);
    byteArrayClass = makeClass(fmtIndexable);
    floatClass = makeClass(0);
    semaphoreClass = makeClass(fmtPointers | 3);
    largePositiveClass = makeClass(fmtIndexable);
    stringClass = makeClass(fmtIndexable);
    usageClass = makeClass(fmtPointers | fmtIndexable | 66);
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

  // Every space's checker, the leak check and the accounting oracle.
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

// A perm object laid out by hand as the loader leaves them: marked, data in
// perm space, in the old remembered table when it refers to old space.
inline oop permObj(oop cls, q32 bytes, bool ptrs, oop fill) {
  oop e = spaceHeapPermObj(cls, bytes, ptrs, fill);
  if (objBelongsInOldRt(e)) registerInOldRt(e);
  return e;
}

// A scavenge as the large and fixed spaces see it: [survivors] get entries
// in future space carrying their bodies, their old entries the forwarding
// mark; every other new entry dies.  Then the spaces follow their owners and
// eden is empty.
// The end of such a scavenge, once the survivors are forwarded: the spaces
// follow their owners, eden empties and the survivor areas swap.
inline void finishSimulatedScavenge() {
  resetLargeSpaceAfterScavenge();
  resetFixedSpaceAfterScavenge();
  scavengeInProgress = false;
  eden.firstFreeSlot = eden.firstSlot;
  contiguousSpace t = pastSpace;
  pastSpace = futureSpace;
  futureSpace = {t.firstSlot, t.firstSlot, t.boundary};
  writeNewSpaceSentinels();
}

inline void simulateScavenge(std::initializer_list<oop> survivors) {
  scavengeInProgress = true;
  for (oop o : survivors) {
    oop copy = futureSpace.firstFreeSlot;
    futureSpace.firstFreeSlot += 12;
    *hostPtrTo<otEntry>(copy) = *oteOf(o);
    oteOf(o)->ptr = copy | forwardedBit;
  }
  finishSimulatedScavenge();
}

}  // namespace oldKernel

// ---- 2b. The object-model kernel --------------------------------------------

// A small heap for object-model tests: the kernel classes with real
// metaclasses, nil/true/false, an error-code table, the registry and both
// remembered tables.  Two modes: objects laid out directly in three
// bump-filled arena regions classified as new, perm and old space by the
// two boundaries, or (onSpaces) the real spaces of the test space heap,
// where the engine's own checkers are the oracle.
enum FixtureRegion : int { fixtureNew = 0, fixturePerm = 1, fixtureOld = 2 };

struct FixtureHeap {
  static constexpr q32 regionBytes = 1u << 20;
  q32 base = 0;
  q32 next[3] = {};

  // Kernel objects.
  oop nil = 0, trueObj = 0, falseObj = 0;
  oop metaclassClass = 0, objectClass = 0, undefinedClass = 0;
  oop arrayClass = 0, byteStringClass = 0, byteArrayClass = 0, twoByteStringClass = 0;
  oop symbolClass = 0, weakArrayClass = 0, ephemeronClass = 0, pointClass = 0;
  oop smallIntegerClass = 0, characterClass = 0, largePositiveClass = 0, largeNegativeClass = 0;
  oop methodContextClass = 0, blockContextClass = 0, blockClosureClass = 0, wordArrayClass = 0;
  oop registry = 0, errorTable = 0;

  bool onSpaces = false;

  void setUp(bool useSpaces = false);
  void tearDown();

  // An object laid out at the region's bump pointer: entry, overflow word
  // when [bytes] >= 2016, then the body filled with [fill] (words).
  oop obj(FixtureRegion r, oop cls, q32 bytes, bool ptrs, oop fill);
  // A pointer object of [slots] slots holding nil, and a byte object.
  oop ptrObj(FixtureRegion r, oop cls, q32 slots) { return obj(r, cls, 4 * slots, true, nil); }
  oop byteObj(FixtureRegion r, oop cls, q32 bytes) { return obj(r, cls, bytes, false, 0); }
  oop array(FixtureRegion r, q32 slots) { return ptrObj(r, arrayClass, slots); }
  oop string(FixtureRegion r, const char *text);
  // A Symbol of [text]: what a send's selector must be, its argument count
  // as its spelling says.
  oop symbol(FixtureRegion r, const char *text);
  // A class with its own metaclass, in old space.
  oop makeClass(const char *name, oop superclass, q32 format);
  // Checks every object of the regions (see heapOk in testHeap.cpp).
  bool heapOk() const;
};

// A test fixture with the heap set up and the object primitives registered.
class ObjFixture : public ::testing::Test {
protected:
  FixtureHeap heap;
  virtual bool useSpaces() const { return false; }
  void SetUp() override;
  void TearDown() override;
};

// The same on the real spaces (eden, perm, old space).
class SpaceObjFixture : public ObjFixture {
protected:
  bool useSpaces() const override { return true; }
};

