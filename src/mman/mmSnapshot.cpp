// The snapshot writer.  The header comes from the live spaces; the sections
// follow in file order, each written by its space: perm space, past space,
// large space, fixed space, old space.
#include "mman/mmSnapshot.h"

#include "mman/mmFinal.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmGarbage.h"
#include "mman/mmImageFile.h"
#include "mman/mmIncGC.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjCheck.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldGrow.h"
#include "mman/mmOldRt.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRestartRecord.h"
#include "mman/mmRt.h"
#include "mman/mmScavenge.h"
#include "mman/mmVerify.h"
#include "plat/lnxArena.h"
#include "plat/unxGui.h"
#include "plat/unxImage.h"
#include "plat/unxSignal.h"
#include "prim/prCApi.h"
#include "prim/prUserApi.h"
#include "stack/contexts.h"
#include "stack/flavour.h"
#include "stack/frames.h"
#include "stack/glue.h"
#include "stack/primCall.h"
#include "stack/processes.h"
#include "stack/requests.h"
#include "stack/stackZone.h"
#include "tran/nmMapPCs.h"
#include "tran/nmPrimTable.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

memLayoutS liveImageLayout() {
  memLayoutS l = imageLayout;
  writeBackOldSpace();
  l.heapBase = std::min(pastSpace.firstSlot, futureSpace.firstSlot);
  l.newSpaceBase = pastSpace.firstSlot;
  l.bytesInNewSpace = pastSpace.firstFreeSlot - pastSpace.firstSlot;
  l.largeSpaceBase = ltAt(largeSpace.firstBlock)->dataPtr;
  l.bytesInLargeSpace = ltAt(largeSpace.lastBlock)->dataPtr - l.largeSpaceBase;
  l.ltBase = largeSpace.bottomLtEntry;
  l.bytesInLt = largeSpace.topLtEntry - largeSpace.bottomLtEntry + bytesInLtEntry;
  const oldSpaceSegment *first = segAt(oldSpaceSegs.firstSeg);
  l.oldSpaceBase = first->firstSlot;
  l.otBase = first->firstFreeOtEntry + 12;
  q32 dataBytes = 0, otBytes = 0, segments = 0;
  for (q32 seg = oldSpaceSegs.firstSeg; seg; seg = segAt(seg)->nextSeg) {
    const oldSpaceSegment *s = segAt(seg);
    dataBytes += s->firstFreeSlot - s->firstSlot;
    otBytes += s->firstOtEntry - s->firstFreeOtEntry;
    segments++;
  }
  l.bytesInOldSpace = dataBytes;
  l.bytesInOt = otBytes;
  l.numSandbars = segments - 1;
  l.firstThreadedOtEntry = oldSpaceSegs.firstThreadedOtEntry;
  l.numThreadedOtEntries = oldSpaceSegs.numThreadedOtEntries;
  l.firstThreadedData = threadedDataForSnapshot;
  l.numThreadedData = oldSpaceSegs.numThreadedData;
  l.numThreadedDataSlots = oldSpaceSegs.numThreadedDataSlots;
  l.permSpaceBase = permSpace.firstSlot;
  l.bytesInPermSpace = permSpace.firstFreeSlot - permSpace.firstSlot;
  l.permOtBase = permSpace.firstFreeOtEntry + 12;
  l.bytesInPermOt = permSpace.firstOtEntry + 12 - l.permOtBase;
  l.psFirstThreadedData = permSpaceSegs.firstThreadedData;
  const fixedSpaceSegment *fs = fixedSegmentView(fixedSpaceSegs.firstSeg);
  l.fixedSpaceBase = ftAt(fs->firstBlock)->dataPtr;
  l.bytesInFixedSpace = q32(occupiedFsDataSlots()) * 4;
  l.ftBase = fs->bottomFtEntry;
  l.bytesInFt = q32(occupiedFtSlots()) * 4;
  return l;
}

namespace {

int writeSections(int fd, int policy, ulonglong *bytesWritten) {
  alignas(8) q8 header[imageHeaderBytes];
  buildSnapshotHeader(header, liveImageLayout(), sysOopRegistryOop, lastHash, policy);
  q32 headerBytes;
  if (int status = writeHeaderBytes(fd, header, &headerBytes)) return status;
  *bytesWritten += headerBytes;
  memUIndex count = 0;
  if (int status = writePermSpace(fd, &count)) return status;
  *bytesWritten += count;
  int error = 0;
  q32 pastBytes = pastSpace.firstFreeSlot - pastSpace.firstSlot;
  if (pastBytes && pdWrite(fd, hostPtr(pastSpace.firstSlot), pastBytes, &error) != pastBytes)
    return error ? error : -1;
  *bytesWritten += pastBytes;
  memStrategy(1);
  count = 0;
  if (int status = writeLargeSpace(fd, &count)) return status;
  *bytesWritten += count;
  memStrategy(1);
  count = 0;
  if (int status = writeFixedSpace(fd, &count)) return status;
  *bytesWritten += count;
  count = 0;
  if (int status = writeOldSpace(fd, &count)) return status;
  *bytesWritten += count;
  return 0;
}

}  // namespace

int writeSnapshotFile(int fd, int policy, ulonglong *bytesWritten) {
  *bytesWritten = 0;
  objEndLoans();
  canonicalizeRt();
  shiftFinalQueueEntries();
  cacheOldRtOop();
  if (policy != normalLoad) absorbPermSpace();
  if (pdStartLongComp) pdStartLongComp(10000);
  pdBeginCritical();
  int status = writeSections(fd, policy, bytesWritten);
  if (policy != normalLoad) restorePermSpace();
  memStrategy(0);
  pdEndCritical();
  if (pdFinishLongComp) pdFinishLongComp();
  return status;
}

namespace {
// Opens, writes and closes the image file; 0 or the error number.
int writeImageFile(const char *name, int policy, ulonglong *bytesWritten) {
  int error = 0;
  int fd = pdOpenImage(name, pdImageWriteMode, &error);
  if (fd < 0) return error ? error : -1;
  int status = writeSnapshotFile(fd, policy, bytesWritten);
  if (status == 0) return pdCloseImage(fd);
  pdDiscardImage(fd);
  return status;
}

}  // namespace

int saveSnapshotTo(const char *path, int policy, ulonglong *bytesWritten) {
  *bytesWritten = 0;
  if (!prepareThreadedFreeListForSnapshot()) return -1;
  return writeImageFile(path, policy, bytesWritten);
}

// ---- The snapshot primitive -------------------------------------------------

namespace {

// A longer name would be refused by the file system.
constexpr q32 maxImageNameChars = PATH_MAX - 1;

// 0 when the receiver's first field is a String that fits [name]; ENAMETOOLONG
// for a longer String, -1 for anything else.
int copyImageName(oop receiver, char *name) {
  if (!oopIsObj(receiver) || !objHasPtrs(receiver) || objOopDataSlots(receiver) < 1) return -1;
  oop s = objSlot(receiver, 0);
  if (copyToCString(s, name, maxImageNameChars)) return 0;
  if (!oopIsObj(s) || objHasPtrs(s)) return -1;
  std::vector<char> whole(size_t(objDataSize(s)) + 1);
  return copyToCString(s, whole.data(), objDataSize(s)) ? ENAMETOOLONG : -1;
}

bool frameIsRunning() { return currentStack != 0 && !frameIsRoot(stackAt(currentStack)->fp); }

// The suspended context is kept in a temporary root across the collections
// that may move it; the active process holds it too, so that the saved
// image resumes there.
void holdSuspendedContext(oop ctx) {
  registerSysOop(ctx, temp1RegisteredOopX);
  oop process = activeProcess();
  if (oopIsObj(process) && objHasPtrs(process)) objStoreSlot(process, suspendedContextX, ctx);
}

oop heldSuspendedContext() { return sysOop(temp1RegisteredOopX); }

// Lets go of the suspended context and makes it the running activation
// again (nothing was held when no frame was running at the start).
void resumeHeldContext(bool inFrame) {
  if (!inFrame) return;
  oop ctx = heldSuspendedContext();
  oop process = activeProcess();
  if (oopIsObj(process) && objHasPtrs(process) && objSlot(process, suspendedContextX) == ctx)
    objStoreSlot(process, suspendedContextX, nilOop());
  registerSysOop(nilOop(), temp1RegisteredOopX);
  resumeContext(ctx);
}

// Empties eden and turns every frame into a context; false when the
// stacks, eden or the free lists could not be prepared.
bool prepareHeapForSnapshot() {
  blowAwayIncGC();
  return stabilizeAllStacks() && flushEden() && prepareThreadedFreeListForSnapshot();
}

// Emptying eden tenures it whole, into one old segment with room for all of
// it.  Old space can lack that room while it has plenty in pieces (a
// registry grown slot by slot leaves such pieces): collecting everything
// compacts old space, and when that is not enough old space grows, within
// the memory limit, by what new space holds.
bool makeRoomToEmptyNewSpace() {
  markSweepAndCompact(false);
  if (!oldSpaceTooFull()) return true;
  ulonglong newBytes = ulonglong(eden.firstFreeSlot - eden.firstSlot) + (pastSpace.firstFreeSlot - pastSpace.firstSlot);
  return growOldSpaceWithinLimit(newBytes + newBytes / 4 + 4 * FreeListSlots) && !oldSpaceTooFull();
}

// Suspends the running activation and prepares the heap; when that fails,
// resumes it, makes room once and tries again.
bool holdAndPrepareHeap(bool inFrame) {
  for (bool roomMade = false;; roomMade = true) {
    if (inFrame) holdSuspendedContext(suspendTopContext());
    if (prepareHeapForSnapshot()) return true;
    resumeHeldContext(inFrame);
    if (roomMade || !makeRoomToEmptyNewSpace()) return false;
  }
}

}  // namespace

oop snapshot(oop receiver, oop policyOop) {
  char name[maxImageNameChars + 1];
  if (int problem = copyImageName(receiver, name)) {
    if (problem > 0) FAIL_PRIM_WITH(primErrOsError, oopFromInt(problem), 1);
    FAIL_PRIM(primErrBadReceiver, 1);
  }
  if (!oopIsInt(policyOop) || oopIntVal(policyOop) < 0 || oopIntVal(policyOop) > 2)
    FAIL_PRIM(primErrBadArgument, 1);
  int policy = int(oopIntVal(policyOop));
  keepForSnapshot();
  pdBeginCritical();
  // The answer the restarted image sees.
  commitPrimitive(receiver);
  bool inFrame = frameIsRunning();
  // Called from C with no frame running, the active process keeps the
  // context it was suspended in.
  if (!holdAndPrepareHeap(inFrame)) {
    pdEndCritical();
    FAIL_PRIM(primErrNoMemory, 1);
  }
  compactLargeSpace();
  compactFixedSpace();
  vmDeepAssert(1, objectMemoryOk(false));
  vmDeepAssert(1, oldSpaceHasNoLeaks());
  if (!mapAllNPCs()) {
    resumeHeldContext(inFrame);
    pdEndCritical();
    FAIL_PRIM(primErrTranslation, 1);
  }
  ulonglong bytesWritten = 0;
  int status = writeImageFile(name, policy, &bytesWritten);
  resumeHeldContext(inFrame);
  // Every failure of the file carries an errno, so that the image can say why.
  if (status != 0) {
    pdEndCritical();
    FAIL_PRIM_WITH(primErrOsError, oopFromInt(status > 0 ? status : EIO), 1);
  }
  if (!pdBlessSnapshot(name, bytesWritten)) {
    int error = errno;
    pdEndCritical();
    FAIL_PRIM_WITH(primErrOsError, oopFromInt(error > 0 ? error : EIO), 1);
  }
  pdEndCritical();
  // The running image sees nil.
  if (anyReq != anyAck) return commitPrimitiveAndHandleRequests(nilOop());
  commitPrimitive(nilOop());
  if (inFrame && primitiveCalledFromNativeCode()) backToNcode();
  return nilOop();
}

// ---- The herald --------------------------------------------------------------

const char *imageHerald() { return viHeraldString[0] ? viHeraldString : versionString; }

oop getHeraldString(oop) {
  const char *herald = imageHerald();
  oop string = STStringWithSize(herald, q32(strlen(herald)));
  if (string == 0) FAIL_PRIM(primErrNoMemory, 0);
  return string;
}

// The herald goes into the header of the next snapshot.
oop setHeraldString(oop receiver, oop string) {
  if (!copyToCString(string, viHeraldString, hdrViHeraldStringBytes - 1)) FAIL_PRIM(primErrBadArgument, 1);
  return receiver;
}

void initSnapshotPrims() {
  addCPrimitive(303, getHeraldString, 0);
  addCPrimitive(304, setHeraldString, 1);
  addCPrimitive(405, snapshot, 1);
}
