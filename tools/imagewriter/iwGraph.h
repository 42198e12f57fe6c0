// The test-image writer's object graph: objects built in the writer's own
// memory, before any address is known.  An object names its class and its
// fields by Value; the layout (iwLayout) later gives every object its oop
// and body address, and the serializer (iwWrite) writes them as an image.
//
// The graph keeps what a compiler will need on top of it: classes by name,
// symbols interned once, method dictionaries and compiled methods with
// literal frames.
#pragma once
#include "imagewriter/iwBits.h"
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace imagewriter {

// A field value: an immediate oop (bit 0 set: SmallInteger or Character) or
// a reference to an object of the graph, encoded as (id + 1) << 2; 0 is "no
// value" and never stored.
typedef q32 Value;
typedef int ObjId;
constexpr ObjId noObj = -1;

constexpr bool isRef(Value v) { return v != 0 && (v & 3) == 0; }
constexpr ObjId refId(Value v) { return ObjId(v >> 2) - 1; }
constexpr Value ref(ObjId id) { return q32(id + 1) << 2; }
constexpr Value smallInt(oopInt n) { return oopFromInt(n); }
constexpr Value character(q32 code) { return oopFromChar(code); }

// Where an object's table entry lies.
enum class Space : q8 { New, Old, Perm };
// Where its body lies: with the entry's space, or in large or fixed space.
enum class BodyIn : q8 { Own, Large, Fixed };

// How the body is stored, which also says how it reads in the other byte
// order: pointer fields and raw words are words; bytes are bytes; a Float
// is one 4-byte value, a Double one 8-byte value, a two-byte string a row
// of 16-bit values.
enum class Body : q8 { Pointers, RawWords, Bytes, Float, Double, TwoByte };

struct Obj {
    ObjId cls = noObj;        // class object
    q32 classTag = 0;         // non-zero: this class word instead (19, 23: hybrid contexts)
    Body body = Body::Pointers;
    Space space = Space::Old;
    BodyIn bodyIn = BodyIn::Own;
    q8 segment = 0;           // old or fixed segment that holds it
    bool weak = false;        // GC-special, not ephemeron
    bool ephemeron = false;   // GC-special and ephemeron
    bool immutable = false;
    q32 hash = 0;             // identity hash, 0 none yet
    q32 extraMisc = 0;        // misc bits set by the layout (inRt, inOldRt, mark)
    std::vector<Value> slots; // Pointers; RawWords: the words (refs resolved)
    std::vector<bool> rawMask;// RawWords: true where a word is a plain number
    std::vector<q8> bytes;    // Bytes, Float, Double, TwoByte, in host order
    std::string name;         // for the list of written objects; may be empty

    q32 byteSize() const {
        return body == Body::Pointers || body == Body::RawWords ? q32(slots.size()) * 4
                                                                : q32(bytes.size());
    }
    bool hasPtrs() const { return body == Body::Pointers; }
};

// Class formats, as the format word's value bits.
namespace fmt {
constexpr q32 indexable = classIndexableBit;
constexpr q32 pointers = classPointersBit;
constexpr q32 weak = classWeakBit;
constexpr q32 ephemeron = classEphemeronBit;
constexpr q32 fixed(q32 n) { return pointers | n; }
constexpr q32 varPointers(q32 n) { return pointers | indexable | n; }
constexpr q32 bytes = indexable;
constexpr q32 weakPointers(q32 n) { return pointers | indexable | weak | n; }
constexpr q32 none = 0;  // immediates' classes and Float/Double
}

// Slots of a class and of a metaclass as this writer lays them out.
enum ClassSlots : int {
    clsSuperclass = classSuperclassSlot, clsMethodDict = 1, clsFormat = classFormatSlot, clsName = 3,
    clsInstVarNames = 4, clsClassVarNames = 5, classSlotCount = 6,
    metaThisClass = 3, metaclassSlotCount = 4,
};
// Slots of a compiled method: bytes, then class (or outer method), then literals.
enum MethodSlots : int { cmBytes = 0, cmClass = 1, cmNamedSlots = 2 };
// Slots of a method dictionary: the selectors in the order their methods were
// added (an Array, for reflection), then selector and method pairs sorted by
// selector hash (for the engine's lookup).
enum MethodDictSlots : int { mdOrder = 0, mdNamedSlots = 1 };

class Graph {
public:
    Graph();
    ObjId nil() const { return nil_; }
    Value nilV() const { return ref(nil_); }

    Obj &obj(ObjId id) { return objs_[size_t(id)]; }
    const Obj &obj(ObjId id) const { return objs_[size_t(id)]; }
    size_t size() const { return objs_.size(); }
    // The object given this name, or noObj (a linear search).
    ObjId findNamed(const std::string &name) const;

    // Raw creation; the object gets the space of `space`.
    ObjId add(Obj o);
    ObjId newPointers(ObjId cls, size_t slots, Space space = Space::Old);
    ObjId newBytes(ObjId cls, const std::vector<q8> &bytes, Space space = Space::Old);
    ObjId newArray(const std::vector<Value> &elements, Space space = Space::Old);
    ObjId newByteString(const std::string &s, Space space = Space::Old);
    ObjId newTwoByteString(const std::u16string &s, Space space = Space::Old);
    ObjId newByteArray(const std::vector<q8> &b, Space space = Space::Old);
    ObjId newFloat(float f, Space space = Space::Old);
    ObjId newDouble(double d, Space space = Space::Old);
    // A LargePositiveInteger or LargeNegativeInteger of the magnitude's
    // bytes, least significant first; for values outside SmallInteger range.
    ObjId newLargeInteger(longlong value, Space space = Space::Old);
    // SmallInteger when it fits, else a large integer.
    Value integer(longlong value, Space space = Space::Old);

    // Classes by name.  `defineClass` makes the class and its metaclass (the
    // metaclass an instance of Metaclass) and records the name; a class
    // defined twice is the first one.
    ObjId defineClass(const std::string &name, const std::string &superName, q32 format,
                      Space space = Space::Old);
    ObjId classNamed(const std::string &name) const;
    // A class the engine needs may give its name to a program's class and
    // live on under another: `renameClass` renames it (false when there is
    // no such class or the new name is taken), and `engineClass` finds the
    // engine's class by its first name, as the graph's own objects (arrays,
    // strings, methods, bindings) need it.
    bool renameClass(const std::string &name, const std::string &newName);
    ObjId engineClass(const std::string &name) const;
    ObjId metaclassOf(ObjId cls) const { return obj(cls).cls; }
    const std::map<std::string, ObjId> &classes() const { return classes_; }

    // Symbols, interned once; a symbol gets an identity hash at creation.
    ObjId symbol(const std::string &s);
    Value symbolV(const std::string &s) { return ref(symbol(s)); }
    const std::map<std::string, ObjId> &symbols() const { return symbols_; }

    // Global variables as bindings: one Association (key: the name's
    // symbol, value: the global) per name, what a static-variable load in
    // a method pushes.  `binding` makes it with a nil value on first use.
    ObjId binding(const std::string &name);
    void setGlobal(const std::string &name, Value value);
    const std::map<std::string, ObjId> &globals() const { return globals_; }

    // Compiled methods.  `bytecodes` is the byte form's body after the
    // header byte(s); numArgs <= 3 and numTemps <= 3 use the one-byte
    // header, otherwise the 4-byte header is written.
    ObjId newMethod(ObjId methodClass, const std::vector<q8> &bytecodes, int numArgs,
                    int numTemps, bool needsFrame, const std::vector<Value> &literals,
                    Space space = Space::Old);
    // A block method: class CompiledBlock, slot 1 the enclosing method, the
    // block bit in its header byte.
    ObjId newBlockMethod(ObjId outerMethod, const std::vector<q8> &bytecodes, int numArgs,
                         int numTemps, const std::vector<Value> &literals,
                         Space space = Space::Old);
    // A BlockClosure of a block method: no outer context, no copied values.
    ObjId newClosure(ObjId blockMethod, Space space = Space::Old);
    // The SmallInteger form: up to three bytecodes in the method's slot 0.
    ObjId newShortMethod(ObjId methodClass, const std::vector<q8> &bytecodes, int numArgs,
                         int numTemps, bool needsFrame, const std::vector<Value> &literals,
                         Space space = Space::Old);
    // Enters selector -> method into the class's method dictionary, kept
    // sorted by ascending selector hash.
    void addMethod(ObjId cls, const std::string &selector, ObjId method);
    // The same for many methods in one sort, in the order they are defined:
    // a selector defined again, among them or before, takes the place of its
    // last definition, as with one addMethod after the other.
    typedef std::vector<std::pair<std::string, ObjId>> Methods;
    void addMethods(ObjId cls, const Methods &methods);

    // The identity hash generator, as the engine's: hashes are handed out in
    // the same sequence, so the saved lastHash continues it.
    q32 nextHash();
    q32 lastHash() const { return lastHash_; }

private:
    ObjId classOrNil(const std::string &name) const;
    std::vector<Obj> objs_;
    std::map<std::string, ObjId> classes_;
    std::map<std::string, ObjId> displaced_; // renamed engine classes by their first name
    std::map<std::string, ObjId> symbols_;
    std::map<std::string, ObjId> globals_;
    ObjId nil_ = noObj;
    q32 lastHash_ = 0;
};

} // namespace imagewriter
