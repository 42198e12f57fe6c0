// Character scanning: both primitives measure the same runs alike, stop at
// stop characters and at the margin, and fail without touching the scanner.
#include "ext/exScanChar.h"
#include "mman/mmObj.h"
#include "support/directPrim.h"
#include "support/testHeap.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Runs the two scanning primitives directly on small hand-built objects and checks the answer
// along with what they store in the scanner. The flat primitive reads widths from the table in the
// scanner's third slot, while the paged one gets an object of width pages as an extra argument.
// Both look up each text byte in a code map, add the width of its code to x, and on success store
// the end index and x in the scanner. The failure tests expect both slots unchanged, even when the
// bad width comes after characters already measured.
constexpr oopInt letterWidth = 10;

class ScanChar : public SpaceObjFixture {
protected:
  static oop I(oopInt v) { return oopFromInt(v); }
  oop str(const std::string &text) {
    oop s = heap.byteObj(fixtureNew, heap.byteStringClass, q32(text.size()));
    memcpy(objBytePtr(s), text.data(), text.size());
    return s;
  }
  // Byte c maps to code c, except that ' ' and '\r' stop the scan.
  oop codeMap() {
    oop m = heap.byteObj(fixtureNew, heap.byteArrayClass, 512);
    // c has to be wider than a byte, or the loop could not reach 256.
    for (q16 c = 0; c < 256; ++c) setCode(m, q8(c), c == ' ' || c == '\r' ? scanStopCode : c);
    return m;
  }
  // Codes take two bytes each in host order, so the code for byte c lies at offset 2 * c.
  static void setCode(oop map, q8 c, q16 code) { memcpy(objBytePtr(map) + 2 * c, &code, 2); }
  oop widthArray(q32 slots, oopInt width) {
    oop a = heap.array(fixtureNew, slots);
    for (q32 i = 0; i < slots; ++i) objSetSlotNoCheck(a, i, I(width));
    return a;
  }
  oop scanner(oopInt x, oop table) {
    // Slot 0 is the running x, slot 1 the last index and slot 2 the width table. Paged scans get
    // nil in slot 2, which shows that they do not need it.
    oop s = heap.array(fixtureNew, 3);
    objSetSlotNoCheck(s, 0, I(x));
    objSetSlotNoCheck(s, 1, I(0));
    objSetSlotNoCheck(s, 2, table);
    return s;
  }
  // A kind of Array with one named slot before its pages.
  oop pages(std::initializer_list<oop> list) {
    // The named slot comes first, so page 0 lies in slot 1. A primitive that forgot to skip named
    // slots would take the wrong object for a page.
    oop cls = heap.makeClass("WidthPages", heap.arrayClass, fmtPointers | fmtIndexable | 1);
    oop p = heap.ptrObj(fixtureNew, cls, q32(1 + list.size()));
    q32 i = 1;
    for (oop page : list) objSetSlotNoCheck(p, i++, page);
    return p;
  }

  PrimOutcome flat(oop s, oopInt start, oopInt stop, oop text, oopInt right, oop map) {
    return callDirect(primScanCharacters, s, I(start), I(stop), text, I(right), map);
  }
  PrimOutcome paged(oop s, oopInt start, oopInt stop, oop text, oopInt right, oop map, oop widths) {
    return callDirect(primScanByteIndexed, s, I(start), I(stop), text, I(right), map, widths);
  }
  static oop entry(int e) { return primErrorEntry(e); }
};

TEST_F(ScanChar, BothPrimitivesMeasureRunsAlike) {
  struct Case {
    const char *what, *text;
    oopInt start, stop, rightX, x;
    // The expected outcome. With letters 10 wide and a margin of 29, "abc" reaches 10 and 20, and
    // the third letter would make 30, so the scan ends at index 3 with x still 20; at a margin of
    // 30 it fits, because only going past the margin stops the scan. At a stop character the
    // answer is its byte value, and its width is not added. If start lies beyond stop, the end
    // index is stop and x is unchanged.
    oopInt answer, endIndex, endX;
  } cases[] = {
      {"reaches the stop index", "abc", 1, 3, 100, 0, scanReachedEnd, 3, 30},
      {"exactly at the margin is not past it", "abc", 1, 3, 30, 0, scanReachedEnd, 3, 30},
      {"passes the margin at the third", "abc", 1, 3, 29, 0, scanCrossedMargin, 3, 20},
      {"the first alone passes", "abc", 1, 3, 10, 5, scanCrossedMargin, 1, 5},
      {"a stop character at the start", "a b", 2, 3, 100, 7, ' ', 2, 7},
      {"a stop character later", "ab\rc", 1, 4, 100, 0, '\r', 3, 20},
      {"start beyond stop", "abc", 3, 2, 100, 4, scanReachedEnd, 2, 4},
      {"a middle run", "abcd", 2, 3, 100, 7, scanReachedEnd, 3, 27},
  };
  for (const Case &c : cases) {
    oop text = str(c.text);
    oop s1 = scanner(c.x, widthArray(256, letterWidth)), s2 = scanner(c.x, heap.nil);
    PrimOutcome a = flat(s1, c.start, c.stop, text, c.rightX, codeMap());
    PrimOutcome b = paged(s2, c.start, c.stop, text, c.rightX, codeMap(), pages({widthArray(256, letterWidth)}));
    for (auto [outcome, s] : {std::pair{a, s1}, std::pair{b, s2}}) {
      ASSERT_FALSE(outcome.failed) << c.what;
      EXPECT_EQ(outcome.answer, I(c.answer)) << c.what;
      EXPECT_EQ(objSlot(s, 1), I(c.endIndex)) << c.what;
      EXPECT_EQ(objSlot(s, 0), I(c.endX)) << c.what;
    }
  }
}

TEST_F(ScanChar, PagedWidthsFollowTheCodesPage) {
  oop map = codeMap();
  // The high byte of a code selects the page and the low byte the slot in it: 0x0141 is slot 0x41
  // of page 1. "aLa" therefore measures 10 + 25 + 10 = 45.
  setCode(map, 'L', 0x0141);
  oop page1 = widthArray(256, 1);
  objSetSlotNoCheck(page1, 0x41, I(25));
  oop s = scanner(0, heap.nil);
  PrimOutcome out = paged(s, 1, 3, str("aLa"), 1000, map, pages({widthArray(256, letterWidth), page1}));
  ASSERT_FALSE(out.failed);
  EXPECT_EQ(objSlot(s, 0), I(45));
  // A code whose page lies beyond the table fails.
  setCode(map, 'L', 0x0241);
  EXPECT_EQ(paged(s, 1, 3, str("aLa"), 1000, map, pages({widthArray(256, 1), page1})).error, entry(0));
}

TEST_F(ScanChar, FlatFailuresLeaveTheScannerAlone) {
  oop text = str("abc"), map = codeMap(), shortMap = heap.byteObj(fixtureNew, heap.byteArrayClass, 510);
  oop bigCodes = codeMap();
  // 300 fits a two-byte code but lies outside a width table of 256 slots.
  setCode(bigCodes, 'b', 300);
  oop badWidth = widthArray(256, letterWidth);
  // 'a' and 'b' have good widths, so the failure comes at the third character, when a scanner
  // updated along the way would already have changed.
  objSetSlotNoCheck(badWidth, 'c', heap.nil);
  struct Case {
    const char *what;
    oop table, start, stop, text, right, map;
    // Entry 3 stands for an unusable argument, including a margin of 0, entry 6 for an index
    // outside the string, and entry 4 for trouble with the widths or the position. In the last row
    // the width is itself a SmallInteger; it is the sum of x and the widths that leaves the range.
    int failEntry;
  } cases[] = {
      {"a start that is no SmallInteger", widthArray(256, 1), heap.nil, I(3), text, I(9), map, 3},
      {"a margin of 0", widthArray(256, 1), I(1), I(3), text, I(0), map, 3},
      {"a string with pointers", widthArray(256, 1), I(1), I(1), heap.array(fixtureNew, 3), I(9), map, 3},
      {"an immediate code map", widthArray(256, 1), I(1), I(3), text, I(9), I(4), 3},
      {"a short code map", widthArray(256, 1), I(1), I(3), text, I(9), shortMap, 3},
      {"a start of 0", widthArray(256, 1), I(0), I(3), text, I(9), map, 6},
      {"a stop of 0", widthArray(256, 1), I(1), I(0), text, I(9), map, 6},
      {"a stop past the string", widthArray(256, 1), I(1), I(4), text, I(9), map, 6},
      {"a short width table", widthArray(255, 1), I(1), I(3), text, I(99), map, 4},
      {"a width that is no SmallInteger", badWidth, I(1), I(3), text, I(99), map, 4},
      {"a code beyond the width table", widthArray(256, 1), I(1), I(3), text, I(99), bigCodes, 4},
      {"a width carrying x below the SmallIntegers", widthArray(256, -(1 << 29)), I(1), I(3), text, I(99), map, 4},
  };
  for (const Case &c : cases) {
    oop s = scanner(3, c.table);
    PrimOutcome out = callDirect(primScanCharacters, s, c.start, c.stop, c.text, c.right, c.map);
    EXPECT_TRUE(out.failed) << c.what;
    EXPECT_EQ(out.error, entry(c.failEntry)) << c.what;
    EXPECT_EQ(objSlot(s, 0), I(3)) << c.what;
    EXPECT_EQ(objSlot(s, 1), I(0)) << c.what;
  }
  oop noPosition = scanner(0, widthArray(256, 1));
  objSetSlotNoCheck(noPosition, 0, heap.nil);
  EXPECT_EQ(flat(noPosition, 1, 3, text, 99, map).error, entry(4));
}

TEST_F(ScanChar, PagedFailuresAnswerEntryZero) {
  oop text = str("abc"), map = codeMap(), good = widthArray(256, 1);
  oop shortPage = widthArray(255, 1), badWidth = widthArray(256, 1);
  objSetSlotNoCheck(badWidth, 'b', heap.nil);
  // It is indexable and holds a good page in its first slot, so only its class, which does not
  // inherit from Array, can make it fail.
  oop notArray = heap.ptrObj(fixtureNew, heap.makeClass("Other", heap.objectClass, fmtPointers | fmtIndexable), 1);
  objSetSlotNoCheck(notArray, 0, good);
  struct Case {
    const char *what;
    oop x, start, stop, right, map, widths;
  } cases[] = {
      {"a stop of 0", I(0), I(1), I(0), I(9), map, pages({good})},
      {"a start of 0", I(0), I(0), I(3), I(9), map, pages({good})},
      {"a margin of 0", I(0), I(1), I(3), I(0), map, pages({good})},
      {"a stop past the string", I(0), I(1), I(4), I(9), map, pages({good})},
      {"a non-integer stop", I(0), I(1), heap.nil, I(9), map, pages({good})},
      {"a short code map", I(0), I(1), I(3), I(9), heap.byteObj(fixtureNew, heap.byteArrayClass, 2), pages({good})},
      {"widths not a kind of Array", I(0), I(1), I(3), I(9), map, notArray},
      {"immediate widths", I(0), I(1), I(3), I(9), map, I(1)},
      {"no page at all", I(0), I(1), I(3), I(9), map, pages({})},
      {"a short page", I(0), I(1), I(3), I(9), map, pages({shortPage})},
      {"a page that is no Array", I(0), I(1), I(3), I(9), map, pages({text})},
      {"a width that is no SmallInteger", I(0), I(1), I(3), I(9), map, pages({badWidth})},
      {"a position that is no SmallInteger", heap.nil, I(1), I(3), I(9), map, pages({good})},
  };
  for (const Case &c : cases) {
    oop s = scanner(0, heap.nil);
    // scanner() takes a plain integer for x, so the nil position of the last row has to be stored
    // afterwards.
    objSetSlotNoCheck(s, 0, c.x);
    PrimOutcome out = callDirect(primScanByteIndexed, s, c.start, c.stop, text, c.right, c.map, c.widths);
    EXPECT_TRUE(out.failed) << c.what;
    EXPECT_EQ(out.error, entry(0)) << c.what;
    EXPECT_EQ(objSlot(s, 0), c.x) << c.what;
    EXPECT_EQ(objSlot(s, 1), I(0)) << c.what;
  }
}

}  // namespace
