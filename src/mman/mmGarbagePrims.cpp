// The collectors' primitives: the global collection with and without perm
// space (138, 406), the flush of new space (322) and the compaction (325).
// The collections commit first, since they move the objects an uncommitted
// primitive holds; the compaction keeps every oop.
#include "mman/mmGarbagePrims.h"

#include "mman/mmGarbage.h"
#include "mman/mmIncGC.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmScavenge.h"
#include "plat/unxGui.h"
#include "stack/glue.h"
#include "stack/primCall.h"
#include "stack/requests.h"
#include "tran/nmPrimTable.h"

namespace {
oop collectPrim(oop receiver, bool global) {
  commitPrimitive(receiver);
  (global ? numGlobalGCs : numGCs)++;
  if (!markSweepAndCompact(global)) FAIL_PRIM(primErrGeneral, 0);
  if (anyReq != anyAck) handleRequests();
  if (primitiveCalledFromNativeCode()) backToNcode();
  return topOfStack(0);
}
}  // namespace

oop garbageCollect(oop receiver) { return collectPrim(receiver, false); }
oop globalGarbageCollect(oop receiver) { return collectPrim(receiver, true); }

// The scavenge moves the receiver, which an uncommitted primitive holds
// only where the scavenger does not look: commit first.
oop flushNewSpacePrim(oop receiver) {
  commitPrimitive(receiver);
  flushNewSpace();
  bool empty = eden.firstFreeSlot == eden.firstSlot && pastSpace.firstFreeSlot == pastSpace.firstSlot;
  oop answer = empty ? trueOop() : sysOop(falseOopX);
  if (anyReq == anyAck) return answer;
  return commitPrimitiveAndHandleRequests(answer);
}

oop compactPrim(oop receiver) {
  pdStartLongComp(2000);
  compact();
  pdFinishLongComp();
  return receiver;
}

void initGarbagePrims() {
  addCPrimitive(138, garbageCollect, 0);
  addCPrimitive(322, flushNewSpacePrim, 0);
  addCPrimitive(325, compactPrim, 0);
  addCPrimitive(406, globalGarbageCollect, 0);
  initIncGCPrims();
}
