// What the path being translated knows (PathFacts): what each word
// leaves known of the GPRs, LR and CTR and of their room as bases, and
// the merges of that knowledge at the region's labels.
#define XBYAK_NO_EXCEPTION
#include "mman/mmTypes.h"
#include "plat/ppcDecoded.h"
#include "plat/ppcJitRegion.h"
#include "plat/ppcJitTranslator.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <xbyak/xbyak.h>

namespace jit {

using namespace Xbyak;
using namespace Xbyak::util;

// What [i] leaves known: constants and what is computed from them.
void Translator::track(const Insn &i) {
  const PpcOp &op = i.op;
  Known a = path.known[op.a], result;
  switch (op.kind) {
    case kindMflr: result = path.lr; break;
    case kindMtlr: path.lr = a; return;
    case kindMtctr: path.ctr = a; return;
    case kindBl: path.lr = {true, i.pc + 4}; return;
    default:
      if (!i.uses.writes) return;   // knows no less than before
      result.is = ppcKnownResult(op, a.is, a.value, result.value);
      break;
  }
  q32 imm = op.imm < 0 ? 0u - q32(op.imm) : q32(op.imm), left = 0;   // a base moved by a little stays checked
  q32 leftAligned = 0;
  bool keepsAlignment = false;
  if (ppcAddsImmediate(op.kind) && imm % 4 == 0) {
    if (imm < path.room[op.a]) left = path.room[op.a] - imm;
    if (imm < path.alignedRoom[op.a]) leftAligned = path.alignedRoom[op.a] - imm;
    keepsAlignment = true;
  }
  if (op.kind == kindOri && op.imm == 0) left = path.room[op.a], leftAligned = path.alignedRoom[op.a], keepsAlignment = true;
  bool alignedResult = keepsAlignment && (path.aligned >> op.a & 1);
  for (q32 m = i.uses.writes; m; m &= m - 1) {
    int r = std::countr_zero(m);
    path.known[r] = result;
    path.room[r] = left;
    path.alignedRoom[r] = leftAligned;
    path.aligned = (path.aligned & ~(1u << r)) | q32(alignedResult) << r;
  }
}

// What a bc on EQ after an andi. of [r]'s low bits ([mask] of 1, 2 or 3)
// tells on its edge where the result is [zero] or not.
void Translator::learnTag(int r, q32 mask, bool zero) {
  if (!zero) {
    path.alignedRoom[r] = ~0u;   // never aligned on this edge
  } else if (mask == 3) {
    path.aligned |= 1u << r;
    path.room[r] = path.alignedRoom[r];
  }
}

// A branch to the label [index]: what every way into it knows, this one too.
void Translator::branchingTo(int index) { mergeInto(atLabel[index]); }

void Translator::mergeInto(LabelFacts &f) const {
  if (!f.seen) {
    f.path = path;
    f.seen = true;
    return;
  }
  PathFacts &p = f.path;
  auto same = [](Known &into, const Known &k) {
    if (into.is && !(k.is && k.value == into.value)) into = {};
  };
  // The rooms in loops of their own, with stores the compiler makes a
  // few registers at once.
  for (int r = 0; r < 32; r++) {
    q32 was = p.room[r], now = path.room[r];
    p.room[r] = now < was ? now : was;
  }
  for (int r = 0; r < 32; r++) {
    q32 was = p.alignedRoom[r], now = path.alignedRoom[r];
    p.alignedRoom[r] = now < was ? now : was;
  }
  for (int r = 0; r < 32; r++) same(p.known[r], path.known[r]);
  p.aligned &= path.aligned;
  same(p.lr, path.lr);
  same(p.ctr, path.ctr);
  p.inHost &= path.inHost;
  p.dirty |= path.dirty;
}

// At the label [n]: what every way into it knows, CR0 in either form.  A
// label no way reaches knows nothing, and every GPR is in its host register.
void Translator::enterLabel(size_t n, bool fallsIn) {
  LabelFacts &f = atLabel[n];
  if (fallsIn) mergeInto(f);
  if (!f.seen) {
    path = PathFacts{};
    path.inHost = ~0u;
    return;
  }
  path = f.path;
  path.cr0Lazy = false;
}

}  // namespace jit
