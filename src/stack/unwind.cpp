// Non-local return: a ^ inside a block returns from the block's home method.
// The runtime finds the home through the closures' outer contexts and then
// either sends cannot-return (the home is gone or on no chain of ours),
// sends the unwind selector (an activation on the way is marked for
// unwinding, so the image finishes the return itself), or cuts every frame
// and context between and continues at the home's return point.  A return
// that cuts entries from C (stack/cEntries) gives them up: the levels of
// messages it leaves, innermost first, and the threaded callbacks whose
// activations it takes.  The one search of a sender chain for the entries
// from C on it is here.
#include "stack/unwind.h"

#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "stack/cEntries.h"
#include "stack/contexts.h"
#include "stack/flavour.h"
#include "stack/frames.h"
#include "stack/glue.h"
#include "stack/rtRoutines.h"
#include "stack/rtStack.h"
#include "stack/sends.h"
#include "stack/stackZone.h"
#include "tran/nmZone.h"
#include "tran/tServices.h"

#include <vector>

namespace {

constexpr q32 blockOuterContextSlot = 1, blockSlotCount = 3;

bool isClosure(oop o) { return oopIsObj(o) && objHasPtrs(o) && objOopDataSlots(o) >= blockSlotCount; }

// A stable context whose compiled method's header carries the unwind flag
// (an extended byte header, bits 0x80 and 0x08 of its first byte).
bool stableIsMarked(oop ctx) {
  oop method = objSlot(ctx, ctxMethod);
  if (!oopIsObj(method) || !objHasPtrs(method) || objOopDataSlots(method) < 1) return false;
  oop bytes = objSlot(method, 0);
  if (!oopIsObj(bytes) || objHasPtrs(bytes) || objByteDataSize(bytes) < 1) return false;
  return (objBytePtr(bytes)[0] & 0x88) == 0x88;
}

bool frameIsMarked(q32 fp) { return nmHasStatus(frameNMethod(fp), nmStatusUnwind); }

// Pops frame [fp], the top frame of page [stk]: its return pc moves into
// the lowest word the caller pushed for it, which becomes the page's top.
void popTopFrame(stackS *stk, q32 fp) {
  vmAssert(stk->fp == fp && !frameIsRoot(fp));
  q32 top = frameCallerSP(fp) - 4;
  stackWord(top) = frameReturnPC(fp);
  stk->sp = top;
  stk->fp = frameCaller(fp);
}

// The home context of the block running in the current frame, [levels]
// closures out; 0 when a closure or context on the way is malformed.
oop homeContext(q32 levels) {
  oop closure = frameReceiver(page()->fp);
  for (q32 i = 1;; i++) {
    vmAssert(!oopIsImm(closure) && objHasPtrs(closure) && objOopDataSlots(closure) >= blockSlotCount);
    if (!isClosure(closure)) return 0;
    oop outer = objSlot(closure, blockOuterContextSlot);
    if (!isContextShaped(outer)) return 0;
    if (i >= levels) return outer;
    closure = contextInstVarNoReify(outer, ctxReceiver);
  }
}

// The cannot-return road: the glue continues in cantReturn with [result]
// in r14, which sends the cannot-return selector to [context].
oop cannotReturn(oop context, oop result) {
  contextOnTop = context;
  pushWord(cantReturnPC);
  return result;
}

// The frame of [home] when it is a live hybrid context, else 0; a hybrid
// whose frame is gone becomes dead on the way, as isLiveHybrid makes it.
q32 liveHomeFrame(oop home) {
  if (!isHybridContextClassTag(objClassTag(home))) return 0;
  if (q32 fp = liveFrameOf(home)) return fp;
  isLiveHybrid(home);
  return 0;
}

// Whether [home]'s activation has ended: no sender context and no calling
// frame; [homeFp] is its live frame or 0.
bool homeHasNoSender(oop home, q32 homeFp) {
  if (homeFp) {
    q32 caller = frameCaller(homeFp);
    return frameIsRoot(caller) && rootSender(stackPageOf(caller)) == nilOop();
  }
  return objSlot(home, ctxSender) == nilOop();
}

}  // namespace

oop onChainCheckUnwinds(oop home) {
  return onChainCheckUnwinds(home, objIsHybridContext(home) ? liveFrameOf(home) : 0);
}

oop onChainCheckUnwinds(oop home, q32 homeFp) {
  oop nil = nilOop(), unwind = 0;
  q32 homePage = homeFp ? stackPageOf(homeFp) : 0;
  q32 fp = page()->fp;
  oop ctx = 0;
  auto found = [&] { return unwind ? unwind : onChainNothingToUnwind; };
  // Moves on to [next], a context: its frame when it is a live hybrid.
  auto enter = [&](oop next) {
    if (isLiveHybrid(next)) {
      fp = liveFrameOf(next);
      ctx = 0;
    } else {
      fp = 0;
      ctx = next;
    }
  };
  for (;;) {
    while (fp == 0) {
      if (!unwind && stableIsMarked(ctx)) unwind = ctx;
      if (ctx == home) return found();
      oop next = objSlot(ctx, ctxSender);
      if (next == nil || !isContextShaped(next)) return 0;
      enter(next);
    }
    if (!unwind && frameIsMarked(fp)) {
      unwind = contextOfFrame(fp);
      if (homePage == stackPageOf(fp)) return unwind;
    }
    if (frameIsHybrid(fp) && frameContext(fp) == home) return found();
    fp = frameCaller(fp);
    if (frameIsRoot(fp)) {
      oop next = rootSender(stackPageOf(fp));
      if (next == nil || !isContextShaped(next)) return 0;
      enter(next);
    }
  }
}

oop popAllVolatile(stackS *stk) {
  q32 fp = stk->fp;
  if (frameIsHybrid(fp)) return frameContext(fp);
  q32 popped;
  do {
    popped = fp;
    fp = frameCaller(fp);
    stk->fp = fp;
  } while (!frameIsRoot(fp) && !frameIsHybrid(fp));
  if (frameIsRoot(fp)) {
    oop sender = rootSender(stackAddr(stk));
    stackDeAlloc(stk);
    return sender;
  }
  stk->fp = popped;
  popTopFrame(stk, popped);
  return frameContext(fp);
}

void nilContexts(oop from, oop to) {
  oop nil = nilOop();
  oop deadPc = oopFromInt(-oopInt(nMethodCannotResumeEntry));
  for (oop ctx = from; ctx != to && ctx != nil && isContextShaped(ctx);) {
    if (objIsHybridContext(ctx)) {
      if (!isLiveHybrid(ctx)) break;  // now dead: its sender is nil
      q32 fp = liveFrameOf(ctx);
      stackS *stk = stackAt(stackPageOf(fp));
      popTopFrame(stk, fp);
      if (frameIsRoot(stk->fp)) {
        ctx = rootSender(stackAddr(stk));
        stackDeAlloc(stk);
      } else {
        ctx = popAllVolatile(stk);
      }
    } else {
      oop next = objSlot(ctx, ctxSender);
      objStoreSlot(ctx, ctxSender, nil);
      objSetSlotNoCheck(ctx, ctxPc, deadPc);
      ctx = next;
    }
  }
}

// Calls [visit] with each activation on the chain from frame [fp] (0: from
// context [ctx]) down to, not including, context [to]: a frame (fp) or a
// heap context (fp 0), until [visit] answers true, which is answered.
template <class Visit> bool walkChain(q32 fp, oop ctx, oop to, Visit visit) {
  oop nil = nilOop();
  for (;;) {
    if (fp == 0) {
      if (ctx == to || ctx == nil || !isContextShaped(ctx)) return false;
      if (isLiveHybrid(ctx)) {
        fp = liveFrameOf(ctx);
        continue;
      }
      if (visit(0, ctx)) return true;
      ctx = objSlot(ctx, ctxSender);
      continue;
    }
    if (frameIsHybrid(fp) && frameContext(fp) == to) return false;
    if (visit(fp, 0)) return true;
    fp = frameCaller(fp);
    if (frameIsRoot(fp)) {
      ctx = rootSender(stackPageOf(fp));
      fp = 0;
    }
  }
}

int lowestEntryOnChain(CEntryKind kind, q32 fp, oop ctx, oop to, int *count, void (*each)(int entry)) {
  if (count) *count = 0;
  if (cEntriesFrom(0, kind) == 0) return -1;
  int lowest = -1;
  std::vector<char> seen(static_cast<size_t>(cEntryCount()), 0);
  walkChain(fp, ctx, to, [&](q32 f, oop c) {
    oop receiver = f ? frameReceiver(f) : objSlot(c, ctxReceiver);
    oop context = f ? (frameIsHybrid(f) ? frameContext(f) : 0) : c;
    int entry = cEntryOfActivation(kind, receiver, context);
    if (entry < 0 || seen[size_t(entry)]) return false;
    seen[size_t(entry)] = 1;
    if (count) ++*count;
    if (each) each(entry);
    if (lowest < 0 || entry < lowest) lowest = entry;
    return false;
  });
  return lowest;
}

void sendNLR(oop, oop unwindContext, oop result) {
  oop selector = sysOop(unwindSelectorX);
  oop context = contextOfFrame(page()->fp);
  sendTwoArgumentsFromRuntime(context, selector, result, unwindContext);
}

oop CrtMethodReturn(oop result, q32 numLevels) {
  vmAssert(!frameIsRoot(page()->fp));
  oop home = homeContext(numLevels);
  if (!home) return cannotReturn(contextOfFrame(page()->fp), result);
  q32 homeFp = liveHomeFrame(home);
  if (homeHasNoSender(home, homeFp)) return cannotReturn(home, result);
  oop unwind = onChainCheckUnwinds(home, homeFp);
  if (unwind == 0) return cannotReturn(contextOfFrame(page()->fp), result);
  if (unwind != onChainNothingToUnwind) sendNLR(home, unwind, result);
  // A return out of a message from C leaves its level (and those inside it)
  // through the senders' landings before native code goes on.
  int level = lowestEntryOnChain(CEntryKind::message, page()->fp, 0, home);
  oop top = popAllVolatile(page());
  if (top != home) nilContexts(top, home);
  if (objIsHybridContext(home)) {
    q32 fp = top == home ? homeFp : liveFrameOf(home);
    vmAssert(fp != 0 && fp == liveFrameOf(home));
    stackS *stk = stackAt(stackPageOf(fp));
    makeHead(stk);
    popTopFrame(stk, fp);
  } else {
    resumeContext(objSlot(home, ctxSender));
  }
  giveUpCutCallbacks();
  if (level >= 0) abandonLevelsReturning(level, result);
  // The home's return pc is on top: the glue goes on there with the result.
  return result;
}
