// Instruction-cache flushing over the interpreter's decoded words.
#include "plat/ppcFlush.h"

#include "mman/mmTypes.h"
#include "plat/lnxArena.h"
#include "plat/ppcDecoded.h"

#include <cstdint>

// Rounds a flush request out to whole lines of low addresses and has the record store drop the
// decoded words there that no longer match memory.
void IcacheFlush(const void *start, int lineSize, const void *end, int count) {
  (void)end;
  if (count <= 0 || lineSize <= 0 || !isLowAddress(start)) return;
  // The mask rounds down to a line start only for a power-of-two lineSize.
  q32 from = lowAddr(start) & ~q32(lineSize - 1);
  // Summed in 64 bits, since a 32-bit end could wrap below from.
  ulonglong to = ulonglong(from) + ulonglong(count) * q32(lineSize);
  ppcRefreshDecoded(from, to > 0xFFFFFFFFull ? 0xFFFFFFFCu : q32(to));
}

void pdFlushICache(const void *from, const void *to) {
  longlong span = longlong(reinterpret_cast<uintptr_t>(to)) -
                  longlong(reinterpret_cast<uintptr_t>(from));
  // The extra two cover the division's remainder and an unaligned start: 0x101C to 0x1024 spans 8
  // bytes, giving 0 + 2 lines, 0x1000 to 0x1040.
  IcacheFlush(from, flushICacheBlockSize, to, int(span / flushICacheBlockSize + 2));
}

bool pdMustFlushICache() { return true; }

int pdFlushICacheCost() { return 200; }

int initClearICache(void *basePtr, int maxQ) { return 0; }
