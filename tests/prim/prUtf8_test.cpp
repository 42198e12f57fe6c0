// Character access in UTF-8 strings: characters are whole well-formed
// sequences and bytes no sequence holds, the eight-bytes-at-once counting
// agrees with a walk character by character wherever the sequences fall,
// and the primitives answer indices from 1 and fail outside the characters.
// The conversions between UTF-8 and UTF-16 the GUI's text takes: U+FFFD
// for each ill-formed piece, the rest as it is.
#include "mman/mmObj.h"
#include "prim/numFixture.h"
#include "prim/prUtf8.h"
#include "mman/mmObjPrims.h"

#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

const q8 *bytesOf(const std::string &s) { return reinterpret_cast<const q8 *>(s.data()); }

// The byte indices (from 0) where characters start, one character at a time.
std::vector<q32> startsByCharacters(const std::string &s) {
  std::vector<q32> starts;
  for (q32 i = 0; i < s.size(); i += utf8CharacterBytes(bytesOf(s), q32(s.size()), i)) starts.push_back(i);
  return starts;
}

void expectAgreement(const std::string &s) {
  const q8 *b = bytesOf(s);
  q32 n = q32(s.size());
  std::vector<q32> starts = startsByCharacters(s);
  ASSERT_EQ(utf8CharacterCount(b, n), starts.size()) << s;
  for (q32 k = 0; k < starts.size(); k++) ASSERT_EQ(utf8CharacterStart(b, n, k), starts[k]) << s << " #" << k;
  EXPECT_EQ(utf8CharacterStart(b, n, q32(starts.size())), n);
}

// Each text's characters by code; a byte no sequence holds stands for
// 0xDC00 + byte, and every character's code gives back its bytes.
TEST(Utf8, CharactersAndTheirCodes) {
  struct Case { std::string text; std::vector<q32> codes; };
  const Case cases[] = {
      {"a", {0x61}},
      {"\xC3\xA9", {0xE9}},
      {"\xE2\x82\xAC", {0x20AC}},
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"\xF4\x8F\xBF\xBF", {0x10FFFF}},
      {"\x80", {0xDC80}},                                        // a continuation byte alone
      {"\xC3", {0xDCC3}},                                        // cut short at the end
      {"\xC3" "A", {0xDCC3, 0x41}},                              // cut short by a character
      {"\xE2\x82", {0xDCE2, 0xDC82}},
      {"\xF0\x9F\x98" "b", {0xDCF0, 0xDC9F, 0xDC98, 0x62}},
      {"\xC0\x80", {0xDCC0, 0xDC80}},                            // overlong
      {"\xE0\x80\xAF", {0xDCE0, 0xDC80, 0xDCAF}},
      {"\xF0\x8F\xBF\xBF", {0xDCF0, 0xDC8F, 0xDCBF, 0xDCBF}},
      {"\xED\xA0\x80", {0xDCED, 0xDCA0, 0xDC80}},                // a surrogate's bytes
      {"\xF4\x90\x80\x80", {0xDCF4, 0xDC90, 0xDC80, 0xDC80}},    // past U+10FFFF
      {"\xFF\xFE", {0xDCFF, 0xDCFE}},
      {"a\xC3\xA9\x80\xE2\x82\xAC", {0x61, 0xE9, 0xDC80, 0x20AC}},
  };
  for (const Case &c : cases) {
    std::vector<q32> starts = startsByCharacters(c.text), codes;
    std::string back;
    for (q32 at : starts) {
      codes.push_back(utf8CharacterCode(bytesOf(c.text), q32(c.text.size()), at));
      q8 out[4];
      back.append(reinterpret_cast<char *>(out), utf8Encode(codes.back(), out));
    }
    EXPECT_EQ(codes, c.codes) << c.text;
    EXPECT_EQ(back, c.text);
    expectAgreement(c.text);
  }
  // Codes no String holds as themselves: other surrogates and codes past
  // Unicode's last become the replacement character.
  for (q32 code : {0xD800u, 0xDC7Fu, 0xDD00u, 0x110000u, 0x3FFFFFFFu}) {
    q8 out[4];
    ASSERT_EQ(utf8Encode(code, out), 3u) << code;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 3), "\xEF\xBF\xBD") << code;
  }
}

TEST(Utf8, WordCountingAgreesWithCharacters) {
  // Characters of 1 to 4 bytes and stray bytes, placed at every offset
  // across word boundaries.
  const char *pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80", "\xE2\x82", "\xFF"};
  for (const char *piece : pieces)
    for (int lead = 0; lead < 9; lead++) expectAgreement(std::string(lead, 'x') + piece + std::string(9, 'y'));
  expectAgreement("");
  expectAgreement("\x80\x80\x80");
  std::mt19937 random(32);
  for (int round = 0; round < 300; round++) {
    std::string s;
    int count = int(random() % 40);
    for (int i = 0; i < count; i++) s += pieces[random() % 7];
    expectAgreement(s);
  }
}

std::vector<q16> decoded(const std::string &s) {
  return utf16OfUtf8(reinterpret_cast<const q8 *>(s.data()), s.size());
}

TEST(Utf8, DecodingReplacesEachIllFormedPieceAndKeepsTheRest) {
  const q16 bad = 0xFFFD;
  struct Case {
    const char *what;
    std::string bytes;
    std::vector<q16> units;
  } cases[] = {
      {"ASCII", "Ab", {'A', 'b'}},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {0xE9, 0x20AC, 0xD83D, 0xDE00}},
      {"the largest code", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
      {"a cut-off sequence keeps the letter after it", "A\xE2\x82" "B", {'A', bad, 'B'}},
      {"a cut-off sequence at the end", "A\xF0\x9F\x98", {'A', bad}},
      {"a stray continuation byte", "\x80" "C", {bad, 'C'}},
      {"two stray continuation bytes", "\xBF\x80", {bad, bad}},
      {"a lead byte before a lead byte", "\xC3\xC3\xA9", {bad, 0xE9}},
      {"overlong two bytes (C0, C1)", "\xC0\xAF\xC1\xBF", {bad, bad, bad, bad}},
      {"overlong three bytes", "\xE0\x80\xAF", {bad, bad, bad}},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", {bad, bad, bad, bad}},
      {"an encoded surrogate", "\xED\xA0\x80", {bad, bad, bad}},
      {"past U+10FFFF", "\xF4\x90\x80\x80", {bad, bad, bad, bad}},
      {"bytes that start nothing", "\xF5\xFF" "d", {bad, bad, 'd'}},
      {"no bytes", "", {}},
  };
  for (const Case &c : cases) EXPECT_EQ(decoded(c.bytes), c.units) << c.what;
}

TEST(Utf8, EncodingPairsSurrogatesAndReplacesLoneOnes) {
  struct Case {
    const char *what;
    std::vector<q16> units;
    std::string bytes;
  } cases[] = {
      {"ASCII and a NUL", {'a', 0, 'b'}, std::string("a\0b", 3)},
      {"two and three bytes", {0xE9, 0x20AC, 0xFFFF}, "\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF"},
      {"a pair", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {"a lone high surrogate between letters", {'A', 0xD800, 'B'}, "A\xEF\xBF\xBD" "B"},
      {"a lone high surrogate at the end", {'A', 0xDBFF}, "A\xEF\xBF\xBD"},
      {"a lone low surrogate", {0xDC00, 'B'}, "\xEF\xBF\xBD" "B"},
      {"a pair the wrong way round", {0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a high surrogate before a pair", {0xD800, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const Case &c : cases) EXPECT_EQ(utf8OfUtf16(c.units.data(), c.units.size()), c.bytes) << c.what;
  // Whatever the units, the UTF-8 made of them decodes to them, with
  // U+FFFD where a surrogate stood alone.
  std::mt19937 random(73);
  const q16 pool[] = {'x', 0, 0x7FF, 0x800, 0xD7FF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF};
  for (int round = 0; round < 200; round++) {
    std::vector<q16> units;
    for (int i = int(random() % 12); i > 0; i--) units.push_back(pool[random() % std::size(pool)]);
    std::vector<q16> want;
    for (size_t i = 0; i < units.size(); i++) {
      bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF, low = units[i] >= 0xDC00 && units[i] <= 0xDFFF;
      if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        want.push_back(units[i]);
        want.push_back(units[++i]);
      } else {
        want.push_back(high || low ? 0xFFFD : units[i]);
      }
    }
    ASSERT_EQ(decoded(utf8OfUtf16(units.data(), units.size())), want) << round;
  }
}

class Utf8Prims : public NumPrimsTest {
protected:
  void SetUp() override {
    NumPrimsTest::SetUp();
    initUtf8Primitives();
    initObjectPrims();
  }
  // A WeakArray, the kernel's hint class.
  oop weakArray(q32 slots) {
    oop o = heap.ptrObj(fixtureNew, heap.weakArrayClass, slots);
    objSetMiscBits(o, isGCSpecialBit);
    return o;
  }
};

TEST_F(Utf8Prims, AnswersAndFailures) {
  // "a", e-acute, euro sign, "b", then nine ASCII letters: 13 characters.
  oop text = str("a\xC3\xA9\xE2\x82\xAC" "bcdefghijk");
  run({
      {"length of mixed text", 1710, text, {}, answers(I(13))},
      {"length of no bytes", 1710, str(""), {}, answers(I(0))},
      {"length of a pointer object", 1710, heap.array(fixtureNew, 2), {}, failsWith(5)},
      {"first character", 1711, text, {I(1)}, answers(I(1))},
      {"two-byte character", 1711, text, {I(2)}, answers(I(2))},
      {"three-byte character", 1711, text, {I(3)}, answers(I(4))},
      {"after it", 1711, text, {I(4)}, answers(I(7))},
      {"last character", 1711, text, {I(13)}, answers(I(16))},
      {"past the characters", 1711, text, {I(14)}, failsWith(6)},
      {"index 0", 1711, text, {I(0)}, failsWith(6)},
      {"negative index", 1711, text, {I(-1)}, failsWith(6)},
      {"index not an integer", 1711, text, {C('a')}, failsWith(3)},
      {"receiver with pointers", 1711, heap.array(fixtureNew, 2), {I(1)}, failsWith(5)},
      {"units of a pointer object", 1715, nil(), {heap.array(fixtureNew, 2)}, failsWith(3)},
      {"units of an integer", 1715, nil(), {I(3)}, failsWith(3)},
  });
  // The units as a ByteArray, two bytes each in the host's order.
  PrimOutcome units = call(1715, nil(), {str("A\xE2\x82" "B\xE2\x82\xAC")});
  ASSERT_FALSE(units.failed);
  EXPECT_EQ(objClass(units.answer), heap.byteArrayClass);
  const q16 want[] = {'A', 0xFFFD, 'B', 0x20AC};
  ASSERT_EQ(objByteDataSize(units.answer), sizeof want);
  EXPECT_EQ(memcmp(objBytePtr(units.answer), want, sizeof want), 0);
  PrimOutcome none = call(1715, I(0), {str("")});
  ASSERT_FALSE(none.failed);
  EXPECT_EQ(objByteDataSize(none.answer), 0u);
}

// Look-ups through the hint, in every order, answer what a walk from the
// start answers; a mutable string or a hint that does not fit its string
// is read from the start.
TEST_F(Utf8Prims, HintedLookupsAgreeWithWalksFromTheStart) {
  std::string s;
  const char *pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "b", "\x80", "\xE2\x82"};
  for (int i = 0; i < 300; i++) s += pieces[(i * 7 + i / 5) % 7];
  oop text = str(s.c_str()), ascii = str("plain ascii text"), hint = weakArray(5);
  objSetImmutable(text, true);
  objSetImmutable(ascii, true);
  std::vector<q32> starts = startsByCharacters(s);
  const q32 n = q32(starts.size());
  std::vector<q32> order;
  for (q32 k = 1; k <= n; k++) order.push_back(k);          // forwards
  for (q32 k = n; k >= 1; k--) order.push_back(k);          // backwards
  for (q32 k = 1; k <= n; k += 37) order.push_back(n + 1 - k); // far jumps
  std::mt19937 random(32);
  for (int i = 0; i < 200; i++) order.push_back(1 + q32(random() % n));
  for (q32 k : order) {
    PrimOutcome out = call(1713, text, {I(k), hint});
    ASSERT_FALSE(out.failed) << k;
    ASSERT_EQ(out.answer, I(starts[k - 1] + 1)) << k;
    if (k % 50 == 0) {  // another string read between, and back
      ASSERT_EQ(call(1713, ascii, {I(3), hint}).answer, I(3));
      ASSERT_EQ(call(1712, text, {hint}).answer, I(n));
    }
  }
  oop mutableText = str("a\xC3\xA9" "b");
  run({
      {"length through the hint", 1712, text, {hint}, answers(I(n))},
      {"past the characters", 1713, text, {I(n + 1), hint}, failsWith(6)},
      {"index 0", 1713, text, {I(0), hint}, failsWith(6)},
      {"not an integer", 1713, text, {C('a'), hint}, failsWith(3)},
      {"mutable string, read from the start", 1713, mutableText, {I(3), hint}, answers(I(4))},
      {"no hint", 1713, text, {I(2), nil()}, answers(I(starts[1] + 1))},
      {"length without a hint", 1712, mutableText, {nil()}, answers(I(3))},
  });
  // Only the kernel's hint is written: any other object fails the
  // primitive and keeps its slots.
  oop notHints[] = {heap.array(fixtureNew, 5), weakArray(6), heap.arrayClass,
                    I(5)};
  for (oop other : notHints) {
    std::vector<oop> before;
    for (q32 i = 0; oopIsObj(other) && i < 5; i++) before.push_back(objSlot(other, i));
    EXPECT_EQ(call(1712, text, {other}).error, primErrorEntry(primErrBadArgument));
    EXPECT_EQ(call(1713, text, {I(2), other}).error, primErrorEntry(primErrBadArgument));
    for (q32 i = 0; i < before.size(); i++) EXPECT_EQ(objSlot(other, i), before[i]) << i;
  }
  // A hint pointing into the middle of a character is set afresh.
  q32 wide = 0;
  while (starts[wide + 1] - starts[wide] < 2) wide++;
  call(1713, text, {I(wide + 1), hint});
  objSetSlotNoCheck(hint, 2, I(starts[wide] + 1));
  EXPECT_EQ(call(1713, text, {I(wide + 2), hint}).answer, I(starts[wide + 1] + 1));
  // Bytes changed while the string was mutable are counted again.
  call(1712, ascii, {hint});
  ASSERT_FALSE(call(1064, ascii, {F()}).failed);
  objBytePtr(ascii)[0] = 0xC3, objBytePtr(ascii)[1] = 0xA9;
  objSetImmutable(ascii, true);
  EXPECT_EQ(call(1712, ascii, {hint}).answer, I(15));
  EXPECT_EQ(call(1713, ascii, {I(2), hint}).answer, I(3));
}

// A short string read between the characters of a long text is read from
// its start and leaves the hint to the text, which would otherwise be
// counted afresh after every short one; a long string takes the hint over.
TEST_F(Utf8Prims, ShortStringsLeaveTheHintToTheLongText) {
  std::string s;
  for (int i = 0; i < 100; i++) s += i % 9 ? "a" : "\xE2\x82\xAC";
  oop text = str(s.c_str()), other = str(s.c_str()), brief = str("\xC3\xA9t\xC3\xA9"), hint = weakArray(5);
  for (oop o : {text, other, brief}) objSetImmutable(o, true);
  std::vector<q32> starts = startsByCharacters(s);
  ASSERT_EQ(call(1713, text, {I(60), hint}).answer, I(starts[59] + 1));
  EXPECT_EQ(call(1713, brief, {I(2), hint}).answer, I(3));
  EXPECT_EQ(call(1712, brief, {hint}).answer, I(3));
  EXPECT_EQ(call(1713, brief, {I(4), hint}).error, primErrorEntry(primErrIndexOutOfBounds));
  EXPECT_EQ(objSlot(hint, 0), text);
  EXPECT_EQ(objSlot(hint, 1), I(60));
  ASSERT_EQ(call(1713, text, {I(61), hint}).answer, I(starts[60] + 1));
  ASSERT_EQ(call(1713, other, {I(5), hint}).answer, I(starts[4] + 1));
  EXPECT_EQ(objSlot(hint, 0), other);
}

}  // namespace

namespace {

std::string bytesIn(oop s) { return std::string(reinterpret_cast<const char *>(objBytePtr(s)), objByteDataSize(s)); }

// The character primitives on text of one- to four-byte characters and a
// stray byte, with and without the hint: "a", e-acute, euro sign, a grin,
// a stray continuation byte, "b".
TEST_F(Utf8Prims, CharactersCopiesSearchesAndStores) {
  const std::string mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x80" "b";
  oop text = str(mixed.c_str()), hint = weakArray(5);
  objSetImmutable(text, true);
  for (oop h : {nil(), hint}) {
    run({
        {"a", 1721, text, {I(1), h}, answers(C(0x61))},
        {"two bytes", 1721, text, {I(2), h}, answers(C(0xE9))},
        {"three bytes", 1721, text, {I(3), h}, answers(C(0x20AC))},
        {"four bytes", 1721, text, {I(4), h}, answers(C(0x1F600))},
        {"a stray byte", 1721, text, {I(5), h}, answers(C(0xDC80))},
        {"last", 1721, text, {I(6), h}, answers(C(0x62))},
        {"past the characters", 1721, text, {I(7), h}, failsWith(6)},
        {"index 0", 1721, text, {I(0), h}, failsWith(6)},
        {"index not an integer", 1721, text, {C('a'), h}, failsWith(3)},
        {"the euro sign", 1723, text, {str("\xE2\x82\xAC"), I(1), h}, answers(I(3))},
        {"from past it", 1723, text, {str("\xE2\x82\xAC"), I(4), h}, answers(I(0))},
        {"the stray byte and b", 1723, text, {str("\x80" "b"), I(1), h}, answers(I(5))},
        {"the first byte of a character is none", 1723, text, {str("\xC3"), I(1), h}, answers(I(0))},
        {"a character's last byte is none", 1723, text, {str("\x80"), I(1), h}, answers(I(5))},
        {"nothing, at the start", 1723, text, {str(""), I(2), h}, answers(I(2))},
        {"nothing, just past the end", 1723, text, {str(""), I(7), h}, answers(I(7))},
        {"anything, past the end", 1723, text, {str("b"), I(9), h}, answers(I(0))},
        {"start 0", 1723, text, {str("b"), I(0), h}, failsWith(6)},
        {"a needle with pointers", 1723, text, {heap.array(fixtureNew, 1), I(1), h}, failsWith(3)},
        {"from after the end", 1722, text, {I(8), I(7), h}, failsWith(6)},
        {"a reversed range", 1722, text, {I(3), I(1), h}, failsWith(6)},
        {"past the end", 1722, text, {I(2), I(7), h}, failsWith(6)},
    });
    struct Copy { oopInt from, to; std::string bytes; };
    const Copy copies[] = {{1, 6, mixed}, {2, 4, mixed.substr(1, 9)}, {5, 5, "\x80"}, {4, 3, ""}, {7, 6, ""}};
    for (const Copy &c : copies) {
      PrimOutcome out = call(1722, text, {I(c.from), I(c.to), h});
      ASSERT_FALSE(out.failed) << c.from << " to " << c.to;
      EXPECT_EQ(bytesIn(out.answer), c.bytes) << c.from << " to " << c.to;
      EXPECT_FALSE(objIsImmutable(out.answer));
    }
  }
  PrimOutcome reversed = call(1725, text, {});
  ASSERT_FALSE(reversed.failed);
  EXPECT_EQ(bytesIn(reversed.answer), "b\x80\xF0\x9F\x98\x80\xE2\x82\xAC\xC3\xA9" "a");
  EXPECT_EQ(call(1720, text, {I(2)}).answer, C(0xE9));
  EXPECT_EQ(call(1720, text, {I(3)}).answer, C(0xDCA9));  // inside a character: the byte alone
  EXPECT_TRUE(call(1720, text, {I(13)}).failed);
  // Stores: in place where the widths agree; another width fails with
  // entry 0 for the kernel to make room, an immutable receiver with 23.
  oop mutableText = str(mixed.c_str());
  run({
      {"same width", 1724, mutableText, {I(3), C(0x20AD)}, answers(C(0x20AD))},
      {"one for a stray byte", 1724, mutableText, {I(5), C('x')}, answers(C('x'))},
      {"another width", 1724, mutableText, {I(1), C(0xE9)}, failsWith(0)},
      {"not a character", 1724, mutableText, {I(1), I(65)}, failsWith(3)},
      {"past the characters", 1724, mutableText, {I(7), C('x')}, failsWith(6)},
      {"immutable", 1724, text, {I(1), C('x')}, failsWith(23)},
  });
  EXPECT_EQ(bytesIn(mutableText), "a\xC3\xA9\xE2\x82\xAD\xF0\x9F\x98\x80x" "b");
}

}  // namespace
