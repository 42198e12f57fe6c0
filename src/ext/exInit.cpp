// The start-up sequence: platform, clock and option flags, the image header
// and herald, then the kernel: the glue, object memory (load, relocation,
// binding), primitive registration, the translator and the stack zone, on
// which the image's active process resumes.  A start that cannot go on is
// reported and ends the process with a non-zero status.
#include "ext/exInit.h"

#include "ext/exBbModule.h"
#include "ext/exBitBlt.h"
#include "ext/exCallout.h"
#include "ext/exDynLoad.h"
#include "ext/exError.h"
#include "ext/exExit.h"
#include "ext/exMessages.h"
#include "ext/exNamedVars.h"
#include "ext/exOptions.h"
#include "ext/exScanChar.h"
#include "ext/exSignalPrims.h"
#include "ext/exTimePrims.h"
#include "mman/mmAlloc.h"
#include "mman/mmAllocPrims.h"
#include "mman/mmBecome.h"
#include "mman/mmEnumPrims.h"
#include "mman/mmFinalPrims.h"
#include "mman/mmGarbagePrims.h"
#include "mman/mmImageFile.h"
#include "mman/mmImageFormat.h"
#include "mman/mmIndexPrims.h"
#include "mman/mmInflate.h"
#include "mman/mmLoad.h"
#include "mman/mmObj.h"
#include "mman/mmObjCheck.h"
#include "mman/mmObjLayout.h"
#include "mman/mmObjPrims.h"
#include "mman/mmOldGrow.h"
#include "mman/mmPolicyPrims.h"
#include "mman/mmPrint.h"
#include "mman/mmRegistry.h"
#include "mman/mmRelocate.h"
#include "mman/mmRestartRecord.h"
#include "mman/mmScavenge.h"
#include "mman/mmSnapshot.h"
#include "mman/mmUsage.h"
#include "plat/lnxExit.h"
#include "plat/lnxHerald.h"
#include "plat/ppcCpu.h"
#include "plat/unxGui.h"
#include "plat/unxIO.h"
#include "plat/unxTime.h"
#include "prim/prNumFloat.h"
#include "prim/prNumPrims.h"
#include "stack/contexts.h"
#include "stack/flavour.h"
#include "stack/glue.h"
#include "stack/primCall.h"
#include "stack/processes.h"
#include "stack/settings.h"
#include "stack/stackDepth.h"
#include "stack/stackZone.h"
#include "stack/zemOptions.h"
#include "tran/nmMapPCs.h"
#include "tran/nmPrimTable.h"
#include "tran/nmZone.h"

#include <cstdio>

namespace {

// The options the loader needs, handed down before the header is read.
void handDownLoadSettings() {
  loadSettings.policyName = settings().desiredLoadPolicyName;
  loadSettings.extraHeapBytes = settings().extraHeapBytesOption;
  loadSettings.nmZoneBytes = settings().nmZoneSizeOption;
  loadSettings.nmZoneGiven = settings().nmZoneSizeGiven;
  loadSettings.acceptAnyImageType = zemOptionSet(zem_acceptAnyImageType);
  oldSpaceLimitBytes = memoryLimitSetting();
  stackDepthLimit = stackDepthSetting(defaultStackDepthLimit);
}

// The settings a read header carries for start-up: the herald switch, and
// the IEEE switch unless -ieeefp has already set it.
void takeHeaderSettings() {
  if (!persistShowHerald) startUpSettings.showHerald = false;
  if (!IEEEInfNaN) IEEEInfNaN = persistIEEEInfNaN;
}

// A saved image starts as its first start left it, whatever method saved
// it: before any of its Smalltalk runs, each registration the saved run
// kept is made again by its primitive, with what that was last given (the
// primitive checks it as it did then).
void registerAgain(oop record) {
  forEachKeptRegistration(record, [](int primitive, oop receiver, const oop *a, int count) {
    q32 number = q32(primitive);
    if (count == 1) callPrimitive(number, receiver, {a[0]});
    if (count == 2) callPrimitive(number, receiver, {a[0], a[1]});
    if (count == 3) callPrimitive(number, receiver, {a[0], a[1], a[2]});
  });
}

}  // namespace

[[noreturn]] void startSupervisor() {
  pdInitPlatform();
  initTime();
  setZEMFlags();
  handDownLoadSettings();
  bool accepted = loadImageHeader(settings().imageFilename, !settings().reportVersionOnly);
  takeHeaderSettings();
  if (accepted && !settings().reportVersionOnly) {
    startHerald();
    startKernel();
  }
  if (settings().reportVersionOnly) {
    // The build describes itself as --version does.
    char notice[versionLineSize];
    composeVersionLine(notice, sizeof notice);
    pdReportVersion(currentHerald(), notice, vm_id0, vm_id1, vm_id2, vm_id3, viSig, vmThumb);
  }
  closeImageFile();
  pdExit(zemErrorStatus);
}

void startHerald() {
  if (settings().showHerald) pdHerald(currentHerald(), !settings().reportVersionOnly && settings().showHerald);
}

[[noreturn]] void startKernel() {
  checkFundamentalAsserts();
  if (pdStartLongComp) pdStartLongComp(10000);
  // The zone's run-time linkage points at the glue, so the glue comes first.
  if (!initGlue()) {
    // The usual cause is a limit on address space (ulimit -v): say so.
    char text[200];
    if (PpcReservation r = ppcFailedReservation(); r.what) {
      bool large = r.bytes >= 1 << 20;
      snprintf(text, sizeof text,
               "Unable to reserve %llu %s of address space for %s (is the address space limited, ulimit -v?).",
               (unsigned long long)(large ? (r.bytes + (1 << 20) - 1) >> 20 : (r.bytes + 1023) >> 10),
               large ? "MiB" : "KiB", r.what);
    } else {
      snprintf(text, sizeof text, "Unable to set up the native code glue.");
    }
    reportErrorHere(text, 0x400);
    pdExit(1);
  }
  initMmBefore();
  initMmAfter();
  vmDeepAssertText(1, objectMemoryOk(true), "objectMemoryOk(TRUE)");
  registerStartupPrimitives();
  oop saved = takeRestartRecord();
  forgetLoadedRunTimeSysOops();
  registerKnownIndices();
  registerAgain(saved);
  initTranAfter();
  if (pdFinishLongComp) pdFinishLongComp();
  initStacksOnStack(int(slots.inStackSpace / 512), &start.ofStackSpace, launchSystem);
  pdExit(zemErrorStatus);
}

// The continuation of the stack zone's set-up: the re-entry routines unwind
// to the machine stack recorded here, and the image's active process runs.
void launchSystem() {
  q32 mark;
  markStack(&mark);
  sealPrimitiveTable();
  rebootSystem();
  assertFail("rebootSystem returned!!", __FILE__, __LINE__);
  pdExit(zemErrorStatus);
}

void initMmPrims() {
  initDebugPrims();
  initSubscriptPrims();
  initAllocationPrims();
  initBecomePrims();
  initObjectPrims();
  initScavengePrims();
  initEnumerationPrims();
  initProcessPrims();
  initSnapshotPrims();
  initResourcePrims();
  initOldSpacePrims();
  initGarbagePrims();
  initFinalizationPrims();
  addCPrimitive(307, defaultSizesAtStartup, 0);
  addCPrimitive(407, permSpaceLoadedCleanly, 0);
  addRegisteredNamedObject(
      {"heraldString", viHeraldString, regStringOrNil, 12, namedStringOrNil, int(hdrViHeraldStringBytes)});
  addRegisteredNamedObject({"showHerald", &persistShowHerald, regBoolean, 10, namedBoolean, 0});
  addRegisteredNamedObject({"IEEEFloatingPointPrimitives", &IEEEInfNaN, toggleIEEE, 27, namedBoolean, 0});
}

void registerStartupPrimitives() {
  initMmPrims();
  initPrimitives();
  initContextPrimitives();
  initEvaluationPrimitives();
  initExternPrimitives();
}

void initExternPrimitives() {
  reserveOrLoadGUIPrimitives();
  initBitBltPrimitives();
  initScanCharPrimitives();
  initEnvironmentPrimitives();
  initLeavePrimitives();
  initTimePrimitives();
  initSignalPrimitives();
  initNewIO();
  initCPrimitives();
  initMessagePrimitives();
  initDynamicLoadPrimitives();
  // The module's named variable comes last, after those of the call-outs.
  registerBitBltModule();
}

void registerKnownIndices() {
  timerSemaphoreX = allocSysOopSlot();
  inputSemaphoreX = timerSemaphoreX < 0 ? -1 : allocSysOopSlot();
  if (timerSemaphoreX < 0 || inputSemaphoreX < 0)
    reportErrorHere("No room in registry", 0x8b400);
  oop table = sysOop(errorCodeTableX);
  if (table != nilOop() && oopIsObj(table) && objHasPtrs(table) && objOopDataSlots(table) > 26) return;
  oop array = allocSmallObjInline(sysOop(arrayClassX), 37 * 4, hasPtrsBit, nilOop());
  if (array == nonOop) reportErrorHere(nullptr, 0x8b406);
  for (int k = 0; k < 37; k++) objSetSlotNoCheck(array, q32(k), oopFromInt(-(k + 1)));
  registerSysOop(array, errorCodeTableX);
}

// Translated code tests the switch where it is generated, so all of it is
// made again for the new setting.  The named-variable primitive answers its
// receiver, which is what the committed primitive answers.
oop toggleIEEE(oop object, registeredNamedObject *) {
  if (object != trueOop() && object != falseOop()) return primErrorEntry(primErrInappropriate);
  auto setIEEE = [](bool on) { IEEEInfNaN = persistIEEEInfNaN = on; };
  if (!discardAllNativeCode(primFields().primRcvr, setIEEE, object == trueOop())) return primErrorEntry(primErrGeneral);
  return 0;
}
