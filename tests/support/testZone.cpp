#include "support/testZone.h"
#include "plat/lnxArena.h"
#include "tran/nmZone.h"
#include <cstring>

q32 setUpTestZone() {
  static q32 block = arenaMap(testZoneBytes, arenaRWX);
  memset(hostPtr(block), 0, testZoneBytes);
  initNMethodAlloc(block, testZoneBytes);
  return block;
}
