// Object printers and debug aids, for a developer in a debugger and for the
// engine's own diagnostics.  They change nothing (except dbSetObjDataField)
// and write to the shared debug stream, standard error until something else
// points it elsewhere.  Oops handed to them may be anything: every read of a
// class or a name goes through the plausibility test first.
#include "mman/mmPrint.h"

#include "mman/mmClassNames.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldRt.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "mman/mmSearch.h"
#include "mman/mmVerify.h"
#include "plat/lnxArena.h"
#include "plat/unxIO.h"
#include "stack/dumps.h"
#include "stack/flavour.h"
#include "stack/glue.h"
#include "tran/nmZone.h"

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <initializer_list>  // keep

// Decodes object-table entries, bodies and raw addresses into text. Readers of a single object set
// immediates aside, which have no entry, and where it matters dummies too, then take size and
// flags from the entry. The residence printer compares the address with the limits of the spaces
// before it reads the entry. The owner search hands printReferents to scanObjectMemory, and the
// three counters here carry its tallies back to dbObjOwners, which clears them first, so two
// searches must not overlap. initDebugPrims publishes printers as a plain array of addresses.
int count = 0, instcount = 0, refcount = 0;

// ---- Small readers ----------------------------------------------------------------

namespace {

FILE *debugOut() {
  // Opened on first use and then kept in debugLog, so a stream set there earlier wins.
  if (debugLog == nullptr) debugLog = pdDebugLog(0);
  return debugLog;
}

bool inUsedPart(q32 a, q32 firstSlot, q32 firstFreeSlot) { return a >= firstSlot && a < firstFreeSlot; }

memUIndex slotCount(oop o) { return (objDataSize(o) + 3) / 4; }

}  // namespace

// ---- Registration ------------------------------------------------------------------

HOST_PRIVATE void *mmDebugFunctions[30];

void **initDebugPrims() {
  findClassLayout();
  // The array carries no names, so a function is found by its position alone, and inserting one in
  // the middle shifts those after it. The count 29, the loop and the array size change together.
  void *table[] = {
      (void *)dbObjHeader,        (void *)dbxHeader,           (void *)dbObjData,
      (void *)dbxData,            (void *)dbObjDataField,      (void *)dbSetObjDataField,
      (void *)dbObjDataPtr,       (void *)dbObjClass,          (void *)dbObjClassName,
      (void *)dbxClassName,       (void *)dbObjDataSize,       (void *)dbObjHasPtrs,
      (void *)dbObjInOldRt,       (void *)dbObjIsMarked,       (void *)dbObjIsForwarded,
      (void *)dbObjInRt,          (void *)dbObjHash,           (void *)dbSelectorName,
      (void *)dbxSelectorName,    (void *)dbResidence,         (void *)dbxResidence,
      (void *)dbObjOwners,        (void *)dbxOwners,           (void *)dbClassNameIs,
      (void *)printIfClassNameIs, (void *)dbObjClassNameIs,    (void *)printIfObjClassNameIs,
      (void *)dbObjMayBeClass,    (void *)dbPrintIndicesOfIn,
  };
  static_assert(sizeof table / sizeof table[0] == 29);
  for (int i = 0; i < 29; i++) mmDebugFunctions[i] = table[i];
  mmDebugFunctions[29] = nullptr;
  return mmDebugFunctions;
}

// ---- Entries and bodies -----------------------------------------------------------

namespace {

// A filler has class tag 0 and lies below oldNewSpaceBoundary. Its whole misc word is a length in
// slots, not flags, so callers test for it before they decode a flag bit.
bool isNewSpaceFiller(oop o) { return objClassTag(o) == 0 && o < oldNewSpaceBoundary; }

}  // namespace

q32 dbObjHeader(oop ooop) {
  FILE *f = debugOut();
  if (oopIsImm(ooop)) {
    std::fprintf(f, "\nImmediate objects have no headers.\n");
    return 0;
  }
  otEntry *e = oteOf(ooop);
  if (isNewSpaceFiller(ooop)) {
    std::fprintf(f, "\nNewSpaceDummyObject size = %ld\n", long(e->misc) * 4);
    return 0;
  }
  q32 sizeField = objSizeField(ooop);
  bool extended = sizeField >= sizeLongVal;
  // An extended body keeps its byte count in the word before the data, so the stored block begins
  // 4 bytes earlier than the data pointer.
  q32 body = e->ptr - (extended ? 4 : 0);
  std::fprintf(f, "\ndataPtr =  0x%lx %s (bodyPtr = 0x%lx)\n", (unsigned long)e->ptr,
               (e->ptr & forwardedBit) ? "(forwarded)" : "", (unsigned long)body);
  if (body != e->ptr) std::fprintf(f, "bodyPtr =  0x%lx\n", (unsigned long)body);
  std::fprintf(f, "class =  0x%lx\n", (unsigned long)e->classOop);
  std::fprintf(f, "flags = 0x%08lx\n", (unsigned long)e->misc);
  q32 bytes = extended ? objSizeOvfl(ooop) : sizeField;
  bool ptrs = objHasPtrs(ooop);
  // Pointer objects are shown in whole slots, byte objects at their exact length: 10 bytes print
  // as 12 for pointers and as 10 for bytes.
  q32 size = ptrs ? (bytes + 3) & ~3u : bytes;
  std::fprintf(f, "size =  %ld 0x%lx (sizeField: %ld 0x%lx)", long(size), (unsigned long)size, long(sizeField),
               (unsigned long)sizeField);
  // The stored block adds 4 bytes for the size word when extended. For a pointer object (bytes +
  // 7) & ~3 rounds and adds in one step: 1001 gives 1008, which is 1004 + 4.
  q32 block = ptrs ? (extended ? (bytes + 7) & ~3u : (sizeField + 3) & ~3u) : (extended ? bytes + 4 : sizeField);
  std::fprintf(f, "\tbodySize =  %ld 0x%lx%s\n", long(block), (unsigned long)block, extended ? " (extended)" : "");
  std::fprintf(f, "hash =  %ld 0x%lx\n", long(e->misc & hashMask), (unsigned long)(e->misc & hashMask));
  auto bit = [&](q32 b) { return long((e->misc & b) != 0); };
  std::fprintf(f, "inRt =  %ld\n", bit(inRtBit));
  std::fprintf(f, "isMarked =  %ld\n", bit(isMarkedBit));
  if constexpr (checksBuilt) std::fprintf(f, "isCheckMarked =  %ld\n", long(isCheckMapBitSet(ooop)));
  std::fprintf(f, "isImmutable =  %ld\n", bit(isImmutableBit));
  std::fprintf(f, "isInOldRt =  %ld\n", bit(inOldRtBit));
  std::fprintf(f, "isGCSpecial =  %ld\n", bit(isGCSpecialBit));
  std::fprintf(f, "ephemeronNotWeak =  %ld\n", bit(isEphemeronNotWeakBit));
  std::fprintf(f, "hasPtrs =  %ld\n", bit(hasPtrsBit));
  return e->misc;
}

void dbObjData(oop ooop) {
  FILE *f = debugOut();
  if (oopIsImm(ooop)) {
    if (oopIsInt(ooop))
      std::fprintf(f, "%ld ", long(oopIntVal(ooop)));
    else
      std::fprintf(f, "%c ", int(oopCharVal(ooop)));
    std::fprintf(f, "%s 0x%lx has no data\n", className(ooop), (unsigned long)ooop);
    return;
  }
  if (objClassTag(ooop) == 0) {
    std::fprintf(f, "\nDummyObject has no valid data.\n");
    return;
  }
  q32 bytes = objDataSize(ooop);
  if (objHasPtrs(ooop)) {
    const oop *s = objOopPtr(ooop);
    for (q32 i = 0, n = (bytes + 3) / 4; i < n; i++) {
      if (i > 0 && i % 8 == 0) std::fprintf(f, "\n");
      std::fprintf(f, " x%08lx", (unsigned long)s[i]);
    }
    std::fprintf(f, "\n");
    return;
  }
  const q8 *b = objBytePtr(ooop);
  // The length test keeps a short body from being read past its end; one that fails it falls
  // through to the byte dump. memcpy reads the value without assuming alignment.
  if (objClassTag(ooop) == sysOop(floatClassX) && bytes >= 4) {
    float v;
    std::memcpy(&v, b, 4);
    std::fprintf(f, "Float %e\n", double(v));
    return;
  }
  if (objClassTag(ooop) == sysOop(doubleClassX) && bytes >= 8) {
    double v;
    std::memcpy(&v, b, 8);
    std::fprintf(f, "Double %g\n", v);
    return;
  }
  for (q32 i = 0; i < bytes; i++) std::fprintf(f, " %2x", b[i]);
  std::fprintf(f, "\n");
  for (q32 i = 0; i < bytes; i++) std::fprintf(f, "%c", b[i]);
  std::fprintf(f, "\n");
}

// The index counts slots in a pointer object and bytes in any other. It is not compared with the
// size, so the caller keeps it within the body.
q32 dbObjDataField(oop ooop, q32 index) {
  if (oopIsImm(ooop) || objClassTag(ooop) == 0) return 0;
  return objHasPtrs(ooop) ? objOopPtr(ooop)[index] : objBytePtr(ooop)[index];
}

// Stores straight into the body with no other bookkeeping. A byte object takes only the low 8
// bits: 0x1234 stores 0x34.
void dbSetObjDataField(oop ooop, q32 index, q32 val) {
  if (oopIsImm(ooop) || objClassTag(ooop) == 0) return;
  if (objHasPtrs(ooop))
    objOopPtr(ooop)[index] = val;
  else
    objBytePtr(ooop)[index] = q8(val);
}

q32 dbObjDataPtr(oop ooop) {
  if (oopIsImm(ooop)) {
    std::fprintf(debugOut(), "\nImmediate objects have no data pointers.\n");
    return 0;
  }
  return objDataPtr(ooop);
}

// An immediate has no entry to hold a class, so bit 1 of the oop selects place 0 or 2 of
// immediateTable.
oop dbObjClass(oop ooop) { return oopIsImm(ooop) ? immediateTable[ooop & 2] : objClassTag(ooop); }

q32 dbObjDataSize(oop ooop) {
  if (oopIsImm(ooop)) return 0;
  if (isNewSpaceFiller(ooop)) return objMisc(ooop) * 4;
  q32 bytes = objDataSize(ooop);
  return objHasPtrs(ooop) ? (bytes + 3) & ~3u : bytes;
}

namespace {

q32 miscBitOf(oop ooop, q32 bit) {
  // Fillers answer 0 because their misc is a length, whose bits would pass for flags.
  if (oopIsImm(ooop) || isNewSpaceFiller(ooop)) return 0;
  return (objMisc(ooop) & bit) != 0;
}

}  // namespace

q32 dbObjHasPtrs(oop ooop) { return miscBitOf(ooop, hasPtrsBit); }
q32 dbObjInOldRt(oop ooop) { return miscBitOf(ooop, inOldRtBit); }
q32 dbObjIsMarked(oop ooop) { return miscBitOf(ooop, isMarkedBit); }
// Forwarding is kept in the data pointer rather than in misc, so miscBitOf can't serve here.
q32 dbObjIsForwarded(oop ooop) {
  if (oopIsImm(ooop) || isNewSpaceFiller(ooop)) return 0;
  return (oteOf(ooop)->ptr & forwardedBit) != 0;
}
q32 dbObjInRt(oop ooop) { return miscBitOf(ooop, inRtBit); }
q32 dbObjHash(oop ooop) {
  if (oopIsImm(ooop) || isNewSpaceFiller(ooop)) return 0;
  return objMisc(ooop) & hashMask;
}

// Writes the characters by the object's byte length, with no need for a closing zero and no test
// that the object is a selector.
const char *dbSelectorName(oop selectorOop) {
  FILE *f = debugOut();
  if (oopIsImm(selectorOop)) {
    std::fprintf(f, "\nImmediate objects have no selector name.\n");
  } else if (objClassTag(selectorOop) == 0) {
    std::fprintf(f, "\nDummyObject has no selector name.\n");
  } else {
    const q8 *b = objBytePtr(selectorOop);
    for (q32 i = 0, n = objDataSize(selectorOop); i < n; i++) std::fprintf(f, "%c", b[i]);
    std::fprintf(f, "\n");
  }
  return "";
}

// ---- Class names ----------------------------------------------------------------------

void dbObjClassName(oop o) { dbfObjClassName(o, "\n", debugLog); }

// ---- Residence --------------------------------------------------------------------------

namespace {

// The new-space area [a] lies in: "future new", "past new", "eden new" for
// the used parts, with "vacant " in front for the rest of the area; null
// for none.
const char *newSpaceName(q32 a) {
  if (inUsedPart(a, futureSpace.firstSlot, futureSpace.firstFreeSlot)) return "future new";
  if (inUsedPart(a, pastSpace.firstSlot, pastSpace.firstFreeSlot)) return "past new";
  if (inUsedPart(a, eden.firstSlot, eden.firstFreeSlot)) return "eden new";
  // Used parts come first, so an address reaches the vacant tests only when it lies in none of
  // them.
  if (inUsedPart(a, futureSpace.firstSlot, futureSpace.boundary)) return "vacant future new";
  if (inUsedPart(a, pastSpace.firstSlot, pastSpace.boundary)) return "vacant past new";
  if (inUsedPart(a, eden.firstSlot, eden.boundary)) return "vacant eden new";
  return nullptr;
}

// Leaves out the vacant parts, because the body of a live object must lie in a used one;
// dataSpaceName reports the rest as BOGUS new.
const char *usedNewSpaceName(q32 a) {
  if (inUsedPart(a, futureSpace.firstSlot, futureSpace.firstFreeSlot)) return "future new";
  if (inUsedPart(a, pastSpace.firstSlot, pastSpace.firstFreeSlot)) return "past new";
  if (inUsedPart(a, eden.firstSlot, eden.firstFreeSlot)) return "eden new";
  return nullptr;
}

const char *entrySpaceName(oop o) {
  if ((o & 3) != 0) return nullptr;
  q32 lowest = pastSpace.firstSlot < futureSpace.firstSlot ? pastSpace.firstSlot : futureSpace.firstSlot;
  if (o < eden.boundary && o >= lowest) return newSpaceName(o);
  if (o >= oldPermSpaceBoundary) return "old";
  if (o >= oldNewSpaceBoundary) return "perm";
  return nullptr;
}

// Names the code or stack area for an address that is no entry. Telling glue from ncode relies on
// glue lying below minZone; an address that matches no area is only placed above or below the
// zone.
const char *codeRegionName(q32 o) {
  q32 minGlue = minGluePC, maxGlue = maxGluePC, minZone = minNZonePC, maxZone = maxNZonePC;
  if ((o >= minGlue && o <= maxGlue) || (o >= minZone && o <= maxZone))
    return o < minZone ? "in glue code" : "in ncode";
  if (o >= startOfStackZone && o < endOfStackZone) return "in stack zone";
  return o > minZone ? "above nzone" : "below nzone";
}

const char *dataSpaceName(oop o, q32 data) {
  if (data < oldNewSpaceBoundary) {
    const char *n = usedNewSpaceName(data);
    return n ? n : "BOGUS new";
  }
  q32 sizeField = objSizeField(o);
  // The address alone can't settle it, since large and fixed bodies are recognised by their size
  // code; only codes up to sizeLongVal are placed by address.
  if (data >= oldPermSpaceBoundary && sizeField <= sizeLongVal) return "old";
  if (sizeField > sizeLongVal) {
    if (sizeField == sizeLargeSpaceVal) return "large";
    if (sizeField == sizeFixedSpaceVal) return "fixed";
    return "NO ";
  }
  return "perm";
}

}  // namespace

// Works from the address inwards, and each early return stops before a read that needs what the
// failed test would have shown.
void dbResidence(oop o) {
  FILE *f = debugOut();
  std::fprintf(f, "object 0x%lx ", (unsigned long)o);
  if (o & 1) {
    std::fprintf(f, "is immediate\n");
    return;
  }
  // A misaligned oop gets no space name, so it ends at codeRegionName and its entry is never read.
  if (o & 2) std::fprintf(f, "has invalid alignment, ");
  const char *space = entrySpaceName(o);
  std::fprintf(f, "header in %sSpace, ", space ? space : "NO ");
  if (space == nullptr) {
    std::fprintf(f, "but is %s\n", codeRegionName(o));
    return;
  }
  bool isOldOrPerm = o >= oldNewSpaceBoundary;
  if (isOldOrPerm && addressInAnyOt(o) == 0) std::fprintf(f, "but not in any OT\n");
  if (addressInOldOt(o) != 0 && objSizeField(o) == 0) {
    std::fprintf(f, "object has no data (zero sized)\n");
    return;
  }
  if ((o < newSpaceLowerBound || o >= oldNewSpaceBoundary) && addressInAnySegment(o) == 0) {
    std::fprintf(f, "can't determine data ptr's space\n");
    return;
  }
  q32 data = objDataPtr(o);
  if (data == 0) {
    std::fprintf(f, "no data\n");
    return;
  }
  std::fprintf(f, "data 0x%lx in %sSpace\n", (unsigned long)data, dataSpaceName(o, data));
  // The flags are printed beside real table membership, so a mismatch shows as one word without
  // its partner, such as inRt without actuallyInRt.
  bool inRt = objInRt(o), actuallyInRt = objReallyInRt(o) != 0;
  bool inOldRt = objInOldRt(o), reallyInOldRt = objReallyInOldRt(o);
  bool ephemeron = objIsEphemeron(o);
  if (inRt || actuallyInRt || inOldRt || reallyInOldRt || ephemeron)
    std::fprintf(f, "       %s%s%s%s%s\n", inRt ? "inRt," : "", actuallyInRt ? "actuallyInRt," : "",
                 inOldRt ? "inOldRt," : "", reallyInOldRt ? "reallyInOldRt," : "", ephemeron ? "isEphemeron" : "");
}

// ---- Owners ------------------------------------------------------------------------------

namespace {

// A body pointer that lies where bodies live.
bool couldBeDataPtr(q32 p) {
  if (p & 3) return false;
  if (p >= pastSpace.firstSlot && p <= pastSpace.firstFreeSlot) return true;
  if (p >= eden.firstSlot && p <= eden.firstFreeSlot) return true;
  // Everything from this boundary up is accepted without a segment lookup, so the tests below
  // decide only for lower addresses.
  if (p >= oldPermSpaceBoundary) return true;
  if (largeSpace.firstBlock != 0 && p >= ltAt(largeSpace.firstBlock)->dataPtr && p <= ltAt(largeSpace.lastBlock)->dataPtr)
    return true;
  if (existsFixedSpaceSegmentFor(p)) return true;
  return p >= permSpace.firstSlot && p <= permSpace.firstFreeSlot;
}

}  // namespace

bool safeOopInObj(oop ooop, oop object) {
  if (!objHasPtrs(object) || objDataPtr(object) == 0) return false;
  q32 dataPtr = objDataPtr(object);
  if (!couldBeDataPtr(dataPtr)) {
    vmAssert(couldBeDataPtr(dataPtr));
    return false;
  }
  const oop *s = objOopPtr(object);
  for (memUIndex i = 0, n = slotCount(object); i < n; i++)
    if (s[i] == ooop) return true;
  return false;
}

// Callback for the memory scan. A direct instance is marked with * and counted only as an
// instance, even if it also holds the referent in a slot. It returns false whether or not it
// printed, so the result says nothing about a match.
bool printReferents(oop referent, oop potentialReferrer) {
  bool instance = objClassTag(potentialReferrer) == referent;
  if (!instance && !safeOopInObj(referent, potentialReferrer)) return false;
  FILE *f = debugOut();
  std::fprintf(f, "0x%08x%c ", unsigned(potentialReferrer), instance ? '*' : ' ');
  if (instance)
    instcount++;
  else
    refcount++;
  // count is the position in the output line, not a total: after 8 hits it is 2.
  if (++count % 6 == 0) {
    std::fprintf(f, "\n");
    count = 0;
  }
  return false;
}

void dbObjOwners(oop referent) {
  instcount = refcount = count = 0;
  scanObjectMemory(referent, printReferents, 0, 0);
  FILE *f = debugOut();
  if (count != 0) std::fprintf(f, "\n");
  count = 0;
  // The summary appears only when one of the tallies passes 8; 8 and 8 print none.
  if (instcount > 8 || refcount > 8) std::fprintf(f, "(insts: %d, refs: %d)\n", instcount, refcount);
}

void dbPrintIndicesOfIn(oop referent, oop referrer) {
  if (!objHasPtrs(referrer) && referrer != rtOop) {
    std::printf("as yet implemented only for pointers\n");
    return;
  }
  long named = long(classFixedFields(objClass(referrer)));
  const oop *s = objOopPtr(referrer);
  // The second number is the index after the named fields, counted from 1. With 2 named fields
  // slot 2 is at: 1, while slots 0 and 1 show as -1 and 0.
  for (memUIndex i = 0, n = slotCount(referrer); i < n; i++)
    if (s[i] == referent) std::printf("at [%ld], at: %ld\n", long(i), long(i) + 1 - named);
}

// ---- New space --------------------------------------------------------------------------

void printSomeNewSpace(contiguousSpace space, bool totals, FILE *f) {
  if constexpr (!aidsBuilt) return;
  if (!f) f = pdDebugLog(0);
  *newWordAt(space.firstFreeSlot) = bogusSentinel;
  long count = 0;
  for (oop o = space.firstSlot; o < space.firstFreeSlot; o = getNextNewSpaceObj(o)) {
    if (spaceWords::entClass(o) == 0) continue;
    count++;
    if (!totals) fprintf(f, "0x%x:\t%s\n", o, className(o));
  }
  fprintf(f, "%ld objects\n", count);
}

void printNewSpace(bool totals, FILE *f) {
  if constexpr (!aidsBuilt) return;
  if (!f) f = pdDebugLog(0);
  fprintf(f, "eden:\n");
  // eden is cut down to the three limits that printSomeNewSpace takes; the other two spaces pass
  // as they are.
  printSomeNewSpace({eden.firstSlot, eden.firstFreeSlot, eden.boundary}, totals, f);
  fprintf(f, "futureSpace:\n");
  printSomeNewSpace(futureSpace, totals, f);
  fprintf(f, "pastSpace:\n");
  printSomeNewSpace(pastSpace, totals, f);
}

// ---- Untyped forms for a debugger ----------------------------------------------------------

q32 dbxHeader(void *p) { return dbObjHeader(oop(uintptr_t(p))); }
// These forms take the bits of the pointer as the oop itself; the pointer is never followed as a
// host address.
void dbxData(void *p) { dbObjData(oop(uintptr_t(p))); }
void dbxClassName(void *p) { dbObjClassName(oop(uintptr_t(p))); }
const char *dbxSelectorName(void *p) { return dbSelectorName(oop(uintptr_t(p))); }
void dbxResidence(void *p) { dbResidence(oop(uintptr_t(p))); }
void dbxOwners(void *p) { dbObjOwners(oop(uintptr_t(p))); }
