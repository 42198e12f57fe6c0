// The integer conversions between C values and objects.
#include "ext/exCInt.h"
#include "support/testHeap.h"
#include "mman/mmInteger.h"

#include <cstring>
#include <vector>

// Pins down cSignedToOop, cUnsignedToOop and stOopToCValue with exact values. Integers that fit a
// SmallInteger must come back as immediates; larger ones become LargeIntegers whose bytes hold the
// magnitude, lowest byte first. The way back is checked by the answer, 1 or 0, and by the bytes
// stored. bytesOf copies an object's data into a vector for comparison.
class ObjCInt : public SpaceObjFixture {
protected:
  std::vector<q8> bytesOf(oop o) {
    return std::vector<q8>(objBytePtr(o), objBytePtr(o) + objDataSize(o));
  }
};

TEST_F(ObjCInt, SignedAndUnsignedConversions) {
  EXPECT_EQ(cSignedToOop(536870911), oopFromInt(536870911));
  EXPECT_EQ(cSignedToOop(-536870912), oopFromInt(-536870912));
  oop p = cSignedToOop(536870912);
  EXPECT_EQ(objClass(p), heap.largePositiveClass);
  EXPECT_EQ(bytesOf(p), (std::vector<q8>{0, 0, 0, 0x20}));
  // The sign lives in the class alone: the magnitude 0x20000001 gives the bytes 1, 0, 0, 0x20.
  oop n = cSignedToOop(-(536870912LL + 1));
  EXPECT_EQ(objClass(n), heap.largeNegativeClass);
  EXPECT_EQ(bytesOf(n), (std::vector<q8>{1, 0, 0, 0x20}));
  // The magnitude 2^63 does not fit a longlong, yet it must come out as eight bytes topped by
  // 0x80.
  oop minimum = cSignedToOop(INT64_MIN);
  ASSERT_EQ(objDataSize(minimum), 8u);
  EXPECT_EQ(objBytePtr(minimum)[7], 0x80);
  EXPECT_EQ(objClass(minimum), heap.largeNegativeClass);
  oop all = cUnsignedToOop(~0ull);
  EXPECT_EQ(bytesOf(all), std::vector<q8>(8, 0xFF));
  EXPECT_EQ(cUnsignedToOop(536870911), oopFromInt(536870911));
  EXPECT_EQ(objDataSize(cUnsignedToOop(0x100000000ull)), 5u);
}

TEST_F(ObjCInt, ObjectsToCValues) {
  ulonglong wide = 0;
  EXPECT_EQ(stOopToCValue(&wide, oopFromInt(-1), Signed, 8), 1);
  EXPECT_EQ(wide, ~0ull);
  q16 half = 0;
  // A 2-byte destination accepts this 32-bit value and keeps its low half.
  EXPECT_EQ(stOopToCValue(&half, cUnsignedToOop(4294967295ull), Unsigned, 2), 1);
  EXPECT_EQ(half, 0xFFFF);
  q32 word = 0x5555;
  EXPECT_EQ(stOopToCValue(&word, cUnsignedToOop(0x100000000ull), Unsigned, 4), 0);
  EXPECT_EQ(stOopToCValue(&word, oopFromInt(3), Unsigned, 3), 0);
  // Neither refusal above, 2^32 for four bytes nor the width 3, may touch the destination.
  EXPECT_EQ(word, 0x5555u);
  EXPECT_EQ(stOopToCValue(&word, oopFromChar('z'), Unsigned, 4), 1);
  EXPECT_EQ(word, q32('z'));
  EXPECT_EQ(stOopToCValue(&word, cSignedToOop(-(1LL << 31)), Signed, 4), 1);
  EXPECT_EQ(word, 0x80000000u);
  EXPECT_EQ(stOopToCValue(&wide, cSignedToOop(-(1LL << 40)), Signed, 8), 1);
  EXPECT_EQ(longlong(wide), -(1LL << 40));
  EXPECT_EQ(stOopToCValue(&word, heap.array(fixtureOld, 1), Unsigned, 4), 0);
  // Unaligned destinations are fine.
  q8 buffer[12] = {};
  EXPECT_EQ(stOopToCValue(buffer + 1, oopFromInt(0x1234), Unsigned, 4), 1);
  q32 back;
  memcpy(&back, buffer + 1, 4);
  EXPECT_EQ(back, 0x1234u);
}
