// Memory acquisition: mapping first when allowed, else the process heap
// with the alignment asked for.  How a block was obtained is the caller's
// record, handed back to lessMemory.
#include "ext/exMem.h"

#include "stack/flavour.h"

q32 maxPtr = 0xFFFFFFFF;

namespace {
memIndex cachedPageSize = 0;
}

q32 moreMemory(memUIndex quantaIncrement, bool canMapMemory, q32 addressHint, memIndex alignment,
               MemProt mp, bool *wasMapped, memUIndex *quantaAllocatedP) {
  if (cachedPageSize == 0) cachedPageSize = pdGetPagesize();
  if (canMapMemory) {
    if (wasMapped) *wasMapped = false;
    ulonglong ps = ulonglong(cachedPageSize);
    ulonglong hint = (ulonglong(addressHint) + ps - 1) / ps * ps;
    if (hint <= 0xFFFFFFFFull) {
      memIndex mapAlign = alignment > cachedPageSize ? alignment : cachedPageSize;
      if (q32 mem = pdMapMemory(quantaIncrement, q32(hint), mapAlign, mp, quantaAllocatedP)) {
        if (wasMapped) *wasMapped = true;
        return mem;
      }
    }
  }
  memUIndex mask = memUIndex(alignment) > 4 ? memUIndex(alignment) - 1 : 0;
  if (quantaAllocatedP) *quantaAllocatedP = 0;
  if (quantaIncrement + mask < quantaIncrement) return 0;
  q32 block = pdMoreMemory(quantaIncrement + mask, mp);
  if (block == 0) return 0;
  if (quantaAllocatedP) *quantaAllocatedP = quantaIncrement;
  return (block + mask) & ~mask;
}

bool lessMemory(q32 mem, memUIndex len, bool wasMapped) {
  if (wasMapped) {
    vmAssert(len > 0);
    return pdUnmapMemory(len, mem);
  }
  pdFreeMemory(mem);
  return true;
}
