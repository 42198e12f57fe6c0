// Fonts with the six DejaVu core faces only (tests/ext/dejavuFonts.conf):
// listing names and patterns, the weight search, metrics and widths as the
// primitives answer them, text by the bounding box of its pixels, lone
// surrogates, and the failures of the font and text primitives.
#include "ext/exGuiFonts.h"
#include "ext/guiFixture.h"
#include "support/commaLocale.h"

#include <algorithm>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

// The tests call the font and text primitives by number and compare their answers with constants
// or with the font layer asked directly. A font configuration is chosen before each test, so the
// expected faces are known in advance. Opening a font gives an array whose slot 0 is the handle.
// The drawing tests put that handle into a graphics context over a pixmap, draw through it, and
// read the pixels back to see where the ink fell. Unloading a font makes its handle stale, and the
// later calls here that use it must be refused.
class GuiFonts : public GuiFixture {
protected:
  void SetUp() override {
    GuiFixture::SetUp();
    useFontConfigFile(ENGINE_SOURCE_DIR "/tests/ext/dejavuFonts.conf");
  }
  std::vector<std::string> names(oop array) {
    std::vector<std::string> out;
    for (q32 i = 0; i < objOopDataSlots(array); ++i) {
      oop s = objSlot(array, i);
      // The bytes are copied by count, so the string needs no terminator.
      out.emplace_back(reinterpret_cast<const char *>(objBytePtr(s)), objByteDataSize(s));
    }
    return out;
  }
  // {handle, ascent, descent} of 908.
  oop open(const char *description) {
    PrimOutcome r = callPrimitive(908, nil(), {str(description)});
    EXPECT_FALSE(r.failed) << description;
    // The EXPECT records a failure without ending the test; nil is what lets a caller notice it
    // and stop.
    return r.failed ? nil() : r.answer;
  }
  oop pixmap(int w, int h) { return drawable(callPrimitive(900, nil(), {point(w, h)}).answer); }
  oop textContext(oop medium, oop fontHandle) {
    oop gc = graphicsContext(medium);
    // Slot 8 takes the font handle and slot 9 the colour as 0xRRGGBB. White fills every colour
    // channel, including the one byte per pixel that the ink checks read.
    objSetSlotNoCheck(gc, 8, fontHandle);
    objSetSlotNoCheck(gc, 9, I(0xFFFFFF));
    return gc;
  }
  struct Box {
    // The sides start inverted, so the first lit pixel sets all four. With nothing lit, right
    // stays -1, which the stale-handle test relies on. All four sides are inclusive.
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  };
  Box litBox(oop p, int w, int h) {
    oop buffer = bytes(q32(w * h * 4));
    EXPECT_FALSE(call(1100, p, {I(0), I(0), I(w), I(h), buffer, I(1)}).failed);
    Box b;
    // Each pixel takes four bytes and rows have no padding. In a pixmap 60 wide, (10, 30) starts
    // at 4 * (30 * 60 + 10) = 7240, and byte 7241 is tested. The threshold 0x40 leaves out the
    // faintest edge pixels of smoothed glyphs.
    const q8 *px = objBytePtr(buffer);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (px[4 * (y * w + x) + 1] > 0x40) {
          b.left = std::min(b.left, x);
          b.right = std::max(b.right, x);
          b.top = std::min(b.top, y);
          b.bottom = std::max(b.bottom, y);
        }
    return b;
  }
};

TEST_F(GuiFonts, ListingNamesEveryFaceAndFiltersByFamilyPrefix) {
  PrimOutcome all = callPrimitive(977, nil(), {});
  ASSERT_FALSE(all.failed);
  EXPECT_EQ(names(all.answer), (std::vector<std::string>{"DejaVu_Sans-Book", "DejaVu_Sans-Bold", "DejaVu_Sans_Mono-Book",
                                                         "DejaVu_Sans_Mono-Bold", "DejaVu_Serif-Book", "DejaVu_Serif-Bold"}))
      << "the families in name order, each installed face once";
  EXPECT_EQ(names(callPrimitive(1201, nil(), {}).answer), names(all.answer));
  // Case is ignored, and the family text must match from the start of the name, so "Sans" finds
  // nothing. Whatever follows the star is ignored too: "m*-bold" still counts both Mono faces, and
  // "dejavu*x" counts all six.
  struct Case {
    const char *pattern;
    size_t count;
  } cases[] = {
      {"*", 6}, {"", 6}, {"-*-dejavu sans m*-bold", 2}, {"-*-DEJAVU SE", 2}, {"-*-Sans", 0}, {"-*-dejavu*x", 6},
  };
  for (const Case &c : cases) {
    PrimOutcome r = callPrimitive(978, nil(), {str(c.pattern)});
    ASSERT_FALSE(r.failed) << c.pattern;
    EXPECT_EQ(objOopDataSlots(r.answer), c.count) << c.pattern;
  }
  EXPECT_EQ(names(callPrimitive(978, nil(), {str("-*-dejavu sans m")}).answer)[1], "DejaVu_Sans_Mono-Bold");
  EXPECT_EQ(callPrimitive(978, nil(), {I(3)}).error, entry(primErrNoMemory)) << "not a string";
  EXPECT_TRUE(fontPrefixMatches("Sample Sans", "Sam*x"));
  EXPECT_FALSE(fontPrefixMatches("Sample Sans", "Sans"));
}

TEST_F(GuiFonts, TheWeightSearchGoesHeavierThenLighter) {
  // The third field times 14 gives the weight the search starts from: 0.5 gives 7, 0.25 gives 3.5
  // and 1.0 gives 14. The constant is 0.3572 because 0.3571 * 14 = 4.9994 would truncate to 4,
  // while 0.3572 * 14 = 5.0008 gives 5.
  struct Case {
    const char *description;
    int weightReached;  // the search's last step, truncated (0: the search ran out)
    const char *face;
  } cases[] = {
      {"DejaVu_Sans 12 0.3572 0 0.5", 5, "DejaVu Sans"},             // 5: regular at once
      {"DejaVu_Sans 12 0.5 0 0.5", 9, "DejaVu Sans Bold"},           // 7, 8, then bold at 9
      {"DejaVu_Sans 12 0.25 0 0.5", 5, "DejaVu Sans"},               // 3.5 asks 3, 4, 5
      {"DejaVu_Sans 12 1.0 0 0.5", 9, "DejaVu Sans Bold"},           // 14, then 13 down to 9
      {"DejaVu_Sans 12 5 0 0.5", 9, "DejaVu Sans Bold"},             // never above 14
      {"dejavu_serif 12 0.3572 0 0.3", 5, "DejaVu Serif"},           // 0.3 is no width trait
      {"DejaVu_Sans 12 0.3572 1 0.5", 0, "DejaVu Sans"},            // no italic face: by full name
      {"DejaVu_Sans_Bold 12 0.3572 0 0.5", 0, "DejaVu Sans Bold"},  // a full name
  };
  // The same table runs once per locale, with [where] marking the second run in messages. A failed
  // ASSERT_TRUE leaves only this lambda, so the checks after the call still run.
  auto check = [&](const char *where) {
    for (const Case &c : cases) {
      std::shared_ptr<GuiFont> f = openFont(c.description);
      ASSERT_TRUE(f) << c.description << where;
      EXPECT_EQ(int(fontWeightReached(*f)), c.weightReached) << c.description << where;
      EXPECT_EQ(fontFaceName(*f), c.face) << c.description << where;
    }
  };
  check("");
  // A decimal comma in the user's locale must not stop "0.3572" at its point.
  if (commaLocale()) inCommaLocale([&] { check(" (comma locale)"); });
  EXPECT_FALSE(openFont("DejaVu_Sans 12 0.5 0")) << "four fields";
  EXPECT_FALSE(openFont("DejaVu_Sans 12 0,5 0 0.5")) << "a comma";
  EXPECT_FALSE(openFont("No_Such_Family 12 0.5 0 0.5"));
}

TEST_F(GuiFonts, BoldItalicReachesTheBoldObliqueFace) {
  // The slanted faces may not be installed, as they come in a package of their own; without them
  // this test has nothing to find.
  if (access("/usr/share/fonts/truetype/dejavu/DejaVuSans-BoldOblique.ttf", R_OK) != 0)
    GTEST_SKIP() << "no DejaVu Sans Bold Oblique (fonts-dejavu-extra)";
  // This takes the place of the configuration chosen in SetUp, which has no slanted faces.
  useFontConfigFile(ENGINE_SOURCE_DIR "/tests/ext/dejavuSlantedFonts.conf");
  // The last row repeats the first with the slant field at 0: the upright bold must win even
  // though a bold oblique of equal weight is there.
  struct Case {
    const char *description;
    int weightReached;
    const char *face;
  } cases[] = {
      {"DejaVu_Sans 18 0.6429 1 0.5", 9, "DejaVu Sans Bold Oblique"},  // bold (9 of 14), italic
      {"DejaVu_Sans 18 0.5 1 0.5", 9, "DejaVu Sans Bold Oblique"},     // 7, 8, then 9
      {"DejaVu_Sans 18 0.3572 1 0.5", 5, "DejaVu Sans Oblique"},
      {"DejaVu_Sans 18 0.6429 0 0.5", 9, "DejaVu Sans Bold"},
  };
  for (const Case &c : cases) {
    std::shared_ptr<GuiFont> f = openFont(c.description);
    ASSERT_TRUE(f) << c.description;
    EXPECT_EQ(int(fontWeightReached(*f)), c.weightReached) << c.description;
    EXPECT_EQ(fontFaceName(*f), c.face) << c.description;
  }
}

TEST_F(GuiFonts, OpenAnswersTheHandleAndMetricsAndWidthsAreShapedAdvances) {
  oop opened = open("DejaVu_Sans 100 0.3572 0 0.5");
  ASSERT_NE(opened, nil());
  // The handle leads back to the font object itself, so the primitive's integers can be compared
  // with the unrounded metrics.
  std::shared_ptr<GuiFont> f = lookupFont(handleWord(objSlot(opened, 0)));
  ASSERT_TRUE(f);
  // Ascent truncated, descent plus a half truncated; the two make the line height.
  EXPECT_EQ(objSlot(opened, 1), I(oopInt(fontAscent(*f))));
  // Adding a half before truncating rounds to the nearest integer: 24.1 becomes 24, and 24.6 would
  // become 25.
  EXPECT_EQ(objSlot(opened, 2), I(oopInt(fontDescent(*f) + 0.5f)));
  EXPECT_NEAR(fontAscent(*f) + fontDescent(*f), 116.4, 1.0) << "DejaVu Sans's line height is 1.164 em";
  EXPECT_NEAR(fontDescent(*f), 24.1, 1.0);

  oop fontObject = array({objSlot(opened, 0)});
  // The array's length sets how many consecutive characters are measured: three slots starting at
  // code 65 cover A, B and C.
  oop widths = array({nil(), nil(), nil()});
  ASSERT_FALSE(callPrimitive(916, fontObject, {I(65), widths}).failed);
  // Widths are rounded, not truncated. At size 100, A is 1401 * 100 / 2048 = 68.4, giving 68,
  // while B is 68.6, giving 69.
  EXPECT_EQ(objSlot(widths, 0), I(68)) << "A: 1401/2048 em";
  EXPECT_EQ(objSlot(widths, 1), I(69)) << "B: 1405/2048 em";
  EXPECT_EQ(objSlot(widths, 2), I(70)) << "C: 1430/2048 em";

  EXPECT_EQ(callPrimitive(916, fontObject, {I(-1), widths}).error, entry(primErrBadArgument));
  EXPECT_EQ(callPrimitive(916, fontObject, {I(65), bytes(4)}).error, entry(primErrBadArgument));
  ASSERT_FALSE(callPrimitive(980, fontObject, {}).failed);
  EXPECT_EQ(objSlot(fontObject, 0), nil());
  EXPECT_EQ(callPrimitive(980, fontObject, {}).error, entry(primErrBadReceiver)) << "unloaded twice";
  // Unloading cleared only the slot of its own receiver. A new receiver holding the old handle
  // shows that the handle itself is dead, even while [f] still keeps the font object alive.
  oop stale = array({objSlot(opened, 0)});
  EXPECT_EQ(callPrimitive(916, stale, {I(65), widths}).error, entry(primErrBadReceiver)) << "a stale handle";
  EXPECT_EQ(callPrimitive(908, nil(), {str("DejaVu_Sans 12")}).error, entry(primErrNoMemory)) << "no font";
  // Sizes no font can have: pango's and FreeType's numbers would overflow,
  // and a font of no size would have no ascent.
  for (const char *absurd : {"DejaVu_Sans 100000000 0.3572 0 0.5", "DejaVu_Sans 10001 0.3572 0 0.5",
                             "DejaVu_Sans 99999999999999999999 0.3572 0 0.5", "DejaVu_Sans 0 0.3572 0 0.5",
                             "DejaVu_Sans -12 0.3572 0 0.5"})
    EXPECT_EQ(callPrimitive(1214, nil(), {str(absurd)}).error, entry(primErrNoMemory)) << absurd;
  EXPECT_FALSE(callPrimitive(1214, nil(), {str("DejaVu_Sans 10000 0.3572 0 0.5")}).failed) << "the largest size";
  // A non-string is a bad argument to 908, whereas 978 above answers no memory for one.
  EXPECT_EQ(callPrimitive(908, nil(), {I(1)}).error, entry(primErrBadArgument));
}

TEST_F(GuiFonts, TextLandsOnItsBaselineInThePaint) {
  oop opened = open("DejaVu_Sans 20 0.3572 0 0.5");
  oop handle = objSlot(opened, 0);
  int ascent = int(oopIntVal(objSlot(opened, 1)));
  // 'H' from the byte string 'xHx' through an identity map, baseline 30.
  oop map = bytes(512);
  // Each of the 256 entries is a 16-bit unit in host byte order, entry i at byte 2 * i, which
  // fills the 512 bytes.
  for (int i = 0; i < 256; ++i) {
    q16 u = q16(i);
    memcpy(objBytePtr(map) + 2 * i, &u, 2);
  }
  oop p = pixmap(60, 40);
  // First and last positions count from 1 and are inclusive, so 2 to 2 picks the H alone.
  ASSERT_FALSE(call(957, textContext(p, handle), {str("xHx"), I(2), I(2), point(10, 30), map}).failed);
  Box b = litBox(p, 60, 40);
  EXPECT_GE(b.left, 10);
  EXPECT_LE(b.left, 13);
  EXPECT_EQ(b.bottom, 30) << "the baseline is y + 0.5";
  EXPECT_GE(b.top, 30 - ascent);
  EXPECT_LE(b.right - b.left, 16) << "one letter";

  // The same letter as a wide character and as a character code, and
  // through a two-byte string whose high byte 0 needs map 0 only.
  oop wide = bytes(2);
  q16 h = 'H';
  memcpy(objBytePtr(wide), &h, 2);
  oop maps = heap.array(fixtureNew, 256);
  // The high byte of a character picks the map and the low byte the entry: 0x0048 uses map 0,
  // entry 0x48. The other slots hold 0 instead of a map, and the call must still succeed.
  for (q32 i = 0; i < 256; ++i) objSetSlotNoCheck(maps, i, I(0));
  objSetSlotNoCheck(maps, 0, map);
  struct Case {
    const char *what;
    std::function<PrimOutcome(oop gc)> draw;
  } same[] = {
      {"975", [&](oop gc) { return call(975, gc, {wide, I(1), I(1), point(10, 30)}); }},
      {"1221", [&](oop gc) { return call(1221, gc, {I('H'), point(10, 30)}); }},
      {"974", [&](oop gc) { return call(974, gc, {wide, I(1), I(1), point(10, 30), maps}); }},
  };
  // Each way of drawing gets a fresh pixmap, so ink left by one cannot make the next one pass.
  for (const Case &c : same) {
    oop q = pixmap(60, 40);
    ASSERT_FALSE(c.draw(textContext(q, handle)).failed) << c.what;
    Box d = litBox(q, 60, 40);
    EXPECT_EQ(std::vector<int>({d.left, d.top, d.right, d.bottom}), std::vector<int>({b.left, b.top, b.right, b.bottom}))
        << c.what;
  }

  // A stale font handle draws nothing, and says so; an unusable medium
  // draws nothing and fails nothing.
  oop fontObject = array({handle});
  ASSERT_FALSE(callPrimitive(980, fontObject, {}).failed);
  oop q = pixmap(60, 40);
  EXPECT_EQ(call(976, textContext(q, handle), {I('H'), point(10, 30)}).error, entry(primErrBadReceiver));
  EXPECT_EQ(call(975, textContext(q, handle), {wide, I(1), I(1), point(10, 30)}).error, entry(primErrBadReceiver));
  // Both refused calls aimed at this same pixmap, so one look covers them.
  EXPECT_EQ(litBox(q, 60, 40).right, -1);
  EXPECT_FALSE(call(976, textContext(I(0), handle), {I('H'), point(10, 30)}).failed);
}

// A surrogate without its partner is drawn and measured as U+FFFD, and
// the units around it as they are; a NUL draws nothing and ends nothing.
TEST_F(GuiFonts, ALoneSurrogateIsTheReplacementCharacter) {
  oop opened = open("DejaVu_Sans 20 0.3572 0 0.5");
  oop handle = objSlot(opened, 0);
  constexpr int w = 100, h = 32;
  oop buffer = bytes(w * h * 4);  // one for every read: the fixture's heap is small
  // The pixels are copied out because the next read overwrites the shared buffer.
  auto pixels = [&](oop p) {
    EXPECT_FALSE(call(1100, p, {I(0), I(0), I(w), I(h), buffer, I(1)}).failed);
    return std::vector<q8>(objBytePtr(buffer), objBytePtr(buffer) + w * h * 4);
  };
  // The columns from the first lit one to the last, or 0.
  auto inkWidth = [&](const std::vector<q8> &px) {
    int left = w, right = -1;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (px[size_t(4 * (y * w + x) + 1)] > 0x40) left = std::min(left, x), right = std::max(right, x);
    return right < 0 ? 0 : right - left + 1;
  };
  auto drawn = [&](std::vector<q16> us) {
    oop units = bytes(q32(2 * us.size()));
    // The units are copied raw, so unpaired surrogates reach the primitive unchanged.
    memcpy(objBytePtr(units), us.data(), 2 * us.size());
    oop p = pixmap(w, h);
    EXPECT_FALSE(call(975, textContext(p, handle), {units, I(1), I(int(us.size())), point(4, 24)}).failed);
    return pixels(p);
  };
  const q16 fffd = 0xFFFD;
  struct Case {
    const char *what;
    std::vector<q16> text, same;
  } cases[] = {
      {"a high surrogate between letters", {'A', 0xD800, 'B'}, {'A', fffd, 'B'}},
      {"a low surrogate first", {0xDFFF, 'B'}, {fffd, 'B'}},
      {"a high surrogate last", {'A', 0xDBFF}, {'A', fffd}},
      {"a pair the wrong way round", {0xDC00, 0xD800}, {fffd, fffd}},
      {"a surrogate alone", {0xD800}, {fffd}},
      {"a NUL keeps what follows", {'A', 0, 'B'}, {'A', 'B'}},
  };
  int ab = inkWidth(drawn({'A', 'B'}));
  for (const Case &c : cases) {
    std::vector<q8> px = drawn(c.text);
    EXPECT_GT(inkWidth(px), 0) << c.what << ": something is drawn";
    EXPECT_TRUE(px == drawn(c.same)) << c.what << ": drawn as U+FFFD";
    // This selects only the surrogate between two letters; the NUL case has three units but a
    // two-unit equivalent. Being over 5 columns wider than AB shows that the replacement takes up
    // room and was not dropped.
    if (c.text.size() == 3 && c.same.size() == 3) {
      EXPECT_GT(inkWidth(px), ab + 5) << c.what << ": wider than AB";
    }
  }
  oop one = pixmap(w, h), other = pixmap(w, h);
  ASSERT_FALSE(call(1221, textContext(one, handle), {I(0xDC00), point(4, 24)}).failed);
  ASSERT_FALSE(call(1221, textContext(other, handle), {I(fffd), point(4, 24)}).failed);
  std::vector<q8> alone = pixels(one);
  EXPECT_GT(inkWidth(alone), 0);
  EXPECT_TRUE(alone == pixels(other)) << "one character";

  // Two slots starting at 0xDBFF measure 0xDBFF and 0xDC00, the last high and the first low
  // surrogate. Side by side they would form a valid pair, so the result shows that each code is
  // measured by itself.
  oop widths = array({nil(), nil()}), replacement = array({nil()});
  ASSERT_FALSE(callPrimitive(916, array({handle}), {I(0xDBFF), widths}).failed);
  ASSERT_FALSE(callPrimitive(916, array({handle}), {I(fffd), replacement}).failed);
  EXPECT_GT(oopIntVal(objSlot(replacement, 0)), 0);
  EXPECT_EQ(objSlot(widths, 0), objSlot(replacement, 0)) << "U+DBFF measures as U+FFFD";
  EXPECT_EQ(objSlot(widths, 1), objSlot(replacement, 0)) << "U+DC00 too";
}

}  // namespace
