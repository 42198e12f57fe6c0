// The object representation as the writer needs it: the engine's own
// definitions of the flag word, the size escapes, class formats and
// registry indices, plus what only the writer uses.
#pragma once
#include "mman/mmImageFormat.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTypes.h"

namespace imagewriter {

constexpr q32 slotsFor(q32 bytes) { return (bytes + 3) / 4; }

} // namespace imagewriter
