// Translated perform:withArguments: on the processor, over a method cache
// laid out by hand with stand-in native methods: which Arrays and methods
// it enters in line, and that every other case reaches the function with
// the receiver and arguments as they came.
#include "tran/nmLookup.h"
#include "tran/nmZone.h"
#include "tran/tPrimPerform.h"
#include "tran/tPrimRig.h"
#include "tran/tServices.h"

namespace {

// Code of a stand-in native method's entry: r3 := 0x600D + r15, r4 := r16, blr.
constexpr q32 entryMarker = 0x600D;

class TPrimPerform : public TPrimRig {
protected:
  q32 savedMCache = mCache;
  q32 nextNm = 0x4000;

  void SetUp() override {
    TPrimRig::SetUp();
    mCache = m.data;
    memset(hostPtr(mCache), 0, mCacheBytes);
  }
  void TearDown() override {
    mCache = savedMCache;
    TPrimRig::TearDown();
  }

  // The argument count has two bits, so 3 also stands for more than three; the status starts at
  // bit 24. One argument with no status gives 0x400000.
  q32 standIn(oop selector, q32 nargs, q32 status = 0) {
    q32 nm = m.code + nextNm;
    nextNm += 0x100;
    *nmAt(nm) = {0, status << 24 | std::min(nargs, 3u) << 22, heap.nil, selector};
    m.load({ppcAddi(3, 15, entryMarker), ppcAddi(4, 16, 0), ppcBlr}, nm + nMethodEntryNoCheck - m.code);
    return nm;
  }
  // [hash] must fit in 14 bits, as it is or-ed in unmasked.
  oop symbolWithHash(q32 hash) {
    oop o = heap.ptrObj(fixtureOld, heap.symbolClass, 2);
    oteOf(o)->misc = (oteOf(o)->misc & ~0x3FFFu) | hash;
    return o;
  }
  oop arrayOf(std::vector<oop> elements, oop cls = 0) {
    oop a = heap.ptrObj(fixtureNew, cls ? cls : heap.arrayClass, q32(elements.size()));
    for (size_t i = 0; i < elements.size(); i++) objSetSlotNoCheck(a, q32(i), elements[i]);
    return a;
  }
  void cache(oop cls, oop selector, q32 nm) { *mCacheEntry((objHash(cls) + objHash(selector)) & mCacheMask) = {cls, nm}; }
  TPrimRun perform(oop rcvr, oop selector, oop array) {
    return runTranslated(defOf(txPerformPrimDefs, 510), false, rcvr, {selector, array});
  }
};

TEST_F(TPrimPerform, EntersTheCachedMethodWithTheElements) {
  oop point = heap.ptrObj(fixtureNew, heap.pointClass, 2);
  struct Case {
    std::vector<oop> elements;
    q32 r3, r4;   // 0: not looked at
  } cases[] = {{{}, 0, 0}, {{I(9)}, entryMarker + I(9), 0}, {{I(9), I(11)}, entryMarker + I(9), I(11)}};
  for (const Case &c : cases) {
    q32 n = q32(c.elements.size());
    oop selector = symbolWithHash(0x40 + n);
    cache(heap.pointClass, selector, standIn(selector, n));
    TPrimRun r = perform(point, selector, arrayOf(c.elements));
    ASSERT_EQ(r.kind, TPrimRun::answered) << n << " elements";
    EXPECT_EQ(ppcRegs.gpr[14], point);
    if (c.r3) {
      EXPECT_EQ(ppcRegs.gpr[3], c.r3) << n << " elements: the first in r15";
    }
    if (c.r4) {
      EXPECT_EQ(ppcRegs.gpr[4], c.r4) << n << " elements: the second in r16";
    }
  }
}

TEST_F(TPrimPerform, EverythingElseIsTheFunctions) {
  oop point = heap.ptrObj(fixtureNew, heap.pointClass, 2);
  oop one = symbolWithHash(0x51), three = symbolWithHash(0x53), prim = symbolWithHash(0x55);
  oop uncached = symbolWithHash(0x57);
  cache(heap.pointClass, one, standIn(one, 1));
  // An Array of three matches this count, yet the call is the function's: a stored 3 cannot tell
  // three arguments from more.
  cache(heap.pointClass, three, standIn(three, 3));
  // Selector and count both match here, so only the primitive status can send the call to the
  // function.
  cache(heap.pointClass, prim, standIn(prim, 1, nmStatusHasPrim));
  // Its class is Array, so a test of the class alone would let this object through and take bytes
  // for elements.
  oop bytesAsArray = heap.byteObj(fixtureNew, heap.arrayClass, 4);
  // Indexable pointers like an Array's, so it is the class that must turn its instances away.
  oop otherClass = heap.makeClass("Holder", heap.objectClass, fmtPointers | fmtIndexable);
  struct Case {
    const char *what;
    oop selector, array;
  } cases[] = {
      {"a miss", uncached, arrayOf({I(1)})},
      {"an immediate selector", I(5), arrayOf({I(1)})},
      {"too few elements", one, arrayOf({})},
      {"too many elements", one, arrayOf({I(1), I(2)})},
      {"three elements, for a method of three", three, arrayOf({I(1), I(2), I(3)})},
      {"an immediate for the Array", one, I(7)},
      {"nil for the Array", one, heap.nil},
      {"an indexable object of another class", one, arrayOf({I(1)}, otherClass)},
      {"a byte object of class Array", one, bytesAsArray},
      {"a method with a primitive", prim, arrayOf({I(1)})},
  };
  for (const Case &c : cases) {
    TPrimRun r = perform(point, c.selector, c.array);
    EXPECT_EQ(r.kind, TPrimRun::fellBack) << c.what;
    // The function takes its arguments from r14 to r16, so elements must not have replaced the
    // selector and Array there.
    EXPECT_EQ(r.regs[0], point) << c.what;
    EXPECT_EQ(r.regs[1], c.selector) << c.what;
    EXPECT_EQ(r.regs[2], c.array) << c.what;
  }
}

}  // namespace
