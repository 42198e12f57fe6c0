// Space sizing and placement at load.  One heap block holds, in this order:
// the native-method zone, two survivor spaces and eden (each followed by a
// spare word), a free 9-slot record for perm space, perm space, large space,
// the first fixed segment's record and fixed space, and the first old
// segment.  Each body section is read straight into its place.
#include "mman/mmLoad.h"

#include "ext/exError.h"
#include "ext/exMem.h"
#include "mman/mmFinal.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmImageFile.h"
#include "mman/mmImageFormat.h"
#include "mman/mmInflate.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmLoadPolicy.h"
#include "mman/mmLoadShape.h"
#include "mman/mmObj.h"
#include "mman/mmObjCheck.h"
#include "mman/mmObjLayout.h"
#include "mman/mmOldGrow.h"
#include "mman/mmOldRt.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmRegistry.h"
#include "mman/mmRegistryShape.h"
#include "mman/mmRelocate.h"
#include "mman/mmRt.h"
#include "plat/lnxArena.h"
#include "plat/svr4Map.h"
#include "plat/unxImage.h"
#include "stack/flavour.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

memZoneSizesS slots;
memZoneStartsS start;
contiguousSpace heap;
contiguousSpace oldSpaceMap;
q32 bytesInOldSpaceMap;
LoadFailure loadFailure;
LoadSettings loadSettings;
bool loadQuietly;

namespace {

q32 zoneStart, zoneBytes, bufferStart, bufferBytes;
bool workspacesLent;
ulonglong heapBlockBytes;
// The native-method zone lies in the arena's code window, apart from the
// heap block: only there can its code run.
q32 zoneBlock;

constexpr memUIndex minSurvivorSlots = 1250, minEdenSlots = 5000, largeSpaceSpareSlots = 5000,
                    minStackSlots = 1536;
// One free block needs its table entry: the least a space can be.
constexpr memUIndex minFixedSlots = slotsInFtEntry + 1;

memUIndex ceilSlots(ulonglong bytes) { return memUIndex((bytes + 3) / 4); }

// The preferred size of a space: its factor (ten-thousandths) of the default.
// The factor comes from the image: a size beyond 32 bits is clamped rather
// than converted, which would be undefined.
q32 preferredBytes(q32 factor, q32 defaultBytes) {
  float bytes = float(factor) / 10000.0f * float(defaultBytes);
  return bytes < 4294967296.0f ? q32(bytes) : 0xFFFFFFFFu;
}

// Reads exactly [bytes] into [addr]; false when the file comes short.
bool readSection(q32 addr, q32 bytes) { return bytes == 0 || readImageFile(hostPtr(addr), bytes) == bytes; }

}  // namespace

// A failure whose standard message is about the file (it is short, it cannot
// be loaded, it is of another kind) is the user's input, not the engine's: its
// report names no source position of the engine.
static int withBlame(int code) {
  int number = code & errMessageMask;
  bool aboutTheFile = !(code & errErrnoFlag) &&
                      (number == errMsgTruncated || number == errMsgCantLoad || number == errMsgIncompatible ||
                       code == damagedImageCode);
  return aboutTheFile && !(code & errBlameMask) ? code | errBlameUser : code;
}

bool loadFailed(const char *message, int code, const char *file, int line) {
  if (loadFailure.code == 0) loadFailure = {message, code};
  if (loadQuietly) return false;
  // What the loader found wrong in the file is told as such, without the
  // place in the engine's source that found it.
  if (code == damagedImageCode && message) {
    char text[errorSubtextSize];
    snprintf(text, sizeof text, "%s\nThe image file is damaged: it cannot be loaded.", message);
    doReportError(text, withBlame(code), nullptr, 0);
    return false;
  }
  doReportError(message, withBlame(code), file, line);
  return false;
}

namespace {
// The name loadImageHeader opened the image file by.
const char *openedImageName;
}  // namespace

const char *imageFileTitle() { return openedImageName ? openedImageName : "the image file"; }

bool imageFileRefused(const char *text, int code) {
  static char kept[errorSubtextSize];
  snprintf(kept, sizeof kept, "%s", text);
  if (loadFailure.code == 0) loadFailure = {kept, code};
  if (!loadQuietly) reportOneLine(kept, withBlame(code));
  return false;
}

void setSizesInSlots() {
  const memLayoutS &l = imageLayout;
  q32 stackBytes = preferredBytes(l.stackSpaceSize, defaultStackSpaceBytes);
  q32 zoneBytesWanted = preferredBytes(l.nMethodZoneSize, defaultNMethodZoneBytes);
  q32 edenBytes = preferredBytes(l.edenSize, defaultEdenBytes);
  q32 survivorBytes = preferredBytes(l.survivorSpaceSize, defaultSurvivorSpaceBytes);
  q32 largeBytes = preferredBytes(l.largeSpaceSize, defaultLargeSpaceBytes);
  q32 fixedBytes = preferredBytes(l.fixedSpaceSize, defaultFixedSpaceBytes);

  slots.inSurvSpace = std::max(std::max(ceilSlots(l.bytesInNewSpace), minSurvivorSlots), ceilSlots(survivorBytes));
  slots.inEden = std::max(ceilSlots(edenBytes), minEdenSlots);
  slots.inLargeSpace =
      std::max(ceilSlots(ulonglong(l.bytesInLargeSpace) + l.bytesInLt) + largeSpaceSpareSlots, ceilSlots(largeBytes));
  slots.inFixedSpace = std::max(std::max(ceilSlots(ulonglong(l.bytesInFixedSpace) + l.bytesInFt), ceilSlots(fixedBytes)),
                                minFixedSlots);
  slots.inStackSpace = std::max(ceilSlots(stackBytes), minStackSlots);
  memUIndex zone = ceilSlots(loadSettings.nmZoneGiven ? loadSettings.nmZoneBytes : zoneBytesWanted);
  slots.inNMethodZone = std::max(std::min(zone, maxNMethodZoneSlots), minNMethodZoneSlots);
  slots.inCaches = 2 * slots.inSurvSpace + slots.inEden + slots.inLargeSpace + slots.inFixedSpace + 12;
  bytesInOldSpaceMap = l.numSandbars ? imageSegMapEntryBytes * (l.numSandbars + 1) : 0;
  slots.inOldSpace = ceilSlots(ulonglong(l.bytesInOldSpace) + l.bytesInOt) + ceilSlots(bytesInOldSpaceMap) +
                     slotsInOldSpaceSegStruct;
  slots.inPermSpace = ceilSlots(ulonglong(l.bytesInPermSpace) + l.bytesInPermOt);
}

void setSpaceStarts() {
  start = {};
  start.ofNMethodZone = zoneBlock;
  start.ofSurvSpace1 = start.ofNewSpace = heap.firstSlot;
  start.ofSurvSpace2 = start.ofSurvSpace1 + (slots.inSurvSpace + 1) * 4;
  start.ofEden = start.ofSurvSpace2 + (slots.inSurvSpace + 1) * 4;
  start.ofSegmentedSpaces = start.ofEden + (slots.inEden + 1) * 4;
  start.ofPermSpace = start.ofSegmentedSpaces + slotsInOldSpaceSegStruct * 4;
  memUIndex firstSegment = loadPolicy == promotingLoad ? slots.inOldSpace : slots.inPermSpace;
  start.ofLargeSpace = start.ofPermSpace + firstSegment * 4;
  start.ofFixedSpace = start.ofLargeSpace + (slots.inLargeSpace + slotsInFixedSpaceSegStruct) * 4;
}

// ---- The spaces, one by one ------------------------------------------------------

static bool initPermSpace(q32 baseSlot, memUIndex slotsInPermSpace) {
  const memLayoutS &l = imageLayout;
  permSpace = {};
  permSpace.firstSlot = baseSlot;
  permSpace.firstFreeSlot = baseSlot + l.bytesInPermSpace;
  permSpace.firstOtEntry = baseSlot + slotsInPermSpace * 4 - imageOtEntryBytes;
  permSpace.firstFreeOtEntry = permSpace.firstOtEntry - l.bytesInPermOt;
  permSpace.newFirstFreeOtEntry = permSpace.firstFreeOtEntry;
  permSpace.firstUnavailableSlot = permSpace.firstFreeSlot;
  permSpace.memoryWasMapped = 0;
  permSpaceSegs = {};
  permSpaceSegs.firstThreadedData = l.psFirstThreadedData;
  permSpaceExists = slotsInPermSpace != 0;
  return readSection(baseSlot, l.bytesInPermSpace) &&
         readSection(permSpace.firstFreeOtEntry + imageOtEntryBytes, l.bytesInPermOt);
}

static bool initNewSpace(q32 baseSlot, memUIndex slotsInSurvivorSpace, memUIndex slotsInEden) {
  const memLayoutS &l = imageLayout;
  memUIndex threshold = l.scavengeThresholdSize == 0
                            ? 1024
                            : memUIndex(float(slotsInEden) * (1.0f - float(l.scavengeThresholdSize) / 10000.0f));
  scavengeWarningThreshold = std::min(threshold, slotsInEden);
  q32 lower = baseSlot, upper = baseSlot + (slotsInSurvivorSpace + 1) * 4;
  bool pastIsLower = l.heapBase == l.newSpaceBase;
  q32 pastStart = pastIsLower ? lower : upper, futureStart = pastIsLower ? upper : lower;
  pastSpace = {pastStart, pastStart, pastStart + slotsInSurvivorSpace * 4};
  futureSpace = {futureStart, futureStart, futureStart + slotsInSurvivorSpace * 4};
  q32 edenStart = baseSlot + 2 * (slotsInSurvivorSpace + 1) * 4;
  eden.firstSlot = eden.firstFreeSlot = edenStart;
  eden.boundary = edenStart + slotsInEden * 4;
  eden.warningThreshold = eden.boundary - scavengeWarningThreshold * 4;
  pastSpace.firstFreeSlot = pastSpace.firstSlot + l.bytesInNewSpace;
  newSpaceLowerBound = baseSlot;
  newSpaceUpperBound = oldNewSpaceBoundary = eden.boundary;
  return readSection(pastSpace.firstSlot, l.bytesInNewSpace);
}

static bool initLargeSpace(q32 baseSlot, memUIndex slotsInLS) {
  const memLayoutS &l = imageLayout;
  largeSpace = {};
  largeSpaceBaseSlot = baseSlot;
  largeSpaceUpperBound = baseSlot + slotsInLS * 4;
  if (!readSection(baseSlot, l.bytesInLargeSpace)) return false;
  largeSpace.lowSpaceThreshold =
      l.largeSpaceThresholdSize == 0
          ? 5000
          : memIndex(float(slotsInLS) * (1.0f - float(l.largeSpaceThresholdSize) / 10000.0f));
  largeSpace.bottomLtEntry = baseSlot + slotsInLS * 4 - l.bytesInLt;
  largeSpace.topLtEntry = largeSpace.bottomLtEntry + l.bytesInLt / bytesInLtEntry * bytesInLtEntry - bytesInLtEntry;
  return readSection(largeSpace.bottomLtEntry, l.bytesInLt);
}

static bool initFixedSpace(q32 baseSlot, memUIndex slotsInFS, q32 segmentForList) {
  const memLayoutS &l = imageLayout;
  fixedSpace = {};
  if (!readSection(baseSlot, l.bytesInFixedSpace)) return false;
  if (l.bytesInFt) {
    fixedSpace.bottomFtEntry = baseSlot + slotsInFS * 4 - l.bytesInFt;
    fixedSpace.topFtEntry = fixedSpace.bottomFtEntry + l.bytesInFt / bytesInFtEntry * bytesInFtEntry - bytesInFtEntry;
    if (!readSection(fixedSpace.bottomFtEntry, l.bytesInFt)) return false;
  } else {
    initializeEmptyFixedSpaceSegment(&fixedSpace, memIndex(slotsInFS), baseSlot, bytesInFtEntry);
  }
  fixedSpace.memoryWasMapped = 0;
  *fsSegAt(segmentForList) = fixedSpace;
  initFixedSpaceSegmentList(segmentForList);
  return true;
}

static bool initCaches() {
  return initNewSpace(start.ofNewSpace, slots.inSurvSpace, slots.inEden) &&
         initLargeSpace(start.ofLargeSpace, slots.inLargeSpace) &&
         initFixedSpace(start.ofFixedSpace, slots.inFixedSpace, start.ofFixedSpace - slotsInFixedSpaceSegStruct * 4);
}

static bool initOldSpace(q32 baseSlot, memUIndex slotsInOldSpace) {
  const memLayoutS &l = imageLayout;
  heap.firstFreeSlot = baseSlot + slotsInOldSpace * 4;
  oldPermSpaceBoundary = permSpace.firstSlot + slots.inPermSpace * 4;
  initOldSpaceBounds(baseSlot, l.bytesInOldSpace / 4, l.bytesInOt / imageOtEntryBytes, slotsInOldSpace,
                     l.firstThreadedOtEntry, l.numThreadedOtEntries, l.firstThreadedData, l.numThreadedData,
                     l.numThreadedDataSlots);
  oldSpace.memoryWasMapped = 0;
  writeBackOldSpace();
  if (!readSection(oldSpace.firstSlot, l.bytesInOldSpace)) return false;
  oldSpaceMap.firstSlot = oldSpaceMap.firstFreeSlot = oldSpace.firstFreeSlot;
  oldSpaceMap.boundary = oldSpaceMap.firstSlot + bytesInOldSpaceMap;
  if (!readSection(oldSpaceMap.firstSlot, bytesInOldSpaceMap)) return false;
  return readSection(oldSpace.firstFreeOtEntry + imageOtEntryBytes, l.bytesInOt);
}

// Only an image without perm space is promoted, as every image saved to be
// is: one whose own header asks for it while holding perm space is
// damaged; for one that -l promote asks for, the choice is the user's.
static bool refusePromotionOfPerm() {
  static char text[200];
  unsigned long long permBytes = ulonglong(imageLayout.bytesInPermSpace) + imageLayout.bytesInPermOt;
  if (loadSettings.policyName) {
    snprintf(text, sizeof text,
             "Unable to promote objects from OldSpace to PermSpace: the image has a perm space of its own (%llu bytes)",
             permBytes);
    return loadFailed(text, 0x2B400);
  }
  snprintf(text, sizeof text,
           "The image's header asks for its old space to be loaded as perm space, but gives it a perm space of "
           "%llu bytes",
           permBytes);
  return loadFailed(text, damagedImageCode);
}

bool allocAndLoadObjectMemory() {
  setSizesInSlots();
  ulonglong blockSlots = ulonglong(slots.inCaches) + slots.inPermSpace + slots.inOldSpace + 9;
  heapBlockBytes = arenaRoundUp(blockSlots * 4);
  // No report here: the caller's fatal report says the heap could not be had.
  if (heapBlockBytes >= arenaLimit() - arenaLowest()) return false;
  q32 block = arenaMap(heapBlockBytes, arenaRW);
  if (block == 0) return false;
  // The zone's PowerPC code is read and written by the translator and run
  // by our interpreter: data to the host, which never executes it.
  zoneBlock = arenaMapCode(ulonglong(slots.inNMethodZone) * 4, arenaRW);
  if (zoneBlock == 0) {
    arenaUnmap(block, heapBlockBytes);
    static char text[160];
    snprintf(text, sizeof text, "Unable to map the native-method zone: %u bytes, in the %llu MiB code window",
             slots.inNMethodZone * 4, static_cast<unsigned long long>(arenaCodeWindowBytes >> 20));
    return loadFailed(text, 0x4604);
  }
  heap = {block, block, maxPtr};
  setSpaceStarts();
  // Every program runs through eden from its first allocation on: in huge
  // pages its first pass faults a few times instead of once per 4 KB.
  adviseHugePages(start.ofNewSpace, start.ofSegmentedSpaces - start.ofNewSpace);

  q32 permBase = start.ofPermSpace;
  q32 oldBase = block + (slots.inCaches + slots.inPermSpace + 9) * 4;
  if (loadPolicy == promotingLoad) {
    oldBase = start.ofPermSpace;
    permBase = block + (slots.inCaches + 9 + slots.inOldSpace) * 4;
  }
  if (!(block <= permBase && (loadPolicy == promotingLoad || permBase <= oldBase)))
    return loadFailed("Order of memory space is invalid", 0x4204);
  if (loadPolicy == promotingLoad && slots.inPermSpace != 0) return refusePromotionOfPerm();

  // The body is read before the zone and eden are initialised: the
  // decompressor borrows them.
  if (!workspacesLent) {
    zoneStart = start.ofNMethodZone;
    zoneBytes = slots.inNMethodZone * 4;
    bufferStart = start.ofEden;
    bufferBytes = slots.inEden * 4;
  }
  if (!initPermSpace(permBase, slots.inPermSpace)) return loadFailed("Can't initialize PermSpace", 0x4201);
  if (!initCaches()) return loadFailed("Can't initialize VM caches", 0x4201);
  if (!initOldSpace(oldBase, slots.inOldSpace)) return loadFailed("Can't initialize OldSpace", 0x4201);
  if (!finishImageBody()) return loadFailed(inflationFailure(), 0x4201);
  if (loadPolicy == promotingLoad) oldPermSpaceBoundary = oldBase;
  return true;
}

memUIndex getSlotsInHeadroom(memIndex reserveFreeSlots, memIndex slotsInHeadroom) {
  return memUIndex(std::max(reserveFreeSlots + 25000, reserveFreeSlots + slotsInHeadroom));
}

bool allocHeadroom() {
  q32 firstSegment = oldSpaceSegs.firstSeg;
  memIndex requested =
      memIndex(float(loadSettings.extraHeapBytes / 4) + float(imageLayout.headroomSize) / 10000.0f * 262144.0f);
  memUIndex headroom = getSlotsInHeadroom(memIndex(osReserveSlots), requested);
  memIndex decrement = memIndex(headroom / 50);
  while (!growOldSpace(memIndex(headroom))) {
    requested = std::max(requested - decrement, memIndex(0));
    memUIndex next = getSlotsInHeadroom(memIndex(slots.inEden), requested);
    if (next == headroom) return false;
    headroom = next;
  }
  return loadPolicy != promotingLoad || oldSpaceSegs.firstSeg == firstSegment;
}

void getDecompressionWorkspaces(q32 *nstartp, q32 *nsizep, q32 *estartp, q32 *esizep) {
  *nstartp = zoneStart;
  *nsizep = zoneBytes;
  *estartp = bufferStart;
  *esizep = bufferBytes;
}

void setDecompressionWorkspaces(q32 nstart, q32 nsize, q32 estart, q32 esize) {
  zoneStart = nstart;
  zoneBytes = nsize;
  bufferStart = estart;
  bufferBytes = esize;
  workspacesLent = nsize != 0;
}

memUIndex realSlotsInStackSpace() { return slots.inStackSpace / 512 * 512; }

void checkFundamentalAsserts() {}

void unloadObjectMemory() {
  writeBackOldSpace();
  q32 block = heap.firstSlot;
  // Segments added after the load (headroom, growth) lie outside the block.
  for (q32 seg = oldSpaceSegs.firstSeg; seg;) {
    oldSpaceSegment *s = segAt(seg);
    q32 next = s->nextSeg;
    if (block && (seg < block || seg >= block + heapBlockBytes))
      lessMemory(seg, (s->firstOtEntry + imageOtEntryBytes) - seg, s->memoryWasMapped != 0);
    seg = next;
  }
  for (q32 seg = fixedSpaceSegs.firstSeg; seg;) {
    fixedSpaceSegment *s = fsSegAt(seg == fixedSpaceSegs.currentSeg ? seg : seg);
    q32 next = s->nextSeg;
    if (block && (seg < block || seg >= block + heapBlockBytes))
      lessMemory(seg, (s->topFtEntry + bytesInFtEntry) - seg, s->memoryWasMapped != 0);
    seg = next;
  }
  if (block) arenaUnmap(block, heapBlockBytes);
  if (zoneBlock) arenaUnmap(zoneBlock, ulonglong(slots.inNMethodZone) * 4);
  zoneBlock = 0;
  heap = {};
  heapBlockBytes = 0;
  eden = {};
  pastSpace = futureSpace = {};
  oldSpace = {};
  oldSpaceSegs = {};
  permSpace = {};
  permSpaceSegs = {};
  permSpaceExists = false;
  largeSpace = {};
  fixedSpace = {};
  fixedSpaceSegs = {};
  oldNewSpaceBoundary = oldPermSpaceBoundary = 0;
  sysOopRegistryOop = 0;
  sysOopRegistry = 0;
  resetRememberedTables();
  resetFinalQueue();
  resetImageHeader();
  slots = {};
  start = {};
  loadFailure = {};
  openedImageName = nullptr;
  forgetRelocation();
  closeImageFile();
}

// ---- The load sequence ------------------------------------------------------

namespace {

HOST_PRIVATE int (*codeZoneInitializer)(q32 block, q32 bytes) = nullptr;

// After a failure that the loader has already reported: the fatal report
// that ends the start.
// The fatal report names what went wrong first (a short file is no want of
// memory); a failure already printed in full ends the start with its status.
void reportLoadFailure(int fatalCode) {
  bool printed = !loadQuietly && loadFailure.code != 0;
  loadQuietly = false;
  int first = withBlame(loadFailure.code);
  int code = first & errMessageMask ? (fatalCode & ~(errMessageMask | errErrnoFlag | errBlameMask)) |
                                          (first & (errMessageMask | errErrnoFlag | errBlameMask))
                                    : fatalCode;
  if (printed) endAfterReport(code);
  reportErrorHere(nullptr, code);
}

}  // namespace

void setCodeZoneInitializer(int (*initializer)(q32 block, q32 bytes)) { codeZoneInitializer = initializer; }

// A plain image holds at least what its header says (a compressed body's
// length is told by the decompressor as it reads): a file cut short says
// so before any space is made for it.
static bool imageFileWhole() {
  longlong bytes = pdFileBytes(imageFilePtr);
  ulonglong wanted = imageFileBytes(imageLayout);
  if (imageLayout.imageFileFormat != imageFormatPlain || bytes < 0 || ulonglong(bytes) >= wanted) return true;
  char text[1200];
  snprintf(text, sizeof text, "%.1024s holds %lld bytes; its header says %llu", imageFileTitle(), (long long)bytes,
           (unsigned long long)wanted);
  return imageFileRefused(text, 0x4201);
}

bool loadImageHeader(const char *filename, bool report) {
  firstImageFileRead = true;
  for (int i = 0; i < 4; i++) vmThumb[i] = viSig[i] = 0;
  imageFilePtr = -1;
  openedImageName = nullptr;
  if (!filename) {
    if (report) reportErrorHere("No image filename supplied.", 0x20207);
    return false;
  }
  int error = 0;
  imageFilePtr = pdOpenImage(filename, 0, &error);
  if (imageFilePtr < 0) {
    if (report) {
      char text[1200];
      snprintf(text, sizeof text, "cannot open %.1024s: %s", filename, pdOpenErrorText(error));
      reportOneLine(text, errUserUsage);
    }
    return false;
  }
  openedImageName = filename;
  bool wasQuiet = loadQuietly;
  loadQuietly = wasQuiet || !report;
  bool accepted = readImageHeader(report, imageFilePtr) && imageFileWhole();
  loadQuietly = wasQuiet;
  return accepted;
}

bool loadObjectMemoryBody() {
  loadFailure = {};
  if (!allocAndLoadObjectMemory()) return false;
  computeRelocationOffsets();
  return true;
}

int initMmBefore() {
  if (!loadObjectMemoryBody()) reportLoadFailure(0x4604);
  q32 zoneBytes = slots.inNMethodZone * 4;
  int answer = codeZoneInitializer ? codeZoneInitializer(start.ofNMethodZone, zoneBytes) : 1;
  if (answer == 0) reportErrorHere("Can't initialize N-method zone", 0x1406);
  return answer;
}

// The promotion itself, then the old remembered table: after it every
// store of an old object into the registry, now in perm space, needs one.
static bool promoteLoadedSpace() {
  constexpr const char *cannotPromote = "Unable to promote objects from OldSpace to PermSpace";
  if (!loadOldIntoPerm()) return loadFailed(cannotPromote, 0x6B400);
  if (oldRtOop == nonOop && !createOldRt()) return loadFailed("Can't allocate OldRt", 0x406);
  if (!registerPromotedBlockOwners()) return loadFailed(cannotPromote, 0x6B400);
  return true;
}

// Whether the old or perm object [o] refers to a new object.
static bool refersToNew(oop o) {
  if (dummyObj(o) || !objHasPtrs(o)) return false;
  const oop *fields = objOopPtr(o);
  for (q32 i = 0, n = objDataSize(o) / 4; i < n; ++i)
    if (oopIsObj(fields[i]) && objIsNew(fields[i])) return true;
  return false;
}

// The saved remembered table is only a record: an entry lost to damage would
// let the first scavenge drop a new object an old one still refers to.  Every
// old and perm object that refers to a new one is remembered.
static bool rememberOldReferencesToNew() {
  auto scan = [](q32 first, q32 last) {
    for (q32 e = first; e <= last; e += bytesInOtEntry)
      if (!objInRt(e) && refersToNew(e) && !registerInRt(e)) return false;
    return true;
  };
  return scan(oldSpace.firstFreeOtEntry + bytesInOtEntry, oldSpace.firstOtEntry) &&
         scan(permSpace.firstFreeOtEntry + bytesInOtEntry, permSpace.firstOtEntry);
}

bool bindObjectMemory() {
  memStrategy(2);
  bool swap = imageByteSwapRequired();
  permSpaceUnitialized = false;  // every space is walked and relocated
  if (swap) reverseImageByteOrder();
  if (!updatePtrs()) return false;
  prevFirstFreeSlotX = savedPrevFirstFreeSlotX;
  lastHash = savedLastHash;
  if (!initSysOopRegistry() || !sysOopRegistryShapeOk() || !loadedShapesOk())
    return loadFailed("Bad oop contained in image", 0xB400);
  if (swap) fixUpNonPtrData();
  if (!initOldRt(swap, permSpaceUnitialized) || !initRt(swap, permSpaceUnitialized) ||
      !rememberOldReferencesToNew())
    return loadFailed("Bad oop contained in image", 0xB400);
  // The headroom comes before anything is allocated: the loaded old segment
  // is sized to its contents and may have no free room at all.  A promoting
  // load turns the loaded segment into perm space while the headroom is
  // still empty, so that what is made below lands in old space.
  if (!allocHeadroom()) return loadFailed("Can't allocate OldSpace Headroom", 0x406);
  if (loadPolicy == promotingLoad && !promoteLoadedSpace()) return false;
  initFinalQueue();
  if (loadFailure.code) return false;
  const memLayoutS &l = imageLayout;
  q32 tenure = l.tenureThresholdSize == 0
                   ? 40960
                   : 4 * q32(float(slots.inSurvSpace) * float(l.tenureThresholdSize) / 10000.0f);
  initScavenger(tenure);
  if (oldRtOop == nonOop && !createOldRt()) return loadFailed("Can't allocate OldRt", 0x406);
  objForgetLoans();
  temp1RegisteredOopX = allocSysOopSlot();
  temp2RegisteredOopX = allocSysOopSlot();
  if (temp1RegisteredOopX < 0 || temp2RegisteredOopX < 0) return loadFailed("No room in the sysOopRegistry", 0x6B406);
  if (loadPolicy == demotingLoad && !loadPermIntoOld())
    return loadFailed("Unable to demote objects from PermSpace to OldSpace", 0x6B400);
  convertImageFormat();
  vmDeepAssertText(1, objectMemoryOk(true), "objectMemoryOk(TRUE)");
  memStrategy(0);
  forgetRelocation();
  closeImageFile();
  noteImageFormat();
  return true;
}

void initMmAfter() {
  if (!bindObjectMemory()) reportLoadFailure(0x4604);
}

