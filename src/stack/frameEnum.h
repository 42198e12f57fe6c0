// The walks over every allocated stack page that the collectors and the
// code compactor make.  A page's reference words are grouped in regions,
// one per frame plus the root:
//   top frame      from the page's sp + 4 (the continuation word excluded)
//                  up to its receiver slot, fp - 12;
//   other frames   from the callee's fp + 8 (the words the frame pushed for
//                  its callee, then its own stack) up to its receiver slot;
//   root           from the bottom frame's fp + 8 up to the root sender word.
// Besides its region every frame holds its nMethod's compiled method and
// selector, and while hybrid its context slot.  Pages are visited most
// recently used first, frames from the top down.  Every page's sp word must
// be a continuation pc and no allocated page may be empty.
#pragma once
#include "mman/mmTypes.h"

// Forwards every new-space object the frames refer to (the scavenger's
// stack roots): region words, nMethod compiled methods and hybrid contexts.
// [copy] is the scavenger's: it copies a new-space object and leaves its
// entry forwarded.
void scavengeStacks(void (*copy)(oop));

// [fun] on every non-immediate region word, every frame's compiled method,
// every non-zero non-immediate selector and every hybrid frame's context.
void stackEnumerateOopsForGC(void (*fun)(oop));
// [fun] with the address of every region word (immediates included), of
// every nMethod's method and non-zero selector field and of every hybrid
// frame's context slot; [fun] may rewrite the slot.
void stackEnumerateRefsForGC(void (*fun)(q32 *slot));
// [fun](frame, address of its continuation word) for every non-root frame,
// first for the pseudo frame of a primitive running uncommitted on the
// current page (only its method slot, fp - 8, is meaningful; its
// continuation word is the page's primFailAddr).
void enumerateFramesAndReturns(void (*fun)(q32 fp, q32 *pc));
