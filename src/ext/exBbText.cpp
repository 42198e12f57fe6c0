// Line drawing and string display: one loaded BitBlt transfer repeated
// with a moving destination, the pen at every point between the ends of a
// line, or one glyph of a strip for every character of a byte string.
#include "ext/exBbModule.h"
#include "ext/exBbState.h"
#include "ext/exCTypes.h"
#include "mman/mmInteger.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTrusted.h"
#include "mman/mmTypes.h"
#include "prim/prUserApi.h"
#include "stack/primCall.h"

static int sign(int v) { return v > 0 ? 1 : v < 0 ? -1 : 0; }

// The line's end goes into the receiver's slots 10 and 11 as a program's
// stores would put it there: an immutable receiver, or one whose slots
// there the engine trusts (a method dictionary's methods), fails before
// anything is drawn, with the text of the refusal.
static void checkEndPointStores(oop rcvr) {
  if (objIsImmutable(rcvr)) {
    const char *frozen = immutableStoreRefusal(rcvr);
    failUserPrimitiveWith(frozen ? failureSaying(frozen) : primErrorEntry(primErrImmutable));
  }
  for (q32 slot : {10u, 11u})
    if (const char *refusal = trustedStoreRefusal(rcvr, slot, oopFromInt(0)))
      failUserPrimitiveWith(failureSaying(refusal));
}

static void storeIntegerSlot(oop o, int index, int value, int line) {
  oop v = cSignedToOop(value);
  if (v == nonOop) bbFail(line);
  objStoreSlot(o, q32(index), v);
}

oop primitiveDrawLoopXY(oop rcvr, oop xDeltaOop, oop yDeltaOop) {
  if (!oopIsInt(xDeltaOop)) bbFail(3379);
  if (!oopIsInt(yDeltaOop)) bbFail(3380);
  int xDelta = oopIntVal(xDeltaOop), yDelta = oopIntVal(yDeltaOop);
  loadBitBltFrom(rcvr);
  checkEndPointStores(rcvr);
  int dx1 = sign(xDelta), dy1 = sign(yDelta);
  int px = yDelta < 0 ? -yDelta : yDelta, py = xDelta < 0 ? -xDelta : xDelta;
  if (py > px) {
    int p = py / 2;
    for (int i = 1; i <= py; ++i) {
      bb.destX += dx1;
      if ((p -= px) < 0) bb.destY += dy1, p += py;
      if (i < py) copyBits();
    }
  } else {
    int p = px / 2;
    for (int i = 1; i <= px; ++i) {
      bb.destY += dy1;
      if ((p -= py) < 0) bb.destX += dx1, p += px;
      if (i < px) copyBits();
    }
  }
  storeIntegerSlot(rcvr, 10, bb.destX, 3473);
  storeIntegerSlot(rcvr, 11, bb.destY, 3474);
  return rcvr;
}

static bool isArray(oop o) { return oopIsObj(o) && objClass(o) == sysOop(arrayClassX); }

static int intElement(oop array, int index) {
  oop v = objSlot(array, q32(index));
  if (!oopIsInt(v)) bbFail(2285);
  return oopIntVal(v);
}

// Whether each glyph goes straight to the pixel-map loop.
static bool glyphsNeedPixelMap() {
  return !bb.noSource && bb.sourceForm != bb.destForm &&
         (bb.srcCmFlags != 0 || bb.sourceMSB != bb.destMSB || bb.sourceDepth != bb.destDepth);
}

oop primitiveDisplayStringstringfromtomapxTablekern(oop bbObj, oop sourceString, oop startIndexOop, oop stopIndexOop,
                                                    oop glyphMap, oop xTable, oop kernDeltaOop) {
  if (!oopIsInt(kernDeltaOop)) bbFail(3283);
  if (!isArray(xTable) || !isArray(glyphMap)) bbFail(3285);
  if (objOopDataSlots(glyphMap) != 256) bbFail(3288);
  int maxGlyph = int(objOopDataSlots(xTable)) - 2;
  if (!oopIsInt(stopIndexOop)) bbFail(3292);
  if (!oopIsInt(startIndexOop)) bbFail(3293);
  if (!oopIsObj(sourceString) || objHasPtrs(sourceString)) bbFail(3296);
  int startIndex = oopIntVal(startIndexOop), stopIndex = oopIntVal(stopIndexOop);
  if (startIndex < 1 || stopIndex < 1 || q32(stopIndex) > objDataSize(sourceString)) bbFail(3299);
  loadBitBltFrom(bbObj);
  if (bb.combinationRule == 30 || bb.combinationRule == 31) bbFail(3303);
  bool direct = glyphsNeedPixelMap();
  int kernDelta = oopIntVal(kernDeltaOop);
  for (int i = startIndex; i <= stopIndex; ++i) {
    int glyphIndex = intElement(glyphMap, objBytePtr(sourceString)[i - 1]);
    if (glyphIndex < 0 || glyphIndex > maxGlyph) bbFail(3312);
    bb.sourceX = intElement(xTable, glyphIndex);
    bb.width = intElement(xTable, glyphIndex + 1) - bb.sourceX;
    if (direct) {
      clipRange();
      if (bb.bbW > 0 && bb.bbH > 0) {
        copyLoopMasksAndAddresses();
        copyLoopPixMap();
      }
    } else {
      copyBits();
    }
    bb.destX += bb.width + kernDelta;
  }
  return bbObj;
}
