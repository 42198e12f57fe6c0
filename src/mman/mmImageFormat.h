// The image file format: the 512-byte header, the body sections and their
// order, the segment map record, the fixed-space segment mark and the header
// checksum.  Constants and structure definitions only: the engine's loader
// and snapshot writer and the test-image writer all read the format from
// here, so they cannot drift apart.
//
// Byte order.  Every word of a file (header word fields, object-table
// entries, block-table entries, map records, pointer fields, size words) is
// in the byte order of the engine that saved it; header byte 44 bit 0 says
// which (set: little-endian).  The structures below describe a file in the
// host's order; a reader of the other order reverses the four bytes of each
// word first (imageSwap32), and for the header exactly the words at the
// offsets of headerOffsets and headerOffsets32.  Byte fields and byte
// strings are never reversed, and the checksum is always stored least
// significant byte first.
#pragma once
#include "mman/mmTypes.h"

// ---- Sizes ----------------------------------------------------------------

constexpr q32 imageHeaderBytes = 512;        // the body starts here
constexpr q32 imageOtEntryBytes = 12;        // otEntryS: ptr, classOop, misc
constexpr q32 imageBlockEntryBytes = 20;     // ltEntryS and ftEntryS: 5 words
constexpr q32 imageSegStructSlots = 9;       // old, perm and fixed segment records
constexpr q32 imageSegMapEntryBytes = 16;    // one oldSpaceMapEntry

// ---- Header byte fields ---------------------------------------------------

constexpr q8 imageTypeCurrent = 9;           // the only type this engine loads
constexpr q8 imageType64Bit = 10;            // an image of a 64-bit engine
constexpr q8 imageTypeFlagBit = 0x80;        // cleared from the type at read

// The subtype says which older encodings an image may still hold.
enum imageSubTypes : q8 {
    imageSubTypeNoFixedFactor = 0,  // no fixed-space size factor (read as 10000)
    imageSubTypeFlatFreeData = 1,   // old free data as one flat chain
    imageSubTypeSnapshotNode = 2,   // free-list heads in a snapshot node; old weak format
    imageSubType3 = 3,
    imageSubTypeCurrent = 4,        // what an image of type 9 with subtype 3 or 4 saves as
    imageSubTypeMax = 4,
};

enum imageFileFormats : q8 {
    imageFormatPlain = 0,
    imageFormatGzip = 1,            // header plain, body one gzip member
};

// Header byte 46: the level of the kernel class library the image writer
// (stc) compiled into the image.  The kernel's methods call the engine's
// primitives as this engine's kernel does; an image of another level would
// fail in its first methods, so the engine refuses one written by the
// writer (file id "TIMG") at any other level.  Raise it with every change
// of a primitive that the kernel's methods of the level before rely on.
constexpr q8 imageKernelLevel = 3;
constexpr char imageWriterFileId[4] = {'T', 'I', 'M', 'G'};

// Header byte 44, platformFlags.
constexpr q8 platformFlagLittleEndian = 0x01;  // set by a little-endian engine
constexpr q8 platformFlagIEEEInfNaN = 0x20;    // persistIEEEInfNaN
// Header byte 45, startupFlags.
constexpr q8 startupFlagNoHerald = 0x01;       // persistShowHerald false

// Load policies, header byte 42.
enum imageLoadPolicies : q8 {
    normalLoad = 0,
    promotingLoad = 1,
    demotingLoad = 2,
};

// ---- Header layout: byte offsets from the start of the file ---------------

enum imageHeaderOffsets : q32 {
    hdrVmIdString = 0,              // 36 bytes, not interpreted
    hdrVmIdStringBytes = 36,
    hdrFileId = 36,                 // 4 bytes
    hdrImageType = 40,
    hdrImageSubType = 41,
    hdrLoadPolicy = 42,
    hdrImageFileFormat = 43,
    hdrPlatformFlags = 44,
    hdrStartupFlags = 45,
    hdrKernelLevel = 46,            // the image writer's kernel level (below)
    // 47..55 reserved
    hdrScavengeThresholdSize = 56,  // 32
    hdrTenureThresholdSize = 60,    // 32
    hdrLargeSpaceThresholdSize = 64,// 32
    hdrViSig = 68,                  // 4 bytes
    hdrVmThumb = 72,                // 4 bytes
    hdrHeapBase = 76,
    hdrNewSpaceBase = 80,
    hdrBytesInNewSpace = 84,
    hdrLargeSpaceBase = 88,
    hdrBytesInLargeSpace = 92,
    hdrLtBase = 96,
    hdrBytesInLt = 100,
    hdrOldSpaceBase = 104,
    hdrBytesInOldSpace = 108,
    hdrOtBase = 112,
    hdrBytesInOt = 116,
    hdrNumSandbars = 120,
    hdrSysOopRegistryOop = 124,
    hdrPrevFirstFreeSlotX = 128,    // 32
    hdrFirstThreadedOtEntry = 132,
    hdrNumThreadedOtEntries = 136,
    hdrFirstThreadedData = 140,
    // 144 reserved word
    hdrNumThreadedData = 148,
    hdrNumThreadedDataSlots = 152,
    hdrLastHash = 156,              // 32
    hdrEdenSize = 160,              // 32
    hdrSurvivorSpaceSize = 164,     // 32
    hdrLargeSpaceSize = 168,        // 32
    hdrStackSpaceSize = 172,        // 32
    hdrNMethodZoneSize = 176,       // 32
    hdrHeadroomSize = 180,          // 32
    hdrPermSpaceBase = 184,
    hdrBytesInPermSpace = 188,
    hdrPermOtBase = 192,
    hdrBytesInPermOt = 196,
    hdrDefaultMappedPsBase = 200,
    hdrPsFirstThreadedData = 204,
    hdrFixedSpaceBase = 208,
    hdrBytesInFixedSpace = 212,
    hdrFtBase = 216,
    hdrBytesInFt = 220,
    hdrFixedSpaceSize = 224,        // 32
    // 228..309 reserved
    hdrViHeraldString = 310,        // 101 bytes, NUL-terminated
    hdrViHeraldStringBytes = 101,
    hdrFullStop = 411,              // always 0x2E
    hdrNotice = 412,                // 46 bytes: one line, a line feed, a NUL
    hdrNoticeBytes = 46,
    // 458..507 reserved
    hdrChecksum = 508,              // 4 bytes, least significant byte first
};

constexpr q8 imageHeaderFullStop = 0x2E;
constexpr q32 imageDefaultMappedPsBase = 0xF6D10000;
constexpr q32 imagePrevFirstFreeSlotX = 40;   // what a snapshot writes at 128

// The address and size fields, as wide as an oop, ended by -1.
constexpr int headerOffsets[] = {
    76, 80, 84, 88, 92, 96, 100, 208, 212, 216, 220, 104, 108, 112,
    116, 120, 124, 132, 136, 140, 148, 152, 184, 188, 192, 196, 200, 204, -1};
// The fields that are 32 bits wide whatever the oop width, ended by -1.
constexpr int headerOffsets32[] = {
    128, 156, 160, 164, 168, 172, 176, 180, 56, 60, 64, 224, -1};

// ---- Start-up size factors ------------------------------------------------
// The size factors and collector thresholds are ten-thousandths; a factor
// of 10000 stands for the built-in default below, 0 for the minimum.

constexpr q32 imageFactorUnity = 10000;
// New space is sixteen times the classic 300 KiB eden and thirty-two times
// its 60 KiB survivor spaces: at this engine's allocation rate the classic
// sizes scavenge every few hundred microseconds and tenure objects that
// would have died a little later, and survivor spaces a fifth of eden
// overflow into old space when a third of what eden held still lives, as
// in a table of the last 50,000 made (bench/st SurvivorBench), which then
// tenures what dies at the next scavenge and touches fresh old space.
constexpr q32 defaultEdenBytes = 16 * 307200;
constexpr q32 defaultSurvivorSpaceBytes = 32 * 61440;
constexpr q32 defaultLargeSpaceBytes = 204800;
constexpr q32 defaultStackSpaceBytes = 20480;
// The native-method zone is four times the classic 1,152 KiB: a program
// whose methods need more native code than the classic zone holds
// translates and frees them again and again (bench/st/zone.sh: 6,000
// methods run 100 times each, three times as fast).
constexpr q32 defaultNMethodZoneBytes = 4 * 1179648;
constexpr q32 defaultHeadroomSlots = 262144;
constexpr q32 defaultFixedSpaceBytes = 204800;

// ---- The body -------------------------------------------------------------
// The sections follow the header back to back, in this order, with no
// padding; a section of length 0 is absent.
enum imageBodySections : q32 {
    sectionPermData,        // bytesInPermSpace, from permSpaceBase
    sectionPermOt,          // bytesInPermOt, from permOtBase up to the top entry
    sectionNewSpace,        // bytesInNewSpace: past space as it lies, from newSpaceBase
    sectionLargeData,       // bytesInLargeSpace, first block's data to the last block's
    sectionLargeTable,      // bytesInLt, bottom entry to top entry
    sectionFixedData,       // bytesInFixedSpace: used blocks only, packed
    sectionFixedTable,      // bytesInFt: each segment's entries, last block as a mark
    sectionOldData,         // bytesInOldSpace, each segment first slot to first free slot
    sectionOldSegmentMap,   // 16 x (numSandbars + 1), only when numSandbars != 0
    sectionOldOt,           // bytesInOt, each segment's used entries, lowest first
    imageBodySectionCount
};

// One record of the old segment map (section sectionOldSegmentMap), one per
// saved old segment in ascending address order.
struct oldSpaceMapEntry {
    q32 dataSegmentBase;    // the segment's first data slot
    q32 bytesInDataSegment; // used data bytes (first free slot - first slot)
    q32 otBase;             // lowest entry in use (free-entry pointer + 12)
    q32 bytesInOt;          // bytes of entries in use, 12 per entry
};
static_assert(sizeof(oldSpaceMapEntry) == imageSegMapEntryBytes);

// Field positions of one large or fixed block-table entry in the file, in
// words: the entry is {prevBlock, nextBlock, objOop, dataPtr, slotsInBlock}.
enum imageBlockEntryWords : q32 {
    blockWordPrev = 0, blockWordNext = 1, blockWordObjOop = 2,
    blockWordDataPtr = 3, blockWordSlots = 4,
};

// The segment mark: in the file, each fixed segment's last (free) block
// entry holds in objOop its segment's entry count n as n * 4 + 3.  Bit 1
// tells a mark from a real owner, whose oop never has it.
constexpr q32 fixedSegmentMark(q32 entryCount) { return entryCount * 4 + 3; }
constexpr bool isFixedSegmentMark(q32 objOop) { return (objOop & 2) != 0; }
constexpr q32 fixedSegmentMarkCount(q32 objOop) { return objOop >> 2; }

// The free-tree node that carries old space's 65 free-list heads in a
// snapshot of subtype 2 or later (header word 140): words 5 to 69 hold
// freeDataLists[0..64]; the node has at least 70 slots.
constexpr q32 snapshotNodeFirstHeadWord = 5;
constexpr q32 snapshotNodeHeads = 65;
constexpr q32 snapshotNodeMinSlots = 70;     // FreeListSlots

// ---- memLayoutS: the in-memory form of the header -------------------------
// Addresses are 32-bit object-memory addresses, byte counts oopUInt.
struct memLayoutS {
    q32 heapBase;
    q8 platformFlags, startupFlags, imageType, imageSubType, imageFileFormat;
    q32 newSpaceBase;
    oopUInt bytesInNewSpace;
    q32 newSpaceCeiling;        // computed: lower of largeSpaceBase, permSpaceBase
    q32 largeSpaceBase;
    oopUInt bytesInLargeSpace;
    q32 ltBase;
    oopUInt bytesInLt, bytesInLtEntry;
    q32 fixedSpaceBase;
    oopUInt bytesInFixedSpace;
    q32 ftBase;
    oopUInt bytesInFt, bytesInFtEntry;
    q32 oldSpaceBase;
    oopUInt bytesInOldSpace;
    q32 oldSpaceCeiling;        // computed: permSpaceBase when old lies below perm, else maxPtr
    q32 otBase;
    oopUInt bytesInOt, bytesInOtEntry;
    oopUInt numSandbars;
    oop firstThreadedOtEntry;
    oopUInt numThreadedOtEntries;
    q32 firstThreadedData;
    oopUInt numThreadedData, numThreadedDataSlots;
    q32 edenSize, survivorSpaceSize, largeSpaceSize, fixedSpaceSize, stackSpaceSize,
        nMethodZoneSize, headroomSize, scavengeThresholdSize, tenureThresholdSize,
        largeSpaceThresholdSize;
    q32 permSpaceBase;
    oopUInt bytesInPermSpace;
    q32 permOtBase;
    oopUInt bytesInPermOt;
    q32 defaultMappedPsBase;
    q32 psFirstThreadedData;
};

// ---- Helpers ----------------------------------------------------------------

// The bytes of a plain image file whose header is [l]: the header and every
// body section, the segment map only when there is more than one segment.
constexpr ulonglong imageFileBytes(const memLayoutS &l) {
    return ulonglong(imageHeaderBytes) + l.bytesInPermSpace + l.bytesInPermOt + l.bytesInNewSpace +
           l.bytesInLargeSpace + l.bytesInLt + l.bytesInFixedSpace + l.bytesInFt + l.bytesInOldSpace +
           (l.numSandbars ? ulonglong(imageSegMapEntryBytes) * (ulonglong(l.numSandbars) + 1) : 0) + l.bytesInOt;
}

constexpr q32 imageSwap32(q32 w) {
    return (w >> 24) | ((w >> 8) & 0xFF00) | ((w << 8) & 0xFF0000) | (w << 24);
}

// The header checksum: a 32-bit sum over i = 0, 2, ..., 506 of
// byte i + byte i+1 * 65536, covering bytes 0 to 507, wrapping.
inline q32 imageHeaderChecksum(const q8 *header) {
    q32 sum = 0;
    for (q32 i = 0; i < hdrChecksum; i += 2)
        sum += q32(header[i]) + q32(header[i + 1]) * 65536u;
    return sum;
}

// The checksum as stored at 508..511.
inline q32 imageStoredChecksum(const q8 *header) {
    q32 stored = 0;
    for (int i = 3; i >= 0; i--) stored = stored << 8 | header[hdrChecksum + i];
    return stored;
}

// Stores the checksum at 508..511, least significant byte first.
inline void imageStoreChecksum(q8 *header) {
    q32 sum = imageHeaderChecksum(header);
    for (int i = 0; i < 4; i++) header[hdrChecksum + i] = q8(sum >> (8 * i));
}

// The gzip member of a compressed body: these three bytes at 512, then seven
// more of the fixed gzip header (no optional fields), then raw deflate data.
constexpr q8 imageGzipId1 = 0x1F, imageGzipId2 = 0x8B, imageGzipDeflate = 0x08;
constexpr q32 imageGzipHeaderBytes = 10;
