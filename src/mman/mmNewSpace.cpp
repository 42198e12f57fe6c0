// New space: the three area records, the walk step, the slow allocators,
// recycling, in-place shrinking, the global collector's sweep, checkers and
// printers.  Every operation that frees or shrinks keeps each area tiled
// exactly from firstSlot to firstFreeSlot.
#include "mman/mmNewSpace.h"
#include "mman/mmCompact.h"
#include "mman/mmOldSpace.h"
#include "mman/mmOldSpaceProvisional.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmSearch.h"
#include "mman/mmPolicyPrims.h"
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "stack/requests.h"
#include "prim/prGc.h"
#include "mman/mmAlloc.h"
#include "mman/mmFinalQueue.h"

#include <cstring>
#include <initializer_list>

using namespace spaceWords;

contiguousSpaceWithThreshold eden;
contiguousSpace pastSpace, futureSpace;
q32 newSpaceLowerBound, newSpaceUpperBound;
memUIndex scavengeWarningThreshold;
oop prevNewSpaceOkObj;

void writeNewSpaceSentinels() {
  *newWordAt(eden.firstFreeSlot) = bogusSentinel;
  *newWordAt(pastSpace.firstFreeSlot) = bogusSentinel;
  *newWordAt(futureSpace.firstFreeSlot) = bogusSentinel;
}

namespace {


// Lays out an object at [newOop] with its body at [dataPtr] up to [end].
void writeNewObj(oop newOop, q32 dataPtr, q32 end, oop clssTag, q32 bytes, oopUInt flagWord,
                 oop initVal) {
  entPtr(newOop) = dataPtr;
  entClass(newOop) = clssTag;
  entMisc(newOop) = flagWord;
  setSizeCode(newOop, bytes > 2015 ? longCode : bytes);
  if (bytes > 2015) wordAt(dataPtr - 4)[0] = bytes;
  if (initVal != 1)
    for (q32 *w = wordAt(dataPtr), *stop = wordAt(end); w < stop; w++) *w = initVal;
}

// Bumps [freeSlot] for an object of [bytes]; answers the object or 0 when
// it would pass [limit] (and then leaves the pointer as it was).
oop bumpAlloc(q32 &freeSlot, q32 limit, oop clssTag, q32 bytes, oopUInt flagWord, oop initVal) {
  q32 newOop = freeSlot;
  q32 dataPtr = newOop + newEntryBytes + (bytes > 2015 ? 4 : 0);
  ulonglong end = ulonglong(dataPtr) + ((ulonglong(bytes) + 3) & ~3ull);
  if (end > limit) return 0;
  freeSlot = q32(end);
  writeNewObj(newOop, dataPtr, q32(end), clssTag, bytes, flagWord, initVal);
  return newOop;
}

bool bodyIsInline(oop o) {
  q32 code = entSizeCode(o);
  return entPtr(o) - (code > 2015 ? 4 : 0) == o + newEntryBytes;
}

}  // namespace

oop getNextNewSpaceObj(oop objOop) {
  q32 k;
  if (entClass(objOop) == 0) {
    k = entMisc(objOop);
  } else if (bodyIsInline(objOop)) {
    q32 code = entSizeCode(objOop);
    k = code <= 2015 ? (code + 3) / 4 : (wordAt(entPtr(objOop) - 4)[0] + 7) / 4;
  } else {
    q32 behind = wordAt(objOop + newEntryBytes)[0];
    k = (behind & 3) == 3 ? behind >> 2 : 0;
  }
  return objOop + newEntryBytes + 4 * k;
}

// The past-eden-boundary case posts the scavenge too: the request stays
// posted while the object lands in past space.
oop allocInNewSpace(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal) {
  if (dataSize < 0) return nonOop;
  q32 bytes = q32(dataSize);
  q32 newOop = eden.firstFreeSlot;
  ulonglong end = ulonglong(newOop) + newEntryBytes + (bytes > 2015 ? 4 : 0) + ((ulonglong(bytes) + 3) & ~3ull);
  if (end > eden.warningThreshold) setRequest(scavengeRequest);
  if (end > eden.boundary) return allocInPastSpace(clssTag, dataSize, flagWord, initVal);
  return bumpAlloc(eden.firstFreeSlot, eden.boundary, clssTag, bytes, flagWord, initVal);
}

oop allocInPastSpace(oop clssTag, oopInt dataSize, oopUInt flagWord, oop initVal) {
  if (dataSize < 0) return nonOop;
  return bumpAlloc(pastSpace.firstFreeSlot, pastSpace.boundary, clssTag, q32(dataSize), flagWord, initVal);
}

void recycleNewOtEntry(oop objOop, memUIndex jumpSlots) {
  entPtr(objOop) = 0;
  entClass(objOop) = 0;
  entMisc(objOop) = jumpSlots;
}

// A filler's flag word is its word count, not a size field: only a real
// object can own a large- or fixed-space block.
void recycleNewObj(oop objOop) {
  writeNewSpaceSentinels();
  oop next = getNextNewSpaceObj(objOop);
  memUIndex jump = (next - objOop - newEntryBytes) / 4;
  if (entClass(objOop) != 0) {
    q32 code = entSizeCode(objOop);
    if (code == largeCode)
      reRegisterLargeObj(objOop, nonOop);
    else if (code == fixedCode)
      reRegisterFixedObj(objOop, nonOop);
  }
  recycleNewOtEntry(objOop, jump);
}

oop shrinkOrCopyNewObj(oop obj, memUIndex newSlots) {
  if (!entHasPtrs(obj)) return nonOop;
  q32 code = entSizeCode(obj);
  q32 oldBytes = entByteSize(obj);
  memUIndex sizeSlots = (oldBytes + 3) / 4;
  if (newSlots > sizeSlots) return nonOop;
  q32 newBytes = newSlots * 4;
  q32 body = entPtr(obj);
  if (sizeSlots - newSlots > 2 && body != 0 && body < oldNewSpaceBoundary) {
    memUIndex fillerWords = sizeSlots - newSlots - 3;
    if (code == longCode && newBytes <= 2015) {
      memmove(hostPtr(body - 4), hostPtr(body), newBytes);
      body -= 4;
      entPtr(obj) = body;
      setSizeCode(obj, newBytes);
      fillerWords++;
    } else if (code == longCode) {
      wordAt(body - 4)[0] = newBytes;
    } else {
      setSizeCode(obj, newBytes);
    }
    recycleNewOtEntry(body + newBytes, fillerWords);
    return obj;
  }
  q32 savedMisc = entMisc(obj), savedWord = code == longCode ? wordAt(body - 4)[0] : 0;
  if (newBytes > 2015) {
    wordAt(body - 4)[0] = newBytes;
  } else {
    setSizeCode(obj, newBytes);
  }
  oop copy = createShallowCopyOf(obj);
  entMisc(obj) = savedMisc;
  if (code == longCode) wordAt(body - 4)[0] = savedWord;
  return copy;
}

void sweepNewSpace() {
  writeNewSpaceSentinels();
  for (contiguousSpace area : {contiguousSpace{eden.firstSlot, eden.firstFreeSlot, eden.boundary}, pastSpace}) {
    for (oop o = area.firstSlot; o < area.firstFreeSlot;) {
      oop next = getNextNewSpaceObj(o);
      if (entClass(o) != 0 && entIsMarked(o)) {
        entMisc(o) &= ~markBit;
        entClass(o) = forwardedOop(entClass(o));
        if (entSizeCode(o) != largeCode && entHasPtrs(o) && entPtr(o) != 0) {
          memUIndex words = (entByteSize(o) + 3) / 4;
          q32 *w = wordAt(entPtr(o));
          for (memUIndex i = 0; i < words; i++)
            if ((w[i] & 1) == 0) w[i] = forwardedOop(w[i]);
        }
      } else {
        recycleNewObj(o);
      }
      o = next;
    }
  }
}

oop searchNewSpace(q32 startPtr, q32 stopPtr, oop classOop) {
  writeNewSpaceSentinels();
  for (oop o = startPtr; o < stopPtr && entPtr(o) != bogusSentinel; o = getNextNewSpaceObj(o))
    if (entClass(o) != 0 && entClass(o) == classOop) return o;
  return nonOop;
}
