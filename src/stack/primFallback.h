// What a failed one-argument primitive's method answers when its fallback
// code is only `^self S: arg`: the answer of S's method for the same
// receiver and argument.  Where that method's primitive has a fast path
// that answers at once, the calling block takes the answer there, without
// the failed method's frame and the send of S, which would end in the
// same answer.  The SmallInteger product, whose translated code calls its
// function on every failure, fails into such a widening send.
#pragma once
#include "mman/mmTypes.h"
#include "stack/primCall.h"

// The fast path that answers for the method whose primitive function
// [fn] failed for [receiver], that method having been called by the send
// whose return address is [back]; null for the whole road.  The method is the one the send's call reaches, when the
// call is a plain bl to a native method (no PIC) that the method cache
// also gives for the receiver's class, whose primitive is [fn] and whose
// code after it is a lone self send of its argument; the fast path is
// that of the primitive of the method the cache gives for that send.
// Decided without translating or allocating, from a record per send site
// kept while the lookup generation and the site's call stay the same.
FastPrimFn1 fallbackFastPath(q32 back, q32 fn, oop receiver);
