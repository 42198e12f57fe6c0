// The scavenge thresholds as the image reads and sets them (fractions from 0
// to 1 of eden, a survivor space and large space) and their persistence in
// the image header, in ten-thousandths, 0 meaning the built-in default.
#include "mman/mmAlloc.h"
#include "mman/mmImageFile.h"
#include "mman/mmImageFormat.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmScavenge.h"
#include "mman/mmTypes.h"
#include "plat/unxGui.h"
#include "stack/contexts.h"
#include "stack/frames.h"
#include "stack/primCall.h"
#include "stack/requests.h"
#include "stack/stackZone.h"
#include "tran/nmPrimTable.h"
#include "tran/tAlloc.h"

#include <cstring>

namespace {

constexpr memIndex defaultTenureSlots = 40960 / 4;
constexpr memIndex defaultLargeSpaceThreshold = 5000;

float edenSlots() { return float((eden.boundary - eden.firstSlot) / 4); }
float survivorSlots() { return float((pastSpace.boundary - pastSpace.firstSlot) / 4); }
float largeSpaceSlots() {
  if (largeSpace.firstBlock == 0) return 0;
  return float((largeSpace.topLtEntry - ltAt(largeSpace.firstBlock)->dataPtr + 20) / 4);
}

q32 encodeFraction(float f) { return q32(f * 10000.0f + 0.5f); }

// A threshold element: nil (unchanged), or a Float not above 1.0.  A NaN
// compares false with everything, so it is refused like a value above 1.
enum class Element { unchanged, given, bad };
Element readElement(oop e, float *value) {
  if (e == nilOop()) return Element::unchanged;
  if (!oopIsObj(e) || objClass(e) != sysOop(floatClassX) || objDataSize(e) < 4) return Element::bad;
  memcpy(value, objBytePtr(e), 4);
  return *value <= 1.0f ? Element::given : Element::bad;
}

// Changing the eden threshold discards native code, which embeds it; every
// frame becomes a context first.  False (nothing changed) when they cannot.
bool changeEdenThreshold(q32 newThreshold) {
  // Called from C with no frame running (start-up, tests) there is no
  // activation to suspend and resume.
  bool inFrame = currentStack != 0 && !frameIsRoot(stackAt(currentStack)->fp);
  oop context = inFrame ? suspendTopContext() : nonOop;
  pdStartLongComp(100);
  if (!stabilizeAllStacks()) {
    pdFinishLongComp();
    return false;
  }
  eden.warningThreshold = newThreshold;
  tranNoteEdenWarningThresholdChanged();
  if (inFrame) resumeContext(context);
  pdFinishLongComp();
  return true;
}

oop newFloat(float x) {
  oop f = allocSmallObjInline(sysOop(floatClassX), 4, isImmutableBit, 1);
  if (f != nonOop) memcpy(objBytePtr(f), &x, 4);
  return f;
}

}  // namespace

oop setThresholds(oop receiver, oop thresholds) {
  if (!oopIsObj(thresholds) || objClass(thresholds) != sysOop(arrayClassX) || !objHasPtrs(thresholds) ||
      objOopDataSlots(thresholds) < 3)
    FAIL_PRIM(primErrBadArgument, 1);
  float f[3] = {};
  Element kind[3];
  for (q32 i = 0; i < 3; i++) {
    kind[i] = readElement(objSlot(thresholds, i), &f[i]);
    if (kind[i] == Element::bad) FAIL_PRIM(primErrBadArgument, 1);
  }
  memLayoutS &l = imageLayout;
  q32 newEdenThreshold = eden.warningThreshold;
  q32 scavengeSize = l.scavengeThresholdSize;
  if (kind[0] == Element::given) {
    bool restore = f[0] < 0;
    newEdenThreshold = restore ? eden.boundary - 4 * scavengeWarningThreshold
                               : eden.firstSlot + 4 * q32(f[0] * edenSlots());
    scavengeSize = restore ? 0 : encodeFraction(f[0]);
  }
  if (kind[1] == Element::given) {
    bool restore = f[1] < 0;
    setTenureThreshold(restore ? defaultTenureSlots : memIndex(f[1] * survivorSlots()));
    l.tenureThresholdSize = restore ? 0 : encodeFraction(f[1]);
  }
  if (kind[2] == Element::given) {
    bool restore = f[2] < 0;
    largeSpace.lowSpaceThreshold =
        restore ? defaultLargeSpaceThreshold : memIndex((1.0f - f[2]) * largeSpaceSlots());
    l.largeSpaceThresholdSize = restore ? 0 : encodeFraction(f[2]);
  }
  commitPrimitive(receiver);
  if (newEdenThreshold != eden.warningThreshold) {
    if (!changeEdenThreshold(newEdenThreshold)) FAIL_PRIM(primErrNoMemory, 1);
  }
  // The saved fraction follows the eden threshold only once it took effect.
  l.scavengeThresholdSize = scavengeSize;
  if (anyReq != anyAck) return commitPrimitiveAndHandleRequests(receiver);
  return receiver;
}

oop defaultThresholds(oop) {
  oop array = allocSmallObjInline(sysOop(arrayClassX), 3 * 4, hasPtrsBit, nilOop());
  if (array == nonOop) FAIL_PRIM(primErrNoMemory, 0);
  float eSlots = edenSlots(), lSlots = largeSpaceSlots();
  float values[3] = {(eSlots - float(scavengeWarningThreshold)) / eSlots, float(defaultTenureSlots) / survivorSlots(),
                     (lSlots - float(defaultLargeSpaceThreshold)) / lSlots};
  for (q32 i = 0; i < 3; i++) {
    oop f = newFloat(values[i]);
    if (f == nonOop) FAIL_PRIM(primErrNoMemory, 0);
    objStoreSlot(array, i, f);
  }
  return array;
}

void initScavengePrims() {
  addCPrimitive(308, setThresholds, 1);
  addCPrimitive(309, defaultThresholds, 0);
}
