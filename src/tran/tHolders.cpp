// The objects indirect loads and stores reach into: what each local holds,
// followed over a method's bytecodes, and over its outer methods' for the
// values a block copied.
#include "tran/tHolders.h"

#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmTrusted.h"
#include "tran/tLoop.h"
#include "tran/tMain.h"

#include <algorithm>
#include <utility>

namespace {

// Block methods nested deeper than this (the compiler makes a handful)
// have copies of nothing known.
constexpr int maxNesting = 32;
// Passes over a method after which what its locals hold is taken as
// unknown: the compiler's loops settle in two or three.
constexpr int maxPasses = 64;
// What a bytecode no way reaches knows: anything (the loop makes no code
// for it).
constexpr q16 unreached = 0xFFFF;
// Set beside the slots known of a copy of self whose class has fields the
// engine trusts (a class's format, a block's method...): a block may read
// them through the copy but store into none, as stc compiles no assignment
// to them.  The slots known are the rest of the word.
constexpr q16 guardedSelf = 0x8000;
constexpr q16 slotsOf(q16 k) { return q16(k & ~guardedSelf); }
// What a bytecode two ways reach knows: the fewer slots, and the flag of either.
q16 joinKnown(q16 a, q16 b) {
  if (a == unreached) return b;
  if (b == unreached) return a;
  return q16(std::min(slotsOf(a), slotsOf(b)) | ((a | b) & guardedSelf));
}

// One bytecode, with the extensions before it: where they start, where
// its opcode is, its operand bytes and the extensions' values.
struct Op {
  int start = 0, at = 0;
  q8 code = 0;
  int len = 0;
  int b1 = 0, b2 = 0;
  int ext1 = 0, ext2 = 0;
};

// The bytecodes of [code, end); a bytecode the loop refuses ends the list
// (the loop refuses the method then).
std::vector<Op> decode(const q8 *code, const q8 *end) {
  std::vector<Op> ops;
  ops.reserve(size_t(end - code));
  int ext[2] = {0, 0}, numExt = 0;
  const q8 *start = code;
  for (const q8 *p = code; p < end;) {
    Op op;
    op.at = int(p - code);
    op.code = *p;
    op.len = bytecodeLength(op.code);
    if (op.len == 0 || end - p < op.len) break;
    op.b1 = op.len > 1 ? p[1] : 0;
    op.b2 = op.len > 2 ? p[2] : 0;
    p += op.len;
    if (op.code == opExtendByte || op.code == opExtend2Bytes) {
      if (numExt < 2) ext[numExt++] = op.code == opExtendByte ? op.b1 : op.b1 * 256 + op.b2;
      continue;
    }
    op.start = int(start - code);
    op.ext1 = ext[0];
    op.ext2 = ext[1];
    ext[0] = ext[1] = numExt = 0;
    start = p;
    ops.push_back(op);
  }
  return ops;
}

// Where a jump or branch lands, or -1 for any other bytecode.
int jumpDestination(const Op &op) {
  int after = op.at + op.len;
  if (inRow(op.code, opShortJump)) return after + shortJumpDistance(op.code, opShortJump);
  if (inRow(op.code, opShortJumpFalse)) return after + shortJumpDistance(op.code, opShortJumpFalse);
  if (inRow(op.code, opLongJump)) return after + longJumpDistance(op.code, q8(op.b1)) - 1024 * op.ext1;
  if (inRow(op.code, opLongJumpForward) || inRow(op.code, opLongJumpFalse) || inRow(op.code, opLongJumpTrue))
    return after + longJumpDistance(op.code, q8(op.b1)) + 1024 * op.ext1;
  return -1;
}

// Whether the next bytecode is not reached from this one.
bool endsStraightLine(const Op &op) {
  bool unconditional = inRow(op.code, opShortJump) || inRow(op.code, opLongJump) || inRow(op.code, opLongJumpForward);
  return unconditional || op.code == opMethodReturn || (op.code >= opReturnSelf && op.code <= opReturn);
}

// The local a bytecode stores into, or -1.
int storedLocal(const Op &op) {
  if (inRow(op.code, opStorePopLocal)) return op.code - opStorePopLocal;
  return op.code == opXStorePopLocal ? op.b1 : -1;
}

// The local a bytecode pushes, or -1.
int pushedLocal(const Op &op) {
  if (inRow(op.code, opLoadLocal)) return op.code - opLoadLocal;
  return op.code == opXLoadLocal ? op.b1 : -1;
}

// The holder of an indirect load or store, or -1.
int indirectHolder(const Op &op) {
  if (op.code == opXLoadLocalIndirect || op.code == opXStorePopLocalIndirect) return op.b1 >> 4;
  return op.code == opXXLoadLocalIndirect || op.code == opXXStorePopLocalIndirect ? op.b1 : -1;
}

// The literal of a bytecode that makes a block and the count of values it
// copies; -1 for any other bytecode.
int blockLiteral(const Op &op, int *copies) {
  if (op.code == opFullBlock) {
    *copies = 0;
    return op.b1 + 256 * op.ext1;
  }
  if (op.code == opCopyingBlock || op.code == opFullCopyingBlock) {
    *copies = op.ext2 * 256 + op.b2;
    return op.ext1 * 256 + op.b1;
  }
  return -1;
}

// The first bytecode after a method's primitive, where the main loop starts.
const q8 *codeAfterPrimitive(const vMethodInfo &v) {
  const q8 *p = v.startVBytes, *end = v.endVBytes;
  if (end - p >= 3 && *p == opMethodPrimitive) {
    p += 3;
    if (p < end && *p == opPrimReturn) ++p;
  }
  return p;
}

int copiesOf(const vMethodInfo &v) {
  return v.flags.b.isBlockMth && numVBytes(v) >= 2 && v.startVBytes[0] == opCopyValues ? v.startVBytes[1] : 0;
}

// The named fields the blocks of method [m] reach through their copies of
// its self: none where self may be a context, whose fields its frame keeps.
q16 selfSlots(const vMethodInfo &m) {
  if (m.flags.b.isBlockMth || classMayHoldContexts(m.mclass)) return 0;
  q16 slots = q16(std::min(receiverFields(m), int(guardedSelf) - 1));
  for (q32 slot = 0; slot < slots; ++slot)
    if (trustedFieldOfInstances(m.mclass, slot)) return q16(slots | guardedSelf);
  return slots;
}

// What the locals of one method hold, bytecode by bytecode.
struct Flow {
  const vMethodInfo &v;
  std::vector<Op> ops;
  std::vector<bool> joined;  // per bytecode: reached other than from the one before it
  tHolders h;
  int depth;

  Flow(const vMethodInfo &method, std::vector<Op> decoded, const q8 *code, const q8 *end,
       const std::vector<int> &followed, int nesting)
      : v(method), ops(std::move(decoded)), depth(nesting) {
    h.locals = followed;
    h.opAt.assign(size_t(end - code) + 1, -1);
    for (size_t i = 0; i < ops.size(); ++i)
      for (int p = ops[i].start; p < ops[i].at + ops[i].len; ++p) h.opAt[size_t(p)] = int(i);
    joined.assign(ops.size(), false);
    for (size_t i = 0; i < ops.size(); ++i) {
      if (int d = jumpDestination(ops[i]); d >= 0 && size_t(d) < h.opAt.size() && h.opAt[size_t(d)] >= 0)
        joined[size_t(h.opAt[size_t(d)])] = true;
      if (i + 1 < ops.size() && endsStraightLine(ops[i])) joined[i + 1] = true;
    }
    if (!followed.empty()) settle();
  }

  size_t width() const { return h.locals.size(); }
  q16 *knownAt(size_t op) { return h.known.data() + op * width(); }
  int followedIndex(int local) const {
    auto it = std::find(h.locals.begin(), h.locals.end(), local);
    return it == h.locals.end() ? -1 : int(it - h.locals.begin());
  }

  // What the locals hold after bytecode [i], from what they held before it.
  void after(size_t i, std::vector<q16> &state) {
    int f = followedIndex(storedLocal(ops[i]));
    if (f < 0) return;
    // The store of an Array made just before, with no other way in between.
    bool fresh = i > 0 && ops[i - 1].code == opCreateArray && !joined[i];
    int n = fresh ? ops[i - 1].b1 + 256 * ops[i - 1].ext1 + 1 : 0;
    state[size_t(f)] = q16(std::min(n, int(guardedSelf) - 1));
  }

  // Lowers what bytecode at offset [dest] knows to [state]; answers
  // whether it changed.
  bool meet(int dest, const std::vector<q16> &state) {
    if (dest < 0 || size_t(dest) >= h.opAt.size() || h.opAt[size_t(dest)] < 0) return false;
    q16 *k = knownAt(size_t(h.opAt[size_t(dest)]));
    bool changed = false;
    for (size_t f = 0; f < width(); ++f)
      if (q16 j = joinKnown(k[f], state[f]); j != k[f]) k[f] = j, changed = true;
    return changed;
  }

  void settle() {
    h.known.assign(ops.size() * width(), unreached);
    if (ops.empty()) return;
    std::vector<q16> entry(width(), 0);
    int copies = copiesOf(v);
    if (copies > 0) {
      std::vector<q16> copied = copiedSlots(v.vmethod, copies, depth);
      for (int j = 0; j < copies; ++j)
        if (int f = followedIndex(v.numArgs + v.numTemps + j); f >= 0) entry[size_t(f)] = copied[size_t(j)];
    }
    std::copy(entry.begin(), entry.end(), knownAt(0));
    std::vector<q16> state(width());
    for (int pass = 0; pass < maxPasses; ++pass) {
      bool changed = false;
      for (size_t i = 0; i < ops.size(); ++i) {
        const q16 *k = knownAt(i);
        if (k[0] == unreached) continue;  // no way reaches it yet
        state.assign(k, k + width());
        after(i, state);
        changed |= meet(jumpDestination(ops[i]), state);
        if (!endsStraightLine(ops[i]) && i + 1 < ops.size()) changed |= meet(ops[i + 1].start, state);
      }
      if (!changed) return;
    }
    std::fill(h.known.begin(), h.known.end(), 0);
  }

  // The slots known of each value [block] copies, from the pushes before
  // its making in this method.
  std::vector<q16> copiesOfBlock(oop block, int count) {
    std::vector<q16> slots(size_t(count), 0);
    bool found = false;
    for (size_t i = 0; i < ops.size(); ++i) {
      int n = 0, k = blockLiteral(ops[i], &n);
      if (k < 0 || k >= v.numLits || v.literals[k] != block || n != count) continue;
      for (int j = 0; j < count; ++j) {
        q16 s = 0;
        if (i >= size_t(count)) {
          size_t p = i - size_t(count) + size_t(j);
          // A way in after a push, up to the making, brings other values.
          bool straight = std::none_of(joined.begin() + long(p) + 1, joined.begin() + long(i) + 1, [](bool j) { return j; });
          int f = followedIndex(pushedLocal(ops[p]));
          if (straight && ops[p].code == opLoadSelf) s = selfSlots(v);
          else if (straight && f >= 0) s = knownAt(p)[f] == unreached ? 0 : knownAt(p)[f];
        }
        slots[size_t(j)] = found ? joinKnown(slots[size_t(j)], s) : s;
      }
      found = true;
    }
    return slots;
  }

  std::vector<q16> copiedSlots(oop block, int count, int nesting);
};

// The locals indirect bytecodes name, and for the blocks' sake those
// pushed just before a block is made.
std::vector<int> localsToFollow(const std::vector<Op> &ops) {
  std::vector<int> locals;
  for (size_t i = 0; i < ops.size(); ++i) {
    int local = indirectHolder(ops[i]), n = 0;
    if (local < 0 && blockLiteral(ops[i], &n) >= 0)
      for (size_t j = i >= size_t(n) ? i - size_t(n) : 0; j < i; ++j)
        if (int pushed = pushedLocal(ops[j]); pushed >= 0 && std::find(locals.begin(), locals.end(), pushed) == locals.end())
          locals.push_back(pushed);
    if (local >= 0 && std::find(locals.begin(), locals.end(), local) == locals.end()) locals.push_back(local);
  }
  return locals;
}

std::vector<q16> Flow::copiedSlots(oop block, int count, int nesting) {
  oop outer = objSlot(block, 1);
  vMethodInfo m;
  if (nesting > maxNesting || !oopIsObj(outer) || !objIsFrozen(outer) || !unpackVMethod(outer, &m))
    return std::vector<q16>(size_t(count), 0);
  const q8 *code = codeAfterPrimitive(m);
  std::vector<Op> ops = decode(code, m.endVBytes);
  std::vector<int> followed = localsToFollow(ops);
  Flow outerFlow(m, std::move(ops), code, m.endVBytes, followed, nesting + 1);
  return outerFlow.copiesOfBlock(block, count);
}

}  // namespace

q16 tHolders::knownOf(int local, int at) const {
  if (at < 0 || size_t(at) >= opAt.size() || opAt[size_t(at)] < 0) return unreached;
  auto it = std::find(locals.begin(), locals.end(), local);
  if (it == locals.end()) return unreached;
  return known[size_t(opAt[size_t(at)]) * locals.size() + size_t(it - locals.begin())];
}

bool tHolders::reaches(int local, int slot, int at) const {
  q16 k = knownOf(local, at);
  return k != unreached && slot < slotsOf(k);
}

bool tHolders::mayHoldGuardedSelf(int local, int at) const {
  q16 k = knownOf(local, at);
  return k != unreached && (k & guardedSelf) != 0;
}

tHolders tFindHolders(const vMethodInfo &v, const q8 *code, const q8 *end) {
  std::vector<Op> ops = decode(code, end);
  std::vector<int> followed;
  for (const Op &op : ops)
    if (int local = indirectHolder(op); local >= 0 && std::find(followed.begin(), followed.end(), local) == followed.end())
      followed.push_back(local);
  return Flow(v, std::move(ops), code, end, followed, 0).h;
}
