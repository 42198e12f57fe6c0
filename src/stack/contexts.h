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

// Named field [byteOffset] / 4 of a context as the image sees it.
oop CLoadContextInstVar(oop context, q32 byteOffset);
// Instance variable [index] (0-based) of a context without reifying frames.
oop contextInstVarNoReify(oop obj, q32 index);
// Stores [value] into field [index] of a context; answers [value].
oop storeContextInstVar(oop context, oop value, q32 index);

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
// Makes every live activation of compiled method [methodoop] stable.
bool stabilizeContextsWithMethod(oop methodoop);
// The nMethod of [vmeth] translated afresh (space freed on failure), or a
// translation failure code below 5.
q32 mustAddNMethod(oop vmeth);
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
