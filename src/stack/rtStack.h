// The current page's Smalltalk stack as the run-time routines see it: the
// word at its sp is the continuation of its top frame (see stack/glue.h).
#pragma once
#include "mman/mmTypes.h"
#include "plat/lnxArena.h"
#include "stack/stackZone.h"

inline q32 &stackWord(q32 address) { return *hostPtrTo<q32>(address); }
inline stackS *page() { return stackAt(currentStack); }
inline void pushWord(q32 w) {
  page()->sp -= 4;
  stackWord(page()->sp) = w;
}
inline q32 popWord() {
  q32 w = stackWord(page()->sp);
  page()->sp += 4;
  return w;
}
inline q32 topWord() { return stackWord(page()->sp); }
