// Stand-ins for the run-time routines that are not built yet, so that every
// glue stub has a routine to call.  Each is a weak definition: the real one,
// wherever it is defined, replaces it at link time; delete the stand-in
// when its routine lands.  Reaching one is a fatal report naming it.
#include "stack/rtRoutines.h"
#include "ext/exError.h"
#include "stack/primCall.h"
#include "tran/nmZone.h"
#include <cstdio>
#include <cstdlib>

namespace {
[[noreturn]] void notBuilt(const char *routine) {
  char message[160];
  snprintf(message, sizeof message, "run-time routine %s is not available", routine);
  doReportError(message, 0x60400, __FILE__, __LINE__);
  abort();
}
}  // namespace

#define PENDING __attribute__((weak))
PENDING void CunlinkedSend(oop, oop, int) { notBuilt("CunlinkedSend"); }
PENDING void CunlinkedSendNonImmediate(oop, oop, int) { notBuilt("CunlinkedSendNonImmediate"); }
PENDING void CunlinkedSendNoCheck(oop, oop, int) { notBuilt("CunlinkedSendNoCheck"); }
PENDING void CunlinkedSendSuper(oop, oop, oop, int) { notBuilt("CunlinkedSendSuper"); }
PENDING void CrtPICAbortSendMiss(oop) { notBuilt("CrtPICAbortSendMiss"); }
PENDING void CrtAbortRelinkSendToUnlinked(oop) { notBuilt("CrtAbortRelinkSendToUnlinked"); }
PENDING void CrtExtendClosedPIC(oop, q32) { notBuilt("CrtExtendClosedPIC"); }
PENDING void CrtOpenPICSendMiss(oop, q32) { notBuilt("CrtOpenPICSendMiss"); }
PENDING void CrtMNUFromPIC(oop, oop, oop, q32) { notBuilt("CrtMNUFromPIC"); }
PENDING void Cdnu0(oop) { notBuilt("Cdnu0"); }
PENDING void Cdnu1(oop, oop) { notBuilt("Cdnu1"); }
PENDING void Cdnu2(oop, oop, oop) { notBuilt("Cdnu2"); }
PENDING void Cdnu3(oop, oop, oop) { notBuilt("Cdnu3"); }
PENDING void CdnuMany(oop, oop, oop) { notBuilt("CdnuMany"); }
PENDING void CcantReturn(oop) { notBuilt("CcantReturn"); }
PENDING void CrootReturn() { notBuilt("CrootReturn"); }
PENDING void CrtAbortSend() { notBuilt("CrtAbortSend"); }
PENDING void CrtAbortPrimFail(oop) { notBuilt("CrtAbortPrimFail"); }
PENDING void CrtEndLoop() { notBuilt("CrtEndLoop"); }
PENDING oop CrtCarefulCallPrim(q32) { notBuilt("CrtCarefulCallPrim"); }
PENDING void CrtNotBoolean(oop, q32) { notBuilt("CrtNotBoolean"); }
PENDING void CrtNotBooleanTrue(oop, q32) { notBuilt("CrtNotBooleanTrue"); }
PENDING void CrtNotBooleanFalse(oop, q32) { notBuilt("CrtNotBooleanFalse"); }
PENDING oop CrtMakeFullBlock(oop) { notBuilt("CrtMakeFullBlock"); }
PENDING oop CrtMakeFullCopyingBlock(oop, q32) { notBuilt("CrtMakeFullCopyingBlock"); }
PENDING oop CrtMakeCopyingBlock(oop, q32) { notBuilt("CrtMakeCopyingBlock"); }
PENDING oop CrtMakeCopyingBlock1(oop, oop) { notBuilt("CrtMakeCopyingBlock1"); }
PENDING oop CrtConsArray(q32) { notBuilt("CrtConsArray"); }
PENDING oop CrtCreateArray(q32) { notBuilt("CrtCreateArray"); }
PENDING oop CLoadThisContext() { notBuilt("CLoadThisContext"); }
PENDING oop CrtStoreContextInstVar(oop, oop, q32) { notBuilt("CrtStoreContextInstVar"); }
PENDING void CrtCheckStore(oop, oop) { notBuilt("CrtCheckStore"); }
PENDING void CrtAttemptToAssign(oop, oop, q32) { notBuilt("CrtAttemptToAssign"); }
PENDING void CrtCheckObjOk(oop) { notBuilt("CrtCheckObjOk"); }
PENDING void CrtBadBytecode(q32) { notBuilt("CrtBadBytecode"); }
PENDING oop CrtMethodReturn(oop, q32) { notBuilt("CrtMethodReturn"); }
PENDING void CrtCannotResume() { notBuilt("CrtCannotResume"); }
PENDING void CrtTraceLinkedSend(oop, q32) { notBuilt("CrtTraceLinkedSend"); }
PENDING void CrtTraceOpenPIC(oop, q32) { notBuilt("CrtTraceOpenPIC"); }
PENDING void handleStackOverflow() { notBuilt("handleStackOverflow"); }
PENDING q32 mapPrimitiveRestart(q32) { notBuilt("mapPrimitiveRestart"); }
PENDING q32 nPCofFirstNonPrimitiveVPC(q32) { notBuilt("nPCofFirstNonPrimitiveVPC"); }
// The native method holding [failAddr], by a walk over the zone's blocks.
PENDING q32 nmethFromPrimReturn(q32 failAddr) {
  for (q32 a = nmZone.bottom; a < nmZone.free;) {
    q32 size = nmBlockSize(nmAt(a));
    if (size == 0) break;
    if (failAddr > a && failAddr < a + size) return nmIsFree(nmAt(a)) ? 0 : a;
    a += size;
  }
  return 0;
}
// User primitives of up to two arguments take their receiver and arguments
// as function primitives do.
PENDING oop CrtUPrimGlue0(q32 function, oop receiver) {
  return reinterpret_cast<oop (*)(oop)>(uintptr_t(function))(receiver);
}
PENDING oop CrtUPrimGlue1(q32 function, oop receiver, oop arg1) {
  return reinterpret_cast<oop (*)(oop, oop)>(uintptr_t(function))(receiver, arg1);
}
PENDING oop CrtUPrimGlue2(q32 function, oop receiver, oop arg1, oop arg2) {
  return reinterpret_cast<oop (*)(oop, oop, oop)>(uintptr_t(function))(receiver, arg1, arg2);
}
PENDING oop CrtUPrimGlue3(q32, oop, oop, oop) { notBuilt("CrtUPrimGlue3"); }
PENDING oop CrtUPrimGlueMany(q32, oop, oop, int) { notBuilt("CrtUPrimGlueMany"); }
#undef PENDING
