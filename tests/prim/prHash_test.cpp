// The hash primitives: one table of answers and failures, with byte,
// two-byte and mapped hashes agreeing on the same characters; a Set's probe
// of its slots.
#include "prim/numFixture.h"

namespace {

// Checks the hash primitives and the slot probe with tables of receiver, arguments and expected
// answer or failure code. The same characters must hash alike as bytes, as two-byte units and
// through an identity map, so the rows share one expected number. The probe rows all search the
// same small arrays, whose order of contents decides each answer.
class Hashes : public NumPrimsTest {
protected:
  // A 512-byte map of 16-bit host-order entries, entry k = f(k).
  template <class F> oop byteMap(F f) {
    oop m = heap.byteObj(fixtureNew, heap.byteArrayClass, 512);
    for (q32 k = 0; k < 256; ++k) {
      // Entry 255 of the shifted map is 256, which no longer fits a byte but does fit the 16-bit
      // entry.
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
  // This map turns a, b, c into b, c, d, so the mapped hash of "abc" must equal the plain hash of
  // "bcd".
  oop shifted = byteMap([](q32 k) { return k + 1; });
  oop oddWide = bytes(heap.twoByteStringClass, {97, 0, 98});
  // One byte under and one byte over 512: the size must match exactly.
  oop map511 = heap.byteObj(fixtureNew, heap.byteArrayClass, 511);
  oop map513 = heap.byteObj(fixtureNew, heap.byteArrayClass, 513);
  oop pointerMap = heap.array(fixtureNew, 128);
  oop hashed = heap.array(fixtureNew, 1);
  // A known identity hash makes the scaled answer known too: 1 shifted left by 14 is 16384.
  objSetHash(hashed, 1);
  oop unhashed = heap.array(fixtureNew, 1);
  // The multiply rows show a product kept to 28 bits: -1 gives 2^28 - 1664525 and not a negative
  // number, and 2^28 itself gives 0.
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
  // The object has no hash yet, so the call must come before objHash is read; the answer is then
  // compared with whatever hash was assigned.
  PrimOutcome fresh = callPrimitive(1748, unhashed, {});
  ASSERT_NE(objHash(unhashed), 0u) << "a hash is assigned on first use";
  EXPECT_EQ(fresh.answer, I(oopInt(objHash(unhashed) << 14)));
  // A failing primitive must leave the argument count as the call set it: 0 here, and 1 for the
  // mapped hash below.
  EXPECT_EQ(callPrimitive(1702, oddWide, {}).failed && primFields().primNumArgs == 0, true);
  EXPECT_EQ(callPrimitive(1701, abc, {map511}).failed && primFields().primNumArgs == 1, true);
}

// Primitive 1749 finds the first slot from the start, round past the end,
// that holds the key or nil, an equal LargeInteger for a LargeInteger key;
// 0 when there is none.  The slots must be an Array and the start within
// it; the receiver is not read.
TEST_F(Hashes, ProbeFindsTheKeyOrAFreeSlot) {
  // Three arrays alike in class and size, so only identity can tell them apart.
  oop a = heap.array(fixtureNew, 1), b = heap.array(fixtureNew, 1), mark = heap.array(fixtureNew, 1);
  // Two separate objects of the value 2^100 + 1, which a probe by identity alone would not match.
  oop big = integer("1267650600228229401496703205377"), sameValue = integer("1267650600228229401496703205377");
  oop negative = integer("-1267650600228229401496703205377");
  oop slots = heap.array(fixtureNew, 6), full = heap.array(fixtureNew, 3);
  // slots: a mark big a nil b -7
  oop contents[] = {mark, big, a, nil(), b, I(-7)};
  for (q32 i = 0; i < 6; ++i) objSetSlotNoCheck(slots, i, contents[i]);
  // With neither the key nor a nil in it, this array can end a probe only by the search stopping
  // after one full round.
  for (q32 i = 0; i < 3; ++i) objSetSlotNoCheck(full, i, mark);
  oop bytesObj = heap.byteObj(fixtureNew, heap.byteArrayClass, 8);
  // Positions count from 1. Looking for a from 5 passes b, -7, mark and big and answers 3. Looking
  // for b from 1 stops at the nil in 4, although b is in 5. In the full array, start 2 tries 2, 3
  // and 1 and answers 0.
  run({
      {"the key at the start", 1749, nil(), {a, slots, I(3)}, answers(I(3))},
      {"past a mark to the key", 1749, nil(), {a, slots, I(1)}, answers(I(3))},
      {"a LargeInteger of the key's value", 1749, nil(), {sameValue, slots, I(1)}, answers(I(2))},
      {"not one of the other sign", 1749, nil(), {negative, slots, I(1)}, answers(I(4))},
      {"a stranger stops at nil", 1749, nil(), {heap.array(fixtureNew, 1), slots, I(1)}, answers(I(4))},
      {"round past the end", 1749, nil(), {a, slots, I(5)}, answers(I(3))},
      {"a SmallInteger", 1749, nil(), {I(-7), slots, I(5)}, answers(I(6))},
      {"b after the nil is not reached", 1749, nil(), {b, slots, I(1)}, answers(I(4))},
      {"a full Array", 1749, nil(), {a, full, I(2)}, answers(I(0))},
      {"start 0", 1749, nil(), {a, slots, I(0)}, failsWith(3)},
      {"start past the end", 1749, nil(), {a, slots, I(7)}, failsWith(3)},
      {"start nil", 1749, nil(), {a, slots, nil()}, failsWith(3)},
      {"slots nil", 1749, nil(), {a, nil(), I(1)}, failsWith(3)},
      {"slots a SmallInteger", 1749, nil(), {a, I(4), I(1)}, failsWith(3)},
      {"slots a String", 1749, nil(), {a, str("abc"), I(1)}, failsWith(3)},
      {"slots a ByteArray", 1749, nil(), {a, bytesObj, I(1)}, failsWith(3)},
      {"slots an empty Array", 1749, nil(), {a, heap.array(fixtureNew, 0), I(1)}, failsWith(3)},
      {"slots of another class", 1749, nil(), {a, heap.ptrObj(fixtureNew, heap.objectClass, 3), I(1)}, failsWith(3)},
  });
}

}  // namespace
