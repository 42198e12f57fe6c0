// The low arena: every region that object memory or generated code addresses
// lies below 4 GiB, where a 32-bit address is the host address.  Regions are
// page aligned and obtained with mmap at chosen low addresses; there is no
// fallback to memory above the limit.
#pragma once
#include "mman/mmTypes.h"

#include <cassert>
#include <cstdint>
#include <sys/mman.h>

constexpr q32 arenaPageSize = 4096;

// No region of the arena is host-executable: the host runs nothing there.
// The PowerPC code of the zone and the glue window is data to our
// interpreter, and what it translates to x86-64 lives in a cache of its own
// above the arena.
enum ArenaAccess : int {
  arenaNone = PROT_NONE,
  arenaRead = PROT_READ,
  arenaRW = PROT_READ | PROT_WRITE,
};

// Lowest and highest (exclusive) addresses the arena hands out.  Under
// AddressSanitizer only the first 2 GiB are ordinary application memory.
q32 arenaLowest();
ulonglong arenaLimit();
// The stack zone's bounds (the stack zone sets them; 0 until it exists): an
// arena region that holds no objects, which the object checks tell apart
// from objects.
extern q32 startOfStackZone, endOfStackZone;

// The machine's physical memory in bytes (0 when the system does not say).
ulonglong physicalMemoryBytes();

// The range of one line of /proc/self/maps ("lo-hi perms ..."), and in
// [perms] where its permissions start; false for a line of another form.
// It is read without sscanf, whose set-up costs far more than the line:
// start-up reads the map a dozen times.
bool readMapsRange(const char *line, ulonglong *lo, ulonglong *hi, const char **perms = nullptr);

// Code runs only in the code window: the processor's decode and translation
// tables cover it, not the whole arena.  The window holds nothing but code
// (arenaMapCode); other maps never land there.  arenaCodeLow chooses it on
// first use and answers 0 when the arena has no room for it.
constexpr ulonglong arenaCodeWindowBytes = 32ull << 20;
q32 arenaCodeLow();
// Maps `bytes` of zeroed memory in the code window, at `hint` when free,
// else in the window's first gap; 0 when the window has no room.
q32 arenaMapCode(ulonglong bytes, ArenaAccess access, q32 hint = 0);

// Maps `bytes` (rounded up to pages) of zeroed memory with the given access.
// With a non-zero `hint`, tries exactly there first, then anywhere else.
// Answers the region's address, or 0 when no room is left below the limit.
q32 arenaMap(ulonglong bytes, ArenaAccess access, q32 hint = 0);
// Maps exactly at `addr` or answers 0 (never somewhere else).
q32 arenaMapAt(q32 addr, ulonglong bytes, ArenaAccess access);
// Maps [bytes] of the file [fd] from [offset] (a multiple of the page size)
// readable, writable and private (copy-on-write): exactly at [addr], or in
// the first gap that fits.  Answer the address or 0 (errno says why).
q32 arenaMapFileAt(int fd, ulonglong offset, ulonglong bytes, q32 addr);
q32 arenaMapFile(int fd, ulonglong offset, ulonglong bytes);
// Gives a region (or the tail or head of one) back.  Answers false on error.
bool arenaUnmap(q32 addr, ulonglong bytes);
// How many times arenaUnmap has been asked: an arena page once known mapped
// stays mapped while this count stays the same (mappings never replace
// one another).
q32 arenaUnmapCount();
bool arenaProtect(q32 addr, ulonglong bytes, ArenaAccess access);

inline ulonglong arenaRoundUp(ulonglong bytes) {
  return (bytes + arenaPageSize - 1) & ~ulonglong(arenaPageSize - 1);
}

// ---- Between 32-bit addresses and host pointers ----------------------------
// Use these everywhere instead of casts.
inline bool isLowAddress(const void *p) { return (uintptr_t(p) >> 32) == 0; }

inline void *hostPtr(q32 addr) { return reinterpret_cast<void *>(uintptr_t(addr)); }

template <class T> inline T *hostPtrTo(q32 addr) {
  return reinterpret_cast<T *>(uintptr_t(addr));
}

inline q32 lowAddr(const void *p) {
  assert(isLowAddress(p));
  return q32(uintptr_t(p));
}
