// Drawing through graphics contexts, off-screen: the pixels every shape
// covers (read back with 1100, no window system involved), clipping,
// paint and patterns, transfers through masks, copies from a window's
// queued drawing, and the graphics-context builder's failures.
#include "ext/exGuiContext.h"
#include "ext/guiFixture.h"

#include <algorithm>
#include <cairo.h>
#include <cmath>
#include <string>
#include <vector>

// Each test builds a surface and a context through the fixture, runs drawing primitives by number
// on the context, then reads the surface back and compares whole pixels or a picture made of
// characters. Contexts are plain arrays of slots, so a test sets up line width, clip, paint or
// offsets by writing slots before the call. Surfaces start black and contexts paint white unless
// told otherwise, so whatever is lit was drawn by the test. The helpers behind arcs,
// ellipseArcPoints and the angle function declared here, are also called directly, where their
// numbers say more than pixels do.
void adjustStartAndSweepAngles(double *start, double *sweep);

namespace {

// All three colour bytes are full and the top byte is zero, the form in which pixels() returns
// words, so results compare with it directly.
constexpr q32 white = 0xFFFFFF;

// Slots as the tests use them: 0 the drawable, 1 to 4 the clip's x, y, width and height, 5 line
// width, 6 cap, 7 join, 9 paint, 10 the x offset, 12 and 13 the pattern's phase in x and y.
class GuiDraw : public GuiFixture {
protected:
  oop doubleClass = 0;
  // The base SetUp must run first, because the classes made here live in its heap. The class that
  // doubleObject() gives its objects is the very one entered in the registry.
  void SetUp() override {
    GuiFixture::SetUp();
    doubleClass = heap.makeClass("Double", heap.objectClass, fmtIndexable);
    objSetSlotNoCheck(heap.registry, doubleClassX, doubleClass);
    objSetSlotNoCheck(heap.registry, floatClassX, heap.makeClass("Float", heap.objectClass, fmtIndexable));
  }
  // A black pixmap of [w] x [h] as a drawable, and a context drawing on it
  // in white, 1 wide, butt caps and miter joins.
  oop pixmap(int w, int h) {
    // The answer is the bare handle; drawable() wraps it, and a test that needs the handle again
    // takes slot 0 of the drawable.
    PrimOutcome made = callPrimitive(900, nil(), {point(w, h)});
    EXPECT_FALSE(made.failed);
    return drawable(made.answer);
  }
  // The medium is only referred to, so several contexts can draw on one pixmap in turn, each with
  // its own paint.
  oop context(oop medium, q32 paint = white) {
    oop gc = graphicsContext(medium);
    objSetSlotNoCheck(gc, 5, I(1));
    objSetSlotNoCheck(gc, 6, I(1));
    objSetSlotNoCheck(gc, 7, I(1));
    objSetSlotNoCheck(gc, 9, I(oopInt(paint)));
    return gc;
  }
  // The pixels of a pixmap as 0x00RRGGBB words.
  std::vector<q32> pixels(oop pixmapDrawable, int w, int h) {
    oop buffer = bytes(q32(w * h * 4));
    EXPECT_FALSE(call(1100, pixmapDrawable, {I(0), I(0), I(w), I(h), buffer, I(1)}).failed);
    std::vector<q32> out;
    const q8 *b = objBytePtr(buffer);
    // Four bytes a pixel: the first is skipped, then come red, green and blue. Bytes 0, 0x12,
    // 0x34, 0x56 give 0x123456.
    for (int i = 0; i < w * h; ++i) out.push_back(q32(b[4 * i + 1]) << 16 | q32(b[4 * i + 2]) << 8 | b[4 * i + 3]);
    return out;
  }
  // A picture of the lit (non-black) pixels, one string a row.
  std::vector<std::string> picture(oop pixmapDrawable, int w, int h) {
    std::vector<q32> px = pixels(pixmapDrawable, w, h);
    std::vector<std::string> rows(size_t(h), std::string(size_t(w), '.'));
    // Pixels come row by row, so with w = 6 index 8 is row 1, column 2. A picture is therefore
    // indexed [y][x], not [x][y].
    for (int i = 0; i < w * h; ++i)
      if (px[size_t(i)]) rows[size_t(i / w)][size_t(i % w)] = '#';
    return rows;
  }
  // An empty list gives an Array of size 0, which the failure tests rely on.
  oop points(std::initializer_list<std::pair<int, int>> ps) {
    oop a = heap.array(fixtureNew, q32(ps.size()));
    q32 i = 0;
    for (auto p : ps) objSetSlotNoCheck(a, i++, point(p.first, p.second));
    return a;
  }
  oop doubleObject(double d) {
    oop o = heap.byteObj(fixtureNew, doubleClass, 8);
    // The eight bytes are the host's own representation of the double, copied so that NaN and
    // infinity pass through unchanged.
    memcpy(objBytePtr(o), &d, 8);
    return o;
  }
  using Picture = std::vector<std::string>;
};

// ---- Pixel coverage ----------------------------------------------------------------------

TEST_F(GuiDraw, ShapesCoverExactlyTheirPixels) {
  // Rectangles cover as many pixels as their extent, and a negative extent reaches back from the
  // origin: (4, 3) with (-2, -1) covers x 2..3 in row 2. A border lights one more each way, 4
  // columns for an extent of 3. Polylines and polygons add their offset to each point, so (0, 0),
  // (2, 0), (2, 2) moved by (1, 1) runs through (1, 1), (3, 1), (3, 3).
  struct Case {
    const char *what;
    std::function<PrimOutcome(oop gc)> draw;
    Picture want;
  } cases[] = {
      {"rectangle (1, 1, 3, 2)", [&](oop gc) { return callPrimitive(988, gc, {point(1, 1), point(3, 2)}); },
       {"......", ".###..", ".###..", "......"}},
      {"rectangle with a negative extent", [&](oop gc) { return callPrimitive(988, gc, {point(4, 3), point(-2, -1)}); },
       {"......", "......", "..##..", "......"}},
      {"horizontal line, both ends lit", [&](oop gc) { return callPrimitive(985, gc, {point(1, 1), point(4, 1)}); },
       {"......", ".####.", "......", "......"}},
      {"vertical line", [&](oop gc) { return callPrimitive(985, gc, {point(2, 0), point(2, 3)}); },
       {"..#...", "..#...", "..#...", "..#..."}},
      {"diagonal line", [&](oop gc) { return callPrimitive(985, gc, {point(0, 0), point(3, 3)}); },
       {"#.....", ".#....", "..#...", "...#.."}},
      {"a line of one point", [&](oop gc) { return callPrimitive(985, gc, {point(5, 2), point(5, 2)}); },
       {"......", "......", ".....#", "......"}},
      {"border (1, 0, 3, 2) lights x 1..4, y 0..2",
       [&](oop gc) { return callPrimitive(989, gc, {point(1, 0), point(3, 2)}); },
       {".####.", ".#..#.", ".####.", "......"}},
      {"polyline", [&](oop gc) { return callPrimitive(986, gc, {points({{0, 0}, {2, 0}, {2, 2}}), point(1, 1)}); },
       {"......", ".###..", "...#..", "...#.."}},
      {"polyline of one point", [&](oop gc) { return callPrimitive(986, gc, {points({{1, 1}}), point(0, 0)}); },
       {"......", "......", "......", "......"}},
      {"polygon along pixel edges", [&](oop gc) { return callPrimitive(987, gc, {points({{0, 0}, {3, 0}, {3, 2}, {0, 2}}), point(2, 1)}); },
       {"......", "..###.", "..###.", "......"}},
  };
  for (const Case &c : cases) {
    // A new pixmap for each case, so that no shape can hide what an earlier one left behind.
    oop p = pixmap(6, 4);
    PrimOutcome r = c.draw(context(p));
    ASSERT_FALSE(r.failed) << c.what;
    EXPECT_EQ(picture(p, 6, 4), c.want) << c.what;
  }
}

TEST_F(GuiDraw, WideLinesAndAPolygonThatCrossesItself) {
  // A 3-wide line is centred on its pixels.
  oop p = pixmap(7, 5);
  oop gc = context(p);
  objSetSlotNoCheck(gc, 5, I(3));
  objSetSlotNoCheck(gc, 6, I(3));  // square caps reach 1.5 past each end
  ASSERT_FALSE(callPrimitive(985, gc, {point(1, 2), point(5, 2)}).failed);
  // The ends sit at pixel centres 1.5 and 5.5, so the caps carry the line from 0 to 7, the full
  // row. Across, 2.5 plus and minus 1.5 gives rows 1 to 3.
  EXPECT_EQ(picture(p, 7, 5), (Picture{".......", "#######", "#######", "#######", "......."}));

  // An outer and an inner square wound the same way: the inner one winds
  // twice and stays filled under the non-zero rule.
  oop q = pixmap(10, 10);
  // The step from (0, 0) to (3, 3) is retraced when the polygon closes, so it encloses nothing. An
  // even-odd fill would leave the 16 pixels with x and y in 3..6 dark, which the check of every
  // pixel below would catch.
  ASSERT_FALSE(callPrimitive(987, context(q),
                             {points({{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}, {3, 3}, {7, 3}, {7, 7}, {3, 7}, {3, 3}}),
                              point(0, 0)})
                   .failed);
  for (q32 v : pixels(q, 10, 10)) EXPECT_EQ(v, white);
}

TEST_F(GuiDraw, ArcsAndWedgesEndWhereTheyShould) {
  // The box (0, 0, 20, 20): centre (10, 10) of the pixel grid, radii 9,
  // 18 steps of 20 degrees a turn.  A quarter from 0 degrees runs
  // clockwise (y down) from the right end, through the bottom, to 110.
  oop p = pixmap(21, 21);
  // Origin, extent, start and sweep, with the angles in degrees.
  ASSERT_FALSE(callPrimitive(990, context(p), {point(0, 0), point(20, 20), I(0), I(90)}).failed);
  Picture arc = picture(p, 21, 21);
  EXPECT_EQ(arc[10][19], '#') << "starts at the right end of the ellipse";
  EXPECT_EQ(arc[19][10], '#') << "passes the bottom";
  // At 110 degrees the point lies about 3.1 left of the centre and 8.5 below it, which falls in
  // column 7, row 18.
  EXPECT_EQ(arc[18][7], '#') << "ends one step past the bottom";
  // From 0 to 110 degrees the sine is never negative, so with y pointing down nothing may appear
  // in rows 0 to 9.
  for (int y = 0; y < 10; ++y) EXPECT_EQ(arc[size_t(y)], std::string(21, '.')) << "nothing above the centre, row " << y;
  EXPECT_EQ(arc[10][10], '.') << "an arc is not filled";

  oop w = pixmap(21, 21);
  // The sweep is a Double here and the start a small integer, so both kinds of number are accepted
  // as angles. A sweep of -90 from 0 covers the same quarter as 90 from -90, the upper right one.
  ASSERT_FALSE(callPrimitive(991, context(w), {point(0, 0), point(20, 20), I(0), doubleObject(-90.0)}).failed);
  Picture wedge = picture(w, 21, 21);
  EXPECT_EQ(wedge[5][15], '#') << "sweep -90 turns to the quarter above";
  EXPECT_EQ(wedge[15][15], '.');
  EXPECT_EQ(wedge[15][5], '.');

  // A zero-size box still draws a small ellipse.
  oop z = pixmap(8, 8);
  ASSERT_FALSE(callPrimitive(990, context(z), {point(4, 4), point(0, 0), I(0), I(360)}).failed);
  std::vector<q32> zp = pixels(z, 8, 8);
  // Only that something is lit is checked, not which pixels.
  EXPECT_NE(std::count(zp.begin(), zp.end(), white), 0);
}

// Rasterises an arc's vertices as the primitives do (no antialiasing)
// onto a [side] x [side] coverage mask.
std::vector<q8> rasterArc(const std::vector<std::pair<double, double>> &points, bool filled, int lineWidth, int side) {
  // One byte a pixel, and with antialiasing off each is either covered or not, so two masks can be
  // compared byte for byte.
  cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_A8, side, side);
  cairo_t *cr = cairo_create(s);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_set_line_width(cr, lineWidth);
  cairo_move_to(cr, points[0].first, points[0].second);
  for (size_t i = 1; i < points.size(); ++i) cairo_line_to(cr, points[i].first, points[i].second);
  if (filled) {
    cairo_close_path(cr);
    cairo_fill(cr);
  } else {
    cairo_stroke(cr);
  }
  cairo_destroy(cr);
  // Cairo asks for a flush before the surface's memory is read directly.
  cairo_surface_flush(s);
  std::vector<q8> out;
  for (int y = 0; y < side; ++y) {
    // Rows are a stride apart, which may be more than [side] bytes, so each row is copied by
    // itself without its padding.
    const q8 *row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
    out.insert(out.end(), row, row + side);
  }
  // The rows point into the surface's own memory, so it can go only after the last one is copied.
  cairo_surface_destroy(s);
  return out;
}

// Each arc is computed twice, with every vertex and with only those the visible box calls for, and
// both are rasterised. The shortened list must give the same mask.
TEST_F(GuiDraw, AHugeArcIsFollowedOnlyWhereItCanShow) {
  constexpr int side = 64;
  struct Case {
    const char *what;
    // The box and the angles, here in radians. In the first case x = 32 - 150000 and a width of
    // 300000 put the centre at x = 32, so the circle's top crosses the surface as an almost level
    // line at y = 20.
    double x, y, w, h, start, sweep;
    bool filled;
    int lineWidth;
  } cases[] = {
      {"a circle's edge across the surface", 32 - 150000, 20, 300000, 300000, 0, 2 * M_PI, false, 1},
      {"its wedge, a quarter", 32 - 150000, 20, 300000, 300000, M_PI, M_PI / 2, true, 1},
      {"a thick stroke", 32 - 150000, 20, 300000, 300000, 4, 2, false, 9},
      {"a flat ellipse's side", -150000, 30, 300000, 60, 0, 2 * M_PI, false, 1},
      {"a circle around the surface", 32 - 90000, 32 - 90000, 180000, 180000, 1, 2 * M_PI, true, 1},
      {"a wedge whose centre is far away", -300000, -300000, 600000, 600000, 0.3, 1.2, true, 1},
  };
  // 9 is the widest line in the table. The margin comes to 70, so the visible box runs from -70 to
  // 134 around a surface of 64 pixels.
  double margin = 6.0 * 9 + 16;
  ArcBox visible = {-margin, -margin, side + margin, side + margin};
  for (const Case &c : cases) {
    // Passing nullptr for the box asks for every vertex.
    auto whole = ellipseArcPoints(c.x, c.y, c.w, c.h, c.start, c.sweep, c.filled, nullptr);
    auto bounded = ellipseArcPoints(c.x, c.y, c.w, c.h, c.start, c.sweep, c.filled, &visible);
    // Without this the comparison of masks would also pass if nothing were left out at all.
    EXPECT_LT(bounded.size(), whole.size() / 20) << c.what;
    EXPECT_EQ(rasterArc(bounded, c.filled, c.lineWidth, side), rasterArc(whole, c.filled, c.lineWidth, side)) << c.what;
  }
  // A moderate arc keeps every vertex.
  EXPECT_EQ(ellipseArcPoints(0, 0, 2000, 2000, 0, 2 * M_PI, false, &visible),
            ellipseArcPoints(0, 0, 2000, 2000, 0, 2 * M_PI, false, nullptr));

  // Through the primitives, the largest extents: a wedge round the whole
  // surface fills it, as a moderate one does; an arc far off leaves it dark.
  constexpr int huge = maxSmallInt, small = 24;
  oop p = pixmap(small, small), q = pixmap(small, small), r = pixmap(small, small);
  // The origin 12 - huge / 2 centres the box on the middle of the 24-pixel surface.
  ASSERT_FALSE(callPrimitive(991, context(p), {point(12 - huge / 2, 12 - huge / 2), point(huge, huge), I(0), I(360)}).failed);
  // The moderate box runs from -40 to 64, also centred on 12. Its radius of about 52 is well
  // beyond the corners, some 17 from the centre, so it fills the surface too.
  ASSERT_FALSE(callPrimitive(991, context(q), {point(-40, -40), point(104, 104), I(0), I(360)}).failed);
  ASSERT_FALSE(callPrimitive(990, context(r), {point(minSmallInt, minSmallInt), point(huge, huge), I(0), I(360)}).failed);
  std::vector<q32> all = pixels(p, small, small), dark = pixels(r, small, small);
  EXPECT_EQ(all, pixels(q, small, small));
  // Two dark surfaces would also be equal, so the count makes sure that the wedge was really
  // drawn.
  EXPECT_EQ(std::count(all.begin(), all.end(), white), small * small);
  EXPECT_EQ(std::count(dark.begin(), dark.end(), white), 0);
}

// A negative sweep is turned round: 0 and -90 become -90 and 90. Whole turns are dropped from the
// start with its sign kept, so 450 gives 90 and -450 gives -90, not 270. A sweep beyond a turn is
// cut to one turn, 720 to 360.
TEST_F(GuiDraw, AnglesAreNormalisedToRadians) {
  struct Case {
    double start, sweep, wantStart, wantSweep;
  } cases[] = {
      {0, -90, -M_PI / 2, M_PI / 2},
      {450, 720, M_PI / 2, 2 * M_PI},
      {-450, 10, -M_PI / 2, 10 * M_PI / 180},
  };
  for (const Case &c : cases) {
    // Both values are overwritten in place, degrees in and radians out, so the function works on
    // copies.
    double s = c.start, w = c.sweep;
    adjustStartAndSweepAngles(&s, &w);
    EXPECT_NEAR(s, c.wantStart, 1e-12) << c.start;
    EXPECT_NEAR(w, c.wantSweep, 1e-12) << c.sweep;
  }
}

// ---- Clip, paint, patterns ---------------------------------------------------------------

TEST_F(GuiDraw, TheClipReplacesTheSurfaceArea) {
  oop p = pixmap(5, 3);
  oop gc = context(p);
  objSetSlotNoCheck(gc, 1, I(1));
  objSetSlotNoCheck(gc, 2, I(1));
  objSetSlotNoCheck(gc, 3, I(2));
  // A clip height of 5 from row 1 runs past the three rows of the pixmap; only rows 1 and 2 are
  // there to light.
  objSetSlotNoCheck(gc, 4, I(5));
  ASSERT_FALSE(callPrimitive(988, gc, {point(0, 0), point(5, 3)}).failed);
  EXPECT_EQ(picture(p, 5, 3), (Picture{".....", ".##..", ".##.."}));
  // A negative clip width clips everything away.
  oop q = pixmap(3, 1);
  oop none = context(q);
  for (q32 slot : {1u, 2u, 4u}) objSetSlotNoCheck(none, slot, I(0));
  objSetSlotNoCheck(none, 3, I(-5));
  ASSERT_FALSE(callPrimitive(988, none, {point(0, 0), point(3, 1)}).failed);
  EXPECT_EQ(picture(q, 3, 1), (Picture{"..."}));
}

TEST_F(GuiDraw, PaintIsAPixelValueOrARepeatingPattern) {
  oop p = pixmap(4, 1);
  // Were 0x80 taken as opacity, blending over black would halve the colour to about 0x091A2B.
  ASSERT_FALSE(callPrimitive(988, context(p, 0x80123456), {point(0, 0), point(1, 1)}).failed);
  EXPECT_EQ(pixels(p, 4, 1)[0], 0x123456u) << "the alpha byte is ignored";

  // A pattern of two pixels, red and green, with phase 1: its pixel 0
  // lies at x = 1, 3, ...; it wins over the context's pixel value.
  oop pattern = pixmap(2, 1);
  // In the byte order pixels() reads: 0, 0xFF, 0, 0 is red and 0, 0, 0xFF, 0 is green.
  std::vector<q8> rg = {0, 0xFF, 0, 0, 0, 0, 0xFF, 0};
  ASSERT_FALSE(callPrimitive(993, graphicsContext(pattern), {imageObject(rg, 2, 1, 32), point(0, 0)}).failed);
  oop gc = context(p);
  // A pattern is given as an Array whose first slot is the pixmap's handle, not the drawable
  // around it.
  objSetSlotNoCheck(gc, 9, array({objSlot(pattern, 0), nil(), nil()}));
  objSetSlotNoCheck(gc, 12, I(1));
  objSetSlotNoCheck(gc, 13, I(0));
  ASSERT_FALSE(callPrimitive(988, gc, {point(0, 0), point(4, 1)}).failed);
  // With phase 1 and a period of 2, x = 0 shows pattern pixel 1, green, and x = 1 shows pixel 0,
  // red.
  EXPECT_EQ(pixels(p, 4, 1), (std::vector<q32>{0x00FF00, 0xFF0000, 0x00FF00, 0xFF0000}));

  // No paint (nil or a Character in the paint slot) draws black and fails nothing.
  for (oop paint : {nil(), oopFromChar('a')}) {
    oop q = pixmap(2, 1);
    // Both pixels are made white first, because black drawn on a new pixmap could not be seen.
    ASSERT_FALSE(callPrimitive(988, context(q), {point(0, 0), point(2, 1)}).failed);
    oop black = context(q);
    objSetSlotNoCheck(black, 9, paint);
    ASSERT_FALSE(callPrimitive(988, black, {point(0, 0), point(1, 1)}).failed);
    EXPECT_EQ(pixels(q, 2, 1), (std::vector<q32>{0, white}));
  }
}

TEST_F(GuiDraw, MasksTakeCoverageFromFillsAndPaths) {
  PrimOutcome made = callPrimitive(901, nil(), {point(8, 2)});
  ASSERT_FALSE(made.failed);
  oop mask = drawable(made.answer);
  // Each row of the mask is padded to four bytes, so row 1 starts at byte 4. Eight pixels fit in
  // one byte, the leftmost in the highest bit.
  auto maskBits = [&] {
    oop buffer = bytes(8);
    EXPECT_FALSE(call(1100, mask, {I(0), I(0), I(8), I(2), buffer, I(1)}).failed);
    return std::vector<q8>{objBytePtr(buffer)[0], objBytePtr(buffer)[4]};
  };
  ASSERT_FALSE(callPrimitive(988, context(mask, 1), {point(0, 0), point(6, 2)}).failed);
  ASSERT_FALSE(callPrimitive(988, context(mask, 0), {point(1, 0), point(2, 1)}).failed) << "a zero pixel clears";
  ASSERT_FALSE(callPrimitive(985, context(mask, 0), {point(4, 1), point(5, 1)}).failed) << "a path paints over";
  ASSERT_FALSE(callPrimitive(985, context(mask, 7), {point(7, 1), point(7, 1)}).failed);
  // The first fill sets x 0..5 in both rows, 0xFC. Clearing x 1..2 of row 0 leaves 0x9C. The
  // zero-pixel line over x 4..5 of row 1 leaves these bits set, and the point at x = 7 adds the
  // lowest bit, 0xFD.
  EXPECT_EQ(maskBits(), (std::vector<q8>{0x9C, 0xFD}));

  // The mask then shows in the context's paint, and leaves the rest alone.
  oop p = pixmap(8, 1);
  ASSERT_FALSE(callPrimitive(988, context(p, 0x0000FF), {point(0, 0), point(8, 1)}).failed);
  ASSERT_FALSE(callPrimitive(992, context(p, 0xFF0000), {mask, point(0, 0)}).failed);
  // Row 0 of the mask is 0x9C, so x = 0, 3, 4 and 5 turn red and the others stay blue.
  EXPECT_EQ(pixels(p, 8, 1), (std::vector<q32>{0xFF0000, 0xFF, 0xFF, 0xFF0000, 0xFF0000, 0xFF0000, 0xFF, 0xFF}));

  // A masked copy keeps the source where the mask covers, read from the
  // source context's origin plus the source offset.
  oop src = pixmap(10, 2);
  std::vector<q8> ramp;
  // Source pixel x holds the value x + 1, so a copied value tells which column it came from.
  for (int i = 0; i < 10; ++i) ramp.insert(ramp.end(), {0, 0, 0, q8(i + 1)});
  ASSERT_FALSE(callPrimitive(993, graphicsContext(src), {imageObject(ramp, 10, 1, 32), point(0, 0)}).failed);
  oop srcGc = context(src);
  objSetSlotNoCheck(srcGc, 10, I(1));
  oop dst = pixmap(8, 1);
  ASSERT_FALSE(call(995, context(dst), {mask, srcGc, point(1, 0), point(0, 0)}).failed);
  std::vector<q32> got = pixels(dst, 8, 1);
  // Origin 1 plus offset 1 makes destination x read source x + 2, whose value is x + 3. The mask
  // covers x = 0, 3, 4 and 5, giving 3, 6, 7 and 8.
  EXPECT_EQ(got, (std::vector<q32>{3, 0, 0, 6, 7, 8, 0, 0})) << "row 0 of the mask over row 0 of the source";
}

TEST_F(GuiDraw, CopiesFromAWindowSeeItsQueuedDrawing) {
  GuiSurface *w = newSurface(surfWindow, 6, 2);
  // An arbitrary id with no real window behind it. The drawable's handle gets the same four bytes
  // below, which ties it to the registered surface.
  w->xid = 0x5678;
  registerWindow(w);
  oop window = drawable(bytes(4));
  q32 xid = w->xid;
  memcpy(objBytePtr(objSlot(window, 0)), &xid, 4);
  ASSERT_FALSE(callPrimitive(988, context(window, 0x00FF00), {point(2, 0), point(2, 2)}).failed);
  EXPECT_EQ(w->displayList.size(), 1u) << "queued, not yet drawn";
  oop p = pixmap(6, 1);
  ASSERT_FALSE(call(994, context(p), {point(6, 1), context(window), point(0, 1), point(0, 0)}).failed);
  EXPECT_EQ(pixels(p, 6, 1), (std::vector<q32>{0, 0, 0x00FF00, 0x00FF00, 0, 0}));
  // The copy had to carry out the queued rectangle before it could read the pixels, and leaves the
  // queue empty.
  EXPECT_TRUE(w->displayList.empty());
  // The window is taken off the register while its surface still exists, so no entry outlives it.
  forgetWindow(w);
  releaseSurface(w);
}

// ---- The builder's and the primitives' failures ------------------------------------------

TEST_F(GuiDraw, UnusableContextsAndArgumentsFail) {
  oop p = pixmap(4, 4);
  const oop bad = entry(primErrBadArgument), rcvr = entry(primErrBadReceiver);
  // The tests use context slots up to 13, which takes 14 slots. This one is a slot short, with a
  // real drawable in slot 0.
  oop small = heap.array(fixtureNew, 13);
  for (q32 i = 0; i < 13; ++i) objSetSlotNoCheck(small, i, I(1));
  objSetSlotNoCheck(small, 0, p);
  struct Case {
    const char *what;
    int slot;  // -1: none changed
    oop value;
  } contexts[] = {
      {"cap 0", 6, I(0)}, {"cap 4", 6, I(4)}, {"join 4", 7, I(4)}, {"width -1", 5, I(-1)},
      {"offset nil", 10, nil()}, {"line width nil", 5, nil()}, {"medium not a drawable", 0, I(3)},
      {"clip height nil", 4, nil()}, {"pattern not a drawable", 9, array({I(0), nil(), nil()})},
  };
  // The same unusable context is given to a line, which must report a bad receiver, and to a
  // rectangle, which must succeed.
  for (const Case &c : contexts) {
    oop gc = context(p);
    objSetSlotNoCheck(gc, q32(c.slot), c.value);
    objSetSlotNoCheck(gc, 3, I(4));
    EXPECT_EQ(callPrimitive(985, gc, {point(0, 0), point(1, 1)}).error, rcvr) << c.what;
    EXPECT_FALSE(callPrimitive(988, gc, {point(0, 0), point(1, 1)}).failed) << c.what << ": the rectangle draws nothing";
  }
  EXPECT_EQ(callPrimitive(985, small, {point(0, 0), point(1, 1)}).error, rcvr) << "13 slots";
  // One zero side is enough: the extent is 0 by 10, and not even the nil receiver is objected to.
  EXPECT_FALSE(callPrimitive(988, nil(), {point(0, 0), point(0, 10)}).failed) << "a zero extent looks at nothing";
  EXPECT_EQ(callPrimitive(988, context(p), {point(0, 0), I(3)}).error, rcvr) << "the rectangle's own entry";
  EXPECT_EQ(callPrimitive(989, context(p), {point(0, 0), nil()}).error, bad);
  EXPECT_EQ(callPrimitive(985, context(p), {point(0, 0), array({I(1), I(1)})}).error, bad) << "an Array is no Point";

  oop floatInArray = array({doubleObject(1.0)});
  EXPECT_EQ(callPrimitive(986, context(p), {floatInArray, point(0, 0)}).error, bad);
  EXPECT_EQ(callPrimitive(987, context(p), {bytes(8), point(0, 0)}).error, bad) << "not an Array";
  // The Array is empty and would draw nothing, yet the nil offset still fails the call. With a
  // proper offset, the next check succeeds.
  EXPECT_EQ(callPrimitive(986, context(p), {points({}), nil()}).error, bad) << "offset first";
  EXPECT_FALSE(callPrimitive(986, context(p), {points({}), point(0, 0)}).failed) << "an empty Array draws nothing";

  oop nan = doubleObject(std::nan(""));
  // Each bad angle is tried as the start of an arc and as the sweep of a wedge, so both positions
  // are covered.
  for (oop angle : {nan, doubleObject(INFINITY), oopFromChar('a'), array({I(1), I(2)})}) {
    EXPECT_EQ(call(990, context(p), {point(0, 0), point(4, 4), angle, I(90)}).error, bad);
    EXPECT_EQ(call(991, context(p), {point(0, 0), point(4, 4), I(0), angle}).error, bad);
  }
  EXPECT_EQ(call(1230, small, {point(0, 0), point(4, 4), I(0), I(90)}).error, rcvr) << "the second numbers too";

  // A zero-size surface takes every shape without drawing anything.
  oop empty = pixmap(0, 0);
  for (q32 n : {985u, 988u, 989u}) EXPECT_FALSE(callPrimitive(n, context(empty), {point(0, 0), point(2, 2)}).failed) << n;
}

TEST_F(GuiDraw, TheWindowSystemNamesItself) {
  PrimOutcome r = callPrimitive(949, nil(), {});
  ASSERT_FALSE(r.failed);
  // The string is built from the answer's own size, so the comparison also fails if bytes follow
  // the name.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(objBytePtr(r.answer)), objByteDataSize(r.answer)), "MacOSX");
}

}  // namespace
