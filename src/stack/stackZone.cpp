// Stack pages: the zone, allocation and release, the recency list and the
// choice of the page to empty.
#include "stack/stackZone.h"

#include "ext/exError.h"
#include "stack/contexts.h"
#include "stack/flavour.h"
#include "stack/frames.h"
#include "stack/requests.h"
#include "stack/sendLog.h"
#include "stack/stackDepth.h"

#include <cstdint>
#include <cstdlib>

q32 stackZone;
int NumStacks;
q32 freeStacks;
// Empty from the start, so the whole-zone walks work before the zone exists.
allocatedStackLink allocatedStacks = {q32(uintptr_t(&allocatedStacks)), q32(uintptr_t(&allocatedStacks))};
q32 currentStack;
q32 stackCompactCount;
q32 rootReturnPC;

// Every post lowers the current page's limit, from the program's start.
static void lowerCurrentPageLimit() {
  if (q32 page = __atomic_load_n(&currentStack, __ATOMIC_SEQ_CST))
    __atomic_store_n(&stackAt(page)->limit, ~q32(0), __ATOMIC_SEQ_CST);
}
[[maybe_unused]] static const bool pageLimitLowered = (setPageLimitLowerer(lowerCurrentPageLimit), true);

static q32 headAddr() { return q32(uintptr_t(&allocatedStacks)); }
// The two links of a list cell: the head or a page (same layout).
static allocatedStackLink *cell(q32 a) { return reinterpret_cast<allocatedStackLink *>(uintptr_t(a)); }

static void unlinkAllocated(q32 page) {
  allocatedStackLink *c = cell(page);
  cell(c->previous)->next = c->next;
  cell(c->next)->previous = c->previous;
}

// Inserts [page] directly behind the cell [after].
static void insertBehind(q32 after, q32 page) {
  allocatedStackLink *a = cell(after), *c = cell(page);
  c->next = a->next;
  c->previous = after;
  cell(a->next)->previous = page;
  a->next = page;
}

// Makes [stk] current.  The real limit is stored first and the pending
// test made after it, so a request posted in between is never lost.
static void makeCurrent(stackS *stk) {
  setPageLimit(stk, stk->realLimit);
  setCurrentStack(stackAddr(stk));
  setStackLimit(stk->realLimit);
  if (!requestsPosted()) return;
  setPageLimit(stk, ~q32(0));
  setStackLimit(~q32(0));
}

// ---- The zone --------------------------------------------------------------------

static bool setUpZone(q32 base, int nS) {
  vmAssert(stackZone == 0 || stackZone == base);
  NumStacks = nS;
  if (base == 0) {
    doReportError("Can't allocate stacks", 0x82400, __FILE__, __LINE__);
    return false;
  }
  stackZone = startOfStackZone = base;
  endOfStackZone = base + q32(nS) * stackPageBytes;
  stackReInit();
  vmAssert(stackIndexOf(startOfStackZone) == 0 && stackIndexOf(endOfStackZone - 4) == nS - 1);
  vmAssert(stackIndexOf(startOfStackZone - 1) == -1 && stackIndexOf(endOfStackZone) == nS);
  return true;
}

bool initStacks(q32 base, int nS) {
  if (base == 0 && nS > 0) base = arenaMap(ulonglong(nS) * stackPageBytes, arenaRW);
  return setUpZone(base, nS);
}

bool initStacksOnStack(int nS, q32 *startPtr, void (*continuation)()) {
  // The machine stack lies above 4 GiB here, so the zone comes from the arena.
  q32 base = nS > 0 ? arenaMap(ulonglong(nS) * stackPageBytes, arenaRW) : 0;
  if (!setUpZone(base, nS)) return false;
  if (startPtr) *startPtr = stackZone;
  initCSels();
  initCClss();
  continuation();
  return true;
}

void stackReInit() {
  resetStackDepths(NumStacks);
  allocatedStacks = {headAddr(), headAddr()};
  setCurrentStack(0);
  freeStacks = NumStacks > 0 ? stackZone : 0;
  for (int i = 0; i < NumStacks; ++i) {
    q32 page = stackZone + q32(i) * stackPageBytes;
    stackS *stk = stackAt(page);
    stk->next = i + 1 < NumStacks ? page + stackPageBytes : 0;
    stk->realLimit = page + pageRealLimitOffset;
    setPageLimit(stk, stk->realLimit);
    stk->fp = page + pageRootFpOffset;
    stk->sp = page + stackPageBytes;
    // No primitive is in progress on a page laid out afresh, whatever the
    // memory under it held before (a test lays its zones over one block).
    stk->primNumArgs = 0;
    stk->primRcvr = 0;
    stk->primRegArg[0] = stk->primRegArg[1] = 0;
    stk->primFailAddr = 0;
    stk->primError = 0;
  }
}

int freeStackCount() {
  int n = 0;
  for (q32 p = freeStacks; p; p = stackAt(p)->next) ++n;
  return n;
}

int allocatedStackCount() {
  int n = 0;
  for (q32 p = allocatedStacks.next; p != headAddr(); p = cell(p)->next) ++n;
  return n;
}

// ---- Allocation and release ----------------------------------------------------------

stackS *stackAlloc(bool canFail) {
  if (freeStacks == 0) {
    compactStacks();
    if (freeStacks == 0) {
      if (canFail) return nullptr;
      doReportError("Can't free stack", 0x82400, __FILE__, __LINE__);
      abort();
    }
  }
  stackS *stk = stackAt(freeStacks);
  vmAssert(!stackInUse(stk) && stk->fp == freeStacks + pageRootFpOffset);
  freeStacks = stk->next;
  insertBehind(headAddr(), stackAddr(stk));
  makeCurrent(stk);
  q32 page = stackAddr(stk);
  stk->sp = page + pageRootReturnOffset;
  *pageWord(page, pageRootReturnOffset) = rootReturnPC;
  *pageWord(page, pageRootFpOffset) = 0;
  *pageWord(page, pageRootContextOffset) = 0;
  setPageBase(stk, 0);
  return stk;
}

void stackDeAlloc(stackS *stk) {
  vmAssert(stackInUse(stk) && stk->primRcvr == 0);
  q32 page = stackAddr(stk);
  if (currentStack == page) setCurrentStack(0);
  unlinkAllocated(page);
  stk->next = freeStacks;
  freeStacks = page;
  stk->fp = page + pageRootFpOffset;
  stk->sp = stk->fp + 4;
}

void stackAtHead(stackS *stk) {
  q32 page = stackAddr(stk);
  vmAssert(stackInUse(stk) && currentStack != page);
  vmAssert(currentStack == 0 || !stackIsEmpty(stackAt(currentStack)));
  unlinkAllocated(page);
  insertBehind(headAddr(), page);
  makeCurrent(stk);
}

void promoteStack(stackS *stk) {
  q32 page = stackAddr(stk), first = allocatedStacks.next;
  if (page == first || page == cell(first)->next) return;
  unlinkAllocated(page);
  insertBehind(first, page);
}

// ---- Emptying pages --------------------------------------------------------------------

// The least recently used page, or the first nearly empty one among the
// last quarter of the pages; never the most recently used page.
static q32 chooseVictim() {
  q32 victim = allocatedStacks.previous;
  int candidates = NumStacks >> 2;
  for (q32 p = victim; candidates > 0 && p != headAddr() && p != allocatedStacks.next;
       p = cell(p)->previous, --candidates)
    if (p + stackPageBytes - stackAt(p)->sp <= nearlyEmptyPageBytes) return p;
  return victim;
}

void compactStacks() {
  ++stackCompactCount;
  if (allocatedStacks.previous == headAddr()) return;
  vmAssert(freeStackCount() + allocatedStackCount() == NumStacks);
  stackStabilize(stackAt(chooseVictim()));  // on failure nothing was freed
  vmAssert(freeStackCount() + allocatedStackCount() == NumStacks);
}

// Applies [convert] to every allocated page but [except], taking each
// page's successor first (converting may release the page).
static bool forEachAllocated(bool (*convert)(stackS *), q32 except) {
  for (q32 p = allocatedStacks.next; p != headAddr();) {
    q32 next = cell(p)->next;
    if (p != except && !convert(stackAt(p))) return false;
    p = next;
  }
  return true;
}

bool stabilizeAllStacks() {
  forgetNotedDepths();
  setCurrentStack(0);
  return forEachAllocated(stackStabilize, 0);
}

bool stabilizeMostStacks() { return forEachAllocated(stackStabilize, currentStack); }

int reifyAllStacks() { return forEachAllocated(stackReify, 0); }

q32 currentStackPageFp() { return currentStack ? stackAt(currentStack)->fp : 0; }
