// Mapping the native pcs that heap contexts hold back to bytecode pcs, for
// whoever is about to discard or save every native method (the snapshot,
// the inlining switch and the IEEE switch) or the code of the methods that
// refer to what a one-way become replaces.  A context holds a native pc as
// the negated offset of the pc in its method's native method; the offset
// stays meaningful only while the method is translated the same way.
#include "tran/nmMapPCs.h"

#include "ext/exError.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmSearch.h"
#include "stack/contexts.h"
#include "stack/flavour.h"
#include "stack/frames.h"
#include "stack/glue.h"
#include "stack/primCall.h"
#include "stack/requests.h"
#include "stack/stackZone.h"
#include "tran/nmCompact.h"
#include "tran/nmSend.h"
#include "tran/nmZone.h"
#include "tran/tMain.h"
#include "tran/tServices.h"

#include <cstdio>

namespace {

bool isHeapContext(oop o) {
  if (dummyObj(o)) return false;
  oop cls = objClass(o);
  return (cls == sysOop(methodContextClassX) || cls == sysOop(blockContextClassX)) && objHasPtrs(o) &&
         objOopDataSlots(o) > ctxPc;
}

// Maps the pc of [o] when it is a context holding a native pc; false when
// the pc cannot be mapped.
bool mapContextPC(oop o) {
  oop pc = objSlot(o, ctxPc);
  if (!oopIsInt(pc) || oopIntVal(pc) >= 0) return true;
  int vpc = mustMapNToVPC(o);
  if (vpc < 1) return false;
  objSetSlotNoCheck(o, ctxPc, oopFromInt(vpc));
  return true;
}

// The walk offers the live objects only: a context the sweep has yet to
// free may name objects it freed already.  Its criterion maps the contexts
// whose method refers to the target (every context for nonOop) and selects
// none; a pc that cannot be mapped ends the mapping.
bool mappingFailed;

bool mapContextOf(oop target, oop o) {
  if (mappingFailed || !isHeapContext(o)) return false;
  if (target != nonOop && !vMethodRefersTo(objSlot(o, ctxMethod), target)) return false;
  if (!mapContextPC(o)) mappingFailed = true;
  return false;
}

bool mapNPCsOfMethodsReferringTo(oop target) {
  mappingFailed = false;
  scanObjectMemory(target, mapContextOf, 0, 0);
  return !mappingFailed;
}

}  // namespace

bool mapAllNPCs() {
  if (!mapNPCsOfMethodsReferringTo(nonOop)) return false;
  vmDeepAssert(1, permCtxAtStartupOk());
  return true;
}

// Only the translation of a method that refers to the target changes with
// it, so only that method's native code goes and only its contexts' native
// pcs are mapped, while it still translates as their pcs were made; a
// special selector, which a method sends without naming it, changes them
// all.  The mapping translates, so the native methods are told apart again
// after it.
bool discardNativeCodeReferringTo(oop target) {
  if (markNMethodsAsNotReferringTo(target) && !stabilizeAllStacks()) return false;
  bool mapped = nMethodRefersToMustScanNMethod(target) ? mapAllNPCs() : mapNPCsOfMethodsReferringTo(target);
  if (!mapped) return false;
  unlinkAndFreeUnmarkedNMethods(markNMethodsAsNotReferringTo(target));
  return true;
}

bool discardAllNativeCode(oop answer, void (*change)(bool), bool value) {
  commitPrimitive(answer);
  // Called from C (start-up, tests) no activation may be running.
  bool inFrame = currentStack != 0 && !frameIsRoot(stackAt(currentStack)->fp);
  if (inFrame) registerSysOop(suspendTopContext(), temp1RegisteredOopX);
  bool ok = stabilizeAllStacks() && mapAllNPCs();
  if (ok) {
    reInitNMethods();
    change(value);
  }
  if (inFrame) {
    resumeContext(sysOop(temp1RegisteredOopX));
    registerSysOop(nilOop(), temp1RegisteredOopX);
  }
  if (!ok) return false;
  if (anyReq != anyAck) handleRequests();
  // The frame that called the primitive is gone; its context runs on.
  if (primitiveCalledFromNativeCode()) backToNcode();
  return true;
}

int mustMapNToVPC(oop context) {
  oop method = objSlot(context, ctxMethod);
  int npc = int(-oopIntVal(objSlot(context, ctxPc)));
  int vpc = mapNToVPC(method, npc);
  // No room to translate the method again: make some and retry.
  if (vpc == 0) {
    compactNMethods();
    vpc = mapNToVPC(method, npc);
  }
  if (vpc == 0) {
    compactAllNMethods();
    vpc = mapNToVPC(method, npc);
    vmAssert(vpc != 0);
  }
  if (vpc > 0) return vpc;
  reportBadNPC(npc, vpc, method);
  return mapNToVPC(method, int(nMethodCannotResumeEntry));
}

void reportBadNPC(int npc, int vpc, oop method) {
  char text[200];
  snprintf(text, sizeof text,
           "Unmappable n-PC encountered:\n\t\t\tn-PC = 0x%lx/%ld,\n\t\t\tv-PC = 0x%lx/%ld,\n\t\t\tmethod = 0x%x\n",
           (unsigned long)q32(npc), long(npc), (unsigned long)q32(vpc), long(vpc), unsigned(method));
  doReportError(text, 0x60200, nullptr, 0);
}
