// String, byte and stream primitives: streams, range copies (plain, mapped,
// slots), equality, comparison, character searches, identity replacement and
// symbol lookup.
#include "mman/mmRt.h"
#include "mman/mmOldRt.h"
#include "mman/mmStringPrims.h"
#include "mman/primsFixture.h"
#include "stack/requests.h"

// Exercises primitives that read, write, copy, compare and search strings, byte objects and
// arrays. A test builds its objects, hands run a table of rows (label, primitive number, receiver,
// arguments, expected outcome), then inspects the objects left behind. Rows share objects and
// count on table order: a row may see a stream position or bytes that an earlier row changed, so
// moving rows can break a test. The range-copy tests also use call for single calls, and the
// mapped copy is reached through direct function calls, which is why that test handles the failure
// flag itself.
class PrimsString : public PrimsTest {
protected:
  oop streamClass = 0;
  void SetUp() override {
    PrimsTest::SetUp();
    // The 4 is the number of named slots and has to match the four that stream() fills.
    streamClass = heap.makeClass("ReadWriteStream", heap.objectClass, fmtPointers | 4);
  }
  // Takes raw oops without checking them, so a test can plant nil or a negative number. The
  // position counts elements already passed: with "abc" and position 2 the next read gives $c.
  oop stream(oop coll, oop position, oop readLimit, oop writeLimit) {
    oop s = heap.ptrObj(fixtureNew, streamClass, 4);
    objSetSlotNoCheck(s, 0, coll);
    objSetSlotNoCheck(s, 1, position);
    objSetSlotNoCheck(s, 2, readLimit);
    objSetSlotNoCheck(s, 3, writeLimit);
    return s;
  }
  // An empty old object as a loaded image holds it: no body at all.
  oop bodiless(oop cls) {
    oop o = heap.byteObj(fixtureOld, cls, 0);
    // Clearing the body pointer means a primitive must look at the size before it follows the
    // pointer, even when there is nothing to read.
    oteOf(o)->ptr = 0;
    return o;
  }
};

// Both limits and the collection's real size have to hold. A refused call must leave the position
// and the contents alone, which the checks after the table confirm.
TEST_F(PrimsString, StreamsOverByteStrings) {
  oop abc = str("abc");
  oop atEnd = stream(abc, I(3), I(3), I(3));
  // Shared by two rows: the read takes the last character and moves the position from 2 to 3,
  // which is what makes the following atEnd row answer true.
  oop reading = stream(abc, I(2), I(3), I(3));
  oop overArray = stream(arrayOf({C('a')}), I(0), I(1), I(1));
  oop nilPosition = stream(abc, nil(), I(3), I(3));
  // The limit of 9 would allow a read at position 3, but the string has three bytes, so the size
  // of the collection has to be checked as well as the limit.
  oop pastCollection = stream(abc, I(3), I(9), I(9));
  oop negative = stream(abc, I(-1), I(3), I(3));
  oop frozen = str("xyz");
  objSetImmutable(frozen, true);
  oop writingFrozen = stream(frozen, I(0), I(0), I(3));
  oop xyz = str("...");
  // Position 1 with a read limit of 0 separates the limits: writing depends on the write limit of
  // 3, and the byte goes to the second place.
  oop writing = stream(xyz, I(1), I(0), I(3));
  // Two slots leave no room for a read limit or write limit, so the size of the receiver must be
  // checked before those slots are read.
  oop tooShort = heap.ptrObj(fixtureNew, heap.pointClass, 2);
  run({
      {"next at end", 65, atEnd, {}, failsWith(6)},
      {"atEnd at end", 67, atEnd, {}, answers(T())},
      {"next", 65, reading, {}, answers(C('c'))},
      {"atEnd after the last next", 67, reading, {}, answers(T())},
      {"next over an Array", 65, overArray, {}, failsWith(0)},
      {"nextPut: over an Array", 66, overArray, {C('a')}, failsWith(0)},
      {"next with nil position", 65, nilPosition, {}, failsWith(4)},
      {"nextPut: with nil position", 66, nilPosition, {C('a')}, failsWith(4)},
      {"atEnd with nil position", 67, nilPosition, {}, failsWith(4)},
      {"next past the collection", 65, pastCollection, {}, failsWith(6)},
      {"next at a negative position", 65, negative, {}, failsWith(6)},
      {"nextPut: code 300", 66, writing, {C(300)}, failsWith(3)},
      {"nextPut: into a frozen string", 66, writingFrozen, {C('a')}, failsWith(23)},
      {"nextPut: $b", 66, writing, {C('b')}, answers(C('b'))},
      {"atEnd not at end", 67, stream(abc, I(0), I(3), I(3)), {}, answers(F())},
      {"immediate receiver", 65, I(1), {}, failsWith(5)},
      {"receiver without the stream variables", 66, tooShort, {C('a')}, failsWith(5)},
  });
  EXPECT_EQ(objSlot(reading, 1), I(3));
  // The refused nextPut: must not have advanced the stream.
  EXPECT_EQ(objSlot(writingFrozen, 1), I(0));
  // The code 300 row runs first on this same stream. Had it moved the position, $b would have
  // landed in the third place.
  EXPECT_EQ(text(xyz), ".b.");
  EXPECT_EQ(objSlot(writing, 1), I(2));
  EXPECT_EQ(objSlot(writing, 2), I(0));  // the read limit stays
}

// The model of a byte-range copy: first to last, or last to first when the
// destination starts inside the source range of the same object.
static std::string modelReplace(std::string dst, int start, int stop, const std::string &srcIn, int from,
                                bool same) {
  // When same is set the loops read dst itself and not this copy, so a step sees what earlier
  // steps wrote, just as an in-place copy does.
  std::string src = same ? dst : srcIn;
  int count = stop - start + 1;
  // The upper bound includes from + count, where the ranges merely touch. For 4..6 from 1 the
  // count is 3 and 4 <= 4 selects backward, though either direction gives "abcabc".
  if (same && start > from && start <= from + count) {
    // For "abcdef", 2..4 from 1, this moves c, then b, then a, giving "aabcef". Going forward
    // would reread the a just written and give "aaaaef".
    for (int k = count - 1; k >= 0; k--) dst[start - 1 + k] = dst[from - 1 + k];
  } else {
    // With the destination below the source, forward order reads a byte before it is overwritten:
    // 1..3 from 2 turns "abcdef" into "bcddef".
    for (int k = 0; k < count; k++) dst[start - 1 + k] = (same ? dst : src)[from - 1 + k];
  }
  return dst;
}

TEST_F(PrimsString, ByteRangeCopiesKeepTheirDirection) {
  struct Copy {
    const char *text;
    int start, stop, from;
    const char *expected;
  };
  // Thirty characters, enough for copies of 25 bytes at different offsets within one string.
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123";
  const Copy copies[] = {
      {"abcdef", 2, 4, 1, "aabcef"},                        // backward
      {"abcdef", 1, 3, 2, "bcddef"},                        // forward
      {"abcdef", 4, 6, 1, "abcabc"},                        // one past the end: backward
      {alphabet.c_str(), 2, 26, 1, nullptr},                // 25 bytes backward
      {alphabet.c_str(), 1, 25, 2, nullptr},                // 25 bytes forward, block move
      {alphabet.c_str(), 1, 25, 6, nullptr},
  };
  for (const Copy &c : copies) {
    // A fresh string per case, because the copy changes its receiver, which is also its source.
    oop s = str(c.text);
    PrimOutcome out = call(105, s, {I(c.start), I(c.stop), s, I(c.from)});
    ASSERT_FALSE(out.failed) << c.text << c.start;
    EXPECT_EQ(out.answer, s);
    // The short cases have results written out by hand; a null expected text means the model works
    // it out from the same range.
    std::string expected = c.expected ? c.expected : modelReplace(c.text, c.start, c.stop, "", c.from, true);
    EXPECT_EQ(text(s), expected) << c.start << ".." << c.stop << " from " << c.from;
  }
}

// Range checks come down to two kinds of empty range: 5 to 4 is accepted, even on a frozen
// receiver since nothing is stored, while 1 to 0 is refused.
TEST_F(PrimsString, ByteRangeCopyChecks) {
  oop dst = str("abcdef");
  oop frozen = str("abcdef");
  objSetImmutable(frozen, true);
  // Three bytes, so copying 1..3 from 2 would need a fourth source byte and is refused.
  oop src = str("XYZ");
  // Same kind of body as a string but another class: 105 refuses it as a source for a string and
  // 559 accepts it.
  oop bytesSrc = bytes(heap.byteArrayClass, {'1', '2'});
  oop array = arrayOf({I(1)});
  run({
      {"1 to 0 is refused", 105, dst, {I(1), I(0), src, I(1)}, failsWith(0)},
      {"5 to 4 copies nothing", 105, frozen, {I(5), I(4), src, I(1)}, answers(frozen)},
      {"frozen receiver", 105, frozen, {I(1), I(1), src, I(1)}, failsWith(0)},
      {"stop beyond the receiver", 105, dst, {I(5), I(7), src, I(1)}, failsWith(0)},
      {"source too short", 105, dst, {I(1), I(3), src, I(2)}, failsWith(0)},
      {"source start 0", 105, dst, {I(1), I(1), src, I(0)}, failsWith(0)},
      {"non-integer start", 105, dst, {nil(), I(1), src, I(1)}, failsWith(0)},
      {"105 wants the receiver's class", 105, dst, {I(1), I(2), bytesSrc, I(1)}, failsWith(0)},
      {"559 takes any byte source", 559, dst, {I(1), I(2), bytesSrc, I(1)}, answers(dst)},
      {"559 refuses a pointer source", 559, dst, {I(1), I(1), array, I(1)}, failsWith(0)},
      {"559 refuses an immediate source", 559, dst, {I(1), I(1), I(3), I(1)}, failsWith(0)},
      {"559 refuses a pointer receiver", 559, array, {I(1), I(1), bytesSrc, I(1)}, failsWith(0)},
      {"105 refuses an immediate receiver", 105, I(3), {I(1), I(1), src, I(1)}, failsWith(0)},
  });
  // One row on dst succeeds with a nonempty range, storing '1' and '2' in the first two bytes. The
  // other rows must leave no partial copy behind.
  EXPECT_EQ(text(dst), "12cdef");
  EXPECT_EQ(text(frozen), "abcdef");
}

TEST_F(PrimsString, MappedCopyStopsAtAnEntryAbove255) {
  // The map holds 256 entries of 16 bits, one per byte code, hence 512 bytes.
  oop map = heap.byteObj(fixtureNew, heap.byteArrayClass, 512);
  // Lower-case letters map to upper case and the rest to themselves: 'a' is 97 and its entry is
  // 65, 'A'.
  for (q32 b = 0; b < 256; b++) primSetUnit16(objBytePtr(map), b, q16(b >= 'a' && b <= 'z' ? b - 32 : b));
  oop upper = str("........");
  oop src = str("hello");
  // These functions are called directly, so the flag is cleared by hand before its value can mean
  // anything.
  primFailed = false;
  EXPECT_EQ(replaceBytesFromToWithMap(upper, I(2), I(6), src, I(1), map), upper);
  EXPECT_FALSE(primFailed);
  EXPECT_EQ(text(upper), ".HELLO..");

  // With a request pending the answer is committed and the requests served.
  setRequest(inputRequest);
  EXPECT_EQ(replaceBytesFromToWithMap(upper, I(1), I(1), src, I(1), map), upper);
  EXPECT_FALSE(isRequested(inputRequest));
  EXPECT_EQ(anyReq, anyAck);
  EXPECT_EQ(text(upper), "HHELLO..");

  // An entry of 300 does not fit in a byte. Copying "xAy" stores X for x, stops at A and never
  // reaches y.
  primSetUnit16(objBytePtr(map), 'A', 300);
  oop dst = str("...");
  EXPECT_EQ(replaceFromToWithMap(dst, I(1), I(3), str("xAy"), I(1), map), 0);
  EXPECT_EQ(text(dst), "X..");  // written up to the refused byte

  // 510 bytes hold 255 entries, one short. The map is refused for its size, although no character
  // of "hello" would need the last entry.
  oop shortMap = heap.byteObj(fixtureNew, heap.byteArrayClass, 510);
  struct Refusal {
    const char *what;
    oop rcvr, start, src, map;
  } refusals[] = {
      {"map of 510 bytes", dst, I(1), src, shortMap},
      {"pointer map", dst, I(1), src, arrayOf({})},
      {"non-integer start", dst, nil(), src, map},
      {"pointer source", dst, I(1), arrayOf({I(1)}), map},
      {"immediate receiver", I(1), I(1), src, map},
  };
  for (const Refusal &r : refusals) {
    // Reset per case, or a failure left by the previous case would hide one that wrongly succeeds.
    primFailed = false;
    replaceBytesFromToWithMap(r.rcvr, r.start, I(1), r.src, I(1), r.map);
    EXPECT_TRUE(primFailed) << r.what;
    EXPECT_EQ(primFields().primError, primErrorEntry(0)) << r.what;
  }
}

// Slot copies distinguish their failures: a wrong kind of argument fails with 3, a bad range with
// 6, a frozen receiver with 23 and an immediate receiver with 5.
TEST_F(PrimsString, SlotRangeCopies) {
  oop oldA = heap.array(fixtureOld, 2), oldB = arrayOf({I(7), I(8)}, fixtureOld);
  oop frozen = arrayOf({I(1)});
  objSetImmutable(frozen, true);
  oop points = heap.ptrObj(fixtureNew, heap.pointClass, 2);
  run({
      {"one slot between old arrays", 450, oldA, {I(2), I(2), oldB, I(1)}, answers(oldA)},
      {"source of another class", 450, oldA, {I(1), I(1), points, I(1)}, failsWith(3)},
      {"immediate source", 450, oldA, {I(1), I(1), I(3), I(1)}, failsWith(3)},
      {"non-integer stop", 450, oldA, {I(1), nil(), oldB, I(1)}, failsWith(3)},
      {"stop beyond", 450, oldA, {I(1), I(3), oldB, I(1)}, failsWith(6)},
      {"source too short", 450, oldA, {I(1), I(2), oldB, I(2)}, failsWith(6)},
      {"1 to 0", 450, oldA, {I(1), I(0), oldB, I(1)}, failsWith(6)},
      {"empty range into frozen", 450, frozen, {I(2), I(1), frozen, I(1)}, answers(frozen)},
      {"frozen receiver", 450, frozen, {I(1), I(1), frozen, I(1)}, failsWith(23)},
      {"immediate receiver", 450, I(1), {I(1), I(1), oldB, I(1)}, failsWith(5)},
  });
  // objSlot counts from 0, so this is slot 2 of the copy, holding the 7 from slot 1 of oldB. The
  // refused rows after it must not disturb it.
  EXPECT_EQ(objSlot(oldA, 1), I(7));
  // One store check for the whole receiver, even for immediates.
  EXPECT_TRUE(objInRt(oldA));

  // Tries a short and a longer overlapping copy in both directions.
  for (int n : {5, 25}) {
    for (bool backward : {true, false}) {
      oop a = heap.array(fixtureNew, q32(n + 1));
      // Slot k holds the number k, so a value shows which slot it came from.
      for (int k = 0; k <= n; k++) objSetSlotNoCheck(a, q32(k), I(k));
      std::vector<oop> args = backward ? std::vector<oop>{I(2), I(n + 1), a, I(1)}
                                       : std::vector<oop>{I(1), I(n), a, I(2)};
      ASSERT_FALSE(call(450, a, args).failed);
      for (int k = 0; k < n; k++) {
        // For n = 5 a backward copy leaves 0 0 1 2 3 4 and a forward one 1 2 3 4 5 5. The wrong
        // direction would smear a single value across the range.
        int slot = backward ? k + 1 : k, expected = backward ? k : k + 1;
        EXPECT_EQ(objSlot(a, q32(slot)), I(expected)) << n << (backward ? " backward " : " forward ") << k;
      }
    }
  }
}

// Equality (223) answers a Boolean, comparison (417) answers -1, 0 or 1. A string that is a prefix
// of the other sorts first.
TEST_F(PrimsString, EqualityAndComparison) {
  oop abc = str("abc");
  oop byteArray = bytes(heap.byteArrayClass, {1});
  oop charArray = arrayOf({C('a'), C('b')});
  oop charArray2 = arrayOf({C('a'), C('c')});
  // Its first element is no Character. The failure depends on the side it stands on: 4 as the
  // receiver, 3 as the argument.
  oop mixedArray = arrayOf({I(1), C('b')});
  // The first units match and 0x200 is above 0x1FF, so the answer is 1. Comparing byte by byte on
  // a little-endian machine would meet 00 against FF and answer -1.
  oop two1 = twoByte({0x100, 0x200}), two2 = twoByte({0x100, 0x1FF});
  run({
      {"'' = '' without bodies", 223, bodiless(heap.byteStringClass), {bodiless(heap.byteStringClass)}, answers(T())},
      {"'abc' = 'abc'", 223, abc, {str("abc")}, answers(T())},
      {"'abc' = 'abd'", 223, abc, {str("abd")}, answers(F())},
      {"'abc' = 'ab'", 223, abc, {str("ab")}, answers(F())},
      {"= of another class", 223, abc, {bytes(heap.byteArrayClass, {'a', 'b', 'c'})}, failsWith(3)},
      {"= immediate", 223, abc, {I(1)}, failsWith(3)},
      {"'abc' < 'abd'", 417, abc, {str("abd")}, answers(I(-1))},
      {"'abc' > 'ab'", 417, abc, {str("ab")}, answers(I(1))},
      {"'abc' = 'abc'", 417, abc, {str("abc")}, answers(I(0))},
      {"'B' < 'a'", 417, str("B"), {str("a")}, answers(I(-1))},
      {"'' < 'a'", 417, str(""), {str("a")}, answers(I(-1))},
      {"two-byte by units", 417, two1, {two2}, answers(I(1))},
      {"Array with String", 417, charArray, {abc}, failsWith(3)},
      {"Array with Array", 417, charArray, {charArray2}, answers(I(-1))},
      {"Array holding a non-Character", 417, mixedArray, {charArray}, failsWith(4)},
      {"argument element not a Character", 417, charArray2, {mixedArray}, failsWith(3)},
      {"ByteArray receiver", 417, byteArray, {byteArray}, failsWith(4)},
      {"immediate receiver", 417, I(1), {abc}, failsWith(4)},
      {"immediate argument", 417, abc, {C('a')}, failsWith(3)},
  });
}

// An empty range answers nil before the bounds are looked at, as 9 to 2 on six characters shows.
// For the two-byte search, a code above 65535 answers nil even with a start of 0 and a nil stop.
TEST_F(PrimsString, CharacterSearches) {
  oop s = str("abcabc");
  // The same character stands at 2 and 4, so the two directions give different answers: 2 going up
  // from 1, and 4 going down from 4.
  oop two = twoByte({'a', 0x3042, 'c', 0x3042});
  run({
      {"next $c", 418, s, {C('c'), I(1), I(6)}, answers(I(3))},
      {"next $c from 4", 418, s, {C('c'), I(4), I(6)}, answers(I(6))},
      {"next $a in 2..3", 418, s, {C('a'), I(2), I(3)}, answers(nil())},
      {"next code 200", 418, s, {C(200), I(1), I(6)}, failsWith(3)},
      {"next non-Character", 418, s, {I(97), I(1), I(6)}, failsWith(3)},
      {"next start 0", 418, s, {C('a'), I(0), I(6)}, failsWith(6)},
      {"next stop 7", 418, s, {C('a'), I(1), I(7)}, failsWith(6)},
      {"next start 4 stop 2", 418, s, {C('a'), I(4), I(2)}, answers(nil())},
      {"next start 9 stop 2", 418, s, {C('a'), I(9), I(2)}, answers(nil())},
      {"next nil stop", 418, s, {C('a'), I(1), nil()}, failsWith(3)},
      {"prev $a from 4 to 2", 419, s, {C('a'), I(4), I(2)}, answers(I(4))},
      {"prev $b from 4 to 2", 419, s, {C('b'), I(4), I(2)}, answers(I(2))},
      {"prev $c from 2 to 1", 419, s, {C('c'), I(2), I(1)}, answers(nil())},
      {"prev stop above start", 419, s, {C('a'), I(2), I(4)}, answers(nil())},
      {"prev start 7", 419, s, {C('a'), I(7), I(1)}, failsWith(6)},
      {"prev stop 0", 419, s, {C('a'), I(3), I(0)}, failsWith(6)},
      {"two-byte next", 344, two, {C(0x3042), I(1), I(4)}, answers(I(2))},
      {"two-byte prev", 345, two, {C(0x3042), I(4), I(1)}, answers(I(4))},
      {"two-byte above 65535", 344, two, {C(70000), I(0), nil()}, answers(nil())},
      {"two-byte stop 5", 344, two, {C('a'), I(1), I(5)}, failsWith(6)},
      {"two-byte prev none", 345, two, {C('b'), I(4), I(1)}, answers(nil())},
      {"immediate receiver", 418, I(1), {C('a'), I(1), I(1)}, failsWith(5)},
  });
}

// The arguments are the object sought, its replacement, start and stop. Passing the same object
// twice turns the primitive into a plain search, which is why it works on a frozen array. A start
// above the stop searches downwards.
TEST_F(PrimsString, IdentitySearchAndReplace) {
  oop two = I(2);
  // With 2 in slots 2 and 4, searching 4 to 1 answers 4 and searching 1 to 4 answers 2.
  oop a = arrayOf({I(1), two, I(3), two});
  oop frozen = arrayOf({I(1), two});
  objSetImmutable(frozen, true);
  oop empty = heap.array(fixtureNew, 0);
  oop old = arrayOf({I(0), I(5)}, fixtureOld);
  oop newValue = arrayOf({});
  run({
      {"2 from 4 to 1", 422, a, {two, two, I(4), I(1)}, answers(I(4))},
      {"2 from 1 to 4", 422, a, {two, two, I(1), I(4)}, answers(I(2))},
      {"none in 3..3", 422, a, {two, two, I(3), I(3)}, answers(I(0))},
      {"empty 1 to 0", 422, empty, {two, two, I(1), I(0)}, answers(I(0))},
      {"empty 1 to 1", 422, empty, {two, two, I(1), I(1)}, failsWith(6)},
      {"stop 5", 422, a, {two, two, I(1), I(5)}, failsWith(6)},
      {"non-integer start", 422, a, {two, two, nil(), I(1)}, failsWith(3)},
      {"replace by itself in frozen", 422, frozen, {two, two, I(1), I(2)}, answers(I(2))},
      {"replace in frozen", 422, frozen, {two, I(9), I(1), I(2)}, failsWith(23)},
      {"replace with a new object", 422, old, {I(5), newValue, I(1), I(2)}, answers(I(2))},
      {"immediate receiver", 422, I(1), {two, two, I(1), I(1)}, failsWith(5)},
  });
  EXPECT_EQ(objSlot(old, 1), newValue);
  // An old object now refers to a new one, so it must be in the remembered table, or a scavenge
  // could miss that reference.
  EXPECT_TRUE(objInRt(old));
  EXPECT_EQ(objSlot(frozen, 1), two);
}

TEST_F(PrimsString, SymbolLookup) {
  oop twoByteSymbol = heap.makeClass("TwoByteSymbol", heap.twoByteStringClass, fmtIndexable);
  // Enters the new class in the registry, the place where the runtime can find it, before any
  // lookup of a wide symbol.
  objSetSlotNoCheck(heap.registry, twoByteSymbolClassX, twoByteSymbol);
  auto symbol = [&](const char *t) {
    oop s = str(t);
    // Turns the string into a symbol by changing the class in its table entry; the bytes stay as
    // they are.
    oteOf(s)->classOop = heap.symbolClass;
    return s;
  };
  oop hello = symbol("hello"), help = symbol("help");
  oop empty = bodiless(heap.symbolClass);
  // Four bytes, that is two units of 16 bits, filled in by the next two lines.
  oop wide = heap.byteObj(fixtureNew, twoByteSymbol, 4);
  primSetUnit16(objBytePtr(wide), 0, 'h');
  primSetUnit16(objBytePtr(wide), 1, 0x3042);
  oop plainHello = str("hello");
  // The integer and the plain string are not symbols and must be passed over. The plain string has
  // the same text as hello, so a lookup that compared text alone could answer the wrong object.
  oop table = arrayOf({I(1), plainHello, help, wide, hello});
  std::vector<q16> longUnits(200, 'x');
  // 200 units take 400 bytes. Although all of them would fit in single bytes, a target this long
  // fails with 3 instead of answering nil.
  oop longTarget = heap.byteObj(fixtureNew, heap.twoByteStringClass, 400);
  for (q32 k = 0; k < 200; k++) primSetUnit16(objBytePtr(longTarget), k, longUnits[k]);
  run({
      {"ByteString target", 432, table, {str("hello")}, answers(hello)},
      {"Symbol target", 432, table, {symbol("help")}, answers(help)},
      {"narrow two-byte target", 432, table, {twoByte({'h', 'e', 'l', 'l', 'o'})}, answers(hello)},
      {"wide two-byte target", 432, table, {twoByte({'h', 0x3042})}, answers(wide)},
      {"200 narrow characters", 432, table, {longTarget}, failsWith(3)},
      {"not found", 432, table, {str("hel")}, answers(nil())},
      {"empty target, empty symbol without a body", 432, arrayOf({empty}), {bodiless(heap.byteStringClass)},
       answers(empty)},
      {"Array target", 432, table, {arrayOf({})}, failsWith(3)},
      {"immediate target", 432, table, {C('h')}, failsWith(3)},
      {"immediate receiver", 432, I(3), {str("hello")}, failsWith(5)},
  });
}
