// Writing a laid-out test image: the body sections in file order and byte
// order, the header with its checksum, and the optional gzip body.
#include "imagewriter/iwLayout.h"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <zlib.h>

namespace imagewriter {

namespace {

// Appends words and bodies in the file's byte order.
struct Emitter {
    std::vector<q8> &out;
    bool swap;

    void word(q32 w) {
        if (swap) w = imageSwap32(w);
        q8 b[4];
        std::memcpy(b, &w, 4);
        out.insert(out.end(), b, b + 4);
    }
    void zeros(q32 words) {
        for (q32 i = 0; i < words; i++) word(0);
    }
    // Bytes of a non-pointer body, converted to the saving engine's order
    // by their kind, then padded with zeros to `slots` words.
    void bytes(const Obj &o, q32 slots) {
        size_t start = out.size();
        std::vector<q8> b = o.bytes;
        if (swap) reverseUnits(b, o.body);
        out.insert(out.end(), b.begin(), b.end());
        // Padding is measured from the start mark, so a 5-byte body in 2 slots gets 3 zero bytes.
        // The slots must hold the whole body, because a smaller count would make this resize cut
        // off its tail.
        out.resize(start + size_t(slots) * 4, 0);
    }
    static void reverseUnits(std::vector<q8> &b, Body kind) {
        size_t unit = kind == Body::Float ? 4 : kind == Body::Double ? 8 : kind == Body::TwoByte ? 2 : 1;
        for (size_t i = 0; i + unit <= b.size(); i += unit)
            std::reverse(b.begin() + long(i), b.begin() + long(i + unit));
    }
};

// Walks a finished Layout and appends each section to body through em; it assigns no addresses
// itself. It keeps references to the options, image and layout, which must outlive it. em refers
// to this object's own body, so a copied Writer would still append to the first one's vector.
struct Writer {
    const ImageOptions &opt;
    WrittenImage &img;
    const Graph &g;
    const Layout &lay;
    std::vector<q8> body;
    Emitter em;

    Writer(const ImageOptions &o, WrittenImage &i, const Layout &l)
        : opt(o), img(i), g(i.graph), lay(l), em{body, o.bigEndian} {}

    q32 oopOf(Value v) const { return isRef(v) ? lay.oops[size_t(refId(v))] : v; }

    // Three words: data pointer, class and misc word. A nonzero class tag takes the place of the
    // class's oop. The free entries in oldSections write three words too, so that every row of a
    // table has the same width.
    void entry(ObjId id) {
        const Obj &o = g.obj(id);
        em.word(lay.dataPtrs[size_t(id)]);
        em.word(o.classTag ? o.classTag : lay.oops[size_t(o.cls)]);
        em.word(miscOf(o, o.extraMisc));
    }

    // The body words of an object, `slots` words in all.
    void fields(const Obj &o, q32 slots) {
        if (o.body == Body::Pointers) {
            for (Value v : o.slots) em.word(oopOf(v));
        } else if (o.body == Body::RawWords) {
            // rawMask runs parallel to slots and must be at least as long. It marks the words to
            // store untouched, since a raw word may look like a reference and would otherwise be
            // replaced by an oop.
            for (size_t i = 0; i < o.slots.size(); i++)
                em.word(o.rawMask[i] ? o.slots[i] : oopOf(o.slots[i]));
        } else {
            em.bytes(o, slots);
            return;
        }
        em.zeros(slots - q32(o.slots.size()));
    }

    // A stored block: size word when the body has one, then the fields.
    void block(const Obj &o) {
        // This slot count includes the size word, hence the one taken off before the fields are
        // written. A body that is not BodyIn::Own always has a size word; one in BodyIn::Own has
        // it only from sizeLongVal bytes up.
        q32 slots = bodyBlockSlots(o);
        bool sizeWord = o.bodyIn != BodyIn::Own || o.byteSize() >= sizeLongVal;
        if (sizeWord) em.word(o.byteSize());
        fields(o, slots - (sizeWord ? 1 : 0));
    }

    void freeBlock(const FreeBlock &f) {
        for (q32 w : f.words) em.word(w);
        em.zeros(f.slots - q32(f.words.size()));
    }

    void dataArea(const std::vector<DataItem> &items) {
        for (const DataItem &it : items) {
            if (it.kind == DataItem::Body) block(g.obj(it.id));
            else freeBlock(lay.freeBlocks[size_t(it.free)]);
        }
    }

    void permSections() {
        dataArea(lay.permData);
        for (ObjId id : lay.permOt) entry(id);
    }

    void newSection() {
        for (const DataItem &it : lay.newItems) {
            // A filler has two zero words and its slot count where an object would have its entry,
            // then that many zero words, so slots = 2 takes 5 words in all.
            if (it.kind == DataItem::Filler) {
                em.word(0);
                em.word(0);
                em.word(it.slots);
                em.zeros(it.slots);
                continue;
            }
            const Obj &o = g.obj(it.id);
            entry(it.id);
            // In this space an object's entry is followed directly by its body. A body that is
            // stored elsewhere leaves only its entry here, and the next item follows at once.
            if (o.bodyIn != BodyIn::Own) continue;
            bool sizeWord = o.byteSize() >= sizeLongVal;
            if (sizeWord) em.word(o.byteSize());
            fields(o, slotsFor(o.byteSize()));
        }
    }

    void usedBlocks(const BlockSpace &s) {
        // Free blocks add a table entry but no data bytes, which matches the header's use of
        // usedDataSlots for these spaces.
        for (const Block &b : s.blocks)
            if (b.id != noObj) block(g.obj(b.id));
    }

    void blockEntry(const Block &b, q32 objOop, q32 next, q32 slots) {
        em.word(b.prev);
        em.word(next);
        em.word(objOop);
        em.word(b.dataPtr);
        em.word(slots);
    }

    // Entries from the bottom to the top of the table.
    void blockTable(const BlockSpace &s, const BlockSpace *nextSeg, bool mark) {
        std::vector<const Block *> byEntry(s.blocks.size());
        // The blocks vector and the table may be ordered differently, so each block is placed by
        // its entry's address: an entry two entry sizes above bottom gets index 2. The entries
        // must fill the table without gaps or duplicates, because the loop below dereferences
        // every pointer.
        for (const Block &b : s.blocks) byEntry[(b.entry - s.bottom) / imageBlockEntryBytes] = &b;
        for (const Block *b : byEntry) {
            q32 objOop = b->id == noObj ? 0 : lay.oops[size_t(b->id)];
            bool last = b == &s.blocks.back();
            if (!(mark && last)) {
                blockEntry(*b, objOop, b->next, b->slots);
                continue;
            }
            q32 n = q32(s.blocks.size());
            q32 next = nextSeg ? nextSeg->bottom : 0;
            // The closing block of a segment spans everything up to the next segment's data: with
            // dataPtr 0x1000 and a next firstData of 0x1400 it counts 0x400 / 4 = 256 slots. In
            // the last segment it keeps its own slot count and a next of 0.
            q32 slots = nextSeg ? (nextSeg->firstData - b->dataPtr) / 4 : b->slots;
            blockEntry(*b, fixedSegmentMark(n), next, slots);
        }
    }

    void largeSections() {
        usedBlocks(lay.large);
        blockTable(lay.large, nullptr, false);
    }

    void fixedSections() {
        for (const BlockSpace &f : lay.fixed) usedBlocks(f);
        for (size_t k = 0; k < lay.fixed.size(); k++)
            blockTable(lay.fixed[k], k + 1 < lay.fixed.size() ? &lay.fixed[k + 1] : nullptr, true);
    }

    void oldSections() {
        for (const OldSegment &s : lay.old) dataArea(s.data);
        // A single segment gets no map. expectedBodyBytes counts the map under the same condition,
        // as numSandbars is the number of segments less one.
        if (lay.old.size() > 1) {
            for (const OldSegment &s : lay.old) {
                em.word(s.firstSlot);
                em.word(s.firstFreeSlot - s.firstSlot);
                em.word(s.otBase);
                em.word(q32(s.ot.size()) * imageOtEntryBytes);
            }
        }
        for (const OldSegment &s : lay.old) {
            for (const OtItem &e : s.ot) {
                if (e.kind == OtItem::Used) {
                    entry(e.id);
                } else {
                    em.word(e.link);
                    em.word(0);
                    em.word(e.kind == OtItem::FreeMarked ? isMarkedBit : 0);
                }
            }
        }
    }

    // The order of these calls is the order of sections in the file. The size check in writeImage
    // compares only the total, so it would not notice two sections changing places.
    void writeBody() {
        permSections();
        newSection();
        largeSections();
        fixedSections();
        oldSections();
    }
};

void putWord(std::array<q8, imageHeaderBytes> &h, q32 offset, q32 w, bool swap) {
    if (swap) w = imageSwap32(w);
    std::memcpy(h.data() + offset, &w, 4);
}

// Copies at most room - 1 characters and writes no terminator, relying on a header zeroed
// beforehand: in a room of 4, "abcdef" becomes "abc" followed by the zero already there.
void putText(std::array<q8, imageHeaderBytes> &h, q32 offset, q32 room, const std::string &s) {
    std::memcpy(h.data() + offset, s.data(), std::min<size_t>(s.size(), room - 1));
}

constexpr const char *vmIdText = "Test image writer";
constexpr const char *noticeText = "Written by the test-image writer.\n";

void fillLayout(memLayoutS &m, const Layout &lay, const ImageOptions &opt, q32 registry) {
    // Clearing comes first because the fixed and old space totals below are built with +=. The
    // layout must have at least one fixed and one old segment, as element 0 of both lists is read.
    m = memLayoutS{};
    m.heapBase = lay.surv1;
    m.imageType = opt.imageType & q8(~imageTypeFlagBit);
    m.imageSubType = opt.subType;
    m.imageFileFormat = opt.gzip ? imageFormatGzip : imageFormatPlain;
    m.newSpaceBase = lay.pastFirst;
    m.bytesInNewSpace = lay.pastUsed;
    m.largeSpaceBase = lay.large.firstData;
    m.bytesInLargeSpace = lay.large.usedDataSlots() * 4;
    m.ltBase = lay.large.bottom;
    // top is the address of the last entry, not the end of the table, so one entry size is added:
    // top equal to bottom means a table of one entry.
    m.bytesInLt = lay.large.top - lay.large.bottom + imageBlockEntryBytes;
    m.bytesInLtEntry = m.bytesInFtEntry = imageBlockEntryBytes;
    m.fixedSpaceBase = lay.fixed[0].firstData;
    for (const BlockSpace &f : lay.fixed) {
        m.bytesInFixedSpace += f.usedDataSlots() * 4;
        m.bytesInFt += q32(f.blocks.size()) * imageBlockEntryBytes;
    }
    m.ftBase = lay.fixed[0].bottom;
    m.oldSpaceBase = lay.old[0].firstSlot;
    for (const OldSegment &s : lay.old) {
        m.bytesInOldSpace += s.firstFreeSlot - s.firstSlot;
        m.bytesInOt += q32(s.ot.size()) * imageOtEntryBytes;
    }
    m.otBase = lay.old[0].otBase;
    m.bytesInOtEntry = imageOtEntryBytes;
    m.numSandbars = q32(lay.old.size() - 1);
    m.firstThreadedOtEntry = lay.firstThreadedOtEntry;
    m.numThreadedOtEntries = lay.numThreadedOtEntries;
    m.firstThreadedData = lay.firstThreadedData;
    m.numThreadedData = lay.numThreadedData;
    m.numThreadedDataSlots = lay.numThreadedDataSlots;
    m.edenSize = opt.edenSize;
    m.survivorSpaceSize = opt.survivorSpaceSize;
    m.largeSpaceSize = opt.largeSpaceSize;
    m.fixedSpaceSize = opt.fixedSpaceSize;
    m.stackSpaceSize = opt.stackSpaceSize;
    m.nMethodZoneSize = opt.nMethodZoneSize;
    m.headroomSize = opt.headroomSize;
    m.scavengeThresholdSize = opt.scavengeThresholdSize;
    m.tenureThresholdSize = opt.tenureThresholdSize;
    m.largeSpaceThresholdSize = opt.largeSpaceThresholdSize;
    m.permSpaceBase = lay.permHeaderBase;
    m.bytesInPermSpace = lay.permUsed;
    m.permOtBase = lay.permOtBase;
    m.bytesInPermOt = q32(lay.permOt.size()) * imageOtEntryBytes;
    m.defaultMappedPsBase = imageDefaultMappedPsBase;
    m.psFirstThreadedData = lay.permFreeHead;
    // New space may grow up to whichever of large and perm space begins lower. Perm space limits
    // old space only when it lies above it; otherwise the ceiling is the top of the 32-bit range.
    m.newSpaceCeiling = std::min(m.largeSpaceBase, m.permSpaceBase);
    m.oldSpaceCeiling = m.oldSpaceBase < m.permSpaceBase ? m.permSpaceBase : 0xFFFFFFFF;
    m.platformFlags = q8((opt.bigEndian ? 0 : platformFlagLittleEndian) |
                         (opt.ieeeInfNaN ? platformFlagIEEEInfNaN : 0));
    m.startupFlags = opt.showHerald ? 0 : startupFlagNoHerald;
    (void)registry;
}

// Takes its numbers from img.layout and img.lastHash, so fillLayout and the hash assignment in
// writeImage must come first. Only the words pass through putWord and its swap; single bytes and
// the four-byte signatures are stored as given.
void buildHeader(WrittenImage &img, const ImageOptions &opt, q32 registryOop) {
    const memLayoutS &m = img.layout;
    auto &h = img.header;
    h.fill(0);
    bool swap = opt.bigEndian;
    putText(h, hdrVmIdString, hdrVmIdStringBytes, vmIdText);
    std::memcpy(h.data() + hdrFileId, imageWriterFileId, 4);
    h[hdrKernelLevel] = imageKernelLevel;
    h[hdrImageType] = opt.imageType;
    h[hdrImageSubType] = opt.subType;
    h[hdrLoadPolicy] = opt.loadPolicy;
    h[hdrImageFileFormat] = m.imageFileFormat;
    h[hdrPlatformFlags] = m.platformFlags;
    h[hdrStartupFlags] = m.startupFlags;
    const q8 viSig[4] = {1, 0, 0, 0};
    std::memcpy(h.data() + hdrViSig, viSig, 4);
    std::memcpy(h.data() + hdrVmThumb, writerVmThumb, 4);
    const std::pair<q32, q32> words[] = {
        {hdrScavengeThresholdSize, m.scavengeThresholdSize},
        {hdrTenureThresholdSize, m.tenureThresholdSize},
        {hdrLargeSpaceThresholdSize, m.largeSpaceThresholdSize},
        {hdrHeapBase, m.heapBase}, {hdrNewSpaceBase, m.newSpaceBase},
        {hdrBytesInNewSpace, m.bytesInNewSpace}, {hdrLargeSpaceBase, m.largeSpaceBase},
        {hdrBytesInLargeSpace, m.bytesInLargeSpace}, {hdrLtBase, m.ltBase},
        {hdrBytesInLt, m.bytesInLt}, {hdrOldSpaceBase, m.oldSpaceBase},
        {hdrBytesInOldSpace, m.bytesInOldSpace}, {hdrOtBase, m.otBase},
        {hdrBytesInOt, m.bytesInOt}, {hdrNumSandbars, m.numSandbars},
        {hdrSysOopRegistryOop, registryOop}, {hdrPrevFirstFreeSlotX, opt.prevFirstFreeSlot},
        {hdrFirstThreadedOtEntry, m.firstThreadedOtEntry},
        {hdrNumThreadedOtEntries, m.numThreadedOtEntries},
        {hdrFirstThreadedData, m.firstThreadedData}, {hdrNumThreadedData, m.numThreadedData},
        {hdrNumThreadedDataSlots, m.numThreadedDataSlots}, {hdrLastHash, img.lastHash},
        {hdrEdenSize, m.edenSize}, {hdrSurvivorSpaceSize, m.survivorSpaceSize},
        {hdrLargeSpaceSize, m.largeSpaceSize}, {hdrStackSpaceSize, m.stackSpaceSize},
        {hdrNMethodZoneSize, m.nMethodZoneSize}, {hdrHeadroomSize, m.headroomSize},
        {hdrPermSpaceBase, m.permSpaceBase}, {hdrBytesInPermSpace, m.bytesInPermSpace},
        {hdrPermOtBase, m.permOtBase}, {hdrBytesInPermOt, m.bytesInPermOt},
        {hdrDefaultMappedPsBase, m.defaultMappedPsBase},
        {hdrPsFirstThreadedData, m.psFirstThreadedData},
        {hdrFixedSpaceBase, m.fixedSpaceBase}, {hdrBytesInFixedSpace, m.bytesInFixedSpace},
        {hdrFtBase, m.ftBase}, {hdrBytesInFt, m.bytesInFt},
        {hdrFixedSpaceSize, m.fixedSpaceSize},
    };
    for (auto [offset, w] : words) putWord(h, offset, w, swap);
    putText(h, hdrViHeraldString, hdrViHeraldStringBytes, opt.herald);
    h[hdrFullStop] = imageHeaderFullStop;
    putText(h, hdrNotice, hdrNoticeBytes, noticeText);
    // This must stay the last step: changing a header byte afterwards would leave the stored
    // checksum out of date.
    imageStoreChecksum(h.data());
}

// The body as one gzip member: zlib's gzip wrapper writes the plain
// 10-byte header (no optional fields), the raw deflate data and the trailer.
bool gzipBody(const std::vector<q8> &in, std::vector<q8> &out) {
    z_stream zs{};
    if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    // The buffer is sized for the worst case in advance, so that a single deflate call with
    // Z_FINISH can take the whole input. Any result but Z_STREAM_END counts as failure.
    out.resize(deflateBound(&zs, uLong(in.size())) + 32);
    zs.next_in = const_cast<Bytef *>(in.data());
    zs.avail_in = uInt(in.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return rc == Z_STREAM_END;
}

bool writeFile(const std::string &path, const std::array<q8, imageHeaderBytes> &header,
               const std::vector<q8> &body) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(header.data(), 1, header.size(), f) == header.size() &&
              (body.empty() || std::fwrite(body.data(), 1, body.size(), f) == body.size());
    // fclose stands first in the condition so that the file is closed even after a failed write.
    // Its result matters too, since buffered data may fail to be written only at this point.
    return std::fclose(f) == 0 && ok;
}

q32 expectedBodyBytes(const memLayoutS &m) {
    return m.bytesInPermSpace + m.bytesInPermOt + m.bytesInNewSpace + m.bytesInLargeSpace +
           m.bytesInLt + m.bytesInFixedSpace + m.bytesInFt + m.bytesInOldSpace +
           (m.numSandbars ? imageSegMapEntryBytes * (m.numSandbars + 1) : 0) + m.bytesInOt;
}

} // namespace

ObjId WrittenImage::find(const std::string &name) const { return graph.findNamed(name); }

ObjId WrittenImage::registrySlot(int index) const {
    Value v = graph.obj(registry).slots[size_t(index)];
    return isRef(v) ? refId(v) : noObj;
}

void makeBytesOfNothing(Obj &o, size_t bytes) {
    o.body = Body::Bytes;
    o.slots.clear();
    o.rawMask.clear();
    o.bytes.assign(bytes, 0);
    for (size_t i = 0; i + 4 <= bytes; i += 4) {
        // The words count down by 4 from 0x7FFFFFF0: 28 bytes give seven words, the last
        // 0x7FFFFFD8. A tail of one to three bytes stays zero.
        q32 w = 0x7FFFFFF0u - q32(i);
        std::memcpy(&o.bytes[i], &w, 4);
    }
}

// Lays out the graph, emits the body, derives the header from the same layout and only then opens
// the file, so a refused layout or a size mismatch leaves the path untouched.
bool writeImage(const std::string &path, const ImageOptions &options, WrittenImage &image) {
    Layout lay;
    std::string why;
    if (!layOut(options, image, lay, why)) {
        std::fprintf(stderr, "imagewriter: %s\n", why.c_str());
        return false;
    }
    image.oops = lay.oops;
    image.dataPtrs = lay.dataPtrs;
    image.lastHash = options.lastHash.value_or(image.graph.lastHash());
    image.prevFirstFreeSlot = options.prevFirstFreeSlot;
    Writer w(options, image, lay);
    w.writeBody();
    fillLayout(image.layout, lay, options, image.oopOf(image.registry));
    if (w.body.size() != expectedBodyBytes(image.layout)) {
        std::fprintf(stderr, "imagewriter: body of %zu bytes, header says %u\n", w.body.size(),
                     expectedBodyBytes(image.layout));
        return false;
    }
    buildHeader(image, options, image.oopOf(image.registry));
    // The move leaves w.body unusable, so it follows the size check. plainBody holds the
    // uncompressed bytes even when the file gets the packed ones.
    image.plainBody = std::move(w.body);
    if (!options.gzip) return writeFile(path, image.header, image.plainBody);
    std::vector<q8> packed;
    return gzipBody(image.plainBody, packed) && writeFile(path, image.header, packed);
}

bool writeTestImage(const std::string &path, const ImageOptions &options, WrittenImage *out) {
    WrittenImage local;
    WrittenImage &image = out ? *out : local;
    image = WrittenImage{};
    buildKernel(options, image);
    return writeImage(path, options, image);
}

} // namespace imagewriter
