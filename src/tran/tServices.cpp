// Placeholders of the code generator's services.
#include "tran/tServices.h"
#include "ext/exError.h"
#include "mman/mmObj.h"
#include "plat/lnxArena.h"
#include "tran/nmLookup.h"
#include "tran/nmZone.h"
#include <cstdlib>

q32 tDebug = 0;
int enableTP = 1, enableTFP = 1;
int hasTransFloatPrims = 0;
// Tests read how often generated code was told of a new threshold.
q32 edenThresholdChanges = 0;

void tranNoteEdenWarningThresholdChanged() { ++edenThresholdChanges; }

void tranAbort(const char *message) {
  reportErrorHere(message, 0x60400);
  abort();
}

tOperandDesc seStackLimit;
bool tHasCleanSends;
q32 runtimeBase;
int tsMaxIndex = tsInlineAllMaxIndex;

void actionInit() {}
void tInitRegs() {}
void tStackInit() {}
void initRtLinkage() {}

// Until the code generator exists a "translation" is a native method with
// no code: its header, the counts and status of the compiled method, and an
// empty pc map.  Lookup, the tables and the cache can be exercised on it.
q32 nmTranslate(oop vmethod, oop selector, q32 *pVToN) {
  if (!oopIsObj(vmethod) || !objHasPtrs(vmethod) || objOopDataSlots(vmethod) < 2) return 3;
  nMethod *nm = nMethodAlloc(nMethodHeaderBytes + 4);
  if (nm == nullptr) return 2;
  q32 numArgs = q32(vMethodNumArgs(vmethod));
  nmSetPackedCounts(nm, numArgs < 3 ? numArgs : 3, 0, numArgs + 1 < 14 ? numArgs + 1 : 14);
  q32 status = 0;
  if (vMethodIsBlock(vmethod)) status |= nmStatusBlock;
  if (getPrimitiveNumber(vmethod) != 0) status |= nmStatusHasPrim;
  if (objIsNew(vmethod) || (oopIsObj(selector) && objIsNew(selector))) status |= nmStatusNewRef;
  nmSetStatus(nm, status);
  nm->ms = vmethod;
  nm->selector = selector;
  hostPtrTo<q8>(nmAddr(nm) + nMethodHeaderBytes)[3] = pcMapStartMarker;
  if (pVToN) *pVToN = 0;
  return nmAddr(nm);
}

// No bytecode-to-native table yet: no bytecode pc has an entry.
oopInt mapVToNPC(oop, oopInt) { return -1; }
