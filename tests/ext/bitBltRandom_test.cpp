// Seeded randomized differential tests of every BitBlt transfer against the
// naive pixel model: random bitmaps, strides, widths, offsets, every rule,
// depth and pixel order, same-object overlaps in all directions, tiles,
// halftones, clipping and colour maps.  A failing case prints its seed.
#include "ext/bitBltModel.h"
#include "ext/exBbModule.h"
#include "ext/exBitBlt.h"
#include "prim/prUserApi.h"
#include "stack/primCall.h"
#include "support/testHeap.h"
#include <cstring>
#include <random>
#include <string>

namespace {

// Compares the BitBlt primitives with the pixel model on seeded random cases. Each case rewinds
// the heap, draws a rule and a geometry, and allocates objects filled with random bytes. It then
// copies those bytes and lets modelTransfer change the copy before the primitive changes the
// object, and the two must end up equal. The copy has to come first because the primitive works in
// place. All draws come from the one generator, so adding or reordering a draw changes the case a
// seed gives. The derived fixture adds Forms and colour maps for copyBits.
class BitBltRandom : public ObjFixture {
protected:
  std::mt19937 rng;
  q32 mark = 0;

  int rnd(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  q32 rndWord() { return rng(); }
  oop I(int v) const { return oopFromInt(v); }
  oop nil() const { return heap.nil; }

  // Objects of one case live at the old region's bump pointer and are
  // dropped before the next case.
  void beginCase(unsigned seed) {
    rng.seed(seed);
    // The first case records the bump pointer and later ones rewind to it. New objects overwrite
    // those of the case before, so no oop may be kept across this call.
    if (mark == 0) mark = heap.next[fixtureOld];
    heap.next[fixtureOld] = mark;
  }
  oop bytes(q32 n) {
    oop o = heap.byteObj(fixtureOld, heap.byteArrayClass, n);
    // One draw a byte, so the size of an object shifts every later draw of its case.
    for (q32 i = 0; i < n; ++i) objBytePtr(o)[i] = q8(rng());
    return o;
  }
  oop pointers(q32 slots) { return heap.ptrObj(fixtureOld, heap.arrayClass, slots); }
  static std::vector<q8> contents(oop o) { return {objBytePtr(o), objBytePtr(o) + objDataSize(o)}; }
  static ModelBitmap model(std::vector<q8> &b, int pitch, int width, int height, int depth, int msb) {
    // The model points into [b] without copying it, so the vector must outlive the model and not
    // be resized meanwhile.
    return {b.data(), pitch, width, height, depth, msb};
  }
};

// ---- The byte-bitmap primitives and the raw-memory transfer -------------------
struct ByteCase {
  // Strides count 32-bit words and widths count one-bit pixels: a stride of 2 allows widths up to
  // 64.
  int destStride, destWidth, destRows, sourceStride, sourceWidth, sourceRows;
  int kind;  // 0 separate source, 1 the destination itself, 2 no source, 3 tile
  int rule, dx, dy, sx, sy, w, h;
};

TEST_F(BitBltRandom, BytePrimitivesAndRawTransferAgreeWithThePixelModel) {
  for (unsigned seed = 1; seed <= 1500; ++seed) {
    beginCase(seed);
    ByteCase c{};
    c.kind = rnd(0, 3);
    c.destStride = rnd(1, 4), c.destWidth = rnd(1, 32 * c.destStride), c.destRows = rnd(1, 7);
    c.sourceStride = rnd(1, 4), c.sourceWidth = rnd(1, 32 * c.sourceStride), c.sourceRows = rnd(1, 7);
    // Source and destination are one bitmap here, so they must have one geometry.
    if (c.kind == 1) c.sourceStride = c.destStride, c.sourceWidth = c.destWidth, c.sourceRows = c.destRows;
    bool raw = (c.kind == 0 || c.kind == 3) && rnd(0, 2) == 0;
    // The raw transfer is given strides but no widths, so its rows are taken as full.
    if (raw) c.destWidth = 32 * c.destStride, c.sourceWidth = 32 * c.sourceStride;
    c.rule = rnd(0, 15);
    c.dx = rnd(0, c.destWidth - 1), c.dy = rnd(0, c.destRows - 1);
    c.sx = rnd(0, c.sourceWidth - 1), c.sy = rnd(0, c.sourceRows - 1);
    bool usesSource = c.kind <= 1;
    // Keeps the rectangle inside both bitmaps, as these transfers get no clip rectangle. With
    // destWidth 40, dx 30, sourceWidth 35 and sx 33 the width is at most 2. Without a source, 1 <<
    // 20 leaves the destination as the only bound. Width 0 can occur.
    c.w = rnd(0, std::min(c.destWidth - c.dx, usesSource ? c.sourceWidth - c.sx : 1 << 20));
    c.h = rnd(0, std::min(c.destRows - c.dy, usesSource ? c.sourceRows - c.sy : 1 << 20));

    // Up to 3 spare bytes follow the last row. The final comparison covers them, so a write past
    // the bitmap is noticed.
    oop dest = bytes(q32(4 * c.destStride * c.destRows + rnd(0, 3)));
    oop source = c.kind == 0 ? bytes(q32(4 * c.sourceStride * c.sourceRows + rnd(0, 3))) : c.kind == 1 ? dest : nil();
    oop tile = c.kind == 3 ? bytes(q32(128 + rnd(0, 3))) : nil();

    std::vector<q8> expected = contents(dest);
    std::vector<q8> sourceCopy = c.kind == 0 ? contents(source) : std::vector<q8>();
    ModelBitmap md = model(expected, 4 * c.destStride, c.destWidth, c.destRows, 1, 1);
    // For kind 1 both models share the buffer of [expected]; modelTransfer copies the source aside
    // before it writes, so overlaps come out right.
    ModelBitmap ms = c.kind == 1 ? md : model(sourceCopy, 4 * c.sourceStride, c.sourceWidth, c.sourceRows, 1, 1);
    ModelRequest r;
    r.rule = c.rule, r.destX = c.dx, r.destY = c.dy, r.width = c.w, r.height = c.h;
    r.sourceX = c.sx, r.sourceY = c.sy;
    r.source = usesSource ? &ms : nullptr;
    if (c.kind == 3)
      for (int row = 0; row < 32; ++row) {
        // A tile is 32 rows of one word, most significant byte first. As a halftone over an
        // all-ones source it yields the tile's own pixels, placed by destination x and y modulo
        // 32.
        const q8 *p = objBytePtr(tile) + 4 * row;
        r.halftone.push_back(q32(p[0]) << 24 | q32(p[1]) << 16 | q32(p[2]) << 8 | p[3]);
      }
    modelTransfer(md, r);

    std::string what = "seed " + std::to_string(seed) + (raw ? " raw" : " prim") + " kind " + std::to_string(c.kind) +
                       " rule " + std::to_string(c.rule);
    primFailed = false;
    if (raw) {
      // [raw] admits kinds 0 and 3 alone, so the final 0 is not reached.
      q32 src = c.kind == 3 ? objDataPtr(tile) : c.kind == 0 ? objDataPtr(source) : 0;
      q32 answer = sourceBLTstridedeststridedxdysxsywhruledoTile(src, c.sourceStride, objDataPtr(dest), c.destStride,
                                                                 c.dx, c.dy, c.sx, c.sy, c.w, c.h, c.rule,
                                                                 c.kind == 3);
      EXPECT_EQ(answer, 0u) << what;
    } else if (c.kind == 3) {
      oop answer = tileArrayCopyBitsstridewidthxysourcestridewidthxywidthheigthrule(
          dest, I(c.destStride), I(c.destWidth), I(c.dx), I(c.dy), tile, I(1), nil(), nil(), nil(), I(c.w), I(c.h),
          I(c.rule));
      EXPECT_EQ(answer, dest) << what;
    } else {
      oop answer = byteArrayCopyBitsstridewidthxysourcestridewidthxywidthheigthrule(
          dest, I(c.destStride), I(c.destWidth), I(c.dx), I(c.dy), source, I(c.sourceStride), I(c.sourceWidth),
          I(c.sx), I(c.sy), I(c.w), I(c.h), I(c.rule));
      EXPECT_EQ(answer, dest) << what;
    }
    ASSERT_FALSE(primFailed) << what;
    ASSERT_EQ(contents(dest), expected) << what;
  }
}

// ---- Transfers described by BitBlt and Form objects -------------------------------
const int depths[] = {1, 2, 4, 8, 16, 32};

// Rules whose result for a pixel depends on that pixel alone.
bool ruleIsPixelLocal(int rule, int depth) {
  if (rule <= 15) return true;
  switch (rule) {
  case 20: case 21: case 25: case 26: case 27: case 28: case 29: case 32: case 39: case 40: return true;
  // Below depth 16 rule 37 does not treat every pixel of a word alike, and rule 24 takes its alpha
  // from the top byte of the whole word; the table tests cover both.
  case 37: return depth >= 16;
  case 24: return depth == 32;
  default: return false;
  }
}

struct FormSpec {
  int width, height, depth, msb;
  // Rows are rounded up to whole words: 33 pixels of depth 1 take 2 words, so 8 bytes.
  int pitch() const { return 4 * ((width + 32 / depth - 1) / (32 / depth)); }
};

// A colour map and the model of the colour it gives a pixel.
struct MapSpec {
  bool table;
  int shifts[4];
  q32 masks[4];
  std::vector<q32> colours;  // expanded table colours
  q32 indexMask = 0;

  q32 colour(q32 p) const {
    // An index past the end of the table gives 0. With 5 colours the index mask is 7, so pixel 6
    // gives 0 and pixel 9 gives colour 1.
    if (table) return (p & indexMask) < colours.size() ? colours[p & indexMask] : 0;
    q32 rgba[4];
    for (int c = 0; c < 4; ++c) rgba[c] = (p & (masks[c] << shifts[c])) >> shifts[c];
    q32 v = rgba[0] * 65536 | rgba[1] * 256 | rgba[2] | rgba[3] << 24;
    // A non-zero pixel never maps to 0 through a fixed map, which matters to rules 25 and 26,
    // where a source of 0 is a special case. Table colours do not get this treatment.
    return v == 0 && p != 0 ? 1 : v;
  }
};

class BitBltFormRandom : public BitBltRandom {
protected:
  oop fixedMap(MapSpec &spec) {
    oop m = pointers(8);
    spec.table = false;
    for (int c = 0; c < 4; ++c) {
      spec.shifts[c] = rnd(0, 24), spec.masks[c] = q32(rnd(0, 255));
      // Shift and mask alternate, in the order red, green, blue, alpha that colour() expects.
      objSetSlotNoCheck(m, q32(2 * c), I(spec.shifts[c]));
      objSetSlotNoCheck(m, q32(2 * c + 1), I(int(spec.masks[c])));
    }
    return m;
  }
  oop tableMap(MapSpec &spec) {
    int n = rnd(1, 256);
    oop table = bytes(q32(6 * n));
    spec.table = true;
    spec.colours.clear();
    const q8 *p = objBytePtr(table);
    for (int i = 0; i < n; ++i, p += 6) {
      q32 red = q32(p[0]) << 8 | p[1], green = q32(p[2]) << 8 | p[3], blue = q32(p[4]) << 8 | p[5];
      // Each 16-bit component keeps 11 bits, up to 2047, and so can spill into the next one. The
      // parts must be added, not or-ed: a blue of 0xFFFF adds 0x7FF, which reaches into green.
      spec.colours.push_back((red >> 5) * 65536 + (green >> 5) * 256 + (blue >> 5));
    }
    q32 mask = 1;
    while (mask < q32(n)) mask = 2 * mask + 1;
    // The mask is the smallest run of ones not below n, capped at 255: n = 100 gives 127, n = 256
    // would give 511 and is cut to 255.
    spec.indexMask = std::min<q32>(mask, 255);
    oop m = pointers(8);
    objSetSlotNoCheck(m, 1, table);
    return m;
  }
  oop form(const FormSpec &f, oop map) {
    oop o = pointers(6);
    objSetSlotNoCheck(o, 0, bytes(q32(f.pitch() * f.height)));
    objSetSlotNoCheck(o, 1, I(f.width));
    objSetSlotNoCheck(o, 2, I(f.height));
    // The sign of the depth carries the pixel order: negative means least significant pixel first.
    objSetSlotNoCheck(o, 4, I(f.msb ? f.depth : -f.depth));
    objSetSlotNoCheck(o, 5, map);
    return o;
  }
  // A braced list is evaluated left to right, so the draws keep their order and a seed gives the
  // same Form.
  FormSpec randomForm() { return {rnd(1, 70), rnd(1, 6), depths[rnd(0, 5)], rnd(0, 1)}; }
};

TEST_F(BitBltFormRandom, CopyBitsAgreesWithThePixelModel) {
  for (unsigned seed = 1; seed <= 2500; ++seed) {
    beginCase(seed);
    FormSpec df = randomForm();
    MapSpec destMapSpec, sourceMapSpec;
    oop destMap = fixedMap(destMapSpec);
    oop dest = form(df, destMap);
    int sourceKind = rnd(0, 2);  // 0 none, 1 another Form, 2 the destination
    FormSpec sf = sourceKind == 1 ? randomForm() : df;
    int rule;
    // Draws again until the model can answer for the rule at this depth; a transfer within one
    // Form is further held to the bitwise rules 0 to 15.
    do rule = rnd(0, 40);
    while (!ruleIsPixelLocal(rule, df.depth) || (sourceKind == 2 && rule > 15));
    oop source = nil(), sourceMap = nil();
    int mapKind = rnd(0, 2);  // 0 the destination's map, 1 fixed, 2 table
    if (sourceKind == 1) {
      sourceMap = mapKind == 0 ? destMap : mapKind == 1 ? fixedMap(sourceMapSpec) : tableMap(sourceMapSpec);
      if (mapKind == 0) sourceMapSpec = destMapSpec;
      source = form(sf, sourceMap);
    } else if (sourceKind == 2) {
      source = dest;
    }
    oop halftone = nil();
    std::vector<q32> halftoneRows;
    if (rnd(0, 2) == 0) {
      int rows = rnd(1, 5);
      halftone = pointers(4);
      oop bits = bytes(q32(4 * rows));
      objSetSlotNoCheck(halftone, 0, bits);
      objSetSlotNoCheck(halftone, 2, I(rows));
      for (int i = 0; i < rows; ++i) {
        const q8 *p = objBytePtr(bits) + 4 * i;
        halftoneRows.push_back(q32(p[0]) << 24 | q32(p[1]) << 16 | q32(p[2]) << 8 | p[3]);
      }
    }
    oop blt = pointers(34);
    ModelRequest r;
    r.rule = rule;
    // The ranges reach past every edge, so rectangles are cut on any side or miss the bitmap
    // altogether: at width 10, destX runs from -8 to 10.
    r.destX = rnd(-8, df.width), r.destY = rnd(-3, df.height);
    r.width = rnd(0, df.width + 8), r.height = rnd(0, df.height + 3);
    r.sourceX = rnd(-8, sf.width), r.sourceY = rnd(-3, sf.height);
    r.clipX = rnd(-10, df.width), r.clipY = rnd(-3, df.height);
    r.clipWidth = rnd(0, df.width + 12), r.clipHeight = rnd(0, df.height + 4);
    int slotValues[][2] = {{9, rule},         {10, r.destX},    {11, r.destY},     {12, r.width},
                           {13, r.height},    {14, r.sourceX},  {15, r.sourceY},   {18, r.clipX},
                           {19, r.clipY},     {20, r.clipWidth}, {21, r.clipHeight}};
    for (auto &sv : slotValues) objSetSlotNoCheck(blt, q32(sv[0]), I(sv[1]));
    objSetSlotNoCheck(blt, 0, dest);
    objSetSlotNoCheck(blt, 3, source);
    objSetSlotNoCheck(blt, 6, halftone);

    oop destBits = objSlot(dest, 0);
    std::vector<q8> expected = contents(destBits);
    std::vector<q8> sourceBytes = sourceKind == 1 ? contents(objSlot(source, 0)) : std::vector<q8>();
    ModelBitmap md = model(expected, df.pitch(), df.width, df.height, df.depth, df.msb);
    ModelBitmap ms = sourceKind == 2 ? md : model(sourceBytes, sf.pitch(), sf.width, sf.height, sf.depth, sf.msb);
    r.source = sourceKind == 0 ? nullptr : &ms;
    r.halftone = halftoneRows;
    // With equal depths and one shared map, rules up to 16 move pixels unmapped. Higher rules
    // still send the source through its map, even when both Forms share it.
    bool mapsDropped = rule <= 16 && sf.depth == df.depth && (sourceKind == 2 || mapKind == 0);
    if (sourceKind == 1 && !mapsDropped) r.map = [&](q32 p) { return sourceMapSpec.colour(p); };
    int count = modelTransfer(md, r);

    std::string what = "seed " + std::to_string(seed) + " rule " + std::to_string(rule) + " depths " +
                       std::to_string(sf.depth) + (sf.msb ? "m" : "l") + " to " + std::to_string(df.depth) +
                       (df.msb ? "m" : "l") + " source " + std::to_string(sourceKind);
    primFailed = false;
    oop answer = runUserPrimitive([&] { return primitiveCopyBits(blt); });
    ASSERT_FALSE(primFailed) << what;
    // Rule 32 answers its count as a SmallInteger, other rules the BitBlt itself.
    EXPECT_EQ(answer, rule == 32 ? I(count) : blt) << what;
    ASSERT_EQ(contents(destBits), expected) << what;
  }
}

}  // namespace
