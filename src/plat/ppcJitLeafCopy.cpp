// The leaves emitted once (see ppcJitLeafCopy.h), and the emitters' own
// jumps and kept pieces (ppcJitLeaf.h).
#define XBYAK_NO_EXCEPTION
#include "plat/ppcJitLeafCopy.h"

#include "mman/mmTypes.h"
#include "plat/ppcDecoded.h"
#include "plat/ppcJitStubs.h"

#include <cstddef>
#include <cstring>
#include <xbyak/xbyak.h>

namespace jit {

using namespace Xbyak;
using namespace Xbyak::util;

// A glue call through the bound leaf [bound]: the emitter's code for it,
// or a call of its routine, with a jump to [declined] where it declines;
// [changes] says what it may change (everything, unless the emitter's
// code says less).
void emitLeaf(CodeGenerator &g, const PpcLeafBinding &bound, PpcForward &declined, PpcLeafChanges &changes) {
  changes = {};
  if (ppcLeafEmitter && ppcLeafEmitter(g, bound, declined, changes)) return;
  changes = {};
  g.mov(rdi, rbx);
  g.mov(rsi, bound.bound);
  g.mov(rax, reinterpret_cast<uintptr_t>(bound.routine));
  g.call(rax);
  g.test(eax, eax);
  ppcJumpForward(g, declined, ppcJumpZ);
}
// A leaf's code follows from its binding alone, and xbyak's encoder costs
// thousands of host instructions for one: the first block that calls a
// binding keeps the bytes emitLeaf wrote, and later blocks copy them, their
// jumps to declined moved with them.  That takes code that comes out the
// same wherever it lies, as the emitters' does (their jumps are to places
// of their own or to declined, see PpcForward): where checks are built,
// each kept leaf is emitted a second time elsewhere and compared, and one
// that differs is emitted afresh each time.  Dropped with the cache (a
// binding's routine changing flushes it, see ppcJitGlueChanged).
struct LeafCopy {
  PpcLeafBinding bound;
  PpcLeafEmitter emitter;   // the emitter it was made by
  bool movable;             // else emitted again each time
  PpcLeafChanges changes;
  q32 first, size;          // its bytes in leafBytes
  int jumpCount;
  q32 jumps[PpcForward::maxJumps];   // where its rel32s to declined lie, from its start
};
constexpr int maxLeafCopies = 128;
constexpr size_t leafStoreBytes = 64 * 1024;
PPC_PRIVATE LeafCopy leafCopies[maxLeafCopies];
PPC_PRIVATE int leafCopyCount;
PPC_PRIVATE q8 leafBytes[leafStoreBytes];
PPC_PRIVATE size_t leafBytesUsed;
// Where the second emission of a leaf goes, to be compared with the first.
PPC_PRIVATE q8 leafTrial[16 * 1024];

// Whether the leaf of [bound] that the block emitted from [at] on comes
// out the same emitted elsewhere.
bool sameElsewhere(const CodeGenerator &g, size_t at, const PpcLeafBinding &bound, const PpcForward &declined,
                   const PpcLeafChanges &changes) {
  size_t size = g.getSize() - at;
  if (size > sizeof leafTrial) return false;
  CodeGenerator trial(sizeof leafTrial, leafTrial);
  PpcForward trialDeclined;
  PpcLeafChanges trialChanges;
  emitLeaf(trial, bound, trialDeclined, trialChanges);
  bool same = !GetError() && trial.getSize() == size && memcmp(leafTrial, g.getCode() + at, size) == 0 &&
              trialDeclined.count == declined.count && !trialDeclined.overflowed &&
              trialChanges.gprs == changes.gprs && trialChanges.hostRegs == changes.hostRegs;
  for (int n = 0; same && n < declined.count; n++) same = trialDeclined.waiting[n] == declined.waiting[n] - at;
  ClearError();   // only the trial's: there was none before it
  return same;
}
// Keeps the leaf of [bound] that the block emitted from [at] to the
// generator's end, [declined] and [changes] as they came out.
void keepLeaf(const CodeGenerator &g, size_t at, const PpcLeafBinding &bound, const PpcForward &declined,
              const PpcLeafChanges &changes) {
  size_t size = g.getSize() - at;
  if (leafCopyCount == maxLeafCopies || declined.overflowed) return;
  LeafCopy &c = leafCopies[leafCopyCount];
  c = LeafCopy{bound, ppcLeafEmitter, false, changes, 0, 0, 0, {}};
  leafCopyCount++;   // movable or not, it is not tried again
  if (leafBytesUsed + size > leafStoreBytes || GetError()) return;
  if (checksBuilt && !sameElsewhere(g, at, bound, declined, changes)) return;
  c.movable = true;
  c.first = q32(leafBytesUsed);
  c.size = q32(size);
  c.jumpCount = declined.count;
  for (int n = 0; n < declined.count; n++) c.jumps[n] = q32(declined.waiting[n] - at);
  memcpy(leafBytes + leafBytesUsed, g.getCode() + at, size);
  leafBytesUsed += size;
}
const LeafCopy *leafCopyOf(const PpcLeafBinding &bound) {
  for (int n = 0; n < leafCopyCount; n++) {
    const LeafCopy &c = leafCopies[n];
    if (c.bound.routine == bound.routine && c.bound.bound == bound.bound && c.emitter == ppcLeafEmitter) return &c;
  }
  return nullptr;
}
bool leafFromCopy(CodeGenerator &g, const PpcLeafBinding &bound, PpcForward &declined, PpcLeafChanges &changes) {
  const LeafCopy *c = leafCopyOf(bound);
  size_t at = g.getSize();
  if (c && c->movable) {
    if (!putBytes(g, leafBytes + c->first, c->size)) return false;
    for (int k = 0; k < c->jumpCount; k++) declined.waiting[k] = q32(at + c->jumps[k]);
    declined.count = c->jumpCount;
    changes = c->changes;
    return true;
  }
  emitLeaf(g, bound, declined, changes);
  if (!c) keepLeaf(g, at, bound, declined, changes);
  return true;
}
// Kept pieces of leaves (see ppcCopyLeafPiece): they follow from their
// keys alone, so they outlive flushes.
struct LeafPiece {
  q32 key;
  q32 first, size;   // its bytes in pieceBytes
  int jumpCount;
  q32 jumps[PpcForward::maxJumps];   // where its rel32s to declined lie, from its start
};
constexpr int maxLeafPieces = 64;
PPC_PRIVATE LeafPiece leafPieces[maxLeafPieces];
PPC_PRIVATE int leafPieceCount;
PPC_PRIVATE q8 pieceBytes[32 * 1024];
PPC_PRIVATE size_t pieceBytesUsed;
void forgetLeaves() {
  leafCopyCount = 0;
  leafBytesUsed = 0;
}

}  // namespace jit

using namespace Xbyak;
using namespace jit;

void ppcJumpForward(CodeGenerator &g, PpcForward &to, PpcJumpCond cond) {
  q8 x[6];
  int n = 0;
  if (cond == ppcJumpAlways) {
    x[n++] = 0xE9;
  } else {
    x[n++] = 0x0F;
    x[n++] = q8(0x80 | cond);
  }
  memset(x + n, 0, 4);
  if (to.count == PpcForward::maxJumps || !putBytes(g, x, size_t(n + 4))) {   // or the generator is full
    to.overflowed = true;
    return;
  }
  to.waiting[to.count++] = q32(g.getSize() - 4);
}

bool ppcPlaceForward(CodeGenerator &g, PpcForward &at) {
  q8 *code = const_cast<q8 *>(g.getCode());
  size_t here = g.getSize();
  for (int n = 0; n < at.count; n++) {
    int32_t rel = int32_t(here - (at.waiting[n] + 4));
    memcpy(code + at.waiting[n], &rel, 4);
  }
  at.count = 0;
  return !at.overflowed;
}

bool ppcCopyLeafPiece(CodeGenerator &g, q32 key, PpcForward &declined) {
  for (int n = 0; n < leafPieceCount; n++) {
    const LeafPiece &p = leafPieces[n];
    if (p.key != key) continue;
    size_t at = g.getSize();
    if (declined.count + p.jumpCount > PpcForward::maxJumps || !putBytes(g, pieceBytes + p.first, p.size)) {
      declined.overflowed = true;   // the code is not to be used
      return true;
    }
    for (int k = 0; k < p.jumpCount; k++) declined.waiting[declined.count++] = q32(at + p.jumps[k]);
    return true;
  }
  return false;
}

void ppcKeepLeafPiece(const CodeGenerator &g, q32 key, size_t from, int jumpsFrom, const PpcForward &declined) {
  size_t size = g.getSize() - from;
  if (declined.overflowed || leafPieceCount == maxLeafPieces || pieceBytesUsed + size > sizeof pieceBytes) return;
  LeafPiece &p = leafPieces[leafPieceCount++];
  p.key = key;
  p.first = q32(pieceBytesUsed);
  p.size = q32(size);
  p.jumpCount = declined.count - jumpsFrom;
  for (int k = 0; k < p.jumpCount; k++) p.jumps[k] = q32(declined.waiting[jumpsFrom + k] - from);
  memcpy(pieceBytes + pieceBytesUsed, g.getCode() + from, size);
  pieceBytesUsed += size;
}
