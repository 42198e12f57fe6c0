// A complete small heap without an image, for tests: new space, perm space,
// an empty large space, the first (empty) fixed segment and the first old
// segment, laid out in one heap block in the loader's order, with the
// address boundaries and a remembered table set; optionally a few kernel
// objects and the registry in perm space.  Destroying it gives every block back and clears the globals,
// so tests stay independent.
#pragma once
#include "mman/mmTypes.h"
#include <string>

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

// An object laid out in perm space, marked like every perm object; [fill]
// goes into every body word unless it is 1.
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
