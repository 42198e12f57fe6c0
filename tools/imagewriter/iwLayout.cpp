// Layout of a test image: completes the remembered tables, sizes every
// space as the loader will, places the spaces from the heap block start in
// the loader's order and gives every object, free block and table entry its
// saved address.
#include "imagewriter/iwLayout.h"
#include <algorithm>
#include <cstdlib>

namespace imagewriter {

namespace {

constexpr q32 oopStackSegEntries = 1000;
// The three words ahead of the entries hold the count in use and references to the next and
// previous segment of the ring; fillOldRt writes them as slots 0, 1 and 2.
constexpr q32 oopStackSegWords = 3 + oopStackSegEntries;
// Raw zero words that fillRt leaves behind the last entry.
constexpr q32 rtSpareSlots = 32;
constexpr q32 fillerWords = 4;
constexpr q32 oldSegmentGapSlots = 64;     // free room between data and table
constexpr q32 fixedFreeMiddleSlots = 8;
constexpr q32 extraFixedFreeSlots = 128;

q32 ceilSlots(q32 bytes) { return (bytes + 3) / 4; }

// The preferred size of a space: factor / 10000 times the default, in
// single precision, truncated; as the loader computes it.
q32 preferredBytes(q32 factor, q32 defaultBytes) {
    // The arithmetic has to stay in float: in double the truncated result could differ from the
    // loader's by some bytes. A factor of 15000 gives one and a half times the default.
    return q32(float(factor) / 10000.0f * float(defaultBytes));
}

// A long body carries a size word in front of its data, so this test decides between 0 and 4 extra
// bytes wherever a body is sized or its data pointer is set.
bool isLong(const Obj &o) { return o.byteSize() >= sizeLongVal; }

// ---- Remembered tables ------------------------------------------------------

template <class Pred> bool refersTo(const Graph &g, const Obj &o, Pred pred) {
    // The class counts as a reference for every kind of body, so a byte object with a matching
    // class is found too. Past this point just pointer bodies are searched; the slots of a
    // raw-word body are not looked at, even if some hold references.
    if (o.cls != noObj && pred(g.obj(o.cls))) return true;
    if (o.body != Body::Pointers) return false;
    for (Value v : o.slots)
        if (isRef(v) && pred(g.obj(refId(v)))) return true;
    return false;
}

// Every old or perm object that refers to new space, flagged inRt.
std::vector<ObjId> rtEntries(Graph &g) {
    std::vector<ObjId> out;
    for (size_t i = 0; i < g.size(); i++) {
        Obj &o = g.obj(ObjId(i));
        // New objects are skipped, as the table lists references that come into new space from
        // outside it.
        if (o.space == Space::New) continue;
        if (refersTo(g, o, [](const Obj &r) { return r.space == Space::New; })) {
            o.extraMisc |= inRtBit;
            out.push_back(ObjId(i));
        }
    }
    return out;
}

// Every perm object that refers to old space: an old class, a body in large
// or fixed space, or a field holding an old object; flagged inOldRt.
std::vector<ObjId> oldRtEntries(Graph &g) {
    std::vector<ObjId> out;
    for (size_t i = 0; i < g.size(); i++) {
        Obj &o = g.obj(ObjId(i));
        if (o.space != Space::Perm) continue;
        // A body in large or fixed space is enough by itself, whatever the object refers to.
        if (o.bodyIn != BodyIn::Own ||
            refersTo(g, o, [](const Obj &r) { return r.space == Space::Old; })) {
            o.extraMisc |= inOldRtBit;
            out.push_back(ObjId(i));
        }
    }
    return out;
}

// A set rawMask bit marks the slot as a plain number; slots that hold object references have it
// cleared.
void setRaw(Obj &o, size_t i, q32 word) {
    o.slots[i] = word;
    o.rawMask[i] = true;
}

// Replaces the whole body by zeroed raw words. Callers then clear the rawMask bit of each slot in
// which they store a reference.
void setRawBody(Obj &o, size_t words) {
    o.body = Body::RawWords;
    o.slots.assign(words, 0);
    o.rawMask.assign(words, true);
}

void fillRt(Graph &g, ObjId rt, const std::vector<ObjId> &entries) {
    Obj &o = g.obj(rt);
    // With 3 entries the table gets 35 words: 3 references, then 32 raw zeros.
    setRawBody(o, entries.size() + rtSpareSlots);
    for (size_t i = 0; i < entries.size(); i++) {
        o.slots[i] = ref(entries[i]);
        o.rawMask[i] = false;
    }
}

// The old remembered table as an oop stack: a ring of segments from the
// bottom (first entries) to the top, which the registry names.
void fillOldRt(Graph &g, ObjId top, const std::vector<ObjId> &entries) {
    // Rounds up, with at least one segment so that an empty table still has its top. 2500 entries
    // give 3 segments holding 1000, 1000 and 500.
    size_t nsegs = std::max<size_t>(1, (entries.size() + oopStackSegEntries - 1) / oopStackSegEntries);
    std::vector<ObjId> segs;
    // Creates one segment fewer than needed, because the existing top object serves as the last
    // one. The new segments join the graph, so whatever is sized by g.size() has to be sized after
    // this.
    for (size_t k = 0; k + 1 < nsegs; k++) {
        ObjId s = g.newBytes(g.obj(top).cls, {}, g.obj(top).space);
        g.obj(s).name = "oldRememberedTableSegment" + std::to_string(k);
        segs.push_back(s);
    }
    segs.push_back(top);
    for (size_t k = 0; k < nsegs; k++) {
        Obj &s = g.obj(segs[k]);
        setRawBody(s, oopStackSegWords);
        size_t first = k * oopStackSegEntries;
        // The inner min keeps the unsigned subtraction from wrapping. With 2500 entries, segment 2
        // starts at entry 2000 and uses 500.
        size_t used = std::min<size_t>(oopStackSegEntries, entries.size() - std::min(first, entries.size()));
        setRaw(s, 0, q32(used));
        // Both links wrap around, so a lone segment refers to itself twice. Adding nsegs before
        // subtracting 1 avoids an underflow at k = 0: with 3 segments the one before segment 0 is
        // (0 + 3 - 1) % 3 = 2.
        s.slots[1] = ref(segs[(k + 1) % nsegs]);
        s.slots[2] = ref(segs[(k + nsegs - 1) % nsegs]);
        s.rawMask[1] = s.rawMask[2] = false;
        for (size_t i = 0; i < used; i++) {
            s.slots[3 + i] = ref(entries[first + i]);
            s.rawMask[3 + i] = false;
        }
    }
}

// Answers noObj when the slot holds a plain value or nil, and run then leaves that table unfilled.
// The slot index is not checked here; run compares opt.registrySlots with the highest index it
// needs beforehand.
ObjId registrySlotId(const Graph &g, ObjId registry, int slot) {
    Value v = g.obj(registry).slots[size_t(slot)];
    if (!isRef(v) || refId(v) == g.nil()) return noObj;
    return refId(v);
}

// ---- Placement --------------------------------------------------------------

struct Builder {
    const ImageOptions &opt;
    WrittenImage &img;
    Graph &g;
    Layout &lay;
    // Set from oldSegmentCount at the start of run; the segment choices below depend on it.
    int nsegs = 1;

    // The entry and the body of an old object may lie in different segments. With 3 segments and
    // own bodies, an object of segment 1 has its entry in segment 2, and one of segment 2 wraps to
    // segment 0; a segment number of 7 is first cut to 2. Objects whose body is in large or fixed
    // space get their entry in segment 0, unless perm space is absorbed.
    int otSegmentOf(const Obj &o) const {
        if (nsegs == 1) return 0;
        if (opt.permAbsorbed) return dataSegmentOf(o);
        if (o.bodyIn != BodyIn::Own) return 0;
        // Entries lie in the next segment's table, so that data and table
        // gaps differ.
        return (std::min<int>(o.segment, nsegs - 1) + 1) % nsegs;
    }
    int dataSegmentOf(const Obj &o) const { return std::min<int>(o.segment, nsegs - 1); }
    int fixedSegmentOf(const Obj &o) const {
        return std::min<int>(o.segment, int(lay.fixed.size()) - 1);
    }

    // Hands out an index, not a pointer, because the vector may move its elements as it grows.
    // References through fb are taken once all blocks have been added.
    int addFree(q32 slots) {
        FreeBlock b;
        b.slots = slots;
        lay.freeBlocks.push_back(b);
        return int(lay.freeBlocks.size() - 1);
    }

    // Collect the items of every area, in address order, before addresses.
    void collect() {
        lay.old.resize(size_t(nsegs));
        // One fixed space exists even when the option is off, since later steps use lay.fixed[0]
        // unconditionally; it then holds its free block and whatever fixed bodies the graph has.
        lay.fixed.resize(size_t(opt.fixedSpace ? std::max(1, opt.fixedSegments) : 1));
        bool filler = false;
        for (size_t i = 0; i < g.size(); i++) {
            ObjId id = ObjId(i);
            const Obj &o = g.obj(id);
            switch (o.space) {
            case Space::New:
                lay.newItems.push_back({DataItem::Body, id});
                // A single filler follows the first new object, so the objects after it do not lie
                // directly behind the first one.
                if (!filler && opt.newSpace) {
                    lay.newItems.push_back({DataItem::Filler, noObj, -1, 0, fillerWords});
                    filler = true;
                }
                break;
            case Space::Perm:
                lay.permOt.push_back(id);
                // An empty body takes no room in the data area, and its entry in dataPtrs stays 0.
                if (o.bodyIn == BodyIn::Own && o.byteSize() != 0)
                    lay.permData.push_back({DataItem::Body, id});
                break;
            case Space::Old:
                lay.old[size_t(otSegmentOf(o))].ot.push_back({OtItem::Used, id});
                if (o.bodyIn == BodyIn::Own && o.byteSize() != 0)
                    lay.old[size_t(dataSegmentOf(o))].data.push_back({DataItem::Body, id});
                break;
            }
            // This is separate from the switch because the space of the entry does not matter
            // here: a new, perm or old object may each have its body in large or fixed space.
            if (o.bodyIn == BodyIn::Large) lay.large.blocks.push_back({id});
            if (o.bodyIn == BodyIn::Fixed) lay.fixed[size_t(fixedSegmentOf(o))].blocks.push_back({id});
        }
        // The insertions wait until the areas are full, since they pick positions among the items
        // already there. Fixed space must get its middle block before the free last blocks are
        // appended, because insertFixedFree takes the number of blocks as the number of used ones.
        insertFreeEntries();
        insertFreeData();
        insertPermFreeData();
        insertFixedFree();
        lay.large.blocks.push_back({});  // the last block is free
        for (BlockSpace &f : lay.fixed) f.blocks.push_back({});
    }

    void insertFreeEntries() {
        std::vector<OtItem> &ot = lay.old[0].ot;
        if (opt.freeOtEntries) {
            for (int k = 0; k < 5; k++) {
                // Aims at positions 7, 15, 23, 31 and 39, which leaves seven used entries between
                // free ones; a short table takes the remaining ones at its end.
                size_t at = std::min(ot.size(), size_t(7 * k + 7 + k));
                ot.insert(ot.begin() + long(at), {OtItem::Free});
            }
        }
        if (opt.freeMarkedOtEntry) {
            // Inserted after the free entries, so it moves those behind position 3 up by one.
            // Addresses are given later, so nothing needs adjusting.
            size_t at = std::min(ot.size(), size_t(3));
            ot.insert(ot.begin() + long(at), {OtItem::FreeMarked});
        }
    }

    // Free old data in segment 0: list blocks of 1, 3, 3, 7 and 64 slots,
    // tree nodes of 80 (the snapshot node and root), 100 (with a second
    // 100-slot block chained to it) and 66 slots.
    static constexpr q32 freeSizes[] = {1, 3, 3, 7, 64, 80, 100, 100, 66};
    void insertFreeData() {
        if (!opt.freeData) return;
        std::vector<DataItem> &d = lay.old[0].data;
        size_t k = 0;
        for (q32 slots : freeSizes) {
            // Positions 5, 11, 17 and so on leave five items between free blocks. Each position is
            // above the one before, even when cut to the end of a short area, so the blocks lie in
            // address order as in freeSizes; listsAndTree depends on that.
            size_t at = std::min(d.size(), 5 * (k + 1) + k);
            DataItem item{DataItem::Free, noObj, addFree(slots)};
            d.insert(d.begin() + long(at), item);
            k++;
        }
    }

    // Indices of the two perm free blocks, or -1 for none. threadPermFree tests the first, and
    // threadFreeData uses both to keep these blocks out of the old free structures.
    int permFree[2] = {-1, -1};
    void insertPermFreeData() {
        if (!opt.permFreeData || !(opt.permSpace || opt.permAbsorbed)) return;
        // Absorbed perm space keeps its free chain in old segment 0.
        std::vector<DataItem> &d = opt.permAbsorbed ? lay.old[0].data : lay.permData;
        // The five-slot block has room for a link and a size word, the one-slot block just for a
        // link, so the chain shows both forms.
        permFree[0] = addFree(5);
        permFree[1] = addFree(1);
        d.insert(d.begin() + long(std::min<size_t>(d.size(), 3)), {DataItem::Free, noObj, permFree[0]});
        d.insert(d.begin() + long(std::min<size_t>(d.size(), 8)), {DataItem::Free, noObj, permFree[1]});
    }

    // With free data, fixed segment 0 keeps a free block between its first
    // two used blocks (the file leaves its data out).
    bool fixedMiddleFree = false;
    void insertFixedFree() {
        std::vector<Block> &b = lay.fixed[0].blocks;
        if (opt.fixedSpace && opt.freeData && b.size() >= 2) {
            Block f;
            f.slots = fixedFreeMiddleSlots;
            b.insert(b.begin() + 1, f);
            fixedMiddleFree = true;
        }
    }

    // ---- sizes ----
    q32 newFootprint(const DataItem &it) const {
        if (it.kind == DataItem::Filler) return 12 + it.slots * 4;
        const Obj &o = g.obj(it.id);
        // The body lies elsewhere, so new space holds just the 12-byte entry.
        if (o.bodyIn != BodyIn::Own) return 12;
        return 12 + (isLong(o) ? 4 : 0) + slotsFor(o.byteSize()) * 4;
    }
    // Fillers must not come here: they have no object and no free block. They occur in newItems
    // alone, which newFootprint measures.
    q32 itemSlots(const DataItem &it) const {
        if (it.kind == DataItem::Free) return lay.freeBlocks[size_t(it.free)].slots;
        return bodyBlockSlots(g.obj(it.id));
    }
    // Free blocks keep the size they have; the last one gets its size in placeBlocks. This must
    // run before usedDataSlots, which adds up the sizes set here.
    void sizeBlocks(BlockSpace &s) {
        for (Block &b : s.blocks)
            if (b.id != noObj) b.slots = bodyBlockSlots(g.obj(b.id));
    }

    // Totals that measure adds to, starting from zero; a second call on the same builder would
    // double them.
    q32 bytesInNew = 0, bytesInPerm = 0, bytesInPermOt = 0, bytesInLarge = 0, bytesInLt = 0,
        bytesInFixed = 0, bytesInFt = 0, bytesInOld = 0, bytesInOt = 0, mapBytes = 0;

    void measure() {
        for (const DataItem &it : lay.newItems) bytesInNew += newFootprint(it);
        for (const DataItem &it : lay.permData) bytesInPerm += itemSlots(it) * 4;
        bytesInPermOt = q32(lay.permOt.size()) * imageOtEntryBytes;
        sizeBlocks(lay.large);
        bytesInLarge = lay.large.usedDataSlots() * 4;
        // The table counts every block, the free last one included, while the data total above
        // covers used blocks alone.
        bytesInLt = q32(lay.large.blocks.size()) * imageBlockEntryBytes;
        for (BlockSpace &f : lay.fixed) {
            sizeBlocks(f);
            bytesInFixed += f.usedDataSlots() * 4;
            bytesInFt += q32(f.blocks.size()) * imageBlockEntryBytes;
        }
        for (OldSegment &s : lay.old) {
            for (const DataItem &it : s.data) bytesInOld += itemSlots(it) * 4;
            bytesInOt += q32(s.ot.size()) * imageOtEntryBytes;
        }
        // The segment map takes room only when there is more than one segment.
        mapBytes = nsegs > 1 ? imageSegMapEntryBytes * q32(nsegs) : 0;
    }

    // The loader's sizes and the heap block's parts.
    void sizeSpaces() {
        auto pref = [](q32 factor, q32 def) { return ceilSlots(preferredBytes(factor, def)); };
        // Each space gets the largest of what its contents need, a fixed minimum and the preferred
        // size. Contents of 6000 bytes need 1500 slots, which beats the minimum of 1250 unless the
        // preferred size is larger still.
        lay.survSlots = std::max({ceilSlots(bytesInNew), q32(1250),
                                  pref(opt.survivorSpaceSize, defaultSurvivorSpaceBytes)});
        lay.edenSlots = std::max(pref(opt.edenSize, defaultEdenBytes), q32(5000));
        lay.largeSlots = std::max(ceilSlots(bytesInLarge + bytesInLt) + 5000,
                                  pref(opt.largeSpaceSize, defaultLargeSpaceBytes));
        lay.fixedSlots = std::max(ceilSlots(bytesInFixed + bytesInFt),
                                  pref(opt.fixedSpaceSize, defaultFixedSpaceBytes));
        // The upper limit applies to the preferred size first, then the minimum: a preference of
        // 10000 slots becomes 25000, one of 5000000 becomes 4194304.
        lay.zoneSlots = std::max(std::min(pref(opt.nMethodZoneSize, defaultNMethodZoneBytes),
                                          q32(4194304)),
                                 q32(25000));
        lay.oldSlots = ceilSlots(bytesInOld + bytesInOt) + ceilSlots(mapBytes) + imageSegStructSlots;
        lay.permSlots = ceilSlots(bytesInPerm + bytesInPermOt);
        // The zone lies in the code window, apart from the heap block.
        q32 inCaches = 2 * lay.survSlots + lay.edenSlots + lay.largeSlots + lay.fixedSlots + 12;
        lay.blockStart = opt.heapBlockStart;
        lay.surv1 = lay.blockStart;
        // One extra slot separates the spaces here: with 1250 survivor slots the second survivor
        // space starts 5004 bytes after the first. Another such slot follows the second survivor
        // space and another eden.
        lay.surv2 = lay.surv1 + lay.survSlots * 4 + 4;
        lay.eden = lay.surv2 + lay.survSlots * 4 + 4;
        q32 segmented = lay.eden + lay.edenSlots * 4 + 4;
        lay.permBase = segmented + imageSegStructSlots * 4;
        lay.largeBase = lay.permBase + lay.permSlots * 4;
        // Old segment 0 then stands where perm space was, so large space begins behind that
        // segment's table. This needs the items collected already.
        if (opt.permAbsorbed) lay.largeBase = absorbedSegmentEnd();
        lay.fixedBase = lay.largeBase + lay.largeSlots * 4 + imageSegStructSlots * 4;
        lay.oldBase = lay.fixedBase + lay.fixedSlots * 4;
        // The 12 slots in inCaches are the three single-slot gaps plus the 9-slot record below
        // perm space; the record below fixed space is added here. Changing a gap or a record above
        // means changing this sum too.
        if (!opt.permAbsorbed && lay.oldBase != lay.blockStart + (inCaches + lay.permSlots + imageSegStructSlots) * 4)
            std::abort();   // the loader's two ways of placing old space disagree
    }

    // Everything placed from the heap block start must stay below 4 GiB.
    bool fitsBelow4G() const {
        // Added up in 64 bits, because the sum may pass 4 GiB. The placing steps use 32-bit
        // addresses that would wrap around silently, so this check comes before them.
        ulonglong span = 2 * ulonglong(lay.survSlots) + lay.edenSlots +
                         lay.permSlots + lay.largeSlots + lay.fixedSlots + lay.oldSlots + 64;
        // Turns slots into bytes, then allows each old segment its sandbar gap, its table gap and
        // 4096 bytes to spare. The loop below also counts fixed segment 0, which fixedSlots
        // already covers, so the estimate errs on the high side.
        span = span * 4 + ulonglong(nsegs) * (ulonglong(opt.sandbarGapSlots) * 4 + oldSegmentGapSlots * 4 + 4096);
        for (const BlockSpace &f : lay.fixed)
            span += ulonglong(f.usedDataSlots() + extraFixedFreeSlots + 9) * 4 +
                    f.blocks.size() * imageBlockEntryBytes + 8192;
        return ulonglong(lay.blockStart) + span < (1ull << 32);
    }

    // ---- addresses ----
    void placeBody(ObjId id, q32 block) {
        const Obj &o = g.obj(id);
        // The data pointer of a long body skips the size word: a block at 0x2000 gives 0x2004.
        lay.dataPtrs[size_t(id)] = isLong(o) ? block + 4 : block;
    }

    // Gives the items consecutive addresses from `at` and returns the first address behind them.
    // The address of a free block is also copied to its FreeBlock, where the threading steps read
    // it.
    q32 placeData(std::vector<DataItem> &items, q32 at) {
        for (DataItem &it : items) {
            it.addr = at;
            it.slots = itemSlots(it);
            if (it.kind == DataItem::Body) placeBody(it.id, at);
            else lay.freeBlocks[size_t(it.free)].addr = at;
            at += it.slots * 4;
        }
        return at;
    }

    void placeNew() {
        lay.pastFirst = opt.pastSpaceUpper ? lay.surv2 : lay.surv1;
        q32 at = lay.pastFirst;
        for (DataItem &it : lay.newItems) {
            it.addr = at;
            if (it.kind == DataItem::Body) {
                const Obj &o = g.obj(it.id);
                lay.oops[size_t(it.id)] = at;
                // The body follows its 12-byte entry directly: with the entry at 0x1000 the data
                // is at 0x100C, or at 0x1010 behind the size word of a long body. For bodies in
                // large or fixed space placeBlocks sets the pointer.
                if (o.bodyIn == BodyIn::Own) lay.dataPtrs[size_t(it.id)] = at + 12 + (isLong(o) ? 4 : 0);
            }
            at += newFootprint(it);
        }
        lay.pastUsed = at - lay.pastFirst;
    }

    void placePerm() {
        q32 end = placeData(lay.permData, lay.permBase);
        lay.permUsed = end - lay.permBase;
        lay.permOtBase = end;
        lay.permHeaderBase = lay.permBase;
        // An absorbed perm space is empty at one slot below its former data.
        if (opt.permAbsorbed) lay.permHeaderBase = lay.permOtBase = lay.permBase - 4;
        // Uses the real end of the data, not permOtBase, which the line above may have moved for
        // an absorbed space.
        for (size_t i = 0; i < lay.permOt.size(); i++)
            lay.oops[size_t(lay.permOt[i])] = end + q32(i) * imageOtEntryBytes;
    }

    // Blocks from `firstData`; the last (free) block runs up to `bottom`.
    void placeBlocks(BlockSpace &s, q32 firstData, q32 bottom, bool reverseEntries) {
        s.firstData = firstData;
        s.bottom = bottom;
        size_t n = s.blocks.size();
        // Address of the highest entry itself, not of the end of the table; the end is one entry
        // further.
        s.top = bottom + q32(n - 1) * imageBlockEntryBytes;
        q32 at = firstData;
        for (size_t i = 0; i < n; i++) {
            Block &b = s.blocks[i];
            b.dataPtr = at;
            // The last block takes all the room left below the table, so its size is known only
            // after the blocks before it have been placed.
            if (i + 1 == n) b.slots = (bottom - at) / 4;
            at += b.slots * 4;
            // Skips the size word that bodyBlockSlots counts for every body in large or fixed
            // space.
            if (b.id != noObj) lay.dataPtrs[size_t(b.id)] = b.dataPtr + 4;
            // Large space: the free last block's entry at the bottom and
            // the others from the top down, so the table is not in block
            // order; fixed space: in block order.
            size_t slot = reverseEntries ? (i + 1 == n ? 0 : n - 1 - i) : i;
            // With 4 blocks in reverse, block 3 (the free one) gets slot 0, and blocks 0, 1 and 2
            // get slots 3, 2 and 1.
            b.entry = bottom + q32(slot) * imageBlockEntryBytes;
        }
        // A second pass, because `next` needs the entry address of a block that the first pass has
        // not reached yet.
        for (size_t i = 0; i < n; i++) {
            s.blocks[i].prev = i == 0 ? 0 : s.blocks[i - 1].entry;
            s.blocks[i].next = i + 1 == n ? 0 : s.blocks[i + 1].entry;
        }
    }

    void placeLarge() {
        // The table ends exactly where large space ends, and the free last block fills the room
        // between the data and the table.
        placeBlocks(lay.large, lay.largeBase, lay.largeBase + lay.largeSlots * 4 - bytesInLt, true);
    }

    void placeFixedFirst() {
        BlockSpace &f = lay.fixed[0];
        f.record = lay.fixedBase - imageSegStructSlots * 4;
        q32 end = lay.fixedBase + lay.fixedSlots * 4;
        // Either way this is the size of segment 0's own table; with several segments bytesInFt
        // covers all of their tables and would be too much.
        q32 tableBytes = lay.fixed.size() == 1 ? bytesInFt
                                               : q32(f.blocks.size()) * imageBlockEntryBytes;
        placeBlocks(f, lay.fixedBase, end - tableBytes, false);
    }

    // Absorbed perm space: segment 0 in perm space's place, its record in
    // the 9 slots below, its table right after its data.
    q32 absorbedSegmentBase() const { return lay.permBase - imageSegStructSlots * 4; }
    // Works out the end of segment 0 before it is placed, because large space starts there. It has
    // to match what placeOld does for this segment: table directly after the data, without a gap.
    q32 absorbedSegmentEnd() const {
        const OldSegment &s = lay.old[0];
        q32 data = 0;
        for (const DataItem &it : s.data) data += itemSlots(it) * 4;
        return lay.permBase + data + q32(s.ot.size()) * imageOtEntryBytes;
    }

    void placeOld() {
        q32 base = lay.oldBase;
        for (int k = 0; k < nsegs; k++) {
            OldSegment &s = lay.old[size_t(k)];
            bool absorbed = opt.permAbsorbed && k == 0;
            if (absorbed) base = absorbedSegmentBase();
            // Segment 0 was placed down in perm space's range, so the base goes back up to old
            // space for segment 1.
            if (opt.permAbsorbed && k == 1) base = lay.oldBase;
            s.base = base;
            s.firstSlot = base + imageSegStructSlots * 4;
            s.firstFreeSlot = placeData(s.data, s.firstSlot);
            // With a single segment the table follows the data without a gap, which is also the
            // size that oldSlots states.
            s.otBase = s.firstFreeSlot + (nsegs > 1 && !absorbed ? oldSegmentGapSlots * 4 : 0);
            for (size_t i = 0; i < s.ot.size(); i++) {
                OtItem &e = s.ot[i];
                e.addr = s.otBase + q32(i) * imageOtEntryBytes;
                if (e.kind == OtItem::Used) lay.oops[size_t(e.id)] = e.addr;
            }
            // The next segment starts behind this one's table and the sandbar gap.
            base = s.end() + opt.sandbarGapSlots * 4;
        }
    }

    // Further fixed segments lie above the last old segment.
    void placeFixedRest() {
        // Needs the old segments placed first, as their end is the starting point.
        q32 base = lay.old.back().end() + 4096;
        for (size_t k = 1; k < lay.fixed.size(); k++) {
            BlockSpace &f = lay.fixed[k];
            f.record = base;
            q32 first = base + imageSegStructSlots * 4;
            q32 used = f.usedDataSlots() * 4;
            // The table begins 128 slots above the used data, so the free last block gets exactly
            // those 128 slots.
            q32 bottom = first + used + extraFixedFreeSlots * 4;
            placeBlocks(f, first, bottom, false);
            // `top` is the address of the last entry, so its size is added to get past the table
            // before the gap of 1024 bytes.
            base = f.top + imageBlockEntryBytes + 1024;
        }
    }

    // ---- free structures ----
    void chainFreeEntries() {
        std::vector<OtItem> &ot = lay.old[0].ot;
        q32 head = 0;
        // Each free entry goes in front of the chain, so the chain starts at the highest address
        // and runs down to a link of 0. An entry that is free but marked stays out of the chain
        // and the count, and just its address is recorded.
        for (OtItem &e : ot) {
            if (e.kind == OtItem::Free) {
                e.link = head;
                head = e.addr;
                lay.numThreadedOtEntries++;
            } else if (e.kind == OtItem::FreeMarked) {
                img.freeMarkedOtEntry = e.addr;
            }
        }
        lay.firstThreadedOtEntry = head;
        // Walks backwards so that the recorded addresses come in chain order.
        for (auto it = ot.rbegin(); it != ot.rend(); ++it)
            if (it->kind == OtItem::Free) img.freeOtEntries.push_back(it->addr);
    }

    FreeBlock &fb(int i) { return lay.freeBlocks[size_t(i)]; }

    void threadFreeData() {
        if (!opt.freeData) return;
        // Indices of the old blocks, in the order of freeSizes.
        std::vector<int> b;
        // When perm space is absorbed its two free blocks lie in this same segment; they belong to
        // the perm chain and must not be counted or linked here.
        for (const DataItem &it : lay.old[0].data)
            if (it.kind == DataItem::Free && it.free != permFree[0] && it.free != permFree[1])
                b.push_back(it.free);
        // With the nine sizes of freeSizes the totals come to 9 blocks and 424 slots.
        for (int i : b) {
            lay.numThreadedData++;
            lay.numThreadedDataSlots += fb(i).slots;
            img.freeDataBlocks.push_back({fb(i).addr, fb(i).slots});
        }
        // Subtypes below the snapshot-node one get the flat chain, the others the lists and the
        // tree.
        if (opt.subType < imageSubTypeSnapshotNode) flatChain(b);
        else listsAndTree(b);
    }

    // One flat chain: word 0 the next block (bit 0 set on a one-slot
    // block), word 1 the size of blocks of two slots or more.
    q32 flatChain(const std::vector<int> &b) {
        // Built from the last block to the first, so the address of the following block is at hand
        // for each one. The chain therefore runs upwards from the lowest block.
        q32 head = 0;
        for (auto it = b.rbegin(); it != b.rend(); ++it) {
            FreeBlock &f = fb(*it);
            // Bit 0 is free for use because block addresses are multiples of 4. A one-slot block
            // has no second word for its size, so the bit tells it apart; as the last block of a
            // chain it holds just 1.
            f.words = {head | (f.slots == 1 ? 1u : 0u)};
            if (f.slots >= 2) f.words.push_back(f.slots);
            head = f.addr;
        }
        lay.firstThreadedData = head;
        return head;
    }

    void listsAndTree(const std::vector<int> &b) {
        // The names rest on the positions in freeSizes: changing the order or number of sizes
        // there means changing these indices.
        FreeBlock &l1 = fb(b[0]), &l3a = fb(b[1]), &l3b = fb(b[2]), &l7 = fb(b[3]),
                  &l64 = fb(b[4]), &node = fb(b[5]), &big = fb(b[6]), &bigChained = fb(b[7]),
                  &small = fb(b[8]);
        l1.words = {0};
        l3a.words = {l3b.addr};
        l3b.words = {0};
        l7.words = {0};
        l64.words = {0};
        // A tree block's size is stored in bytes with the two low bits set: 80 slots become 323,
        // 100 become 403 and 66 become 267.
        auto encoded = [](q32 slots) { return slots * 4 + 3; };
        node.words.assign(snapshotNodeFirstHeadWord + snapshotNodeHeads, 0);
        node.words[0] = encoded(node.slots);
        // The root has the 66-slot block as its smaller child in word 2 and the 100-slot block as
        // its larger child in word 3. Both children name the root in their word 4.
        node.words[2] = small.addr;
        node.words[3] = big.addr;
        big.words = {encoded(big.slots), bigChained.addr, 0, 0, node.addr};
        // The second block of 100 slots is not a tree node of its own; it is reached through word
        // 1 of the first.
        bigChained.words = {encoded(bigChained.slots), 0};
        small.words = {encoded(small.slots), 0, 0, 0, node.addr};
        q32 *heads = node.words.data() + snapshotNodeFirstHeadWord;
        heads[0] = node.addr;
        // The index of a list head is the size of its blocks in slots. The second 3-slot block has
        // no head of its own and is reached through word 0 of the first.
        heads[1] = l1.addr;
        heads[3] = l3a.addr;
        heads[7] = l7.addr;
        heads[64] = l64.addr;
        lay.firstThreadedData = node.addr;
    }

    void threadPermFree() {
        if (permFree[0] < 0) return;
        FreeBlock &five = fb(permFree[0]), &one = fb(permFree[1]);
        // Same form as the flat chain: the five-slot block holds link and size, and the one-slot
        // block ends the chain with a zero link and bit 0 set.
        five.words = {one.addr, five.slots};
        one.words = {0 | 1u};
        lay.permFreeHead = five.addr;
        img.permFreeBlocks = {{five.addr, five.slots}, {one.addr, one.slots}};
    }

    bool run(std::string &why) {
        nsegs = oldSegmentCount(opt);
        // The comma expression stores the message in `why` and returns false. The checks up to the
        // loop over the bodies leave the graph untouched; the one for 4 GiB comes after the tables
        // and flags have been written.
        if (opt.registrySlots < finalQueueOopX + 1)
            return why = "the registry needs the slots the loader reads (up to 36)", false;
        if (opt.fixedSegments < 1 || opt.fixedSegments > 16)
            return why = "fixed segments must be 1 to 16", false;
        if (opt.oldSegments > 64) return why = "at most 64 old segments", false;
        for (size_t i = 0; i < g.size(); i++) {
            const Obj &o = g.obj(ObjId(i));
            if (o.bodyIn != BodyIn::Own && o.hasPtrs())
                return why = "large and fixed space hold bodies without pointers only", false;
        }
        // Both lists are made before either table is filled. Filling turns a table into raw words,
        // whose slots refersTo does not search, so a list made afterwards could differ.
        std::vector<ObjId> rt = rtEntries(g);
        std::vector<ObjId> oldRt = oldRtEntries(g);
        if (ObjId r = registrySlotId(g, img.registry, rtOopX); r != noObj) fillRt(g, r, rt);
        if (ObjId r = registrySlotId(g, img.registry, oldRtOopX); r != noObj) fillOldRt(g, r, oldRt);
        // Perm entries carry the permanent mark.
        for (size_t i = 0; i < g.size(); i++)
            if (g.obj(ObjId(i)).space == Space::Perm) g.obj(ObjId(i)).extraMisc |= isMarkedBit;
        // Sized here and not earlier, because fillOldRt may have added segment objects to the
        // graph.
        lay.oops.assign(g.size(), 0);
        lay.dataPtrs.assign(g.size(), 0);
        // From here each step needs the one before: items give totals, totals give sizes, sizes
        // give base addresses. The threading steps come last because they store addresses that the
        // placing steps assign.
        collect();
        measure();
        sizeSpaces();
        if (!fitsBelow4G()) return why = "the spaces do not fit below 4 GiB from the heap block start", false;
        placeNew();
        placePerm();
        placeLarge();
        placeFixedFirst();
        placeOld();
        placeFixedRest();
        chainFreeEntries();
        threadFreeData();
        threadPermFree();
        return true;
    }
};

} // namespace

// Two is the least with absorbed perm space: segment 0 takes perm space's place and segment 1
// starts at old space's base. Requests of 0 or less are raised to the minimum.
int oldSegmentCount(const ImageOptions &opt) {
    return std::max(opt.permAbsorbed ? 2 : 1, opt.oldSegments);
}

// Free blocks are left out. The result is right only once sizeBlocks has set the slots of the used
// blocks.
q32 BlockSpace::usedDataSlots() const {
    q32 n = 0;
    for (const Block &b : blocks)
        if (b.id != noObj) n += b.slots;
    return n;
}

// The two NUL bytes can cost a fixed body one more slot: 11 bytes take 3 + 1 = 4 slots in large
// space but 4 + 1 = 5 in fixed space.
q32 bodyBlockSlots(const Obj &o) {
    q32 bytes = o.byteSize();
    switch (o.bodyIn) {
    case BodyIn::Large: return ((bytes + 3) >> 2) + 1;
    case BodyIn::Fixed: return ((bytes + 2 + 3) >> 2) + 1;
    case BodyIn::Own: break;
    }
    return slotsFor(bytes) + (bytes >= sizeLongVal ? 1 : 0);
}

q32 miscOf(const Obj &o, q32 extra) {
    // The size field holds a real byte count just for short bodies kept in their own space;
    // otherwise it holds a marker value. The place is tested before the length, so a long body in
    // large space gets the large-space marker.
    q32 size = o.bodyIn == BodyIn::Large   ? sizeLargeSpaceVal
               : o.bodyIn == BodyIn::Fixed ? sizeFixedSpaceVal
               : o.byteSize() >= sizeLongVal  ? sizeLongVal
                                           : o.byteSize();
    q32 m = extra | (size << miscSizeShift) | (o.hash & hashMask);
    if (o.hasPtrs()) m |= hasPtrsBit;
    // Weak objects and ephemerons share the special bit, and the next bit tells an ephemeron from
    // a weak object. An object flagged as both counts as an ephemeron.
    if (o.weak || o.ephemeron) m |= isGCSpecialBit;
    if (o.ephemeron) m |= isEphemeronNotWeakBit;
    if (o.immutable) m |= isImmutableBit;
    return m;
}

bool layOut(const ImageOptions &opt, WrittenImage &img, Layout &lay, std::string &why) {
    // The builder serves one call. `lay` and the free lists in `img` should come in empty, since
    // the steps append to vectors and count upwards; the graph inside `img` is changed in place.
    Builder b{opt, img, img.graph, lay};
    return b.run(why);
}

} // namespace imagewriter
