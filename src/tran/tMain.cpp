// The translation driver and what it reads and keeps of a compiled method:
//   - unpacking: the method's header, bytecodes, literals and primitive as
//     the translator reads them (vMethodInfo), or why it cannot;
//   - freezing: what the first translation keeps of a method (it and its
//     bytes stay immutable), and the questions about that;
//   - the code and map estimates, the abort report, the run-time routines
//     generated once and the translator's first-time initialisation;
//   - the driver: the verifier's verdict (tVerify), then the main loop in
//     native methods of the zone until the code and its map fit, and the
//     finished native method;
//   - mapping native pcs and bytecode pcs by translating a method again.
#include "tran/tMain.h"

#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldSpace.h"
#include "mman/mmRegistry.h"
#include "plat/lnxArena.h"
#include "plat/ppcFlush.h"
#include "plat/unxIO.h"
#include "stack/fatal.h"
#include "stack/flavour.h"
#include "tran/nmCompact.h"
#include "tran/nmLookup.h"
#include "tran/nmPIC.h"
#include "tran/nmPrimTable.h"
#include "tran/nmZone.h"
#include "tran/tAction.h"
#include "tran/tAlloc.h"
#include "tran/tAux.h"
#include "tran/tCodes.h"
#include "tran/tListing.h"
#include "tran/tLoadStore.h"
#include "tran/tLoop.h"
#include "tran/tMapTran.h"
#include "tran/tPpcEncode.h"
#include "tran/tPrim.h"
#include "tran/tPrimControl.h"
#include "tran/tRegs.h"
#include "tran/tServices.h"
#include "tran/tStack.h"
#include "tran/tVerify.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

vMethodInfo tVInfo;
oop tVMethod, tSelector;
q32 *tPVToN;
oop tNil, tTrue, tFalse;
int badBytecodePC = -1;
int effectiveMaxVBytesJumpShort = maxVBytesJumpShort;
q32 startNMethod;
int firstTimeFlag = 1;
bool generatingRuntimeRoutines = true;
q32 tTranslations, tCodeRetries, tMapRetries, tJumpRetries, tBadBytecodeRetries;

// ---- Unpacking --------------------------------------------------------------------

// The named slots of a method: bytes, then its class or outer method.
constexpr q32 vMethodBytesSlot = 0, vMethodClassSlot = 1, vMethodNamedSlots = 2;
constexpr q32 shortFormBlockBit = 1u << 5, shortFormFrameBit = 1u << 4;
constexpr q8 longHeaderBit = 0x80, headerFrameBit = 0x10, headerBlockBit = 0x20;
constexpr q8 headerUnwindBit = 0x08, headerHandleBit = 0x04;
constexpr q8 opStorePopLocalFirst = 76, opStorePopLocalLast = 83, opXStorePopLocalByte = 219;

// The three bytecodes packed in a SmallInteger's value, bits 29-22, 21-14, 13-6.
static void unpackThreeBytes(oop packed, q8 *into) {
  q32 v = q32(oopIntVal(packed));
  into[0] = q8(v >> 22);
  into[1] = q8(v >> 14);
  into[2] = q8(v >> 6);
}

static void unpackShortForm(oop bytes, vMethodInfo *v) {
  q32 value = q32(oopIntVal(bytes));
  v->flags.b.isBlockMth = (value & shortFormBlockBit) != 0;
  v->frameSize = (value & shortFormFrameBit) ? 12 : 0;
  v->numArgs = q8(value >> 2 & 3);
  v->numTemps = q8(value & 3);
  unpackThreeBytes(bytes, v->shortBytes);
  int count = 3;
  if (v->numLits > 0 && oopIsInt(v->literals[v->numLits - 1])) {
    unpackThreeBytes(v->literals[v->numLits - 1], v->shortBytes + 3);
    v->numLits -= 1;
    count = 6;
  }
  while (count > 1 && v->shortBytes[count - 1] == opNopByte) --count;
  v->startVBytes = v->shortBytes;
  v->endVBytes = v->shortBytes + count;
}

// Null when [bytes] holds a method's header and bytecodes, else what is wrong.
static const char *unpackByteForm(oop bytes, vMethodInfo *v) {
  if (!oopIsObj(bytes) || objHasPtrs(bytes)) return "its bytecodes are no byte object";
  q32 size = objByteDataSize(bytes);
  const q8 *b = objBytePtr(bytes);
  if (size == 0) return "its bytecodes are empty";
  q8 h = b[0];
  q32 headerBytes = 1;
  v->flags.b.isBlockMth = (h & headerBlockBit) != 0;
  if (h & longHeaderBit) {
    if (size < 4) return "its bytecodes are shorter than their header";
    headerBytes = 4;
    v->numArgs = b[1];
    v->numTemps = b[2];
    v->frameSize = b[3];
    v->flags.b.couldBeCtx = (h & headerFrameBit) != 0;
    v->flags.b.hasUnwindMrk = (h & headerUnwindBit) != 0;
    v->flags.b.hasHandleMrk = (h & headerHandleBit) != 0;
    if (v->flags.b.couldBeCtx && v->frameSize == 0) v->frameSize = 12;
  } else {
    v->numArgs = q8(h >> 2 & 3);
    v->numTemps = q8(h & 3);
    v->frameSize = (h & headerFrameBit) ? 12 : 0;
  }
  v->startVBytes = b + headerBytes;
  v->endVBytes = b + size;
  return nullptr;
}

// The primitive number and error temporary of a method whose first bytecode
// is the primitive bytecode.  An incomplete primitive bytecode leaves
// primIndex -1; the verifier then refuses it.
static void unpackPrimitive(vMethodInfo *v) {
  const q8 *p = v->startVBytes, *end = v->endVBytes;
  if (end - p < 3 || p[0] != opMethodPrimitiveByte) return;
  v->primIndex = p[1] << 8 | p[2];
  const primTableEntry *e = getPrimEntry(q32(v->primIndex));
  if (e->ptype != primTypeVarArgC && e->numArgs != v->numArgs) v->primIndex = mismatchedPrimIndex;
  p += 3;
  if (p < end && *p == opPrimReturnByte) ++p;
  int local = -1;
  if (p < end && *p >= opStorePopLocalFirst && *p <= opStorePopLocalLast) local = *p - opStorePopLocalFirst;
  else if (end - p >= 2 && *p == opXStorePopLocalByte) local = p[1];
  int index = local - v->numArgs;
  // Only a temporary can receive the error code.
  v->primErrorIndex = local >= 0 && index >= 0 && index <= 127 ? int8_t(index) : int8_t(-1);
}

// The walk up from each context class stops at the first class without
// fields (Object, two classes up).
bool classMayHoldContexts(oop cls) {
  for (int x : {methodContextClassX, blockContextClassX}) {
    oop c = sysOop(x);
    for (int depth = 0; classFixedFields(c) > 0 && depth < maxClassChainLength; ++depth, c = classSuperclass(c))
      if (c == cls) return true;
  }
  return false;
}

// Null when [vmoop] unpacks into [vinfo], else what is wrong with it.
static const char *unpackOrSayWhy(oop vmoop, vMethodInfo *vinfo) {
  if (!oopIsObj(vmoop) || !objHasPtrs(vmoop)) return "it is no pointer object";
  oop cls = objClass(vmoop);
  if (!classFormatIsReadable(cls) || !classIsIndexable(cls)) return "its class is no class of methods";
  // The literal frame follows the named slots, and never overlaps the two
  // slots every method has.
  q32 named = std::max(classFixedFields(cls), vMethodNamedSlots), slots = objOopDataSlots(vmoop);
  if (slots < named) return "it has fewer slots than its class names";
  vMethodInfo &v = *vinfo;
  v = vMethodInfo{};
  v.flags.all = 0;
  v.vmethod = vmoop;
  v.literals = objOopPtr(vmoop) + named;
  v.numLits = int(slots - named);
  v.primErrorIndex = -1;
  v.primIndex = -1;
  oop bytes = objSlot(vmoop, vMethodBytesSlot);
  if (oopIsInt(bytes)) unpackShortForm(bytes, &v);
  else if (const char *why = unpackByteForm(bytes, &v)) return why;
  // The temporaries, the primitive's error code and an operand must fit
  // the simulated stack's entries.
  if (v.numTemps > maxTranslatableTemps) return "its header declares more temporaries than a method may have";
  unpackPrimitive(&v);
  v.mclass = 0;
  if (!v.flags.b.isBlockMth) {
    oop mclass = v.mclass = objSlot(vmoop, vMethodClassSlot);
    v.tagsForMClass = mclass == sysOop(smallIntegerClassX) ? 3 : mclass == sysOop(characterClassX) ? 1 : 0;
  }
  return nullptr;
}

bool unpackVMethod(oop vmoop, vMethodInfo *vinfo) { return unpackOrSayWhy(vmoop, vinfo) == nullptr; }

const char *unreadableMethodReason(oop vmoop) {
  vMethodInfo v;
  return unpackOrSayWhy(vmoop, &v);
}

// ---- Freezing ---------------------------------------------------------------------

// A lent bit is given back first: this one stays.
static void freeze(oop o) {
  objEndLoanOf(o);
  objSetImmutable(o, true);
}

// Bytecodes handed to C before the method ran moved to fixed space (or
// handle space), whose address C, or a CPointer C answered, may still hold:
// the method takes a copy of them in old space, out of C's reach, and
// the program's object of them stays C's.  With no room they stay.
static bool takeBytesFromC(oop vmoop, oop bytes) {
  if (objHasPtrs(bytes) || !objDataImmobile(bytes)) return false;
  q32 size = objDataSize(bytes);
  oop copy = allocInOldSpace(objClassTag(bytes), oopInt(size), 0, 1, false);
  if (copy == nonOop) return false;
  memcpy(objBytePtr(copy), objBytePtr(bytes), size);
  objStoreSlot(vmoop, vMethodBytesSlot, copy);
  return true;
}

bool freezeVMethod(oop vmoop) {
  oop bytes = objSlot(vmoop, vMethodBytesSlot);
  bool taken = oopIsObj(bytes) && takeBytesFromC(vmoop, bytes);
  freeze(vmoop);
  bytes = objSlot(vmoop, vMethodBytesSlot);
  if (oopIsObj(bytes)) freeze(bytes);
  return taken;
}

// ---- Estimates --------------------------------------------------------------------

q32 tCodeEstimate(const vMethodInfo &v) {
  q32 extra = v.primIndex >= 0 ? 60 : 30;
  return (extra + q32(numVBytes(v))) * 25 + 216;
}

q32 tMapEstimate(const vMethodInfo &v) { return q32(numVBytes(v)) + 10; }

static q32 trailerSize(const vMethodInfo &v) {
  return v.numArgs >= 4 || v.numTemps >= 4 || v.frameSize >= extendedFrameSize ? 3 : 0;
}

// ---- The abort report -------------------------------------------------------------

void TAbortFunc(const char *msg, const q8 *vptr, const q32 *nptr, const char *file, int line) {
  FILE *f = pdDebugLog(1);
  fprintf(f, "\nTranslator problem: %s\n", msg);
  if (vptr) fprintf(f, "   vPC = %d\n", int(vptr - tVInfo.startVBytes));
  if constexpr (aidsBuilt) {
    fprintCurrentVMethod(f);
    if (nptr && startNMethod) fprintNCode(f, hostPtrTo<q32>(startNMethod + nMethodHeaderBytes), nptr, 0, nullptr);
  }
  fflush(f);
  doPanic(file, line);
}

// ---- Run-time routines ------------------------------------------------------------

static HOST_PRIVATE tGenProc1 sgenProc;
static int sgenArg;
static q32 *tGenerate1Proc(q32 *code) { return sgenProc(code, sgenArg); }

static q32 *generatePadded(tGenProc genProc, q32 *code) {
  q32 *end = genProc(code);
  return cNopGenTo(end, end);
}

q32 tGenerate(tGenProc genProc, const char *name) {
  constexpr q32 scratchBytes = 3200;
  q32 scratch = (nMethodAllocScratch(scratchBytes) + 3) & ~q32(3);
  if (scratch == 0) return 0;
  startNMethod = scratch - nMethodHeaderBytes;
  q32 *start = hostPtrTo<q32>(scratch);
  q32 size = q32(reinterpret_cast<q8 *>(generatePadded(genProc, start)) - reinterpret_cast<q8 *>(start));
  q32 routine = nMethodPermAlloc(size);
  if (routine == 0) TAbort("no room for a run-time routine", nullptr, nullptr);
  startNMethod = routine - nMethodHeaderBytes;
  q32 *end = generatePadded(genProc, hostPtrTo<q32>(routine));
  if constexpr (aidsBuilt)
    if (tDebug & 0x80) {
      fprintf(pdDebugLog(1), "\n------ Translating %s ------\n", name);
      fprintNCode(pdDebugLog(1), hostPtrTo<q32>(routine), hostPtrTo<q32>(routine + size), 0, nullptr);
    }
  pdFlushICache(hostPtrTo<q8>(routine), end);
  return routine;
}

q32 tGenerate1(tGenProc1 genProc, int arg, const char *name) {
  sgenProc = genProc;
  sgenArg = arg;
  return tGenerate(tGenerate1Proc, name);
}

// ---- First-time initialisation ------------------------------------------------------

void initFirstTime(vMethodInfo *vinfo) {
  initTxAborts();
  constexpr q32 scratchBytes = 416;
  q32 scratch = nMethodAllocScratch(scratchBytes);
  if (scratch != 0) {
    // A block method without arguments or temporaries, with a frame.
    *vinfo = vMethodInfo{};
    vinfo->flags.b.isBlockMth = 1;
    vinfo->frameSize = 12;
    vinfo->primIndex = -1;
    vinfo->primErrorIndex = -1;
    startNMethod = scratch;
    q32 *afix = nullptr, *panptr = nullptr;
    entryCode(scratch, hostPtrTo<q32>(scratch + nMethodHeaderBytes), &afix, &panptr, vinfo);
    vinfo->flags.b.isBlockMth = 0;
    saveSelectorInstructions(scratch);
  }
  initPICs();
  makeTranslatedPrimitives();
  initBxpNotBoolean();
  initStoreInst();
  generatingRuntimeRoutines = false;
}

// The zone's start-up made the tables; a test's fresh zone has none until
// the first translation makes them.
static bool tablesInZone = true;

void tResetForNewZone() {
  tForgetCheckedSpecials();
  tablesInZone = false;
  tResetThresholdRefs();
  firstTimeFlag = 1;
  generatingRuntimeRoutines = true;
}

// ---- The driver -------------------------------------------------------------------

namespace {

// One translation's sizes: the code may use [nm, limit); the map area is
// [limit, limit + mapEstimate); a mapping translation's table follows.
struct Sizes {
  q32 code, map;
};

struct Attempt {
  nMethod *nm;
  q32 limit;
  q32 partEnd;  // end of the code-and-map part
  q32 *vToN;
};

// The bytes a mapping translation's table takes after the code and map.
q32 mappingTableBytes(bool mapping) { return mapping ? q32(numVBytes(tVInfo)) * 4 + 8 : 0; }

// Where the table starts: after the code and map, aligned.
q32 tableOffset(const Sizes &s, bool mapping) {
  q32 bytes = s.code + s.map;
  return mapping ? (bytes + 3) & ~q32(3) : bytes;
}

// The block a translation of [s] asks the zone for.
q32 requestBytes(const Sizes &s, bool mapping) { return tableOffset(s, mapping) + mappingTableBytes(mapping); }

bool allocate(const Sizes &s, bool mapping, Attempt *a) {
  a->nm = nMethodAlloc(requestBytes(s, mapping));
  if (a->nm == nullptr) return false;
  q32 base = nmAddr(a->nm);
  vmAssert(nmStatus(a->nm) == 0);
  startNMethod = base;
  a->limit = base + s.code;
  a->partEnd = base + s.code + s.map;
  a->vToN = nullptr;
  if (mapping) {
    a->vToN = hostPtrTo<q32>(base + tableOffset(s, mapping));
    memset(a->vToN, 0, mappingTableBytes(mapping));
  }
  return true;
}

// The code area cut down to all the room the zone has in one block now, for
// a translation that asks for more: the estimates are generous, and the
// code may well fit.  False when the room is not worth a try: under half
// the request, while a compaction can still give more (right after one,
// the room is what the zone has).
bool fitToRoom(Sizes *s, bool mapping) {
  constexpr q32 leastCodeArea = 1024;
  q32 room = nMethodRoom(), fixed = s->map + mappingTableBytes(mapping) + 3;
  if (room < fixed + leastCodeArea) return false;
  if (room < requestBytes(*s, mapping) / 2 && !nmZoneAsCompacted()) return false;
  s->code = (room - fixed) & ~q32(3);
  return true;
}

// Gives every forward jump its long form; false when they had it already
// (the method is then refused).
bool lowerShortJumpLimit() {
  ++tJumpRetries;
  if (effectiveMaxVBytesJumpShort == 0) return false;
  effectiveMaxVBytesJumpShort = 0;
  return true;
}

// The method is translated into code that sends the bad-bytecode selector
// with [pc], without its primitive, in a frame of its own: the send is a
// call, and a method without a frame would lose its return address to it.
void refuseMethod(int pc, int frameSize) {
  badBytecodePC = pc;
  ++tBadBytecodeRetries;
  tVInfo.primErrorIndex = -1;
  tVInfo.primIndex = -1;
  tVInfo.frameSize = q8(frameSize != 0 ? frameSize : 12);
}

// Runs the main loop in [a] until it completes the method or the code
// overflows; answers the loop's last answer.
q32 runLoop(const Attempt &a) {
  for (;;) {
    genMapAlloc(hostPtrTo<q8>(a.limit), hostPtrTo<q8>(a.partEnd), a.vToN);
    tResetRegisters();
    // The emitter stores nothing at or beyond the limit.
    cgenLimit = hostPtrTo<q32>(a.limit);
    cgenOverflow = false;
    q32 answer = tMainLoop(tVInfo.startVBytes, nmAddr(a.nm), a.limit, &tVInfo);
    if (cgenOverflow && answer != loopShortJumpOverflow) answer = a.limit + loopCodeOverflowSlack;
    cgenLimit = nullptr;
    tCleanupRegisters();
    if (answer != loopShortJumpOverflow) return answer;
    if (!lowerShortJumpLimit()) refuseMethod(1, tVInfo.frameSize);
  }
}

void finishMapping(const Attempt &a) {
  q32 n = q32(numVBytes(tVInfo));
  a.vToN[a.vToN[n] ? n + 1 : n] = nMethodCannotResumeEntry;
  *tPVToN = lowAddr(a.vToN);
  if constexpr (aidsBuilt)
    if (tDebug & 0x8) {
      FILE *f = pdDebugLog(1);
      fputs("V to N map:", f);
      for (q32 i = 0; i < n; ++i) fprintf(f, " %x", a.vToN[i]);
      fputc('\n', f);
    }
}

// Shortens the native method and reverses the map against its end, the
// trailer after it.
void finishOrdinary(nMethod *nm, q32 codeEnd, q32 mapBytes, q32 trailer) {
  q32 base = nmAddr(nm);
  nMethodShorten(nm, codeEnd - base + mapBytes + trailer);
  q32 spaceEnd = base + nmUsedSize(nm);
  genMapCopy(hostPtrTo<q8>(codeEnd), hostPtrTo<q8>(spaceEnd - trailer), mapBytes, tVInfo.primIndex >= 0);
  if (trailer) {
    q8 *t = hostPtrTo<q8>(spaceEnd - 3);
    t[0] = tVInfo.frameSize;
    t[1] = tVInfo.numTemps;
    t[2] = tVInfo.numArgs;
  }
}

void setHeader(nMethod *nm, oop vmoop, oop selector, q32 trailer) {
  const vMethodInfo &v = tVInfo;
  q32 frame = trailer ? extendedFrameSize : std::min<q32>(v.frameSize, 14);
  nmSetPackedCounts(nm, std::min<q32>(v.numArgs, 3), std::min<q32>(v.numTemps, 3), frame);
  q32 status = 0;
  if (v.flags.b.isBlockMth) status |= nmStatusBlock;
  if (v.primIndex >= 0) status |= nmStatusHasPrim;
  if (v.flags.b.hasUnwindMrk) status |= nmStatusUnwind;
  if (v.flags.b.hasHandleMrk) status |= nmStatusHandle;
  if (objIsNew(vmoop) || (oopIsObj(selector) && objIsNew(selector))) status |= nmStatusNewRef;
  nmAddStatus(nm, status);
  nm->ms = vmoop;
  nm->selector = selector;
}

}  // namespace

q32 nmTranslate(oop vmoop, oop selector, q32 *pVToN) {
  tNil = nilOop();
  tTrue = trueOop();
  tFalse = falseOop();
  if (firstTimeFlag) {
    if (!tablesInZone) {
      actionInit();
      tInitRegs();
      tStackInit();
      tablesInZone = true;
    }
    tSelector = tVMethod = 0;
    tPVToN = nullptr;
    initFirstTime(&tVInfo);
    firstTimeFlag = 0;
  }
  tVMethod = vmoop;
  tSelector = selector;
  tPVToN = pVToN;
  if (!unpackVMethod(vmoop, &tVInfo)) return tranBadMethod;
  if (freezeVMethod(vmoop)) unpackVMethod(vmoop, &tVInfo);  // the bytecodes' body moved
  badBytecodePC = -1;
  effectiveMaxVBytesJumpShort = maxVBytesJumpShort;
  if constexpr (aidsBuilt)
    if (tDebug & 0x1) fprintCurrentVMethod(pdDebugLog(1));
  tVerdict verdict = tVerify(tVInfo);
  if (verdict.badPC >= 0) refuseMethod(verdict.badPC, verdict.frameSize);
  else tVInfo.frameSize = q8(verdict.frameSize);

  Sizes sizes{tCodeEstimate(tVInfo), tMapEstimate(tVInfo)};
  bool mapping = pVToN != nullptr;
  bool allTheRoom = false;  // the attempt has all the room the zone has now
  for (;;) {
    Attempt a;
    if (!allocate(sizes, mapping, &a)) {
      if (allTheRoom || !fitToRoom(&sizes, mapping) || !allocate(sizes, mapping, &a)) return tranAllocationFailed;
      allTheRoom = true;
    }
    q32 codeEnd = runLoop(a);
    q32 trailer = trailerSize(tVInfo);
    q8 *mapEnd = codeEnd <= a.limit ? genMapClose(trailer) : nullptr;
    if (codeEnd + trailer > a.limit) {
      if (codeEnd > a.partEnd) TAbort("Overran working area", nullptr, hostPtrTo<q32>(codeEnd));
      nMethodDealloc(a.nm);
      sizes.code *= 2;
      ++tCodeRetries;
      if (allTheRoom) {
        // The zone has no more now: the compaction that follows frees
        // for the next size.
        nmAllocRequest = requestBytes(sizes, mapping);
        return tranAllocationFailed;
      }
      continue;
    }
    if (mapEnd == nullptr) {
      nMethodDealloc(a.nm);
      ++tMapRetries;
      if (allTheRoom) {  // the map grows into the code's room
        if (sizes.code <= sizes.map) return tranAllocationFailed;
        sizes.code -= sizes.map;
      }
      sizes.map *= 2;
      continue;
    }
    q32 mapBytes = q32(mapEnd - iMapBase);
    memmove(hostPtrTo<q8>(codeEnd), iMapBase, mapBytes);
    if (pVToN) finishMapping(a);
    else finishOrdinary(a.nm, codeEnd, mapBytes, trailer);
    setHeader(a.nm, vmoop, selector, trailer);
    ++tTranslations;
    if constexpr (aidsBuilt)
      if (tDebug & 0x80) printNMethodFields(a.nm, a.vToN, ~q32(0), pdDebugLog(1));
    // Our processor drops decoded words when code is written through the
    // flush; a mapping translation never runs.
    if (!pVToN && pdMustFlushICache()) pdFlushICache(a.nm, hostPtrTo<q8>(codeEnd));
    return nmAddr(a.nm);
  }
}

// ---- Mapping pcs by retranslation ---------------------------------------------------

namespace {

// A primitive's return and restart offsets (0xFFFFFFFF: none).
struct PrimOffsets {
  q32 restart, ret;
};

// The offsets of a native method in the zone: the two aligned words below
// its reversed pc map.
PrimOffsets zonePrimOffsets(q32 nmeth) {
  nMethod *nm = nmAt(nmeth);
  const q8 *end = nmTrailerEnd(nm) - (nmIsExtended(nm) ? 3 : 0);
  const q8 *p = end;
  while (p > hostPtrTo<q8>(nmeth + nMethodHeaderBytes) && *--p != mapEndByte) {}
  const q32 *words = reinterpret_cast<const q32 *>(uintptr_t(p) & ~uintptr_t(3));
  return {words[-2], words[-1]};
}

// The first bytecode pc after the primitive bytecode (and a prim return).
int pcAfterPrimitive(oop vmoop) {
  vMethodInfo v;
  if (!unpackVMethod(vmoop, &v) || numVBytes(v) < 4) return 4;
  return v.startVBytes[3] == opPrimReturnByte ? 5 : 4;
}

int specialPc(q32 nmeth, int npc, const PrimOffsets *prim) {
  nMethod *nm = nmAt(nmeth);
  q32 abortWord = nmeth + nMethodAbortOffsetOffset;
  bool hasPrim = nmHasStatus(nm, nmStatusHasPrim);
  if (nmeth + q32(npc) == abortWord + *hostPtrTo<q32>(abortWord)) return hasPrim ? pcAfterPrimitive(nm->ms) : 1;
  if (!hasPrim || prim == nullptr) return -1;
  if (prim->ret != 0xFFFFFFFF) {
    if (q32(npc) == prim->ret) return 4;
    if (q32(npc) == prim->ret - nMethodPrimitiveJumpSize) return 1;
  }
  return q32(npc) == prim->restart ? 1 : -1;
}

// A throw-away translation of [vmoop] with its bytecode-to-native table.
struct MappingCopy {
  q32 nm = 0;
  const q32 *table = nullptr;
  bool translated = false;
  bool wasMethod = false;
  explicit MappingCopy(oop vmoop) {
    q32 map = 0;
    q32 r = nmTranslate(vmoop, 0, &map);
    wasMethod = r != tranBadMethod;
    translated = r > 3;
    if (translated) {
      nm = r;
      table = hostPtrTo<q32>(map);
    }
  }
  ~MappingCopy() {
    if (translated) nMethodDealloc(nmAt(nm));
  }
};

}  // namespace

int mapSpecialNToVPCInNMethod(q32 nmeth, int npc) {
  PrimOffsets prim = zonePrimOffsets(nmeth);
  return specialPc(nmeth, npc, nmHasStatus(nmAt(nmeth), nmStatusHasPrim) ? &prim : nullptr);
}

int mapNToVPC(oop vmoop, int npc) {
  if (q32 nm = vToNMethod(vmoop, 0); nm > 3) {
    int special = mapSpecialNToVPCInNMethod(nm, npc);
    if (special > 0) return special;
  }
  MappingCopy copy(vmoop);
  if (!copy.translated) {
    if (!copy.wasMethod) return 0;
    return npc == int(nMethodCannotResumeEntry) ? numVBytes(tVInfo) + 1 : 0;
  }
  int n = numVBytes(tVInfo);
  int vpc = -1;
  if (q32(npc) > 15 && q32(npc) < nmUsedSize(nmAt(copy.nm))) {
    // The copy's primitive offsets come from the translation's own record:
    // its map area is no place to keep them.
    PrimOffsets prim = {0xFFFFFFFF, primReturnEntry ? lowAddr(primReturnEntry) - copy.nm : 0xFFFFFFFF};
    vpc = specialPc(copy.nm, npc, &prim);
    if (vpc < 0)
      for (int i = 0; i <= n + 1; ++i)
        if (copy.table[i] == q32(npc)) {
          vpc = i + 1;
          break;
        }
  }
  vmAssert(vpc <= n + 2);
  return std::min(vpc, n + 1);
}

int mapVToNPC(oop vmoop, int vpc) {
  MappingCopy copy(vmoop);
  if (!copy.translated) {
    if (!copy.wasMethod) return 0;
    return vpc == numVBytes(tVInfo) + 1 ? int(nMethodCannotResumeEntry) : 0;
  }
  int n = numVBytes(tVInfo);
  if (vpc < 1 || vpc > n + 1) return -1;
  q32 off = copy.table[vpc - 1];
  return off ? int(off) : -1;
}
