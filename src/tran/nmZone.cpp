// The native-method zone's layout, allocator and membership tests.
#include "tran/nmZone.h"

#include "ext/exError.h"
#include "mman/mmLoad.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "plat/lnxArena.h"
#include "plat/ppcFlush.h"
#include "stack/fatal.h"
#include "stack/flavour.h"
#include "stack/requests.h"
#include "stack/zemOptions.h"
#include "tran/nmCompact.h"
#include "tran/nmLookup.h"
#include "tran/nmPIC.h"
#include "tran/nmPrimTable.h"
#include "tran/nmPrims.h"
#include "tran/nmSend.h"
#include "tran/tAction.h"
#include "tran/tCgen.h"
#include "tran/tRegs.h"
#include "tran/tServices.h"
#include "tran/tStack.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Lays out one memory block for native code and manages it. Blocks grow up from bottom to free,
// the new-reference list grows down from top, and permanent routines are carved off above top.
// Allocation tries the bump pointer, then the rover's search over freed blocks, and otherwise
// fails without compacting. Blocks must tile [bottom, free) without gaps, since the membership
// tests and printers step from header to header by size. The layout step has to run first, as it
// sets the bounds in nmZone that the rest relies on.
nMethodZone nmZone;
q32 minNZonePC, maxNZonePC, minNZoneRTPC;
q32 nmZoneTotal;
q32 nmZoneBlockBytes;
q32 nmAllocRequest;
q32 nzoneAllocsSinceCompaction;
q32 nMethodPrimitiveJumpSize;

// Rounds upwards at each step: 1025 becomes 1028, then halves to 514, 257 and 129 at scale 3,
// giving 1032 bytes. A request of 0 yields base 0, the mark of a free block, so callers must ask
// for more.
nmSizeCode nmEncodeSize(q32 bytes) {
  q32 b = (bytes + 3) & ~q32(3), scale = 0;
  while (b > 255) {
    b = (b + 1) / 2;
    ++scale;
  }
  return {b, scale};
}

// ---- Layout -----------------------------------------------------------------

void initNMethodAlloc(q32 block, q32 chunkSize) {
  int r = initClearICache(hostPtr(block), int(chunkSize));
  if (r == -1) doPanic(__FILE__, 122);
  int c = initMCache(block + q32(r), chunkSize - q32(r));
  if (c == -1) doPanic(__FILE__, 126);
  q32 base = (block + q32(r) + q32(c) + 3) & ~q32(3);
  ulonglong end = ulonglong(block) + chunkSize;
  if (end < base || end - base < nmListGap) doPanic(__FILE__, 131);
  nmZone.bottom = base;
  nmZone.top = q32(end - 3) & ~q32(3);
  nmZoneTotal = q32(end - base);
  nmZoneBlockBytes = chunkSize;
  minNZonePC = base;
  maxNZonePC = nmZone.top - 1;
  // Provisional: nMethodPermAlloc moves it to top, which initNMethods triggers early with a
  // request of 0 bytes.
  minNZoneRTPC = maxNZonePC;
  reInitNMethods();
}

// Blocks are dropped by moving pointers, so the method cache and hash tables must be emptied too
// or they would still lead to them. Leaving top alone preserves the permanent routines.
void reInitNMethods() {
  clearMCache();
  clearNTable();
  nmZone.free = nmZone.scan = nmZone.bottom;
  nmZone.list = nmZone.top;
  nmZone.holes = 0;
}

// The two words of a primitive jump, measured where the code generator
// will lay them down.
static q32 measurePrimitiveJump() {
  // The scratch words lie at free and are not reserved, so the next bump allocation may overwrite
  // them.
  q32 *words = hostPtrTo<q32>(nMethodAllocScratch(160));
  words[0] = 0x42800000;  // branch always, displacement patched later
  words[1] = 0;
  return 2 * sizeof(q32);
}

int initNMethods(q32 block, q32 size) {
  initNMethodAlloc(block, size);
  tHasCleanSends = !pdMustFlushICache();
  actionInit();
  tInitRegs();
  tStackInit();
  initPrimitiveTable();
  initNMethodPrims();
  seStackLimit = {9, q32(uintptr_t(&stackLimit))};
  sendTypeTable = nullptr;
  // Reserves nothing: a request of 0 bytes answers the current top, and permanent routines
  // allocated later lie below it.
  runtimeBase = nMethodPermAlloc(0);
  nMethodPrimitiveJumpSize = measurePrimitiveJump();
  initRtLinkage();
  initSendTypeRoutines();
  return 1;
}

// Installed from the program's start, before any test or start-up step loads an image.
[[maybe_unused]] static const bool zoneInitializerSet = (setCodeZoneInitializer(initNMethods), true);

// The emptied zone holds the collector's weak list, one word (quantum) per
// entry; a list that overflows keeps its objects strong, so the check only
// asks for the room the smallest zone (-z 0) leaves below its permanent area.
constexpr q32 minScratchQuanta = 8192;

void scratchNmzBounds(q32 *bottom, q32 *top) {
  vmAssert((nmZone.top - nmZone.bottom) / 4 >= minScratchQuanta);
  *bottom = nmZone.bottom;
  *top = nmZone.top;
}

// ---- Allocation ---------------------------------------------------------------

static nMethod *takeBlock(q32 p, nmSizeCode code) {
  nMethod *nm = nmAt(p);
  // Cleared first because the setters keep the bits they do not own, and a reused block still
  // holds its old status and counts.
  nm->info = 0;
  nmSetMarkField(nm, 7);
  nmSetUsedSize(nm, code.base, code.scale);
  if constexpr (checksBuilt)
    if (++nzoneAllocsSinceCompaction == 0) assertFail("++nzoneAllocsSinceCompaction", __FILE__, __LINE__);
  return nm;
}

// The next-fit search from the rover; 0 when it reaches `free`.
static q32 nextFit(q32 size) {
  // The search does not wrap round to bottom; it relies on nMethodDealloc pulling the rover down
  // to a lower freed block.
  q32 p = nmZone.scan;
  while (p != nmZone.free) {
    nMethod *nm = nmAt(p);
    if (!nmIsFree(nm)) {
      p += nmUsedSize(nm);
      continue;
    }
    q32 freeSize = nm->ms;
    if (freeSize == size) {
      nmZone.scan = p;
      nmZone.holes -= size;
      return p;
    }
    // Splits only when more than 16 bytes, the header size, remain. For a request of 64, a hole of
    // 84 leaves 20, while one of 80 is not used unless a merge enlarges it.
    if (oopInt(freeSize) > oopInt(size + 16)) {
      nmMakeFree(nmAt(p + size), freeSize - size);
      nmZone.scan = p + size;
      nmZone.holes -= size;
      return p;
    }
    q32 q = p + freeSize;
    if (q == nmZone.free) return 0;
    if (!nmIsFree(nmAt(q))) {
      p = q;
      continue;
    }
    // holes already counts both parts, so a merge leaves it unchanged.
    nm->ms += nmAt(q)->ms;  // merge with the free neighbour, then look again
  }
  return 0;
}

// Null means that neither the gap nor a hole had room. In a new block only info is set; link, ms
// and selector keep whatever the memory held.
nMethod *nMethodAlloc(q32 numBytes) {
  nmSizeCode code = nmEncodeSize(numBytes);
  q32 size = code.bytes();
  nmAllocRequest = numBytes;
  if (ulonglong(nmZone.free) + size + nmListGap < nmZone.list) {
    q32 p = nmZone.free;
    nmZone.free += size;
    return takeBlock(p, code);
  }
  q32 p = nextFit(size);
  return p ? takeBlock(p, code) : nullptr;
}

q32 nMethodRoom() {
  if (ulonglong(nmZone.free) + nmListGap + 1 >= nmZone.list) return 0;
  q32 gap = nmZone.list - nmZone.free - nmListGap - 1;  // the bump test is strict
  // The largest size a block can have within the gap: a multiple of 4 whose
  // mantissa fits 8 bits.  Any request up to it gets a block of at most it.
  q32 scale = 0;
  while ((gap >> scale) > 255) ++scale;
  // With list - free = 1044 the gap is 1023, so the scale is 2 and the answer 255 << 2 = 1020, and
  // 1020 + 20 stays below 1044. Below scale 2 the shift alone would not give a multiple of 4.
  return scale < 2 ? gap & ~q32(3) : (gap >> scale) << scale;
}

// The last block just lowers free; another becomes a hole, which nextFit may merge later. Hash
// chains and the new-reference list are not touched here.
void nMethodDealloc(nMethod *block) {
  ++lookupGeneration;
  // The size must be read before nmMakeFree zeroes the base it is computed from.
  q32 p = nmAddr(block), size = nmUsedSize(block);
  if (p + size == nmZone.free)
    nmZone.free = p;
  else
    nmZone.holes += size;
  if (nmZone.scan > p) nmZone.scan = p;
  nmMakeFree(block, size);
}

// Cutting 100 bytes to 90 encodes as 92. The 8 spare bytes cannot hold a header, so the block
// stays at 100 unless it is the last, when free drops to p + 92.
void nMethodShorten(nMethod *nm, q32 newLength) {
  nmSizeCode code = nmEncodeSize(newLength);
  q32 p = nmAddr(nm), newSize = code.bytes(), old = nmUsedSize(nm);
  if (p + old == nmZone.free) {
    nmZone.free = p + newSize;
  } else if (old >= newSize + 16) {
    nmMakeFree(nmAt(p + newSize), old - newSize);
    nmZone.holes += old - newSize;
  } else {
    return;
  }
  nmSetUsedSize(nm, code.base, code.scale);
}

// Slides the new-reference list down by the rounded size and hands out the space this opens at its
// upper end. For 10 bytes, list and top both drop by 12.
q32 nMethodPermAlloc(q32 numBytes) {
  q32 q = (numBytes + 3) & ~q32(3);
  if (q > nmZone.list || ulonglong(nmZone.free) + nmListGap >= nmZone.list - q) {
    nmAllocRequest = numBytes;
    return 0;
  }
  q32 newList = nmZone.list - q;
  // The two ranges can overlap, hence memmove, and the length needs the old list and top, so both
  // are updated afterwards.
  memmove(hostPtr(newList), hostPtr(nmZone.list), nmZone.top - nmZone.list);
  nmZone.list = newList;
  nmZone.top -= q;
  minNZoneRTPC = nmZone.top;
  return nmZone.top;
}

// Does not move free, so the space lasts only until the next allocation. Unlike nMethodAlloc, it
// may use the gap below the list.
q32 nMethodAllocScratch(q32 numBytes) {
  if (ulonglong(nmZone.free) + numBytes < nmZone.list) return nmZone.free;
  doReportError("Could not provide scratch space for compilation", 0x60400, __FILE__, __LINE__);
  abort();
}

bool nMethodAddToList(nMethod *nm) {
  vmDeepAssert(1, nMethodListOK());
  vmAssert(isNMethod(nmAddr(nm)));
  // A successful bump allocation leaves list at free + 24 or higher, so at least two entries fit
  // before this test fails at free + 16.
  if (nmZone.list < ulonglong(nmZone.free) + nmListGap) return false;
  nmZone.list -= 4;
  *hostPtrTo<q32>(nmZone.list) = nmAddr(nm);
  return true;
}

void nMethodSelectFromList(nMethod *(*proc)(nMethod *)) {
  // Compacts in place: write stays at or above read, so no unread entry is overwritten, and the
  // order is kept. If B is dropped from A, B, C, counted from the top, C moves up to top - 8.
  q32 write = nmZone.top;
  for (q32 read = nmZone.top; read > nmZone.list;) {
    read -= 4;
    nMethod *kept = proc(nmAt(*hostPtrTo<q32>(read)));
    if (kept == nullptr) continue;
    write -= 4;
    *hostPtrTo<q32>(write) = nmAddr(kept);
  }
  nmZone.list = write;
}

q32 nMethodListCount() { return (nmZone.top - nmZone.list) / 4; }

nMethod *nMethodListEntry(q32 i) { return nmAt(*hostPtrTo<q32>(nmZone.top - 4 * (i + 1))); }

// ---- Membership -------------------------------------------------------------------

bool isNMethod(q32 p) {
  // Alignment and bounds are checked before the header at p is read.
  if (p & 3 || p < minNZonePC || p >= minNZoneRTPC) return false;
  nMethod *nm = nmAt(p);
  ulonglong end = ulonglong(p) + nmUsedSize(nm);
  if (!nmIsFree(nm) && end == nmZone.free) return true;
  if (!relocatingNMethods && nMethodIsInTables(p)) return true;
  if (p < nmZone.bottom || end > nmZone.free) return false;
  // Stepping by size from bottom tells a block's start from a word inside a block.
  for (q32 walk = nmZone.bottom; walk < end;) {
    nMethod *b = nmAt(walk);
    if (walk == p && !nmIsFree(b)) return true;
    q32 size = nmBlockSize(b);
    if (size == 0) return false;  // a broken zone must not hang the check
    walk += size;
  }
  return false;
}

// Subtracting after the b <= pc test avoids the overflow that b + size could have.
static bool blockHolds(q32 b, q32 size, q32 pc) { return b <= pc && pc - b < size; }

nMethod *nMethodForPC(q32 pc) {
  nMethod *found = nullptr;
  // The callback cannot stop the walk, so found guards the first hit. Free blocks count too, so a
  // pc in freed code can answer a free block.
  nmForEachBlock([&](nMethod *nm) {
    if (!found && blockHolds(nmAddr(nm), nmBlockSize(nm), pc)) found = nm;
  });
  if (found) return found;
  for (q32 e = nmZone.list; e < nmZone.top; e += 4) {
    nMethod *nm = nmAt(*hostPtrTo<q32>(e));
    if (blockHolds(nmAddr(nm), nmBlockSize(nm), pc)) return nm;
  }
  return nullptr;
}

nMethod *nMethodForPCVal(oopInt pc) { return nMethodForPC(q32(pc)); }

bool nMethodListOK() {
  for (q32 e = nmZone.top; e > nmZone.list;) {
    e -= 4;
    if (!isNMethod(*hostPtrTo<q32>(e))) return vmFailHere("isNMethod(*--from)");
  }
  return true;
}

bool aoBoundariesOk() { return true; }

// With both options set the first wins; with neither, tsMaxIndex keeps its value.
void initTranAfter() {
  if (zemOptionSet(zem_inlineNoSpecialSelectors))
    tsMaxIndex = -1;
  else if (zemOptionSet(zem_inlineArithmeticOnly))
    tsMaxIndex = tsInlineOnlyArithMaxIndex;
}

// ---- Printers -----------------------------------------------------------------------

static void printStateText(nMethod *nm, FILE *out) {
  if (nmIsFree(nm)) {
    fputs("free", out);
    return;
  }
  fputs("in-use", out);
  if (nmMarkField(nm))
    fprintf(out, ", mark=%u", nmMarkField(nm));
  else
    fputs(", unmarked", out);
  static const struct {
    q32 bit;
    const char *text;
  } bits[] = {{nmStatusBlock, ", block"},       {nmStatusNewRef, ", has new ref"}, {nmStatusHasPrim, ", has prim"},
              {nmStatusUnwind, ", is unwind"},  {nmStatusHandle, ", is handle"},   {nmStatusUnlinked, ", UNLINKED"}};
  for (auto &b : bits)
    if (nmHasStatus(nm, b.bit)) fputs(b.text, out);
}

void printNMethod(nMethod *nm, FILE *out) {
  q32 p = nmAddr(nm);
  if (!isNMethod(p)) {
    printf("0x%lx is not an nmethod\n", (unsigned long)p);
    return;
  }
  if (nmHasStatus(nm, nmStatusPIC)) {
    printNPIC(nm, out);
    return;
  }
  q32 numArgs = nmGetXNumArgs(nm), numTemps = nmGetXNumTemps(nm), frameSize = nmGetXFrameSize(nm);
  fprintf(out, "nMethod 0x%lx: ", (unsigned long)p);
  printStateText(nm, out);
  fprintf(out, " (entry: 0x%lx)\n  %susedSize=0x%x link=0x%lx\n  numArgs=%u numTemps=%u frame=%u\n",
          (unsigned long)(p + nMethodEntry), nmIsExtended(nm) ? "(extended) " : "",
          nmUsedSize(nm), (unsigned long)nm->link, numArgs, numTemps, frameSize);
  oop sel = nm->selector;
  // oopIsObj must come before objHasPtrs, as the selector may be 0. The byte count bounds the
  // %.*s, and a count of 0 prints no name.
  bool named = !nmHasStatus(nm, nmStatusBlock) && oopIsObj(sel) && !objHasPtrs(sel);
  fprintf(out, "  vmethod=0x%lx selector=0x%lx (%.*s)\n", (unsigned long)nm->ms, (unsigned long)sel,
          named ? int(objByteDataSize(sel)) : 0, named ? reinterpret_cast<char *>(objBytePtr(sel)) : "");
  fflush(out);
}

void dbPrintNMethod(nMethod *nm) { printNMethod(nm, stdout); }
void printNM(nMethod *nm) { printNMethod(nm, stdout); }
// A pc outside every block gives null, whose address 0 fails isNMethod and prints the
// not-an-nmethod message.
void printNMAtPC(q32 pc) { printNMethod(nMethodForPC(pc), stdout); }

void printNMZone() {
  printf("nMethodZone\n\tbottom=%lx free=%lx\n\tlist=%lx top=%lx holes=%lx\n", (unsigned long)nmZone.bottom,
         (unsigned long)nmZone.free, (unsigned long)nmZone.list, (unsigned long)nmZone.top,
         (unsigned long)nmZone.holes);
  nmForEachBlock([](nMethod *nm) { printNMethod(nm, stdout); });
  printf("nMethod list:\n");
  q32 n = 0;
  for (q32 e = nmZone.list; e < nmZone.top; e += 4) {
    printf("%10lx", (unsigned long)*hostPtrTo<q32>(e));
    if (++n % 4 == 0) printf("\n");
  }
  if (n % 4) printf("\n");
  fflush(stdout);
}

void printNMethodsForVMethod(oop vmeth) {
  nmForEachBlock([&](nMethod *nm) {
    // In a free block ms holds the free size, which could equal vmeth by chance, so free blocks
    // are ruled out first.
    if (!nmIsFree(nm) && nm->ms == vmeth) printf("0x%x\n", nmAddr(nm));
  });
  fflush(stdout);
}

void printUnlinkedNMethods() {
  nmForEachBlock([](nMethod *nm) {
    if (nmIsFree(nm) || !nmHasStatus(nm, nmStatusUnlinked)) return;
    oop sel = nm->selector;
    if (oopIsObj(sel) && !objHasPtrs(sel))
      printf("0x%x: %.*s\n", nmAddr(nm), int(objByteDataSize(sel)), reinterpret_cast<char *>(objBytePtr(sel)));
    else
      printf("0x%x: ?\n", nmAddr(nm));
  });
  fflush(stdout);
}
