// Placeholders of the native-method zone's services.
#include "tran/nmServices.h"
#include "tran/nmPrimTable.h"
#include "mman/mmObj.h"
#include "plat/lnxArena.h"
#include <initializer_list>

q32 nMethodCannotResumeEntry = 0;
q32 minNZonePC = 0, maxNZonePC = 0;
bool allowLinking = true;

// Bump allocation over arena blocks until the zone exists.
static q32 permNext, permEnd;

q32 nMethodPermAlloc(q32 bytes) {
  bytes = (bytes + 7) & ~q32(7);
  if (permEnd - permNext < bytes) {
    q32 blockBytes = bytes > 65536 ? q32(arenaRoundUp(bytes)) : 65536;
    q32 block = arenaMap(blockBytes, arenaRW);
    if (block == 0) return 0;
    permNext = block;
    permEnd = block + blockBytes;
  }
  q32 answer = permNext;
  permNext += bytes;
  return answer;
}

oop basicAccessClass(oop cls, int) {
  for (int x : {int(arrayClassX), int(byteStringClassX), int(byteArrayClassX), int(twoByteStringClassX)})
    if (cls == sysOop(x)) return cls;
  return 0;
}

void compactNMethods() {}
void compactAllNMethods() {}
int initNMethods(q32, q32) {
  initPrimitiveTable();
  return 1;
}
void initTranAfter() {}
int mapNToVPC(oop, int) { return 0; }
void reInitNMethods() {}
