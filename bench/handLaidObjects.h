// Objects laid out by hand for benchmarks that need a few objects and no
// heap: an object-table entry followed by its body, at [*next], which
// moves past them.  No space knows of them; the caller keeps them alive.
#pragma once
#include "mman/mmObj.h"

inline oop handLaidObject(q32 *next, oop cls, q32 bytes, bool ptrs, oop fill) {
  q32 at = *next;
  q32 data = at + 12;
  *next = data + ((bytes + 3) & ~3u);
  otEntry *e = hostPtrTo<otEntry>(at);
  e->ptr = data;
  e->classOop = cls;
  e->misc = makeFlagWord(ptrs, sizeFieldFor(bytes));
  for (q32 *w = hostPtrTo<q32>(data); w < hostPtrTo<q32>(*next); ++w) *w = fill;
  return at;
}
