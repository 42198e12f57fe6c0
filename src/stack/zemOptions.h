// The engine option word (-o) and the names of its bits.  Start-up sets the
// word from the command line; the layers that act on a bit read it here, so
// none of them needs the option parser.
#pragma once
#include "mman/mmTypes.h"

enum ZemOption : q32 {
#define ZEM_OPTION(name, bit) zem_##name = bit,
#include "stack/zemOptions.def"
#undef ZEM_OPTION
};

extern q32 zemOptions;

inline bool zemOptionSet(ZemOption bit) { return (zemOptions & bit) != 0; }
