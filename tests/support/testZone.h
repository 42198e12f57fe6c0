// A native-method zone for tests that register primitives or look methods
// up without loading an image: one arena block, laid out afresh (emptied,
// permanent area reset) by every call.
#pragma once
#include "mman/mmTypes.h"

constexpr q32 testZoneBytes = 1u << 20;
// Lays the zone out over the shared block; answers the block's address.
q32 setUpTestZone();

// A stack zone of [pages] pages (at most 16) over one shared block, reset.
void setUpTestStackZone(int pages);
