// The collectors' walks over the frames of every allocated page.
#include "stack/frameEnum.h"

#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "stack/frames.h"
#include "stack/stackZone.h"
#include "tran/nmQueries.h"
#include "tran/nmZone.h"

#include <cstdint>

namespace {

// Calls region(lo, hi) for each region word span [lo, hi] (inclusive) and
// frame(fp) after each non-root frame's region, top frame first.
template <class Region, class Frame> void walkPage(stackS *stk, Region region, Frame frame) {
  // Each region stops at the receiver slot, fp - 12, so the method slot (fp - 8) and context slot
  // (fp - 4) never reach [region]; [frame] has to deal with them. With sp = 0x1020 and fp = 0x1040
  // the first region is 0x1024 to 0x1034.
  q32 lo = stk->sp + 4;
  for (q32 fp = stk->fp; !frameIsRoot(fp); fp = frameCaller(fp)) {
    region(lo, fp - 12);
    frame(fp);
    // Steps over the saved caller at fp and the return pc at fp + 4, which are not object
    // references.
    lo = fp + 8;
  }
  region(lo, stackAddr(stk) + pageRootSenderOffset);
}

template <class Visit> void forEachAllocatedPage(Visit visit) {
  for (q32 p = allocatedStacks.next; p != 0 && p != q32(uintptr_t(&allocatedStacks));) {
    stackS *stk = stackAt(p);
    // Read before the visit, so the walk does not depend on the page's link afterwards. The list
    // is circular and ends at its own head.
    q32 next = stk->next;
    visit(stk);
    p = next;
  }
}

template <class Word> void forEachWord(q32 lo, q32 hi, Word word) {
  for (q32 a = lo; a <= hi; a += 4) word(frameWord(a, 0));
}

// The bottom frame's context also sits in the root context slot.
void copyBottomContextToRoot(stackS *stk) {
  q32 bottom = 0;
  for (q32 fp = stk->fp; !frameIsRoot(fp); fp = frameCaller(fp)) bottom = fp;
  if (bottom && frameIsHybrid(bottom)) *pageWord(stackAddr(stk), pageRootContextOffset) = frameContext(bottom);
}

}  // namespace

void scavengeStacks(void (*copy)(oop)) {
  auto update = [&](q32 *slot) {
    oop o = *slot;
    // A slot already updated refers to future or old space and is skipped here, so an nMethod with
    // several frames on the stacks can have its field updated once per frame.
    if (!oopIsObj(o) || !objIsNew(o) || objInFutureSpace(o)) return;
    // The first reference copies the object; later ones only pick up the forwarding pointer.
    if (!objIsForwarded(o)) copy(o);
    *slot = objForwardingPtr(o);
  };
  forEachAllocatedPage([&](stackS *stk) {
    walkPage(
        stk, [&](q32 lo, q32 hi) { forEachWord(lo, hi, update); },
        [&](q32 fp) {
          update(&frameNMethod(fp)->ms);
          if (frameIsHybrid(fp)) update(frameWord(fp, -4));
        });
    // Must follow the walk, which has by then forwarded the bottom frame's own context slot.
    copyBottomContextToRoot(stk);
  });
}

void stackEnumerateOopsForGC(void (*fun)(oop)) {
  auto visit = [&](oop o) {
    if (oopIsObj(o)) fun(o);
  };
  forEachAllocatedPage([&](stackS *stk) {
    walkPage(
        stk, [&](q32 lo, q32 hi) { forEachWord(lo, hi, [&](q32 *w) { visit(*w); }); },
        [&](q32 fp) {
          // nMethod fields are visited once per frame, so a method active in three frames passes
          // its oops to [fun] three times.
          nMethod *nm = frameNMethod(fp);
          visit(nm->ms);
          if (nm->selector != 0) visit(nm->selector);
          if (frameIsHybrid(fp)) visit(frameContext(fp));
        });
  });
}

void stackEnumerateRefsForGC(void (*fun)(q32 *slot)) {
  forEachAllocatedPage([&](stackS *stk) {
    walkPage(
        stk, [&](q32 lo, q32 hi) { forEachWord(lo, hi, fun); },
        [&](q32 fp) {
          nMethod *nm = frameNMethod(fp);
          fun(&nm->ms);
          if (nm->selector != 0) fun(&nm->selector);
          if (frameIsHybrid(fp)) fun(frameWord(fp, -4));
        });
  });
}

void enumerateFramesAndReturns(void (*fun)(q32 fp, q32 *pc)) {
  stackS *cur = currentStack ? stackAt(currentStack) : nullptr;
  if (cur && cur->primRcvr != 0 && cur->primFailAddr != 0) {
    // Six words of scratch whose fourth is the frame pointer; only the
    // method slot is set, to the nMethod owning the primitive.
    static q32 pseudo[6];
    // The fake frame pointer is &pseudo[3], which makes fp - 8 the word pseudo[1].
    q32 fp = q32(uintptr_t(&pseudo[3]));
    pseudo[0] = pseudo[2] = pseudo[3] = pseudo[4] = pseudo[5] = 0;
    pseudo[1] = nmethFromPrimReturn(cur->primFailAddr);
    fun(fp, &cur->primFailAddr);
  }
  forEachAllocatedPage([&](stackS *stk) {
    // A frame's continuation lies below it: at the page's sp for the top frame, at the callee's fp
    // + 4 for the others.
    q32 *pc = frameWord(stk->sp, 0);
    q32 bottom = 0;
    for (q32 fp = stk->fp; !frameIsRoot(fp); fp = frameCaller(fp)) {
      fun(fp, pc);
      pc = frameWord(fp, 4);
      bottom = fp;
    }
    // Done after the calls, since [fun] may have changed the method slot; the mask drops the
    // hybrid bit.
    if (bottom && frameIsHybrid(bottom))
      *pageWord(stackAddr(stk), pageRootMethodOffset) = frameMethodSlot(bottom) & ~q32(3);
  });
}
