// The bytes of one block as the Translator (ppcJitTranslator.h) writes them:
// the encoders' bytes (plat/x86Encode.h) and its jumps to marks within the
// block, patched as each mark is placed.
#pragma once
#include "mman/mmTypes.h"
#include "plat/ppcJitCommon.h"
#include "plat/ppcJitStubs.h"
#include "plat/x86Encode.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace jit {

// A place in a block's code that jumps may name before it is placed (see
// BlockWriter::jump).
struct Mark {
  int at = -1;        // from the generator's start, once placed
  int waiting = -1;   // the first jump waiting for it, or -1
};

struct BlockWriter {
  Gen &g;
  size_t base;               // the block's start, from the generator's
  explicit BlockWriter(Gen &gen) : g(gen), base(gen.getSize()) {}

  // ---- Jumps within the block -----------------------------------------------
  // A jump to a mark not yet placed is near (rel32) and waits in the mark's
  // list until place() patches it; one to a placed mark is short where it
  // reaches, as xbyak's would be.
  bool failed = false;   // set when the block cannot be translated after all
  int waitingJumps = 0;  // jumps whose mark is not placed yet
  static constexpr int maxWaits = 16 * maxBlockWords;
  struct Wait {
    q32 rel;    // where the jump's rel32 lies, from the generator's start
    int next;   // the mark's next waiting jump, or -1
  };
  Wait waits[maxWaits];
  int waitCount = 0;
  void jump(Mark &m, X86Cond c) {
    X86Bytes x;
    int32_t disp = int32_t(m.at - g.getSize());
    if (m.at >= 0 && disp - 2 >= -128 && disp - 2 <= 127) {
      x.add(c == ccAlways ? 0xEB : q8(0x70 | c));
      x.add(q8(disp - 2));
      write(x);
      return;
    }
    if (c == ccAlways) {
      x.add(0xE9);
    } else {
      x.add(0x0F);
      x.add(q8(0x80 | c));
    }
    if (m.at >= 0) {   // rel32 from the jump's end
      x.add32(q32(disp - x.n - 4));
      write(x);
      return;
    }
    x.add32(0);
    if (waitCount == maxWaits) {
      failed = true;
      waitCount = 0;
    }
    waits[waitCount] = {q32(g.getSize() + x.n - 4), m.waiting};
    m.waiting = waitCount++;
    waitingJumps++;
    write(x);
  }
  void place(Mark &m) {
    if (m.at >= 0) failed = true;   // placed twice: a translator fault
    m.at = int(g.getSize());
    q8 *code = const_cast<q8 *>(g.getCode());
    for (int w = m.waiting; w >= 0; w = waits[w].next) {
      int32_t rel = int32_t(m.at - (waits[w].rel + 4));
      memcpy(code + waits[w].rel, &rel, 4);
      waitingJumps--;
    }
    m.waiting = -1;
  }
  void jo(Mark &m) { jump(m, ccO); }
  void jb(Mark &m) { jump(m, ccB); }
  void jae(Mark &m) { jump(m, ccAe); }
  void je(Mark &m) { jump(m, ccE); }
  void jz(Mark &m) { jump(m, ccE); }
  void jne(Mark &m) { jump(m, ccNe); }
  void jnz(Mark &m) { jump(m, ccNe); }
  void jbe(Mark &m) { jump(m, ccBe); }
  void ja(Mark &m) { jump(m, ccA); }
  void js(Mark &m) { jump(m, ccS); }
  void jns(Mark &m) { jump(m, ccNs); }
  void jl(Mark &m) { jump(m, ccL); }
  void jge(Mark &m) { jump(m, ccGe); }
  void jle(Mark &m) { jump(m, ccLe); }
  void jg(Mark &m) { jump(m, ccG); }
  void jmp(Mark &m) { jump(m, ccAlways); }
  // The block's offset of what is emitted next.
  q32 here() const { return q32(g.getSize() - base); }

  // ---- Writing the encoders' bytes (plat/x86Encode.h) -----------------------
  // The state's fields at [rbx + their offset] (see crAt and the rest, ppcJitStubs.h).
  using Field = X86Mem;
  static Field gpr(int r) { return {3, 4 * r}; }
  static Field field(int32_t at) { return {3, at}; }
  void write(const X86Bytes &x) {
    size_t at = g.getSize();
    if (at + sizeof x.b > cacheBytes) {   // the generator's own check, for these bytes
      failed = true;
      return;
    }
    memcpy(const_cast<q8 *>(g.getCode()) + at, x.b, sizeof x.b);   // a fixed size: a few stores
    g.setSize(at + x.n);
  }
};

}  // namespace jit
