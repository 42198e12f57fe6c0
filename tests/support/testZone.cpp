#include "support/testZone.h"
#include "plat/lnxArena.h"
#include "stack/stackZone.h"
#include "tran/nmZone.h"
#include "tran/tMain.h"
#include "tran/tMapTran.h"
#include "tran/tServices.h"
#include <cstring>

q32 setUpTestZone() {
  static q32 block = arenaMapCode(testZoneBytes, arenaRW);
  memset(hostPtr(block), 0, testZoneBytes);
  initNMethodAlloc(block, testZoneBytes);
  tResetForNewZone();
  // A mapping translation leaves its bytecode-to-native table set until the
  // next translation replaces it; code emitted without one must not write there.
  genMapAlloc(nullptr, nullptr, nullptr);
  return block;
}

void setUpTestStackZone(int pages) {
  static q32 block = arenaMap(16 * stackPageBytes, arenaRW);
  initStacks(block, pages);
}
