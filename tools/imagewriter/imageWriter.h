// The test-image writer: builds a small but complete Smalltalk object memory
// in its own memory and writes it as an image file in the engine's format.
// It shares only the format's definitions with the engine and never calls
// the engine, so it is the independent side of every loader test.
//
//   imagewriter::ImageOptions opts;          // defaults: one old segment, LE
//   opts.permSpace = true;
//   imagewriter::WrittenImage img;
//   if (!imagewriter::writeTestImage(path, opts, &img)) ...
//   ObjId s = img.find("aByteString");       // what was written, and where
//   img.oopOf(s), img.graph.obj(s).bytes ...
#pragma once
#include "imagewriter/iwGraph.h"
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace imagewriter {

struct ImageOptions {
    // ---- File form ----
    bool bigEndian = false;     // as a PowerPC engine writes it (header byte 44 bit 0 clear)
    bool gzip = false;          // body as one gzip member (header byte 43 = 1)
    q8 subType = imageSubTypeCurrent;  // 1, 2 or 4 (0 and 3 also written as asked)
    q8 imageType = imageTypeCurrent;
    q8 loadPolicy = normalLoad;
    std::string herald = "Test image";
    bool showHerald = true;     // header byte 45 bit 0 clear
    bool ieeeInfNaN = false;    // header byte 44 bit 5
    // Written instead of the hash generator's state when set (0 included).
    std::optional<q32> lastHash;
    q32 prevFirstFreeSlot = imagePrevFirstFreeSlotX;  // header word 128

    // ---- Where the saving engine had its heap ----
    // The start of its heap block (its first survivor space).  The spaces are
    // placed from it exactly as the loader places a loaded image, so a
    // loader whose heap block lands here relocates nothing.
    q32 heapBlockStart = 0x10000000;
    // Size factors and thresholds (ten-thousandths) written to the header.
    q32 edenSize = 10000, survivorSpaceSize = 10000, largeSpaceSize = 10000,
        stackSpaceSize = 10000, nMethodZoneSize = 10000, headroomSize = 10000,
        fixedSpaceSize = 10000;
    q32 scavengeThresholdSize = 0, tenureThresholdSize = 0, largeSpaceThresholdSize = 0;

    // ---- Spaces ----
    int oldSegments = 1;        // more than one: saved segments with gaps (sandbars)
    q32 sandbarGapSlots = 1000; // extra gap between saved old segments, in slots
    bool permSpace = false;     // kernel (classes, symbols, methods) in perm space
    // Perm space saved as part of old space, as a snapshot with load policy
    // 1 or 2 writes it: the perm sections are empty and the kernel, still
    // carrying the perm mark, lies in old segment 0 where perm space lay
    // (below large space); the other old objects in further segments.
    bool permAbsorbed = false;
    bool newSpace = false;      // some objects (and a filler) in past space
    bool pastSpaceUpper = false;// past space is the upper survivor space
    bool largeSpace = false;    // byte objects whose bodies lie in large space
    bool fixedSpace = false;    // byte objects whose bodies lie in fixed space
    int fixedSegments = 1;      // more than one: further fixed segments above old space
    bool freeOtEntries = false; // free old object-table entries on the chain
    bool freeMarkedOtEntry = false; // also a free entry with the mark bit (not chained)
    bool freeData = false;      // free old data blocks (lists, tree, snapshot node)
    bool permFreeData = false;  // free perm data blocks on perm space's chain

    // ---- Registry contents ----
    // Below 40 the slots past the end are simply not written (the loader
    // grows such a registry); 38 keeps everything but the last two selectors.
    int registrySlots = 64;
    bool errorCodeTable = false;// slot 18: Array of 37 SmallIntegers -1..-37 (else nil)
    bool finalQueue = true;     // slot 36: a WeakArray (else nil)
    int finalQueueSlots = 32;
    // slot 35: an old remembered table; with perm space it lists every perm
    // object that refers to old space.  False: nil (the loader builds one).
    bool oldRememberedTable = true;

    // ---- The active process ----
    // Suspended as the snapshot primitive leaves it (its method starts with
    // the primitive bytecode, pc 4, the sender waiting after the send);
    // otherwise in a start-up method at its first bytecode.
    bool snapshotContext = false;
    // A dead method context whose class word is the hybrid tag 19, as
    // saved images may hold, among the samples ("aTaggedContext").
    bool hybridTaggedContext = false;

    // ---- Size ----
    // Extra old-space objects (Arrays and ByteArrays referring to each
    // other) until this many bytes of object data are written.
    q32 bulkBytes = 0;
};

// What the writer produced: the graph it wrote, every object's saved oop and
// body address, and the header as written (host order).
struct WrittenImage {
    Graph graph;
    std::vector<q32> oops;      // by ObjId: the saved oop
    std::vector<q32> dataPtrs;  // by ObjId: the saved body address (ptr), 0 when none
    ObjId registry = noObj;     // the registry object
    memLayoutS layout{};        // the header's fields
    std::array<q8, imageHeaderBytes> header{};  // the header bytes as written
    std::vector<q8> plainBody;  // the body before compression, in file byte order
    q32 lastHash = 0;
    q32 prevFirstFreeSlot = imagePrevFirstFreeSlotX;
    // Free structures written, for loader tests.
    std::vector<q32> freeOtEntries;      // the chain, in chain order
    q32 freeMarkedOtEntry = 0;           // the marked free entry, 0 when none
    q32 numThreadedData = 0, numThreadedDataSlots = 0;
    std::vector<std::pair<q32, q32>> freeDataBlocks; // old: (address, slots)
    std::vector<std::pair<q32, q32>> permFreeBlocks; // perm: (address, slots)

    q32 oopOf(ObjId id) const { return oops[size_t(id)]; }
    // The object given this name, or noObj.
    ObjId find(const std::string &name) const;
    // The value a loaded field should hold for a written Value: immediates
    // as they are; references as the saved oop (before relocation).
    q32 savedWord(Value v) const { return isRef(v) ? oops[size_t(refId(v))] : v; }
    ObjId registrySlot(int index) const;
};

// Builds the system the options describe and writes it to `path`.  Answers
// false (and writes nothing usable) when the options are inconsistent or the
// file cannot be written; `out`, when given, receives what was written.
bool writeTestImage(const std::string &path, const ImageOptions &options,
                    WrittenImage *out = nullptr);

// The same, for a graph the caller built (on top of buildKernel).
bool writeImage(const std::string &path, const ImageOptions &options, WrittenImage &image);

// Fills `image.graph` with the minimal system (registry, classes, symbols,
// scheduler, process, context and method, sample objects) and sets
// `image.registry`.  writeTestImage calls it; a caller that wants to add
// objects of its own calls it, adds, then calls writeImage.
void buildKernel(const ImageOptions &options, WrittenImage &image);

// Damage for loader tests: [o] keeps its class but is written as a byte
// object of [bytes] bytes (its pointer flag cleared), whose words look like
// oops that name nothing.
void makeBytesOfNothing(Obj &o, size_t bytes = 28);

// The identification bytes the writer records as the saving engine's.
constexpr q8 writerVmThumb[4] = {0x3F, 0x27, 0x3F, 0xC3};

} // namespace imagewriter
