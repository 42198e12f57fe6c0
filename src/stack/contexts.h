// Contexts as the object memory and the scheduler see them, and the
// conversions between frames and stable contexts.
//
// A stable context is an ordinary heap context (class MethodContext or
// BlockContext) independent of any frame: its sender is a context or nil,
// its arguments, temporaries and operand stack are in its stack Array and
// its pc is a SmallInteger: >= 0 a bytecode pc (1-based), < 0 the negated
// byte offset of its native pc from its nMethod's header.  A hybrid context
// stands for a live frame (frames.h).
#pragma once
#include "mman/mmTypes.h"

struct stackS;

// The context that is to receive the cannot-return message.
extern oop contextOnTop;

// ---- Fields of possibly hybrid contexts (every reader goes through these) ----

// Named field [byteOffset] / 4 of a context as the image sees it; for a live
// hybrid the sender, pc, stackp and stacka are read from its frame, which
// may make the caller's context or the stack Array.
oop CLoadContextInstVar(oop context, q32 byteOffset);
// Field [index] (0-based) without making anything: 0 for the sender of a
// live hybrid whose caller frame has no context yet.
oop contextInstVarNoReify(oop obj, q32 index);
// Stores [value] into field [index] of a context with the store check,
// keeping a live hybrid's frame consistent (a new sender moves the frame to
// the bottom of a page; other fields but the receiver make it stable);
// answers [value].
oop storeContextInstVar(oop context, oop value, q32 index);
// Why field [index] of context [ctx] may not take [value] from a program,
// nullptr when it may: compiled code as method, a SmallInteger pc that is
// the one it has or 1 (the method's start), a method changed only at the
// start, a context or nil as sender, a receiver the method runs on (a
// BlockClosure of the method for a block's context), a stack pointer from
// 0 that shrinks only at the start, and an Array as stack, each within the
// other (contextReceiverFits).
const char *contextStoreFault(oop ctx, oop value, q32 index);
// Whether [r] may be the receiver of a context of [method] ([block]: a
// block's): a BlockClosure of that method for a block's context; for a
// method's, an object with the named fields of the method's class, which
// its code reads and writes in place (anything, when the class has none or
// the method is no method at all, which cannot run).
bool contextReceiverFits(bool block, oop method, oop r);
// The side-effect-free liveness test, for checks (also during a scavenge).
bool shouldBeLiveHybrid(oop ctx);
// One step up a sender chain from frame [fp] (or, with [fp] 0, from stable
// context [ctx]): senderIsContext with the context in [nextCtx],
// senderIsFrame with the frame in [nextFp], or noSender.
enum SenderStep : int { senderIsContext = 1, senderIsFrame = 2, noSender = 3 };
int sender(q32 fp, oop ctx, q32 *nextFp, oop *nextCtx);
// The first of [senderOne] and [senderTwo] met on the chain that starts at
// [calleeCtx] itself, or 0.
oop onChain(oop calleeCtx, oop senderOne, oop senderTwo);
// The per-frame step of one-way become: in a hybrid frame's context, fields
// equal to registry slot temp1RegisteredOopX become temp2RegisteredOopX.
void replaceReferencesInHybridFrames(q32 fp, q32 returnPcSlot);

// ---- Shared by the conversions and the field access ----

// The frame of a live hybrid context, else 0; changes nothing.
q32 liveFrameOf(oop ctx);
// The page's root sender word.
oop rootSender(q32 page);
// Frame [fp]'s context, made hybrid when it has none.
oop contextOfFrame(q32 fp);
// The sender of frame [fp]'s context: its caller's context (made when
// missing), or the page's root sender for a bottom frame.
oop senderOfFrame(q32 fp);
// The stable pc (a negated native offset) of frame [fp] continuing at [pc].
oop stablePc(q32 fp, q32 pc);
// Makes [stk] the current page and the most recently used one, unless it
// is both already.
bool isFirstCurrent(stackS *stk);
void makeHead(stackS *stk);

// Whether [o] is a pointer object of at least the six context slots whose
// class word is a context class or a hybrid tag.
bool isContextShaped(oop o);
// Whether [o] can be resumed as a stable context without reading out of
// bounds: context-shaped with a real class, a SmallInteger pc, a stack
// Array holding at least stackp (a SmallInteger >= 0) elements (or nil
// with stackp 0), and a sender that is nil or context-shaped.
bool isResumableStableContext(oop o);
// True when [ctx] is a hybrid context whose frame is alive.  A hybrid whose
// frame is gone becomes a dead stable context (sender nil, the
// cannot-resume pc) and answers false, as does a stable context.
bool isLiveHybrid(oop ctx);

// Turns every frame of the allocated page into a stable context and
// releases the page; false (page kept) when memory runs out.
bool stackStabilize(stackS *stk);
// Moves frame [oldbase] and every frame above it to a new page; false only
// when no page can be had and [canFail].  With [keepCurrent] the page that
// was current stays current.
bool relocateDownTo(q32 oldbase, bool canFail, bool keepCurrent);
// Makes the top frame of [stk] a stable context, pops it and answers it.
oop stabilizeTopFrame(stackS *stk, bool nilTheSender);
// Makes hybrid context [ctx] stable; nonzero on success, 0 when memory runs
// out and [canFail] is nonzero.
int stabilizeThisContext(oop ctx, int canFail);
// The same while a primitive runs: the running activation stays current
// whatever pages the stabilization moves.
int stabilizeBesideRunning(oop ctx, int canFail);
// Asked first by every stabilizeThisContext when set: a test's stand-in for
// running out of memory, answering 0 to make a call that may fail fail.
// Null in the engine.
extern int (*stabilizeThisContextSeam)(oop ctx);
// Makes every live activation of compiled method [methodoop] stable.
bool stabilizeContextsWithMethod(oop methodoop);
// The nMethod of [vmeth] translated afresh, or a translation failure code
// below 5: without room, the zone is compacted, then the other pages'
// activations are made contexts and all of it compacted, before the last try.
q32 addNMethodMakingRoom(oop vmeth);
// The same, where a method whose native code the zone has no room for even
// then ends the program (endForZoneTooSmall).
q32 mustAddNMethod(oop vmeth);
// Runs [method] on [receiver] with its [n] arguments [args] from a context
// of its own, every activation below it a context and the zone compacted:
// the last way to run code whose native code fits the zone only without
// that of the activations running.  The current page's top frame stands
// at the return pc of the send (its receiver and pushed arguments taken
// off), and resumes when the method returns, its code translated again.  A
// method with a primitive, or of another argument count, ends the program
// as one too large for the zone.  Never returns.
[[noreturn]] void runAloneFromContext(oop method, oop receiver, const oop *args, q32 n);
// The native offset for bytecode pc [vpc] of the context's method; below 1
// when it cannot be mapped.
oopInt mustMapVToNPC(oop ctxt, oopInt vpc, q32 nmHint);
// Builds the frame of a stable context and answers its page (current).
stackS *stableToHybrid(oop ctx);
// Makes [ctx] the running activation: the current page's top frame is its
// frame and the page's top word its continuation.  False (nothing changed)
// when [ctx] is no context at all.
bool resumeContext(oop ctx);
// The hybrid context of the current page's top frame (made when missing).
oop suspendTopContext();
// The run-time side of a page's bottom frame returning.
void CrootReturn();

void initContextPrimitives();
