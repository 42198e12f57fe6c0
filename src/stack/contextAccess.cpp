// The fields of contexts as the image sees them, whether stable or standing
// for a live frame; the sender-chain step and search; and the context
// primitives built on them.  A cut of a sender chain gives up the entries
// from C on it (stack/cEntries): the levels of messages, innermost first, and
// the threaded callbacks.
#include "ext/exError.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmTrusted.h"
#include "mman/mmTypes.h"
#include "stack/cEntries.h"
#include "stack/contexts.h"
#include "stack/fatal.h"
#include "stack/flavour.h"
#include "stack/frames.h"
#include "stack/primCall.h"
#include "stack/rtRoutines.h"
#include "stack/stackZone.h"
#include "stack/unwind.h"
#include "tran/nmCompact.h"
#include "tran/nmPrimTable.h"
#include "tran/nmQueries.h"
#include "tran/nmZone.h"
#include "tran/tMain.h"
#include "tran/tServices.h"

#include <cstdlib>
#include <string_view>

// ---- Liveness without side effects -------------------------------------------------

bool shouldBeLiveHybrid(oop ctx) {
  if (!oopIsObj(ctx) || !(objIsNew(ctx) || addressInAnyOt(ctx))) return false;
  oop body = scavengeInProgress && objIsForwarded(ctx) ? objForwardingPtr(ctx) : ctx;
  if (!isHybridContextClassTag(objClassTag(body))) return false;
  q32 senderWord = objSlot(body, ctxSender), pcWord = objSlot(body, ctxPc);
  if (!oopIsChar(senderWord) || !oopIsChar(pcWord)) return false;
  q32 f = senderWord - 1;
  if (!inStackZone(f) || (f & 3)) return false;
  stackS *stk = stackAt(stackPageOf(f));
  if (!(stk->sp <= stk->fp && stk->sp < f)) return false;
  if (!frameIsHybrid(f) || frameContext(f) != ctx || pcWord - 1 != frameCaller(f)) return false;
  if (!scavengeInProgress) {
    nMethod *nm = frameNMethod(f);
    vmAssert(frameReceiver(f) == objSlot(body, ctxReceiver));
    vmAssert(nmAddr(nm) >= minNZonePC && nmAddr(nm) < minNZoneRTPC && nm->ms == objSlot(body, ctxMethod));
  }
  return true;
}

// ---- Reading fields -------------------------------------------------------------------

// The count of arguments, temporaries and stack items of live frame [f].
static oop frameStackp(q32 f) {
  q32 n = frameNumArgs(f);
  oopInt words = oopInt(f - 12 - frameStackTop(f)) / 4;
  return oopFromInt(words + (n > 2 ? oopInt(n - 2) : 0));
}

static oop framePcField(q32 f) {
  q32 pc = frameContinuation(f);
  vmAssert((pc & 3) == 0 && pc >= nmAddr(frameNMethod(f)) + 16 && pc <= lastValidNPCOf(frameNMethod(f)));
  return stablePc(f, pc);
}

// Fields 0 and 3 of a live hybrid are copies of its frame's.
static void checkCopiedFields(oop ctx, q32 f) {
  vmAssert(objSlot(ctx, ctxMethod) == frameNMethod(f)->ms);
  vmAssert(objSlot(ctx, ctxReceiver) == frameReceiver(f));
}

oop CLoadContextInstVar(oop ctx, q32 byteIndex) {
  q32 index = byteIndex / 4;
  vmAssert(isContextShaped(ctx));
  if (!isLiveHybrid(ctx)) return objSlot(ctx, index);
  q32 f = liveFrameOf(ctx);
  switch (index) {
  case ctxSender: return senderOfFrame(f);
  case ctxPc: return framePcField(f);
  case ctxStackp: return frameStackp(f);
  case ctxStacka: {
    oop a = frameEnsureStack(f, frameStackTop(f));
    if (a == nonOop) reportAllocFailure("fetch hybrid stack", __FILE__, __LINE__);
    return a;
  }
  default:
    if (index == ctxMethod || index == ctxReceiver) checkCopiedFields(ctx, f);
    return objSlot(ctx, index);
  }
}

oop contextInstVarNoReify(oop ctx, q32 index) {
  if (!isLiveHybrid(ctx)) return objSlot(ctx, index);
  q32 f = liveFrameOf(ctx);
  switch (index) {
  case ctxSender: {
    q32 caller = frameCaller(f);
    if (frameIsRoot(caller)) return rootSender(stackPageOf(f));
    return frameIsHybrid(caller) ? frameContext(caller) : nonOop;
  }
  case ctxPc: return framePcField(f);
  case ctxStackp: return frameStackp(f);
  case ctxMethod:
  case ctxReceiver:
  case ctxStacka: return objSlot(ctx, index);
  default:
    reportErrorHere("access to invalid hybrid context inst var", 0x21400);
    abort();
  }
}

// ---- Writing fields ---------------------------------------------------------------------

// ---- What a program may store -------------------------------------------------------
// A context resumes at its pc with its stack as its method's code left them
// there, reading its temporaries and operand stack at fixed places in the
// frame.  So a store may not leave them apart: the pc may only go back to
// the method's start (1), the method change only there, the stack pointer
// shrink only there (a stack below the start's temporaries is filled with
// nil when the context resumes), and the receiver must be what the code
// takes it for.

// Whether [o]'s class word is a context's: a hybrid tag or a context class.
static bool hasContextClassWord(oop o) {
  oop tag = objClassTag(o);
  return isHybridContextClassTag(tag) || tag == sysOop(methodContextClassX) || tag == sysOop(blockContextClassX);
}

// isContextShaped with the cheap test of the class word first: most
// objects a store meets fail it or are contexts.
static bool contextShaped(oop o) {
  return oopIsObj(o) && hasContextClassWord(o) && isPointerObjectOf(o, contextSlots);
}

// Whether [m] looks like compiled code: its header (a SmallInteger or
// bytes) and its class or outer method, and neither a context nor a closure.
static bool isCodeShaped(oop m) {
  if (!isPointerObjectOf(m, 2)) return false;
  oop header = objSlot(m, 0);
  if (!oopIsInt(header) && !isByteObjectOf(header, 1)) return false;
  return !(hasContextClassWord(m) && objOopDataSlots(m) >= contextSlots) && objClass(m) != sysOop(blockClosureClassX);
}

// The field as the image sees it, making nothing.
static oop fieldNow(oop ctx, q32 index) {
  if (!objIsHybridContext(ctx)) return objSlot(ctx, index);
  oop v = contextInstVarNoReify(ctx, index);
  return v == nonOop ? nilOop() : v;
}

// Whether the context stands at its method's start (pc 1), or has no pc
// yet (a context a program made, before its first store of one).
static bool atStart(oop ctx) {
  oop pc = fieldNow(ctx, ctxPc);
  return pc == oopFromInt(1) || pc == nilOop();
}

// contextReceiverFits for a [method] that isCodeShaped passed.
static bool receiverFitsCode(bool block, oop method, oop r) {
  if (block)
    return oopIsObj(r) && objClass(r) == sysOop(blockClosureClassX) && objOopDataSlots(r) >= 1 && objSlot(r, 0) == method;
  q32 fields = classFixedFields(objSlot(method, 1));
  return fields == 0 || isPointerObjectOf(r, fields);
}

bool contextReceiverFits(bool block, oop method, oop r) {
  if (isCodeShaped(method)) return receiverFitsCode(block, method, r);
  return !block || (oopIsObj(r) && objClass(r) == sysOop(blockClosureClassX) && objOopDataSlots(r) >= 1);
}

static bool isBlockContext(oop ctx) {
  oop tag = objClassTag(ctx);
  return tag == hybridBlockContextTag || tag == sysOop(blockContextClassX);
}

// How many stack elements [ctx] can hold: its stacka's, or for a live
// hybrid the Array it gets when it becomes stable (its frame's size).
static q32 stackRoom(oop ctx) {
  if (q32 f = objIsHybridContext(ctx) && isLiveHybrid(ctx) ? liveFrameOf(ctx) : 0) return frameStackSlots(f);
  oop a = objSlot(ctx, ctxStacka);
  return oopIsObj(a) && objClass(a) == sysOop(arrayClassX) ? objOopDataSlots(a) : 0;
}

// The fields of the trusted table whose stores are checked are the slots
// checked here: a row that drifted from ContextSlot would name a field no
// check guards.
namespace {
struct SlotName {
  std::string_view field;
  int slot;
};
constexpr SlotName slotsCheckedHere[] = {{"method", ctxMethod},     {"pc", ctxPc},         {"sender", ctxSender},
                                         {"receiver", ctxReceiver}, {"stackp", ctxStackp}, {"stacka", ctxStacka}};
constexpr int slotCheckedHere(std::string_view className, std::string_view field) {
  for (const SlotName &s : slotsCheckedHere)
    if (className == "ContextPart" && s.field == field) return s.slot;
  return -1;
}
}  // namespace
#define TRUSTED_FIELD(kind, className, field, slot, rule)
#define TRUSTED_ELEMENTS(kind, className, rule)
#define CHECKED_FIELD(className, field, slot, guard)                                          \
  static_assert(std::string_view(#guard) != "atStore" || slotCheckedHere(#className, #field) == (slot), \
                #className "'s " #field " is not the slot contextStoreFault checks");
#include "mman/mmTrustedFields.def"
#undef TRUSTED_FIELD
#undef TRUSTED_ELEMENTS
#undef CHECKED_FIELD

const char *contextStoreFault(oop ctx, oop value, q32 index) {
  switch (index) {
  case ctxMethod:
    if (!isCodeShaped(value)) return "the method of a context must be a CompiledMethod";
    if (value == fieldNow(ctx, ctxMethod)) return nullptr;
    if (!atStart(ctx)) return "the method of a context may change only while its pc is 1, its method's start";
    if (!receiverFitsCode(isBlockContext(ctx), value, fieldNow(ctx, ctxReceiver)))
      return "the method of a context must be one its receiver can run";
    return nullptr;
  case ctxPc:
    if (!oopIsInt(value)) return "the pc of a context must be a SmallInteger";
    if (value != oopFromInt(1) && value != fieldNow(ctx, ctxPc))
      return "the pc of a context may only go back to 1, its method's start";
    return nullptr;
  case ctxSender:
    if (value == nilOop()) return nullptr;
    if (!isContextShaped(value)) return "the sender of a context must be a context or nil";
    // A loop would keep every walk up the chain going for ever.
    return onChain(value, ctx, ctx) == nonOop ? nullptr : "the sender of a context must not lead back to it";
  case ctxReceiver:
    return contextReceiverFits(isBlockContext(ctx), objSlot(ctx, ctxMethod), value)
               ? nullptr
               : "the receiver of a context must be one its method can run on";
  case ctxStackp: {
    oop now = fieldNow(ctx, ctxStackp);
    if (!oopIsInt(value) || oopIntVal(value) < 0) return "the stackp of a context must be a SmallInteger from 0";
    if (oopIsInt(now) && oopIntVal(value) < oopIntVal(now) && !atStart(ctx))
      return "the stackp of a context may shrink only while its pc is 1, its method's start";
    if (q32(oopIntVal(value)) > stackRoom(ctx)) return "the stackp of a context must not pass the end of its stacka";
    return nullptr;
  }
  case ctxStacka: {
    if (!oopIsObj(value) || objClass(value) != sysOop(arrayClassX)) return "the stacka of a context must be an Array";
    oop now = fieldNow(ctx, ctxStackp);
    if (oopIsInt(now) && oopIntVal(now) > oopInt(objOopDataSlots(value)))
      return "the stacka of a context must hold its stackp elements";
    return nullptr;
  }
  default: return nullptr;
  }
}

// The running activation's context, so that it can be made current again
// after frames have moved.
static oop runningContext() {
  stackS *stk = stackAt(currentStack);
  makeHead(stk);
  return contextOfFrame(stk->fp);
}

static void makeRunningAgain(oop running) {
  if (!isHybridContextClassTag(objClassTag(running)) || !isLiveHybrid(running)) {
    stableToHybrid(running);
    return;
  }
  makeHead(stackAt(stackPageOf(liveFrameOf(running))));
}

int stabilizeBesideRunning(oop ctx, int canFail) {
  if (!isLiveHybrid(ctx)) return stabilizeThisContext(ctx, canFail);
  oop running = runningContext();
  int done = stabilizeThisContext(ctx, canFail);
  makeRunningAgain(running);
  return done;
}

// Stores into a field of a live hybrid other than its sender and receiver:
// the context becomes stable, the running activation stays current.
static void storeIntoStabilized(oop ctx, oop value, q32 index) {
  oop running = runningContext();
  stabilizeThisContext(ctx, 0);
  objStoreSlot(ctx, index, value);
  makeRunningAgain(running);
}

oop storeContextInstVar(oop ctx, oop value, q32 index) {
  vmAssert(!oopIsImm(ctx) && !objIsImmutable(ctx) && index < objOopDataSlots(ctx));
  if (!isHybridContextClassTag(objClassTag(ctx)) || !isLiveHybrid(ctx)) {
    objStoreSlot(ctx, index, value);
    return value;
  }
  q32 f = liveFrameOf(ctx);
  if (index == ctxSender) {
    // The sender of a bottom frame lives in its page's root; stack pages are
    // roots for the collectors, so no store check.
    if (!frameIsRoot(frameCaller(f))) {
      relocateDownTo(f, false, true);
      f = liveFrameOf(ctx);
    }
    *pageWord(stackPageOf(f), pageRootSenderOffset) = value;
  } else if (index == ctxReceiver) {
    objStoreSlot(ctx, ctxReceiver, value);
    *frameWord(f, -12) = value;
  } else {
    storeIntoStabilized(ctx, value, index);
  }
  return value;
}

// A store the context cannot take goes the way of one into an immutable
// object: the program is told (attemptToAssign:withIndex:).
oop CrtStoreContextInstVar(oop ctx, oop value, q32 index) {
  if (oopIsImmutable(ctx) || (contextShaped(ctx) && contextStoreFault(ctx, value, index))) {
    CrtAttemptToAssign(ctx, value, index);
    return value;
  }
  return storeContextInstVar(ctx, value, index);
}

void replaceReferencesInHybridFrames(q32 fp, q32) {
  vmAssert(!frameIsRoot(fp));
  if (!frameIsHybrid(fp)) return;
  oop ctx = frameContext(fp);
  for (q32 i = objOopDataSlots(ctx); i-- > 0;) {
    if (CLoadContextInstVar(ctx, 4 * i) != sysOop(temp1RegisteredOopX)) continue;
    vmAssert(i == ctxReceiver);
    storeContextInstVar(ctx, sysOop(temp2RegisteredOopX), i);
  }
}

// ---- Sender chains -----------------------------------------------------------------------

// The step to context [s]: its frame when it is a live hybrid.
static int stepTo(oop s, q32 *nextFp, oop *nextCtx) {
  if (s == nilOop()) {
    *nextCtx = nilOop();
    return noSender;
  }
  if (isContextShaped(s) && isLiveHybrid(s)) {
    *nextFp = liveFrameOf(s);
    return senderIsFrame;
  }
  *nextCtx = s;
  return senderIsContext;
}

int sender(q32 fp, oop ctx, q32 *nextFp, oop *nextCtx) {
  *nextFp = 0;
  *nextCtx = nonOop;
  if (fp == 0) {
    // A chain through an object that is no context (only a corrupt image
    // makes one) ends there.
    if (!isContextShaped(ctx)) return noSender;
    return stepTo(objSlot(ctx, ctxSender), nextFp, nextCtx);
  }
  q32 caller = frameCaller(fp);
  if (!frameIsRoot(caller)) {
    *nextFp = caller;
    return senderIsFrame;
  }
  int step = stepTo(rootSender(stackPageOf(fp)), nextFp, nextCtx);
  if (step == noSender) *nextCtx = nonOop;
  return step;
}

// The frame of context [ctx] when it is a live hybrid, else 0.
static q32 frameOfContext(oop ctx) {
  return isContextShaped(ctx) && isLiveHybrid(ctx) ? liveFrameOf(ctx) : 0;
}

oop onChain(oop calleeCtx, oop senderOne, oop senderTwo) {
  auto found = [&](oop t) { return t == senderOne || t == senderTwo; };
  q32 fp = frameOfContext(calleeCtx);
  oop ctx = calleeCtx;
  for (;;) {
    if (fp == 0) {
      if (found(ctx)) return ctx;
    } else if (frameIsHybrid(fp) && found(frameContext(fp))) {
      return frameContext(fp);
    }
    if (sender(fp, ctx, &fp, &ctx) == noSender) return nonOop;
  }
}

// ---- Primitives --------------------------------------------------------------------------

namespace {

bool isContextOrNil(oop o) { return o == nilOop() || isContextShaped(o); }

// The class of a context: its class word or the class a hybrid tag names.
q32 namedFieldCount(oop ctx) { return classFixedFields(objClass(ctx)); }


// Whether the method's first slot marks it for unwinding or handling.
bool methodIsMarked(oop method) {
  if (!isPointerObject(method) || objOopDataSlots(method) < 1) return false;
  oop bytes = objSlot(method, 0);
  if (!oopIsObj(bytes) || objDataSize(bytes) < 1) return false;
  q8 mark = objBytePtr(bytes)[0];
  return (mark & 0x80) && (mark & 0x0C);
}

bool nMethodIsMarked(nMethod *nm) { return nmHasStatus(nm, nmStatusUnwind | nmStatusHandle); }

oop primContextNFromVPC(oop rcvr, oop vpc) {
  if (!isContextShaped(rcvr)) FAIL_PRIM(primErrBadReceiver, 1);
  if (!oopIsInt(vpc) || oopIntVal(vpc) < 1) FAIL_PRIM(primErrBadArgument, 1);
  q32 f = frameOfContext(rcvr);
  oopInt npc = mustMapVToNPC(rcvr, oopIntVal(vpc), f ? nmAddr(frameNMethod(f)) : 0);
  if (npc < 1) FAIL_PRIM(primErrGeneral, 1);
  return oopFromInt(-npc);
}

oop primContextVFromNPC(oop rcvr, oop negatedNpc) {
  if (!isContextShaped(rcvr)) FAIL_PRIM(primErrBadReceiver, 1);
  if (!oopIsInt(negatedNpc) || oopIntVal(negatedNpc) > -1) FAIL_PRIM(primErrBadArgument, 1);
  oop method = objSlot(rcvr, ctxMethod);
  int npc = int(-oopIntVal(negatedNpc));
  int vpc = mapNToVPC(method, npc);
  if (vpc == 0) {
    compactNMethods();
    vpc = mapNToVPC(method, npc);
  }
  if (vpc == 0) {
    if (!stabilizeMostStacks()) FAIL_PRIM(primErrNoMemory, 1);
    compactAllNMethods();
    vpc = mapNToVPC(method, npc);
  }
  if (vpc < 1) FAIL_PRIM(primErrGeneral, 1);
  return oopFromInt(vpc);
}

// Fails a local-slot primitive, first giving a live hybrid receiver its
// stack Array so that the fallback code can read it.
oop failLocal(oop rcvr, int entry, int numA) {
  if (q32 f = frameOfContext(rcvr)) frameEnsureStack(f, frameStackTop(f));
  FAIL_PRIM(entry, numA);
}

// The address of local slot [k] (0-based) of live frame [f], or 0 when it
// lies beyond the frame's stack; [inFrame] tells a slot the frame has room
// for from one beyond its size.
q32 frameLocalAddress(q32 f, q32 k, bool *inFrame) {
  q32 n = frameNumArgs(f);
  *inFrame = true;
  if (n > 2 && k < n - 2) return f + 4 * (n - 1 - k);
  if (n > 2) k -= n - 2;
  // Counted in slots rather than compared as addresses, which a large
  // index would wrap.
  q32 top = frameStackTop(f);
  q32 inUse = top <= f - 12 ? (f - 12 - top) / 4 : 0;
  if (k < inUse) return f - 16 - 4 * k;
  q32 size = nmGetXFrameSize(frameNMethod(f));
  q32 m = size > minContextStackSlots ? size : minContextStackSlots;
  *inFrame = k < m;
  return 0;
}

oop contextLocalAt(oop rcvr, oop index) {
  if (!isContextShaped(rcvr)) FAIL_PRIM(primErrBadReceiver, 1);
  if (!oopIsInt(index)) return failLocal(rcvr, primErrBadArgument, 1);
  if (oopIntVal(index) < 1) return failLocal(rcvr, primErrIndexOutOfBounds, 1);
  q32 k = q32(oopIntVal(index) - 1);
  if (!isHybridContextClassTag(objClassTag(rcvr))) {
    oop s = objSlot(rcvr, ctxStacka);
    if (!oopIsObj(s) || objClassTag(s) != sysOop(arrayClassX)) FAIL_PRIM(primErrBadReceiver, 1);
    if (k >= objOopDataSlots(s)) FAIL_PRIM(primErrIndexOutOfBounds, 1);
    return objSlot(s, k);
  }
  if (!isLiveHybrid(rcvr)) return nilOop();
  q32 f = liveFrameOf(rcvr);
  bool inFrame;
  if (q32 a = frameLocalAddress(f, k, &inFrame)) return *frameWord(a, 0);
  if (inFrame) return nilOop();
  return failLocal(rcvr, primErrIndexOutOfBounds, 1);
}

// Stores into slot [k] of a stable context's stack Array.  The Array is
// the context's: an immutable one, as an immutable context, keeps its
// elements.
oop storeStableLocal(oop rcvr, q32 k, oop value) {
  oop s = objSlot(rcvr, ctxStacka);
  if (!oopIsObj(s) || objClassTag(s) != sysOop(arrayClassX)) FAIL_PRIM(primErrBadReceiver, 2);
  if (k >= objOopDataSlots(s)) FAIL_PRIM(primErrIndexOutOfBounds, 2);
  if (objIsImmutable(s)) FAIL_PRIM_IMMUTABLE(s, 2);
  objStoreSlot(s, k, value);
  return value;
}

oop contextLocalAtPut(oop rcvr, oop index, oop value) {
  if (!isContextShaped(rcvr)) FAIL_PRIM(primErrBadReceiver, 2);
  if (!oopIsInt(index)) FAIL_PRIM(primErrBadArgument, 2);
  if (objIsImmutable(rcvr)) FAIL_PRIM_IMMUTABLE(rcvr, 2);
  q32 k = q32(oopIntVal(index) - 1);
  if (isHybridContextClassTag(objClassTag(rcvr)) && isLiveHybrid(rcvr)) {
    commitPrimitive(value);
    if (isLiveHybrid(rcvr)) {
      // The frame's words go to the stack Array; the running activation
      // then continues where it was.
      oop running = runningContext();
      stabilizeThisContext(rcvr, 0);
      oop s = objSlot(rcvr, ctxStacka);
      vmAssert(oopIsObj(s) && objClassTag(s) == sysOop(arrayClassX));
      if (k >= objOopDataSlots(s) || objIsImmutable(s)) {
        makeRunningAgain(running);
        if (objIsImmutable(s)) FAIL_PRIM_IMMUTABLE(s, 2);
        FAIL_PRIM(primErrIndexOutOfBounds, 2);
      }
      objStoreSlot(s, k, value);
      makeRunningAgain(running);
      return value;
    }
  }
  return storeStableLocal(rcvr, k, value);
}

// The body index of indexable slot [index] (1-based) after the named
// fields, or -1 when it lies outside the receiver.
oopInt indexableSlot(oop rcvr, oop index) {
  oopInt j = oopIntVal(index) + oopInt(namedFieldCount(rcvr));
  return oopIntVal(index) >= 1 && j <= oopInt(objOopDataSlots(rcvr)) ? j - 1 : -1;
}

// A hybrid context's frame holds only its named fields: its indexed ones
// lie in its body, past them, as a stable context's do.
oop contextAt(oop rcvr, oop index) {
  if (!isPointerObject(rcvr)) FAIL_PRIM(primErrBadReceiver, 1);
  if (!oopIsInt(index)) FAIL_PRIM(primErrBadArgument, 1);
  oopInt j = indexableSlot(rcvr, index);
  if (j < 0) FAIL_PRIM(primErrIndexOutOfBounds, 1);
  return objSlot(rcvr, q32(j));
}

oop contextAtPut(oop rcvr, oop index, oop value) {
  if (!isPointerObject(rcvr)) FAIL_PRIM(primErrBadReceiver, 2);
  if (!oopIsInt(index)) FAIL_PRIM(primErrBadArgument, 2);
  oopInt j = indexableSlot(rcvr, index);
  if (j < 0) FAIL_PRIM(primErrIndexOutOfBounds, 2);
  if (objIsImmutable(rcvr)) FAIL_PRIM_IMMUTABLE(rcvr, 2);
  // Installed in another class, the primitive stores as at:put: does.
  if (const char *refusal = trustedStoreRefusal(rcvr, q32(j), value)) FAIL_PRIM_TEXT(refusal, 2);
  objStoreSlot(rcvr, q32(j), value);
  return value;
}

oop contextSize(oop rcvr) {
  if (!isPointerObject(rcvr)) FAIL_PRIM(primErrInappropriate, 0);
  oopInt count = oopInt(objOopDataSlots(rcvr)) - oopInt(namedFieldCount(rcvr));
  if (count > 0) return oopFromInt(count);
  if (classIsIndexable(objClass(rcvr))) return oopFromInt(0);
  FAIL_PRIM(primErrInappropriate, 0);
}

// The body index of named field [index] (1-based), or -1.
oopInt namedSlot(oop rcvr, oop index) {
  q32 k = q32(oopIntVal(index) - 1);
  return k < namedFieldCount(rcvr) && k < objOopDataSlots(rcvr) ? oopInt(k) : -1;
}

oop contextInstVarAt(oop rcvr, oop index) {
  if (!isPointerObject(rcvr)) FAIL_PRIM(primErrBadReceiver, 1);
  if (!oopIsInt(index)) FAIL_PRIM(primErrBadArgument, 1);
  oopInt k = namedSlot(rcvr, index);
  if (k < 0) FAIL_PRIM(primErrIndexOutOfBounds, 1);
  if (objIsHybridContext(rcvr)) return CLoadContextInstVar(rcvr, q32(4 * k));
  return objSlot(rcvr, q32(k));
}

oop contextInstVarAtPut(oop rcvr, oop index, oop value) {
  if (!isPointerObject(rcvr)) FAIL_PRIM(primErrBadReceiver, 2);
  if (!oopIsInt(index)) FAIL_PRIM(primErrBadArgument, 2);
  oopInt k = namedSlot(rcvr, index);
  if (k < 0) FAIL_PRIM(primErrIndexOutOfBounds, 2);
  if (objIsImmutable(rcvr)) FAIL_PRIM_IMMUTABLE(rcvr, 2);
  if (isContextShaped(rcvr))
    if (const char *fault = contextStoreFault(rcvr, value, q32(k))) FAIL_PRIM_TEXT(fault, 2);
  // Installed in another class, the primitive stores as instVarAt:put: does.
  if (const char *refusal = trustedStoreRefusal(rcvr, q32(k), value)) FAIL_PRIM_TEXT(refusal, 2);
  commitPrimitive(value);
  return storeContextInstVar(rcvr, value, q32(k));
}

oop firstOnSenderChain(oop rcvr, oop contextOne, oop contextTwo) {
  oop first = onChain(rcvr, contextOne, contextTwo);
  if (first == nonOop) FAIL_PRIM(primErrNotFound, 2);
  return first;
}

oop hasSender(oop rcvr, oop aContext) { return onChain(rcvr, aContext, aContext) != nonOop ? trueOop() : falseOop(); }

oop findNextMarkedUpto(oop rcvr, oop aContext) {
  if (!isContextOrNil(aContext)) FAIL_PRIM(primErrBadArgument, 1);
  if (aContext != nilOop()) isLiveHybrid(aContext);
  q32 fp = frameOfContext(rcvr);
  oop ctx = rcvr;
  for (;;) {
    switch (sender(fp, ctx, &fp, &ctx)) {
    case senderIsFrame: {
      if (frameIsHybrid(fp) && frameContext(fp) == aContext) return nilOop();
      nMethod *nm = frameNMethod(fp);
      vmAssert(nMethodIsMarked(nm) == methodIsMarked(nm->ms));
      if (nMethodIsMarked(nm)) return contextOfFrame(fp);
      break;
    }
    case senderIsContext:
      if (ctx == aContext) return nilOop();
      if (methodIsMarked(objSlot(ctx, ctxMethod))) return ctx;
      break;
    default: return nilOop();
    }
  }
}

// Makes live frame [f] of [rcvr] its page's bottom frame, committing the
// primitive first so that its frame is not the page's top; answers the
// frame, read again after every move.
q32 makeBottomFrame(oop rcvr, q32 f) {
  if (currentStack && stackAt(currentStack)->fp == f) {
    commitPrimitive(rcvr);
    f = liveFrameOf(rcvr);
  }
  if (frameIsRoot(frameCaller(f))) return f;
  commitPrimitive(rcvr);
  f = liveFrameOf(rcvr);
  if (!frameIsRoot(frameCaller(f))) {
    promoteStack(stackAt(currentStack));
    relocateDownTo(f, false, true);
    f = liveFrameOf(rcvr);
  }
  return f;
}

oop primTerminateTo(oop rcvr, oop aContext) {
  if (!isContextOrNil(aContext)) FAIL_PRIM(primErrBadArgument, 1);
  if (!isContextShaped(rcvr)) FAIL_PRIM(primErrBadReceiver, 1);
  if (objIsImmutable(rcvr)) FAIL_PRIM(primErrImmutable, 1);
  // A context on the receiver's chain lies above it, so that only the
  // receiver itself would make a loop of the chain; any other goes by the
  // rule of every store of a sender.
  bool cut = aContext == nilOop() || (aContext != rcvr && onChain(rcvr, aContext, aContext) != nonOop);
  if (!cut)
    if (const char *fault = contextStoreFault(rcvr, aContext, ctxSender)) FAIL_PRIM_TEXT(fault, 1);
  oop start;
  if (q32 f = frameOfContext(rcvr)) {
    f = makeBottomFrame(rcvr, f);
    start = rootSender(stackPageOf(f));
  } else {
    start = objSlot(rcvr, ctxSender);
  }
  int level = -1;
  if (cut) {
    level = lowestEntryOnChain(CEntryKind::message, 0, start, aContext);  // a cut out of messages from C gives their levels up
    giveUpCallbacksOnChain(start, aContext);
    nilContexts(start, aContext);
  }
  storeContextInstVar(rcvr, aContext, ctxSender);
  if (level >= 0) abandonLevelsAnswering(level, rcvr);
  return rcvr;
}

}  // namespace

void initContextPrimitives() {
  addCPrimitive(524, primContextNFromVPC, 1);
  addCPrimitive(525, primContextVFromNPC, 1);
  addCPrimitive(527, contextLocalAt, 1);
  addCPrimitive(528, contextLocalAtPut, 2);
  addCPrimitive(800, contextAt, 1);
  addCPrimitive(801, contextAtPut, 2);
  addCPrimitive(802, contextSize, 0);
  addCPrimitive(803, contextInstVarAt, 1);
  addCPrimitive(804, contextInstVarAtPut, 2);
  addCPrimitive(806, firstOnSenderChain, 2);
  addCPrimitive(807, hasSender, 1);
  addCPrimitive(808, findNextMarkedUpto, 1);
  addCPrimitive(809, primTerminateTo, 1);
}
