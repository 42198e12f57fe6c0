// The walk that compares a loaded image with the written graph.
#include "imagewriter/iwCompare.h"
#include <deque>
#include <map>
#include <sstream>

namespace imagewriter {

namespace {

// The misc bits a load keeps: the collectors' and tables' bits (mark,
// inRt, inOldRt) may change.
constexpr q32 keptMiscBits = hasPtrsBit | isEphemeronNotWeakBit | isImmutableBit |
                             miscSizeBits | isGCSpecialBit | hashMask;

// An oop is itself the address of an object-table entry, so class, flag word and body address are
// all read through this one cast.
const otEntry *entryAt(q32 oop) { return hostPtrTo<const otEntry>(oop); }

struct Walk {
    const WrittenImage &img;
    const Graph &g;
    LoadedMemory &mem;
    std::vector<q32> loaded;                // by ObjId
    std::map<q32, ObjId> written;           // by loaded oop
    std::deque<ObjId> todo;
    std::ostringstream why;

    std::string describe(ObjId id) const {
        const Obj &o = g.obj(id);
        return o.name.empty() ? "object " + std::to_string(id) : o.name;
    }

    // Pairs a written reference with a loaded word; false on a conflict.
    bool pair(ObjId id, q32 lo, const std::string &where) {
        // A reference has both low bits clear. Zero must be refused too, because `loaded` uses it
        // for "unpaired".
        if ((lo & 3) != 0 || lo == 0) {
            why << where << ": loaded word 0x" << std::hex << lo << " is not an object";
            return false;
        }
        // Once either side is taken, only the identical pair is accepted. This checks sharing as
        // well as contents: if objects 5 and 9 both turn up as 0x1000, the second fails even when
        // their bodies are equal.
        if (loaded[size_t(id)] != 0 || written.count(lo)) {
            if (loaded[size_t(id)] == lo && written[lo] == id) return true;
            why << where << ": " << describe(id) << " pairs with loaded 0x" << std::hex << lo
                << " which is already taken";
            return false;
        }
        loaded[size_t(id)] = lo;
        written[lo] = id;
        // Pairing comes before the contents are looked at, so cycles end here: a second visit
        // finds the pair recorded and queues nothing.
        todo.push_back(id);
        return true;
    }

    bool field(Value v, q32 lo, const std::string &where) {
        if (isRef(v)) return pair(refId(v), lo, where);
        if (v == lo) return true;
        why << where << ": 0x" << std::hex << lo << " instead of 0x" << v;
        return false;
    }

    bool skippedRegistrySlot(ObjId id, size_t slot) const {
        if (id != img.registry) return false;
        // With a first free slot of 38, slots 38 and 39 are skipped along with those from 40 up.
        if (slot >= 40 || slot >= size_t(std::min<int>(40, int(img.prevFirstFreeSlot)))) return true;
        bool fillable = slot == errorCodeTableX || slot == oldRtOopX || slot == finalQueueOopX;
        // Only a slot written as nil is excused; a table or queue that was written must still pair
        // with what was loaded.
        return fillable && g.obj(id).slots[slot] == g.nilV();
    }

    bool isTable(ObjId id) const {
        return g.obj(id).body == Body::RawWords;
    }

    bool body(ObjId id, q32 lo) {
        const Obj &o = g.obj(id);
        std::string name = describe(id);
        // The loader grows a registry of fewer than 40 slots.
        bool grown = id == img.registry && mem.byteSize(lo) > o.byteSize();
        // Growth excuses only a longer body; a registry that came back shorter still fails here.
        if (mem.byteSize(lo) != o.byteSize() && !grown) {
            why << name << ": " << mem.byteSize(lo) << " body bytes instead of " << o.byteSize();
            return false;
        }
        if (o.body == Body::Pointers) {
            // The bound is the written slot count, so slots the loader appended to a grown
            // registry are not visited.
            for (size_t i = 0; i < o.slots.size(); i++)
                if (!skippedRegistrySlot(id, i) &&
                    !field(o.slots[i], mem.word(lo, q32(i)), name + " slot " + std::to_string(i)))
                    return false;
            return true;
        }
        // The byte count has already been checked at this point; only the words are passed over.
        if (isTable(id)) return true;
        // Float, Double and two-byte bodies are kept in host order in the graph, so matching them
        // byte by byte also checks that the loader left them in host order.
        for (size_t i = 0; i < o.bytes.size(); i++) {
            if (mem.byte(lo, q32(i)) != o.bytes[i]) {
                why << name << ": byte " << i << " differs";
                return false;
            }
        }
        return true;
    }

    bool object(ObjId id) {
        q32 lo = loaded[size_t(id)];
        const Obj &o = g.obj(id);
        // The size field is dropped for the registry alone, since growing it changes that field.
        q32 kept = id == img.registry ? keptMiscBits & ~miscSizeBits : keptMiscBits;
        q32 want = miscOfWritten(id) & kept, got = mem.misc(lo) & kept;
        if (want != got) {
            why << describe(id) << ": misc 0x" << std::hex << got << " instead of 0x" << want;
            return false;
        }
        // A class tag is a plain word that names no object, so it is compared directly and never
        // paired.
        if (o.classTag) {
            if (mem.classOop(lo) != o.classTag) {
                why << describe(id) << ": class word 0x" << std::hex << mem.classOop(lo);
                return false;
            }
            return body(id, lo);
        }
        // Pairing the class also queues it, which is how classes and metaclasses enter the walk.
        return pair(o.cls, mem.classOop(lo), describe(id) + " class") && body(id, lo);
    }

    q32 miscOfWritten(ObjId id) const;

    // Objects the written tables list must carry the table's flag.
    bool tableFlags(ObjId table, q32 flag, const char *what) {
        if (table == noObj) return true;
        const Obj &t = g.obj(table);
        for (size_t i = 0; i < t.slots.size(); i++) {
            // Raw slots hold plain words, and treating one as a reference would index the graph
            // with a meaningless id.
            if (t.rawMask[i]) continue;
            ObjId listed = refId(t.slots[i]);
            if (g.obj(listed).body == Body::RawWords) continue;   // ring links
            q32 lo = loaded[size_t(listed)];
            // A listed object that the walk did not reach has no loaded oop, so its flag cannot be
            // checked.
            if (lo != 0 && (mem.misc(lo) & flag) == 0) {
                why << describe(listed) << " lost its " << what << " flag";
                return false;
            }
        }
        return true;
    }

    bool run(q32 loadedRegistry) {
        loaded.assign(g.size(), 0);
        if (!pair(img.registry, loadedRegistry, "registry")) return false;
        while (!todo.empty()) {
            ObjId id = todo.front();
            todo.pop_front();
            if (!object(id)) return false;
        }
        // This has to follow the walk, because the flags are looked up through the finished pairs.
        return tableFlags(img.registrySlot(rtOopX), inRtBit, "remembered-table") &&
               tableFlags(img.registrySlot(oldRtOopX), inOldRtBit, "old remembered-table");
    }
};

// The flag word as written, without the address-dependent bits.
q32 Walk::miscOfWritten(ObjId id) const {
    const Obj &o = g.obj(id);
    // A body in large or fixed space has a marker value in the size field instead of its size.
    q32 size = o.bodyIn == BodyIn::Large   ? sizeLargeSpaceVal
               : o.bodyIn == BodyIn::Fixed ? sizeFixedSpaceVal
                                           : sizeFieldFor(o.byteSize());
    q32 m = (size << miscSizeShift) | (o.hash & hashMask);
    if (o.hasPtrs()) m |= hasPtrsBit;
    // Weak objects and ephemerons share the special bit; the next bit tells the two apart.
    if (o.weak || o.ephemeron) m |= isGCSpecialBit;
    if (o.ephemeron) m |= isEphemeronNotWeakBit;
    if (o.immutable) m |= isImmutableBit;
    return m;
}

} // namespace

q32 HostLoadedMemory::classOop(q32 oop) { return entryAt(oop)->classOop; }
q32 HostLoadedMemory::misc(q32 oop) { return entryAt(oop)->misc; }

q32 HostLoadedMemory::byteSize(q32 oop) {
    const otEntry *e = entryAt(oop);
    q32 size = (e->misc >> miscSizeShift) & miscSizeMask;
    // A size field above the header's maximum is a marker, and the real byte count then lies in
    // the word just before the body.
    return size <= maxSizeInHeader ? size : hostPtrTo<const q32>(e->ptr)[-1];
}

q32 HostLoadedMemory::word(q32 oop, q32 index) {
    return hostPtrTo<const q32>(entryAt(oop)->ptr)[index];
}

q8 HostLoadedMemory::byte(q32 oop, q32 index) {
    return hostPtrTo<const q8>(entryAt(oop)->ptr)[index];
}

std::string compareLoaded(const WrittenImage &img, q32 loadedRegistry, LoadedMemory &mem,
                          std::vector<q32> *pairs) {
    Walk w{img, img.graph, mem, {}, {}, {}, {}};
    bool ok = w.run(loadedRegistry);
    // The pairs are handed over on failure too, holding whatever was matched before the first
    // difference.
    if (pairs) *pairs = w.loaded;
    return ok ? std::string() : w.why.str();
}

} // namespace imagewriter
