// The object representation as the writer needs it: the engine's own
// definitions of the flag word, the size escapes, class formats and
// registry indices and special selectors, plus what only the writer uses.
#pragma once
#include "mman/mmImageFormat.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTypes.h"

namespace imagewriter {

constexpr q32 slotsFor(q32 bytes) { return (bytes + 3) / 4; }

// The special selectors (registry slot 17) with their argument counts, in
// the order of the registry's Array; specialName is an index into it.
enum SpecialIndex : int {
#define SPECIAL(name, selector, numArgs) special##name,
#include "tran/tSpecials.def"
#undef SPECIAL
    specialCount
};
struct SpecialSelector { const char *selector; int numArgs; };
constexpr SpecialSelector specialSelectors[specialCount] = {
#define SPECIAL(name, selector, numArgs) {selector, numArgs},
#include "tran/tSpecials.def"
#undef SPECIAL
};

} // namespace imagewriter
