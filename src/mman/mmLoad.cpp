// Space sizing and placement at load.
#include "mman/mmLoad.h"

memZoneSizesS slots;

namespace {
q32 zoneStart, zoneBytes, bufferStart, bufferBytes;
}

void getDecompressionWorkspaces(q32 *nstartp, q32 *nsizep, q32 *estartp, q32 *esizep) {
  *nstartp = zoneStart;
  *nsizep = zoneBytes;
  *estartp = bufferStart;
  *esizep = bufferBytes;
}

void setDecompressionWorkspaces(q32 nstart, q32 nsize, q32 estart, q32 esize) {
  zoneStart = nstart;
  zoneBytes = nsize;
  bufferStart = estart;
  bufferBytes = esize;
}

memUIndex realSlotsInStackSpace() { return slots.inStackSpace / 512 * 512; }
