// Page mapping on the low arena.  Mapped blocks and "process heap" blocks
// both come from the arena; heap blocks are remembered here by base and
// length so that pdFreeMemory can give them back.
#include "plat/svr4Map.h"

#include "ext/exError.h"
#include "plat/lnxArena.h"
#include "stack/flavour.h"
#include "stack/zemOptions.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <unistd.h>

namespace {

constexpr q32 mapFlagsShown = 0x1002;  // anonymous and private, as the trace prints them

// Mapping trace: normal build, option word bit 0x1.
inline bool tracing() { return aidsBuilt && zemOptionSet(zem_traceHeapMapping); }

memIndex pageSize = 0;  // 0: not yet obtained

memUIndex roundToPages(memUIndex bytes) {
  memUIndex ps = memUIndex(pdGetPagesize());
  return (bytes + ps - 1) / ps * ps;
}

// Execute permission asks for memory that code is written into and run
// from; the arena's code is run by our interpreter, not by the host, so such
// memory is readable and writable, and nothing is host-executable.
ArenaAccess accessFor(MemProt mp) {
  if (mp & MemProtExec) return arenaRW;
  switch (mp & MemProtReadWrite) {
  case MemProtNone: return arenaNone;
  case MemProtRead: return arenaRead;
  default: return arenaRW;
  }
}


// The lowest free range of the arena at or above [hint] that holds [bytes],
// read from the kernel's map of this process; 0 when none.
q32 findGapAbove(q32 hint, ulonglong bytes) {
  ulonglong cursor = hint < arenaLowest() ? arenaLowest() : hint;
  ulonglong end = arenaLimit();
  FILE *maps = fopen("/proc/self/maps", "r");
  if (!maps) return 0;
  char line[512];
  q32 found = 0;
  while (fgets(line, sizeof line, maps)) {
    ulonglong lo, hi;
    if (!readMapsRange(line, &lo, &hi)) continue;
    if (hi <= cursor) continue;
    if (lo >= end) break;
    if (lo > cursor && lo - cursor >= bytes) break;
    cursor = hi;
  }
  fclose(maps);
  if (cursor + bytes <= end) found = q32(cursor);
  return found;
}

// Heap blocks by base address, with their mapped lengths.
std::map<q32, q32> &heapBlocks() {
  static std::map<q32, q32> blocks;
  return blocks;
}

// One injected failure, when any is pending.
bool injectFailure(int &count) {
  if (count <= 0) return false;
  count--;
  return true;
}

}  // namespace

// The heap's mappings are filled object after object, and most of the cost
// of filling a heap of a gigabyte is the first touch of each page: in huge
// pages it faults once per 2 MB instead of once per 4 KB.
void adviseHugePages(q32 start, memUIndex len) {
  constexpr ulonglong huge = 2u << 20;
  ulonglong lo = (ulonglong(start) + huge - 1) & ~(huge - 1);
  ulonglong hi = (ulonglong(start) + len) & ~(huge - 1);
  if (hi > lo) (void)madvise(hostPtr(q32(lo)), size_t(hi - lo), MADV_HUGEPAGE);
}

int pdFailMaps, pdFailUnmaps;

memIndex pdGetPagesize() {
  if (pageSize == 0) pageSize = memIndex(getpagesize());
  if (pageSize < 1) pageSize = 8192;
  return pageSize;
}

q32 pdMapMemory(memUIndex quantaSize, q32 quantaStartHint, memIndex alignment, MemProt mp,
                memUIndex *quantaAllocatedP) {
  (void)alignment;
  memUIndex len = roundToPages(quantaSize);
  if (tracing())
    printf("pdMapMemory (0x%lx (%lu) -> 0x%lx (%lu)):\n", (unsigned long)quantaSize,
           (unsigned long)quantaSize, (unsigned long)len, (unsigned long)len);
  if (len == 0 || len < quantaSize || injectFailure(pdFailMaps)) return 0;
  q32 start = 0;
  if (quantaStartHint == 0) {
    start = arenaMap(len, accessFor(mp));
  } else {
    q32 hint = q32(roundToPages(quantaStartHint));
    if (hint < quantaStartHint) return 0;  // no page above the hint
    // Another mapping may appear between reading the map and mapping.
    for (int attempt = 0; attempt < 4 && start == 0; attempt++) {
      q32 gap = findGapAbove(hint, len);
      if (gap == 0) break;
      if (tracing())
        printf("\tmmap(start:0x%lx(%lu),size:0x%lx(%lu),PROT_RWX:0x%lx,FLAGS:0x%lx,fd:%d,off:0)\n",
               (unsigned long)gap, (unsigned long)gap, (unsigned long)len, (unsigned long)len,
               (unsigned long)mp, (unsigned long)mapFlagsShown, -1);
      start = arenaMapAt(gap, len, accessFor(mp));
    }
  }
  if (tracing())
    printf("\tgot 0x%lx (%lu) (errno %lu)\n", (unsigned long)start, (unsigned long)start,
           (unsigned long)(start ? 0 : errno));
  if (start == 0) return 0;
  if (mp == MemProtReadWrite) adviseHugePages(start, len);
  if (quantaAllocatedP) *quantaAllocatedP = len;
  return start;
}

bool pdUnmapMemory(memUIndex quantaSize, q32 quantaStart) {
  memUIndex len = roundToPages(quantaSize);
  if (tracing())
    printf("pdUnmapMemory:\n\tmunmap(start:0x%lx(%lu),size:0x%lx(%lu))\n", (unsigned long)quantaStart,
           (unsigned long)quantaStart, (unsigned long)len, (unsigned long)len);
  if (!injectFailure(pdFailUnmaps) && arenaUnmap(quantaStart, len)) return true;
  if (tracing()) printf("\tmunmap failed, errno = %d\n", errno);
  reportErrorHere("couldn't munmap memory.  (see munmap(2))", 0x90200);
  return false;
}

q32 pdMoreMemory(memUIndex quantaIncrement, MemProt mp) {
  memUIndex len = roundToPages(quantaIncrement == 0 ? 1 : quantaIncrement);
  if (len < quantaIncrement || injectFailure(pdFailMaps)) return 0;
  q32 block = arenaMap(len, accessFor(mp));
  if (block) heapBlocks()[block] = len;
  return block;
}

void pdFreeMemory(q32 mem) {
  auto &blocks = heapBlocks();
  auto it = blocks.upper_bound(mem);
  if (it == blocks.begin()) return;
  --it;
  if (mem >= it->first + it->second) return;  // not a heap block
  arenaUnmap(it->first, it->second);
  blocks.erase(it);
}

void pdMemStrategy(int advice, q32 from, q32 to) {
  int sysAdvice;
  switch (advice) {
  case memAdviceNormal: sysAdvice = MADV_NORMAL; break;
  case memAdviceSequential: sysAdvice = MADV_SEQUENTIAL; break;
  case memAdviceRandom: sysAdvice = MADV_RANDOM; break;
  default: return;
  }
  ulonglong lo = roundToPages(from);
  ulonglong hi = ulonglong(to) + 1;
  if (hi > arenaLimit()) hi = arenaLimit();
  if (lo == 0 || lo >= hi) return;
  (void)madvise(hostPtr(q32(lo)), size_t(hi - lo), sysAdvice);
}

void pdSetMemExecPerm(q32 start, memUIndex len) {
  memUIndex ps = memUIndex(pdGetPagesize());
  vmAssert(ps > 0);
  q32 base = start / ps * ps;
  ulonglong end = (ulonglong(start) + len + ps - 1) / ps * ps;
  if (mprotect(hostPtr(base), size_t(end - base), accessFor(MemProtReadWriteExec)) != 0)
    perror("mprotect");
}

memIndex pdCopyFromExternalHeap(void *destinationPtr, const void *sourcePtr, int sourceKind,
                                memIndex numBytes) {
  (void)sourceKind;
  if (numBytes < 1) return numBytes;
  if (!destinationPtr || !sourcePtr) return -1;
  memcpy(destinationPtr, sourcePtr, size_t(numBytes));
  return numBytes;
}

memIndex pdCopyToExternalHeap(void *destinationPtr, const void *sourcePtr, int destinationKind,
                              memIndex numBytes) {
  return pdCopyFromExternalHeap(destinationPtr, sourcePtr, destinationKind, numBytes);
}
