// Provisional (owner: spacesA, mmOldGrow): perm space's flat free-data chain
// handed to old space's free lists, until the owner's definition is on main.
// Weak, so the owner's definition replaces it.
#include "mman/mmOldGrow.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"

[[gnu::weak]] void absorbPermFreeList() {
  writeBackOldSpace();
  memUIndex blocks = 0, blockSlots = 0;
  assimilateOldFreeList(&permSpaceSegs.firstThreadedData, &blocks, &blockSlots);
  oldSpaceSegs.numThreadedData += blocks;
  oldSpaceSegs.numThreadedDataSlots += blockSlots;
  permSpaceSegs.firstThreadedData = 0;
  reloadOldSpace();
}
