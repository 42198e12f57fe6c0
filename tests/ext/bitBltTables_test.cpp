// Table tests of the BitBlt transfers the random test leaves out, each
// against the naive pixel model: line drawing, string display, the warp,
// and the rules whose result is no function of one pixel.
#include "ext/bitBltModel.h"
#include "ext/exBbModule.h"
#include "ext/exBitBlt.h"
#include "prim/prUserApi.h"
#include "stack/primCall.h"
#include "support/testHeap.h"

#include <string>
#include <utility>
#include <vector>

namespace {

// Checks fixed cases of line drawing, string display, warps and whole-word rules. The fixture
// builds Forms and BitBlt objects as plain pointer arrays, and model() reads a Form's geometry
// back from its slots. Where the pixel model can express the outcome, a test breaks the operation
// into simple rectangles, applies them to a copy of the destination bytes and compares that copy
// with what the primitive left. Elsewhere the expected words are written out by hand. The copy
// must be taken before the primitive runs, because it changes the destination in place.
class BitBltTables : public ObjFixture {
protected:
  static oop I(int v) { return oopFromInt(v); }
  oop nil() const { return heap.nil; }

  oop bytes(const std::vector<q8> &b) {
    oop o = heap.byteObj(fixtureOld, heap.byteArrayClass, q32(b.size()));
    for (size_t i = 0; i < b.size(); ++i) objBytePtr(o)[i] = b[i];
    return o;
  }
  oop array(const std::vector<oop> &elems) {
    oop a = heap.array(fixtureOld, q32(elems.size()));
    for (size_t i = 0; i < elems.size(); ++i) objSetSlotNoCheck(a, q32(i), elems[i]);
    return a;
  }
  static int pitch(int width, int depth) { return 4 * ((width + 32 / depth - 1) / (32 / depth)); }
  // A most-significant-first Form of [bits] (made up to its size) with
  // colour map [map], or one that keeps pixels as they are.
  oop form(int width, int height, int depth, std::vector<q8> bits, oop map = 0) {
    // Pads short input with zeros and cuts off long input, so {} gives a blank Form and callers
    // may pass more bytes than needed.
    bits.resize(size_t(pitch(width, depth) * height));
    oop f = heap.ptrObj(fixtureOld, heap.arrayClass, 6);
    objSetSlotNoCheck(f, 0, bytes(bits));
    objSetSlotNoCheck(f, 1, I(width));
    objSetSlotNoCheck(f, 2, I(height));
    objSetSlotNoCheck(f, 4, I(depth));
    // Forms built without a map each get a map object of their own, so pixels may be sent through
    // it. It has to keep their values, because the model requests in these tests set no map.
    objSetSlotNoCheck(f, 5, map ? map : identityMap(depth));
    return f;
  }
  // A BitBlt object of 34 slots with no clipping to speak of.
  oop blt(oop dest, oop source, int rule, int dx, int dy, int w, int h, int sx = 0, int sy = 0) {
    oop b = heap.ptrObj(fixtureOld, heap.arrayClass, 34);
    objSetSlotNoCheck(b, 0, dest);
    // A source of 0 stands for none and is stored as nil; the transfer then works as if every
    // source pixel were all ones.
    objSetSlotNoCheck(b, 3, source ? source : nil());
    std::pair<int, int> slots[] = {{9, rule}, {10, dx}, {11, dy}, {12, w},  {13, h},
                                   {14, sx},  {15, sy}, {18, 0},  {19, 0},  {20, 1000}, {21, 1000}};
    for (auto [slot, v] : slots) objSetSlotNoCheck(b, q32(slot), I(v));
    return b;
  }
  static std::vector<q8> contents(oop form) {
    oop bits = objSlot(form, 0);
    return {objBytePtr(bits), objBytePtr(bits) + objDataSize(bits)};
  }
  static ModelBitmap model(std::vector<q8> &b, oop form) {
    // The pixel order is fixed at most significant first, which matches form(), where the depth is
    // stored as a positive number.
    return {b.data(), pitch(oopIntVal(objSlot(form, 1)), oopIntVal(objSlot(form, 4))), oopIntVal(objSlot(form, 1)),
            oopIntVal(objSlot(form, 2)), oopIntVal(objSlot(form, 4)), 1};
  }
  template <class Body> oop run(Body body) {
    // Clears the flag left by an earlier refusal, so one test can run several primitives and judge
    // each by itself.
    primFailed = false;
    return runUserPrimitive(body);
  }
  // A fixed colour map that leaves pixels of [depth] as they are (at 16
  // bits, their 15 colour bits): red, green, blue and alpha shifts and masks.
  oop identityMap(int depth) {
    // Each pair moves a byte down and the packing puts it back: 0x11223344 splits into red 0x22,
    // green 0x33, blue 0x44 and alpha 0x11, and joins to the same word.
    if (depth == 32) return array({I(16), I(255), I(8), I(255), I(0), I(255), I(24), I(255)});
    if (depth == 16) return array({I(10), I(31), I(5), I(31), I(0), I(31), I(0), I(0)});
    // Below 16 bits the blue pair alone selects bits, and blue is the low byte of the packed
    // colour, so 0x42 stays 0x42.
    return array({I(0), I(0), I(0), I(0), I(0), I(255), I(0), I(0)});
  }
};

// ---- Line drawing ----------------------------------------------------------------

TEST_F(BitBltTables, DrawLoopPaintsThePenBetweenTheEndsOfTheLine) {
  // Neither the start nor the end point is painted, which leaves max(|dx|, |dy|) - 1 points, or
  // none for a line without length. A half step stays on the side of the start: the flat slope
  // passes (1, 0.5) and paints (1, 0), the steep one passes (5.5, 1) and paints (6, 1).
  struct Case {
    const char *what;
    int x, y, dx, dy;
    std::vector<std::pair<int, int>> points;  // where the pen lands
  } cases[] = {
      {"horizontal", 2, 2, 5, 0, {{3, 2}, {4, 2}, {5, 2}, {6, 2}}},
      {"no move", 2, 2, 0, 0, {}},
      {"one diagonal step", 2, 2, 1, 1, {}},
      {"flat slope", 0, 0, 4, 2, {{1, 0}, {2, 1}, {3, 1}}},
      {"upwards", 5, 5, 0, -3, {{5, 4}, {5, 3}}},
      {"steep slope to the left", 6, 0, -2, 4, {{6, 1}, {5, 2}, {5, 3}}},
  };
  for (const Case &c : cases) {
    // A blank 8-bit Form and no source: rule 3 turns each point the pen lands on into 0xFF.
    oop dest = form(8, 7, 8, {});
    oop b = blt(dest, 0, 3, c.x, c.y, 1, 1);
    std::vector<q8> expected = contents(dest);
    ModelBitmap md = model(expected, dest);
    // The model knows no lines, so each listed point becomes a transfer of one pixel.
    for (auto [px, py] : c.points) {
      ModelRequest r;
      r.destX = px, r.destY = py, r.width = 1, r.height = 1;
      modelTransfer(md, r);
    }
    oop answer = run([&] { return primitiveDrawLoopXY(b, I(c.dx), I(c.dy)); });
    ASSERT_FALSE(primFailed) << c.what;
    EXPECT_EQ(answer, b) << c.what;
    EXPECT_EQ(contents(dest), expected) << c.what;
    EXPECT_EQ(objSlot(b, 10), I(c.x + c.dx)) << c.what << ": the end point is left in the BitBlt";
    EXPECT_EQ(objSlot(b, 11), I(c.y + c.dy)) << c.what;
  }
  oop b = blt(form(4, 4, 8, {}), 0, 3, 0, 0, 1, 1);
  run([&] { return primitiveDrawLoopXY(b, nil(), I(1)); });
  EXPECT_TRUE(primFailed) << "a delta that is no SmallInteger";
}

// ---- String display ----------------------------------------------------------------

// A strip of four glyphs, 2, 3, 0 and 3 pixels wide, two rows of 8-bit
// pixels, each pixel numbered by its place in the strip.
struct GlyphStrip {
  // Glyph g covers the columns from entry g up to but not including entry g + 1, so four glyphs
  // need five entries. The two 5s give glyph 2 its width of 0.
  std::vector<int> xTable = {0, 2, 5, 5, 8};
  std::vector<q8> pixels() const {
    std::vector<q8> p;
    // The values 0x10 to 0x1F are distinct and not 0, so a wrong column or row shows against the
    // blank destination.
    for (int i = 0; i < 16; ++i) p.push_back(q8(0x10 + i));
    return p;
  }
};

TEST_F(BitBltTables, DisplayStringDrawsEachGlyphAndAdvancesByItsWidthAndTheKern) {
  GlyphStrip strip;
  // Characters without an entry of their own, such as 'x', fall to glyph 0.
  std::vector<oop> glyphMapSlots(256, I(0));
  glyphMapSlots['a'] = I(1), glyphMapSlots['b'] = I(2), glyphMapSlots['c'] = I(3);
  oop glyphMap = array(glyphMapSlots);
  std::vector<oop> xSlots;
  for (int x : strip.xTable) xSlots.push_back(I(x));
  oop xTable = array(xSlots);
  // start and stop are 1-based and inclusive. With "bx" and kern 2 the empty glyph moves x from 1
  // to 3, where 'x' is drawn. With "cc" and kern -1 the glyphs cover columns 1 to 3 and 3 to 5, so
  // the second overwrites the last column of the first and the drawing order matters.
  struct Case {
    const char *what, *text;
    int start, stop, kern;
  } cases[] = {
      {"every glyph", "xabc", 1, 4, 0},
      {"with a kern", "xabc", 1, 4, 1},
      {"a part of the string", "xabc", 2, 3, 0},
      {"stop below start", "xabc", 3, 2, 0},
      {"a glyph of width 0 only kerns", "bx", 1, 2, 2},
      {"the last glyph uses the last two entries", "cc", 1, 2, -1},
  };
  for (const Case &c : cases) {
    oop source = form(8, 2, 8, strip.pixels());
    oop dest = form(24, 3, 8, {});
    // The width is left at 0, since each glyph brings its own; the height and the destination
    // point come from the BitBlt.
    oop b = blt(dest, source, 3, 1, 1, 0, 2);
    std::string text = c.text;
    oop string = bytes(std::vector<q8>(text.begin(), text.end()));
    std::vector<q8> expected = contents(dest), sourceBytes = contents(source);
    ModelBitmap md = model(expected, dest), ms = model(sourceBytes, source);
    // Follows the pen from destX: "xabc" without kern puts its glyphs at 1, 3, 6 and 6, with kern
    // 1 at 1, 4, 8 and 9.
    int x = 1;
    for (int i = c.start; i <= c.stop; ++i) {
      int g = oopIntVal(glyphMapSlots[q8(text[size_t(i - 1)])]);
      int left = strip.xTable[size_t(g)], width = strip.xTable[size_t(g + 1)] - left;
      ModelRequest r;
      r.source = &ms, r.sourceX = left, r.destX = x, r.destY = 1, r.width = width, r.height = 2;
      modelTransfer(md, r);
      x += width + c.kern;
    }
    oop answer = run([&] {
      return primitiveDisplayStringstringfromtomapxTablekern(b, string, I(c.start), I(c.stop), glyphMap, xTable,
                                                             I(c.kern));
    });
    ASSERT_FALSE(primFailed) << c.what;
    EXPECT_EQ(answer, b) << c.what;
    EXPECT_EQ(contents(dest), expected) << c.what;
    EXPECT_EQ(objSlot(b, 10), I(1)) << c.what << ": the BitBlt is not changed";
  }
}

TEST_F(BitBltTables, DisplayStringRefusals) {
  std::vector<oop> glyphs(256, I(0));
  // Glyph 4 would end at a sixth entry of the x table, which has five, so 3 is the last usable
  // glyph.
  glyphs['z'] = I(4);
  oop glyphMap = array(glyphs), shortMap = array({I(0)}), xTable = array({I(0), I(2), I(5), I(5), I(8)});
  oop source = form(8, 2, 8, {}), dest = form(24, 3, 8, {});
  oop text = bytes({'a', 'z'});
  // Each row spoils one thing in an otherwise valid call, so a refusal can be put down to it. The
  // string with pointers is simply the x table passed in the string's place.
  struct Case {
    const char *what;
    int rule;
    oop string, start, stop, map, kern;
  } cases[] = {
      {"a kern that is no SmallInteger", 3, text, I(1), I(1), glyphMap, nil()},
      {"a glyph map of other than 256 slots", 3, text, I(1), I(1), shortMap, I(0)},
      {"a string with pointers", 3, xTable, I(1), I(1), glyphMap, I(0)},
      {"a start index of 0", 3, text, I(0), I(1), glyphMap, I(0)},
      {"a stop index beyond the string", 3, text, I(1), I(3), glyphMap, I(0)},
      {"a glyph index beyond the strip", 3, text, I(1), I(2), glyphMap, I(0)},
      {"rule 30", 30, text, I(1), I(1), glyphMap, I(0)},
  };
  for (const Case &c : cases) {
    oop b = blt(dest, source, c.rule, 0, 0, 0, 2);
    run([&] { return primitiveDisplayStringstringfromtomapxTablekern(b, c.string, c.start, c.stop, c.map, xTable, c.kern); });
    EXPECT_TRUE(primFailed) << c.what;
  }
}

// ---- The warp ----------------------------------------------------------------------

// The quadrilateral of the source rectangle (0, 0)-(w, h) in fixed point.
void setQuad(oop b, int w, int h) {
  // One source pixel is 16384 units, 14 fraction bits, so a width of 4 is stored as 65536.
  constexpr int one = 16384;
  // The corners go top left, bottom left, bottom right, top right.
  int points[4][2] = {{0, 0}, {0, h * one}, {w * one, h * one}, {w * one, 0}};
  for (int p = 0; p < 4; ++p) {
    // Each corner takes three slots, of which x and y fill the first two: 22 and 23, 25 and 26, 28
    // and 29, 31 and 32. The third is left as it was.
    objSetSlotNoCheck(b, q32(22 + 3 * p), oopFromInt(points[p][0]));
    objSetSlotNoCheck(b, q32(23 + 3 * p), oopFromInt(points[p][1]));
  }
}

// Writes the top byte first, to match the pixel order of form(): 0x11 becomes 00 00 00 11.
std::vector<q8> words32(const std::vector<q32> &pixels) {
  std::vector<q8> b;
  for (q32 p : pixels)
    for (int k = 3; k >= 0; --k) b.push_back(q8(p >> (8 * k)));
  return b;
}

TEST_F(BitBltTables, WarpOfTheSourceRectangleCopiesTheSource) {
  for (int depth : {8, 32}) {
    std::vector<q8> bits;
    // 64 distinct non-zero bytes, more than either depth needs; form() keeps 12 at depth 8 and 48
    // at depth 32.
    for (int i = 0; i < 64; ++i) bits.push_back(q8(3 * i + 1));
    oop source = form(4, 3, depth, bits), dest = form(4, 3, depth, {});
    oop b = blt(dest, source, 3, 0, 0, 4, 3);
    // The quadrilateral has the size of the destination, so each step moves by one source pixel.
    // The warp then equals a plain copy, which the model can do.
    setQuad(b, 4, 3);
    std::vector<q8> expected = contents(dest), sourceBytes = contents(source);
    ModelBitmap md = model(expected, dest), ms = model(sourceBytes, source);
    ModelRequest r;
    r.source = &ms, r.width = 4, r.height = 3;
    modelTransfer(md, r);
    oop answer = run([&] { return primitiveWarpBitssmoothing(b, I(1)); });
    ASSERT_FALSE(primFailed) << depth;
    EXPECT_EQ(answer, b);
    EXPECT_EQ(contents(dest), expected) << "depth " << depth;
  }
}

TEST_F(BitBltTables, WarpSamplesOutsideTheSourceReadZero) {
  // The quadrilateral of a 4 x 2 rectangle over a source 2 pixels wide:
  // the right half of the destination samples beyond it and gets 0, under
  // rule 7 (or) the destination's own pixels.
  oop source = form(2, 2, 32, words32({0x11, 0x22, 0x33, 0x44}));
  oop dest = form(4, 2, 32, words32({0x100, 0x100, 0x100, 0x100, 0x100, 0x100, 0x100, 0x100}));
  oop b = blt(dest, source, 7, 0, 0, 4, 2);
  setQuad(b, 4, 2);
  run([&] { return primitiveWarpBitssmoothing(b, I(1)); });
  ASSERT_FALSE(primFailed);
  // Inside the source, 0x100 or 0x11 gives 0x111; outside it, 0x100 or 0 keeps 0x100.
  EXPECT_EQ(contents(dest), words32({0x111, 0x122, 0x100, 0x100, 0x133, 0x144, 0x100, 0x100}));
}

TEST_F(BitBltTables, WarpWithSmoothingAveragesEachPixelsSamples) {
  // A 4 x 4 source onto 2 x 2: each destination pixel averages a 2 x 2
  // block.  Under rule 25 a block of zeros leaves the destination alone and
  // one with two non-zero samples takes their average.
  std::vector<q32> pixels = {0x000010, 0x000020, 0, 0x000080,  //
                             0x000030, 0x000040, 0, 0x000080,  //
                             0x100000, 0x100000, 0, 0,         //
                             0x300000, 0x300000, 0, 0x000060};
  // The top left block averages to (0x10 + 0x20 + 0x30 + 0x40) / 4 = 0x28. The top right one holds
  // two zeros and two 0x80: rule 3 divides by four and gets 0x40, rule 25 leaves the zeros out and
  // gets 0x80. At the bottom right a single 0x60 gives 0x18 under rule 3, while under rule 25 one
  // non-zero sample in four is too few and 0xdead stays.
  struct Case {
    int rule;
    std::vector<q32> expected;
  } cases[] = {
      {3, {0x000028, 0x000040, 0x200000, 0x000018}},
      {25, {0x000028, 0x000080, 0x200000, 0x00dead}},
  };
  for (const Case &c : cases) {
    oop map = identityMap(32);
    oop source = form(4, 4, 32, words32(pixels), map);
    oop dest = form(2, 2, 32, words32({0xdead, 0xdead, 0xdead, 0xdead}), map);
    oop b = blt(dest, source, c.rule, 0, 0, 2, 2);
    // Four source pixels over two destination pixels: each of these spans two a side, and a
    // smoothing count of 2 samples every one of them.
    setQuad(b, 4, 4);
    run([&] { return primitiveWarpBitssmoothing(b, I(2)); });
    ASSERT_FALSE(primFailed) << c.rule;
    EXPECT_EQ(contents(dest), words32(c.expected)) << "rule " << c.rule;
  }
}

TEST_F(BitBltTables, WarpRefusalsAndItsCount) {
  oop source8 = form(4, 4, 8, {}), dest8 = form(2, 2, 8, {});
  oop b = blt(dest8, source8, 3, 0, 0, 2, 2);
  setQuad(b, 4, 4);
  run([&] { return primitiveWarpBitssmoothing(b, I(2)); });
  EXPECT_TRUE(primFailed) << "smoothing below depth 16";
  run([&] { return primitiveWarpBitssmoothing(b, nil()); });
  EXPECT_TRUE(primFailed) << "a smoothing count that is no SmallInteger";
  oop b32 = blt(form(2, 2, 32, {}), form(2, 2, 8, {}), 3, 0, 0, 2, 2);
  setQuad(b32, 2, 2);
  oop b8 = blt(dest8, form(2, 2, 32, {}), 3, 0, 0, 2, 2);
  setQuad(b8, 2, 2);
  run([&] { return primitiveWarpBitssmoothing(b8, I(1)); });
  EXPECT_TRUE(primFailed) << "source and destination depths differ below 16";

  // Rule 32 answers the count of differing pixels of this warp alone.
  oop source = form(2, 1, 8, {5, 6}), dest = form(2, 1, 8, {5, 7});
  oop counting = blt(dest, source, 32, 0, 0, 2, 1);
  setQuad(counting, 2, 1);
  // The second round must answer 1 again, not 2: the count starts afresh, and rule 32 leaves the
  // destination as it was.
  for (int round = 0; round < 2; ++round) {
    oop answer = run([&] { return primitiveWarpBitssmoothing(counting, I(1)); });
    ASSERT_FALSE(primFailed);
    EXPECT_EQ(answer, I(1)) << "round " << round;
  }
}

// ---- Rules the random test leaves out -------------------------------------------------

// Rules whose result is no function of one pixel alone (word arithmetic,
// pixel order within a word, constant alpha), on one whole word.
TEST_F(BitBltTables, WordRulesOnOneWholeWord) {
  // Alpha 128 turns 0xFF over 0 into 255 * 128 / 255 = 0x80 and 0 over 0xFF into 0x7F, while equal
  // bytes stay. In the premultiplied case each destination byte adds 0x7E, which is 255 * 127
  // shifted right by 8, so 0x80 becomes 0xFE. In the multiply case a factor of 0xFF keeps a byte,
  // and the topmost pixel comes out as 0.
  struct Case {
    const char *what;
    int rule, depth;
    q32 s, d;
    int alpha;  // -1: plain copyBits, else the translucency
    q32 expected;
  } cases[] = {
      {"sum modulo 2^32", 18, 32, 0xF0000001, 0x20000003, -1, 0x10000004},
      {"difference modulo 2^32", 19, 32, 0x00000001, 0x00000003, -1, 0xFFFFFFFE},
      {"constant alpha blends all four bytes", 30, 32, 0xFF00FF10, 0x00FF0010, 128, 0x807F8010},
      {"constant alpha below depth 16 keeps d", 30, 8, 0x11223344, 0x55667788, 128, 0x55667788},
      {"constant paint of 0 keeps d", 31, 32, 0, 0x12345678, 128, 0x12345678},
      {"constant paint blends elsewhere", 31, 32, 0xFF00FF10, 0x00FF0010, 128, 0x807F8010},
      {"premultiplied blend", 34, 32, 0x80402010, 0xFFFFFFFF, -1, 0xFEBE9E8E},
      {"pixel swap at depth 8", 38, 8, 0, 0x11223344, -1, 0x44332211},
      {"pixel swap at depth 16", 38, 16, 0, 0x11112222, -1, 0x22221111},
      {"pixel swap of one pixel", 38, 32, 0, 0x11223344, -1, 0x11223344},
      {"multiply below depth 16 covers three pixels", 37, 8, 0xFFFFFFFF, 0x11223344, -1, 0x00223344},
      {"opaque alpha blend answers s", 24, 8, 0xFF112233, 0x44556677, -1, 0xFF112233},
      {"transparent alpha blend answers d", 24, 8, 0x00112233, 0x44556677, -1, 0x44556677},
  };
  for (const Case &c : cases) {
    // As many pixels as fill one word, so that no edge masks part of it.
    int width = 32 / c.depth;
    oop source = form(width, 1, c.depth, words32({c.s})), dest = form(width, 1, c.depth, words32({c.d}));
    oop b = blt(dest, source, c.rule, 0, 0, width, 1);
    run([&] { return c.alpha < 0 ? primitiveCopyBits(b) : primitiveCopyBitstranslucency(b, I(c.alpha)); });
    ASSERT_FALSE(primFailed) << c.what;
    EXPECT_EQ(contents(dest), words32({c.expected})) << c.what;
  }
  // These numbers must be refused before anything is written, so the destination is compared as
  // well as the failure flag.
  for (int rule : {16, 17, 22, 23, 33, 35, 36, 41}) {
    oop dest = form(4, 1, 8, words32({0x11223344}));
    oop b = blt(dest, form(4, 1, 8, {}), rule, 0, 0, 4, 1);
    run([&] { return primitiveCopyBits(b); });
    EXPECT_TRUE(primFailed) << "rule " << rule << " has no function";
    EXPECT_EQ(contents(dest), words32({0x11223344})) << "rule " << rule;
  }
}

}  // namespace
