// Stable contexts: turning frames into heap contexts (a whole page, the top
// frame, one context), moving frames between pages, and building frames for
// stable contexts again when they resume.
#include "stack/contexts.h"

#include "ext/exError.h"
#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "stack/dumps.h"
#include "stack/fatal.h"
#include "stack/flavour.h"
#include "stack/frames.h"
#include "stack/glue.h"
#include "stack/sends.h"
#include "stack/stackDepth.h"
#include "stack/stackZone.h"
#include "tran/nmCompact.h"
#include "tran/nmLookup.h"
#include "tran/nmQueries.h"
#include "tran/nmZone.h"
#include "tran/tMain.h"
#include "tran/tServices.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

oop contextOnTop = 0;

HOST_PRIVATE int (*stabilizeThisContextSeam)(oop ctx) = nullptr;

// ---- Shapes and liveness ----------------------------------------------------------

static oop realContextClass(oop tag) {
  return sysOop(tag == hybridBlockContextTag ? blockContextClassX : methodContextClassX);
}

static bool isContextClass(oop cls) { return cls == sysOop(methodContextClassX) || cls == sysOop(blockContextClassX); }

bool isContextShaped(oop o) {
  if (!oopIsObj(o) || !objHasPtrs(o) || objOopDataSlots(o) < contextSlots) return false;
  oop tag = objClassTag(o);
  return isHybridContextClassTag(tag) || isContextClass(tag);
}

// Why stable context [o] cannot be resumed as it is, naming the field;
// nullptr when it can be (its method aside, which only translation tells,
// and its receiver, which every store into it checks: contextStoreFault).
static const char *stableContextFault(oop o) {
  static char text[160];
  oop pc = objSlot(o, ctxPc), sp = objSlot(o, ctxStackp), a = objSlot(o, ctxStacka), sender = objSlot(o, ctxSender);
  if (!oopIsInt(pc)) return "its pc is no SmallInteger";
  if (!oopIsInt(sp) || oopIntVal(sp) < 0) return "its stackp is no SmallInteger from 0";
  bool noStack = a == nilOop() && sp == oopFromInt(0);
  if (!noStack && (!oopIsObj(a) || objClassTag(a) != sysOop(arrayClassX))) return "its stacka is no Array";
  if (!noStack && objOopDataSlots(a) < q32(oopIntVal(sp))) {
    snprintf(text, sizeof text, "its stackp is %d but its stacka holds %u", int(oopIntVal(sp)), objOopDataSlots(a));
    return text;
  }
  if (sender != nilOop() && !isContextShaped(sender)) return "its sender is no context";
  return nullptr;
}

bool isResumableStableContext(oop o) {
  return isContextShaped(o) && !isHybridContextClassTag(objClassTag(o)) && !stableContextFault(o);
}

static void makeDead(oop ctx) {
  objStoreSlot(ctx, ctxSender, nilOop());
  objSetSlotNoCheck(ctx, ctxPc, oopFromInt(-oopInt(nMethodCannotResumeEntry)));
  objStoreClass(ctx, realContextClass(objClassTag(ctx)));
}

q32 liveFrameOf(oop ctx) {
  q32 f = objSlot(ctx, ctxSender) - 1;
  if (q32(oopInt(f - stackZone) >> stackPageShift) >= q32(NumStacks) || (f & 3)) return 0;
  stackS *stk = stackAt(stackPageOf(f));
  if (!stackInUse(stk) || stk->sp >= f) return 0;
  if (!frameIsHybrid(f) || frameContext(f) != ctx || objSlot(ctx, ctxPc) - 1 != frameCaller(f)) return 0;
  return f;
}

bool isLiveHybrid(oop ctx) {
  if (!isHybridContextClassTag(objClassTag(ctx))) return false;
  if (liveFrameOf(ctx)) return true;
  makeDead(ctx);
  return false;
}

// ---- Frames -------------------------------------------------------------------------

oop rootSender(q32 page) { return *pageWord(page, pageRootSenderOffset); }

oop contextOfFrame(q32 fp) { return frameIsHybrid(fp) ? frameContext(fp) : frameMakeHybrid(fp, false); }

oop senderOfFrame(q32 fp) {
  q32 caller = frameCaller(fp);
  return frameIsRoot(caller) ? rootSender(stackPageOf(fp)) : contextOfFrame(caller);
}

oop stablePc(q32 fp, q32 pc) { return oopFromInt(oopInt(nmAddr(frameNMethod(fp))) - oopInt(pc)); }

// Gives a hybrid context its sender, stable pc and real class.
static void makeStable(oop ctx, oop sender, oop pc) {
  objStoreSlot(ctx, ctxSender, sender);
  objSetSlotNoCheck(ctx, ctxPc, pc);
  objStoreClass(ctx, realContextClass(objClassTag(ctx)));
}

// The page's stack pointer once every frame above [fr] is gone, with the
// return pc into [fr] (from the frame [above]) as its top word.
static void cutPageAbove(stackS *stk, q32 fr, q32 above) {
  q32 ret = frameReturnPC(above);
  stk->sp = frameCallerSP(above) - 4;
  *frameWord(stk->sp, 0) = ret;
  stk->fp = fr;
}

// frameAbove for [fr], a frame of page [stk] below its top frame: the top
// frame itself, the usual case when a message from C returns, without the
// walk down the page.
static q32 frameAboveFromTop(stackS *stk, q32 fr) {
  q32 top = stk->fp;
  return inStackZone(top) && frameCaller(top) == fr ? top : frameAbove(fr);
}
bool isFirstCurrent(stackS *stk) {
  return currentStack == stackAddr(stk) && allocatedStacks.next == stackAddr(stk);
}

void makeHead(stackS *stk) {
  if (isFirstCurrent(stk)) return;
  if (currentStack == stackAddr(stk)) setCurrentStack(0);  // current but not first
  stackAtHead(stk);
}

// ---- Stabilizing -------------------------------------------------------------------

bool stackStabilize(stackS *stk) {
  if (!stackIsEmpty(stk) && !stackReify(stk)) return false;
  q32 cont = stk->sp, depth = topDepth(stk);
  oop top = stackIsEmpty(stk) ? nonOop : frameContext(stk->fp);
  for (q32 fp = stk->fp; !frameIsRoot(fp); fp = frameCaller(fp)) {
    makeStable(frameContext(fp), senderOfFrame(fp), stablePc(fp, *frameWord(cont, 0)));
    cont = fp + 4;
  }
  if (top != nonOop) noteContextDepth(top, depth);
  stk->primRcvr = 0;
  stackDeAlloc(stk);
  return true;
}

oop stabilizeTopFrame(stackS *stk, bool nilTheSender) {
  q32 fr = stk->fp;
  vmAssert(!frameIsRoot(fr));
  oop ctx = contextOfFrame(fr);
  q32 ret = frameReturnPC(fr);
  if (frameEnsureStack(fr, stk->sp + 4) == nonOop) reportAllocFailure("stable frame", __FILE__, __LINE__);
  if (nilTheSender) makeStable(ctx, nilOop(), oopFromInt(-oopInt(nMethodCannotResumeEntry)));
  else makeStable(ctx, senderOfFrame(fr), stablePc(fr, *frameWord(stk->sp, 0)));
  q32 caller = frameCaller(fr);
  stk->sp = frameCallerSP(fr) - 4;
  *frameWord(stk->sp, 0) = ret;
  stk->fp = caller;
  if (frameIsRoot(caller)) {
    stk->primRcvr = 0;
    stackDeAlloc(stk);
  }
  return ctx;
}

bool relocateDownTo(q32 oldbase, bool canFail, bool keepCurrent) {
  stackS *old = stackAt(stackPageOf(oldbase));
  vmAssert(!frameIsRoot(oldbase) && !frameIsRoot(frameCaller(oldbase)));
  q32 prevCurrent = currentStack;
  q32 n = frameNumArgs(oldbase), caller = frameCaller(oldbase);
  promoteStack(old);
  q32 below = frameDepth(caller);
  stackS *stk = stackAlloc(canFail);
  if (!stk) return false;
  setPageBase(stk, below);
  q32 page = stackAddr(stk);
  vmAssert(!keepCurrent || old->primRcvr == 0);
  if (!keepCurrent && old->primRcvr != 0) {
    stk->primNumArgs = old->primNumArgs;
    stk->primRcvr = old->primRcvr;
    stk->primRegArg[0] = old->primRegArg[0];
    stk->primRegArg[1] = old->primRegArg[1];
    stk->primFailAddr = old->primFailAddr;
    stk->primError = old->primError;
    old->primRcvr = 0;
  }
  *pageWord(page, pageRootSenderOffset) = contextOfFrame(caller);
  if (n > 2) {
    stk->sp += 4;  // pop rootReturnPC, push the receiver and arguments 1 .. n-2, push it again
    for (q32 i = n; i >= 2; --i) {
      stk->sp -= 4;
      *frameWord(stk->sp, 0) = *frameWord(oldbase, oopInt(4 * i));
    }
    stk->sp -= 4;
    *frameWord(stk->sp, 0) = rootReturnPC;
  }
  q32 newBase = stk->sp - 4;
  q32 d = newBase - oldbase;
  q32 oldSp = old->sp;
  stk->sp = oldSp + d;
  stk->fp = old->fp + d;
  for (q32 a = oldSp; a <= oldbase; a += 4) *frameWord(a + d, 0) = *frameWord(a, 0);
  for (q32 f = stk->fp; f != newBase; f = frameCaller(f)) {
    *frameWord(f, 0) += d;
    if (frameIsHybrid(f)) {
      objSetSlotNoCheck(frameContext(f), ctxPc, frameCaller(f) + 1);
      objSetSlotNoCheck(frameContext(f), ctxSender, f + 1);
    }
  }
  q32 root = page + pageRootFpOffset;
  *frameWord(newBase, 0) = root;
  if (frameIsHybrid(newBase)) {
    oop ctx = frameContext(newBase);
    objSetSlotNoCheck(ctx, ctxPc, root + 1);
    objSetSlotNoCheck(ctx, ctxSender, newBase + 1);
    *pageWord(page, pageRootContextOffset) = ctx;
    if (frameEnsureStack(newBase, newBase - 12 - 4 * (n < 2 ? n : 2)) == nonOop)
      reportAllocFailure("relocating frame", __FILE__, __LINE__);
  }
  cutPageAbove(old, caller, oldbase);
  if (keepCurrent && prevCurrent != stackAddr(old) && prevCurrent != 0) makeHead(stackAt(prevCurrent));
  return true;
}

int stabilizeThisContext(oop ctx, int canFail) {
  if (stabilizeThisContextSeam && stabilizeThisContextSeam(ctx) == 0 && canFail) return 0;
  if (!isLiveHybrid(ctx)) return 1;  // stable already, or dead and made stable
  q32 fr = liveFrameOf(ctx);
  stackS *stk = stackAt(stackPageOf(fr));
  vmAssert(!(currentStack == stackAddr(stk) && stk->fp == fr));
  if (stk->fp != fr) {
    if (!relocateDownTo(frameAbove(fr), canFail != 0, false)) return 0;
  }
  stabilizeTopFrame(stk, false);
  return 1;
}

bool stabilizeContextsWithMethod(oop methodoop) {
  for (bool again = true; again;) {
    again = false;
    for (q32 p = allocatedStacks.next; !again && p != q32(uintptr_t(&allocatedStacks)); p = stackAt(p)->next) {
      stackS *stk = stackAt(p);
      q32 sp = stk->sp + 4;
      for (q32 fp = stk->fp; !frameIsRoot(fp); sp = frameCallerSP(fp), fp = frameCaller(fp)) {
        if (frameNMethod(fp)->ms != methodoop) continue;
        if (!frameIsHybrid(fp) && frameMakeHybrid(fp, true) == nonOop) return false;
        if (frameEnsureStack(fp, sp) == nonOop) return false;
        if (!stabilizeThisContext(frameContext(fp), 1)) return false;
        again = true;
        break;
      }
    }
  }
  return true;
}

// ---- Native code for resumption -----------------------------------------------------------

static bool isNMethodAnswer(q32 answer) { return answer > 4; }

q32 addNMethodMakingRoom(oop vmeth) {
  q32 nm = addNMethod(vmeth, 0);
  if (isNMethodAnswer(nm) || nm == 3) return nm;
  compactNMethods();
  nm = addNMethod(vmeth, 0);
  if (isNMethodAnswer(nm) || nm == 3) return nm;
  stabilizeMostStacks();
  compactAllNMethods();
  return addNMethod(vmeth, 0);
}

q32 mustAddNMethod(oop vmeth) {
  q32 nm = addNMethodMakingRoom(vmeth);
  if (nm == tranAllocationFailed) endForZoneTooSmall(vmeth);
  return nm;
}

// ---- Code run alone ---------------------------------------------------------------
// Code whose native code fits the zone, but not beside the code of the
// activation that runs it (a long method's last cut run calling the first
// of another), runs from a context of its own once every activation is a
// context and the zone compacted: each activation's code is translated
// again when it resumes, so a program needs the zone to hold its largest
// piece of code, not that piece and the code below it.

// A new instance of context class [cls], its fields nil; nonOop without room.
static oop newContextOf(oop cls) {
  return classType(cls) == variableSizeClass ? allocVSObj(cls, 0) : allocFSObj(cls);
}

// A stable context that runs [method] ([v] its facts) from its start on
// [receiver] (for a block method its closure) with its arguments [args],
// below it [sender]: the activation before its first bytecode, as
// BlockClosure>>asContext makes one.  nonOop without room for it.
static oop contextToStart(oop method, const vMethodInfo &v, oop receiver, const oop *args, oop sender) {
  q32 locals = q32(v.numArgs) + v.numTemps;
  oop a = allocVSObj(sysOop(arrayClassX), locals + 16);
  oop ctx = a == nonOop ? nonOop : newContextOf(sysOop(v.flags.b.isBlockMth ? blockContextClassX : methodContextClassX));
  if (ctx == nonOop) return nonOop;
  for (q32 i = 0; i < q32(v.numArgs); ++i) objStoreSlot(a, i, args[i]);
  objStoreSlot(ctx, ctxMethod, method);
  objSetSlotNoCheck(ctx, ctxPc, oopFromInt(1));
  objStoreSlot(ctx, ctxSender, sender);
  objStoreSlot(ctx, ctxReceiver, receiver);
  objSetSlotNoCheck(ctx, ctxStackp, oopFromInt(oopInt(locals)));
  objStoreSlot(ctx, ctxStacka, a);
  return ctx;
}

void runAloneFromContext(oop method, oop receiver, const oop *args, q32 n) {
  vMethodInfo v;
  // A primitive runs before the method's first bytecode, where a context
  // cannot stand: such a method keeps the refusal.
  if (!unpackVMethod(method, &v) || v.primIndex >= 0 || q32(v.numArgs) != n) endForZoneTooSmall(method);
  stackS *stk = stackAt(currentStack);
  oop ctx = contextToStart(method, v, receiver, args, contextOfFrame(stk->fp));
  if (ctx == nonOop) reportAllocFailure("a context to run code alone", __FILE__, __LINE__);
  registerSysOop(ctx, temp1RegisteredOopX);
  bool stable = stabilizeAllStacks();
  ctx = sysOop(temp1RegisteredOopX);
  registerSysOop(nilOop(), temp1RegisteredOopX);
  if (!stable) reportAllocFailure("the contexts of every stack page", __FILE__, __LINE__);
  compactAllNMethods();
  if (!resumeContext(ctx)) abort();  // a context made here is one
  backToNcode();
}

// The native pc that bytecode pcs 1, 4 and 5 map to without translating:
// the first bytecode of a method without a primitive; the restart point,
// the return point and the first bytecode after the primitive of one with
// a primitive.  0 for any other pc.
static q32 directNPC(q32 nm, oopInt vpc) {
  if (!nmHasStatus(nmAt(nm), nmStatusHasPrim)) return vpc == 1 ? nPCofFirstNonPrimitiveVPC(nm) : 0;
  switch (vpc) {
  case 1: return mapPrimitiveRestart(nm);
  case 4: return mapPrimitiveReturn(nm);
  case 5: return nPCofFirstNonPrimitiveVPC(nm);
  default: return 0;
  }
}

oopInt mustMapVToNPC(oop ctxt, oopInt vpc, q32 nmHint) {
  oop method = objSlot(ctxt, ctxMethod);
  q32 nm = nmHint ? nmHint : vToNMethod(method, 0);
  if (isNMethodAnswer(nm)) {
    q32 direct = directNPC(nm, vpc);
    if (direct >= nm + 16) return oopInt(direct - nm);
  }
  oopInt npc = mapVToNPC(method, vpc);
  if (npc != 0) return npc;
  compactNMethods();
  npc = mapVToNPC(method, vpc);
  if (npc != 0) return npc;
  stabilizeMostStacks();
  compactAllNMethods();
  return mapVToNPC(method, vpc);
}

// [method] as a report names it: Foo>>bar ([nm]'s selector), a method of
// Foo (without one), or by its class when it belongs to none (a String).
static const char *methodName(oop method, const nMethod *nm) {
  static char text[200];
  oop holder = isPointerObjectOf(method, 2) ? objSlot(method, 1) : nilOop();
  const char *name = className(holder);
  if (!(name[0] & 0x80)) {
    return describedByClass(method, text, sizeof text);
  } else if (nm && nm->selector) {
    snprintf(text, sizeof text, "%c%.90s>>%.90s", name[0] & 0x7f, name + 1, selectorName(nm->selector));
  } else {
    snprintf(text, sizeof text, "a method of %c%.90s", name[0] & 0x7f, name + 1);
  }
  return text;
}

// A report of a context that a program left unfit to resume: [what] (the
// system's own sentence), then why; an error, or with [fatal] the end.
static void reportUnfitContext(const char *what, const char *why, bool fatal) {
  char text[600];
  snprintf(text, sizeof text, "%s\n%s", what, why);
  doReportError(text, errBlameUser | (fatal ? errFatal : errError), nullptr, 0);
}

// The nMethod to run [ctx]'s method in; reports fatally when there is none.
static nMethod *nMethodToRun(oop ctx) {
  oop method = objSlot(ctx, ctxMethod);
  q32 nm = vToNMethod(method, 0);
  if (!isNMethodAnswer(nm)) nm = mustAddNMethod(method);
  if (isNMethodAnswer(nm)) return nmAt(nm);
  char why[200];
  snprintf(why, sizeof why, "the method of the context to resume is %s", methodName(method, nullptr));
  reportUnfitContext(nm == 3 ? "Unable to translate method for execution. Invalid method."
                             : "Unable to translate method for execution. No room in code cache.",
                     why, true);
  abort();
}

static void push(stackS *stk, q32 w) {
  stk->sp -= 4;
  *frameWord(stk->sp, 0) = w;
}

// Reports a pc that has no native pc: a bytecode pc ([answer] the mapping's
// code), or a native offset (v < 0) that is no place its code stops at.
// The context goes on at its cannot-resume entry.
static void reportUnmappable(oop ctx, oop cls, oopInt v, oopInt answer, const nMethod *nm) {
  char what[256], why[256];
  oop method = objSlot(ctx, ctxMethod);
  if (!isContextClass(cls))
    snprintf(what, sizeof what, "Attempt to hybridize (e.g. execute) a non-context object.");
  else if (v < 0)
    snprintf(what, sizeof what, "Context with unmappable native pc=%d (in Vmethod 0x%x)", int(v), method);
  else if (v == 0 || v > 10000)
    snprintf(what, sizeof what, "Context with unreasonable VPC=%d (for Vmethod 0x%x)\n%s", int(v), method,
             "...detected during hybridization");
  else
    snprintf(what, sizeof what, "Unmappable VPC=%d (in Vmethod 0x%x), return code %d\n%s", int(v), method,
             int(answer), "...detected during hybridization");
  snprintf(why, sizeof why, "the pc of a context of %s is %d, where its method's code never stands",
           methodName(method, nm), int(v));
  reportUnfitContext(what, why, false);
}

// Where the frame of a context whose sender is [sender] goes: above the
// sender's frame when it tops a page with room for [size] words more, else
// on a fresh page (whose root is answered through [f]).
static stackS *pageForFrame(oop ctx, oop sender, q32 size, q32 *f) {
  if (oopIsObj(sender) && isHybridContextClassTag(objClassTag(sender)) && isLiveHybrid(sender)) {
    q32 sf = liveFrameOf(sender);
    stackS *stk = stackAt(stackPageOf(sf));
    if (stk->fp == sf && (stk->sp - stk->realLimit) / 4 > size + 12) {
      makeHead(stk);
      *f = sf;
      return stk;
    }
  }
  bool liveSender = oopIsObj(sender) && isHybridContextClassTag(objClassTag(sender)) && isLiveHybrid(sender);
  q32 below = liveSender ? frameDepth(liveFrameOf(sender)) : resumedContextDepth(ctx);
  stackS *stk = stackAlloc(false);
  if (!liveSender && below > 0) below--;
  setPageBase(stk, below);
  q32 page = stackAddr(stk);
  *f = page + pageRootFpOffset;
  *pageWord(page, pageRootSenderOffset) = sender;
  *pageWord(page, pageRootContextOffset) = ctx;
  return stk;
}

// Nils every slot of a resumed context's stack Array, those above its
// stack pointer too (nil needs no store check).
static void forgetStackArray(oop a) {
  if (!oopIsObj(a) || !objHasPtrs(a)) return;
  oop nil = nilOop();
  for (q32 i = 0, n = objOopDataSlots(a); i < n; ++i) objSetSlotNoCheck(a, i, nil);
}

// The native offset of a bytecode pc, when the context's method has no
// native code yet and the pc is none that its native code gives directly
// (1, 4 and 5): the pc maps by translating the method, and mapped before
// the method is translated to run, the two translations need not fit the
// zone side by side.  0 otherwise.
static oopInt mapBeforeTranslating(oop ctx) {
  oop v = objSlot(ctx, ctxPc);
  if (!oopIsInt(v) || oopIntVal(v) <= 5 || isNMethodAnswer(vToNMethod(objSlot(ctx, ctxMethod), 0))) return 0;
  return mustMapVToNPC(ctx, oopIntVal(v), 0);
}

// What a resumption reads of the native method it resumes last: the last
// pc its code holds and its primitive's return and restart points (0
// without a primitive), each found by a walk back over its pc map.  Kept
// while no native method is freed or moved (each bumps the lookup
// generation): processes switch among the same few methods, and a message
// from C resumes the same call-out's frame on every callback.
struct ResumePoints {
  q32 nm, lastValid, ret, restart;
  ulonglong generation;
};
static ResumePoints lastPoints;

static const ResumePoints &resumePointsOf(const nMethod *nm) {
  q32 at = nmAddr(nm);
  if (lastPoints.nm == at && lastPoints.generation == lookupGeneration) return lastPoints;
  bool prim = nmHasStatus(nm, nmStatusHasPrim);
  lastPoints = {at, lastValidNPCOf(nm), prim ? mapPrimitiveReturn(at) : 0, prim ? mapPrimitiveRestart(at) : 0,
                lookupGeneration};
  return lastPoints;
}

stackS *stableToHybrid(oop ctx) {
  vmDeepAssert(1, isResumableStableContext(ctx));
  oop cls = objClassTag(ctx);
  oopInt mapped = mapBeforeTranslating(ctx);
  nMethod *nm = nMethodToRun(ctx);
  q32 size = nmGetXFrameSize(nm), n = nmGetXNumArgs(nm);
  q32 f;
  stackS *stk = pageForFrame(ctx, objSlot(ctx, ctxSender), size, &f);
  q32 reserved = 0;
  if (n > 2) {
    q32 cont = *frameWord(stk->sp, 0);
    stk->sp += 4;
    stk->sp -= 4 * (n - 1);
    reserved = stk->sp;
    push(stk, cont);
  }
  push(stk, f);
  q32 fp = stk->sp;
  stk->fp = fp;
  push(stk, ctx);
  push(stk, nmAddr(nm) | 1);
  push(stk, objSlot(ctx, ctxReceiver));
  oop v = objSlot(ctx, ctxPc);
  objStoreClass(ctx, nmHasStatus(nm, nmStatusBlock) ? hybridBlockContextTag : hybridMethodContextTag);
  objSetSlotNoCheck(ctx, ctxPc, f + 1);
  objSetSlotNoCheck(ctx, ctxSender, fp + 1);
  oop a = objSlot(ctx, ctxStacka);
  q32 count = q32(oopIntVal(objSlot(ctx, ctxStackp)));
  oopInt pc = oopIntVal(v);
  if (count > (size > minContextStackSlots ? size : minContextStackSlots)) {
    char why[160];
    snprintf(why, sizeof why, "its stackp is %u, more than the frame of %s holds", count,
             methodName(objSlot(ctx, ctxMethod), nm));
    reportUnfitContext("Attempt to resume a malformed context.", why, false);
    count = 0;
    pc = -oopInt(nMethodCannotResumeEntry);
  }
  q32 i = 0;
  if (n > 2) {
    // From the highest reserved word down: the receiver, then arguments 1 .. n-2.
    *frameWord(reserved + 4 * (n - 2), 0) = objSlot(ctx, ctxReceiver);
    for (; i < n - 2; ++i) *frameWord(reserved + 4 * (n - 3 - i), 0) = i < count ? objSlot(a, i) : nilOop();
  }
  for (; i < count; ++i) push(stk, objSlot(a, i));
  // The code reads its temporaries where the frame keeps them: those a
  // program left out of the stack are nil, as at the method's start.
  for (q32 locals = n + nmGetXNumTemps(nm); i < locals; ++i) push(stk, nilOop());
  bool frozen = objIsImmutable(ctx) || (oopIsObj(a) && objIsImmutable(a));
  // The frame holds the stack now; the Array, kept for the next
  // stabilization, must not keep alive what the method lets go of.
  if (!frozen) forgetStackArray(a);
  oop realClass = isHybridContextClassTag(cls) ? realContextClass(cls) : cls;
  if (size == 0 || frozen) {
    push(stk, nmAddr(nm) + nMethodCannotResumeEntry);
  } else if (pc < 0) {
    // A native pc is the engine's own (a program may set none but 1): it
    // is only checked to lie in the code, as the image may hold anything.
    q32 to = nmAddr(nm) + q32(-pc);
    bool inCode = (to & 3) == 0 && to >= nmAddr(nm) + 16 && to <= resumePointsOf(nm).lastValid;
    if (-pc != oopInt(nMethodCannotResumeEntry) && !inCode) {
      reportUnmappable(ctx, realClass, pc, 0, nm);
      to = nmAddr(nm) + nMethodCannotResumeEntry;
    }
    push(stk, to);
  } else {
    push(stk, nmAddr(nm) + nMethodCannotResumeEntry);
    oopInt offset = mapped != 0 ? mapped : mustMapVToNPC(ctx, pc, nmAddr(nm));
    // 0: the translation that maps the pc found no room beside the code.
    if (offset == 0) endForZoneTooSmall(objSlot(ctx, ctxMethod));
    if (offset < 1) {
      reportUnmappable(ctx, realClass, pc, offset, nm);
      offset = nMethodCannotResumeEntry;
    }
    *frameWord(stk->sp, 0) = (frameMethodSlot(fp) & ~q32(3)) + q32(offset);
  }
  return stk;
}

// A context whose pc, stack or sender is unusable (only an image or a
// become: can make one) is reported and continues at its method's
// cannot-resume entry with an empty stack; an object that is no context at
// all is refused.  [shaped]: isContextShaped(ctx), which the caller tested.
static bool makeResumable(oop ctx, bool shaped) {
  if (!shaped || isHybridContextClassTag(objClassTag(ctx))) {
    char why[120];
    snprintf(why, sizeof why, "it is %s", className(ctx));
    reportUnfitContext("Attempt to hybridize (e.g. execute) a non-context object.", why, false);
    return false;
  }
  const char *fault = stableContextFault(ctx);
  if (!fault) return true;
  reportUnfitContext("Attempt to resume a malformed context.", fault, false);
  objSetSlotNoCheck(ctx, ctxPc, oopFromInt(-oopInt(nMethodCannotResumeEntry)));
  objSetSlotNoCheck(ctx, ctxStackp, oopFromInt(0));
  oop a = objSlot(ctx, ctxStacka);
  if (!oopIsObj(a) || objClassTag(a) != sysOop(arrayClassX)) objStoreSlot(ctx, ctxStacka, nilOop());
  oop sender = objSlot(ctx, ctxSender);
  if (sender != nilOop() && !isContextShaped(sender)) objStoreSlot(ctx, ctxSender, nilOop());
  return isResumableStableContext(ctx);
}

// A frame that continues at its primitive's return or restart point gets
// the primitive's failure address, from which a commit finds them.
static void notePrimitiveContinuation(stackS *stk) {
  const nMethod *nm = frameNMethod(stk->fp);
  if (!nmHasStatus(nm, nmStatusHasPrim)) return;
  const ResumePoints &points = resumePointsOf(nm);
  q32 cont = *frameWord(stk->sp, 0);
  if (cont == points.ret || cont == points.restart) stk->primFailAddr = points.ret - nMethodPrimitiveJumpSize;
}

bool resumeContext(oop ctx) {
  stackS *stk;
  bool shaped = isContextShaped(ctx), hybrid = shaped && isHybridContextClassTag(objClassTag(ctx));
  q32 fr = hybrid ? liveFrameOf(ctx) : 0;
  if (hybrid && !fr) makeDead(ctx);  // as isLiveHybrid would, finding its frame gone
  if (fr) {
    stk = stackAt(stackPageOf(fr));
    if (stk->fp != fr) cutPageAbove(stk, fr, frameAboveFromTop(stk, fr));
  } else {
    if (!makeResumable(ctx, shaped)) return false;
    stk = stableToHybrid(ctx);
  }
  makeHead(stk);
  stk->primRcvr = 0;
  notePrimitiveContinuation(stk);
  return true;
}

oop suspendTopContext() {
  stackS *stk = stackAt(currentStack);
  vmAssert(currentStack != 0 && !frameIsRoot(stk->fp));
  return contextOfFrame(stk->fp);
}

void CrootReturn() {
  stackS *stk = stackAt(currentStack);
  q32 page = stackAddr(stk);
  oop sender = rootSender(page);
  if (sender != nilOop()) {
    noteRootReturn(stk, sender);
    stk->primRcvr = 0;
    stackDeAlloc(stk);
    resumeContext(sender);
    return;
  }
  contextOnTop = *pageWord(page, pageRootContextOffset);
  stk->primRcvr = 0;
  stackDeAlloc(stk);
  if (isLiveHybrid(contextOnTop)) {
    reportErrorHere("rootReturn encountered a valid hybrid context", 0x62400);
    abort();
  }
  push(stableToHybrid(contextOnTop), cantReturnPC);
}


