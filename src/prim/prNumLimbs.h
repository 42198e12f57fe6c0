// Natural numbers of any length as 64-bit limbs in host memory, least
// significant limb first: the long products, quotients and texts of the
// LargeInteger primitives.  Short operands take the schoolbook roads;
// longer ones Karatsuba's product and, longer still, a number-theoretic
// transform, a recursive division built on those products, and texts cut
// in halves by powers of the base, so that each costs little more than the
// product of its length rather than the square of it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>

using limb = uint64_t;

// Where the roads change, in limbs.  A product whose shorter factor has
// fewer than karatsubaLimbs is the schoolbook's, one whose shorter factor
// has transformLimbs or more goes through the transform.  A divisor or a
// quotient shorter than recursiveDivisionLimbs divides by the schoolbook.
// A number of at most textLeafLimbs (a text of at most textLeafLimbs
// chunks of digits) converts a chunk at a time.
constexpr size_t karatsubaLimbs = 32;
constexpr size_t transformLimbs = 2048;
constexpr size_t recursiveDivisionLimbs = 40;
constexpr size_t textLeafLimbs = 24;
// A divisor of at least barrettLimbs divides through its reciprocal.
constexpr size_t barrettLimbs = 1024;

// One long computation: its scratch memory, taken and given back in stack
// order from blocks of host memory freed at its end, and the poll that
// asks it to stop.  The blocks hold at most [budgetBytes] in all.  A
// computation that stops (the poll said so, or the host or the budget had
// no room) runs on to its end without doing its work, and its results mean
// nothing.  The roads that trade memory for time give way, for want of
// room, to leaner ones: at once where the memory is their own for a
// while, and by beginning the computation again where it is kept for its
// length, each time leaner (see [Lean]).
class LimbWork {
public:
  explicit LimbWork(bool (*mustStop)() = nullptr, size_t budgetBytes = SIZE_MAX)
      : mustStop(mustStop), budget(budgetBytes) {
    blocks[0] = {inlineLimbs, inlineCount, 0};
  }
  ~LimbWork();
  LimbWork(const LimbWork &) = delete;
  LimbWork &operator=(const LimbWork &) = delete;

  // [n] limbs of scratch; null, the work stopped, when the host or the
  // budget has none.
  limb *take(size_t n);
  // [n] limbs for each [*where], or none of them: false, the work going
  // on, when they do not all fit.
  struct Want {
    limb **where;
    size_t n;
  };
  bool tryTake(std::initializer_list<Want> wants);
  // The most limbs one take may have now; 0 once the work has stopped.
  size_t room() const;
  // Stops the work for want of room, as a take that found none.
  void noRoom() { stop = noMemory = true; }
  struct Mark {
    int block;
    size_t used;
  };
  Mark mark() const { return {current, blocks[current].used}; }
  // Gives back everything taken since [m].
  void release(Mark m);

  // How much memory the roads may keep for the length of a computation:
  // the transforms of a divisor and its reciprocal, then the reciprocals,
  // then nothing.  Short of the leanest, a road that finds no room for its
  // scratch stops the work; on the leanest it takes the fastest road the
  // room left allows (products of pieces of the factors, Knuth's division,
  // a text a chunk at a time), and only a want of room for what the
  // schoolbook itself needs stops it.
  enum class Lean { none, noKeptTransforms, noReciprocals, schoolbook };
  Lean lean() const { return leanness; }
  void setLean(Lean l) { leanness = l; }
  // After a computation begun at [m] found no room: gives back what it
  // took, so that it begins again by a leaner road.
  void beginAgain(Mark m);

  // Polls; true once the work has stopped.
  bool stopping();
  bool stopped() const { return stop; }
  bool outOfMemory() const { return noMemory; }
  // The most bytes of host memory the work has held at once.
  size_t peakBytes() const { return peak; }

private:
  struct Block {
    limb *base;
    size_t capacity, used;
  };
  limb *takeOrNull(size_t n);
  // The limbs a new block may have within the budget once the empty
  // blocks past the current one are freed.
  size_t freshRoom() const;
  // The limbs a new block for [n] is made with; 0 when it has no room.
  size_t roomForBlock(size_t n) const;
  static constexpr int maxBlocks = 48;
  // The first block, in the work itself: short numbers take no host memory.
  static constexpr size_t inlineCount = 256;
  limb inlineLimbs[inlineCount];
  Block blocks[maxBlocks] = {};
  int count = 1, current = 0;
  bool (*mustStop)();
  size_t budget, held = 0, peak = 0;  // bytes of host memory
  bool stop = false, noMemory = false;
  Lean leanness = Lean::none;
};

// Gives back, at the end of a scope, what the work took in it.
struct LimbScope {
  LimbWork &work;
  LimbWork::Mark start;
  explicit LimbScope(LimbWork &w) : work(w), start(w.mark()) {}
  ~LimbScope() { work.release(start); }
};

// [a] (na limbs) times [b] (nb limbs, both at least 1) into [r], na + nb
// limbs, which overlaps neither.
void limbsMultiply(LimbWork &w, limb *r, const limb *a, size_t na, const limb *b, size_t nb);

// The truncated quotient (na - nb + 1 limbs) into [q] and the remainder
// (nb limbs) into [r] of [a] by [b], na >= nb >= 1 and b's top limb not
// zero; either output may be null when it is not wanted, and neither
// overlaps an operand.
void limbsDivide(LimbWork &w, limb *q, limb *r, const limb *a, size_t na, const limb *b, size_t nb);

// The most digits a number of [n] limbs has in [base] (2 to 36).
size_t limbsTextBound(size_t n, unsigned base);
// The digits of [a] (n limbs) in [base], lower-case letters past 9,
// without leading zeros (one for zero), written to end just before [end]
// (limbsTextBound(n, base) chars are room enough); answers where they
// start.
char *limbsToText(LimbWork &w, const limb *a, size_t n, unsigned base, char *end);

// The most limbs the value of [digits] digits in [base] takes.
size_t limbsFromTextBound(size_t digits, unsigned base);
// The value of the [len] digits at [text] in [base] ('0' to '9', then
// letters of either case; the caller checked them) into [r]
// (limbsFromTextBound(len, base) limbs); answers its limb count, without
// top zero limbs.
size_t limbsFromText(LimbWork &w, const char *text, size_t len, unsigned base, limb *r);

// The two-by-one division by an invariant divisor of one limb: the
// divisor normalized (its top bit set) by [shift], with its reciprocal
// floor((2^128 - 1) / d) - 2^64, so that a division is two products.
struct LimbDivisor {
  limb d, reciprocal;
  int shift;
};
LimbDivisor limbDivisor(limb divisor);
// The quotient of [hi]:[lo] by the normalized divisor, hi below it; the
// remainder in [*rem].
limb divideTwoByOne(limb hi, limb lo, const LimbDivisor &v, limb *rem);
// Divides limbs[0, n) in place by the divisor [v] stands for; answers the
// remainder.
limb divideLimbs(limb *limbs, size_t n, const LimbDivisor &v);
