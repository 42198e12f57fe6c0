// A failed primitive's fallback that only sends its argument on under
// another selector, answered by that selector's method's fast path.  The
// decision reads the failed method's bytecodes once per send site and
// probes the method cache for the methods, and holds while the site's
// call and the lookup generation stay what they were.
#include "stack/primFallback.h"

#include "stack/sends.h"
#include "tran/nmLookup.h"
#include "tran/nmPrimTable.h"
#include "tran/nmSend.h"
#include "tran/nmZone.h"
#include "tran/tLoop.h"
#include "tran/tMain.h"
#include "tran/tPrim.h"

#include <cstdint>

namespace {

// The selector of [method]'s fallback when its code after the primitive is
// exactly "load self, load the argument, send a one-argument literal,
// return" (after the error code is dropped); 0 otherwise.
oop loneSelfSendSelector(oop method) {
  vMethodInfo v;
  if (!unpackVMethod(method, &v) || v.numArgs != 1 || v.primIndex < 0 || v.flags.b.isBlockMth) return 0;
  const vByte *p = v.startVBytes + 3, *end = v.endVBytes;
  if (p < end && *p == opPrimReturnByte) ++p;
  if (p < end && *p == opPop) ++p;
  if (end - p != 4 || p[0] != opLoadSelf || p[1] != opLoadLocal || !inRow(p[2], opSend1) || p[3] != opReturn)
    return 0;
  int k = p[2] - opSend1;
  return k < v.numLits ? v.literals[k] : 0;
}

// The one-argument primitive function of the method native method [nm]
// runs, or 0; for a translated primitive, the function its code calls.
q32 primitiveFunctionOf(const nMethod *nm) {
  int index = getPrimitiveNumber(nm->ms);
  if (index <= 0) return 0;
  const primTableEntry *e = getPrimEntry(q32(index));
  if (e->numArgs != 1) return 0;
  if (e->ptype == primTypeC) return e->proc;
  if (e->ptype == primTypeTranslated) return reinterpret_cast<const tPrimDef *>(uintptr_t(e->proc))->cProc;
  return 0;
}

// The selector of the fallback of the method the bl that ends at [back]
// reaches for a receiver of class [cls], when that method's
// primitive is [fn] and its fallback a lone self send; 0 otherwise.
[[gnu::noinline]] oop fallbackSelector(q32 back, q32 fn, oop cls) {
  q32 callee = getSendCallee(back);
  if (!inZoneProper(callee)) return 0;
  nMethod *failed = nMethodForPC(callee);
  if (!failed || nmIsFree(failed) || nmHasStatus(failed, nmStatusPIC | nmStatusBlock)) return 0;
  if (primitiveFunctionOf(failed) != fn || cachedMethodFor(failed->selector, cls) != nmAddr(failed)) return 0;
  return loneSelfSendSelector(failed->ms);
}

// The fast path of the primitive of the method the cache holds for
// [selector] in [cls], or null.
[[gnu::noinline]] FastPrimFn1 sendFastPath(oop selector, oop cls) {
  q32 target = cachedMethodFor(selector, cls);
  if (isTranFailCode(target) || nmIsFree(nmAt(target)) || nmHasStatus(nmAt(target), nmStatusPIC)) return nullptr;
  q32 targetFn = primitiveFunctionOf(nmAt(target));
  return targetFn ? fastPrimitiveOf(targetFn) : nullptr;
}

// One decision per send site: the fallback's selector (0: none), and the
// fast path of its send, looked for again while the cache lacks the
// send's method (until the fallback's own send has run once).
struct FallbackHit {
  q32 back, call, fn;
  oop cls;
  ulonglong generation;
  oop selector;
  FastPrimFn1 fast;
};
constexpr int fallbackHits = 16;
FallbackHit hits[fallbackHits];

// The record of [h] made again or completed.
[[gnu::noinline]] FastPrimFn1 refresh(FallbackHit &h, q32 back, q32 call, q32 fn, oop cls) {
  if (h.back != back || h.call != call || h.fn != fn || h.cls != cls || h.generation != lookupGeneration)
    h = {back, call, fn, cls, lookupGeneration, fallbackSelector(back, fn, cls), nullptr};
  if (h.selector != 0 && h.fast == nullptr) h.fast = sendFastPath(h.selector, cls);
  return h.fast;
}

}  // namespace

FastPrimFn1 fallbackFastPath(q32 back, q32 fn, oop receiver) {
  if ((back & 3) != 0 || back - 4 < minNZonePC || back > maxNZonePC) return nullptr;
  q32 call = codeWord(back - 4);
  if ((call & 0xFC000003) != blOpcode) return nullptr;
  oop cls = lookupClassOf(receiver);
  FallbackHit &h = hits[(back >> 2) % fallbackHits];
  if (h.back == back && h.call == call && h.fn == fn && h.cls == cls && h.generation == lookupGeneration && h.fast)
    return h.fast;
  return refresh(h, back, call, fn, cls);
}
