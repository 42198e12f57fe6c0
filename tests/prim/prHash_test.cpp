// The hash primitives: one table of answers and failures, with byte,
// two-byte and mapped hashes agreeing on the same characters.
#include "prim/numFixture.h"

namespace {

class Hashes : public NumPrimsTest {
protected:
  // A 512-byte map of 16-bit host-order entries, entry k = f(k).
  template <class F> oop byteMap(F f) {
    oop m = heap.byteObj(fixtureNew, heap.byteArrayClass, 512);
    for (q32 k = 0; k < 256; ++k) {
      q16 v = q16(f(k));
      memcpy(objBytePtr(m) + 2 * k, &v, 2);
    }
    return m;
  }
};

TEST_F(Hashes, AnswersAndFailures) {
  oop abc = str("abc"), empty = str("");
  oop abcWide = twoByte({97, 98, 99}), emptyWide = twoByte({});
  oop identity = byteMap([](q32 k) { return k; });
  oop shifted = byteMap([](q32 k) { return k + 1; });
  oop oddWide = bytes(heap.twoByteStringClass, {97, 0, 98});
  oop map511 = heap.byteObj(fixtureNew, heap.byteArrayClass, 511);
  oop map513 = heap.byteObj(fixtureNew, heap.byteArrayClass, 513);
  oop pointerMap = heap.array(fixtureNew, 128);
  oop hashed = heap.array(fixtureNew, 1);
  objSetHash(hashed, 1);
  oop unhashed = heap.array(fixtureNew, 1);
  run({
      {"bytes of abc", 1700, abc, {}, answers(I(99488237))},
      {"no bytes", 1700, empty, {}, answers(I(0))},
      {"two-byte abc", 1702, abcWide, {}, answers(I(99488237))},
      {"no two-byte units", 1702, emptyWide, {}, answers(I(0))},
      {"odd two-byte size", 1702, oddWide, {}, failsWith(3)},
      {"identity map", 1701, abc, {identity}, answers(I(99488237))},
      {"mapped b c d is bcd", 1701, abc, {shifted}, answers(callPrimitive(1700, str("bcd"), {}).answer)},
      {"mapped empty", 1701, empty, {identity}, answers(I(0))},
      {"map of 511 bytes", 1701, abc, {map511}, failsWith(3)},
      {"map of 513 bytes", 1701, abc, {map513}, failsWith(3)},
      {"map with pointers", 1701, abc, {pointerMap}, failsWith(3)},
      {"immediate map", 1701, abc, {I(3)}, failsWith(3)},
      {"multiply 1", 1747, I(1), {}, answers(I(1664525))},
      {"multiply -1", 1747, I(-1), {}, answers(I((1 << 28) - 1664525))},
      {"multiply 2^28", 1747, I(1 << 28), {}, answers(I(0))},
      {"scaled identity hash 1", 1748, hashed, {}, answers(I(16384))},
      {"scaled hash of 3", 1748, I(3), {}, failsWith(5)},
      {"scaled hash of $a", 1748, C('a'), {}, failsWith(5)},
      {"64-bit scaled hash", 1745, abc, {}, failsWith(5)},
      {"64-bit scaled hash of 3", 1745, I(3), {}, failsWith(5)},
  });
  PrimOutcome fresh = callPrimitive(1748, unhashed, {});
  ASSERT_NE(objHash(unhashed), 0u) << "a hash is assigned on first use";
  EXPECT_EQ(fresh.answer, I(oopInt(objHash(unhashed) << 14)));
  EXPECT_EQ(callPrimitive(1702, oddWide, {}).failed && primFields().primNumArgs == 0, true);
  EXPECT_EQ(callPrimitive(1701, abc, {map511}).failed && primFields().primNumArgs == 1, true);
}

}  // namespace
