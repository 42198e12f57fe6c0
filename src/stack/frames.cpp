// Frames and hybrid contexts: making a frame hybrid and copying its words
// into its context's stack Array.
#include "stack/frames.h"

#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "stack/fatal.h"
#include "stack/flavour.h"
#include "stack/glue.h"
#include "stack/stackZone.h"
#include "tran/nmZone.h"

// The low bits of the method slot are flags (bit 0 marks a hybrid frame), so they are masked off
// to get the nMethod's address.
nMethod *frameNMethod(q32 fp) { return nmAt(frameMethodSlot(fp) & ~q32(3)); }

q32 frameNumArgs(q32 fp) { return nmGetXNumArgs(frameNMethod(fp)); }

// This is also the exact size of the context's stack Array, hence the lower bound for small
// frames.
q32 frameStackSlots(q32 fp) {
  q32 size = nmGetXFrameSize(frameNMethod(fp));
  return size < minContextStackSlots ? minContextStackSlots : size;
}

q32 frameCallerSP(q32 fp) {
  q32 n = frameNumArgs(fp);
  return n > 2 ? fp + 4 * n + 4 : fp + 8;
}

// Frames link only to their callers, so the callee is found by walking down from the page's top
// frame. The answer is 0 when [fr] is the top frame itself or is not on the page's chain.
q32 frameAbove(q32 fr) {
  if (!inStackZone(fr)) return 0;
  q32 f = stackAt(stackPageOf(fr))->fp;
  while (inStackZone(f) && !frameIsRoot(f) && frameCaller(f) != fr) f = frameCaller(f);
  return inStackZone(f) && !frameIsRoot(f) ? f : 0;
}

static bool isPageTop(q32 fr) { return stackAt(stackPageOf(fr))->fp == fr; }

// [fr] must be on its page's chain, as the 0 that frameAbove can answer is not tested here or in
// frameContinuation.
q32 frameStackTop(q32 fr) { return isPageTop(fr) ? stackAt(stackPageOf(fr))->sp + 4 : frameCallerSP(frameAbove(fr)); }

q32 frameContinuation(q32 fr) {
  return isPageTop(fr) ? *frameWord(stackAt(stackPageOf(fr))->sp, 0) : frameReturnPC(frameAbove(fr));
}

static bool pcOk(q32 pc) {
  return (pc & 3) == 0 && ((pc >= minGluePC && pc <= maxGluePC) || (pc >= minNZonePC && pc <= maxNZonePC));
}

// The zone test comes before the page is looked up from [fp]. A root frame is accepted without a
// look at its return pc.
bool frameOk(q32 fp) {
  if ((fp & 3) || !inStackZone(fp)) return false;
  stackS *stk = stackAt(stackPageOf(fp));
  if (!stackInUse(stk) || fp < stk->sp) return false;
  return frameIsRoot(fp) || pcOk(frameReturnPC(fp));
}

// A new object in new space, else in old space (the reserve may be used).
static oop newElseOld(oop classTag, oopInt bytes, oopUInt flag, oop fill) {
  oop o = allocInNewSpace(classTag, bytes, flag, fill);
  return o ? o : allocInOldSpace(classTag, bytes, flag, fill, true);
}

// Bumped in eden where it has room: a block with a non-local return makes
// its home's context on every run.
static oop allocRunTimeObj(oop classTag, q32 bytes) {
  return allocInEdenInline(classTag, bytes, makeFlagWord(true, sizeFieldFor(bytes)), 1, newElseOld);
}

oop frameMakeHybrid(q32 fp, bool mayFail) {
  vmAssert(!frameIsRoot(fp) && frameOk(fp) && !frameIsHybrid(fp));
  nMethod *nm = frameNMethod(fp);
  oop tag = nmHasStatus(nm, nmStatusBlock) ? hybridBlockContextTag : hybridMethodContextTag;
  oop ctx = allocRunTimeObj(tag, 4 * contextSlots);
  // Nothing in the frame has changed yet, so a caller that allows failure gets it back as it was.
  if (ctx == nonOop) {
    if (mayFail) return nonOop;
    reportAllocFailure("hybrid frame", __FILE__, __LINE__);
  }
  *frameWord(fp, -4) = ctx;
  *frameWord(fp, -8) |= 1;
  // Frame addresses are word aligned, so adding 1 sets the low bit: a frame at 0x1000 is stored as
  // 0x1001.
  objSetSlotNoCheck(ctx, ctxPc, frameCaller(fp) + 1);
  objSetSlotNoCheck(ctx, ctxSender, fp + 1);
  objSetSlotNoCheck(ctx, ctxStackp, oopFromInt(0));
  objSetSlotNoCheck(ctx, ctxStacka, nilOop());
  objSetSlotNoCheck(ctx, ctxMethod, nilOop());
  objSetSlotNoCheck(ctx, ctxReceiver, nilOop());
  objStoreSlot(ctx, ctxMethod, nm->ms);
  objStoreSlot(ctx, ctxReceiver, frameReceiver(fp));
  q32 caller = frameCaller(fp);
  // The bottom frame also records its context in the root and has its arguments copied at once.
  // With n = 1 the limit is fp - 16, one word; with n = 5 it is fp - 20, two words, and the other
  // three come from above fp. Failure here is fatal even with [mayFail], as the frame is already
  // hybrid.
  if (frameIsRoot(caller)) {
    *frameWord(caller, -4) = ctx;
    q32 n = frameNumArgs(fp);
    if (frameEnsureStack(fp, fp - 12 - 4 * (n < 2 ? n : 2)) == nonOop)
      reportAllocFailure("relocating frame", __FILE__, __LINE__);
  }
  return ctx;
}

// The context's stack Array when it is an Array of [slots] slots; a missing
// one, or one of another size (only an image can make that), is replaced.
static oop stackArrayFor(oop ctx, q32 slots) {
  oop a = objSlot(ctx, ctxStacka);
  if (oopIsObj(a) && objClassTag(a) == sysOop(arrayClassX) && objOopDataSlots(a) == slots) return a;
  a = allocRunTimeObj(sysOop(arrayClassX), 4 * slots);
  if (a != nonOop) objStoreSlot(ctx, ctxStacka, a);
  return a;
}

// Copies the frame's words in push order, oldest first: arguments beyond the second from above fp,
// then the words from fp - 16 down to [currSP]. With n = 4 and currSP = fp - 20 the order is fp +
// 12, fp + 8, fp - 16, fp - 20, and the stack pointer becomes 4.
oop frameEnsureStack(q32 fp, q32 currSP) {
  oop ctx = frameContext(fp);
  vmAssert(frameIsHybrid(fp) && oopIsObj(ctx));
  q32 slots = frameStackSlots(fp), n = frameNumArgs(fp);
  oop a = stackArrayFor(ctx, slots);
  if (a == nonOop) return nonOop;
  q32 count = 0;
  auto put = [&](oop w) {
    // Counting goes on past the end of the Array while storing stops, so an overflow is detected
    // without a write out of bounds.
    if (count < slots) objStoreSlot(a, count, w);
    ++count;
  };
  for (q32 i = n; i > 2; --i) put(*frameWord(fp, oopInt(4 * (i - 1))));
  // The test w < fp ends the loop should the unsigned address wrap below zero.
  for (q32 w = fp - 16; w >= currSP && w < fp; w -= 4) put(*frameWord(w, 0));
  if (count > slots) {
    if constexpr (checksBuilt) vmFailHere("off-by-n error");
    count = slots;
  }
  objSetSlotNoCheck(ctx, ctxStackp, oopFromInt(oopInt(count)));
  // A reused Array may still hold words of an earlier, deeper copy.
  for (q32 i = count; i < slots; ++i) objSetSlotNoCheck(a, i, nilOop());
  return a;
}

// On false, the frames done so far stay hybrid. Another call is possible: it keeps their contexts
// and copies their words afresh.
bool stackReify(stackS *stk) {
  q32 sp = stk->sp + 4;
  for (q32 fp = stk->fp; !frameIsRoot(fp); fp = frameCaller(fp)) {
    if (!frameIsHybrid(fp) && frameMakeHybrid(fp, true) == nonOop) return false;
    if (frameEnsureStack(fp, sp) == nonOop) return false;
    // The next frame's words start where this one's linkage and stacked arguments end.
    sp = frameCallerSP(fp);
  }
  return true;
}
