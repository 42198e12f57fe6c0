// The snapshot writer.  The header comes from the live spaces; the sections
// follow in file order, each written by its space: perm space, past space,
// large space, fixed space, old space.
#include "mman/mmSnapshot.h"

#include "ext/exMem.h"
#include "mman/mmFinal.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmImageFile.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmOldGrow.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRt.h"
#include "mman/mmOldRt.h"
#include "ext/exNamedVars.h"
#include "ext/exError.h"
#include "plat/unxImage.h"
#include "prim/prUserApi.h"
#include "stack/primCall.h"
#include "tran/nmPrimTable.h"
#include "plat/unxSignal.h"
#include "plat/unxGui.h"

#include <algorithm>
#include <cstring>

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

int saveSnapshotTo(const char *path, int policy, ulonglong *bytesWritten) {
  *bytesWritten = 0;
  if (!prepareThreadedFreeListForSnapshot()) return -1;
  int error = 0;
  int fd = pdOpenImage(path, pdImageWriteMode, &error);
  if (fd < 0) return error ? error : -1;
  int status = writeSnapshotFile(fd, policy, bytesWritten);
  if (status == 0) return pdCloseImage(fd);
  pdDiscardImage(fd);
  return status;
}

// ---- The herald --------------------------------------------------------------

oop getHeraldString(oop) {
  const char *herald = currentHerald();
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
  addRegisteredNamedObject(
      {"heraldString", viHeraldString, regStringOrNil, 12, namedStringOrNil, int(hdrViHeraldStringBytes)});
  addCPrimitive(303, getHeraldString, 0);
  addCPrimitive(304, setHeraldString, 1);
}
