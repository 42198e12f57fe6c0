// The test-image writer's output read back with a few lines of byte
// arithmetic of our own, independent of the engine's loader: the header and
// its checksum, the section lengths, the gzip body, the two byte orders, and
// every object's entry and body at the place its saved address names.
#include "imagewriter/iwCompare.h"
#include "mman/mmImageFormat.h"
#include "plat/lnxArena.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <zlib.h>

using namespace imagewriter;

namespace {

std::string tempPath(const std::string &name) {
    return testing::TempDir() + "iw_" + name + ".im";
}

std::vector<q8> readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<q8>(std::istreambuf_iterator<char>(f), {});
}

// Raw inflate of the member that starts at byte 512, past its fixed header.
std::vector<q8> inflateBody(const std::vector<q8> &file) {
    std::vector<q8> out(64u << 20);
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
    zs.next_in = const_cast<Bytef *>(file.data() + 522);
    zs.avail_in = uInt(file.size() - 522);
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return out;
}

// A reader of the written file: header words, sections, and lookups of
// saved addresses in them.
struct ReadBack {
    std::vector<q8> file, body;
    bool swap = false;

    explicit ReadBack(const std::string &path) {
        file = readFile(path);
        if (file.size() < 512) return;   // callers check the size
        swap = (file[44] & 1) == 0;
        if (file[43] == 1) body = inflateBody(file);
        else body.assign(file.begin() + 512, file.end());
    }
    q32 rd(const std::vector<q8> &v, size_t off) const {
        q32 w;
        std::memcpy(&w, v.data() + off, 4);
        return swap ? imageSwap32(w) : w;
    }
    q32 hw(q32 off) const { return rd(file, off); }

    // Section starts in the body, in file order.
    std::vector<q32> starts() const {
        q32 lens[10] = {hw(188), hw(196), hw(84), hw(92), hw(100), hw(212), hw(220), hw(108),
                        hw(120) ? 16 * (hw(120) + 1) : 0, hw(116)};
        std::vector<q32> s(11, 0);
        for (int i = 0; i < 10; i++) s[size_t(i + 1)] = s[size_t(i)] + lens[i];
        return s;
    }
    struct Seg { q32 data, dataBytes, ot, otBytes; };
    std::vector<Seg> oldSegments() const {
        std::vector<Seg> segs;
        if (hw(120) == 0) return {{hw(104), hw(108), hw(112), hw(116)}};
        q32 map = starts()[8];
        for (q32 i = 0; i <= hw(120); i++)
            segs.push_back({rd(body, map + 16 * i), rd(body, map + 16 * i + 4),
                            rd(body, map + 16 * i + 8), rd(body, map + 16 * i + 12)});
        return segs;
    }
    // Body offset of the saved address `a` within a section that starts at
    // saved address `base`, or -1.
    static long in(q32 a, q32 base, q32 len, q32 sectionStart) {
        return a >= base && a < base + len ? long(sectionStart + (a - base)) : -1;
    }
    long entryOffset(q32 oop) const {
        auto s = starts();
        if (long o = in(oop, hw(80), hw(84), s[2]); o >= 0) return o;
        if (long o = in(oop, hw(192), hw(196), s[1]); o >= 0) return o;
        q32 at = s[9];
        for (const Seg &g : oldSegments()) {
            if (long o = in(oop, g.ot, g.otBytes, at); o >= 0) return o;
            at += g.otBytes;
        }
        return -1;
    }
    long dataOffset(q32 a) const {
        auto s = starts();
        if (long o = in(a, hw(80), hw(84), s[2]); o >= 0) return o;
        if (long o = in(a, hw(184), hw(188), s[0]); o >= 0) return o;
        if (long o = in(a, hw(88), hw(92), s[3]); o >= 0) return o;
        q32 at = s[7];
        for (const Seg &g : oldSegments()) {
            if (long o = in(a, g.data, g.dataBytes, at); o >= 0) return o;
            at += g.dataBytes;
        }
        return -1;
    }
};

q32 checksumOf(const std::vector<q8> &h) {
    q32 sum = 0;
    for (int i = 0; i < 508; i += 2) sum += h[size_t(i)] + h[size_t(i + 1)] * 65536u;
    return sum;
}

// Bytes of a non-pointer body as the saving engine holds them.
std::vector<q8> savedBytes(const Obj &o, bool bigEndian) {
    std::vector<q8> b = o.bytes;
    size_t unit = o.body == Body::Float ? 4 : o.body == Body::Double ? 8 : o.body == Body::TwoByte ? 2 : 1;
    if (bigEndian)
        for (size_t i = 0; i + unit <= b.size(); i += unit)
            std::reverse(b.begin() + long(i), b.begin() + long(i + unit));
    return b;
}

// Checks one object's entry and body in the file against the graph.
void checkObject(const ReadBack &r, const WrittenImage &img, ObjId id, bool fixedReadable) {
    const Obj &o = img.graph.obj(id);
    SCOPED_TRACE(o.name.empty() ? "object " + std::to_string(id) : o.name);
    long e = r.entryOffset(img.oopOf(id));
    ASSERT_GE(e, 0);
    q32 ptr = r.rd(r.body, size_t(e)), cls = r.rd(r.body, size_t(e) + 4),
        misc = r.rd(r.body, size_t(e) + 8);
    EXPECT_EQ(ptr, img.dataPtrs[size_t(id)]);
    EXPECT_EQ(cls, o.classTag ? o.classTag : img.oopOf(o.cls));
    EXPECT_EQ(misc >> 31, o.hasPtrs() ? 1u : 0u);
    EXPECT_EQ(misc & 0x3FFF, o.hash);
    q32 sizeField = (misc >> 16) & 0x7FF;
    if (o.space == Space::New && o.bodyIn == BodyIn::Own) {
        EXPECT_EQ(ptr, img.oopOf(id) + 12 + (sizeField == 2016 ? 4 : 0));
    }
    if (o.bodyIn == BodyIn::Fixed) {
        EXPECT_EQ(sizeField, 2018u);
        if (!fixedReadable) return;
    }
    if (o.byteSize() == 0 && o.space != Space::New) {
        EXPECT_EQ(ptr, 0u);
        return;
    }
    long d;
    if (o.bodyIn == BodyIn::Fixed) {
        auto s = r.starts();
        d = long(s[5] + (ptr - r.hw(208)));
    } else {
        d = r.dataOffset(ptr);
    }
    ASSERT_GE(d, 0);
    q32 bytes = sizeField >= 2016 ? r.rd(r.body, size_t(d) - 4) : sizeField;
    EXPECT_EQ(bytes, o.byteSize());
    if (o.body == Body::Pointers || o.body == Body::RawWords) {
        for (size_t i = 0; i < o.slots.size(); i++) {
            q32 want = o.body == Body::RawWords && o.rawMask[i] ? o.slots[i] : img.savedWord(o.slots[i]);
            ASSERT_EQ(r.rd(r.body, size_t(d) + 4 * i), want) << "slot " << i;
        }
    } else {
        std::vector<q8> want = savedBytes(o, r.swap);
        EXPECT_EQ(0, std::memcmp(r.body.data() + d, want.data(), want.size()));
    }
}

struct Variant { const char *name; void (*set)(ImageOptions &); };
const Variant variants[] = {
    {"plain", [](ImageOptions &) {}},
    {"bigEndian", [](ImageOptions &o) { o.bigEndian = true; }},
    {"gzip", [](ImageOptions &o) { o.gzip = true; }},
    {"sandbars", [](ImageOptions &o) { o.oldSegments = 3; }},
    {"perm", [](ImageOptions &o) { o.permSpace = true; o.permFreeData = true; }},
    {"newSpace", [](ImageOptions &o) { o.newSpace = o.pastSpaceUpper = true; }},
    {"largeFixed", [](ImageOptions &o) { o.largeSpace = o.fixedSpace = true; }},
    {"smallRegistry", [](ImageOptions &o) {
        o.registrySlots = 38;
        o.prevFirstFreeSlot = 30;
        o.lastHash = 0;
        o.subType = 2;
    }},
    {"permAbsorbed", [](ImageOptions &o) {
        o.permAbsorbed = o.permFreeData = o.freeData = o.largeSpace = o.fixedSpace = true;
        o.loadPolicy = promotingLoad;
    }},
    {"freeSubtype1", [](ImageOptions &o) { o.freeData = o.freeOtEntries = true; o.subType = 1; }},
    {"everythingBigEndian", [](ImageOptions &o) {
        o.bigEndian = o.gzip = o.permSpace = o.newSpace = o.largeSpace = o.fixedSpace = true;
        o.oldSegments = 2;
        o.fixedSegments = 2;
        o.freeData = o.freeOtEntries = o.freeMarkedOtEntry = o.permFreeData = true;
        o.errorCodeTable = true;
        o.snapshotContext = o.hybridTaggedContext = true;
    }},
};

} // namespace

TEST(ImageWriterReadBack, EveryObjectLiesWhereItsAddressSays) {
    for (const Variant &v : variants) {
        SCOPED_TRACE(v.name);
        ImageOptions opt;
        v.set(opt);
        WrittenImage img;
        std::string path = tempPath(v.name);
        ASSERT_TRUE(writeTestImage(path, opt, &img));
        ReadBack r(path);
        ASSERT_EQ(r.body.size(), r.starts()[10]);
        EXPECT_EQ(r.body, img.plainBody);
        bool fixedReadable = opt.fixedSegments == 1 && !opt.freeData;
        for (size_t id = 0; id < img.graph.size(); id++)
            checkObject(r, img, ObjId(id), fixedReadable);
        EXPECT_EQ(r.hw(124), img.oopOf(img.registry));
        EXPECT_EQ(r.hw(128), opt.prevFirstFreeSlot);
        EXPECT_EQ(r.hw(156), opt.lastHash.value_or(img.graph.lastHash()));
        EXPECT_EQ(img.graph.obj(img.registry).slots.size(), size_t(opt.registrySlots));
    }
}

TEST(ImageWriterHeader, FieldsAndChecksum) {
    ImageOptions opt;
    opt.herald = "Herald of the test";
    opt.showHerald = false;
    opt.loadPolicy = demotingLoad;
    opt.subType = 2;
    WrittenImage img;
    std::string path = tempPath("header");
    ASSERT_TRUE(writeTestImage(path, opt, &img));
    std::vector<q8> f = readFile(path);
    ASSERT_GE(f.size(), 512u);
    EXPECT_EQ(f[40], 9);
    EXPECT_EQ(f[41], 2);
    EXPECT_EQ(f[42], 2);
    EXPECT_EQ(f[43], 0);
    EXPECT_EQ(f[44], 1);   // little-endian
    EXPECT_EQ(f[45], 1);   // no herald
    EXPECT_EQ(f[411], 0x2E);
    EXPECT_STREQ(reinterpret_cast<const char *>(&f[310]), "Herald of the test");
    EXPECT_EQ(f[457], 0);  // the notice ends in a NUL
    q32 sum = checksumOf(f);
    EXPECT_EQ(f[508] | f[509] << 8 | f[510] << 16 | q32(f[511]) << 24, sum);
    ReadBack r(path);
    EXPECT_EQ(r.hw(128), 40u);
    EXPECT_EQ(r.hw(200), 0xF6D10000u);
    EXPECT_EQ(r.hw(156), img.lastHash);
    EXPECT_NE(img.lastHash, 0u);
    for (q32 off : {160u, 164u, 168u, 172u, 176u, 180u, 224u}) EXPECT_EQ(r.hw(off), 10000u);
}

// A loader whose heap block starts where the saving engine's did places
// every space at its saved address: check the header against the loader's
// sizing and placement rules.
TEST(ImageWriterHeader, SpacesLieWhereTheLoaderPlacesThem) {
    for (bool perm : {false, true}) {
        ImageOptions opt;
        opt.permSpace = perm;
        opt.newSpace = opt.largeSpace = opt.fixedSpace = true;
        std::string path = tempPath("placement");
        ASSERT_TRUE(writeTestImage(path, opt, nullptr));
        ReadBack r(path);
        auto ceil4 = [](q32 b) { return (b + 3) / 4; };
        q32 eden = defaultEdenBytes / 4;
        q32 surv = std::max({ceil4(r.hw(84)), 1250u, defaultSurvivorSpaceBytes / 4});
        q32 large = std::max(ceil4(r.hw(92) + r.hw(100)) + 5000, 204800u / 4);
        q32 fixed = std::max(ceil4(r.hw(212) + r.hw(220)), 204800u / 4);
        q32 permSlots = ceil4(r.hw(188) + r.hw(196));
        q32 b = opt.heapBlockStart;
        q32 surv1 = b, surv2 = surv1 + surv * 4 + 4, edenAt = surv2 + surv * 4 + 4;
        q32 permAt = edenAt + eden * 4 + 4 + 36, largeAt = permAt + permSlots * 4;
        q32 fixedAt = largeAt + large * 4 + 36, oldAt = fixedAt + fixed * 4;
        EXPECT_EQ(r.hw(76), surv1);
        EXPECT_EQ(r.hw(80), surv1);
        EXPECT_EQ(r.hw(184), permAt);
        EXPECT_EQ(r.hw(192), permAt + r.hw(188));
        EXPECT_EQ(r.hw(88), largeAt);
        EXPECT_EQ(r.hw(96), largeAt + large * 4 - r.hw(100));
        EXPECT_EQ(r.hw(208), fixedAt);
        EXPECT_EQ(r.hw(216), fixedAt + fixed * 4 - r.hw(220));
        EXPECT_EQ(r.hw(104), oldAt + 36);
        EXPECT_EQ(r.hw(112), oldAt + 36 + r.hw(108));
        EXPECT_EQ(r.hw(120), 0u);
    }
}

TEST(ImageWriterByteOrder, BigEndianMirrorsLittleEndian) {
    ImageOptions le;
    le.newSpace = le.largeSpace = le.fixedSpace = le.permSpace = true;
    ImageOptions be = le;
    be.bigEndian = true;
    WrittenImage a, b;
    ASSERT_TRUE(writeTestImage(tempPath("le"), le, &a));
    ASSERT_TRUE(writeTestImage(tempPath("be"), be, &b));
    std::vector<bool> reversed(512, false);
    for (const int *list : {headerOffsets, headerOffsets32})
        for (int i = 0; list[i] >= 0; i++)
            for (int k = 0; k < 4; k++) reversed[size_t(list[i] + k)] = true;
    for (int off = 0; off < 508; off++) {
        if (off == 44) continue;
        if (reversed[size_t(off)]) {
            int base = off & ~3;
            EXPECT_EQ(a.header[size_t(off)], b.header[size_t(base + 3 - (off - base))]) << off;
        } else {
            EXPECT_EQ(a.header[size_t(off)], b.header[size_t(off)]) << off;
        }
    }
    EXPECT_EQ(a.header[44] & ~1, b.header[44]);
    // Same layout, same body length; a byte string's bytes are the same in
    // both files, a Double's are reversed.
    ASSERT_EQ(a.plainBody.size(), b.plainBody.size());
    EXPECT_EQ(a.oops, b.oops);
    ReadBack ra(tempPath("le")), rb(tempPath("be"));
    ObjId s = a.find("aByteString"), d = a.find("aDouble");
    long sa = ra.dataOffset(a.dataPtrs[size_t(s)]), sb = rb.dataOffset(b.dataPtrs[size_t(s)]);
    EXPECT_EQ(0, std::memcmp(&ra.body[size_t(sa)], &rb.body[size_t(sb)], 11));
    long da = ra.dataOffset(a.dataPtrs[size_t(d)]), db = rb.dataOffset(b.dataPtrs[size_t(d)]);
    for (int i = 0; i < 8; i++) EXPECT_EQ(ra.body[size_t(da + i)], rb.body[size_t(db + 7 - i)]);
}

TEST(ImageWriterGzip, BodyInflatesToThePlainBody) {
    ImageOptions plain;
    plain.permSpace = plain.largeSpace = true;
    ImageOptions packed = plain;
    packed.gzip = true;
    ASSERT_TRUE(writeTestImage(tempPath("plainbody"), plain, nullptr));
    ASSERT_TRUE(writeTestImage(tempPath("gzbody"), packed, nullptr));
    std::vector<q8> p = readFile(tempPath("plainbody")), z = readFile(tempPath("gzbody"));
    EXPECT_EQ(z[43], 1);
    EXPECT_EQ(z[512], 0x1F);
    EXPECT_EQ(z[513], 0x8B);
    EXPECT_EQ(z[514], 0x08);
    EXPECT_EQ(z[515], 0);  // no optional header fields
    EXPECT_EQ(inflateBody(z), std::vector<q8>(p.begin() + 512, p.end()));
    EXPECT_LT(z.size(), p.size());
}

// The free structures: the entry chain, the snapshot node with the list
// heads (subtype 2 and later) or the flat chain (subtype 1), the perm chain.
TEST(ImageWriterFreeStructures, ChainsAndSnapshotNode) {
    for (q8 subType : {q8(1), q8(2), q8(4)}) {
        SCOPED_TRACE(int(subType));
        ImageOptions opt;
        opt.subType = subType;
        opt.freeData = opt.freeOtEntries = opt.freeMarkedOtEntry = true;
        opt.permSpace = opt.permFreeData = true;
        WrittenImage img;
        std::string path = tempPath("free");
        ASSERT_TRUE(writeTestImage(path, opt, &img));
        ReadBack r(path);
        // Free entries: class 0, flags clear, linked from the header's head.
        q32 n = 0;
        for (q32 e = r.hw(132); e != 0; n++) {
            long off = r.entryOffset(e);
            ASSERT_GE(off, 0);
            EXPECT_EQ(r.rd(r.body, size_t(off) + 4), 0u);
            EXPECT_EQ(r.rd(r.body, size_t(off) + 8), 0u);
            e = r.rd(r.body, size_t(off));
            ASSERT_LT(n, 100u);
        }
        EXPECT_EQ(n, r.hw(136));
        EXPECT_EQ(n, 5u);
        long marked = r.entryOffset(img.freeMarkedOtEntry);
        ASSERT_GE(marked, 0);
        EXPECT_EQ(r.rd(r.body, size_t(marked) + 4), 0u);
        EXPECT_NE(r.rd(r.body, size_t(marked) + 8) & 0x20000000, 0u);
        // Free data: count the blocks and slots the header claims.
        q32 blocks = 0, slots = 0;
        q32 head = r.hw(140);
        if (subType == 1) {
            for (q32 b = head; b >= 2; blocks++) {
                long off = r.dataOffset(b);
                ASSERT_GE(off, 0);
                q32 link = r.rd(r.body, size_t(off));
                slots += (link & 1) ? 1 : r.rd(r.body, size_t(off) + 4);
                b = link & ~1u;
                ASSERT_LT(blocks, 100u);
            }
        } else {
            long node = r.dataOffset(head);
            ASSERT_GE(node, 0);
            EXPECT_GE((r.rd(r.body, size_t(node)) >> 2), 70u);
            EXPECT_EQ(r.rd(r.body, size_t(node) + 20), head);  // heads[0]: the root
            for (q32 list = 1; list <= 64; list++) {
                for (q32 b = r.rd(r.body, size_t(node) + 20 + 4 * list); b != 0; blocks++) {
                    slots += list;
                    b = r.rd(r.body, size_t(r.dataOffset(b)));
                }
            }
            // The tree: root, its smaller and larger children, chains.
            std::vector<q32> todo = {head};
            while (!todo.empty()) {
                q32 t = todo.back();
                todo.pop_back();
                size_t off = size_t(r.dataOffset(t));
                for (q32 c = t; c != 0; c = r.rd(r.body, size_t(r.dataOffset(c)) + 4)) {
                    blocks++;
                    slots += r.rd(r.body, size_t(r.dataOffset(c))) >> 2;
                }
                for (q32 child : {r.rd(r.body, off + 8), r.rd(r.body, off + 12)}) {
                    if (child == 0) continue;
                    EXPECT_EQ(r.rd(r.body, size_t(r.dataOffset(child)) + 16), t);
                    todo.push_back(child);
                }
            }
        }
        EXPECT_EQ(blocks, r.hw(148));
        EXPECT_EQ(slots, r.hw(152));
        EXPECT_EQ(blocks, 9u);
        // Perm free data: a flat chain from the header's head.
        q32 pb = r.hw(204), pblocks = 0;
        for (; pb >= 2; pblocks++) {
            long off = r.dataOffset(pb);
            ASSERT_GE(off, 0);
            pb = r.rd(r.body, size_t(off)) & ~1u;
        }
        EXPECT_EQ(pblocks, 2u);
    }
}

// Remembered tables: every old or perm object that refers to new space is
// on the remembered table with its flag; every perm object that refers to
// old space (or has a large-space body) on the old remembered table.
TEST(ImageWriterRememberedTables, ListExactlyTheObjectsThatNeedIt) {
    ImageOptions opt;
    opt.permSpace = opt.newSpace = opt.largeSpace = true;
    WrittenImage img;
    ASSERT_TRUE(writeTestImage(tempPath("rt"), opt, &img));
    const Graph &g = img.graph;
    const Obj &rt = g.obj(img.registrySlot(31));
    const Obj &oldRt = g.obj(img.registrySlot(35));
    std::set<ObjId> inRt, inOldRt;
    for (size_t i = 0; i < rt.slots.size(); i++)
        if (!rt.rawMask[i]) inRt.insert(refId(rt.slots[i]));
    ASSERT_EQ(oldRt.slots.size(), 1003u);
    for (q32 i = 0; i < oldRt.slots[0]; i++) inOldRt.insert(refId(oldRt.slots[3 + i]));
    EXPECT_EQ(refId(oldRt.slots[1]), img.registrySlot(35));  // a ring of one
    EXPECT_FALSE(inRt.empty());
    EXPECT_TRUE(inOldRt.count(img.registry));
    EXPECT_TRUE(inOldRt.count(img.find("aPermLargeSpaceByteArray")));
    EXPECT_TRUE(inRt.count(img.find("aPermArray")));
    EXPECT_TRUE(inRt.count(img.find("samples")));
    for (size_t i = 0; i < g.size(); i++) {
        const Obj &o = g.obj(ObjId(i));
        EXPECT_EQ(inRt.count(ObjId(i)) != 0, (o.extraMisc & inRtBit) != 0) << o.name;
        EXPECT_EQ(inOldRt.count(ObjId(i)) != 0, (o.extraMisc & inOldRtBit) != 0) << o.name;
        EXPECT_EQ(o.space == Space::Perm, (o.extraMisc & isMarkedBit) != 0) << o.name;
    }
}

// The system the kernel builds: formats of the registry's classes, class
// and metaclass links, the scheduler and the active process's context.
TEST(ImageWriterKernel, RegistryClassesAndActiveProcess) {
    WrittenImage img;
    buildKernel(ImageOptions{}, img);
    const Graph &g = img.graph;
    auto format = [&](ObjId cls) { return g.obj(cls).slots[clsFormat] >> 2; };
    const std::pair<int, q32> formats[] = {
        {4, fmt::varPointers(6)}, {5, fmt::varPointers(6)}, {12, fmt::varPointers(0)},
        {13, fmt::fixed(3)}, {19, fmt::bytes}, {24, fmt::bytes}, {34, fmt::weakPointers(0)},
        {7, 0}, {8, 0}};
    for (auto [slot, f] : formats) EXPECT_EQ(format(img.registrySlot(slot)), f) << slot;
    ObjId metaclass = g.classNamed("Metaclass");
    for (auto &[name, cls] : g.classes()) {
        ObjId meta = g.obj(cls).cls;
        EXPECT_EQ(g.obj(meta).cls, metaclass) << name;
        EXPECT_EQ(refId(g.obj(meta).slots[metaThisClass]), cls) << name;
    }
    for (size_t i = 0; i < 40; i++) EXPECT_NE(g.obj(img.registry).slots[i], 0u) << i;
    ObjId sched = img.registrySlot(3);
    ObjId active = refId(g.obj(sched).slots[1]);
    ObjId ctx = refId(g.obj(active).slots[1]);
    EXPECT_EQ(g.obj(ctx).cls, img.registrySlot(4));
    EXPECT_EQ(g.obj(ctx).slots[1], smallInt(1));
    ObjId method = refId(g.obj(ctx).slots[0]);
    EXPECT_EQ(format(g.obj(method).cls) & fmt::indexable, fmt::indexable);
    const Obj &bytes = g.obj(refId(g.obj(method).slots[cmBytes]));
    EXPECT_EQ(bytes.bytes[0], 0x11);  // frame, no arguments, one temporary
    ObjId lists = refId(g.obj(sched).slots[0]);
    EXPECT_EQ(g.obj(lists).slots.size(), 8u);
    // Globals: a binding per class, its key the name's symbol.
    const Obj &b = g.obj(g.globals().at("Array"));
    EXPECT_EQ(b.slots[0], ref(g.symbols().at("Array")));
    EXPECT_EQ(b.slots[1], ref(g.classNamed("Array")));
    EXPECT_EQ(g.globals().size(), g.classes().size());
    // Method dictionaries are sorted by selector hash, after the selectors
    // in the order they were added.
    const Obj &md = g.obj(refId(g.obj(g.classNamed("UndefinedObject")).slots[clsMethodDict]));
    ASSERT_GE(md.slots.size(), mdNamedSlots + 4u);
    std::vector<Value> added;
    for (const char *s : {"quit", "startUp"}) added.push_back(ref(g.symbols().at(s)));
    EXPECT_EQ(g.obj(refId(md.slots[mdOrder])).slots, added);
    for (size_t i = mdNamedSlots + 2; i < md.slots.size(); i += 2)
        EXPECT_LE(g.obj(refId(md.slots[i - 2])).hash, g.obj(refId(md.slots[i])).hash);
}

// Methods added in one sort make the dictionary one addMethod after the
// other makes: a selector defined again, in the batch or before it, takes
// the place of its last definition.
TEST(ImageWriterGraph, MethodsAddedTogetherAsOneAfterTheOther) {
    WrittenImage img;
    buildKernel(ImageOptions{}, img);
    Graph &g = img.graph;
    ObjId one = g.defineClass("OneByOne", "Object", fmt::fixed(0));
    ObjId batch = g.defineClass("Together", "Object", fmt::fixed(0));
    std::vector<ObjId> m;
    for (int i = 0; i < 5; i++) m.push_back(g.newArray({}));
    const Graph::Methods methods = {{"b", m[1]}, {"c", m[2]}, {"a", m[3]}, {"b", m[4]}};
    g.addMethod(one, "a", m[0]);
    g.addMethod(batch, "a", m[0]);
    for (const auto &[selector, method] : methods) g.addMethod(one, selector, method);
    g.addMethods(batch, methods);
    const Obj &expected = g.obj(refId(g.obj(one).slots[clsMethodDict]));
    const Obj &made = g.obj(refId(g.obj(batch).slots[clsMethodDict]));
    EXPECT_EQ(made.slots.size(), mdNamedSlots + 6u);
    EXPECT_EQ(std::vector<Value>(made.slots.begin() + mdNamedSlots, made.slots.end()),
              std::vector<Value>(expected.slots.begin() + mdNamedSlots, expected.slots.end()));
    EXPECT_EQ(g.obj(refId(made.slots[mdOrder])).slots, g.obj(refId(expected.slots[mdOrder])).slots);
}

// A loader of our own for the one case that needs no relocation: one old
// segment, the engine's byte order, the heap block where the image says.
// Every section is copied to its saved address; the written graph must then
// be found as it was written.
namespace {

struct MappedImage {
    q32 base = 0;
    ulonglong bytes = 0;
    ~MappedImage() {
        if (base) arenaUnmap(base, bytes);
    }
};

bool copySections(const ReadBack &r) {
    auto s = r.starts();
    const std::pair<q32, int> places[] = {{r.hw(184), 0}, {r.hw(192), 1}, {r.hw(80), 2},
                                          {r.hw(88), 3},  {r.hw(96), 4},  {r.hw(208), 5},
                                          {r.hw(216), 6}, {r.hw(104), 7}, {r.hw(112), 9}};
    for (auto [addr, k] : places) {
        q32 len = s[size_t(k + 1)] - s[size_t(k)];
        if (len) std::memcpy(hostPtr(addr), r.body.data() + s[size_t(k)], len);
    }
    return true;
}

// Writes the image with its heap block in arena memory of our own.
bool writeMapped(ImageOptions opt, const std::string &path, WrittenImage &img, MappedImage &m) {
    if (!writeTestImage(path, opt, &img)) return false;
    ReadBack probe(path);
    m.bytes = arenaRoundUp(ulonglong(probe.hw(112) + probe.hw(116) - opt.heapBlockStart) + 65536);
    m.base = arenaMap(m.bytes, arenaRW);
    if (m.base == 0) return false;
    opt.heapBlockStart = m.base;
    if (!writeTestImage(path, opt, &img)) return false;
    return copySections(ReadBack(path));
}

} // namespace

TEST(ImageWriterCompare, SameAddressCopyMatchesTheGraph) {
    ImageOptions opt;
    opt.permSpace = opt.newSpace = opt.largeSpace = opt.fixedSpace = true;
    opt.errorCodeTable = true;
    WrittenImage img;
    MappedImage m;
    std::string path = tempPath("mapped");
    ASSERT_TRUE(writeMapped(opt, path, img, m));
    HostLoadedMemory mem;
    std::vector<q32> pairs;
    EXPECT_EQ(compareLoaded(img, img.oopOf(img.registry), mem, &pairs), "");
    // Everything the kernel made is reachable from the registry.
    for (const char *name : {"aTwoByteString", "aLargeSpaceByteArray", "aFixedSpaceByteArray0",
                             "aNewArray", "aPermArray", "startUpMethod", "runnableProcess"})
        EXPECT_EQ(pairs[size_t(img.find(name))], img.oopOf(img.find(name))) << name;

    // A changed field, byte or flag is found.
    q32 arr = img.oopOf(img.find("anArray"));
    q32 *slot = hostPtrTo<q32>(hostPtrTo<otEntry>(arr)->ptr);
    *slot = oopFromInt(43);
    EXPECT_NE(compareLoaded(img, img.oopOf(img.registry), mem).find("anArray slot 0"),
              std::string::npos);
    *slot = oopFromInt(42);
    q32 str = img.oopOf(img.find("aByteString"));
    hostPtrTo<q8>(hostPtrTo<otEntry>(str)->ptr)[4] = 'O';
    EXPECT_NE(compareLoaded(img, img.oopOf(img.registry), mem).find("aByteString: byte 4"),
              std::string::npos);
    hostPtrTo<q8>(hostPtrTo<otEntry>(str)->ptr)[4] = 'o';
    hostPtrTo<otEntry>(img.oopOf(img.find("aPermArray")))->misc &= ~inRtBit;
    EXPECT_NE(compareLoaded(img, img.oopOf(img.registry), mem).find("remembered-table flag"),
              std::string::npos);
}

TEST(ImageWriterKernel, SnapshotContextAsTheSnapshotLeavesIt) {
    ImageOptions opt;
    opt.snapshotContext = true;
    WrittenImage img;
    buildKernel(opt, img);
    const Graph &g = img.graph;
    ObjId active = refId(g.obj(img.registrySlot(3)).slots[1]);
    const Obj &ctx = g.obj(refId(g.obj(active).slots[1]));
    EXPECT_EQ(ctx.slots[1], smallInt(4));
    const Obj &method = g.obj(refId(ctx.slots[0]));
    const std::vector<q8> &code = g.obj(refId(method.slots[cmBytes])).bytes;
    ASSERT_GE(code.size(), 4u);
    EXPECT_LT(code[0], 0x80);               // one-byte header
    EXPECT_EQ(code[1], 254);                // the primitive bytecode
    EXPECT_EQ(code[2] << 8 | code[3], 405); // the snapshot primitive
    // Top of its stack: the receiver the primitive answers.
    const Obj &stack = g.obj(refId(ctx.slots[5]));
    EXPECT_EQ(stack.slots[size_t(oopIntVal(ctx.slots[4]) - 1)], ctx.slots[3]);
    EXPECT_TRUE(isRef(ctx.slots[2]));       // the sender waits after its send
}

// Perm space saved as part of old space: empty perm sections, the former
// perm objects with their mark in segment 0, which lies where perm space
// lay, below large space; the perm free chain in old data.
TEST(ImageWriterHeader, AbsorbedPermSpace) {
    ImageOptions opt;
    opt.permAbsorbed = opt.permFreeData = true;
    opt.loadPolicy = demotingLoad;
    WrittenImage img;
    std::string path = tempPath("absorbed");
    ASSERT_TRUE(writeTestImage(path, opt, &img));
    ReadBack r(path);
    EXPECT_EQ(r.file[42], 2);
    EXPECT_EQ(r.hw(188), 0u);
    EXPECT_EQ(r.hw(196), 0u);
    EXPECT_GE(r.hw(120), 1u);
    EXPECT_EQ(r.hw(104), r.hw(184) + 4);       // old data starts at the former perm data
    EXPECT_LT(r.hw(104), r.hw(88));            // below large space
    auto segs = r.oldSegments();
    long nilEntry = r.entryOffset(img.oopOf(img.graph.nil()));
    ASSERT_GE(nilEntry, 0);
    EXPECT_NE(r.rd(r.body, size_t(nilEntry) + 8) & 0x20000000, 0u);
    EXPECT_LT(img.oopOf(img.graph.nil()), segs[0].ot + segs[0].otBytes);
    ObjId samples = img.find("samples");
    EXPECT_GE(img.oopOf(samples), segs[1].ot);
    EXPECT_EQ(r.rd(r.body, size_t(r.entryOffset(img.oopOf(samples))) + 8) & 0x20000000, 0u);
    long head = r.dataOffset(r.hw(204));
    EXPECT_GE(head, 0);
}

// The default image the build writes next to the engine, and the program
// that writes it.
TEST(ImageWriterMkimage, DefaultImageAndCommandLine) {
    std::string dir = ENGINE_BINARY_DIR;
    ReadBack def(dir + "/resource.im");
    ASSERT_GE(def.file.size(), 512u);
    EXPECT_EQ(def.file[40], 9);
    EXPECT_EQ(def.file[41], 4);
    EXPECT_EQ(def.file[43], 0);
    EXPECT_EQ(def.file[44] & 1, 1);
    EXPECT_EQ(def.body.size(), def.starts()[10]);

    std::string mk = dir + "/tools/mkimage";
    std::string out = tempPath("cli");
    ASSERT_EQ(std::system((mk + " -all -be -gz -subtype 1 -o " + out).c_str()), 0);
    ReadBack all(out);
    EXPECT_EQ(all.file[41], 1);
    EXPECT_EQ(all.file[43], 1);
    EXPECT_EQ(all.file[44] & 1, 0);
    EXPECT_EQ(all.hw(120), 2u);          // three old segments
    EXPECT_NE(all.hw(188), 0u);          // perm data
    EXPECT_NE(all.hw(84), 0u);           // new space
    EXPECT_EQ(all.body.size(), all.starts()[10]);
    EXPECT_NE(std::system((mk + " -no-such-option -o " + out + " 2>/dev/null").c_str()), 0);
    EXPECT_NE(std::system((mk + " -registry 10 -o " + out + " 2>/dev/null").c_str()), 0);
}

// Options that cannot be met are refused, not written.
TEST(ImageWriterOptions, InconsistentOptionsAreRefused) {
    struct Case {
        const char *name;
        void (*set)(ImageOptions &);
        const char *reason;
    };
    const Case bad[] = {
        {"tiny registry", [](ImageOptions &o) { o.registrySlots = 20; }, "the registry needs the slots"},
        {"no fixed segment", [](ImageOptions &o) { o.fixedSegments = 0; }, "fixed segments must be 1 to 16"},
        {"too many old segments", [](ImageOptions &o) { o.oldSegments = 300; }, "at most 64 old segments"},
        {"above 4 GiB", [](ImageOptions &o) { o.heapBlockStart = 0xFFFFF000; }, "the spaces do not fit below 4 GiB"},
    };
    for (const Case &c : bad) {
        ImageOptions opt;
        c.set(opt);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(writeTestImage(tempPath("bad"), opt, nullptr)) << c.name;
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(std::string("imagewriter: ") + c.reason), std::string::npos) << c.name << ": " << said;
    }
}
