// The layout of a test image: every space of the saving engine's memory
// with the address of every entry, body, free block and table entry.  The
// spaces are placed from the heap block start as the loader places a
// loaded image, so the saved addresses are where a loader at that heap
// block start puts them.
#pragma once
#include "imagewriter/imageWriter.h"

namespace imagewriter {

// A free data block and the words it defines (the rest are zero).
struct FreeBlock {
    q32 addr = 0, slots = 0;
    std::vector<q32> words;
};

// One thing in a data area, in address order.
struct DataItem {
    enum Kind : q8 { Body, Free, Filler } kind;
    ObjId id = noObj;   // Body: the owner
    int free = -1;      // Free: index into the layout's free blocks
    q32 addr = 0;       // first word (the size word of a long body)
    q32 slots = 0;      // words it covers (a filler: without its entry)
};

// One object-table entry of an old segment, in address order.
struct OtItem {
    enum Kind : q8 { Used, Free, FreeMarked } kind;
    ObjId id = noObj;
    q32 addr = 0;
    q32 link = 0;       // Free: the next free entry of the chain
};

// A block of large or fixed space and its table entry.
struct Block {
    ObjId id = noObj;   // noObj: a free block
    q32 dataPtr = 0, slots = 0, entry = 0;
    q32 prev = 0, next = 0;   // entry addresses of the neighbours, 0 at the ends
};

// Large space, or one fixed segment: blocks in block order, the last free.
struct BlockSpace {
    q32 record = 0;     // fixed segments: the 9-slot record
    q32 firstData = 0;  // data address of the first block
    q32 bottom = 0, top = 0;  // lowest and highest table entry
    std::vector<Block> blocks;
    q32 usedDataSlots() const;
};

struct OldSegment {
    q32 base = 0, firstSlot = 0, firstFreeSlot = 0;
    q32 otBase = 0;     // lowest entry in use
    std::vector<DataItem> data;
    std::vector<OtItem> ot;
    q32 end() const { return otBase + q32(ot.size()) * imageOtEntryBytes; }
};

struct Layout {
    // Loader sizes, in slots.
    q32 zoneSlots = 0, survSlots = 0, edenSlots = 0, largeSlots = 0, fixedSlots = 0,
        permSlots = 0, oldSlots = 0;
    q32 blockStart = 0, surv1 = 0, surv2 = 0, eden = 0, permBase = 0, largeBase = 0,
        fixedBase = 0, oldBase = 0;
    // Past space.
    q32 pastFirst = 0, pastUsed = 0;
    std::vector<DataItem> newItems;     // Body items start at the entry
    // Perm space.
    q32 permUsed = 0;
    std::vector<DataItem> permData;
    std::vector<ObjId> permOt;          // entries from permOtBase up
    q32 permOtBase = 0, permFreeHead = 0;
    q32 permHeaderBase = 0;             // perm space's first slot as the header says
    BlockSpace large;
    std::vector<BlockSpace> fixed;
    std::vector<OldSegment> old;
    std::vector<FreeBlock> freeBlocks;
    // Old free structures for the header.
    q32 firstThreadedOtEntry = 0, numThreadedOtEntries = 0;
    q32 firstThreadedData = 0, numThreadedData = 0, numThreadedDataSlots = 0;

    std::vector<q32> oops, dataPtrs;    // by ObjId
};

// Old segments written: at least 2 when perm space was absorbed.
int oldSegmentCount(const ImageOptions &opt);

// Completes the graph (remembered tables, entries' flags) and lays it out.
// Answers false with a message in `why` when the options cannot be met.
bool layOut(const ImageOptions &opt, WrittenImage &img, Layout &lay, std::string &why);

// Stored form of an object's body, independent of its place: the words of
// the block an owner's body occupies (for large, fixed and long bodies the
// size word first, for fixed bodies two NUL bytes after the data).
q32 bodyBlockSlots(const Obj &o);
q32 miscOf(const Obj &o, q32 extra);

} // namespace imagewriter
