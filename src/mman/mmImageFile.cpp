// Reading, checking and building image headers.
#include "mman/mmImageFile.h"

#include "ext/exMem.h"
#include "mman/mmInflate.h"
#include "mman/mmLoad.h"
#include "plat/lnxArena.h"
#include "plat/unxImage.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <regex>

memLayoutS imageLayout;
char vmIdString[hdrVmIdStringBytes];
q8 fileId[4], viSig[4], vmThumb[4], kernelLevel;
char viHeraldString[hdrViHeraldStringBytes];
int loadPolicy;
bool imageIsBigEndian;
bool persistIEEEInfNaN, persistShowHerald = true;
q8 vm_id0 = 63, vm_id1 = 39, vm_id2 = 63;
q8 vm_id3 = flavourFast ? 0xC4 : flavourAssert ? 0xC1 : 0xC3;
oop savedRegistryOop;
oopInt savedPrevFirstFreeSlotX;
q32 savedLastHash;

namespace {

constexpr bool engineIsBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

const char *const loadPolicyNames[] = {"normal", "promote", "demote"};

inline q32 wordAt(const q8 *header, q32 offset) {
  q32 w;
  memcpy(&w, header + offset, 4);
  return w;
}
inline void putWord(q8 *header, q32 offset, q32 w) { memcpy(header + offset, &w, 4); }

// Each space's saved range must lie inside 32 bits.
bool rangeFits(q32 base, q32 bytes) { return ulonglong(base) + bytes <= 0x100000000ULL; }

// The start-up size factors and the most each may ask for: below 1 GiB
// for every space, and less for the two whose pages are all set up at start
// (a stack zone of 64 MiB holds 32768 pages; a zone of 256 MiB, a few
// million methods).
struct SizeFactor {
  const char *space;
  q32 memLayoutS::*factor;
  q32 defaultBytes, maxBytes;
};
constexpr q32 oneGiB = 1u << 30;
const SizeFactor sizeFactors[] = {
    {"eden", &memLayoutS::edenSize, defaultEdenBytes, oneGiB},
    {"survivor space", &memLayoutS::survivorSpaceSize, defaultSurvivorSpaceBytes, oneGiB},
    {"large space", &memLayoutS::largeSpaceSize, defaultLargeSpaceBytes, oneGiB},
    {"stack zone", &memLayoutS::stackSpaceSize, defaultStackSpaceBytes, 64u << 20},
    {"native-method zone", &memLayoutS::nMethodZoneSize, defaultNMethodZoneBytes, 256u << 20},
    {"fixed space", &memLayoutS::fixedSpaceSize, defaultFixedSpaceBytes, oneGiB},
    {"headroom", &memLayoutS::headroomSize, defaultHeadroomSlots * 4, oneGiB},
};

// The first size factor of [l] that asks for too much, described in a
// buffer that lasts until the next call; null when all are in range.
const char *sizeFactorProblem(const memLayoutS &l) {
  static char text[200];
  for (const SizeFactor &f : sizeFactors) {
    double bytes = double(l.*f.factor) / imageFactorUnity * f.defaultBytes;
    if (bytes < f.maxBytes) continue;
    snprintf(text, sizeof text, "The image's %s size factor %u asks for %.0f MiB; at most %u MiB are allowed", f.space,
             l.*f.factor, bytes / (1 << 20), f.maxBytes >> 20);
    return text;
  }
  return nullptr;
}

// The saved new space is loaded into a survivor space, which is as large as
// the size factors may make one at most; null when it fits.
const char *newSpaceProblem(const memLayoutS &l) {
  static char text[160];
  if (l.bytesInNewSpace < oneGiB) return nullptr;
  snprintf(text, sizeof text, "The image's new space holds %u bytes; a survivor space holds at most %u MiB",
           l.bytesInNewSpace, oneGiB >> 20);
  return text;
}

// Header reports go through the loader's failure record, so that quiet
// loads (tests, fuzzing) never print or exit.
// Without [report] (-v reads the header only for its identification) the
// failure is recorded but never printed.
bool reportHeader(bool report, const char *message, int code, const char *file = __builtin_FILE(),
                  int line = __builtin_LINE()) {
  bool wasQuiet = loadQuietly;
  loadQuietly = wasQuiet || !report;
  loadFailed(message, code, file, line);
  loadQuietly = wasQuiet;
  return false;
}

}  // namespace

bool imageByteSwapRequired() { return imageIsBigEndian != engineIsBigEndian; }

const char *imageHeaderProblem(const memLayoutS &l, bool *damaged) {
  *damaged = true;
  const q32 aligned[] = {l.heapBase, l.newSpaceBase, l.bytesInNewSpace, l.largeSpaceBase,
                         l.bytesInLargeSpace, l.ltBase, l.bytesInLt, l.fixedSpaceBase,
                         l.bytesInFixedSpace, l.ftBase, l.bytesInFt, l.oldSpaceBase,
                         l.bytesInOldSpace, l.otBase, l.bytesInOt, l.firstThreadedOtEntry,
                         l.firstThreadedData, l.permSpaceBase, l.bytesInPermSpace, l.permOtBase,
                         l.bytesInPermOt, l.psFirstThreadedData};
  for (q32 w : aligned)
    if (w % 4) return "image header holds an unaligned address or size";
  if (l.bytesInOt % imageOtEntryBytes || l.bytesInPermOt % imageOtEntryBytes)
    return "image object table size is not a multiple of 12";
  if (l.bytesInLt % imageBlockEntryBytes || l.bytesInFt % imageBlockEntryBytes)
    return "image block table size is not a multiple of 20";
  if (!rangeFits(l.newSpaceBase, l.bytesInNewSpace) || !rangeFits(l.largeSpaceBase, l.bytesInLargeSpace) ||
      !rangeFits(l.ltBase, l.bytesInLt) || !rangeFits(l.fixedSpaceBase, l.bytesInFixedSpace) ||
      !rangeFits(l.ftBase, l.bytesInFt) || !rangeFits(l.oldSpaceBase, l.bytesInOldSpace) ||
      !rangeFits(l.otBase, l.bytesInOt) || !rangeFits(l.permSpaceBase, l.bytesInPermSpace) ||
      !rangeFits(l.permOtBase, l.bytesInPermOt))
    return "image space extends past 4 GiB";
  if (l.numSandbars > 0xFFFF) return "image has too many old segments";
  if (ulonglong(l.numThreadedOtEntries) * imageOtEntryBytes > l.bytesInOt)
    return "image free entry count exceeds its object table";
  if (l.numThreadedData > l.numThreadedDataSlots ||
      ulonglong(l.numThreadedDataSlots) * 4 > ulonglong(l.bytesInOldSpace) + l.bytesInPermSpace)
    return "image free data count exceeds its data";
  if (l.bytesInOt == 0 && l.bytesInPermOt == 0 && l.bytesInNewSpace == 0) return "image holds no objects";
  // No engine saves a new space larger than a survivor space or a threshold
  // past 1 (primitive 308 takes none).
  if (const char *problem = newSpaceProblem(l)) return problem;
  if (l.scavengeThresholdSize > imageFactorUnity || l.tenureThresholdSize > imageFactorUnity ||
      l.largeSpaceThresholdSize > imageFactorUnity)
    return "image collector threshold is out of range";
  // The header is whole; what follows asks for more than this engine gives
  // (a program sets the size factors with primitive 305).
  *damaged = false;
  ulonglong body = ulonglong(l.bytesInNewSpace) + l.bytesInLargeSpace + l.bytesInLt + l.bytesInFixedSpace +
                   l.bytesInFt + l.bytesInOldSpace + l.bytesInOt + l.bytesInPermSpace + l.bytesInPermOt +
                   16ULL * (l.numSandbars + 1);
  if (body >= arenaLimit() - arenaLowest()) return "image heap does not fit in memory";
  if (const char *problem = sizeFactorProblem(l)) return problem;
  return nullptr;
}

namespace {

// The policy the header asks for, or the one start-up names in its place;
// answers false after reporting a name that is no policy.
bool chooseLoadPolicy(const q8 *h, bool report) {
  loadPolicy = h[hdrLoadPolicy];
  if (loadSettings.policyName) {
    int chosen = -1;
    for (int i = 0; i < 3; i++)
      if (strcmp(loadSettings.policyName, loadPolicyNames[i]) == 0) chosen = i;
    if (chosen < 0) return reportHeader(report, "invalid load policy", 0x20407);
    loadPolicy = chosen;
  }
  if (loadPolicy != promotingLoad && loadPolicy != demotingLoad) loadPolicy = normalLoad;
  return true;
}

// The identification strings, the body format and the flag bytes; answers
// false after reporting a body format we cannot read.
bool readIdentification(const q8 *h, memLayoutS &l, bool report) {
  memcpy(vmIdString, h + hdrVmIdString, hdrVmIdStringBytes);
  memcpy(viHeraldString, h + hdrViHeraldString, hdrViHeraldStringBytes);
  viHeraldString[hdrViHeraldStringBytes - 1] = 0;
  memcpy(fileId, h + hdrFileId, 4);
  kernelLevel = h[hdrKernelLevel];
  l.imageType = h[hdrImageType];
  l.imageSubType = h[hdrImageSubType];
  l.imageFileFormat = h[hdrImageFileFormat];
  if (l.imageFileFormat > imageFormatGzip) return reportHeader(report, "unrecognized image format", 0x402);
  imageBodyFormat = l.imageFileFormat;
  memcpy(viSig, h + hdrViSig, 4);
  memcpy(vmThumb, h + hdrVmThumb, 4);

  l.platformFlags = h[hdrPlatformFlags];
  imageIsBigEndian = !(l.platformFlags & platformFlagLittleEndian);
  persistIEEEInfNaN = (l.platformFlags & platformFlagIEEEInfNaN) != 0;
  l.startupFlags = h[hdrStartupFlags];
  persistShowHerald = !(l.startupFlags & startupFlagNoHerald);
  return true;
}

// Answers false (reporting when asked) for an image of another type; a
// 64-bit image says so and blanks the herald.
bool imageTypeAccepted(memLayoutS &l, bool report) {
  if (!loadSettings.acceptAnyImageType && (l.imageType != imageTypeCurrent || l.imageSubType > imageSubTypeMax)) {
    if (report) {
      const char *message = nullptr;
      if (l.imageType == imageType64Bit) {
        message = "The VM is 32-bit but the image is 64-bit.";
        viHeraldString[0] = 0;
      }
      reportHeader(report, message, 0x24203);
    }
    return false;
  }
  l.imageType &= ~imageTypeFlagBit;
  l.bytesInOtEntry = imageOtEntryBytes;
  l.bytesInLtEntry = l.bytesInFtEntry = imageBlockEntryBytes;
  return true;
}

// The header's words, in engine byte order in [h] (swapped in place first
// when the image's order differs), into [l] and the saved registry values.
void readHeaderWords(q8 *h, memLayoutS &l) {
  if (imageByteSwapRequired()) {
    for (const int *o = headerOffsets; *o >= 0; o++) putWord(h, q32(*o), imageSwap32(wordAt(h, q32(*o))));
    for (const int *o = headerOffsets32; *o >= 0; o++) putWord(h, q32(*o), imageSwap32(wordAt(h, q32(*o))));
  }
  l.scavengeThresholdSize = wordAt(h, hdrScavengeThresholdSize);
  l.tenureThresholdSize = wordAt(h, hdrTenureThresholdSize);
  l.largeSpaceThresholdSize = wordAt(h, hdrLargeSpaceThresholdSize);
  l.heapBase = wordAt(h, hdrHeapBase);
  l.newSpaceBase = wordAt(h, hdrNewSpaceBase);
  l.bytesInNewSpace = wordAt(h, hdrBytesInNewSpace);
  l.largeSpaceBase = wordAt(h, hdrLargeSpaceBase);
  l.bytesInLargeSpace = wordAt(h, hdrBytesInLargeSpace);
  l.ltBase = wordAt(h, hdrLtBase);
  l.bytesInLt = wordAt(h, hdrBytesInLt);
  l.oldSpaceBase = wordAt(h, hdrOldSpaceBase);
  l.bytesInOldSpace = wordAt(h, hdrBytesInOldSpace);
  l.otBase = wordAt(h, hdrOtBase);
  l.bytesInOt = wordAt(h, hdrBytesInOt);
  l.numSandbars = wordAt(h, hdrNumSandbars);
  savedRegistryOop = wordAt(h, hdrSysOopRegistryOop);
  savedPrevFirstFreeSlotX = oopInt(wordAt(h, hdrPrevFirstFreeSlotX));
  l.firstThreadedOtEntry = wordAt(h, hdrFirstThreadedOtEntry);
  l.numThreadedOtEntries = wordAt(h, hdrNumThreadedOtEntries);
  l.firstThreadedData = wordAt(h, hdrFirstThreadedData);
  l.numThreadedData = wordAt(h, hdrNumThreadedData);
  l.numThreadedDataSlots = wordAt(h, hdrNumThreadedDataSlots);
  savedLastHash = wordAt(h, hdrLastHash);
  if (savedLastHash == 0) savedLastHash = 1;
  l.edenSize = wordAt(h, hdrEdenSize);
  l.survivorSpaceSize = wordAt(h, hdrSurvivorSpaceSize);
  l.largeSpaceSize = wordAt(h, hdrLargeSpaceSize);
  l.stackSpaceSize = wordAt(h, hdrStackSpaceSize);
  l.nMethodZoneSize = wordAt(h, hdrNMethodZoneSize);
  l.headroomSize = wordAt(h, hdrHeadroomSize);
  l.permSpaceBase = wordAt(h, hdrPermSpaceBase);
  l.bytesInPermSpace = wordAt(h, hdrBytesInPermSpace);
  l.permOtBase = wordAt(h, hdrPermOtBase);
  l.bytesInPermOt = wordAt(h, hdrBytesInPermOt);
  l.defaultMappedPsBase = wordAt(h, hdrDefaultMappedPsBase);
  l.psFirstThreadedData = wordAt(h, hdrPsFirstThreadedData);
  l.fixedSpaceBase = wordAt(h, hdrFixedSpaceBase);
  l.bytesInFixedSpace = wordAt(h, hdrBytesInFixedSpace);
  l.ftBase = wordAt(h, hdrFtBase);
  l.bytesInFt = wordAt(h, hdrBytesInFt);
  l.fixedSpaceSize = l.imageType == imageTypeCurrent && l.imageSubType == imageSubTypeNoFixedFactor
                         ? imageFactorUnity
                         : wordAt(h, hdrFixedSpaceSize);

  l.oldSpaceCeiling = l.oldSpaceBase < l.permSpaceBase ? l.permSpaceBase : maxPtr;
  l.newSpaceCeiling = l.largeSpaceBase < l.permSpaceBase ? l.largeSpaceBase : l.permSpaceBase;
}

// An image the writer made for another kernel level is refused, naming
// both levels (an older writer left byte 46 zero).
bool kernelLevelAccepted(bool report) {
  if (loadSettings.acceptAnyImageType || memcmp(fileId, imageWriterFileId, 4) != 0 || kernelLevel == imageKernelLevel)
    return true;
  char text[200];
  snprintf(text, sizeof text,
           "The image was written by %s stc for kernel level %u; this engine runs kernel level %u: "
           "compile the program again with this engine's stc.",
           kernelLevel < imageKernelLevel ? "an older" : "a newer", unsigned(kernelLevel), unsigned(imageKernelLevel));
  return reportHeader(report, text, 0x24203);
}

}  // namespace

// An image header is mostly binary; a file of printable text is something
// else, most likely a class file that was meant to be compiled first.  The
// answer says what the file is, after its name.
const char *textFileProblem(const q8 *bytes, q32 count) {
  q32 n = std::min(count, imageHeaderBytes);
  if (n == 0) return nullptr;
  for (q32 i = 0; i < n; i++)
    if (bytes[i] < 0x20 && bytes[i] != '\n' && bytes[i] != '\r' && bytes[i] != '\t') return nullptr;
  // A class file's definition: "Name = (" or "Name = Superclass (".
  static const std::regex classDefinition("(^|\\n)[ \\t]*[A-Z][A-Za-z0-9_]*[ \\t\\r\\n]*=[ \\t\\r\\n]*"
                                          "([A-Za-z][A-Za-z0-9_]*[ \\t\\r\\n]*)?\\(");
  const char *text = reinterpret_cast<const char *>(bytes);
  if (std::regex_search(text, text + n, classDefinition))
    return "is a class file, not an image: compile it into an image with stc first "
           "(stc -cp DIR -o prog.im -main CLASS), then run the image";
  return "is text, not an image";
}

// Every image header carries the full stop at 411 and a checksum at 508
// (never 0: the type byte alone makes it more).  A header of a kind the
// engine cannot load that bears neither is no image at all (an executable,
// an archive, a picture, zeros), and is told so rather than as an image of
// another kind.
static bool isNoImage(const q8 *h) {
  q8 type = h[hdrImageType] & ~imageTypeFlagBit;
  bool loadableKind = (type == imageTypeCurrent || type == imageType64Bit) && h[hdrImageFileFormat] <= imageFormatGzip;
  q32 checksum = imageStoredChecksum(h);
  bool marked = h[hdrFullStop] == imageHeaderFullStop || (checksum != 0 && checksum == imageHeaderChecksum(h));
  return !loadableKind && !marked;
}

// A file that is no image at all, or too short to be one, is refused as a
// whole, in one line that names it: "x.im " and what [problem] says of it.
static bool refuseFile(bool report, int code, const char *format, ...) __attribute__((format(printf, 3, 4)));
static bool refuseFile(bool report, int code, const char *format, ...) {
  char problem[400], text[1500];
  va_list args;
  va_start(args, format);
  vsnprintf(problem, sizeof problem, format, args);
  va_end(args);
  snprintf(text, sizeof text, "%.1024s %s", imageFileTitle(), problem);
  bool wasQuiet = loadQuietly;
  loadQuietly = wasQuiet || !report;
  imageFileRefused(text, code);
  loadQuietly = wasQuiet;
  return false;
}

bool parseImageHeader(const q8 *bytes, q32 count, bool report) {
  if (const char *problem = textFileProblem(bytes, count)) return refuseFile(report, 0x4202, "%s", problem);
  if (count < imageHeaderBytes)
    return refuseFile(report, 0x4201, "holds %u bytes, fewer than the %u of an image header", count,
                      imageHeaderBytes);
  if (!loadSettings.acceptAnyImageType && isNoImage(bytes)) return refuseFile(report, 0x4202, "is not an image");
  maxPtr = 0xFFFFFFFF;
  alignas(8) q8 h[imageHeaderBytes];
  memcpy(h, bytes, imageHeaderBytes);
  memLayoutS &l = imageLayout;
  l = {};
  if (!chooseLoadPolicy(h, report) || !readIdentification(h, l, report) || !imageTypeAccepted(l, report) ||
      !kernelLevelAccepted(report))
    return false;
  readHeaderWords(h, l);
  bool damaged = false;
  if (const char *problem = imageHeaderProblem(l, &damaged)) {
    reportHeader(report, problem, damaged ? damagedImageCode : 0x4202);
    return false;
  }
  return true;
}

bool readImageHeader(bool report, int imageFileHandle) {
  imageFilePtr = imageFileHandle;
  alignas(8) q8 header[imageHeaderBytes];
  q32 got = readImageFile(header, imageHeaderBytes);
  return parseImageHeader(header, got, report);
}

void buildSnapshotHeader(q8 *h, const memLayoutS &live, oop registryOop, q32 lastHash, int policy) {
  memset(h, 0, imageHeaderBytes);
  memcpy(h + hdrVmIdString, vmIdString, hdrVmIdStringBytes);
  memcpy(h + hdrFileId, fileId, 4);
  h[hdrKernelLevel] = kernelLevel;
  memcpy(h + hdrViSig, viSig, 4);
  h[hdrVmThumb] = vm_id0;
  h[hdrVmThumb + 1] = vm_id1;
  h[hdrVmThumb + 2] = vm_id2;
  h[hdrVmThumb + 3] = q8((vmThumb[3] & 0x0F) | vm_id3);
  bool wasCurrentType = imageLayout.imageType == imageTypeCurrent;
  h[hdrImageType] = imageTypeCurrent;
  h[hdrImageSubType] = wasCurrentType && imageLayout.imageSubType <= imageSubTypeSnapshotNode
                           ? imageSubTypeSnapshotNode
                           : imageSubTypeCurrent;
  h[hdrPlatformFlags] = q8((persistIEEEInfNaN ? platformFlagIEEEInfNaN : 0) |
                           (engineIsBigEndian ? 0 : platformFlagLittleEndian));
  h[hdrStartupFlags] = persistShowHerald ? 0 : startupFlagNoHerald;
  h[hdrLoadPolicy] = q8(policy);

  const memLayoutS &l = live;
  putWord(h, hdrScavengeThresholdSize, l.scavengeThresholdSize);
  putWord(h, hdrTenureThresholdSize, l.tenureThresholdSize);
  putWord(h, hdrLargeSpaceThresholdSize, l.largeSpaceThresholdSize);
  putWord(h, hdrHeapBase, l.heapBase);
  putWord(h, hdrNewSpaceBase, l.newSpaceBase);
  putWord(h, hdrBytesInNewSpace, l.bytesInNewSpace);
  putWord(h, hdrLargeSpaceBase, l.largeSpaceBase);
  putWord(h, hdrBytesInLargeSpace, l.bytesInLargeSpace);
  putWord(h, hdrLtBase, l.ltBase);
  putWord(h, hdrBytesInLt, l.bytesInLt);
  putWord(h, hdrOldSpaceBase, l.oldSpaceBase);
  putWord(h, hdrBytesInOldSpace, l.bytesInOldSpace);
  putWord(h, hdrOtBase, l.otBase);
  putWord(h, hdrBytesInOt, l.bytesInOt);
  putWord(h, hdrNumSandbars, l.numSandbars);
  putWord(h, hdrSysOopRegistryOop, registryOop);
  putWord(h, hdrPrevFirstFreeSlotX, imagePrevFirstFreeSlotX);
  putWord(h, hdrFirstThreadedOtEntry, l.firstThreadedOtEntry);
  putWord(h, hdrNumThreadedOtEntries, l.numThreadedOtEntries);
  putWord(h, hdrFirstThreadedData, l.firstThreadedData);
  putWord(h, hdrNumThreadedData, l.numThreadedData);
  putWord(h, hdrNumThreadedDataSlots, l.numThreadedDataSlots);
  putWord(h, hdrLastHash, lastHash);
  putWord(h, hdrEdenSize, l.edenSize);
  putWord(h, hdrSurvivorSpaceSize, l.survivorSpaceSize);
  putWord(h, hdrLargeSpaceSize, l.largeSpaceSize);
  putWord(h, hdrStackSpaceSize, l.stackSpaceSize);
  putWord(h, hdrNMethodZoneSize, l.nMethodZoneSize);
  putWord(h, hdrHeadroomSize, l.headroomSize);
  putWord(h, hdrPermSpaceBase, l.permSpaceBase);
  putWord(h, hdrBytesInPermSpace, l.bytesInPermSpace);
  putWord(h, hdrPermOtBase, l.permOtBase);
  putWord(h, hdrBytesInPermOt, l.bytesInPermOt);
  putWord(h, hdrDefaultMappedPsBase, imageDefaultMappedPsBase);
  putWord(h, hdrPsFirstThreadedData, l.psFirstThreadedData);
  putWord(h, hdrFixedSpaceBase, l.fixedSpaceBase);
  putWord(h, hdrBytesInFixedSpace, l.bytesInFixedSpace);
  putWord(h, hdrFtBase, l.ftBase);
  putWord(h, hdrBytesInFt, l.bytesInFt);
  putWord(h, hdrFixedSpaceSize, l.fixedSpaceSize);

  memcpy(h + hdrViHeraldString, viHeraldString, hdrViHeraldStringBytes);
  h[hdrViHeraldString + hdrViHeraldStringBytes - 1] = 0;
  h[hdrFullStop] = imageHeaderFullStop;
  static const char notice[hdrNoticeBytes] = "Smalltalk image: load it with its engine.\n";
  memcpy(h + hdrNotice, notice, hdrNoticeBytes);
  imageStoreChecksum(h);
}

int writeHeaderBytes(int snapshotFilePtr, const q8 *header, q32 *bytesWritten) {
  *bytesWritten = 0;
  int error = 0;
  longlong n = pdWrite(snapshotFilePtr, header, imageHeaderBytes, &error);
  if (n != imageHeaderBytes) return error ? error : -1;
  *bytesWritten = imageHeaderBytes;
  return 0;
}

q8 getImageFileFormat() { return imageLayout.imageFileFormat; }
q8 getImageType() { return imageLayout.imageType; }
q8 getImageSubType() { return imageLayout.imageSubType; }
void setImageSubType(q8 subType) { imageLayout.imageSubType = subType; }

void resetImageHeader() {
  imageLayout = {};
  loadPolicy = normalLoad;
  imageBodyFormat = 0;
  savedRegistryOop = 0;
  savedPrevFirstFreeSlotX = 0;
  savedLastHash = 0;
  viHeraldString[0] = 0;
}
