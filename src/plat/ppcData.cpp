// The memory native code may read and write: the arena, the parts of the
// engine's own loaded image it may read, and the globals defined
// NATIVE_WRITABLE (mmTypes.h), the only stores it makes outside the arena.
// The interpreter and translated code check an aligned access against the
// three fast ranges inline (ppcData); ppcDataOk decides the rest.  The
// processor's and the translator's own state (PPC_PRIVATE) is in none.
#include "plat/ppcData.h"

#include "plat/lnxArena.h"
#include "plat/ppcCpu.h"
#include "plat/ppcDecoded.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>

PPC_PRIVATE PpcDataRanges ppcData;

extern "C" char __executable_start[], _end[], __start_ppc_private[], __stop_ppc_private[];
// Weak: an image that defines no NATIVE_WRITABLE global has no such section.
extern "C" char __start_ppc_writable[] __attribute__((weak)), __stop_ppc_writable[] __attribute__((weak));

namespace {

PPC_PRIVATE bool dataFound;

// The parts of the engine's own image that native code may read or write.
struct DataRange {
  q32 from, to;
  bool writable;
};
PPC_PRIVATE DataRange imageRanges[16];
PPC_PRIVATE int imageRangeCount;

// [range] from [low] over [span] bytes.
void setRange(PpcDataRange &range, q32 low, q32 span) {
  range.low = low;
  for (q32 size : {1u, 2u, 4u}) range.units[size] = span >> ppcAlignBits(size);
}

void findWritable() {
  bool any = __start_ppc_writable;
  setRange(ppcData.writable, any ? lowAddr(__start_ppc_writable) : 0,
           any ? q32(__stop_ppc_writable - __start_ppc_writable) : 0);
}

// The engine's writable globals, which translated code reads often: the
// largest writable range of the image.
void findGlobals() {
  q32 best = 0, low = 0;
  for (int i = 0; i < imageRangeCount; i++) {
    const DataRange &r = imageRanges[i];
    if (r.writable && r.to - r.from > best) {
      best = r.to - r.from;
      low = r.from;
    }
  }
  setRange(ppcData.globals, low, best);
}

// Takes the processor's own state (PPC_PRIVATE) out of the ranges.
void cutPrivateState() {
  q32 from = lowAddr(__start_ppc_private), to = lowAddr(__stop_ppc_private);
  for (int i = 0; i < imageRangeCount && to > from; i++) {
    DataRange &r = imageRanges[i];
    if (to <= r.from || r.to <= from) continue;
    DataRange after = {to, r.to, r.writable};
    r.to = std::max(r.from, from);
    if (after.to > after.from && imageRangeCount < int(std::size(imageRanges)))
      imageRanges[imageRangeCount++] = after;
  }
}

// The parts of the executable's mapping that native code may touch, read from
// the kernel's map once.
void findImageRanges() {
  ulonglong lo = reinterpret_cast<uintptr_t>(__executable_start);
  ulonglong hi = reinterpret_cast<uintptr_t>(_end);
  FILE *maps = fopen("/proc/self/maps", "r");
  if (!maps) return;
  char line[512];
  while (fgets(line, sizeof line, maps) && imageRangeCount < 16) {
    ulonglong from, to;
    const char *perms;
    if (!readMapsRange(line, &from, &to, &perms) || !perms[0] || !perms[1]) continue;
    if (to <= lo || from >= hi || perms[0] != 'r') continue;
    if (from < lo) from = lo;
    if (to > hi) to = (hi + arenaPageSize - 1) & ~ulonglong(arenaPageSize - 1);
    if (to > 0xFFFFFFFFull) continue;
    bool writable = perms[1] == 'w';
    DataRange *last = imageRangeCount ? &imageRanges[imageRangeCount - 1] : nullptr;
    if (last && last->to == from && last->writable == writable)
      last->to = q32(to);   // adjacent mappings alike, such as data and bss
    else
      imageRanges[imageRangeCount++] = {q32(from), q32(to), writable};
  }
  fclose(maps);
  cutPrivateState();
}

}  // namespace

void ppcDataInit() {
  if (dataFound) return;
  dataFound = true;
  setRange(ppcData.arena, arenaLowest(), q32(arenaLimit() - arenaLowest()));
  findImageRanges();
  findGlobals();
  findWritable();
}

bool ppcDataOk(q32 addr, q32 size, bool write) {
  if (!ppcInit() || (addr & (size - 1)) != 0) return false;
  if (addr - ppcData.arena.low < ppcData.arena.units[1]) return true;
  const PpcDataRange &w = ppcData.writable;
  if (write) return addr - w.low < w.units[1] && w.units[1] - (addr - w.low) >= size;
  for (int i = 0; i < imageRangeCount; i++) {
    const DataRange &r = imageRanges[i];
    if (addr >= r.from && addr - r.from < r.to - r.from && r.to - addr >= size) return true;
  }
  return false;
}
