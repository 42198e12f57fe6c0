// Enumeration primitives: instances of a class, owners of an object and all
// objects, one at a time (first, then next after the previous answer) or all
// at once in a new Array or WeakArray.  The walks are the searches' own;
// this file supplies the criteria and prepares the heap so that the walk sees
// what the image expects (frames turned into contexts, new space emptied or
// its relevant objects tenured).
#include "mman/mmEnumPrims.h"

#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldRt.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOopStack.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmScavenge.h"
#include "mman/mmSearch.h"
#include "plat/lnxArena.h"
#include "plat/unxTime.h"
#include "stack/contexts.h"
#include "stack/flavour.h"
#include "stack/primCall.h"
#include "stack/requests.h"
#include "stack/stackZone.h"
#include "tran/nmPrimTable.h"

#include <cstdint>

q32 allInstancesCallsPerMillisecond = 0;

// ---- Criteria -------------------------------------------------------------------

bool objIsInstanceOf(oop cls, oop obj) { return objClassTag(obj) == cls; }

bool objIsInstanceOfContextClass(oop cls, oop obj) {
  oop tag = objClassTag(obj);
  return tag == cls || (isHybridContextClassTag(tag) && sysOop(oopIntVal(tag)) == cls);
}

bool objIsInstanceOfAny(oop classes, oop obj) {
  oop cls = objClass(obj);
  const oop *s = objOopPtr(classes);
  for (q32 k = 0, n = objOopDataSlots(classes); k < n; k++)
    if (s[k] == cls) return true;
  return false;
}

bool objIsActive(oop, oop) { return true; }

// A hybrid context's slots are read as its live frame has them.
static bool hybridContextHolds(oop ctx, oop ooop) {
  for (q32 k = objOopDataSlots(ctx); k-- > 0;)
    if (contextInstVarNoReify(ctx, k) == ooop) return true;
  return false;
}

static bool wordsHold(const oop *s, q32 from, q32 to, oop ooop) {
  for (q32 k = from; k < to; k++)
    if (s[k] == ooop) return true;
  return false;
}

bool oopInObj(oop ooop, oop obj) {
  if (!objHasPtrs(obj)) return false;
  if (objIsHybridContext(obj)) return hybridContextHolds(obj, ooop);
  return wordsHold(objOopPtr(obj), 0, objOopDataSlots(obj), ooop);
}

bool strongOopInObj(oop ooop, oop obj) {
  if (!objHasPtrs(obj)) return false;
  if (objIsHybridContext(obj)) return hybridContextHolds(obj, ooop);
  q32 slots = objOopDataSlots(obj);
  if (objIsGCSpecial(obj)) {
    if (objIsEphemeronNotWeak(obj)) {
      vmAssert(objIsEphemeron(obj));
      return wordsHold(objOopPtr(obj), 1, slots, ooop);  // the key is not strong
    }
    // Only the named variables of a weak object are strong.
    q32 named = classFixedFields(objClassTag(obj));
    return wordsHold(objOopPtr(obj), 0, named < slots ? named : slots, ooop);
  }
  return wordsHold(objOopPtr(obj), 0, slots, ooop);
}

// ---- The engine's own objects -----------------------------------------------------

// The registry, the remembered tables, the finalization queue, the
// tombstone and the objects of the registry's private slots are the
// engine's bookkeeping: a store by a program into any of them breaks the
// collectors or the engine's tables, so no enumeration hands them out.
static bool isEngineBookkeeping(oop obj) {
  if (obj == sysOopRegistryOop) return true;
  if (obj == nilOop()) return false;  // what an image without one of them holds in its slot
  if (objIsPrivateSysOop(obj)) return true;
  if (!objHasPtrs(obj)) {
    if (obj == sysOop(rtOopX)) return true;
    // An old remembered table segment is a ByteArray of one ring segment.
    return oldRtOop != nonOop && objDataSize(obj) == sizeof(oopStackSeg) && objIsOopStackSeg(oldRtOop, obj);
  }
  return obj == sysOop(finalQueueOopX) || obj == sysOop(weakRefTombstoneOopX);
}

// [criterion], the engine's own objects left out.
template <searchCriterionFunc criterion> static bool programVisible(oop arg, oop obj) {
  return !isEngineBookkeeping(obj) && criterion(arg, obj);
}

// ---- Common steps ----------------------------------------------------------------

namespace {

bool isContextClass(oop cls) { return cls == sysOop(methodContextClassX) || cls == sysOop(blockContextClassX); }

// Classes whose instances only exist once frames are reified: the contexts,
// and the Arrays that hold their operand stacks.
bool needsReification(oop cls) { return isContextClass(cls) || cls == sysOop(arrayClassX); }

searchCriterionFunc instanceCriterionFor(oop cls) {
  return isContextClass(cls) ? programVisible<objIsInstanceOfContextClass> : programVisible<objIsInstanceOf>;
}

// Answers [result], serving pending requests first.
oop answer(oop result) {
  if (anyReq != anyAck) return commitPrimitiveAndHandleRequests(result);
  return result;
}

// The Boolean argument of the all-at-once primitives, or -1.
int booleanArg(oop b) {
  if (b == trueOop()) return 1;
  if (b == falseOop()) return 0;
  return -1;
}

// A container that collectAllSpecifiedObjects could not allocate comes back
// as the size it needed: anything that is no pointer object.
bool isContainer(oop result) { return result != nonOop && !oopIsImm(result) && objHasPtrs(result); }

// Frame layout: the context slot at fp - 4, the method word at fp - 8 (bit 0
// set while the frame has a hybrid context); a context's operand stack
// Array is its field 5.
constexpr q32 frameContextOffset = 4, frameMethodOffset = 8;
constexpr q32 contextStackaIndex = 5;

// The frame of the committed primitive keeps its context and stack Array,
// which both hold the receiver; turning them into byte objects hides them
// from an owner search, and the frame runs on without a context.
void hideCommittedActivation() {
  q32 fp = currentStackPageFp();
  if (fp == 0) return;
  q32 &methodWord = *hostPtrTo<q32>(fp - frameMethodOffset);
  oop ctx = *hostPtrTo<oop>(fp - frameContextOffset);
  if ((methodWord & 1) == 0 || !oopIsObj(ctx)) return;
  methodWord &= ~q32(1);
  oop stack = objOopDataSlots(ctx) > contextStackaIndex ? objSlot(ctx, contextStackaIndex) : nonOop;
  for (oop o : {ctx, stack}) {
    if (!oopIsObj(o) || o == nilOop()) continue;
    objClearMiscBits(o, hasPtrsBit);
    oteOf(o)->classOop = sysOop(byteArrayClassX);
  }
}

q32 liveEntriesInOldRt() { return oldRtOop != nonOop ? liveEntriesInOopStack(oldRtOop) : 0; }

// The scan speed of an instance collection that started at [startMicros].
void measureScanSpeed(ulonglong startMicros, q32 tested) {
  ulonglong now = pdMicrosecondClock();
  ulonglong elapsed = now > startMicros ? now - startMicros : 0;
  allInstancesCallsPerMillisecond = scanSpeed(tested, elapsed, allInstancesCallsPerMillisecond);
}

q32 permEntryCount() { return (permSpace.firstOtEntry - permSpace.firstFreeOtEntry) / 12; }

}  // namespace

q32 scanSpeed(q32 tested, ulonglong elapsedMicros, q32 previous) {
  // The low 32 bits, taken as signed: a clock that went back, or a run so
  // short or so long that they are 0 or negative, measures nothing.
  int32_t elapsed = int32_t(q32(elapsedMicros));
  if (elapsed <= 0) return previous;
  float perMs = float(tested) / float(elapsed) * 1000.0f;
  if (!(perMs < 4294967296.0f)) return 0xFFFFFFFFu;
  return q32(perMs);
}

// ---- One at a time -------------------------------------------------------------------

oop someInstance(oop cls) {
  commitPrimitive(cls);
  bool context = isContextClass(cls);
  if (needsReification(cls) && !reifyAllStacks()) FAIL_PRIM(primErrNoMemory, 0);
  searchCriterionFunc criterion = instanceCriterionFor(cls);
  scavengeTenuringInstancesOf(cls);
  cls = topOfStack(0);
  if (context) {
    vmAssert(isContextClass(cls));
    oop tag = cls == sysOop(methodContextClassX) ? hybridMethodContextTag : hybridBlockContextTag;
    scavengeTenuringInstancesOf(tag);
    cls = topOfStack(0);
  }
  oop found = searchObjectMemory(nonOop, cls, criterion);
  if (found == nonOop) FAIL_PRIM(primErrGeneral, 0);
  return answer(found);
}

oop nextInstance(oop rcvr) {
  if (oopIsImm(rcvr)) FAIL_PRIM(primErrInappropriate, 0);
  oop cls = objClass(rcvr);
  oop found = searchObjectMemory(rcvr, cls, instanceCriterionFor(cls));
  if (found == nonOop) FAIL_PRIM(primErrGeneral, 0);
  return answer(found);
}

oop firstOwner(oop rcvr) {
  commitPrimitive(rcvr);
  if (!reifyAllStacks()) FAIL_PRIM(primErrNoMemory, 0);
  scavengeTenuringOwnersOf(rcvr);
  rcvr = topOfStack(0);
  oop found = searchObjectMemory(nonOop, rcvr, programVisible<oopInObj>);
  if (found == nonOop) FAIL_PRIM(primErrGeneral, 0);
  return answer(found);
}

oop ownerAfter(oop rcvr, oop lastOwner) {
  if (oopIsImm(lastOwner)) FAIL_PRIM(primErrBadArgument, 1);
  oop found = searchObjectMemory(lastOwner, rcvr, programVisible<oopInObj>);
  if (found == nonOop) FAIL_PRIM(primErrGeneral, 1);
  return answer(found);
}

oop someObject(oop rcvr) {
  commitPrimitive(rcvr);
  if (!reifyAllStacks()) FAIL_PRIM(primErrNoMemory, 0);
  scavengeTenuringEveryone();
  oop found = searchObjectMemory(nonOop, nilOop(), programVisible<objIsActive>);
  if (found == nonOop) FAIL_PRIM(primErrGeneral, 0);
  return answer(found);
}

oop nextObject(oop rcvr) {
  if (oopIsImm(rcvr)) FAIL_PRIM(primErrInappropriate, 0);
  oop found = searchObjectMemory(rcvr, nilOop(), programVisible<objIsActive>);
  if (found == nonOop) FAIL_PRIM(primErrGeneral, 0);
  return found;  // pending requests wait for the next stack-limit check
}

// ---- All at once ---------------------------------------------------------------------

oop allInstancesWeakly(oop cls, oop weakContainer) {
  int weak = booleanArg(weakContainer);
  if (weak < 0) FAIL_PRIM(primErrBadArgument, 1);
  commitPrimitive(cls);
  if (needsReification(cls) && !reifyAllStacks()) FAIL_PRIM(primErrNoMemory, 1);
  flushEden();
  cls = topOfStack(0);
  searchCriterionFunc criterion = instanceCriterionFor(cls);
  bool timed = !objIsNew(cls);
  ulonglong start = timed ? pdMicrosecondClock() : 0;
  oop result = collectAllSpecifiedObjects(cls, criterion, weak, true);
  if (!isContainer(result)) FAIL_PRIM_WITH(primErrNoMemory, result, 1);
  if (timed) {
    q32 tested = otEntriesUsedInOldSpace();
    tested += objIsPerm(cls) ? permEntryCount() : liveEntriesInOldRt();
    measureScanSpeed(start, tested);
  }
  return answer(result);
}

oop allInstancesOfAnyWeakly(oop rcvr, oop classes, oop weakContainer) {
  int weak = booleanArg(weakContainer);
  if (weak < 0) FAIL_PRIM(primErrBadArgument, 2);
  if (oopIsImm(classes) || objClass(classes) != sysOop(arrayClassX)) FAIL_PRIM(primErrBadArgument, 2);
  commitPrimitive(rcvr);
  const oop *s = objOopPtr(classes);
  for (q32 k = 0, n = objOopDataSlots(classes); k < n; k++) {
    if (!needsReification(s[k])) continue;
    if (!reifyAllStacks()) FAIL_PRIM(primErrNoMemory, 2);
    break;
  }
  // Emptying eden may move the Array; the registry slot keeps track of it.
  if (!registerSysOop(classes, temp1RegisteredOopX)) FAIL_PRIM(primErrGeneral, 2);
  flushEden();
  rcvr = topOfStack(0);
  classes = sysOop(temp1RegisteredOopX);
  registerSysOop(nilOop(), temp1RegisteredOopX);
  ulonglong start = pdMicrosecondClock();
  oop result = collectAllSpecifiedObjects(classes, programVisible<objIsInstanceOfAny>, weak, false);
  if (!isContainer(result)) FAIL_PRIM_WITH(primErrNoMemory, result, 2);
  measureScanSpeed(start, otEntriesUsedInOldSpace() + permEntryCount());
  return answer(result);
}

static oop allOwnersBy(oop rcvr, oop weakContainer, searchCriterionFunc criterion) {
  int weak = booleanArg(weakContainer);
  if (weak < 0) FAIL_PRIM(primErrBadArgument, 1);
  commitPrimitive(rcvr);
  if (!reifyAllStacks()) FAIL_PRIM(primErrNoMemory, 1);
  hideCommittedActivation();
  flushEden();
  rcvr = topOfStack(0);
  oop result = collectAllSpecifiedObjects(rcvr, criterion, weak, true);
  if (!isContainer(result)) FAIL_PRIM_WITH(primErrNoMemory, result, 1);
  return answer(result);
}

oop allOwnersWeakly(oop rcvr, oop weakContainer) { return allOwnersBy(rcvr, weakContainer, programVisible<oopInObj>); }
oop allStrongOwnersWeakly(oop rcvr, oop weakContainer) {
  return allOwnersBy(rcvr, weakContainer, programVisible<strongOopInObj>);
}

oop allObjectsWeakly(oop rcvr, oop weakContainer) {
  int weak = booleanArg(weakContainer);
  if (weak < 0) FAIL_PRIM(primErrBadArgument, 1);
  commitPrimitive(rcvr);
  if (!reifyAllStacks()) FAIL_PRIM(primErrNoMemory, 1);
  flushEden();
  oop result = collectAllSpecifiedObjects(nilOop(), programVisible<objIsActive>, weak, false);
  if (!isContainer(result)) FAIL_PRIM_WITH(primErrNoMemory, result, 1);
  return answer(result);
}

void initEnumerationPrims() {
  addCPrimitive(77, someInstance, 0);
  addCPrimitive(78, nextInstance, 0);
  addCPrimitive(197, firstOwner, 0);
  addCPrimitive(198, ownerAfter, 1);
  addCPrimitive(530, someObject, 0);
  addCPrimitive(531, nextObject, 0);
  addCPrimitive(402, allInstancesWeakly, 1);
  addCPrimitive(403, allOwnersWeakly, 1);
  addCPrimitive(404, allObjectsWeakly, 1);
  addCPrimitive(408, allStrongOwnersWeakly, 1);
  addCPrimitive(440, allInstancesOfAnyWeakly, 2);
}
