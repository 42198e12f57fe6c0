// Space sizing and placement at load: the decided sizes (`slots`), one heap
// block for every space, and the reading of each body section straight into
// its final place.
#pragma once
#include "mman/mmTypes.h"

// Sizes decided at load, in slots.
struct memZoneSizesS {
  memUIndex inStackSpace, inNMethodZone, inSurvSpace, inEden, inLargeSpace, inFixedSpace, inCaches,
      inOldSpace, inPermSpace;
};
extern memZoneSizesS slots;

// Where the native-method zone and eden lie while the body is read: the
// decompressor's heap and file buffer (addresses and byte sizes).
void getDecompressionWorkspaces(q32 *nstartp, q32 *nsizep, q32 *estartp, q32 *esizep);
// Lends explicit workspaces (tests of the reader without a heap).
void setDecompressionWorkspaces(q32 nstart, q32 nsize, q32 estart, q32 esize);

// The stack zone in whole 2048-byte pages, in slots.
memUIndex realSlotsInStackSpace();
