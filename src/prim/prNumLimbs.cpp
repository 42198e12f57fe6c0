// Long natural numbers in 64-bit limbs: the loops over limbs, the
// schoolbook, Karatsuba and transform products, the schoolbook and
// recursive divisions, and the texts in a base both ways.
#include "prim/prNumLimbs.h"

#include "stack/flavour.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

using wideLimb = unsigned __int128;

// ---- Scratch memory ---------------------------------------------------------------

LimbWork::~LimbWork() {
  for (int i = 1; i < count; ++i) free(blocks[i].base);
}

size_t LimbWork::freshRoom() const {
  if (current + 1 >= maxBlocks) return 0;
  size_t kept = held;
  for (int i = current + 1; i < count; ++i) kept -= blocks[i].capacity * sizeof(limb);
  return budget > kept ? (budget - kept) / sizeof(limb) : 0;
}

// The next block serves when it is large enough; otherwise it and those
// after it (all empty) give way to one that is, at least twice the
// current one unless the budget has no room for that.  The first, the
// work's own, is never freed.
size_t LimbWork::roomForBlock(size_t n) const {
  size_t room = freshRoom();
  if (n > room) return 0;
  return std::min(std::max({n, 2 * blocks[current].capacity, size_t(1) << 14}), room);
}

size_t LimbWork::room() const {
  return stop ? 0 : std::max(blocks[current].capacity - blocks[current].used, freshRoom());
}

limb *LimbWork::takeOrNull(size_t n) {
  if (stop) return nullptr;
  if (blocks[current].capacity - blocks[current].used >= n) {
    Block &b = blocks[current];
    limb *p = b.base + b.used;
    b.used += n;
    return p;
  }
  int next = current + 1;
  if (next >= count || blocks[next].capacity < n) {
    size_t capacity = roomForBlock(n);
    if (capacity == 0) return nullptr;
    for (int i = next; i < count; ++i) {
      held -= blocks[i].capacity * sizeof(limb);
      free(blocks[i].base);
    }
    count = next;
    void *base = malloc(capacity * sizeof(limb));
    if (base == nullptr) return nullptr;
    blocks[count++] = {static_cast<limb *>(base), capacity, 0};
    held += capacity * sizeof(limb);
    peak = std::max(peak, held);
  }
  current = next;
  blocks[current].used = n;
  return blocks[current].base;
}

limb *LimbWork::take(size_t n) {
  if (stop) return nullptr;
  limb *p = takeOrNull(n);
  if (p == nullptr) noRoom();
  return p;
}

bool LimbWork::tryTake(std::initializer_list<Want> wants) {
  Mark start = mark();
  for (const Want &want : wants)
    if ((*want.where = takeOrNull(want.n)) == nullptr) {
      release(start);
      return false;
    }
  return true;
}

void LimbWork::beginAgain(Mark m) {
  release(m);
  stop = noMemory = false;
}

void LimbWork::release(Mark m) {
  for (int i = m.block + 1; i <= current; ++i) blocks[i].used = 0;
  current = m.block;
  blocks[current].used = m.used;
}

bool LimbWork::stopping() {
  if (!stop && mustStop && mustStop()) stop = true;
  return stop;
}

namespace {

using Lean = LimbWork::Lean;

// The roads a computation may take: the fastest and, for want of room, the
// leanest; and every step between them.
constexpr Lean fastOrSchoolbook[] = {Lean::none, Lean::schoolbook};
constexpr Lean everyRoad[] = {Lean::none, Lean::noKeptTransforms, Lean::noReciprocals, Lean::schoolbook};

// Runs [road] by the first of [roads], and again from its start by the
// next each time it found no room.
template <size_t N, class Road> void byLeanerRoads(LimbWork &w, const Lean (&roads)[N], const Road &road) {
  LimbWork::Mark start = w.mark();
  Lean before = w.lean();
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) {
      if (!w.outOfMemory()) break;
      w.beginAgain(start);
    }
    w.setLean(roads[i]);
    road();
  }
  w.setLean(before);
}

// Runs [road]; on the leanest road, when even that found no room, [last]
// from the same start: the schoolbook's own, which needs no scratch.
template <class Road, class Last> void orLastResort(LimbWork &w, const Road &road, const Last &last) {
  LimbWork::Mark start = w.mark();
  road();
  if (w.lean() != Lean::schoolbook || !w.outOfMemory()) return;
  w.beginAgain(start);
  last();
}

// ---- Loops over limbs ---------------------------------------------------------------
// r may be a (the first operand) in each.

// r = a + b over n limbs; answers the carry.
limb addN(limb *r, const limb *a, const limb *b, size_t n) {
  limb carry = 0;
  for (size_t i = 0; i < n; ++i) {
    limb s, t;
    bool c1 = __builtin_add_overflow(a[i], b[i], &s);
    bool c2 = __builtin_add_overflow(s, carry, &t);
    r[i] = t;
    carry = limb(c1 | c2);
  }
  return carry;
}

// r = a + c over n limbs; answers the carry.
limb add1(limb *r, const limb *a, size_t n, limb c) {
  for (size_t i = 0; i < n; ++i) {
    limb s = a[i] + c;
    c = s < c;
    r[i] = s;
  }
  return c;
}

// r = a + b, na >= nb; answers the carry.
limb addTo(limb *r, const limb *a, size_t na, const limb *b, size_t nb) {
  limb c = addN(r, a, b, nb);
  return add1(r + nb, a + nb, na - nb, c);
}

// r = a - b over n limbs; answers the borrow.
limb subN(limb *r, const limb *a, const limb *b, size_t n) {
  limb borrow = 0;
  for (size_t i = 0; i < n; ++i) {
    limb d, t;
    bool b1 = __builtin_sub_overflow(a[i], b[i], &d);
    bool b2 = __builtin_sub_overflow(d, borrow, &t);
    r[i] = t;
    borrow = limb(b1 | b2);
  }
  return borrow;
}

// r = a - c over n limbs; answers the borrow.
limb sub1(limb *r, const limb *a, size_t n, limb c) {
  for (size_t i = 0; i < n; ++i) {
    limb x = a[i];
    r[i] = x - c;
    c = x < c;
  }
  return c;
}

// r = a - b, na >= nb; answers the borrow.
limb subFrom(limb *r, const limb *a, size_t na, const limb *b, size_t nb) {
  limb borrow = subN(r, a, b, nb);
  return sub1(r + nb, a + nb, na - nb, borrow);
}

// r = a * m over n limbs; answers the limb above.
limb mul1(limb *r, const limb *a, size_t n, limb m) {
  limb carry = 0;
  for (size_t i = 0; i < n; ++i) {
    wideLimb t = wideLimb(a[i]) * m + carry;
    r[i] = limb(t);
    carry = limb(t >> 64);
  }
  return carry;
}

// r += a * m over n limbs; answers the limb above.
limb addMul1(limb *r, const limb *a, size_t n, limb m) {
  limb carry = 0;
  for (size_t i = 0; i < n; ++i) {
    wideLimb t = wideLimb(a[i]) * m + r[i] + carry;
    r[i] = limb(t);
    carry = limb(t >> 64);
  }
  return carry;
}

// r -= a * m over n limbs; answers what is to be taken from the limb above.
limb subMul1(limb *r, const limb *a, size_t n, limb m) {
  limb borrow = 0;
  for (size_t i = 0; i < n; ++i) {
    wideLimb p = wideLimb(a[i]) * m + borrow;
    limb low = limb(p), x = r[i];
    r[i] = x - low;
    borrow = limb(p >> 64) + (x < low);
  }
  return borrow;
}

int compareN(const limb *a, const limb *b, size_t n) {
  for (size_t i = n; i-- > 0;)
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  return 0;
}

// r = a << s over n limbs, 0 < s < 64; answers the bits shifted out.
limb shiftLeft(limb *r, const limb *a, size_t n, int s) {
  limb out = 0;
  for (size_t i = 0; i < n; ++i) {
    limb x = a[i];
    r[i] = x << s | out;
    out = x >> (64 - s);
  }
  return out;
}

// r = a >> s over n limbs, 0 < s < 64.
void shiftRight(limb *r, const limb *a, size_t n, int s) {
  for (size_t i = 0; i < n; ++i) r[i] = a[i] >> s | (i + 1 < n ? a[i + 1] << (64 - s) : 0);
}

size_t trimmedSize(const limb *a, size_t n) {
  while (n > 0 && a[n - 1] == 0) --n;
  return n;
}

// ---- Products -------------------------------------------------------------------------

void multiplyLimbs(LimbWork &w, limb *r, const limb *a, size_t na, const limb *b, size_t nb);

// na >= nb >= 1.
void schoolbookProduct(limb *r, const limb *a, size_t na, const limb *b, size_t nb) {
  r[na] = mul1(r, a, na, b[0]);
  for (size_t j = 1; j < nb; ++j) r[na + j] = addMul1(r + j, a, na, b[j]);
}

// r (n limbs) += p (np <= n limbs), the carry going only as far as it goes.
void addInto(limb *r, size_t n, const limb *p, size_t np) {
  limb c = addN(r, r, p, np);
  for (size_t i = np; c != 0 && i < n; ++i) c = ++r[i] == 0;
}

// The product of long factors for want of room for a faster road's
// scratch, on the leanest road only: pieces of both factors as long as the
// room left lets a piece's product take Karatsuba's road (some 4 s limbs
// beside the piece's 2 s; the rest is the slack of the blocks' ends), each
// added in at its place; with no room for such pieces, the schoolbook a
// row at a time between polls.  On the other roads the work stops, to
// begin again leaner.
void productForWantOfRoom(LimbWork &w, limb *r, const limb *a, size_t na, const limb *b, size_t nb) {
  if (w.stopped()) return;
  if (w.lean() != LimbWork::Lean::schoolbook) return w.noRoom();
  LimbScope scope(w);
  size_t s = std::min(nb, w.room() / 8);
  limb *piece;
  if (s < karatsubaLimbs || !w.tryTake({{&piece, 2 * s}})) {
    r[na] = mul1(r, a, na, b[0]);
    for (size_t j = 1; j < nb && !w.stopping(); ++j) r[na + j] = addMul1(r + j, a, na, b[j]);
    return;
  }
  std::fill(r, r + na + nb, 0);
  for (size_t i = 0; i < na; i += s)
    for (size_t j = 0; j < nb && !w.stopping(); j += s) {
      size_t la = std::min(s, na - i), lb = std::min(s, nb - j);
      multiplyLimbs(w, piece, a + i, la, b + j, lb);
      addInto(r + i + j, na + nb - i - j, piece, la + lb);
    }
}

// A long factor times a short one, a piece of the short one's length at a
// time: na >= nb.
void piecewiseProduct(LimbWork &w, limb *r, const limb *a, size_t na, const limb *b, size_t nb) {
  LimbScope scope(w);
  limb *piece;
  if (!w.tryTake({{&piece, 2 * nb}})) return productForWantOfRoom(w, r, a, na, b, nb);
  multiplyLimbs(w, r, a, nb, b, nb);
  for (size_t off = nb; off < na && !w.stopping(); off += nb) {
    size_t len = std::min(nb, na - off);
    multiplyLimbs(w, piece, a + off, len, b, nb);
    // r holds the product up to off + nb; the piece's product starts at off.
    limb c = addN(r + off, r + off, piece, nb);
    add1(r + off + nb, piece + nb, len, c);
  }
}

// Karatsuba's product: na >= nb > ceil(na / 2).  A square's three
// products are squares.
void karatsubaProduct(LimbWork &w, limb *r, const limb *a, size_t na, const limb *b, size_t nb) {
  size_t h = (na + 1) / 2, na1 = na - h, nb1 = nb - h, n = na + nb;
  bool square = a == b && na == nb;
  LimbScope scope(w);
  limb *sa, *sb, *mid;
  if (!w.tryTake({{&sa, h + 1}, {&sb, square ? 0 : h + 1}, {&mid, 2 * h + 2}}))
    return productForWantOfRoom(w, r, a, na, b, nb);
  if (square) sb = sa;
  if (w.stopping()) return;
  multiplyLimbs(w, r, a, h, b, h);                  // a0 b0, low
  multiplyLimbs(w, r + 2 * h, a + h, na1, b + h, nb1);  // a1 b1, high
  sa[h] = addTo(sa, a, h, a + h, na1);
  if (!square) sb[h] = addTo(sb, b, h, b + h, nb1);
  size_t la = sa[h] ? h + 1 : h, lb = sb[h] ? h + 1 : h;
  std::fill(mid + la + lb, mid + 2 * h + 2, 0);
  multiplyLimbs(w, mid, sa, la, sb, lb);
  // The middle product a0 b1 + a1 b0 has at most 2h + 1 limbs.
  subFrom(mid, mid, 2 * h + 2, r, 2 * h);
  subFrom(mid, mid, 2 * h + 2, r + 2 * h, na1 + nb1);
  size_t midLen = std::min(2 * h + 1, n - h);
  limb c = addN(r + h, r + h, mid, midLen);
  add1(r + h + midLen, r + h + midLen, n - h - midLen, c);
}

// ---- The transform ----
// Products of long factors are cyclic convolutions of their 16-bit pieces,
// computed modulo the prime p = 2^64 - 2^32 + 1 through its number-theoretic
// transform: p - 1 is divisible by 2^32, 7 generates its multiplicative
// group, and 2^64 = 2^32 - 1 (mod p) makes the reduction a few additions.
// A convolution term is at most 2^31 products of two pieces, below 2^63 and
// so below p: the residues are the exact terms.

constexpr limb nttPrime = 0xFFFFFFFF00000001ull;
constexpr limb nttEpsilon = 0xFFFFFFFFull;  // 2^64 mod p
constexpr int pieceBits = 16;
constexpr size_t piecesPerLimb = 64 / pieceBits;

// Each answer is canonical, below p, and comes without a branch: the
// residues are random, and a mispredicted branch costs more than the
// arithmetic.  Subtracting p is adding 2^32 - 1 modulo 2^64.
limb maskIf(bool c) { return -limb(c) & nttEpsilon; }

limb modReduce(wideLimb x) {
  limb low = limb(x), high = limb(x >> 64);
  limb highHigh = high >> 32, highLow = high & nttEpsilon;
  limb t, s;
  // x = low + highLow 2^64 + highHigh 2^96, and 2^96 = -1 (mod p).
  bool borrow = __builtin_sub_overflow(low, highHigh, &t);
  t -= maskIf(borrow);
  bool carry = __builtin_add_overflow(t, (highLow << 32) - highLow, &s);
  s += maskIf(carry);
  return s + maskIf(s >= nttPrime);
}

limb modMul(limb a, limb b) { return modReduce(wideLimb(a) * b); }

limb modAdd(limb a, limb b) {
  limb s;
  bool carry = __builtin_add_overflow(a, b, &s);
  return s + maskIf(carry || s >= nttPrime);
}

limb modSub(limb a, limb b) {
  limb d;
  bool borrow = __builtin_sub_overflow(a, b, &d);
  return d - maskIf(borrow);
}

limb modPow(limb x, limb e) {
  limb r = 1;
  for (; e != 0; e >>= 1, x = modMul(x, x))
    if (e & 1) r = modMul(r, x);
  return r;
}

// tw[len + j] = w^j for each half length len (1, 2, 4, ..., n / 2) and
// j < len, w a root of unity of order 2 len.
void makeTwiddles(limb *tw, size_t n) {
  size_t half = n / 2;
  limb root = modPow(7, (nttPrime - 1) / n);
  tw[half] = 1;
  for (size_t j = 1; j < half; ++j) tw[half + j] = modMul(tw[half + j - 1], root);
  for (size_t len = half / 2; len >= 1; len /= 2)
    for (size_t j = 0; j < len; ++j) tw[len + j] = tw[2 * len + 2 * j];
}

// One pass of the forward transform over x[0, 2 len), and of the inverse,
// whose twiddles w^-j are -w^(len - j).
void forwardPass(limb *x, size_t len, const limb *tw) {
  for (size_t j = 0; j < len; ++j) {
    limb u = x[j], v = x[j + len];
    x[j] = modAdd(u, v);
    x[j + len] = modMul(modSub(u, v), tw[len + j]);
  }
}

void inversePass(limb *x, size_t len, const limb *tw) {
  limb u = x[0], v = x[len];
  x[0] = modAdd(u, v);
  x[len] = modSub(u, v);
  for (size_t j = 1; j < len; ++j) {
    limb u = x[j], t = modMul(x[j + len], tw[2 * len - j]);
    x[j] = modSub(u, t);
    x[j + len] = modAdd(u, t);
  }
}

// Halves of a transform are transforms of their own: depth first, the
// passes over a half run while it is in the cache.
constexpr size_t cachedValues = size_t(1) << 12;

// The transform of x (n values, natural order) in bit-reversed order.
void forwardTransform(LimbWork &w, limb *x, size_t n, const limb *tw) {
  if (n <= cachedValues) {
    for (size_t len = n / 2; len >= 1; len /= 2)
      for (size_t start = 0; start < n; start += 2 * len) forwardPass(x + start, len, tw);
    return;
  }
  if (w.stopping()) return;
  forwardPass(x, n / 2, tw);
  forwardTransform(w, x, n / 2, tw);
  forwardTransform(w, x + n / 2, n / 2, tw);
}

// The inverse transform, times n, of x in bit-reversed order, in natural
// order.
void inverseTransform(LimbWork &w, limb *x, size_t n, const limb *tw) {
  if (n <= cachedValues) {
    for (size_t len = 1; len < n; len *= 2)
      for (size_t start = 0; start < n; start += 2 * len) inversePass(x + start, len, tw);
    return;
  }
  if (w.stopping()) return;
  inverseTransform(w, x, n / 2, tw);
  inverseTransform(w, x + n / 2, n / 2, tw);
  inversePass(x, n / 2, tw);
}

void toPieces(limb *x, size_t n, const limb *a, size_t na) {
  for (size_t i = 0; i < na; ++i)
    for (size_t k = 0; k < piecesPerLimb; ++k) x[piecesPerLimb * i + k] = (a[i] >> (pieceBits * k)) & 0xFFFF;
  std::fill(x + piecesPerLimb * na, x + n, 0);
}

// The transform length of a product of na + nb limbs.
size_t productLength(size_t na, size_t nb) { return std::bit_ceil(piecesPerLimb * (na + nb) - 1); }

// The spectrum of a factor: its pieces' transform at length n (at least
// four times its limbs), into x; tw the twiddles of that length.
void spectrumOf(LimbWork &w, limb *x, size_t n, const limb *a, size_t na, const limb *tw) {
  toPieces(x, n, a, na);
  forwardTransform(w, x, n, tw);
}

// The product of two spectra of length n, x's and y's (y consumed; it may
// be x), carried into r's rn limbs: the product itself, or with [wrapped]
// (rn = n / 4) the product modulo B^rn - 1, the convolution being cyclic.
void productOfSpectra(LimbWork &w, limb *r, size_t rn, const limb *x, limb *y, size_t n, const limb *tw,
                      bool wrapped) {
  limb scale = modPow(n, nttPrime - 2);
  for (size_t i = 0; i < n; ++i) y[i] = modMul(modMul(x[i], y[i]), scale);
  inverseTransform(w, y, n, tw);
  if (w.stopped()) return;
  // The terms, each below 2^63, carried into limbs four pieces at a time;
  // wrapped, what is carried out of the top comes in at the bottom.
  size_t terms = std::min(n, piecesPerLimb * rn);
  wideLimb carry = 0;
  for (size_t i = 0; i < rn; ++i) {
    limb word = 0;
    for (size_t k = 0; k < piecesPerLimb; ++k) {
      size_t t = piecesPerLimb * i + k;
      carry += t < terms ? y[t] : 0;
      word |= limb(carry & 0xFFFF) << (pieceBits * k);
      carry >>= pieceBits;
    }
    r[i] = word;
  }
  if (!wrapped) {
    vmAssert(carry == 0);
    return;
  }
  while (carry != 0) {
    limb low = limb(carry), high = limb(carry >> 64);
    limb c = add1(r, r, rn, low);
    carry = wideLimb(high) + c;
  }
}

void transformProduct(LimbWork &w, limb *r, const limb *a, size_t na, const limb *b, size_t nb) {
  size_t n = productLength(na, nb);
  bool square = a == b && na == nb;
  LimbScope scope(w);
  limb *x, *y, *tw;
  // For want of room, the road without a transform at this length.
  if (!(square ? w.tryTake({{&x, n}, {&tw, n}}) : w.tryTake({{&x, n}, {&y, n}, {&tw, n}})))
    return 2 * nb <= na + 1 ? piecewiseProduct(w, r, a, na, b, nb) : karatsubaProduct(w, r, a, na, b, nb);
  if (square) y = x;
  makeTwiddles(tw, n);
  spectrumOf(w, x, n, a, na, tw);
  if (!square) spectrumOf(w, y, n, b, nb, tw);
  productOfSpectra(w, r, na + nb, x, y, n, tw, false);
}

// The modulus B^l - 1 of a wrapped product: l the quarter of a transform
// length, at least [limbs].
size_t wrapLimbs(size_t limbs) { return std::bit_ceil(piecesPerLimb * limbs) / piecesPerLimb; }

// r (l limbs) = a b modulo B^l - 1, l = wrapLimbs(l) and a and b at most l
// limbs: the cyclic convolution of their pieces, for long factors; the
// product folded, for short ones and for want of room for the
// transform.  B^l - 1 may come out as all ones.
void wrappedProduct(LimbWork &w, limb *r, size_t l, const limb *a, size_t na, const limb *b, size_t nb) {
  LimbScope scope(w);
  size_t n = piecesPerLimb * l;
  limb *x, *y, *tw;
  if (std::min(na, nb) >= transformLimbs && w.tryTake({{&x, n}, {&y, n}, {&tw, n}})) {
    makeTwiddles(tw, n);
    spectrumOf(w, x, n, a, na, tw);
    spectrumOf(w, y, n, b, nb, tw);
    productOfSpectra(w, r, l, x, y, n, tw, true);
    return;
  }
  limb *p = w.take(na + nb);
  if (p == nullptr) return;
  multiplyLimbs(w, p, a, na, b, nb);
  size_t np = na + nb;
  if (np <= l) {
    memcpy(r, p, np * sizeof(limb));
    std::fill(r + np, r + l, 0);
    return;
  }
  limb c = addTo(r, p, l, p + l, np - l);
  while (c != 0) c = add1(r, r, l, c);
}

void multiplyLimbs(LimbWork &w, limb *r, const limb *a, size_t na, const limb *b, size_t nb) {
  if (na < nb) std::swap(a, b), std::swap(na, nb);
  if (w.stopped()) return;
  if (nb < karatsubaLimbs) return schoolbookProduct(r, a, na, b, nb);
  if (nb >= transformLimbs) return transformProduct(w, r, a, na, b, nb);
  if (2 * nb <= na + 1) return piecewiseProduct(w, r, a, na, b, nb);
  karatsubaProduct(w, r, a, na, b, nb);
}

// ---- Divisions -------------------------------------------------------------------------
// The divisions below take a divisor d of n limbs normalized (its top bit
// set) and work on the dividend u in place, leaving the remainder in its
// low n limbs.

// u (nu limbs, nu >= n >= 2) by d: the quotient's nu - n low limbs into q;
// answers its top limb (0 or 1).  Knuth's Algorithm D, polling between
// long runs of quotient limbs.
limb schoolbookDivision(LimbWork &w, limb *q, limb *u, size_t nu, const limb *d, size_t n) {
  limb qh = compareN(u + nu - n, d, n) >= 0;
  if (qh) subN(u + nu - n, u + nu - n, d, n);
  limb d1 = d[n - 1], d0 = d[n - 2];
  LimbDivisor v = limbDivisor(d1);
  for (size_t i = nu - n; i-- > 0;) {
    if (i % 1024 == 1023 && w.stopping()) break;
    limb u2 = u[i + n], u1 = u[i + n - 1], u0 = u[i + n - 2];
    limb qhat, rhat;
    bool rhatLarge;
    if (u2 == d1) {
      qhat = ~limb(0);
      rhatLarge = __builtin_add_overflow(u1, d1, &rhat);
    } else {
      qhat = divideTwoByOne(u2, u1, v, &rhat);
      rhatLarge = false;
    }
    while (!rhatLarge && wideLimb(qhat) * d0 > (wideLimb(rhat) << 64 | u0)) {
      --qhat;
      rhatLarge = __builtin_add_overflow(rhat, d1, &rhat);
    }
    limb borrow = subMul1(u + i, d, n, qhat);
    if (u2 < borrow) {  // one too many: add the divisor back
      --qhat;
      addN(u + i, u + i, d, n);
    }
    u[i + n] = 0;
    q[i] = qhat;
  }
  return qh;
}

// Knuth's division for want of room for a faster one's scratch, on the
// leanest road only; on the others the work stops, to begin again leaner.
limb divisionForWantOfRoom(LimbWork &w, limb *q, limb *u, size_t nu, const limb *d, size_t n) {
  if (w.stopped()) return 0;
  if (w.lean() != LimbWork::Lean::schoolbook) return w.noRoom(), 0;
  return schoolbookDivision(w, q, u, nu, d, n);
}

// u (2n limbs) by d: the quotient's n low limbs into q; answers its top
// limb (0 or 1).  The top half of the quotient comes of the top half of
// the divisor and is corrected by the product with the rest, and so does
// the bottom half.  tp: n limbs.
limb recursiveDivision(LimbWork &w, limb *q, limb *u, const limb *d, size_t n, limb *tp) {
  if (n < recursiveDivisionLimbs) return schoolbookDivision(w, q, u, 2 * n, d, n);
  if (w.stopping()) return 0;
  size_t lo = n / 2, hi = n - lo;
  limb qh = recursiveDivision(w, q + lo, u + 2 * lo, d + lo, hi, tp);
  multiplyLimbs(w, tp, q + lo, hi, d, lo);
  limb cy = subN(u + lo, u + lo, tp, n);
  if (qh) cy += subN(u + n, u + n, d, lo);
  while (cy != 0 && !w.stopped()) {
    qh -= sub1(q + lo, q + lo, hi, 1);
    cy -= addN(u + lo, u + lo, d, n);
  }
  limb ql = recursiveDivision(w, q, u + hi, d + hi, lo, tp);
  multiplyLimbs(w, tp, d, hi, q, lo);
  cy = subN(u, u, tp, n);
  if (ql) cy += subN(u + lo, u + lo, d, hi);
  while (cy != 0 && !w.stopped()) {
    sub1(q, q, lo, 1);
    cy -= addN(u, u, d, n);
  }
  return qh;
}

// u (n + m limbs, m < n) by d: the quotient's m low limbs into q; answers
// its top limb.  The quotient of u's top 2m limbs by d's top m limbs is at
// most 2 more than the true one, which the product with the rest of d
// corrects.
limb shortQuotientDivision(LimbWork &w, limb *q, limb *u, const limb *d, size_t n, size_t m) {
  size_t k = n - m;
  LimbScope scope(w);
  limb *tp;
  if (!w.tryTake({{&tp, n}})) return divisionForWantOfRoom(w, q, u, n + m, d, n);
  limb qh = recursiveDivision(w, q, u + k, d + k, m, tp);
  multiplyLimbs(w, tp, q, m, d, k);
  limb cy = subN(u, u, tp, n);
  if (qh) cy += subN(u + m, u + m, d, k);
  while (cy != 0 && !w.stopped()) {
    qh -= sub1(q, q, m, 1);
    cy -= addN(u, u, d, n);
  }
  return qh;
}

// A divisor made ready for divisions: shifted so that its top bit is set,
// with its reciprocal when it is long enough for Barrett's division, and,
// when that goes through the transform, the spectra its blocks multiply.
struct NormalDivisor {
  limb *d;
  size_t n;
  int shift;
  limb *reciprocal;  // n + 1 limbs, or null
  limb *reciprocalSpectrum, *divisorSpectrum;  // or null
  size_t reciprocalLength, divisorLength;
};

// u (n + f limbs, f <= n, its top n limbs below d) by nd's divisor d, with
// x its reciprocal (n + 1 limbs, d x < B^2n <= d (x + 2)): the quotient's f
// limbs into q.  Barrett's division: the top f limbs of u times x, shifted
// down n limbs, is the quotient or at most 4 below it.  The remainder left
// is below 5 d, so that it is the remainder modulo B^L - 1 for any L past
// n + 1: with the spectra, that product takes a transform of half the
// length.
void barrettDivision(LimbWork &w, limb *q, limb *u, size_t f, const NormalDivisor &nd) {
  const limb *d = nd.d, *x = nd.reciprocal;
  size_t n = nd.n;
  LimbScope scope(w);
  limb *estimate = w.take(f + n + 1);
  if (estimate == nullptr) return;
  size_t len = nd.reciprocalLength, wrapLen = nd.divisorLength, l = wrapLen / 4;
  limb *tw, *y, *wrapped, *rest;
  // For want of room, the products without the kept transforms.
  if (f == n && nd.reciprocalSpectrum && w.tryTake({{&tw, len}, {&y, len}, {&wrapped, l}, {&rest, l}})) {
    makeTwiddles(tw, len);
    spectrumOf(w, y, len, u + n, f, tw);
    productOfSpectra(w, estimate, f + n + 1, nd.reciprocalSpectrum, y, len, tw, false);
    makeTwiddles(tw, wrapLen);
    spectrumOf(w, y, wrapLen, estimate + n, f, tw);
    productOfSpectra(w, wrapped, l, nd.divisorSpectrum, y, wrapLen, tw, true);
    // u modulo B^l - 1, less the product.
    size_t nu = n + f;
    if (nu <= l) {
      memcpy(rest, u, nu * sizeof(limb));
      std::fill(rest + nu, rest + l, 0);
    } else {
      limb c = addTo(rest, u, l, u + l, nu - l);
      while (c != 0) c = add1(rest, rest, l, c);
    }
    // B^l - 1 stands for 0, and the remainder is far below it.
    if (subN(rest, rest, wrapped, l)) sub1(rest, rest, l, 1);
    if (rest[n + 1] == ~limb(0)) add1(rest, rest, l, 1);
    vmAssert(trimmedSize(rest, l) <= n + 1 || w.stopped());
    memcpy(u, rest, (n + 1) * sizeof(limb));
    std::fill(u + n + 1, u + nu, 0);
  } else {
    limb *product = w.take(n + f);
    if (product == nullptr) return;
    multiplyLimbs(w, estimate, u + n, f, x, n + 1);
    multiplyLimbs(w, product, estimate + n, f, d, n);
    limb borrow = subN(u, u, product, n + f);
    vmAssert(borrow == 0 || w.stopped());
  }
  vmAssert(estimate[n + f] == 0 || w.stopped());
  memcpy(q, estimate + n, f * sizeof(limb));
  int corrections = 0;
  for (; (u[n] != 0 || compareN(u, d, n) >= 0) && !w.stopped(); ++corrections) {
    u[n] -= subN(u, u, d, n);
    add1(q, q, f, 1);
  }
  vmAssert(corrections <= 4);
}

void divideNormalized(LimbWork &w, limb *q, limb *u, size_t nu, const limb *d, size_t n, const NormalDivisor *nd);

// x (n + 1 limbs) with a x < B^2n <= a (x + 2), for a normalized of n
// limbs: Newton's step from the reciprocal of a's top half (after Brent
// and Zimmermann, Modern Computer Arithmetic, algorithm 3.5).
void approximateReciprocal(LimbWork &w, limb *x, const limb *a, size_t n) {
  LimbScope scope(w);
  if (n < 2 * recursiveDivisionLimbs) {  // ceil(B^2n / a) - 1, by division
    limb *u = w.take(2 * n + 1), *q = w.take(n + 1);
    if (q == nullptr) return;
    std::fill(u, u + 2 * n, 0);
    u[2 * n] = 1;
    divideNormalized(w, q, u, 2 * n + 1, a, n, nullptr);
    if (trimmedSize(u, n) == 0) sub1(q, q, n + 1, 1);
    memcpy(x, q, (n + 1) * sizeof(limb));
    return;
  }
  size_t low = (n - 1) / 2, high = n - low, l = wrapLimbs(n + 2);
  limb *xh = w.take(high + 1), *t = w.take(l), *u = w.take(2 * high + 2);
  if (u == nullptr) return;
  approximateReciprocal(w, xh, a + low, high);
  // a xh is B^(n + high) + e, e within 3a either way: it is told by the
  // product modulo B^l - 1, l past n + 1.  t = B^(n + high) - a xh is
  // brought above 0, xh lowered while it is not, and is then at most 2a:
  // n + 1 limbs.
  wrappedProduct(w, t, l, a, n, xh, high + 1);
  if (w.stopped()) return;
  size_t at = n + high >= l ? n + high - l : n + high;
  for (size_t i = 0; i < l; ++i) t[i] = ~t[i];
  if (add1(t + at, t + at, l - at, 1)) add1(t, t, l, 1);
  if (trimmedSize(t, l) > n + 1) {  // e >= 0: t is B^l - 1 - e
    for (size_t i = 0; i < l; ++i) t[i] = ~t[i];
    for (;;) {
      sub1(xh, xh, high + 1, 1);
      if (compareN(t, a, n) < 0 && t[n] == 0) {
        subFrom(t, a, n, t, n);
        t[n] = 0;
        break;
      }
      t[n] -= subN(t, t, a, n);
    }
  } else if (trimmedSize(t, n + 1) == 0) {
    sub1(xh, xh, high + 1, 1);
    memcpy(t, a, n * sizeof(limb));
  }
  vmAssert(trimmedSize(t, l) <= n + 1 || w.stopped());
  multiplyLimbs(w, u, t + low, high + 1, xh, high + 1);
  // x = xh B^low + u / B^(2 high - low)
  memcpy(x, u + 2 * high - low, low * sizeof(limb));
  memcpy(x + low, xh, (high + 1) * sizeof(limb));
  addTo(x + low, x + low, high + 1, u + 2 * high, 2);
}

// u (nu limbs, its top n limbs below d) by d: the quotient's nu - n limbs
// into q.  Quotients of n limbs at a time, from the top, and first the
// part of fewer: Barrett's when nd, d made ready, has its reciprocal,
// otherwise the recursive division.
void divideNormalized(LimbWork &w, limb *q, limb *u, size_t nu, const limb *d, size_t n, const NormalDivisor *nd) {
  bool barrett = nd && nd->reciprocal;
  size_t qn = nu - n;
  if (n < recursiveDivisionLimbs || qn < recursiveDivisionLimbs) {
    limb qh = schoolbookDivision(w, q, u, nu, d, n);
    vmAssert(qh == 0);
    return;
  }
  LimbScope scope(w);
  limb *tp;
  if (!w.tryTake({{&tp, n}})) {
    limb qh = divisionForWantOfRoom(w, q, u, nu, d, n);
    vmAssert(qh == 0 || w.stopped());
    return;
  }
  size_t first = qn % n, i = qn - first;
  if (first != 0) {
    limb qh = 0;
    if (barrett) barrettDivision(w, q + i, u + i, first, *nd);
    else if (first < recursiveDivisionLimbs) qh = schoolbookDivision(w, q + i, u + i, n + first, d, n);
    else qh = shortQuotientDivision(w, q + i, u + i, d, n, first);
    vmAssert(qh == 0 || w.stopped());
  }
  while (i > 0 && !w.stopped()) {
    i -= n;
    limb qh = 0;
    if (barrett) barrettDivision(w, q + i, u + i, n, *nd);
    else qh = recursiveDivision(w, q + i, u + i, d, n, tp);
    vmAssert(qh == 0 || w.stopped());
  }
}

// The reciprocal and its transforms are kept as the work's lean allows.
// False when the work stopped.
bool prepareDivisor(LimbWork &w, NormalDivisor *nd, const limb *b, size_t nb, bool withReciprocal) {
  using Lean = LimbWork::Lean;
  nd->n = nb;
  nd->shift = std::countl_zero(b[nb - 1]);
  nd->d = w.take(nb);
  withReciprocal = withReciprocal && nb >= barrettLimbs && w.lean() < Lean::noReciprocals;
  nd->reciprocal = withReciprocal ? w.take(nb + 1) : nullptr;
  nd->reciprocalSpectrum = nd->divisorSpectrum = nullptr;
  nd->reciprocalLength = productLength(nb, nb + 1);
  nd->divisorLength = std::bit_ceil(piecesPerLimb * (nb + 2));
  bool withSpectra = withReciprocal && w.lean() < Lean::noKeptTransforms;
  if (withSpectra) {
    nd->reciprocalSpectrum = w.take(nd->reciprocalLength);
    nd->divisorSpectrum = w.take(nd->divisorLength);
  }
  if (w.stopped()) return false;
  if (nd->shift == 0) memcpy(nd->d, b, nb * sizeof(limb));
  else shiftLeft(nd->d, b, nb, nd->shift);
  if (nd->reciprocal == nullptr) return true;
  approximateReciprocal(w, nd->reciprocal, nd->d, nb);
  if (!withSpectra) return !w.stopped();
  LimbScope scope(w);
  limb *tw = w.take(nd->reciprocalLength);
  if (tw == nullptr) return false;
  makeTwiddles(tw, nd->reciprocalLength);
  spectrumOf(w, nd->reciprocalSpectrum, nd->reciprocalLength, nd->reciprocal, nb + 1, tw);
  makeTwiddles(tw, nd->divisorLength);
  spectrumOf(w, nd->divisorSpectrum, nd->divisorLength, nd->d, nb, tw);
  return !w.stopped();
}

// a (na >= nd.n limbs) by the prepared divisor, as limbsDivide.
void divideBy(LimbWork &w, limb *q, limb *r, const limb *a, size_t na, const NormalDivisor &nd) {
  size_t nb = nd.n;
  LimbScope scope(w);
  limb *u = w.take(na + 1), *quotient = q ? q : w.take(na - nb + 1);
  if (u == nullptr || quotient == nullptr) return;
  if (nd.shift == 0) {
    memcpy(u, a, na * sizeof(limb));
    u[na] = 0;
  } else {
    u[na] = shiftLeft(u, a, na, nd.shift);
  }
  divideNormalized(w, quotient, u, na + 1, nd.d, nb, &nd);
  if (r == nullptr) return;
  if (nd.shift == 0) memcpy(r, u, nb * sizeof(limb));
  else shiftRight(r, u, nb, nd.shift);
}

}  // namespace

void limbsMultiply(LimbWork &w, limb *r, const limb *a, size_t na, const limb *b, size_t nb) {
  byLeanerRoads(w, fastOrSchoolbook, [&] { multiplyLimbs(w, r, a, na, b, nb); });
}

void limbsDivide(LimbWork &w, limb *q, limb *r, const limb *a, size_t na, const limb *b, size_t nb) {
  vmAssert(na >= nb && nb >= 1 && b[nb - 1] != 0);
  LimbScope scope(w);
  if (nb == 1) {
    limb *quotient = q ? q : w.take(na);
    if (quotient == nullptr) return;
    memcpy(quotient, a, na * sizeof(limb));
    limb rem = divideLimbs(quotient, na, limbDivisor(b[0]));
    if (r) r[0] = rem;
    return;
  }
  // A reciprocal pays for itself once the quotient is half the divisor's length.
  bool reciprocal = nb >= barrettLimbs && 2 * (na - nb + 1) >= nb;
  auto road = [&] {
    NormalDivisor nd;
    if (prepareDivisor(w, &nd, b, nb, reciprocal)) divideBy(w, q, r, a, na, nd);
  };
  if (reciprocal) byLeanerRoads(w, everyRoad, road);
  else byLeanerRoads(w, fastOrSchoolbook, road);
}

// ---- One-limb divisors --------------------------------------------------------------------
// After Moller and Granlund, "Improved division by invariant integers".

LimbDivisor limbDivisor(limb divisor) {
  int shift = std::countl_zero(divisor);
  limb d = divisor << shift;
  return {d, limb(~wideLimb(0) / d), shift};
}

limb divideTwoByOne(limb hi, limb lo, const LimbDivisor &v, limb *rem) {
  wideLimb q = wideLimb(v.reciprocal) * hi + (wideLimb(hi) << 64 | lo);
  limb q1 = limb(q >> 64) + 1, q0 = limb(q);
  limb r = lo - q1 * v.d;
  if (r > q0) --q1, r += v.d;
  if (r >= v.d) ++q1, r -= v.d;
  *rem = r;
  return q1;
}

limb divideLimbs(limb *limbs, size_t n, const LimbDivisor &v) {
  limb rem = 0;
  for (size_t i = n; i-- > 0;) {
    limb u = limbs[i];
    limb hi = v.shift ? rem << v.shift | u >> (64 - v.shift) : rem;
    limbs[i] = divideTwoByOne(hi, u << v.shift, v, &rem);
    rem >>= v.shift;
  }
  return rem;
}

// ---- Texts ---------------------------------------------------------------------------------
// A number's digits in a base come of its chunks, the digits of the largest
// power of the base below 2^64 (19 decimal ones), and a long number's of
// its quotient and remainder by a power of the chunk that halves it, each
// written in its own half of the text.  A text's value is the value of its
// first part times such a power plus the value of the rest.  Bases that
// are powers of 2 read and write bits.

namespace {

const char digitChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// The chunk of a base: base^digits, the largest power below 2^64.
struct Chunk {
  limb value;
  int digits;
};

Chunk chunkOf(unsigned base) {
  Chunk c = {base, 1};
  while (c.value <= ~limb(0) / base) c.value *= base, ++c.digits;
  return c;
}

// The two-digit groups 00 to 99.
struct DigitPairs {
  char text[200];
  constexpr DigitPairs() : text() {
    for (int i = 0; i < 100; ++i) text[2 * i] = char('0' + i / 10), text[2 * i + 1] = char('0' + i % 10);
  }
};
constexpr DigitPairs digitPairs;

// Writes the [count] low digits of [value] in [base] backwards before
// [end]; answers where they start.  Decimal digits go two at a time.
char *chunkDigits(limb value, unsigned base, int count, char *end) {
  if (base == 10)
    for (; count >= 2; count -= 2, value /= 100) {
      const char *pair = digitPairs.text + 2 * (value % 100);
      *--end = pair[1];
      *--end = pair[0];
    }
  for (int k = 0; k < count; ++k, value /= base) *--end = digitChars[value % base];
  return end;
}

// The digits of [value] without leading zeros (one for 0).
char *lastDigits(limb value, unsigned base, char *end) {
  do end = chunkDigits(value % base, base, 1, end);
  while ((value /= base) != 0);
  return end;
}

int log2OfPowerOfTwo(unsigned base) { return std::has_single_bit(base) ? std::countr_zero(base) : 0; }

// The powers of a base's chunk that cut a text of E chunks in halves:
// level j's is chunk^h[j], h[0] = ceil(E / 2) and h[j + 1] = ceil(h[j] / 2),
// for the levels whose parts are longer than a leaf.  A part at level j
// is below chunk^(2 h[j]); its low part is below chunk^h[j] and written in
// h[j] chunks of digits, its high part is the rest.  Each power is the
// square of the one below, divided by the chunk when h[j] is odd.  For a
// number's text they are made ready to divide by.
struct TextPowers {
  static constexpr int most = 40;
  limb *p[most];
  size_t n[most], h[most];
  NormalDivisor divisor[most];
  int levels = 0;
};

// False when the work stopped.
bool makeTextPowers(LimbWork &w, TextPowers &tp, const Chunk &c, size_t chunks, bool divisors) {
  for (size_t h = (chunks + 1) / 2; 2 * h > textLeafLimbs; h = (h + 1) / 2) tp.h[tp.levels++] = h;
  for (int j = tp.levels - 1; j >= 0; --j) {
    size_t h = tp.h[j];
    limb *p;
    size_t n;
    if (j == tp.levels - 1) {  // chunk^h, a chunk at a time
      if ((p = w.take(h)) == nullptr) return false;
      p[0] = c.value, n = 1;
      for (size_t k = 1; k < h; ++k)
        if (limb top = mul1(p, p, n, c.value)) p[n++] = top;
    } else {
      size_t m = tp.n[j + 1];
      if ((p = w.take(2 * m)) == nullptr) return false;
      multiplyLimbs(w, p, tp.p[j + 1], m, tp.p[j + 1], m);
      n = trimmedSize(p, 2 * m);
      if (h < 2 * tp.h[j + 1]) {
        divideLimbs(p, n, limbDivisor(c.value));
        n = trimmedSize(p, n);
      }
    }
    tp.p[j] = p, tp.n[j] = n;
    if (divisors && !prepareDivisor(w, &tp.divisor[j], p, n, true)) return false;
  }
  return !w.stopped();
}

// The digits of x (n limbs, destroyed) right-aligned in the [len] chars at
// out, zeros before them; x has at most len digits.  Long runs of chunks
// are polled.
void schoolbookText(LimbWork &w, limb *x, size_t n, unsigned base, const Chunk &c, char *out, size_t len) {
  char *end = out + len, *p = end;
  n = trimmedSize(x, n);
  LimbDivisor v = limbDivisor(c.value);
  for (size_t k = 1; n > 1; ++k) {
    if (k % 1024 == 0 && w.stopping()) return;
    limb rem = divideLimbs(x, n, v);
    if (x[n - 1] == 0) --n;
    p = chunkDigits(rem, base, c.digits, p);
  }
  if (n == 1) p = lastDigits(x[0], base, p);
  vmAssert(p >= out);
  memset(out, '0', size_t(p - out));
}

// The digits of x (n limbs, destroyed), below chunk^width, in exactly width
// chunks of digits at out, zeros first; x is a part at level j.
void partText(LimbWork &w, limb *x, size_t n, size_t width, int j, unsigned base, const Chunk &c,
              const TextPowers &tp, char *out) {
  n = trimmedSize(x, n);
  if (w.stopping()) return;
  if (width <= textLeafLimbs) return schoolbookText(w, x, n, base, c, out, width * size_t(c.digits));
  size_t h = tp.h[j], m = tp.n[j];
  char *low = out + (width - h) * size_t(c.digits);
  if (n < m) {  // below the power: no digits in the high part
    memset(out, '0', size_t(low - out));
    return partText(w, x, n, h, j + 1, base, c, tp, low);
  }
  LimbScope scope(w);
  limb *q = w.take(n - m + 1), *r = w.take(m);
  if (r == nullptr) return;
  divideBy(w, q, r, x, n, tp.divisor[j]);
  partText(w, q, n - m + 1, width - h, j + 1, base, c, tp, out);
  partText(w, r, m, h, j + 1, base, c, tp, low);
}

char *bitsText(const limb *a, size_t n, int bits, char *end) {
  char *p = end;
  size_t total = 64 * n;
  for (size_t at = 0; at < total; at += size_t(bits)) {
    size_t i = at / 64;
    int off = int(at % 64);
    limb v = a[i] >> off;
    if (off + bits > 64 && i + 1 < n) v |= a[i + 1] << (64 - off);
    *--p = digitChars[v & ((limb(1) << bits) - 1)];
  }
  while (p < end - 1 && *p == '0') ++p;
  return p;
}

int digitValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 10;
  return ch - 'A' + 10;
}

// The value of [len] digits, a chunk at a time, into r; answers its size.
// Long runs of chunks are polled.
size_t schoolbookValue(LimbWork &w, const char *text, size_t len, unsigned base, const Chunk &c, limb *r) {
  size_t n = 0;
  size_t first = len % size_t(c.digits);
  if (first == 0) first = size_t(c.digits);
  for (size_t at = 0, k = 1; at < len; at += first, first = size_t(c.digits), ++k) {
    if (k % 1024 == 0 && w.stopping()) return 0;
    limb v = 0, scale = 1;
    for (size_t k = 0; k < first; ++k) v = v * base + limb(digitValue(text[at + k])), scale *= base;
    // r * scale + v: the carry of v's addition goes into the limb above,
    // and so does all of v while r is still zero.
    limb top = mul1(r, r, n, scale);
    top += add1(r, r, n, v);
    if (top != 0) r[n++] = top;
  }
  return n;
}

// The value of [len] digits, a part at level j, into r; answers its size.
size_t partValue(LimbWork &w, const char *text, size_t len, int j, unsigned base, const Chunk &c,
                 const TextPowers &tp, limb *r) {
  if (w.stopping()) return 0;
  if (len <= textLeafLimbs * size_t(c.digits)) return schoolbookValue(w, text, len, base, c, r);
  size_t lowLen = tp.h[j] * size_t(c.digits);
  if (len <= lowLen) return partValue(w, text, len, j + 1, base, c, tp, r);
  size_t highLen = len - lowLen, m = tp.n[j];
  LimbScope scope(w);
  limb *high = w.take(limbsFromTextBound(highLen, base)), *low = w.take(limbsFromTextBound(lowLen, base));
  if (low == nullptr) return 0;
  size_t nh = partValue(w, text, highLen, j + 1, base, c, tp, high);
  size_t nl = partValue(w, text + highLen, lowLen, j + 1, base, c, tp, low);
  if (nh == 0) {
    memcpy(r, low, nl * sizeof(limb));
    return nl;
  }
  limb *product = w.take(nh + m);
  if (product == nullptr) return 0;
  multiplyLimbs(w, product, high, nh, tp.p[j], m);
  vmAssert(nl <= nh + m);
  addTo(product, product, nh + m, low, nl);
  size_t n = trimmedSize(product, nh + m);
  memcpy(r, product, n * sizeof(limb));
  return n;
}

size_t bitsValue(const char *text, size_t len, int bits, limb *r) {
  size_t n = (len * size_t(bits) + 63) / 64;
  std::fill(r, r + n, 0);
  for (size_t k = 0; k < len; ++k) {
    size_t at = (len - 1 - k) * size_t(bits), i = at / 64;
    int off = int(at % 64);
    limb v = limb(digitValue(text[k]));
    r[i] |= v << off;
    if (off + bits > 64) r[i + 1] |= v >> (64 - off);
  }
  return trimmedSize(r, n);
}

}  // namespace

size_t limbsTextBound(size_t n, unsigned base) {
  // A digit holds at least floor(log2(base)) bits; one more for zero.
  return 64 * n / size_t(std::bit_width(base) - 1) + 1;
}

char *limbsToText(LimbWork &w, const limb *a, size_t n, unsigned base, char *end) {
  n = trimmedSize(a, n);
  if (int bits = log2OfPowerOfTwo(base)) return n == 0 ? (*--end = '0', end) : bitsText(a, n, bits, end);
  Chunk c = chunkOf(base);
  // x < 2^64n <= chunk^chunks.
  size_t chunkBits = size_t(std::bit_width(c.value) - 1);
  size_t chunks = 64 * n / chunkBits + 1;
  LimbScope scope(w);
  limb *x = w.take(n + 1);
  char *text = reinterpret_cast<char *>(w.take((chunks * size_t(c.digits) + 7) / 8));
  if (text == nullptr) return end;
  size_t len = chunks * size_t(c.digits);
  byLeanerRoads(w, everyRoad, [&] {
    orLastResort(
        w,
        [&] {
          memcpy(x, a, n * sizeof(limb));
          TextPowers tp;
          if (makeTextPowers(w, tp, c, chunks, true)) partText(w, x, n, chunks, 0, base, c, tp, text);
        },
        [&] {
          memcpy(x, a, n * sizeof(limb));
          schoolbookText(w, x, n, base, c, text, len);
        });
  });
  if (w.stopped()) return end;
  // The digits past the zeros before them, at most the bound of them.
  size_t skip = 0;
  while (skip + 1 < len && text[skip] == '0') ++skip;
  vmAssert(len - skip <= limbsTextBound(n, base));
  memcpy(end - (len - skip), text + skip, len - skip);
  return end - (len - skip);
}

size_t limbsFromTextBound(size_t digits, unsigned base) {
  // A chunk's digits take less than a limb.
  return digits / size_t(chunkOf(base).digits) + 2;
}

size_t limbsFromText(LimbWork &w, const char *text, size_t len, unsigned base, limb *r) {
  if (int bits = log2OfPowerOfTwo(base)) return bitsValue(text, len, bits, r);
  Chunk c = chunkOf(base);
  LimbScope scope(w);
  size_t chunks = (len + size_t(c.digits) - 1) / size_t(c.digits), n = 0;
  byLeanerRoads(w, fastOrSchoolbook, [&] {
    orLastResort(
        w,
        [&] {
          TextPowers tp;
          n = makeTextPowers(w, tp, c, chunks, false) ? partValue(w, text, len, 0, base, c, tp, r) : 0;
        },
        [&] { n = schoolbookValue(w, text, len, base, c, r); });
  });
  return n;
}
