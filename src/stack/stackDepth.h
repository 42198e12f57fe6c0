// How deep the running process's stack is, in frames, and the bound that
// ends a runaway recursion long before its contexts fill old space.
//
// Each allocated page knows how many frames lie below its bottom frame (its
// base).  A page made by an overflow takes the depth of the frame below it;
// a page that resumes a heap context takes that context's depth, which is
// known when the context was the sender of a page that just returned, or
// when it topped a page that was emptied into contexts.  Any other resumed
// context counts from 0: the count errs only low.
#pragma once
#include "mman/mmTypes.h"

struct stackS;

// The bound in frames (ENGINE_STACK_DEPTH, read at start-up) and the
// registry slot of the semaphore signalled when the running process goes
// past it (-1 until the image registers one as "StackDepthSemaphore").
extern int stackDepthLimit;
extern oopInt stackDepthSemaphoreX;
constexpr int defaultStackDepthLimit = 1000000;

// Sizes the per-page table for a zone of [pages] pages.
void resetStackDepths(int pages);

// The depth of the frame [fp] (1 for a process's first frame).
q32 frameDepth(q32 fp);
// Sets the base of the fresh page [stk]: the depth of the frame its bottom
// frame returns to.
void setPageBase(stackS *stk, q32 base);
q32 pageBase(const stackS *stk);

// The page [stk] is about to return from its bottom frame into the heap
// context [sender], whose depth is the page's base.
void noteRootReturn(const stackS *stk, oop sender);
// The depth of the top frame of [stk] (0 when the page is empty).
q32 topDepth(const stackS *stk);
// The stable context [ctx], which topped a page just emptied, keeps its
// depth for when it is resumed.
void noteContextDepth(oop ctx, q32 depth);
// All pages are about to be emptied: depths noted earlier are dropped.
void forgetNotedDepths();
// The depth of the heap context [ctx] about to be resumed, as noted (0 when
// unknown); the note is used up.
q32 resumedContextDepth(oop ctx);

// After an overflow put the running process's top frames on a new page:
// the first time the depth passes the bound, the image is told through its
// semaphore, or, when it registered none, the process ends with a report.
// A stack twice as deep as the bound after the image was told ends the
// program with the error report's short line.
void checkStackDepth(const stackS *stk);
