// The verifier's pass over a method's bytecodes (see tVerify.h).  It
// follows the translator's own single pass: the same bytecodes, the same
// stack depths and the same ways, so that what it proves of a bytecode holds
// where the translator meets it.  Code after a transfer that no jump
// reaches is not translated, and only its bytecodes' lengths are checked.
#include "tran/tVerify.h"

#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTrusted.h"
#include "mman/mmTypes.h"
#include "tran/nmLookup.h"
#include "tran/tAux.h"
#include "tran/tLoop.h"
#include "tran/tMain.h"
#include "tran/tStack.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Outer methods analysed deeper than this (the compiler nests a handful)
// tell nothing of what their blocks copy.
constexpr int maxNesting = 32;
// A home return reaches at most this many closures out.
constexpr int maxHomeLevels = 256;

// What is known of the object a local holds: how many of its slots a load
// or store may reach, and beside it whether it may be a copy of a self whose
// class has fields the engine trusts (a block may read them through the
// copy but store into none, as stc compiles no assignment to them).
typedef q16 Known;
constexpr Known guardedSelf = 0x8000;
constexpr int slotsOf(Known k) { return k & ~guardedSelf; }
Known knownSlots(int n) { return Known(std::min(n, int(guardedSelf) - 1)); }
// What two ways to one place know together: the fewer slots, and the flag of either.
Known meet(Known a, Known b) { return Known(std::min(slotsOf(a), slotsOf(b)) | ((a | b) & guardedSelf)); }

// Per offset from the first bytecode after the primitive: no bytecode
// starts there; one does and no way jumped to it yet; two ways jumped to it
// with stacks of two depths; else the depth of the ways there.  A table
// of notStart is laid with a byte fill.
constexpr q8 notStartByte = 0x80;
constexpr int16_t notStart = int16_t(notStartByte * 0x101 - 0x10000), noWay = notStart + 1, waysDisagree = notStart + 2;
// The values an outer pass remembers of the bytecodes before a block's making.
constexpr int pushesKept = 256;

// What the marking of the starts reads of each code, in a byte: the bytes
// the translator steps over it (a code in no row by one), and whether it
// is an indirect load or store.
struct StartSteps {
  static constexpr q8 bytes = 3, indirect = 4;
  q8 of[256];
  constexpr StartSteps() : of() {
    tBytecodeTable table;
    for (const tBytecodeRow &row : table.rows) {
      bool indirectRow = row.check == tCheck::indirectLoad || row.check == tCheck::indirectStore;
      of[&row - table.rows] = q8(row.step() | (indirectRow ? indirect : 0));
    }
  }
};
constexpr StartSteps startSteps;

// The storage of one pass; the outermost pass reuses one set.
struct Room {
  std::vector<int16_t> depthAt;  // per offset, as above
  std::vector<Known> knownAt;    // per offset and followed local: what the ways there know
  std::vector<Known> known;      // what the way knows of each followed local
  struct Loop {
    int at, depth;
  };
  std::vector<Loop> loops;       // the open loops, innermost last
  std::vector<Known> loopKnown;  // what each assumed at its head
};
Room outermostRoom;
const int16_t *verifiedDepths;  // the outermost pass's depthAt

// What an outer pass finds the pushes before each making of a block tell
// of the values the block copies.
struct Makings {
  struct Made {
    oop block;
    int count;
    std::vector<Known> copies;
  };
  std::vector<Made> made;
  // What the bytecodes before the one being checked pushed, the last
  // pushesKept of them.
  Known pushed[pushesKept] = {};
};

std::vector<Known> copiesFromOuter(oop block, int count, int nesting);

// The special selectors whose sends were checked: the pairs of the
// registry's Array seen last, with their selectors' argument counts.  A
// pair whose slots hold other objects is checked again.
struct CheckedSpecials {
  oop table = 0;
  oop selector[specialCount] = {}, count[specialCount] = {};
};
CheckedSpecials checkedSpecials;

// The argument count of special selector [i]'s send: its pair in the
// registry's Array, whose selector is a Symbol of that count.
bool checkSpecial(int i, int *nargs) {
  oop sel = 0;
  if (!tSpecialSelector(i, &sel, nargs) || selectorArity(sel) != *nargs) return false;
  if (i >= specialCount) return true;
  CheckedSpecials &c = checkedSpecials;
  oop table = sysOop(specialSelectorsX);
  if (c.table != table) c = CheckedSpecials{table};
  c.selector[i] = sel;
  c.count[i] = objSlot(table, q32(2 * i + 1));
  return true;
}
bool specialArgsChecked(int i, int *nargs) {
  const CheckedSpecials &c = checkedSpecials;
  oop table = sysOop(specialSelectorsX);
  if (table == c.table && i < specialCount && c.selector[i] != 0 && objSlot(table, q32(2 * i)) == c.selector[i] &&
      objSlot(table, q32(2 * i + 1)) == c.count[i]) {
    *nargs = int(oopIntVal(c.count[i]));
    return true;
  }
  return checkSpecial(i, nargs);
}

// The way being followed, as the translator keeps it: a record of its own,
// apart from the pass's storage.
struct Way {
  int at = 0;
  bool dead = false;  // after a transfer, until a jump lands
  int ext1 = 0, ext2 = 0, numExtensions = 0;
  bool irregular = false;  // dead, or extensions pending: the rare path
  int extStart = 0, endOfExtensions = -1;
  int top = 0, empty = 0, deepest = 0, copied = 0;
  int locals = 0;        // the locals the code may name
  // The literal and the Array the last ones made pushed, and where the
  // bytecode after them starts: what lies on top there, on this way.
  oop literal = 0;
  int literalAt = -1;
  int freshArray = 0, freshAt = -1;
  int ops = 0, lastJoin = -1;  // an outer pass's bytecodes passed, and the last ways joined at

  // Pops [pops] operands and pushes [pushes] results: the translator's
  // stack after a bytecode, whose deepest the frame covers.
  __attribute__((always_inline)) bool take(int pops, int pushes) {
    if (top - empty < pops || top - pops + pushes >= stackSimEntries) return false;
    top += pushes - pops;
    if (top > deepest) deepest = top;
    return true;
  }
  // Pushes the self, literal or 1 that a send then takes.
  bool pushFirst() {
    if (top + 1 >= stackSimEntries) return false;
    ++top;
    return true;
  }
  void transfer() {
    dead = irregular = true;
    top = empty;
  }
};

struct Pass {
  const vMethodInfo &v;
  Room &room;
  const int nesting;         // 0, or how deep the outer method being analysed lies
  Makings *const wanted;     // an outer pass's record of the blocks it makes
  const q8 *code = nullptr;  // the first bytecode after the primitive
  int n = 0;                 // the bytes from there
  int frame = 0;             // the frame's size in words, 0 for none
  // What the locals hold is followed where an indirect bytecode may need it
  // (and in an outer pass): for the copied values from the start, and for
  // a local from the first store of an Array just made into it.  A label
  // keeps [stride] entries, the locals followed later at 0, which is what
  // each way to it knew of them.
  bool following = false;
  int width = 0, stride = 0;  // the locals followed, and the room for them
  bool strideFull = false;    // a local more than the room: the pass is run again
  int16_t followedAs[256];    // each local's index among them, or -1
  Way start;                 // the way into the first bytecode
  int fields = -1, homeLevels = -2;
  int selfKnown = -1;
  int badCodePtr = -1;  // the offset the refusal reports
  // The walk marks the starts as it passes them, and a forward jump's
  // target is taken on trust until the walk reaches it: [unreached] counts
  // the targets not reached yet, which must be none at the end.  Any
  // failure is found again by a pass that marks every start first, so that
  // the refusal names the same bytecode, the jump itself for a target
  // inside a bytecode.
  bool startsMarked = false;
  bool followAll = false;  // an indirect bytecode was met: follow the locals
  int unreached = 0;
  // Each special selector's argument count once checked in this pass (the
  // table holds still while it runs), else -1.
  int8_t specialNargs[specialCount];

  Pass(const vMethodInfo &method, Room &r, int depth, Makings *w) : v(method), room(r), nesting(depth), wanted(w) {
    std::fill(std::begin(specialNargs), std::end(specialNargs), int8_t(-1));
  }

  // ---- refusals -------------------------------------------------------------------
  // A refused bytecode reports the byte after its opcode; one with
  // extensions pending, the byte after the first extension's.
  bool refuse(const Way &w, int after) {
    badCodePtr = w.numExtensions > 0 ? w.extStart : after;
    return false;
  }
  int badPC() const { return int(code - v.startVBytes) + badCodePtr; }

  // ---- the operands ---------------------------------------------------------------
  bool specialArgs(int i, int *nargs) {
    if (i < specialCount && specialNargs[i] >= 0) {
      *nargs = specialNargs[i];
      return true;
    }
    if (!specialArgsChecked(i, nargs)) return false;
    if (i < specialCount && *nargs < 128) specialNargs[i] = int8_t(*nargs);
    return true;
  }
  bool validLiteral(int k) const { return k < v.numLits; }
  // The locals the frame has entries for: the register arguments without
  // one, the arguments, temporaries and copied values with one.
  int localsOfFrame(int copied) const {
    if (frame == 0) return std::min<int>(v.numArgs, 2);
    return std::min(v.numArgs + v.numTemps + copied, stackLocalsEntries - tFirstLocalEntry(v.numArgs));
  }
  // A receiver that may be a context is read through the engine, which a
  // header without the mark would skip.
  bool validField(int i) {
    if (fields < 0) {
      fields = receiverFields(v);
      if (!v.flags.b.couldBeCtx && fields > 0 && classMayHoldContexts(v.mclass)) fields = 0;
    }
    return i < fields;
  }
  // A back jump's target was passed and marked; a forward one is checked
  // when the walk reaches it, unless the starts were marked first.
  // Asks for the pass again, following the locals for an indirect bytecode.
  bool followLocals() {
    followAll = true;
    return false;
  }
  bool validJumpTarget(int dest) const { return dest >= 0 && dest < n && room.depthAt[size_t(dest)] != notStart; }
  bool validForwardTarget(int dest) const { return dest < n && (!startsMarked || room.depthAt[size_t(dest)] != notStart); }
  // A block method of this method that copies [count] values; it is frozen
  // with this method, so that it stays as checked.
  bool validBlock(oop lit, int count) const {
    vMethodInfo b;
    if (!unpackVMethod(lit, &b) || !b.flags.b.isBlockMth || objSlot(lit, 1) != v.vmethod) return false;
    if (tBlockCopies(b) != count) return false;
    if (nesting == 0) freezeVMethod(lit);
    return true;
  }
  // How many closures out a home return of this block goes: one for each
  // block method up to the method they sit in; -1 for no home.
  int levelsToHome() {
    if (homeLevels != -2) return homeLevels;
    homeLevels = -1;
    vMethodInfo m = v;
    for (int levels = 0; levels <= maxHomeLevels; ++levels) {
      if (!m.flags.b.isBlockMth) {
        if (levels > 0) homeLevels = levels;
        break;
      }
      if (!unpackVMethod(objSlot(m.vmethod, 1), &m)) break;
    }
    return homeLevels;
  }

  // ---- what the locals hold -------------------------------------------------------
  int followedIndex(int local) const { return following ? followedAs[size_t(local)] : -1; }
  Known knownOf(int local) const {
    int f = followedIndex(local);
    return f < 0 ? 0 : room.known[size_t(f)];
  }
  // Whether a store into slot [slot] of what a local holds, known as [k],
  // may reach a field the engine trusts of the self a block copied (of the
  // class of the method the blocks sit in).
  bool storeReachesTrusted(Known k, int slot) const {
    if ((k & guardedSelf) == 0) return false;
    oop home = v.vmethod;  // a block method's class slot holds its outer method
    for (int outer = 0; outer < maxHomeLevels && trustedKindOf(home) == TrustedKind::compiledCode; ++outer)
      home = objSlot(home, 1);
    return trustedKindOf(home) == TrustedKind::compiledCode || trustedFieldOfInstances(home, q32(slot));
  }
  // The named fields the blocks of this method reach through their copies
  // of its self: none where self may be a context, whose fields its frame
  // keeps.
  Known selfSlots() {
    if (selfKnown >= 0) return Known(selfKnown);
    selfKnown = 0;
    if (v.flags.b.isBlockMth || classMayHoldContexts(v.mclass)) return 0;
    Known slots = knownSlots(receiverFields(v));
    selfKnown = slots;
    for (q32 slot = 0; slot < slots; ++slot)
      if (trustedFieldOfInstances(v.mclass, slot)) selfKnown = slots | guardedSelf;
    return Known(selfKnown);
  }

  // ---- the pass -------------------------------------------------------------------
  bool prepare(int extraRoom);
  void startFollowing(int extraRoom);
  bool follow(int local);
  bool run();
  bool runOnce();
  template <bool outer> bool runFrom();
  bool arrive(Way &w, int depth);
  template <bool outer> bool step(Way &w);
  bool extend(Way &w, q8 code, int after, int next);
  void wayTo(int dest, int depth);
  bool closeLoop(int dest, int depth);
  void noteCopies(const Way &w, oop block, int count);
  bool finish(const Way &w);
};

// [extraRoom]: the locals besides the copied values a label keeps room for.
bool Pass::prepare(int extraRoom) {
  frame = tPrologueFrameSize(v);
  const q8 *p = v.startVBytes, *end = v.endVBytes;
  code = p;
  if (end > p && *p == opMethodPrimitive) {
    if (v.primIndex < 0) return refuse(start, 1);  // an incomplete primitive bytecode
    p += 3;
    if (p < end && *p == opPrimReturn) ++p;
  }
  code = p;
  n = int(end - p);
  start.top = tFrameTablesTop(v.numArgs, frame != 0) + (frame != 0 ? v.numTemps : 0);
  start.empty = start.top;
  // The failed primitive's error code is the first operand.
  if (v.primIndex >= 0) ++start.top;
  start.deepest = start.top;
  start.locals = localsOfFrame(0);
  if (room.depthAt.size() < size_t(n) + 1) room.depthAt.resize(size_t(n) + 1);
  int16_t *depthAt = room.depthAt.data();
  memset(depthAt, notStartByte, (size_t(n) + 1) * sizeof *depthAt);
  depthAt[n] = noWay;
  if (nesting == 0) verifiedDepths = depthAt;
  following = strideFull = false;
  width = stride = 0;
  unreached = 0;
  room.known.clear();
  room.loops.clear();
  room.loopKnown.clear();
  int indirect = followAll ? StartSteps::indirect : 0;
  if (startsMarked) {
    // Where the bytecodes start, marked as the translator steps over them
    // (a code in no row by one byte), and whether an indirect bytecode is there.
    for (int at = 0; at < n;) {
      depthAt[at] = noWay;
      q8 step = startSteps.of[code[at]];
      indirect |= step;
      at += step & StartSteps::bytes;
    }
  }
  if ((indirect & StartSteps::indirect) || wanted) startFollowing(extraRoom);
  return true;
}

// Follows the copied values, with room for [extraRoom] more locals.
void Pass::startFollowing(int extraRoom) {
  following = true;
  int firstCopy = v.numArgs + v.numTemps, copies = std::min(tBlockCopies(v), 256 - firstCopy);
  stride = std::max(copies, 0) + extraRoom;
  std::fill(std::begin(followedAs), std::end(followedAs), int16_t(-1));
  room.known.assign(size_t(stride), 0);
  room.knownAt.resize((size_t(n) + 1) * size_t(stride));
  for (int k = firstCopy; k < firstCopy + copies; ++k) follow(k);
  if (copies <= 0) return;
  std::vector<Known> given = copiesFromOuter(v.vmethod, tBlockCopies(v), nesting);
  for (int f = 0; f < copies; ++f) room.known[size_t(f)] = given[size_t(f)];
}

// Follows [local] from here on; false when there is no room left.
bool Pass::follow(int local) {
  if (width == stride) {
    strideFull = true;
    return false;
  }
  followedAs[size_t(local)] = int16_t(width++);
  return true;
}

// A method that passes with the starts found on the way passes with them
// marked first; one that fails is walked again so, for the refusal's place.
bool Pass::run() {
  if (runOnce()) return true;
  startsMarked = true;
  badCodePtr = -1;
  return runOnce();
}

bool Pass::runOnce() {
  followAll = false;
  for (int extra = 4;;) {
    if (!prepare(extra)) return false;
    if (wanted ? runFrom<true>() : runFrom<false>()) return true;
    bool indirectMet = !following && followAll;
    if (!indirectMet && !strideFull) return false;
    badCodePtr = -1;
    if (!indirectMet) extra *= 2;
  }
}

// [outer]: the pass is an outer method's, for the block it makes.
template <bool outer> bool Pass::runFrom() {
  int16_t *depthAt = room.depthAt.data();
  Way w = start;
  while (w.at < n) {
    if (int depth = depthAt[w.at]; depth >= waysDisagree && !arrive(w, depth)) return false;
    depthAt[w.at] = noWay;  // a start, whose ways have joined
    if (!step<outer>(w)) return false;
  }
  return finish(w);
}

// The ways that land at this bytecode join the one falling into it.  A
// position inside a bytecode is never reached: no jump may land there.
bool Pass::arrive(Way &w, int depth) {
  --unreached;
  if (depth == waysDisagree) return refuse(w, w.at + 1);
  // The bytecode here takes no extension on the ways that jump to it.
  if (!w.dead && (depth != w.top || w.ext1 || w.ext2)) return refuse(w, w.at + 1);
  const Known *k = following ? &room.knownAt[size_t(w.at) * size_t(stride)] : nullptr;
  for (int f = 0; f < width; ++f) room.known[size_t(f)] = w.dead ? k[f] : meet(room.known[size_t(f)], k[f]);
  w.top = depth;
  w.dead = false;
  w.irregular = w.numExtensions != 0;
  w.literalAt = w.freshAt = -1;
  w.lastJoin = w.ops;
  return true;
}

void Pass::wayTo(int dest, int top) {
  int16_t &depth = room.depthAt[size_t(dest)];
  Known *k = following ? &room.knownAt[size_t(dest) * size_t(stride)] : nullptr;
  if (depth < waysDisagree) {
    ++unreached;
    depth = int16_t(top);
    std::copy(room.known.begin(), room.known.end(), k);
    return;
  }
  if (depth != top) depth = waysDisagree;
  for (int f = 0; f < width; ++f) k[f] = meet(k[f], room.known[size_t(f)]);
}

// A back jump closes the innermost open loop, whose head it must land on
// with the stack as deep, knowing at least what the head assumed.
bool Pass::closeLoop(int dest, int top) {
  if (room.loops.empty()) return false;
  Room::Loop loop = room.loops.back();
  if (loop.at != dest || loop.depth != top) return false;
  const Known *assumed = room.loopKnown.data() + room.loopKnown.size() - size_t(stride);
  for (int f = 0; f < width; ++f)
    if (meet(assumed[f], room.known[size_t(f)]) != assumed[f]) return false;
  room.loops.pop_back();
  room.loopKnown.resize(room.loopKnown.size() - size_t(stride));
  return true;
}

// A making of [block]: each value it copies is what the bytecode that many
// before pushed, on a way that no jump joined in between; the makings of
// one block agree on the least they tell.
void Pass::noteCopies(const Way &w, oop block, int count) {
  auto it = std::find_if(wanted->made.begin(), wanted->made.end(),
                         [&](const Makings::Made &m) { return m.block == block && m.count == count; });
  bool found = it != wanted->made.end();
  if (!found) it = wanted->made.insert(it, {block, count, std::vector<Known>(size_t(count), 0)});
  for (int j = 0; j < count; ++j) {
    int back = count - j;
    bool straight = w.ops >= count && back <= pushesKept && w.lastJoin <= w.ops - back;
    Known s = straight ? wanted->pushed[(w.ops - back) % pushesKept] : 0;
    it->copies[size_t(j)] = found ? meet(it->copies[size_t(j)], s) : s;
  }
}

bool Pass::extend(Way &w, q8 c, int after, int next) {
  if (w.numExtensions >= 2) return refuse(w, after);
  if (w.numExtensions == 0) w.extStart = after;
  int value = c == opExtendByte ? code[after] : code[after] * 256 + code[after + 1];
  (w.numExtensions++ == 0 ? w.ext1 : w.ext2) = value;
  w.irregular = true;
  w.endOfExtensions = next;
  // What the bytecode before pushed stays on top.
  if (w.literalAt == w.at) w.literalAt = next;
  if (w.freshAt == w.at) w.freshAt = next;
  w.at = next;
  return true;
}

// One bytecode: its operands by its row of the table, what they must be,
// and its effect on the stack, the ways and what the locals hold.
template <bool outer> bool Pass::step(Way &w) {
  q8 c = code[w.at];
  const tBytecodeRow &row = tRowOf(c);
  int after = w.at + 1, next = w.at + row.length;
  if (next > n) return refuse(w, after);
  // Dead code, extensions pending and extensions themselves are rare.
  tOperands o;
  if (__builtin_expect(w.irregular | (row.check == tCheck::extend), false)) {
    if (w.dead) {
      if (row.length == 0) return refuse(w, after);
      if (tIsIndirect(row.check) && !following) return followLocals();
      w.at = next;
      w.ext1 = w.ext2 = w.numExtensions = 0;
      return true;
    }
    if ((w.ext1 || w.ext2) && w.at != w.endOfExtensions) return refuse(w, after);
    if (row.check == tCheck::extend) return extend(w, c, after, next);
    o = tOperandsOf(row, c, code + after, w.ext1, w.ext2);
    if (row.ext > 0) {
      if (w.numExtensions > row.ext) return refuse(w, after);
      w.ext1 = w.ext2 = w.numExtensions = 0;
      w.irregular = false;
    }
  } else {
    o = tOperandsOf(row, c, code + after, 0, 0);  // none pending
  }
  int nargs = 0;
  Known pushedKnown = 0;
  switch (row.check) {
  case tCheck::plain:
    if (!w.take(row.pops, row.pushes)) return refuse(w, after);
    break;
  case tCheck::self:
    if (!w.take(0, 1)) return refuse(w, after);
    if constexpr (outer) pushedKnown = selfSlots();
    break;
  case tCheck::instVar:
    if (!validField(o.a) || !w.take(0, 1)) return refuse(w, after);
    break;
  case tCheck::instVarStore:
    if (!validField(o.a) || trustedFieldOfInstances(v.mclass, q32(o.a)) || !w.take(1, 0)) return refuse(w, after);
    break;
  case tCheck::local:
    if (o.a >= w.locals || !w.take(row.pops, 1)) return refuse(w, after);
    if constexpr (outer)
      if (row.pops == 0) pushedKnown = knownOf(o.a);
    break;
  case tCheck::localStore:
    if (o.a >= w.locals || !w.take(1, 0)) return refuse(w, after);
    if (following) {
      bool fresh = w.freshAt == w.at;
      int f = followedIndex(o.a);
      if (f < 0 && fresh) {
        if (!follow(o.a)) return false;
        f = width - 1;
      }
      if (f >= 0) room.known[size_t(f)] = fresh ? knownSlots(w.freshArray) : 0;
    }
    break;
  case tCheck::literal:
    if (!validLiteral(o.a) || !w.take(0, 1)) return refuse(w, after);
    w.literal = v.literals[o.a];
    w.literalAt = next;
    break;
  case tCheck::staticVar:  // the binding pushed, then its value's send
    if (!w.pushFirst() || !validLiteral(o.a) || !specialArgs(specialStaticValue, &nargs) || !w.take(nargs + 1, 1))
      return refuse(w, after);
    break;
  case tCheck::send:  // with the self pushed first, for a send to self
    nargs = row.pops == tByOperand ? o.b : row.pops - 1;
    if ((row.pushed && !w.pushFirst()) || !validLiteral(o.a) || selectorArity(v.literals[o.a]) != nargs ||
        !w.take(nargs + 1, 1))
      return refuse(w, after);
    break;
  case tCheck::superSend:  // the class above the receiver and arguments
    if (!validLiteral(o.a) || selectorArity(v.literals[o.a]) != o.b) return refuse(w, after);
    if (w.literalAt != w.at || !isPointerObjectOf(w.literal, 3) || !w.take(o.b + 2, 1)) return refuse(w, after);
    break;
  case tCheck::special:  // with the 1 pushed first, for "send +1"
    if ((row.pushed && !w.pushFirst()) || !specialArgs(o.a, &nargs) || !w.take(nargs + 1, 1)) return refuse(w, after);
    break;
  case tCheck::jump:
    if (!validForwardTarget(next + o.a)) return refuse(w, after);
    wayTo(next + o.a, w.top);
    w.transfer();
    break;
  case tCheck::branch:
    if (!validForwardTarget(next + o.a) || !w.take(1, 0)) return refuse(w, after);
    wayTo(next + o.a, w.top);
    break;
  case tCheck::jumpBack:
    if (!validJumpTarget(next + o.a) || !closeLoop(next + o.a, w.top)) return refuse(w, after);
    w.transfer();
    break;
  case tCheck::loopHead:
    room.loops.push_back({w.at, w.top});
    room.loopKnown.insert(room.loopKnown.end(), room.known.begin(), room.known.end());
    w.lastJoin = w.ops;
    break;
  case tCheck::ret:
    if (!w.take(row.pops, 0)) return refuse(w, after);
    w.transfer();
    break;
  case tCheck::methodReturn:
    if (o.a != levelsToHome() || !w.take(1, 0)) return refuse(w, after);
    w.transfer();
    break;
  case tCheck::copyValues:
    // The closure holds what its maker copied, as many as the block's first
    // bytecode says, which the maker's pass checked.
    if (!v.flags.b.isBlockMth || w.at != 0 || code != v.startVBytes || !w.take(0, o.a)) return refuse(w, after);
    w.empty = w.top;
    w.copied += o.a;
    w.locals = localsOfFrame(w.copied);
    break;
  case tCheck::block: {
    int count = row.form == tOperandForm::blockWord ? o.b : 0;
    if (!validLiteral(o.a) || !validBlock(v.literals[o.a], count) || !w.take(count, 1)) return refuse(w, after);
    if constexpr (outer) noteCopies(w, v.literals[o.a], count);
    break;
  }
  case tCheck::createArray:
    if (!w.take(0, 1)) return refuse(w, after);
    w.freshArray = o.a + 1;
    w.freshAt = next;
    break;
  case tCheck::consArray:
    if (!w.take(o.a + 1, 1)) return refuse(w, after);
    break;
  case tCheck::indirectLoad:
    if (!following) return followLocals();
    if (o.a >= w.locals || o.b >= slotsOf(knownOf(o.a)) || !w.take(0, 1)) return refuse(w, after);
    break;
  case tCheck::indirectStore: {
    if (!following) return followLocals();
    Known k = o.a < w.locals ? knownOf(o.a) : 0;
    if (o.b >= slotsOf(k) || storeReachesTrusted(k, o.b) || !w.take(1, 0)) return refuse(w, after);
    break;
  }
  case tCheck::extend:
  case tCheck::refused: return refuse(w, after);
  }
  if constexpr (outer) wanted->pushed[w.ops++ % pushesKept] = pushedKnown;
  w.at = next;
  return true;
}

// The end: no way may run off it, and the frame must cover the deepest
// slot the code used, which the prologue's stack check then keeps above the
// page's limit (a frame of up to 12 words has at least 12 there).
bool Pass::finish(const Way &w) {
  badCodePtr = n;
  if (!w.dead || unreached != 0) return false;
  if (frame != 0 && w.deepest > std::max(frame, 12)) {
    if (w.deepest > 255) return false;
    frame = w.deepest;
  }
  badCodePtr = -1;
  return true;
}

// The outer methods whose makings were found last: the outer passes of
// the blocks of one method, which the compiler cuts long code into, find
// the same.  A method that has run is frozen, and an entry whose method
// holds other bytes, literals or class than it did is found again.
struct OuterFound {
  oop outer = 0, bytes = 0, mclass = 0;
  std::vector<q8> code;
  std::vector<oop> literals;
  Makings makings;
};
constexpr int outersKept = 4;
OuterFound outersFound[outersKept];
int nextOuter = 0;

bool holdsAsFound(const OuterFound &f, oop outer, const vMethodInfo &m) {
  if (f.outer != outer || objSlot(outer, 0) != f.bytes || objSlot(outer, 1) != f.mclass) return false;
  if (size_t(numVBytes(m)) != f.code.size() || size_t(m.numLits) != f.literals.size()) return false;
  return std::equal(m.startVBytes, m.endVBytes, f.code.begin()) &&
         std::equal(m.literals, m.literals + m.numLits, f.literals.begin());
}

// What the makings of [block] in [outer] tell of its [count] values.
std::vector<Known> copiesFound(const Makings &makings, oop block, int count) {
  for (const Makings::Made &made : makings.made)
    if (made.block == block && made.count == count) return made.copies;
  return std::vector<Known>(size_t(count), 0);
}

// What the values [block] copies hold, as the pushes before its makings in
// its outer method tell.
std::vector<Known> copiesFromOuter(oop block, int count, int nesting) {
  std::vector<Known> none(size_t(count), 0);
  oop outer = objSlot(block, 1);
  vMethodInfo m;
  if (nesting >= maxNesting || !oopIsObj(outer) || !objIsFrozen(outer) || !unpackVMethod(outer, &m)) return none;
  for (const OuterFound &f : outersFound)
    if (holdsAsFound(f, outer, m)) return copiesFound(f.makings, block, count);
  // The outer's own pass may find its outer's makings first.
  Room room;
  Makings makings;
  Pass pass(m, room, nesting + 1, &makings);
  if (!pass.run()) return none;
  OuterFound &f = outersFound[nextOuter];
  nextOuter = (nextOuter + 1) % outersKept;
  f.outer = outer;
  f.bytes = objSlot(outer, 0);
  f.mclass = objSlot(outer, 1);
  f.code.assign(m.startVBytes, m.endVBytes);
  f.literals.assign(m.literals, m.literals + m.numLits);
  f.makings = std::move(makings);
  return copiesFound(f.makings, block, count);
}

}  // namespace

void tForgetCheckedSpecials() {
  checkedSpecials = CheckedSpecials{};
  for (OuterFound &f : outersFound) f = OuterFound{};
}

int tBlockCopies(const vMethodInfo &v) {
  return v.flags.b.isBlockMth && numVBytes(v) >= 2 && v.startVBytes[0] == opCopyValues ? v.startVBytes[1] : 0;
}

tVerdict tVerify(const vMethodInfo &v) {
  verifiedDepths = nullptr;
  Pass pass(v, outermostRoom, 0, nullptr);
  if (!pass.run()) return {pass.badPC(), pass.frame};
  return {-1, pass.frame};
}

bool tVerifiedStart(int offset) { return verifiedDepths && verifiedDepths[offset] != notStart; }
