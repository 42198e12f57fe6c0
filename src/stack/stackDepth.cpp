// Stack depth: the per-page bases, the depths noted for contexts about to
// be resumed, and the bound.
#include "stack/stackDepth.h"

#include "mman/mmCompact.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "stack/contexts.h"
#include "stack/dumps.h"
#include "stack/fatal.h"
#include "stack/frames.h"
#include "stack/processes.h"
#include "stack/stackZone.h"

#include <cstdio>
#include <unordered_map>
#include <vector>

int stackDepthLimit = defaultStackDepthLimit;
oopInt stackDepthSemaphoreX = -1;

namespace {

std::vector<q32> bases;  // by page index

// The depth of a context that topped an emptied page, with the slots that
// tell it from a later context in the same object-table entry.
struct NotedDepth {
  q32 depth;
  oop sender, method;
};
std::unordered_map<oop, NotedDepth> noted;
// Noting errs only low, so the table is simply dropped when it grows large.
constexpr size_t mostNoted = 1 << 16;
// The sender of the page that returned last, and its depth.
oop returnedInto;
q32 returnedIntoDepth;
// Set when the bound was passed and told; cleared once the depth is back
// under half of it, so a program that carries on is told again only then.
bool told;

q32 framesFrom(q32 fp) {
  q32 n = 0;
  for (q32 f = fp; !frameIsRoot(f); f = frameCaller(f)) n++;
  return n;
}

q32 &baseOf(const stackS *stk) {
  static q32 none;
  size_t i = size_t(stackIndexOf(stackAddr(stk)));
  return i < bases.size() ? bases[i] : (none = 0);
}

[[noreturn]] void reportTooDeep(const stackS *stk) {
  fprintf(stderr, "Error: the stack of a process is deeper than %d frames (ENGINE_STACK_DEPTH)\n",
          stackDepthLimit);
  printNFramesAndContextsFrom(stk->fp, stk->sp, 20, 1);
  fflush(stderr);
  vmExit(1);
}

}  // namespace

void resetStackDepths(int pages) {
  bases.assign(pages > 0 ? size_t(pages) : 0, 0);
  noted.clear();
  returnedInto = 0;
  returnedIntoDepth = 0;
  told = false;
}

q32 pageBase(const stackS *stk) { return baseOf(stk); }
void setPageBase(stackS *stk, q32 base) { baseOf(stk) = base; }

q32 frameDepth(q32 fp) { return baseOf(stackAt(stackPageOf(fp))) + framesFrom(fp); }

void noteRootReturn(const stackS *stk, oop sender) {
  returnedInto = sender;
  returnedIntoDepth = baseOf(stk);
}

q32 topDepth(const stackS *stk) { return baseOf(stk) + framesFrom(stk->fp); }

void noteContextDepth(oop ctx, q32 depth) {
  if (!oopIsObj(ctx) || depth == 0) return;
  if (noted.size() >= mostNoted) noted.clear();
  noted[ctx] = {depth, objSlot(ctx, ctxSender), objSlot(ctx, ctxMethod)};
}

void forgetNotedDepths() { noted.clear(); }

namespace {
// The noted contexts, their senders and methods, and the context returned
// into follow their objects when a scavenge copies them or a full
// collection compacts the object table; a noted context that died is
// dropped.
template <class Move> void moveNoted(Move move) {
  std::unordered_map<oop, NotedDepth> moved;
  for (const auto &[ctx, n] : noted) {
    oop to = move(ctx);
    if (to != nonOop) moved[to] = {n.depth, move(n.sender), move(n.method)};
  }
  noted.swap(moved);
  if (returnedInto != 0) returnedInto = move(returnedInto);
}
void forwardNoted() { moveNoted(forwardedOop); }
bool isNewOop(oop o) { return oopIsObj(o) && objIsNew(o); }
void forwardNotedNew(oop (*scavenged)(oop)) {
  bool anyNew = isNewOop(returnedInto);
  for (const auto &[ctx, n] : noted) anyNew = anyNew || isNewOop(ctx) || isNewOop(n.sender) || isNewOop(n.method);
  if (anyNew) moveNoted(scavenged);
}
[[maybe_unused]] const bool forwarded =
    (forwardOopsKeptOutside = forwardNoted, forwardNewOopsKeptOutside = forwardNotedNew, true);
}  // namespace

q32 resumedContextDepth(oop ctx) {
  if (ctx == returnedInto) {
    returnedInto = 0;
    return returnedIntoDepth;
  }
  auto it = noted.find(ctx);
  if (it == noted.end()) return 0;
  NotedDepth n = it->second;
  noted.erase(it);
  bool same = n.sender == objSlot(ctx, ctxSender) && n.method == objSlot(ctx, ctxMethod);
  return same ? n.depth : 0;
}

void checkStackDepth(const stackS *stk) {
  q32 base = baseOf(stk);
  if (told) {
    if (base < q32(stackDepthLimit) / 2) told = false;
    // The image was told and its report did not end the program: the
    // report's own ending recursed on (a program's exit: that calls
    // itself), or the program went on deeper.  It ends from here.
    else if (base / 2 > q32(stackDepthLimit)) endWithinErrorReport();
    return;
  }
  if (stackDepthLimit <= 0 || base <= q32(stackDepthLimit)) return;
  told = true;
  oop semaphore = stackDepthSemaphoreX > 0 ? sysOop(stackDepthSemaphoreX) : nilOop();
  if (semaphore == nilOop()) reportTooDeep(stk);
  asynchSignal(semaphore);
}
