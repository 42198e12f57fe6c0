// Provisional declarations of services the heap spaces use before their
// owners' headers are on main.  Each goes as soon as the real one arrives;
// the weak definitions in mmOldSpaceProvisional.cpp give way to the real ones.
#pragma once
#include "mman/mmTypes.h"

// image (mmRemember): the collector's threading of perm objects' old data
// and the re-caching of both remembered tables after a compaction.
void scanOldRtCreatingBackPtrs();
void updateRtPtrs(bool otWasCompacted);
void updateOldRtPtrs(bool otWasCompacted);
