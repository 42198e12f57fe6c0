// Resumable incremental sweep and unmark of old space.  The position lives
// in statics between steps and is stored before requests are served, so an
// entry allocated meanwhile is marked exactly when the sweep has yet to
// reach it (see allocInOldSpace).
#include "mman/mmSweep.h"

#include "ext/exMem.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmVerify.h"
#include "stack/flavour.h"
#include "stack/requests.h"

using namespace spaceWords;

q32 segBeingSwept;
oop nextObjToSweep = 0xFFFFFFFF;
q32 nextSegToUnmark;
oop nextOopToUnmark;

namespace {


// Serves pending asynchronous requests; answers true when the step must
// stop for a process switch.
bool stopForRequests(bool isInterruptable) {
  if (!isInterruptable || anyReq == anyAck || !anyAsyncRequests()) return false;
  handleAsyncRequests();
  writeBackOldSpace();
  return isRequested(processSwitchRequest);
}

// Bytes that a dead entry frees, wherever its body lies.
q32 deadBytes(oop e) {
  q32 code = entSizeCode(e);
  if (code < longCode) return code;
  return entPtr(e) ? wordAt(entPtr(e) - 4)[0] + 4 : 0;
}

void freeDeadData(oop e) {
  q32 code = entSizeCode(e), body = entPtr(e);
  if (body == 0) return;
  if (code >= 1 && code <= longCode && body >= oldPermSpaceBoundary) {
    if (code == longCode)
      freeOldData(body - 4, (wordAt(body - 4)[0] + 7) / 4);
    else
      freeOldData(body, (code + 3) / 4);
  } else if (code == largeCode) {
    reRegisterLargeObj(e, nonOop);
  } else if (code == fixedCode) {
    reRegisterFixedObj(e, nonOop);
  }
}

// A dead entry still named by the remembered table cannot be reused: it
// becomes an empty ByteArray.  The store check of its new class has nothing
// to do: the entry is listed already and, being dead, unmarked.
void freeDeadEntry(oop e) {
  vmAssert(!(entMisc(e) & inRtBit));
  if (entMisc(e) & inRtBit) {
    entClass(e) = sysOop(byteArrayClassX);
    setSizeCode(e, 0);
    entPtr(e) = 0;
    return;
  }
  entClass(e) = 0;
  entPtr(e) = oldSpaceSegs.firstThreadedOtEntry;
  oldSpaceSegs.firstThreadedOtEntry = e;
  oldSpaceSegs.numThreadedOtEntries++;
}

}  // namespace

void resetAfterIncSweepOfOldSpace() { nextObjToSweep = maxPtr; }

void saveOtBaseAfterIncMark() {
  writeBackOldSpace();
  vmAssert(oldSpaceSegsOk(nullptr));
  segBeingSwept = oldSpaceSegs.firstSeg;
  nextObjToSweep = segAt(segBeingSwept)->firstFreeOtEntry + bytesInOtEntry;
  resetIncSweepCounts();
}

int incSweepOldSpace(bool isInterruptable, memUIndex objs, memUIndex bytes) {
  writeBackOldSpace();
  if (nextObjToSweep == maxPtr || segBeingSwept == 0) return 1;
  q32 looked = 0, freed = 0, freedBytes = 0;
  q32 seg = segBeingSwept;
  oop e = nextObjToSweep;
  auto saveCounts = [&] {
    incSweepCount += looked;
    incSweepReclaimedCount += freed;
    incSweepReclaimedBytes += freedBytes;
  };
  for (;;) {
    while (e <= segAt(seg)->firstOtEntry) {
      nextObjToSweep = e;
      if (stopForRequests(isInterruptable) || looked >= objs || freedBytes >= bytes) {
        saveCounts();
        return 0;
      }
      looked++;
      if (entIsMarked(e)) {
        entMisc(e) &= ~markBit;
      } else if (entClass(e) != 0) {
        freed++;
        freedBytes += deadBytes(e);
        freeDeadData(e);
        freeDeadEntry(e);
      }
      e += bytesInOtEntry;
    }
    q32 next = segAt(seg)->nextSeg;
    if (next == 0) break;
    seg = segBeingSwept = next;
    e = segAt(seg)->firstFreeOtEntry + bytesInOtEntry;
  }
  saveCounts();
  resetAfterIncSweepOfOldSpace();
  return 1;
}

void prepareToUnmarkOldSpace() {
  writeBackOldSpace();
  nextSegToUnmark = oldSpaceSegs.firstSeg;
  nextOopToUnmark = segAt(nextSegToUnmark)->firstFreeOtEntry + bytesInOtEntry;
  incUnmarkCount = 0;
}

int incUnmarkOldSpace(bool isInterruptable, memUIndex objs, memUIndex bytes) {
  (void)bytes;
  writeBackOldSpace();
  q32 looked = 0;
  q32 seg = nextSegToUnmark;
  oop e = nextOopToUnmark;
  for (;;) {
    while (seg && e <= segAt(seg)->firstOtEntry) {
      nextOopToUnmark = e;
      if (stopForRequests(isInterruptable) || looked >= objs) {
        incUnmarkCount += looked;
        return 0;
      }
      oop top = segAt(seg)->firstOtEntry;
      if (top - e > 191) {
        for (int i = 0; i < 16; i++) entMisc(e + i * bytesInOtEntry) &= ~markBit;
        looked += 16;
        e += 16 * bytesInOtEntry;
      }
      entMisc(e) &= ~markBit;
      looked++;
      e += bytesInOtEntry;
    }
    if (seg == 0 || segAt(seg)->nextSeg == 0) break;
    seg = nextSegToUnmark = segAt(seg)->nextSeg;
    e = nextOopToUnmark = segAt(seg)->firstFreeOtEntry + bytesInOtEntry;
  }
  incUnmarkCount += looked;
  return 1;
}
