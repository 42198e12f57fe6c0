// The object graph: creation of objects, classes, symbols and methods.
#include "imagewriter/iwGraph.h"
#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace imagewriter {

namespace {

// The classes every graph starts with: enough to name classes (Symbol), to
// hold methods (MethodDictionary, CompiledMethod, ByteArray) and to make
// nil.  Name, superclass name, format.
struct BootClass { const char *name, *super; q32 format; };
// Entries may stand in any order, since superclasses are looked up only after all classes exist,
// but each superclass named must itself be in the table.
constexpr BootClass bootClasses[] = {
    {"Object", nullptr, fmt::fixed(0)},
    {"Behavior", "Object", fmt::fixed(3)},
    {"ClassDescription", "Behavior", fmt::fixed(3)},
    {"Class", "ClassDescription", fmt::fixed(classSlotCount)},
    {"Metaclass", "ClassDescription", fmt::fixed(metaclassSlotCount)},
    {"UndefinedObject", "Object", fmt::fixed(0)},
    {"ArrayedCollection", "Object", fmt::fixed(0)},
    {"Array", "ArrayedCollection", fmt::varPointers(0)},
    {"String", "ArrayedCollection", fmt::bytes},
    {"ByteString", "String", fmt::bytes},
    {"Symbol", "String", fmt::bytes},
    {"ByteArray", "ArrayedCollection", fmt::bytes},
    {"MethodDictionary", "Object", fmt::varPointers(mdNamedSlots)},
    {"CompiledCode", "Object", fmt::varPointers(cmNamedSlots)},
    {"CompiledMethod", "CompiledCode", fmt::varPointers(cmNamedSlots)},
    {"CompiledBlock", "CompiledCode", fmt::varPointers(cmNamedSlots)},
};

Obj pointerObj(ObjId cls, size_t slots, Value fill) {
    Obj o;
    o.cls = cls;
    o.body = Body::Pointers;
    o.slots.assign(slots, fill);
    return o;
}

} // namespace

// Breaks the circle among nil, classes, symbols and dictionaries in three passes: create
// everything with nil fields, link classes and metaclasses, then add names and dictionaries. The
// ids stay fixed, so early objects can be patched later.
Graph::Graph() {
    // nil first, so that fields can be filled with it; its class follows.
    nil_ = add(Obj{});
    // Class and metaclass objects of the boot classes, linked once all exist.
    std::vector<std::pair<ObjId, ObjId>> made;
    for (const BootClass &b : bootClasses) {
        // The metaclass is made first so that the class can point to it; its own class stays noObj
        // until Metaclass has an id.
        ObjId meta = add(pointerObj(noObj, metaclassSlotCount, nilV()));
        ObjId cls = add(pointerObj(meta, classSlotCount, nilV()));
        classes_[b.name] = cls;
        made.push_back({cls, meta});
    }
    ObjId metaclass = classes_["Metaclass"];
    ObjId classClass = classes_["Class"];
    for (size_t i = 0; i < made.size(); i++) {
        auto [cls, meta] = made[i];
        const BootClass &b = bootClasses[i];
        obj(meta).cls = metaclass;
        obj(meta).slots[clsFormat] = smallInt(oopInt(fmt::fixed(classSlotCount)));
        obj(meta).slots[metaThisClass] = ref(cls);
        obj(cls).slots[clsFormat] = smallInt(oopInt(b.format));
        if (b.super) {
            ObjId sup = classes_[b.super];
            obj(cls).slots[clsSuperclass] = ref(sup);
            // Metaclasses mirror the class hierarchy: the superclass of Array's metaclass is the
            // metaclass of ArrayedCollection.
            obj(meta).slots[clsSuperclass] = ref(metaclassOf(sup));
        } else {
            // The root's metaclass inherits from Class, which closes the two hierarchies into one.
            obj(meta).slots[clsSuperclass] = ref(classClass);
        }
    }
    obj(nil_).cls = classes_["UndefinedObject"];
    // Names and empty method dictionaries, now that Symbol and
    // MethodDictionary exist.
    ObjId mdClass = classes_["MethodDictionary"];
    for (size_t i = 0; i < made.size(); i++) {
        auto [cls, meta] = made[i];
        // C++17 evaluates the right side of an assignment first, so the new symbol is already in
        // the object vector when the slot on the left is located. The dictionary lines below
        // depend on the same order.
        obj(cls).slots[clsName] = symbolV(bootClasses[i].name);
        obj(cls).slots[clsMethodDict] = ref(add(pointerObj(mdClass, mdNamedSlots, nilV())));
        obj(meta).slots[clsMethodDict] = ref(add(pointerObj(mdClass, mdNamedSlots, nilV())));
    }
}

// An id is the object's position and stays valid, but the push may move all objects. A reference
// obtained from `obj` must therefore not be kept across anything that creates an object.
ObjId Graph::add(Obj o) {
    objs_.push_back(std::move(o));
    return ObjId(objs_.size() - 1);
}

// A linear search in creation order; when two objects share a name, the earlier one is answered.
ObjId Graph::findNamed(const std::string &name) const {
    for (size_t i = 0; i < objs_.size(); i++)
        if (objs_[i].name == name) return ObjId(i);
    return noObj;
}

ObjId Graph::newPointers(ObjId cls, size_t slots, Space space) {
    Obj o = pointerObj(cls, slots, nilV());
    o.space = space;
    return add(std::move(o));
}

ObjId Graph::newBytes(ObjId cls, const std::vector<q8> &bytes, Space space) {
    Obj o;
    o.cls = cls;
    o.body = Body::Bytes;
    o.bytes = bytes;
    o.space = space;
    return add(std::move(o));
}

ObjId Graph::newArray(const std::vector<Value> &elements, Space space) {
    // Creation goes through `engineClass`, so Arrays keep their original class even after it has
    // been renamed.
    ObjId a = newPointers(engineClass("Array"), elements.size(), space);
    obj(a).slots = elements;
    return a;
}

ObjId Graph::newByteString(const std::string &s, Space space) {
    return newBytes(engineClass("ByteString"), std::vector<q8>(s.begin(), s.end()), space);
}

ObjId Graph::newTwoByteString(const std::u16string &s, Space space) {
    std::vector<q8> b(s.size() * 2);
    std::memcpy(b.data(), s.data(), b.size());
    ObjId o = newBytes(engineClass("TwoByteString"), b, space);
    // The bytes were copied in host order; the body kind records that they form two-byte units.
    // Float and Double are marked the same way below.
    obj(o).body = Body::TwoByte;
    return o;
}

ObjId Graph::newByteArray(const std::vector<q8> &b, Space space) {
    return newBytes(engineClass("ByteArray"), b, space);
}

ObjId Graph::newFloat(float f, Space space) {
    std::vector<q8> b(4);
    std::memcpy(b.data(), &f, 4);
    ObjId o = newBytes(engineClass("Float"), b, space);
    obj(o).body = Body::Float;
    return o;
}

ObjId Graph::newDouble(double d, Space space) {
    std::vector<q8> b(8);
    std::memcpy(b.data(), &d, 8);
    ObjId o = newBytes(engineClass("Double"), b, space);
    obj(o).body = Body::Double;
    return o;
}

ObjId Graph::newLargeInteger(longlong value, Space space) {
    // Negating in unsigned arithmetic keeps the most negative longlong defined; its magnitude
    // would not fit the signed type.
    ulonglong mag = value < 0 ? ulonglong(0) - ulonglong(value) : ulonglong(value);
    std::vector<q8> b;
    // Bytes come out least significant first, and zero still yields one byte. For -300 the
    // magnitude is 0x12C, giving 2C 01 in a LargeNegativeInteger.
    do {
        b.push_back(q8(mag & 0xFF));
        mag >>= 8;
    } while (mag != 0);
    const char *cls = value < 0 ? "LargeNegativeInteger" : "LargePositiveInteger";
    return newBytes(engineClass(cls), b, space);
}

Value Graph::integer(longlong value, Space space) {
    if (fitsSmallInt(value)) return smallInt(oopInt(value));
    return ref(newLargeInteger(value, space));
}

ObjId Graph::classOrNil(const std::string &name) const {
    auto it = classes_.find(name);
    return it == classes_.end() ? nil_ : it->second;
}

ObjId Graph::classNamed(const std::string &name) const {
    auto it = classes_.find(name);
    return it == classes_.end() ? noObj : it->second;
}

ObjId Graph::engineClass(const std::string &name) const {
    // A renamed class is still found under its old name, even if another class has since been
    // defined with that name. `classNamed` would answer the newer one.
    auto it = displaced_.find(name);
    return it == displaced_.end() ? classNamed(name) : it->second;
}

bool Graph::renameClass(const std::string &name, const std::string &newName) {
    ObjId cls = classNamed(name);
    // Refuses without changing anything when the class is missing or the new name is taken.
    if (cls == noObj || classNamed(newName) != noObj) return false;
    classes_.erase(name);
    classes_[newName] = cls;
    // This must precede the next line: when Symbol itself is renamed, `symbolV` finds its class
    // only through this entry. `emplace` keeps the first class recorded for a name, so a later
    // class renamed away from it does not replace the original.
    displaced_.emplace(name, cls);
    obj(cls).slots[clsName] = symbolV(newName);
    return true;
}

ObjId Graph::defineClass(const std::string &name, const std::string &superName, q32 format,
                         Space space) {
    // An existing class is answered as it stands; the superclass, format and space passed in are
    // then ignored.
    if (ObjId old = classNamed(name); old != noObj) return old;
    ObjId mdClass = engineClass("MethodDictionary");
    ObjId meta = newPointers(engineClass("Metaclass"), metaclassSlotCount, space);
    ObjId cls = newPointers(meta, classSlotCount, space);
    ObjId sup = superName.empty() ? noObj : classOrNil(superName);
    // No references into the object vector are held across creations.
    Value metaDict = ref(newPointers(mdClass, mdNamedSlots, space));
    Value mdict = ref(newPointers(mdClass, mdNamedSlots, space));
    Value nameSym = symbolV(name);
    std::vector<Value> &m = obj(meta).slots;
    // An empty superclass name makes a root: its superclass is nil and its metaclass inherits from
    // Class, as for Object.
    m[clsSuperclass] = sup == noObj ? ref(engineClass("Class")) : ref(metaclassOf(sup));
    m[clsMethodDict] = metaDict;
    m[clsFormat] = smallInt(oopInt(fmt::fixed(classSlotCount)));
    m[metaThisClass] = ref(cls);
    std::vector<Value> &c = obj(cls).slots;
    c[clsSuperclass] = sup == noObj ? nilV() : ref(sup);
    c[clsMethodDict] = mdict;
    c[clsFormat] = smallInt(oopInt(format));
    c[clsName] = nameSym;
    classes_[name] = cls;
    return cls;
}

ObjId Graph::symbol(const std::string &s) {
    // One Symbol exists per spelling, so selectors can be compared by reference. `addMethods`
    // relies on this to detect redefinitions.
    if (auto it = symbols_.find(s); it != symbols_.end()) return it->second;
    ObjId sym = newBytes(engineClass("Symbol"), std::vector<q8>(s.begin(), s.end()));
    // The hash is drawn when the symbol is first made, so the order in which symbols are created
    // decides their hashes and with them the order in method dictionaries.
    obj(sym).hash = nextHash();
    obj(sym).immutable = true;
    symbols_[s] = sym;
    return sym;
}

ObjId Graph::binding(const std::string &name) {
    if (auto it = globals_.find(name); it != globals_.end()) return it->second;
    ObjId assoc = engineClass("Association");
    // Association is not a boot class and is defined on first need, unless the caller has already
    // done so.
    if (assoc == noObj) assoc = defineClass("Association", "Object", fmt::fixed(2));
    Value key = symbolV(name);
    ObjId b = newPointers(assoc, 2);
    // Slot 0 holds the key; slot 1 is the value and stays nil until `setGlobal` fills it.
    obj(b).slots[0] = key;
    globals_[name] = b;
    return b;
}

void Graph::setGlobal(const std::string &name, Value value) {
    ObjId b = binding(name);
    obj(b).slots[1] = value;
}

q32 Graph::nextHash() {
    q32 h = (lastHash_ + 10125) & hashMask;
    // A result of zero is stepped over by advancing once more.
    if (h == 0) h = (h + 10125) & hashMask;
    lastHash_ = h;
    return h;
}

ObjId Graph::newMethod(ObjId methodClass, const std::vector<q8> &bytecodes, int numArgs,
                       int numTemps, bool needsFrame, const std::vector<Value> &literals,
                       Space space) {
    std::vector<q8> code;
    // The header is one byte when both counts fit in two bits: 2 arguments, 1 temporary and a
    // frame give 0x10 | 8 | 1 = 0x19. Otherwise it takes four bytes: 5 arguments, 1 temporary and
    // a frame give 80 05 01 0C. Each count must fit in a byte.
    if (numArgs <= 3 && numTemps <= 3) {
        code.push_back(q8((needsFrame ? 0x10 : 0) | (numArgs << 2) | numTemps));
    } else {
        code.push_back(0x80);
        code.push_back(q8(numArgs));
        code.push_back(q8(numTemps));
        code.push_back(q8(needsFrame ? 12 : 0));
    }
    code.insert(code.end(), bytecodes.begin(), bytecodes.end());
    ObjId bytes = newByteArray(code, space);
    ObjId m = newPointers(engineClass("CompiledMethod"), cmNamedSlots + literals.size(), space);
    // The reference is taken only after both objects have been created, since either creation
    // could have moved the vector.
    Obj &mo = obj(m);
    mo.slots[cmBytes] = ref(bytes);
    mo.slots[cmClass] = ref(methodClass);
    std::copy(literals.begin(), literals.end(), mo.slots.begin() + cmNamedSlots);
    return m;
}

ObjId Graph::newBlockMethod(ObjId outerMethod, const std::vector<q8> &bytecodes, int numArgs,
                            int numTemps, const std::vector<Value> &literals, Space space) {
    constexpr q8 blockBit = 0x20;
    // The outer method goes in the slot where an ordinary method keeps its class, and a frame is
    // always requested.
    ObjId m = newMethod(outerMethod, bytecodes, numArgs, numTemps, true, literals, space);
    obj(m).cls = engineClass("CompiledBlock");
    // The bit goes into the first header byte, whichever form was chosen: 0x19 becomes 0x39, and
    // 0x80 becomes 0xA0.
    obj(refId(obj(m).slots[cmBytes])).bytes[0] |= blockBit;
    return m;
}

ObjId Graph::newClosure(ObjId blockMethod, Space space) {
    ObjId c = newPointers(engineClass("BlockClosure"), 3, space);
    obj(c).slots[0] = ref(blockMethod);
    return c;
}

ObjId Graph::newShortMethod(ObjId methodClass, const std::vector<q8> &bytecodes, int numArgs,
                            int numTemps, bool needsFrame, const std::vector<Value> &literals,
                            Space space) {
    constexpr q8 opNop = 64;
    q32 v = 0;
    // Only three bytecodes fit, at bits 22, 14 and 6, and missing ones are padded with the no-op.
    // The caller must pass no more than three, and neither count may exceed 3, because the counts
    // are masked to two bits.
    for (int i = 0; i < 3; i++) {
        q8 b = i < int(bytecodes.size()) ? bytecodes[size_t(i)] : opNop;
        v |= q32(b) << (22 - 8 * i);
    }
    v |= (needsFrame ? 1u << 4 : 0) | q32(numArgs & 3) << 2 | q32(numTemps & 3);
    ObjId m = newPointers(engineClass("CompiledMethod"), cmNamedSlots + literals.size(), space);
    Obj &mo = obj(m);
    // The code is stored as an immediate word instead of a ByteArray reference. For the single
    // bytecode 0x45 with 1 argument, no temporaries and no frame, v is 0x11501004 and the slot
    // becomes 0x45404013, with the three bytecodes in its top bytes.
    mo.slots[cmBytes] = (v << 2) | 3;
    mo.slots[cmClass] = ref(methodClass);
    std::copy(literals.begin(), literals.end(), mo.slots.begin() + cmNamedSlots);
    return m;
}

void Graph::addMethod(ObjId cls, const std::string &selector, ObjId method) {
    addMethods(cls, {{selector, method}});
}

// Adds a batch and rebuilds the dictionary's pairs once. Methods already present stay unless the
// batch redefines them, and when the batch names a selector twice, the later method wins.
void Graph::addMethods(ObjId cls, const Methods &methods) {
    // Symbols first: making one may move the objects.
    std::vector<Value> sels;
    for (const auto &[selector, method] : methods) sels.push_back(ref(symbol(selector)));
    std::map<Value, ObjId> last;
    for (size_t i = 0; i < methods.size(); i++) last[sels[i]] = methods[i].second;
    // The selectors in the order of their last definitions.
    std::vector<Value> added;
    std::set<Value> placed;
    // Walking backwards meets each selector's last definition first: for a, b, a it collects a, b,
    // which the reversal turns into b, a.
    for (size_t i = methods.size(); i-- > 0;)
        if (placed.insert(sels[i]).second) added.push_back(sels[i]);
    std::reverse(added.begin(), added.end());
    ObjId md = refId(obj(cls).slots[clsMethodDict]);
    // The order Array is made on the first method, beside its dictionary.
    if (obj(md).slots[mdOrder] == nilV()) {
        ObjId order = newArray({}, obj(md).space);
        obj(md).slots[mdOrder] = ref(order);
    }
    std::vector<Value> &order = obj(refId(obj(md).slots[mdOrder])).slots;
    // A redefined selector leaves its old place and moves to the end: a, b, c with a redefined
    // becomes b, c, a.
    order.erase(std::remove_if(order.begin(), order.end(), [&](Value v) { return last.count(v) != 0; }),
                order.end());
    order.insert(order.end(), added.begin(), added.end());
    std::vector<std::pair<Value, Value>> pairs;
    std::vector<Value> &s = obj(md).slots;
    // After the named slots the dictionary holds selector and method alternately, hence the step
    // of two.
    for (size_t i = mdNamedSlots; i + 1 < s.size(); i += 2)
        if (!last.count(s[i])) pairs.push_back({s[i], s[i + 1]});
    for (Value sel : added) pairs.push_back({sel, ref(last[sel])});
    // The pairs are kept in ascending order of selector hash; being stable, the sort leaves
    // selectors with equal hashes in the order they were collected.
    std::stable_sort(pairs.begin(), pairs.end(), [&](auto &a, auto &b) {
        return obj(refId(a.first)).hash < obj(refId(b.first)).hash;
    });
    // Only the pairs are cut off; the named slots, the order Array's among them, remain. No object
    // is created from here on, so `s` stays valid.
    s.resize(mdNamedSlots);
    for (auto &[k, v] : pairs) {
        s.push_back(k);
        s.push_back(v);
    }
}

} // namespace imagewriter
