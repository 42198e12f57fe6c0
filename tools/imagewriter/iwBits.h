// The object representation as the writer needs it: the misc flag word and
// its size escapes, and the address-free facts of the file format.
#pragma once
#include "mman/mmImageFormat.h"
#include "mman/mmTypes.h"

namespace imagewriter {

// misc flag word (otEntryS.misc).
constexpr q32 miscHasPtrs = 1u << 31;
constexpr q32 miscEphemeronNotWeak = 1u << 30;
constexpr q32 miscMarked = 1u << 29;
constexpr q32 miscInRt = 1u << 28;
constexpr q32 miscImmutable = 1u << 27;
constexpr q32 miscSizeShift = 16;
constexpr q32 miscSizeMask = 0x7FFu << miscSizeShift;
constexpr q32 miscInOldRt = 1u << 15;
constexpr q32 miscGCSpecial = 1u << 14;
constexpr q32 miscHashMask = 0x3FFF;

// Size field escapes.
constexpr q32 sizeLong = 2016;       // byte count in the word before the body
constexpr q32 sizeLargeSpace = 2017;
constexpr q32 sizeFixedSpace = 2018;

// The end sentinel of a new-space walk.
constexpr q32 newSpaceSentinel = 0xFFFFFFFC;

constexpr q32 slotsFor(q32 bytes) { return (bytes + 3) / 4; }

} // namespace imagewriter
