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

