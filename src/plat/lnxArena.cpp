// The low arena on Linux: where it begins (above the brk heap's reach) and
// ends (below 4 GiB), its free gaps read from /proc/self/maps, and the
// mappings placed in them with MAP_FIXED_NOREPLACE, so that a region never
// lands on memory someone else mapped.  Code gets a window of its own that
// nothing else is mapped in.
#include "plat/lnxArena.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <unistd.h>
#include <vector>

// The end of the executable's data, where the kernel's brk heap begins
// before its random shift.
extern "C" char _end;

namespace {

constexpr ulonglong mib = 1ull << 20;
// The kernel starts the brk heap at a random page up to 1 GiB above the
// executable's data, and malloc grows it from there.  A region placed where
// the heap may lie would move every region after it in some runs and not in
// others, so the arena starts above the heap's reach: its start and its
// first 256 MiB of growth.  Under a sanitizer the application's memory ends
// at 2 GiB and its allocator takes no brk heap, so the arena starts lower.
constexpr ulonglong brkShiftBytes = 1024 * mib;
constexpr ulonglong brkGrowthBytes = 256 * mib;

// Computed on every call: regions may be mapped before this file's statics
// are initialised.
q32 lowestArenaAddress() {
#if defined(ENGINE_SANITIZED) || defined(__SANITIZE_ADDRESS__)
  return 0x10000000;
#else
  ulonglong dataEnd = reinterpret_cast<uintptr_t>(&_end);
  ulonglong aligned = (dataEnd + 16 * mib - 1) & ~(16 * mib - 1);
  return q32(aligned + brkShiftBytes + brkGrowthBytes);
#endif
}

// The arena ends below the last page of the 32-bit range, so that the end
// of every region, computed in 32 bits, is above its start and never 0.
#if defined(ENGINE_SANITIZED) || defined(__SANITIZE_ADDRESS__)
constexpr ulonglong arenaEnd = 0x7fff0000ULL;
#else
constexpr ulonglong arenaEnd = 0x100000000ULL - arenaPageSize;
#endif

struct Gap {
  ulonglong from, to;
};

}  // namespace

namespace {
// The address of up to 16 lowercase hex digits at [p] (as the kernel
// writes them) into [value]; the character after it, or nullptr for none
// or too many.  strtoull's locale and sign handling cost more than the
// rest of start-up's dozen reads of the map.
const char *readAddress(const char *p, ulonglong *value) {
  ulonglong v = 0;
  const char *start = p;
  for (;; ++p) {
    char c = *p;
    unsigned digit = c >= '0' && c <= '9' ? unsigned(c - '0') : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10) : 16;
    if (digit == 16) break;
    v = v << 4 | digit;
  }
  if (p == start || p - start > 16) return nullptr;
  *value = v;
  return p;
}
}  // namespace

bool readMapsRange(const char *line, ulonglong *lo, ulonglong *hi, const char **perms) {
  const char *end = readAddress(line, lo);
  if (!end || *end != '-') return false;
  end = readAddress(end + 1, hi);
  if (!end || *end != ' ') return false;
  if (perms) *perms = end + 1;
  return true;
}

namespace {

// The free ranges inside [from, to), from the kernel's own map.
std::vector<Gap> gapsWithin(ulonglong from, ulonglong to) {
  std::vector<Gap> gaps;
  FILE *maps = fopen("/proc/self/maps", "r");
  ulonglong cursor = from;
  if (maps) {
    char line[512];
    while (fgets(line, sizeof line, maps)) {
      ulonglong lo, hi;
      if (!readMapsRange(line, &lo, &hi)) continue;
      if (hi <= cursor) continue;
      if (lo >= to) break;
      if (lo > cursor) gaps.push_back({cursor, lo});
      cursor = hi;
    }
    fclose(maps);
  }
  if (cursor < to) gaps.push_back({cursor, to});
  return gaps;
}

// The code window, once chosen (0 before).  Nothing but code is mapped there.
q32 codeWindowLow;

bool overlapsCodeWindow(ulonglong addr, ulonglong bytes) {
  return codeWindowLow && addr < codeWindowLow + arenaCodeWindowBytes && codeWindowLow < addr + bytes;
}

bool insideCodeWindow(ulonglong addr, ulonglong bytes) {
  return codeWindowLow && addr >= codeWindowLow && addr + bytes <= codeWindowLow + arenaCodeWindowBytes;
}

// Translated code checks a base register inline only from 64 KiB inside the
// arena, so regions are placed above that.
ulonglong firstPlacedAddress() { return ulonglong(lowestArenaAddress()) + 0x10000; }

// Native code may still reach below the first placed address (a checked
// base less a displacement, or any access the inline check lets through as
// the arena's), so the range is taken with no access before anything else
// is mapped: such an access faults, and the brk heap, which may grow up to
// the arena, stops below it rather than lie where native code can store.
bool reserveUnplacedStart() {
  q32 low = lowestArenaAddress();
  ulonglong bytes = firstPlacedAddress() - low;
  void *p = mmap(hostPtr(low), bytes, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (p != MAP_FAILED && p != hostPtr(low)) munmap(p, bytes);   // an old kernel took it as a hint
  return p == hostPtr(low);
}

// The free ranges of the arena outside the code window.
std::vector<Gap> arenaGaps() {
  std::vector<Gap> gaps;
  ulonglong windowEnd = ulonglong(codeWindowLow) + arenaCodeWindowBytes;
  for (Gap g : gapsWithin(firstPlacedAddress(), arenaEnd)) {
    if (!overlapsCodeWindow(g.from, g.to - g.from)) {
      gaps.push_back(g);
      continue;
    }
    if (g.from < codeWindowLow) gaps.push_back({g.from, codeWindowLow});
    if (g.to > windowEnd) gaps.push_back({windowEnd, g.to});
  }
  return gaps;
}

bool fitsArena(ulonglong addr, ulonglong bytes) {
  return addr >= lowestArenaAddress() && bytes <= arenaEnd && addr <= arenaEnd - bytes;
}

}  // namespace

q32 startOfStackZone, endOfStackZone;

q32 arenaLowest() { return lowestArenaAddress(); }
ulonglong arenaLimit() { return arenaEnd; }

ulonglong physicalMemoryBytes() {
  long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  return pages > 0 && pageSize > 0 ? ulonglong(pages) * ulonglong(pageSize) : 0;
}

namespace {

// Maps at exactly [addr]: anonymous zeroed memory, or, with a descriptor, a
// private copy-on-write view of the file from [offset].
q32 mapExactly(q32 addr, ulonglong bytes, ArenaAccess access, int fd, ulonglong offset) {
  static const bool unplacedStartReserved = reserveUnplacedStart();
  (void)unplacedStartReserved;
  bytes = arenaRoundUp(bytes);
  if (bytes == 0 || addr % arenaPageSize != 0 || !fitsArena(addr, bytes)) return 0;
  int flags = MAP_PRIVATE | MAP_FIXED_NOREPLACE | MAP_NORESERVE | (fd < 0 ? MAP_ANONYMOUS : 0);
  void *p = mmap(hostPtr(addr), bytes, access, flags, fd, off_t(offset));
  if (p == MAP_FAILED) return 0;
  if (p != hostPtr(addr)) {  // an old kernel that took the flag as a hint
    munmap(p, bytes);
    return 0;
  }
  return addr;
}

// Maps in the first gap that fits, in the code window or outside it.
q32 mapAnywhere(ulonglong bytes, ArenaAccess access, int fd, ulonglong offset, bool code = false) {
  bytes = arenaRoundUp(bytes);
  if (bytes == 0 || bytes > arenaEnd) return 0;
  // Another thread may map between reading the gaps and mapping; try again.
  for (int attempt = 0; attempt < 4; attempt++) {
    bool raced = false;
    auto gaps = code ? gapsWithin(codeWindowLow, ulonglong(codeWindowLow) + arenaCodeWindowBytes) : arenaGaps();
    for (const Gap &g : gaps) {
      if (g.to - g.from < bytes) continue;
      if (q32 a = mapExactly(q32(g.from), bytes, access, fd, offset)) return a;
      raced = errno == EEXIST;
      break;
    }
    if (!raced) return 0;
  }
  return 0;
}

}  // namespace

q32 arenaMapAt(q32 addr, ulonglong bytes, ArenaAccess access) {
  if (overlapsCodeWindow(addr, arenaRoundUp(bytes))) return errno = EEXIST, 0;
  return mapExactly(addr, bytes, access, -1, 0);
}

q32 arenaMap(ulonglong bytes, ArenaAccess access, q32 hint) {
  if (hint) {
    if (q32 a = arenaMapAt(hint, bytes, access)) return a;
  }
  return mapAnywhere(bytes, access, -1, 0);
}

q32 arenaCodeLow() {
  // The first gap of the window's size when first asked: the tables that
  // cover the window are allocated once, so it never moves.
  static const q32 low = [] {
    for (const Gap &g : arenaGaps())
      if (g.to - g.from >= arenaCodeWindowBytes) return codeWindowLow = q32(g.from);
    return q32(0);
  }();
  return low;
}

q32 arenaMapCode(ulonglong bytes, ArenaAccess access, q32 hint) {
  if (arenaCodeLow() == 0) return 0;
  if (hint && insideCodeWindow(hint, arenaRoundUp(bytes))) {
    if (q32 a = mapExactly(hint, bytes, access, -1, 0)) return a;
  }
  return mapAnywhere(bytes, access, -1, 0, true);
}

// A negative descriptor would ask for anonymous memory: refuse it.
q32 arenaMapFileAt(int fd, ulonglong offset, ulonglong bytes, q32 addr) {
  if (fd < 0) return errno = EBADF, 0;
  if (overlapsCodeWindow(addr, arenaRoundUp(bytes))) return errno = EEXIST, 0;
  return mapExactly(addr, bytes, arenaRW, fd, offset);
}

q32 arenaMapFile(int fd, ulonglong offset, ulonglong bytes) {
  if (fd < 0) return errno = EBADF, 0;
  return mapAnywhere(bytes, arenaRW, fd, offset);
}

namespace {
std::atomic<q32> unmaps{0};
}

bool arenaUnmap(q32 addr, ulonglong bytes) {
  bytes = arenaRoundUp(bytes);
  if (addr % arenaPageSize != 0 || !fitsArena(addr, bytes)) return false;
  unmaps.fetch_add(1, std::memory_order_relaxed);
  return munmap(hostPtr(addr), bytes) == 0;
}

q32 arenaUnmapCount() { return unmaps.load(std::memory_order_relaxed); }

bool arenaProtect(q32 addr, ulonglong bytes, ArenaAccess access) {
  bytes = arenaRoundUp(bytes);
  if (addr % arenaPageSize != 0 || !fitsArena(addr, bytes)) return false;
  return mprotect(hostPtr(addr), bytes, access) == 0;
}
