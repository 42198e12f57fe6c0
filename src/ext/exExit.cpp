// The leave primitives: exit, exit with a status, and the debugger traps,
// which stop only in an attached debugger.
#include "ext/exExit.h"

#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldSpace.h"
#include "mman/mmTypes.h"
#include "plat/lnxExit.h"
#include "stack/fatal.h"
#include "stack/flavour.h"
#include "stack/primCall.h"
#include "stack/stackDepth.h"
#include "stack/stackZone.h"
#include "tran/nmPrimTable.h"

#include <cerrno>
#include <unistd.h>
#include <vector>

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

// ---- The error report's last resort ------------------------------------------------

// Primitive 119: the end of a report that failed.
static oop primEndWithinReport(oop) { endWithinErrorReport(); }

// Primitive 1718: the bytes of [text] on descriptor 2 by the engine's own
// write, for a report that finds no accessor to write through (the image
// registered no accessor class).  Fails with entry 3 for anything but a
// byte object, with entry 9 and the errno when descriptor 2 takes nothing.
static oop primWriteToStandardError(oop receiver, oop text) {
  if (!oopIsObj(text) || objHasPtrs(text)) FAIL_PRIM(primErrBadArgument, 1);
  const q8 *bytes = objBytePtr(text);
  for (size_t left = objByteDataSize(text); left > 0;) {
    ssize_t n = write(2, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) FAIL_PRIM_WITH(primErrOsError, oopFromInt(n < 0 ? errno : EIO), 1);
    bytes += n;
    left -= size_t(n);
  }
  return receiver;
}

// The stack depths of the error reports under way, the innermost last.  A
// report whose own steps raise errors again and again (an exit: that
// raises, a system object that understands nothing) enters ever deeper.
static std::vector<q32> reportDepths;
constexpr size_t mostNestedReports = 32;

// The depth of the activation that called the primitive; reports at or
// above it have ended (or were abandoned).
static q32 forgetReportsFromHere() {
  q32 depth = currentStack ? topDepth(stackAt(currentStack)) : 0;
  while (!reportDepths.empty() && reportDepths.back() >= depth) reportDepths.pop_back();
  return depth;
}

// Primitive 1716: an error report begins; too many still under way below
// it end the program.
static oop primEnterErrorReport(oop receiver) {
  reportDepths.push_back(forgetReportsFromHere());
  if (reportDepths.size() > mostNestedReports) endWithinErrorReport();
  return receiver;
}

// Primitive 1717: the report begun by the same activation has ended (a
// program's own report that goes on).
static oop primLeaveErrorReport(oop receiver) {
  forgetReportsFromHere();
  return receiver;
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
  addCPrimitive(119, primEndWithinReport, 0);
  addCPrimitive(1716, primEnterErrorReport, 0);
  addCPrimitive(1717, primLeaveErrorReport, 0);
  addCPrimitive(1718, primWriteToStandardError, 1);
}
