// The start-up sequence.  Until execution (stacks, sends, the translator)
// exists, the kernel start runs as far as it is built (load, relocation,
// binding, primitive registration) and then reports that the image cannot
// be run yet, ending the process with a non-zero status.
#include "ext/exInit.h"

#include "ext/exError.h"
#include "mman/mmScavenge.h"
#include "mman/mmGarbage.h"
#include "mman/mmBecome.h"
#include "stack/contexts.h"
#include "stack/processes.h"
#include "plat/unxSignal.h"
#include "plat/unxTime.h"
#include "plat/unxIO.h"
#include "plat/unxGui.h"
#include "ext/exNamedVars.h"
#include "ext/exScanChar.h"
#include "ext/exCallout.h"
#include "ext/exDynLoad.h"
#include "prim/prUserApi.h"
#include "stack/flavour.h"
#include "tran/nmZone.h"
#include "tran/tServices.h"
#include "ext/exBitBlt.h"
#include "ext/exExit.h"
#include "ext/exInflate.h"
#include "ext/exMem.h"
#include "ext/exOptions.h"
#include "mman/mmAlloc.h"
#include "mman/mmEnumPrims.h"
#include "mman/mmIndexPrims.h"
#include "mman/mmObjCheck.h"
#include "mman/mmPolicyPrims.h"
#include "mman/mmPrint.h"
#include "mman/mmUsage.h"
#include "mman/mmFinal.h"
#include "mman/mmImageFile.h"
#include "mman/mmLoad.h"
#include "mman/mmLoadPolicy.h"
#include "mman/mmObj.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistryShape.h"
#include "mman/mmRelocate.h"
#include "mman/mmRt.h"
#include "mman/mmOldRt.h"
#include "mman/mmSnapshot.h"
#include "plat/lnxArena.h"
#include "plat/lnxExit.h"
#include "plat/lnxHerald.h"
#include "plat/unxImage.h"
#include "prim/prNumPrims.h"
#include "prim/prUserApi.h"
#include "stack/flavour.h"
#include "stack/primCall.h"
#include "tran/nmPrimTable.h"
#include "tran/nmZone.h"

#include <cstdio>

q8 vm_id0 = 63, vm_id1 = 39, vm_id2 = 63;

namespace {

const char *heraldText() { return viHeraldString[0] ? viHeraldString : versionString; }

// After a failure that the loader has already reported: the fatal report
// that ends the start.
void reportLoadFailure(int fatalCode) {
  loadQuietly = false;
  doReportError(nullptr, fatalCode, engineSourcePath(__FILE__), __LINE__);
}

}  // namespace

[[noreturn]] void startSupervisor() {
  pdInitPlatform();
  initTime();
  setZEMFlags();
  bool accepted = loadImageHeader(imageFilename, !reportVersionOnly);
  if (accepted && !reportVersionOnly) {
    startHerald();
    startKernel();
  }
  if (reportVersionOnly) pdReportVersion(heraldText(), vm_id0, vm_id1, vm_id2, vm_id3, viSig, vmThumb);
  closeImageFile();
  pdExit(zemErrorStatus);
}

bool loadImageHeader(const char *filename, bool report) {
  firstImageFileRead = true;
  for (int i = 0; i < 4; i++) vmThumb[i] = viSig[i] = 0;
  imageFilePtr = -1;
  if (!filename) {
    if (report) doReportError("No image filename supplied.", 0x20207, engineSourcePath(__FILE__), __LINE__);
    return false;
  }
  int error = 0;
  imageFilePtr = pdOpenImage(filename, 0, &error);
  if (imageFilePtr < 0) {
    if (report) {
      char text[1100];
      snprintf(text, sizeof text, "Can't open %.1024s", filename);
      doReportError(text, 0x20207, engineSourcePath(__FILE__), __LINE__);
    }
    return false;
  }
  return readImageHeader(report, imageFilePtr);
}

void startHerald() {
  if (showHerald) pdHerald(heraldText());
}

[[noreturn]] void startKernel() {
  checkFundamentalAsserts();
  if (pdStartLongComp) pdStartLongComp(10000);
  initMmBefore();
  initMmAfter();
  if (dassertsOn && !objectMemoryOk(true)) assertFail("objectMemoryOk(TRUE)", __FILE__, __LINE__);
  initMmPrims();
  initPrimitives();
  initSuper();
  initTranAfter();
  if (pdFinishLongComp) pdFinishLongComp();
  doReportError("The image is loaded, but running it needs the execution engine, which is not built yet.",
                0x80400, nullptr, 0);
  pdExit(1);
}

bool loadObjectMemoryBody() {
  loadFailure = {};
  if (!allocAndLoadObjectMemory()) return false;
  computeRelocationOffsets();
  return true;
}

int initMmBefore() {
  if (!loadObjectMemoryBody()) reportLoadFailure(0x4604);
  q32 zoneBytes = slots.inNMethodZone * 4;
  arenaProtect(start.ofNMethodZone, zoneBytes, arenaRWX);
  int answer = initNMethods(start.ofNMethodZone, zoneBytes);
  if (answer == 0) doReportError("Can't initialize N-method zone", 0x1406, engineSourcePath(__FILE__), __LINE__);
  return answer;
}

bool bindObjectMemory() {
  memStrategy(2);
  bool swap = imageByteSwapRequired();
  permSpaceUnitialized = false;  // every space is walked and relocated
  if (swap) reverseImageByteOrder();
  if (!updatePtrs()) return false;
  prevFirstFreeSlotX = savedPrevFirstFreeSlotX;
  lastHash = savedLastHash;
  if (!initSysOopRegistry() || !sysOopRegistryShapeOk()) return loadFailed("Bad oop contained in image", 0xB400);
  if (swap) fixUpNonPtrData();
  if (!initOldRt(swap, permSpaceUnitialized) || !initRt(swap, permSpaceUnitialized))
    return loadFailed("Bad oop contained in image", 0xB400);
  // The headroom comes before anything is allocated: the loaded old segment
  // is sized to its contents and may have no free room at all.
  if (!allocHeadroom()) return loadFailed("Can't allocate OldSpace Headroom", 0x406);
  initFinalQueue();
  if (loadFailure.code) return false;
  const memLayoutS &l = imageLayout;
  q32 tenure = l.tenureThresholdSize == 0
                   ? 40960
                   : 4 * q32(float(slots.inSurvSpace) * float(l.tenureThresholdSize) / 10000.0f);
  initScavenger(tenure);
  if (oldRtOop == nonOop && !createOldRt()) return loadFailed("Can't allocate OldRt", 0x406);
  temp1RegisteredOopX = allocSysOopSlot();
  temp2RegisteredOopX = allocSysOopSlot();
  if (temp1RegisteredOopX < 0 || temp2RegisteredOopX < 0) return loadFailed("No room in the sysOopRegistry", 0x6B406);
  if (loadPolicy == promotingLoad && !loadOldIntoPerm())
    return loadFailed("Unable to promote objects from OldSpace to PermSpace", 0x6B400);
  if (loadPolicy == demotingLoad && !loadPermIntoOld())
    return loadFailed("Unable to demote objects from PermSpace to OldSpace", 0x6B400);
  convertImageFormat();
  if (dassertsOn && !objectMemoryOk(true)) assertFail("objectMemoryOk(TRUE)", __FILE__, __LINE__);
  memStrategy(0);
  forgetRelocation();
  closeImageFile();
  noteImageFormat();
  return true;
}

void initMmAfter() {
  if (!bindObjectMemory()) reportLoadFailure(0x4604);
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
  addRegisteredNamedObject({"showHerald", &persistShowHerald, nullptr, 10, 0, 0});
  addRegisteredNamedObject({"IEEEFloatingPointPrimitives", &IEEEInfNaN, nullptr, 27, 0, 0});
}

void initSuper() {
  initContextPrimitives();
  initEvaluationPrimitives();
  initExternPrimitives();
  registerKnownIndices();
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
}

void registerKnownIndices() {
  timerSemaphoreX = allocSysOopSlot();
  inputSemaphoreX = timerSemaphoreX < 0 ? -1 : allocSysOopSlot();
  if (timerSemaphoreX < 0 || inputSemaphoreX < 0)
    doReportError("No room in registry", 0x8b400, engineSourcePath(__FILE__), __LINE__);
  oop table = sysOop(errorCodeTableX);
  if (table != nilOop() && oopIsObj(table) && objHasPtrs(table) && objOopDataSlots(table) > 26) return;
  oop array = allocSmallObjInline(sysOop(arrayClassX), 37 * 4, hasPtrsBit, nilOop());
  if (array == nonOop) doReportError(nullptr, 0x8b406, engineSourcePath(__FILE__), __LINE__);
  for (int k = 0; k < 37; k++) objSetSlotNoCheck(array, q32(k), oopFromInt(-(k + 1)));
  registerSysOop(array, errorCodeTableX);
}

oop toggleIEEE(oop object, void *) {
  if (object != trueOop() && object != falseOop()) return primErrorEntry(primErrInappropriate);
  IEEEInfNaN = persistIEEEInfNaN = object == trueOop();
  reInitNMethods();
  return 0;
}
