// Character access in UTF-8 strings: the eight-bytes-at-once counting agrees
// with a byte-by-byte count wherever the multi-byte sequences fall, and the
// primitives answer indices from 1 and fail outside the characters.
#include "prim/numFixture.h"
#include "prim/prUtf8.h"

#include <random>
#include <string>
#include <vector>

namespace {

// The byte indices (from 0) where characters start, one by one.
std::vector<q32> startsByBytes(const std::string &s) {
  std::vector<q32> starts;
  for (q32 i = 0; i < s.size(); i++)
    if ((q8(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  return starts;
}

void expectAgreement(const std::string &s) {
  const q8 *b = reinterpret_cast<const q8 *>(s.data());
  q32 n = q32(s.size());
  std::vector<q32> starts = startsByBytes(s);
  ASSERT_EQ(utf8CharacterCount(b, n), starts.size()) << s;
  for (q32 k = 0; k < starts.size(); k++) ASSERT_EQ(utf8CharacterStart(b, n, k), starts[k]) << s << " #" << k;
  EXPECT_EQ(utf8CharacterStart(b, n, q32(starts.size())), n);
}

TEST(Utf8, WordCountingAgreesWithBytes) {
  // Sequences of 1 to 4 bytes, placed at every offset across word boundaries.
  const char *pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (const char *piece : pieces)
    for (int lead = 0; lead < 9; lead++) expectAgreement(std::string(lead, 'x') + piece + std::string(9, 'y'));
  expectAgreement("");
  expectAgreement("\x80\x80\x80");  // continuation bytes alone start nothing
  std::mt19937 random(32);
  for (int round = 0; round < 200; round++) {
    std::string s;
    int count = int(random() % 40);
    for (int i = 0; i < count; i++) s += pieces[random() % 4];
    expectAgreement(s);
  }
}

class Utf8Prims : public NumPrimsTest {
protected:
  void SetUp() override {
    NumPrimsTest::SetUp();
    initUtf8Primitives();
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
  });
}

}  // namespace
