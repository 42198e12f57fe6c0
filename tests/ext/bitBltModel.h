// A deliberately naive model of bit-block transfer, the oracle of the
// BitBlt tests: pixels are read and written one at a time, an overlapping
// source is copied aside first, tiles repeat by modulo, and every rule is
// its closed form on one pixel.  Nothing here shares code with the engine.
#pragma once
#include "mman/mmTypes.h"
#include <functional>
#include <vector>

struct ModelBitmap {
  q8 *bytes;
  int pitch, width, height, depth, msb;

  int ppw() const { return 32 / depth; }
  q32 pixelMask() const { return depth == 32 ? 0xFFFFFFFFu : (1u << depth) - 1; }
  int shiftOf(int x) const {
    int k = x % ppw();
    return msb ? 32 - (k + 1) * depth : k * depth;
  }
  q32 word(int x, int y) const {
    const q8 *p = bytes + y * pitch + 4 * (x / ppw());
    return msb ? q32(p[0]) << 24 | q32(p[1]) << 16 | q32(p[2]) << 8 | p[3]
               : q32(p[3]) << 24 | q32(p[2]) << 16 | q32(p[1]) << 8 | p[0];
  }
  void setWord(int x, int y, q32 w) const {
    q8 *p = bytes + y * pitch + 4 * (x / ppw());
    for (int i = 0; i < 4; ++i) p[msb ? i : 3 - i] = q8(w >> (24 - 8 * i));
  }
  q32 get(int x, int y) const { return (word(x, y) >> shiftOf(x)) & pixelMask(); }
  void set(int x, int y, q32 v) const {
    q32 w = word(x, y), m = pixelMask() << shiftOf(x);
    setWord(x, y, (w & ~m) | ((v << shiftOf(x)) & m));
  }
};

// One pixel's colour components of [bits] bits, low component first.
inline q32 modelComponent(q32 p, int bits, int c) { return (p >> (c * bits)) & ((1u << bits) - 1); }

// Rule [rule] on one pixel of [depth] bits: source [s], destination [d].
inline q32 modelRule(int rule, q32 s, q32 d, int depth) {
  q32 m = depth == 32 ? 0xFFFFFFFFu : (1u << depth) - 1;
  if (rule <= 15) {
    q32 out = 0;
    for (int b = 0; b < depth; ++b) {
      int sb = (s >> b) & 1, db = (d >> b) & 1;
      out |= q32((rule >> (3 - 2 * sb - db)) & 1) << b;
    }
    return out;
  }
  // Component rules: below 16 bits the pixel is one component.
  int bits = depth < 16 ? depth : depth == 16 ? 5 : 8, parts = depth < 16 ? 1 : 3;
  auto byComponent = [&](auto op) {
    q32 out = 0;
    for (int c = 0; c < parts; ++c) {
      q32 a = modelComponent(s, bits, c), b = modelComponent(d, bits, c);
      out |= (op(a, b, (1u << bits) - 1) & ((1u << bits) - 1)) << (c * bits);
    }
    return out;
  };
  switch (rule) {
  case 20: return byComponent([](q32 a, q32 b, q32 top) { return a + b > top ? top : a + b; });
  case 21: return byComponent([](q32 a, q32 b, q32) { return a > b ? a - b : b - a; });
  case 24: {
    q32 alpha = s >> 24, out = 0;
    if (alpha == 0) return d;
    if (alpha == 255) return s;
    for (int c = 0; c < 4; ++c)
      out |= ((modelComponent(s, 8, c) * alpha + modelComponent(d, 8, c) * (255 - alpha) + 254) / 255) << (8 * c);
    return out;
  }
  case 25: return s == 0 ? d : s;
  case 26: return s == 0 ? d : 0;
  case 27: return byComponent([](q32 a, q32 b, q32) { return a > b ? a : b; });
  case 28: return byComponent([](q32 a, q32 b, q32) { return a < b ? a : b; });
  case 29: return byComponent([](q32 a, q32 b, q32 top) { return (top - a) < b ? top - a : b; });
  case 32: return d;
  case 37: return byComponent([bits](q32 a, q32 b, q32) { return ((a + 1) * (b + 1) - 1) >> bits; });
  case 39: return s == d ? 0 : d;
  case 40: return depth != 32 || d == 0 ? d : d < 0x1000000 ? (s & 0xFF000000) | d : d;
  }
  return m;  // not modelled
}

// The count rule 32 adds for one pixel.
inline int modelDiff(q32 s, q32 d, int depth) {
  if (depth < 16) return s != d;
  int bits = depth == 16 ? 5 : 8, sum = 0;
  for (int c = 0; c < 3; ++c) {
    int a = int(modelComponent(s, bits, c)), b = int(modelComponent(d, bits, c));
    sum += a > b ? a - b : b - a;
  }
  return sum;
}

struct ModelRequest {
  int rule = 3;
  int destX = 0, destY = 0, width = 0, height = 0, sourceX = 0, sourceY = 0;
  int clipX = 0, clipY = 0, clipWidth = 1 << 20, clipHeight = 1 << 20;
  const ModelBitmap *source = nullptr;  // null: every source pixel is all ones
  std::vector<q32> halftone;            // empty: none; else one word a row
  std::function<q32(q32)> map;          // source pixel to destination value
};

// Applies [r] to [dest] pixel by pixel; answers the count of rule 32.
inline int modelTransfer(const ModelBitmap &dest, const ModelRequest &r) {
  bool readsSource = !(r.rule == 0 || r.rule == 5 || r.rule == 10 || r.rule == 15);
  const ModelBitmap *src = readsSource ? r.source : nullptr;
  bool tiled = readsSource && !r.halftone.empty();
  // The source as it was before the transfer.
  std::vector<q8> aside;
  ModelBitmap before{};
  if (src) {
    aside.assign(src->bytes, src->bytes + src->pitch * src->height);
    before = *src;
    before.bytes = aside.data();
  }
  int count = 0;
  for (int j = 0; j < r.height; ++j)
    for (int i = 0; i < r.width; ++i) {
      int x = r.destX + i, y = r.destY + j, sx = r.sourceX + i, sy = r.sourceY + j;
      if (x < r.clipX || x >= r.clipX + r.clipWidth || y < r.clipY || y >= r.clipY + r.clipHeight) continue;
      if (x < 0 || x >= dest.width || y < 0 || y >= dest.height) continue;
      if (src && (sx < 0 || sx >= before.width || sy < 0 || sy >= before.height)) continue;
      q32 s = dest.pixelMask();
      if (src) s = (r.map ? r.map(before.get(sx, sy)) : before.get(sx, sy)) & dest.pixelMask();
      if (tiled) {
        q32 row = r.halftone[size_t(y) % r.halftone.size()];
        s &= (row >> dest.shiftOf(x)) & dest.pixelMask();
      }
      q32 d = dest.get(x, y);
      if (r.rule == 32) count += modelDiff(s, d, dest.depth);
      dest.set(x, y, modelRule(r.rule, s, d, dest.depth));
    }
  return count;
}
