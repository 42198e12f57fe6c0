// The incremental mark-sweep collector of old space: a cycle of bounded
// steps (primitive 324) that marks old space while the program runs, nils
// the weak references to objects found dead and sweeps.  Marking is
// tri-colour over oop stacks: the store check greys what the program
// stores into a black object, the scavenger marks what it tenures from
// marked objects, and the end of marking tenures all of new space and
// rescans the frames.  New objects are left to the scavenger and perm
// objects are traced only through the old remembered table.
#include "mman/mmIncGC.h"

#include "ext/exError.h"
#include "mman/mmEnumPrims.h"
#include "mman/mmFinal.h"
#include "mman/mmFinalPrims.h"
#include "mman/mmIncMark.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldRt.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOopStack.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmScavenge.h"
#include "mman/mmSearch.h"
#include "mman/mmSweep.h"
#include "mman/mmTrusted.h"
#include "plat/unxGui.h"
#include "stack/flavour.h"
#include "stack/frameEnum.h"
#include "stack/primCall.h"
#include "stack/requests.h"
#include "tran/nmCompact.h"
#include "tran/nmPrimTable.h"

#include <algorithm>
#include <cmath>

bool finishedIncMarkingOldRt = false;

q32 numIncGCs;

bool incNilWeakPtrs() {
  oop tombstone = sysOop(weakRefTombstoneOopX);
  q32 count = 0, nilBytes = 0;
  while (incWeakList != nonOop && !oopStackIsEmpty(incWeakList)) {
    oop w = popOopStack(&incWeakList);
    if (!objIsWeak(w)) continue;
    q32 from = firstWeakSlot(w), n = objOopDataSlots(w);
    count += 1;
    nilBytes += 4 * (n - from);
    bool queued = false;
    for (q32 i = from; i < n; i++) {
      oop v = objSlot(w, i);
      if (!oopIsObj(v) || objIsNew(v) || objIsMarked(v)) continue;
      objSetSlotNoCheck(w, i, tombstone);
      if (!queued) addToFinalQueue(w);
      queued = true;
    }
  }
  if (incWeakList != nonOop) releaseOopStack(&incWeakList);
  signalFinalizationSemaphoreIfRequired();
  incGCWeakNilCount += count;
  incGCWeakNilBytes += nilBytes;
  return true;
}

// ---- The cycle -----------------------------------------------------------------

void resetIncMarkCounts() {
  incGCMarkCount = incGCMarkBytes = incGCWeakCount = incGCWeakBytes = 0;
  incGCWeakNilCount = incGCWeakNilBytes = 0;
}

namespace {
void releaseIncStacks() {
  for (oop *s : {&incMarkStack, &incWeakList, &incEphemeronStack})
    if (*s != nonOop) releaseOopStack(s);
}

[[noreturn]] void incGCFatal(const char *message) {
  reportErrorHere(message, 0x60400);
  abort();
}

}  // namespace

bool initiateIncMark() {
  incMarkOverflow = false;
  resetIncMarkCounts();
  for (oop *s : {&incMarkStack, &incWeakList, &incEphemeronStack}) {
    *s = createOopStack();
    if (*s == nonOop) {
      releaseIncStacks();
      return false;
    }
  }
  delayingEphemerons = true;
  finishedIncMarkingOldRt = false;
  currentIncGCState = incMarking;
  prepareOldRtForIncMark();
  for (oop *s : {&incMarkStack, &incWeakList, &incEphemeronStack}) objSetMarked(*s);
  incMarkObjFunc(sysOopRegistryOop);
  incMarkObjFunc(objClassTag(incMarkStack));
  return true;
}

void incMark(bool isInterruptable, oopUInt objs, oopUInt bytes, bool *finished, bool *aborted) {
  *finished = *aborted = false;
  oopUInt done = 0;
  if (!finishedIncMarkingOldRt) {
    done = !isInterruptable && bytes > 0x1FFFFFFE
               ? incMarkOldRtEntriesNBL(objs, &finishedIncMarkingOldRt, aborted)
               : incMarkOldRtEntries(isInterruptable, objs, bytes, &finishedIncMarkingOldRt, aborted);
    if (incMarkOverflow) {
      *aborted = true;
      return;
    }
    if (!finishedIncMarkingOldRt) return;
    oop queue = sysOop(finalQueueOopX);
    if (oopIsObj(queue) && objIsPerm(queue)) recordIncWeak(queue);
  }
  auto budget = [&] { return objs == maxOopUInt ? maxOopUInt : objs - std::min(done, objs); };
  done += incMarkLoop(isInterruptable, budget(), bytes, finished, aborted);
  if (!*finished) return;
  *finished = false;
  if (!isInterruptable && objs != maxOopUInt && done >= objs / 3) return;
  if (!flushNewSpace()) {
    *aborted = true;
    return;
  }
  stackEnumerateOopsForGC(incMarkObjFunc);
  done += incMarkLoop(isInterruptable, budget(), bytes, finished, aborted);
  if (!*finished) return;
  delayingEphemerons = false;
  incMarkLoop(false, maxOopUInt, maxOopUInt, finished, aborted);
  if (*aborted) {
    *finished = false;
    return;
  }
  releaseOopStack(&incMarkStack);
  releaseOopStack(&incEphemeronStack);
  // Native code whose method, selector or inline-cache class died goes now,
  // before the sweep frees those objects under it.
  unlinkAndFreeUnmarkedNMethods(markNMethodsWithMarkedObjs());
  trustedKindsForget();  // the sweep frees the oops of dead classes
  vmDeepAssert(1, checkMark());
  compactRt();
  saveOtBaseAfterIncMark();
}

bool undoIncMark(bool isInterruptable, oopUInt objs, oopUInt bytes) {
  if (currentIncGCState != incUnmarking) {
    if (currentIncGCState != incMarking) incGCFatal("undoIncMark: incremental GC in wrong state");
    releaseIncStacks();
    prepareToUnmarkOldSpace();
    finishedIncMarkingOldRt = true;
    currentIncGCState = incUnmarking;
  }
  if (!incUnmarkOldSpace(isInterruptable, objs, bytes)) return false;
  currentIncGCState = incResting;
  return true;
}

bool incMarkSweep(bool isInterruptable, oopUInt objs, oopUInt bytes) {
  switch (currentIncGCState) {
  case incResting:
    if (!initiateIncMark()) {
      prepareToUnmarkOldSpace();
      finishedIncMarkingOldRt = true;
      currentIncGCState = incUnmarking;
      return false;
    }
    [[fallthrough]];
  case incMarking: {
    bool finished, aborted;
    incMark(isInterruptable, objs, bytes, &finished, &aborted);
    if (aborted) {
      undoIncMark(false, 0, 0);
    } else if (finished) {
      currentIncGCState = incNillingWeakPtrs;
      incNilWeakPtrs();
      currentIncGCState = incSweeping;
    }
    return false;
  }
  case incNillingWeakPtrs:
    incNilWeakPtrs();
    currentIncGCState = incSweeping;
    return false;
  case incSweeping:
    if (!incSweepOldSpace(isInterruptable, objs, bytes)) return false;
    numIncGCs++;
    shrinkRt();
    shrinkOldRt();
    shrinkSysOopRegistry();
    currentIncGCState = incResting;
    return true;
  case incUnmarking:
    undoIncMark(isInterruptable, objs, bytes);
    return false;
  }
  incGCFatal("incMarkSweep: incremental GC in unknown state");
}

void blowAwayIncGC() {
  switch (currentIncGCState) {
  case incUnmarking:
  case incMarking:
    if (!undoIncMark(false, maxOopUInt, maxOopUInt)) incGCFatal("blowAwayIncGC: undoIncMark failed");
    break;
  case incNillingWeakPtrs:
  case incSweeping:
    for (;;) {
      incGCState before = currentIncGCState;
      if (incMarkSweep(false, maxOopUInt, maxOopUInt)) break;
      if (currentIncGCState == before) incGCFatal("blowAwayIncGC: incMarkSweep failed");
    }
    break;
  case incResting:
    break;
  default:
    incGCFatal("blowAwayIncGC: incremental GC in unknown state");
  }
  resetIncMarkCounts();
  resetIncSweepCounts();
  resetIncUnmarkCounts();
  resetFragmentationCounts();
}

// ---- Primitives --------------------------------------------------------------

namespace {
bool boundArgument(oop arg, oopUInt *bound) {
  if (arg == nilOop()) {
    *bound = maxOopUInt;
    return true;
  }
  if (!oopIsInt(arg) || oopIntVal(arg) < 0) return false;
  *bound = oopUInt(oopIntVal(arg));
  return true;
}

// Milliseconds to announce for a non-interruptable step.  With no rate
// measured yet the estimate is the share of old space the bound covers;
// an empty old space or a zero rate never divides by zero, and the float
// result saturates before it is converted.
q32 stepEstimate(oopUInt objs, oopUInt bytes) {
  bool byBytes = bytes / 4 < objs;
  float rate = float(allInstancesCallsPerMillisecond), ms;
  if (rate != 0) {
    ms = byBytes ? float(bytes) / (rate * 20) : float(objs) / (rate * 5);
  } else {
    float used = float(byBytes ? slotsUsedInOldSpace() : otEntriesUsedInOldSpace());
    float part = float(byBytes ? bytes / 4 : objs);
    ms = used == 0 ? 0 : 2000 * part / used;
  }
  if (!(ms >= 0)) return 0;
  if (ms >= 4294967295.0f) return 0xFFFFFFFF;
  return q32(ms);
}
}  // namespace

q32 incGCStepEstimate(oopUInt objs, oopUInt bytes) { return stepEstimate(objs, bytes); }

oop incGCPrim(oop, oop isInterruptableOop, oop objsOop, oop bytesOop) {
  oopUInt objs, bytes;
  bool interruptable = isInterruptableOop == trueOop();
  if (!boundArgument(objsOop, &objs) || !boundArgument(bytesOop, &bytes) ||
      (!interruptable && isInterruptableOop != falseOop()))
    FAIL_PRIM(primErrBadArgument, 3);
  commitPrimitive(falseOop());
  if (!interruptable) pdStartLongComp(int(std::min(stepEstimate(objs, bytes), q32(0x7FFFFFFF))));
  bool completed = incMarkSweep(interruptable, objs, bytes);
  if (!interruptable) pdFinishLongComp();
  oop answer = boolOop(completed);
  if (anyReq != anyAck) return commitPrimitiveAndHandleRequests(answer);
  return answer;
}

oop abortIncMarkPrim(oop receiver) {
  if (!incGCIsMarking()) FAIL_PRIM(primErrGeneral, 0);
  undoIncMark(false, 0, 0);
  return receiver;
}

void initIncGCPrims() {
  addCPrimitive(324, incGCPrim, 3);
  addCPrimitive(327, abortIncMarkPrim, 0);
}
