// The pc map writer; the format is described in tMapTran.h.
#include "tran/tMapTran.h"

#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "plat/lnxArena.h"
#include "plat/unxIO.h"
#include "stack/flavour.h"
#include "tran/nmZone.h"
#include "tran/tPpcEncode.h"
#include "tran/tServices.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// Builds a native method's map while its code is being generated, and on the side remembers where
// the code of bytecodes begins. genMapAlloc supplies the working area and genMapInit rewinds it;
// the event writers then measure each distance from lastINptr, so they must be called in rising
// code order. genMapClose ends the list and reports whether it fitted, and genMapCopy turns the
// bytes round in place. The writers share one global state, so only one map can be under way.
q8 *iMapBase, *iMapNext, *iMapEnd;
q32 *lastINptr;
const q8 *vmBase;
q32 nmBase;
bool mapHasNew;
q32 *vToNMap;
const q8 *lastMappedVptr;
q32 *lastMappedNptr;
q32 mapTypeCountTable[mapTypeCountSize];
static q32 *markINptr;
static q8 *markMapNext;

static q32 *firstCodeWord(q32 nmeth) { return hostPtrTo<q32>(nmeth + nMethodHeaderBytes); }
static q32 nmOffsetOf(const q32 *nptr) { return lowAddr(nptr) - nmBase; }
static bool isNewObj(oop o) { return oopIsObj(o) && objIsNew(o); }

// Writes one byte; past the working area only the position moves, so the
// close notices the overflow.
static void putMapByte(q8 b) {
  if (iMapNext < iMapEnd) *iMapNext = b;
  ++iMapNext;
  if constexpr (aidsBuilt)
    if (tDebug & 0x8) printGenMapByte(b);
}

// The distance in words from the last event to [p], less any full deltas written.
static q32 advanceTo(const q32 *p) {
  vmAssert(p >= lastINptr);
  q32 d = q32(p - lastINptr);
  // The loop stops at 31 rather than 0, so the remainder still fits the value bits of the caller's
  // own byte: 70 words write two 0x9F and return 8, while 62 write one and return 31.
  for (; d > mapValueMask; d -= mapValueMask) putMapByte(mapDeltaMax);
  lastINptr = const_cast<q32 *>(p);
  return d;
}

static void putDelta(q32 d) {
  if (d > 0) putMapByte(mapByte(mapDeltaType, d));
}

static void recordMapping(const q8 *vptr, q32 *nptr) {
  if (vToNMap) {
    vmAssert(vptr >= vmBase);
    vToNMap[vptr - vmBase] = nmOffsetOf(nptr);
  } else {
    lastMappedVptr = vptr;
    lastMappedNptr = nptr;
  }
}

void genMapAlloc(q8 *begmap, q8 *endmap, q32 *vToN) {
  iMapBase = begmap;
  iMapEnd = begmap + ((endmap - begmap) & ~std::ptrdiff_t(1));
  vToNMap = vToN;
}

void genMapInit(const q8 *vptr, q32 nmeth) {
  vmBase = vptr;
  nmBase = nmeth;
  lastINptr = firstCodeWord(nmeth);
  iMapNext = iMapBase;
  mapHasNew = false;
  lastMappedVptr = nullptr;
  lastMappedNptr = nullptr;
}

q32 fetchLiteralOperand(const q32 *nptr, int offset) {
  const q32 *pair = reinterpret_cast<const q32 *>(reinterpret_cast<const q8 *>(nptr) + offset);
  // The addic half is sign-extended, so the lis half was raised by one when bit 15 is set: 0x1235
  // and 0x8000 give 0x12350000 - 0x8000 = 0x12348000. The shift drops the opcode bits of the first
  // word.
  return (pair[0] << 16) + q32(int32_t(int16_t(pair[1] & 0xFFFF)));
}

// Whether the three words before [nptr] load [sel] into r10 and bl to [target].
static bool sendSiteDecodes(const q32 *nptr, oop sel, q32 target) {
  q32 bl = nptr[-1];
  q32 disp = bl & 0x3FFFFFC;
  // The displacement is relative to the bl itself, one word before nptr, and 0x2000000 is its sign
  // bit: 0x3FFFFFC becomes 0xFFFFFFFC, or -4.
  q32 callee = lowAddr(nptr - 1) + (disp & 0x2000000 ? disp | 0xFC000000 : disp);
  bool loads = (nptr[-3] & 0xFFFF0000) == 0x3D400000 && (nptr[-2] & 0xFFFF0000) == 0x314A0000;
  return loads && fetchLiteralOperand(nptr, -12) == sel && (bl & 0xFC000003) == 0x48000001 && callee == target;
}

// Code past the end of its area was dropped, not stored (the translation is
// retried with more room): only stored words can be read back.
static bool codeStored() { return !cgenOverflow; }

void genMapSend(oop sel, const q8 *vptr, q32 *nptr, q32 sendx, q32 target) {
  vmAssert(sendx < 20);
  vmAssert(!codeStored() || sendSiteDecodes(nptr, sel, target));
  q32 d = advanceTo(nptr);
  // Four indices have a type of their own and carry the distance in the same byte; the rest need
  // the value bits for the index. After 40 words, index 10 writes 0x9F 0x49, but index 3 writes
  // 0x9F 0x89 0xC3.
  switch (sendx) {
  case 0: putMapByte(mapByte(mapSend0Type, d)); break;
  case 1: putMapByte(mapByte(mapSend1Type, d)); break;
  case 10: putMapByte(mapByte(mapNonImmSend0Type, d)); break;
  case 11: putMapByte(mapByte(mapNonImmSend1Type, d)); break;
  default:
    putDelta(d);
    putMapByte(mapByte(mapSendType, sendx));
  }
  recordMapping(vptr, nptr);
  if (isNewObj(sel)) {
    // This byte carries no distance and refers to the send before it, so nothing may be written
    // between the two.
    putMapByte(mapNewSelByte);
    mapHasNew = true;
  }
}

void genMapLit(oop lit, q32 *nptr, int offset) {
  if (!isNewObj(lit)) return;
  q32 *pair = reinterpret_cast<q32 *>(reinterpret_cast<q8 *>(nptr) + offset);
  vmAssert(!codeStored() || fetchLiteralOperand(pair, 0) == lit);
  putDelta(advanceTo(pair));
  putMapByte(mapNewLitByte);
  mapHasNew = true;
}

void genMapLocProg(q32 *nptr, int offset) {
  q32 *pair = reinterpret_cast<q32 *>(reinterpret_cast<q8 *>(nptr) + offset);
  putDelta(advanceTo(pair));
  putMapByte(mapLocProgByte);
}

void genMapOnly(const q8 *vptr, q32 *nptr) { recordMapping(vptr, nptr); }

q32 *genMapTest(const q8 *vptr) {
  if (vToNMap) {
    q32 off = vToNMap[vptr - vmBase];
    // Offset 0 can mean "none" because code starts after the method header.
    return off ? hostPtrTo<q32>(nmBase + off) : nullptr;
  }
  return vptr == lastMappedVptr ? lastMappedNptr : nullptr;
}

void genMapMark() {
  // There is a single mark, and a second call replaces it. mapHasNew and the recorded mappings are
  // not wound back.
  markINptr = lastINptr;
  markMapNext = iMapNext;
}

void genMapBackToMark() {
  lastINptr = markINptr;
  iMapNext = markMapNext;
}

q8 *genMapClose(q32 extra) {
  vmAssert(iMapEnd != nullptr);
  putMapByte(mapEndByte);
  if (mapHasNew) nmAddStatus(nmAt(nmBase), nmStatusNewRef);
  // A map that overran the area also fails here, since iMapNext kept moving.
  return iMapNext + extra < iMapEnd ? iMapNext : nullptr;
}

void genMapCopy(q8 *start, q8 *end, q32 size, bool copyPrimMap) {
  // The reversal must come first: the moved words can land at or above start, on map bytes not yet
  // reversed.
  std::reverse(start, end);
  if (!copyPrimMap) return;
  q8 *below = reinterpret_cast<q8 *>(uintptr_t(end - size) & ~uintptr_t(3));
  if (below == start) return;
  q32 words[2];
  // The words go through a local copy because the old and new places overlap when below is only 4
  // bytes above start.
  memcpy(words, start - 8, 8);
  memcpy(below - 8, words, 8);
}

// ---- Diagnostics ------------------------------------------------------------------

const char *mapByteName(q8 mbyte) {
  static const char *const typeNames[] = {"send0", "send1", "non-imm-send0", "non-imm-send1", "delta", "unused", "send"};
  static const char *const codeNames[] = {"end", "new-lit", "rel-call", "loc-prog", "new-sel"};
  if (mbyte < 224) return typeNames[mbyte >> mapTypeShift];
  return mbyte <= mapNewSelByte ? codeNames[mbyte & mapValueMask] : nullptr;
}

void fprintPCMapByte(FILE *f, q8 mbyte) {
  const char *name = mapByteName(mbyte);
  if (name == nullptr) fprintf(f, "0x%x?", mbyte);
  else if (mbyte < 224) fprintf(f, "0x%x: %s(%d)", mbyte, name, mbyte & mapValueMask);
  else fprintf(f, "0x%x: %s", mbyte, name);
}

void printGenMapByte(q8 mbyte) {
  FILE *f = pdDebugLog(1);
  fputs("map: ", f);
  fprintPCMapByte(f, mbyte);
  fputc('\n', f);
}

void countMapByte(q8 mbyte) {
  // Codes from 224 follow the seven types, so 0xE4 counts in slot 11; 0xE5 and above fall outside
  // the table and are not counted.
  q32 i = mbyte < 224 ? mbyte >> mapTypeShift : 7 + (mbyte & mapValueMask);
  if (i < mapTypeCountSize) ++mapTypeCountTable[i];
}

void printMapCounts(FILE *f) {
  static const q8 samples[mapTypeCountSize] = {0x00, 0x20, 0x40, 0x60, 0x80, 0xA0, 0xC0, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4};
  for (int i = 0; i < mapTypeCountSize; ++i) {
    fprintPCMapByte(f, samples[i]);
    fprintf(f, " %d\n", mapTypeCountTable[i]);
  }
}
