// The fixture of the access-primitive tests: the object-model fixture heap
// on the real spaces (whose checkers run after every test) with the
// subscript primitives registered, and tables of cases run through the
// primitive table.
#pragma once
#include "mman/mmIndexPrims.h"
#include "mman/mmNewSpace.h"
#include "prim/prNumFloat.h"
#include "prim/prNumPrims.h"
#include "stack/primCall.h"
#include "support/testHeap.h"
#include <string>
#include <vector>

// An expected outcome: an answer, or a failure with an error object.
struct AccessExpect {
  bool fails;
  oop value;  // the answer, or the error object
};

struct AccessCase {
  std::string what;
  q32 prim;
  oop rcvr;
  std::vector<oop> args;
  AccessExpect expect;
};

class PrimsTest : public SpaceObjFixture {
protected:
  void SetUp() override {
    SpaceObjFixture::SetUp();
    initSubscriptPrims();
  }
  void TearDown() override {
    if (floatClass) IEEEInfNaN = savedIEEE;
    SpaceObjFixture::TearDown();
  }

  // Float and Double classes in their registry slots, with IEEEInfNaN
  // clear until the test ends.
  oop floatClass = 0, doubleClass = 0;
  bool savedIEEE = false;
  void installFloatClasses() {
    floatClass = heap.makeClass("Float", heap.objectClass, fmtIndexable);
    doubleClass = heap.makeClass("Double", heap.objectClass, fmtIndexable);
    objSetSlotNoCheck(heap.registry, floatClassX, floatClass);
    objSetSlotNoCheck(heap.registry, doubleClassX, doubleClass);
    savedIEEE = IEEEInfNaN;
    IEEEInfNaN = false;
  }

  static oop I(oopInt v) { return oopFromInt(v); }
  static oop C(q32 code) { return oopFromChar(code); }
  oop nil() const { return heap.nil; }
  oop T() const { return heap.trueObj; }
  oop F() const { return heap.falseObj; }

  static AccessExpect answers(oop v) { return {false, v}; }
  static AccessExpect failsWith(int entry) { return {true, primErrorEntry(entry)}; }
  AccessExpect failsWithNil() const { return {true, heap.nil}; }

  static PrimOutcome call(q32 prim, oop rcvr, const std::vector<oop> &args) {
    switch (args.size()) {
    case 0: return callPrimitive(prim, rcvr, {});
    case 1: return callPrimitive(prim, rcvr, {args[0]});
    case 2: return callPrimitive(prim, rcvr, {args[0], args[1]});
    case 3: return callPrimitive(prim, rcvr, {args[0], args[1], args[2]});
    default: return callPrimitive(prim, rcvr, {args[0], args[1], args[2], args[3]});
    }
  }

  void run(const std::vector<AccessCase> &cases) {
    for (const AccessCase &c : cases) {
      PrimOutcome out = call(c.prim, c.rcvr, c.args);
      EXPECT_EQ(out.failed, c.expect.fails) << c.what;
      if (out.failed)
        EXPECT_EQ(out.error, c.expect.value) << c.what << ": error";
      else
        EXPECT_EQ(out.answer, c.expect.value) << c.what << ": answer";
    }
  }

  // Byte objects with given contents.
  oop bytes(oop cls, std::initializer_list<int> b, FixtureRegion r = fixtureNew) {
    oop o = heap.byteObj(r, cls, q32(b.size()));
    q8 *p = objBytePtr(o);
    for (int v : b) *p++ = q8(v);
    return o;
  }
  oop str(const char *text, FixtureRegion r = fixtureNew) { return heap.string(r, text); }
  std::string text(oop s) const { return std::string(reinterpret_cast<const char *>(objBytePtr(s)), objDataSize(s)); }
  oop arrayOf(std::initializer_list<oop> elems, FixtureRegion r = fixtureNew) {
    oop a = heap.array(r, q32(elems.size()));
    q32 i = 0;
    for (oop e : elems) objSetSlotNoCheck(a, i++, e);
    return a;
  }
  // A two-byte string of the given 16-bit units.
  oop twoByte(std::initializer_list<q16> units, FixtureRegion r = fixtureNew) {
    oop o = heap.byteObj(r, heap.twoByteStringClass, q32(2 * units.size()));
    q32 k = 0;
    for (q16 u : units) primSetUnit16(objBytePtr(o), k++, u);
    return o;
  }
};
