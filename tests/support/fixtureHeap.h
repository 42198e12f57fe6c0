// A small heap for object-model tests: the kernel classes with real
// metaclasses, nil/true/false, an error-code table, the registry and both
// remembered tables.  Two modes: objects laid out directly in three
// bump-filled arena regions classified as new, perm and old space by the
// two boundaries, or (onSpaces) the real spaces of the test space heap,
// where the engine's own checkers are the oracle.
#pragma once
#include "mman/mmObj.h"
#include <gtest/gtest.h>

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
  oop methodContextClass = 0, blockContextClass = 0, wordArrayClass = 0;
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
  // A class with its own metaclass, in old space.
  oop makeClass(const char *name, oop superclass, q32 format);
  // Checks every object of the regions (see heapOk in fixtureHeap.cpp).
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

// Class format words.
constexpr q32 fmtPointers = 1u << 14, fmtIndexable = 1u << 12, fmtWeak = 1u << 15, fmtEphemeron = 1u << 16;
