// The leave primitives: exit, exit with a status, and the debugger traps,
// which stop only in an attached debugger.
#include "ext/exExit.h"

#include "mman/mmNewSpace.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldSpace.h"
#include "mman/mmTypes.h"
#include "plat/lnxExit.h"
#include "stack/fatal.h"
#include "stack/flavour.h"
#include "stack/primCall.h"
#include "tran/nmPrimTable.h"

// Primitive 113.
static oop exitToExec(oop) { vmExit(0); }

// Primitive 114: answers the receiver after the debugger, if any, lets go.
static oop invokeDebugger(oop receiver) {
  pdInvokeDebugger();
  return receiver;
}

// Primitive 117: fails with entry 3 unless the status is a SmallInteger.
static oop exitToExecWithErr(oop, oop status) {
  if (!oopIsInt(status)) FAIL_PRIM(primErrBadArgument, 1);
  vmExit(oopIntVal(status));
}

static bool inUsedPart(oop o, q32 firstSlot, q32 firstFreeSlot) { return o >= firstSlot && o < firstFreeSlot; }

// An immediate, a reference into the used part of a new-space area, or the
// address of an entry of a perm or old object table.
static bool probablyOop(oop o) {
  return oopIsImm(o) || inUsedPart(o, eden.firstSlot, eden.firstFreeSlot) ||
         inUsedPart(o, pastSpace.firstSlot, pastSpace.firstFreeSlot) ||
         inUsedPart(o, futureSpace.firstSlot, futureSpace.firstFreeSlot) || addressInAnyOt(o) != 0;
}

// Primitive 118: answers the receiver; an implausible culprit is reported
// as a failed assertion and stops in the debugger, if one is attached.
static oop breakIfBogus(oop receiver, oop culprit) {
  if (probablyOop(culprit)) return receiver;
  vmAssert(probablyOop(culprit));
  pdInvokeDebugger();
  return receiver;
}

void initLeavePrimitives() {
  addCPrimitive(113, exitToExec, 0);
  addCPrimitive(114, invokeDebugger, 0);
  addCPrimitive(117, exitToExecWithErr, 1);
  addCPrimitive(118, breakIfBogus, 1);
}
