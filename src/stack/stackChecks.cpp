// The stack zone's predicates and checkers.
#include "stack/stackChecks.h"

#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjCheck.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "plat/lnxArena.h"
#include "stack/contexts.h"
#include "stack/flavour.h"
#include "stack/frameEnum.h"
#include "stack/frames.h"
#include "stack/glue.h"
#include "stack/stackZone.h"
#include "stack/zemOptions.h"
#include "tran/nmQueries.h"
#include "tran/nmZone.h"
#include "tran/tMain.h"
#include "tran/tServices.h"

#include <cstdint>

// Checks the stack zone's pages, frames, suspended pcs, block activations, hybrid contexts and
// references against the rules they keep. Whole-zone checks follow the allocated list through
// everyAllocated, and the checks of one page climb its frames from fp to the root, pairing each
// frame with the pc it continues at. stacksOK runs three page checks in turn, while stackObjsOK
// goes through the collector's own enumeration of references. Details of a failure stay in the
// globals here: culprit for a hybrid frame, theBogon and bogonLocation for a reference.
int stackInterruptUnderflowBytes = 0, stackInterruptOverflowBytes = 0;
q32 culprit = 0;
oop theBogon = 0;
q32 bogonLocation = 0;
q32 locationToIgnore = 0;

// ---- Pages and lists ---------------------------------------------------------------

static q32 listHead() { return q32(uintptr_t(&allocatedStacks)); }

// True for a page's first byte alone: stackZone + stackPageBytes passes, the word after it does
// not. With no pages every address fails.
bool isStack(q32 p) {
  return NumStacks > 0 && p >= stackZone && p < endOfStackZone && ((p - stackZone) & (stackPageBytes - 1)) == 0;
}

bool isAllocatedStack(q32 p) {
  int n = 0;
  // The list is circular through its head, allocatedStacks. The count lets a damaged list that
  // never returns to the head still end, after NumStacks + 1 steps.
  for (q32 q = allocatedStacks.next; q != listHead() && n <= NumStacks; q = stackAt(q)->next, ++n)
    if (q == p) return true;
  return false;
}

static bool onFreeList(q32 p) {
  int n = 0;
  // Unlike the allocated list, this one ends in 0.
  for (q32 q = freeStacks; q != 0 && n <= NumStacks; q = stackAt(q)->next, ++n)
    if (q == p) return true;
  return false;
}

bool isFreeStack(q32 p) {
  bool free = onFreeList(p);
  // A page belongs on exactly one of the two lists, so being on both or on neither trips the
  // assertion; p must therefore be a page's address.
  vmAssert(free != isAllocatedStack(p));
  return free;
}

int numFreeStacks() { return freeStackCount(); }
int numAllocStacks() { return allocatedStackCount(); }

bool inStack(q32 a) { return a >= stackZone && a < endOfStackZone; }

q32 stackOfFrameFunc(q32 fp) { return stackPageOf(fp); }

bool couldBeSP(q32 a) {
  if (!inStack(a)) return false;
  q32 page = stackPageOf(a);
  return isAllocatedStack(page) && a >= page + 48 && a <= page + pageRootFpOffset;
}

bool isFP(q32 a) {
  if ((a & 3) || !inStack(a)) return false;
  q32 page = stackPageOf(a), root = page + pageRootFpOffset;
  if (!isAllocatedStack(page)) return false;
  // Each caller must lie strictly above its frame and no higher than the root, so the climb ends
  // even when a is an arbitrary word. The root itself passes without a step.
  for (q32 f = a; f != root;) {
    q32 caller = frameCaller(f);
    if ((caller & 3) || caller <= f || caller > root) return false;
    f = caller;
  }
  return true;
}

bool looksLikeHybrid(oop o) {
  if (!oopIsObj(o) || !isHybridContextClassTag(objClassTag(o)) || objOopDataSlots(o) < contextSlots) return false;
  // A live hybrid's sender slot holds its frame's address plus 1, so it reads as a tagged
  // immediate instead of an object.
  return oopIsChar(objSlot(o, ctxSender)) && oopIsChar(objSlot(o, ctxPc));
}

bool frameIsConsistent(q32 fp) {
  if (frameIsHybrid(fp)) return shouldBeLiveHybrid(frameContext(fp));
  // A frame without a context must have a zero slot only under zem_clearFrameContextSlot; without
  // that option a leftover value there is accepted.
  return !zemOptionSet(zem_clearFrameContextSlot) || frameContext(fp) == 0;
}

// ---- Signal-time headroom ----------------------------------------------------------

bool interruptIsWithinHeadroom() {
  // The address of a local stands in for the stack pointer at the time of the call.
  volatile q32 here = 0;
  uintptr_t sp = uintptr_t(&here);
  // Off the Smalltalk pages there is no headroom to measure. An address below the zone turns into
  // a huge page number, so the one comparison rejects both sides.
  if (sp > 0xFFFFFFFFu || q32(oopInt(q32(sp) - stackZone) >> stackPageShift) >= q32(NumStacks)) return true;
  q32 low = stackPageOf(q32(sp)) + 48, s = q32(sp);
  // At low + 150, under is 50 and over is -1846: the underflow record rises to at least 50 and the
  // answer is false. Exactly low + 200 also answers false, but with under 0 it raises no record.
  int under = int(low + 200 - s), over = int(s - (low + 1996));
  if (under > stackInterruptUnderflowBytes) stackInterruptUnderflowBytes = under;
  if (over > stackInterruptOverflowBytes) stackInterruptOverflowBytes = over;
  return low + 200 < s && s < low + 1996;
}

// ---- Suspended pcs and block activations ---------------------------------------------

static bool inGlue(q32 pc) { return pc >= minGluePC && pc <= maxGluePC; }
static bool couldBeNMethodAddr(q32 nm) { return nm >= minNZonePC && nm < minNZoneRTPC; }
static bool isNPCWithin(q32 pc, nMethod *nm) {
  return (pc & 3) == 0 && pc >= nmAddr(nm) + 16 && pc <= lastValidNPCOf(nm);
}

// The pc at which the page's top frame continues; on the current page,
// one stopped inside a method's entry code continues at the word above.
static q32 topPc(stackS *stk) {
  q32 pc = *frameWord(stk->sp, 0);
  if (stackAddr(stk) != currentStack || frameIsRoot(stk->fp)) return pc;
  q32 nm = frameMethodSlot(stk->fp) & ~q32(3);
  if (couldBeNMethodAddr(nm) && isNPCWithin(pc, nmAt(nm))) return pc;
  // A callee stopped in its entry code has no frame yet, so fp is still the sender's and the
  // sender's own pc lies one word higher.
  if (isNMethod(pc - nMethodAbortSendMissReturnOffset) || isNMethod(pc - nMethodGlueEntry))
    return *frameWord(stk->sp + 4, 0);
  return pc;
}

// The native method that frame [fp] suspended at [pc] runs in: its method
// slot's, or the one holding pc; 0 when neither is sound.
static nMethod *frameNMethodAt(q32 fp, q32 pc) {
  // The slot's low two bits are not part of the address. The range test comes before nmAt is used,
  // since the slot may hold anything in a damaged frame.
  q32 nm = frameMethodSlot(fp) & ~q32(3);
  if (couldBeNMethodAddr(nm) && isNPCWithin(pc, nmAt(nm))) return nmAt(nm);
  nMethod *owner = nMethodForPC(pc);
  return owner && !nmHasStatus(owner, nmStatusPIC) && !nmIsFree(owner) ? owner : nullptr;
}

// Walks the frames of page [stk] with the pc each is suspended at: every
// pc must be plausible, and one outside the glue must lie in a sound native
// method, which [check] (fp, pc, nm) examines further.
template <class Check> static bool eachSuspendedFrame(stackS *stk, Check check) {
  q32 pc = topPc(stk);
  for (q32 fp = stk->fp; !frameIsRoot(fp); fp = frameCaller(fp)) {
    CHECK_OK(couldBeNPC(pc));
    // A pc in the glue has no native method to examine, so check is not called for that frame.
    if (!inGlue(pc)) {
      nMethod *nm = frameNMethodAt(fp, pc);
      CHECK_OK_TEXT(nm != nullptr, "nm && !(nmIsPIC(nm) || nmIsFree(nm))");
      if (!check(fp, pc, nm)) return false;
    }
    // The return pc kept in a frame is where its caller continues, so pc and fp must advance
    // together.
    pc = frameReturnPC(fp);
  }
  return true;
}

bool stackPCsOK(stackS *stk, bool checkMap) {
  CHECK_OK(isStack(stackAddr(stk)) && stackInUse(stk));
  // Only the current page may hold a primRcvr.
  CHECK_OK_TEXT(stackAddr(stk) == currentStack || stk->primRcvr == 0, "stk->primRcvr == nonOop");
  return eachSuspendedFrame(stk, [&](q32, q32 pc, nMethod *nm) {
    // The map test is stricter than the one below: the pc's offset in the native code must also
    // translate to a virtual pc.
    if (checkMap) CHECK_OK_TEXT(mapNToVPC(nm->ms, int(pc - nmAddr(nm))) != 0, "mapNToVPC(nmVMethod(nm), pc - nm)");
    CHECK_OK(npcInNMethodMap(pc, nm));
    return true;
  });
}

template <class Check> static bool everyAllocated(Check check) {
  int n = 0;
  for (q32 p = allocatedStacks.next; p != listHead() && n <= NumStacks; p = stackAt(p)->next, ++n)
    if (!check(stackAt(p))) return false;
  return true;
}

bool allPCsOK(bool checkMap) {
  return everyAllocated([&](stackS *stk) { return stackPCsOK(stk, checkMap); });
}

bool stackBlocksOK(stackS *stk) {
  CHECK_OK(stackInUse(stk));
  return eachSuspendedFrame(stk, [](q32 fp, q32, nMethod *nm) {
    if (!nmHasStatus(nm, nmStatusBlock)) return true;
    oop r = frameReceiver(fp);
    // A block's frame has its closure as receiver, and the closure's first slot names the compiled
    // method the native code came from. The tag and size tests come first because the later ones
    // read the object.
    CHECK_OK_TEXT(oopIsObj(r) && objClassTag(r) == sysOop(blockClosureClassX) && objOopDataSlots(r) > 0 &&
                      objSlot(r, 0) == nm->ms,
                  "frameReceiver(fp) is a BlockClosure of nmVMethod(nm)");
    return true;
  });
}

bool allBlockActivationsOK() { return everyAllocated(stackBlocksOK); }

// ---- Hybrid frames ---------------------------------------------------------------

static bool couldBeObjAddress(oop o) { return (o & 3) == 0 && o != 0 && (objIsNew(o) || addressInAnyOt(o)); }

// A body pointer in new space, perm or old space, large space or a
// fixed-space segment.
static bool couldBeDataPtr(q32 p) {
  return (p >= newSpaceLowerBound && p <= newSpaceUpperBound) || p >= oldNewSpaceBoundary ||
         (p >= largeSpaceBaseSlot && p < largeSpaceUpperBound) || existsFixedSpaceSegmentFor(p);
}

static bool isContextClassWord(oop c) {
  return isHybridContextClassTag(c) || c == sysOop(methodContextClassX) || c == sysOop(blockContextClassX);
}

// The rules one hybrid frame [fp] keeps; [callerIsRoot] adds those of a
// page's bottom frame.
static bool hybridFrameOK(q32 fp, bool callerIsRoot) {
  oop ctx = frameContext(fp);
  vmDeepAssert(1, objOk(ctx));
  CHECK_OK(couldBeObjAddress(ctx));
  // Frame and context must point at each other: for a frame at 0x1000 the context's sender slot
  // holds 0x1001.
  CHECK_OK(isHybridContextClassTag(objClassTag(ctx)) && objSlot(ctx, ctxSender) - 1 == fp);
  CHECK_OK(couldBeDataPtr(objDataPtr(ctx)));
  oop a = objSlot(ctx, ctxStacka);
  CHECK_OK(a == nilOop() || (oopIsObj(a) && objClassTag(a) == sysOop(arrayClassX)));
  q32 nm = frameMethodSlot(fp) & ~q32(3);
  CHECK_OK(couldBeNMethodAddr(nm));
  CHECK_OK(objSlot(ctx, ctxMethod) == nmAt(nm)->ms);
  if (!callerIsRoot) return true;
  q32 page = stackPageOf(fp);
  // The bottom frame's context is also kept in the page's root area, beside the sender where the
  // chain goes on after this page; both words must agree with the frame.
  CHECK_OK(*pageWord(page, pageRootContextOffset) == ctx);
  oop s = *pageWord(page, pageRootSenderOffset);
  CHECK_OK(s == nilOop() || (couldBeObjAddress(s) && isContextClassWord(objClassTag(s))));
  return true;
}

bool stackHybridsOK(stackS *stk) {
  if (!stackInUse(stk)) return false;
  culprit = 0;
  for (q32 fp = stk->fp; !frameIsRoot(fp); fp = frameCaller(fp)) {
    // Consistency is tested first, so the detailed rules run only on a frame whose context passed
    // as a live hybrid.
    bool ok = CHECK_NOTE(frameIsConsistent(fp)) && (!frameIsHybrid(fp) || hybridFrameOK(fp, frameIsRoot(frameCaller(fp))));
    if (!ok) {
      culprit = fp;
      return false;
    }
  }
  return true;
}

bool allHybridsOK() { return everyAllocated(stackHybridsOK); }

bool stacksOK() {
  return everyAllocated([](stackS *stk) { return stackPCsOK(stk, false) && stackBlocksOK(stk) && stackHybridsOK(stk); });
}

// ---- References ---------------------------------------------------------------------

static void recordBogon(oop o, q32 location) {
  theBogon = o;
  bogonLocation = location;
}

void checkAnObjRef(q32 *location) {
  q32 at = q32(uintptr_t(location));
  if (at == locationToIgnore) return;
  oop o = *location;
  // Odd words are immediates and refer to nothing. A word with low bits 10 gets past this line and
  // fails the alignment test below.
  if (oopIsImm(o) && (o & 1)) return;
  vmDeepAssert(1, objOk(o));
  if (!CHECK_NOTE_TEXT((o & 3) == 0, "oopIsImm(o)")) return recordBogon(o, at);
  if (!CHECK_NOTE_TEXT(couldBeObjAddress(o), "probablyObj(o)")) return recordBogon(o, at);
  // An object with size field 0 needs no body, so its data pointer is not tested.
  if (!CHECK_NOTE_TEXT(objSizeField(o) == 0 || couldBeDataPtr(objDataPtr(o)),
                       "!objHasData(o) || couldBeDataPtr(objDataPtr(o,oop))"))
    recordBogon(o, at);
}

bool stackObjsOK() {
  locationToIgnore = 0;
  // The word above the current page's top may be a return pc instead of a reference, as topPc also
  // allows for; it is then left out of the enumeration.
  if (currentStack && couldBeNPC(*frameWord(stackAt(currentStack)->sp + 4, 0)))
    locationToIgnore = stackAt(currentStack)->sp + 4;
  theBogon = 0;
  stackEnumerateRefsForGC(checkAnObjRef);
  // primRcvr is tested here for each page. The lambda answers true even after a failure, so the
  // walk goes on, and a later failure replaces the one recorded.
  everyAllocated([](stackS *stk) {
    q32 at = q32(uintptr_t(&stk->primRcvr));
    if (stackAddr(stk) == currentStack) {
      if (stk->primRcvr != 0 && !CHECK_NOTE_TEXT(objOk(stk->primRcvr), "objOk(stk->primRcvr)")) recordBogon(stk->primRcvr, at);
    } else if (!CHECK_NOTE_TEXT(stk->primRcvr == 0, "stk->primRcvr == nonOop")) {
      recordBogon(stk->primRcvr, at);
    }
    return true;
  });
  return theBogon == 0;
}

// ---- The chain for printers ------------------------------------------------------------

static int stepToQuietly(oop s, q32 *nextFp, oop *nextCtx) {
  if (s == nilOop()) {
    *nextCtx = nilOop();
    return noSender;
  }
  if (shouldBeLiveHybrid(s)) {
    *nextFp = objSlot(s, ctxSender) - 1;
    return senderIsFrame;
  }
  *nextCtx = s;
  return senderIsContext;
}

int checkGetSender(q32 fp, oop ctx, q32 *nextFp, oop *nextCtx) {
  *nextFp = 0;
  *nextCtx = nonOop;
  // The start is either a frame or, when fp is 0, a context; ctx must be nonOop when a frame is
  // given.
  if (fp == 0) {
    if (!isContextShaped(ctx)) return noSender;
    return stepToQuietly(objSlot(ctx, ctxSender), nextFp, nextCtx);
  }
  vmAssert(ctx == nonOop);
  q32 caller = frameCaller(fp);
  // isFP checks the whole chain up to the root, so a printer stops at a damaged frame instead of
  // following it.
  if (!isFP(caller)) return noSender;
  if (!frameIsRoot(caller)) {
    *nextFp = caller;
    return senderIsFrame;
  }
  // The caller is the root, so this was the page's bottom frame and the chain continues at the
  // sender kept in the root area.
  int step = stepToQuietly(*pageWord(stackPageOf(fp), pageRootSenderOffset), nextFp, nextCtx);
  // From a frame, a nil sender is reported as nonOop; from a context, nil is left in nextCtx.
  if (step == noSender) *nextCtx = nonOop;
  return step;
}

// ---- The reference check of the stacks (a debugging aid) -------------------------------

void nulltest(oop op) {
  if constexpr (!aidsBuilt) return;
  if ((op & 1) != 0 || op == nonOop) return;  // immediates, and slots not yet filled
  // Low bits 10 mark neither an immediate nor an aligned object, and no object lies below new
  // space or inside the stack zone.
  bool bogus = (op & 3) == 2 || op < newSpaceLowerBound || inStack(op);
  if (bogus) assertFail("couldBeOop(op)", __FILE__, __LINE__);
}

// A bad slot goes straight to assertFail here, where stackObjsOK would record it and answer.
void checkStacks() { stackEnumerateOopsForGC(nulltest); }
