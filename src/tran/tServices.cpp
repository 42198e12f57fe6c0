// Placeholders of the code generator's services.
#include "tran/tServices.h"
#include "ext/exError.h"
#include "mman/mmObj.h"
#include "plat/lnxArena.h"
#include "plat/ppcFlush.h"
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

vMethodInfo tVInfo;
oop tNil, tTrue, tFalse;
int effectiveMaxVBytesJumpShort = maxVBytesJumpShort;

void TAbortFunc(const char *msg, const vByte *, const q32 *, const char *, int) { tranAbort(msg); }

// Until the driver exists: generate at the zone's free space to measure,
// then again into the permanent area.
static q32 tGenerateWith(q32 *(*emit)(q32 *code)) {
  q32 scratch = nMethodAllocScratch(3200);
  if (scratch == 0) return 0;
  q32 *start = hostPtrTo<q32>(scratch);
  q32 bytes = q32(uintptr_t(emit(start)) - uintptr_t(start));
  q32 routine = nMethodPermAlloc(bytes);
  if (routine == 0) tranAbort("no room for a run-time routine");
  q32 *end = emit(hostPtrTo<q32>(routine));
  pdFlushICache(hostPtr(routine), end);
  return routine;
}
static tGenProc1 sgenProc;
static int sgenArg;
static tGenProc sgenProc0;
q32 tGenerate(tGenProc genProc, const char *) {
  sgenProc0 = genProc;
  return tGenerateWith([](q32 *code) { return sgenProc0(code); });
}
q32 tGenerate1(tGenProc1 genProc, int arg, const char *) {
  sgenProc = genProc;
  sgenArg = arg;
  return tGenerateWith([](q32 *code) { return sgenProc(code, sgenArg); });
}

// The pc-map writer records nothing until it exists.
void genMapLit(oop, q32 *, int) {}
void genMapLocProg(q32 *, int) {}
void genMapOnly(const vByte *, q32 *) {}
q32 *genMapTest(const vByte *) { return nullptr; }
void genMapMark() {}
void genMapBackToMark() {}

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
