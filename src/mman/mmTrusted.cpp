// The kinds of object whose fields the engine trusts, told by their classes,
// and the rules a program's stores, exchanges and class changes obey.
// The classes it compares with are found again from the registry; the kinds
// of classes are kept until something that may change them happens.
#include "mman/mmTrusted.h"

#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmSearch.h"

#include <cstdio>
#include <iterator>

namespace {

// What a program's store may put into a field.
enum class StoreRule : q8 {
  refused,  // nothing
  methods,  // a MethodDictionary whose methods may run on the class's instances
  pairs,    // a selector anywhere, and where a method goes a method that may run there
};

struct TrustedField {
  TrustedKind kind;
  q32 slot;
  StoreRule rule;
  const char *name;  // "Behavior's format"
};

constexpr TrustedField trustedFields[] = {
#define TRUSTED_FIELD(kind, className, field, slot, rule) {TrustedKind::kind, slot, StoreRule::rule, #className "'s " #field},
#define TRUSTED_ELEMENTS(kind, className, rule)
#define CHECKED_FIELD(className, field, slot, guard)
#include "mman/mmTrustedFields.def"
#undef TRUSTED_FIELD
#undef TRUSTED_ELEMENTS
#undef CHECKED_FIELD
};

struct TrustedElements {
  TrustedKind kind;
  StoreRule rule;
  const char *name;  // "MethodDictionary's elements"
};

constexpr TrustedElements trustedElements[] = {
#define TRUSTED_FIELD(kind, className, field, slot, rule)
#define TRUSTED_ELEMENTS(kind, className, rule) {TrustedKind::kind, StoreRule::rule, #className "'s elements"},
#define CHECKED_FIELD(className, field, slot, guard)
#include "mman/mmTrustedFields.def"
#undef TRUSTED_FIELD
#undef TRUSTED_ELEMENTS
#undef CHECKED_FIELD
};

// The kinds told by a class's chain; a message from C is an instance of
// the installed class itself, the only one whose instances the engine
// makes and reads as messages.
constexpr TrustedKind trustedKinds[] = {TrustedKind::behavior, TrustedKind::block, TrustedKind::methodDictionary,
                                        TrustedKind::compiledCode};

bool isClassOop(oop c) { return oopIsObj(c) && !classTagIsIndex(objClassTag(c)) && isPointerObjectOf(c, 1); }

// Whether [cls] is [ancestor] or inherits from it.
bool inheritsFrom(oop cls, oop ancestor) {
  oop c = cls;
  for (int depth = 0; isClassOop(c) && depth < maxClassChainLength; ++depth, c = classSuperclass(c))
    if (c == ancestor) return true;
  return false;
}

// Metaclass: the class of the class of Array (the load checked both shapes,
// and no program changes a class's class word).
oop metaclassClass() { return objClassTag(objClassTag(sysOop(arrayClassX))); }

// Behavior: the highest class in Metaclass's chain whose instances have the
// three class slots.
oop behaviorClass() {
  oop found = nonOop;
  oop c = metaclassClass();
  for (int depth = 0; isClassOop(c) && depth < maxClassChainLength; ++depth, c = classSuperclass(c))
    if (classFixedFields(c) > classFormatSlot) found = c;
  return found;
}

// MethodDictionary: the class of Array's method dictionary, an indexable
// pointer class with named fields before its pairs.
oop methodDictionaryClass() {
  oop array = sysOop(arrayClassX);
  if (!isPointerObjectOf(array, 2) || !oopIsObj(objSlot(array, 1))) return nonOop;
  oop cls = objClassTag(objSlot(array, 1));
  q32 format = classFormat(cls);
  bool shaped = (format & classPointersBit) && (format & classIndexableBit) && (format & classFixedFieldsMask);
  return isClassOop(cls) && shaped ? cls : nonOop;
}

// CompiledCode: the highest class with the two fields every method has in
// the chain of the class of a method of Array's.
oop compiledCodeClass() {
  oop dict = isPointerObjectOf(sysOop(arrayClassX), 2) ? objSlot(sysOop(arrayClassX), 1) : nonOop;
  if (!isPointerObject(dict)) return nonOop;
  q32 named = classFixedFields(objClassTag(dict)), slots = objOopDataSlots(dict);
  oop method = nonOop;
  for (q32 k = named + 1; k < slots && method == nonOop; k += 2)
    if (isPointerObjectOf(objSlot(dict, k), 2)) method = objSlot(dict, k);
  if (method == nonOop) return nonOop;
  oop found = nonOop, c = objClassTag(method);
  for (int depth = 0; isClassOop(c) && depth < maxClassChainLength; ++depth, c = classSuperclass(c))
    if (classFixedFields(c) >= 2) found = c;
  return found;
}

// The class that declares [kind]'s fields; nonOop for none.
oop rootClassOf(TrustedKind kind) {
  switch (kind) {
  case TrustedKind::none: break;
  case TrustedKind::behavior: return behaviorClass();
  case TrustedKind::block: return sysOop(blockClosureClassX);
  case TrustedKind::methodDictionary: return methodDictionaryClass();
  case TrustedKind::compiledCode: return compiledCodeClass();
  case TrustedKind::externalMessage: return externalMessageClassX >= 0 ? sysOop(externalMessageClassX) : nonOop;
  }
  return nonOop;
}

// What a program may not do to an object of [kind]: "a block keeps ...".
const char *kindKeepsText(TrustedKind kind) {
  switch (kind) {
  case TrustedKind::none: break;
  case TrustedKind::behavior: return "a class keeps its class and identity";
  case TrustedKind::block: return "a block keeps its class and identity";
  case TrustedKind::methodDictionary: return "a method dictionary keeps its class and identity";
  case TrustedKind::compiledCode: return "a method keeps its class and identity";
  case TrustedKind::externalMessage: return "a message from C keeps its class and identity";
  }
  return nullptr;
}

constexpr const char *fixedShapeRefusal = "a method's shared temporaries and a block's copied values keep their size and identity";
constexpr const char *shapeKeptRefusal = "an object keeps at least the fields its class names";
constexpr const char *frozenMethodRefusal = "the method is frozen since it ran: it keeps its fields and immutability";
constexpr const char *frozenBytesRefusal =
    "the bytecodes of a method are frozen since it ran: they keep their bytes, identity and immutability";

// Whether [o] is a compiled method or block method that a translation
// froze (tMain), or the byte object of the bytecodes of one; the second
// walks the objects referring to [o], which only refused requests do.
bool isFrozenVMethod(oop o) { return trustedKindOf(o) == TrustedKind::compiledCode && objIsFrozen(o); }
bool isFrozenVMethodBytes(oop o) {
  if (!isByteObject(o) || !objIsFrozen(o)) return false;
  auto holdsAsBytes = [](oop bytes, oop candidate) {
    return isPointerObjectOf(candidate, 2) && objSlot(candidate, 0) == bytes && isFrozenVMethod(candidate);
  };
  return scanReferentsOf(o, holdsAsBytes, 0, 0) != 0;
}

// Whether [replacement] may stand for [o] wherever [o] is referred to.
bool replacementKeepsShape(oop o, oop replacement) {
  q32 named = classFixedFields(objClass(o));
  return named == 0 || isPointerObjectOf(replacement, named);
}

// Why [o] may not be exchanged, replaced or given another class, or null:
// its kind, a shape code trusts, or the bytecodes of a method that has run.
const char *identityRefusal(oop o) {
  if (const char *text = kindKeepsText(trustedKindOf(o))) return text;
  if (!oopIsObj(o)) return nullptr;
  if (objShapeIsFixed(o) && objHasPtrs(o)) return fixedShapeRefusal;
  return isFrozenVMethodBytes(o) ? frozenBytesRefusal : nullptr;
}

// Whether [o] is a Symbol: an instance of Symbol, of TwoByteSymbol or of a
// subclass of either.
bool isSymbol(oop o) {
  if (!oopIsObj(o) || classTagIsIndex(objClassTag(o))) return false;
  oop cls = objClassTag(o);
  return inheritsFrom(cls, sysOop(byteSymbolClassX)) || inheritsFrom(cls, sysOop(twoByteSymbolClassX));
}

// Whether the pointer object [holder] holds [o] in one of its slots.
bool holds(oop holder, oop o) {
  if (!isPointerObject(holder)) return false;
  for (q32 i = 0, n = objOopDataSlots(holder); i < n; ++i)
    if (objSlot(holder, i) == o) return true;
  return false;
}

// Whether a method dictionary holds [selector] where a selector goes:
// the dictionaries are sorted by the hashes of those.
bool isDictionarySelector(oop selector) {
  auto keyedBy = [](oop key, oop dict) {
    if (trustedKindOf(dict) != TrustedKind::methodDictionary) return false;
    q32 named = classFixedFields(objClassTag(dict)), slots = objOopDataSlots(dict);
    for (q32 k = named; k < slots; k += 2)
      if (objSlot(dict, k) == key) return true;
    return false;
  };
  return scanReferentsOf(selector, keyedBy, 0, 0) != 0;
}

// Why a one-way become may not replace [o], which the engine reaches by a
// road of its own besides the heap's references, or null: the registry's
// slots (a selector the engine sends, a class or semaphore it keeps), the
// selectors whose sends the translator inlines and those method
// dictionaries are sorted by.  The replacement would take their places
// there with none of their meaning.
const char *engineReferenceRefusal(oop o) {
  for (oopInt i = 0, n = sysOopRegistrySlots(); i < n; ++i)
    if (sysOop(int(i)) == o) return "an object the engine registers keeps its identity: the engine refers to it as it is";
  if (!isSymbol(o)) return nullptr;
  if (holds(sysOop(specialSelectorsX), o))
    return "a special selector keeps its identity: translated code inlines its sends";
  if (isDictionarySelector(o)) return "a selector keeps its identity: the method dictionaries are sorted by its hash";
  return nullptr;
}

// The row of the elements of [kind]'s objects, or null when they are not
// trusted.
const TrustedElements *elementsRow(TrustedKind kind) {
  for (const TrustedElements &e : trustedElements)
    if (e.kind == kind) return &e;
  return nullptr;
}

// The refusal's text: the field [name] and what [rule] lets it hold.
const char *refusalText(const char *name, StoreRule rule) {
  static char text[160];
  const char *takes = rule == StoreRule::methods ? "takes only a MethodDictionary whose methods may run on the class's instances"
                      : rule == StoreRule::pairs ? "take only selectors and, as methods, nil or methods that may run there"
                                                 : "is the engine's";
  snprintf(text, sizeof text, "%s %s", name, takes);
  return text;
}

// A compiled method's shape: its header a SmallInteger or bytes, then its
// class (a block method's outer method is none).
bool methodShaped(oop m) {
  if (!isPointerObjectOf(m, 2)) return false;
  oop header = objSlot(m, 0);
  return (oopIsInt(header) || (oopIsObj(header) && !objHasPtrs(header) && objDataSize(header) > 0)) &&
         isEngineClass(objSlot(m, 1));
}

// A class whose methods may be borrowed: they read no field and trust
// nothing of their receiver's kind, nor its tags.
bool lendsMethods(oop mclass) {
  return classFixedFields(mclass) == 0 && trustedKindOfInstances(mclass) == TrustedKind::none &&
         mclass != sysOop(smallIntegerClassX) && mclass != sysOop(characterClassX);
}

// Whether [dict] is the method dictionary of a class that objects with
// trusted elements inherit from.
bool dictionaryReachesTrustedElements(oop dict) {
  for (const TrustedElements &e : trustedElements) {
    oop c = rootClassOf(e.kind);
    for (int depth = 0; isClassOop(c) && depth < maxClassChainLength; ++depth, c = classSuperclass(c))
      if (isPointerObjectOf(c, 2) && objSlot(c, 1) == dict) return true;
  }
  return false;
}

// Whether [dict] may be the method dictionary of class [cls]: a
// MethodDictionary whose every method may run on cls's instances (nil
// where a method goes is none).
bool dictionaryFits(oop dict, oop cls) {
  if (trustedKindOf(dict) != TrustedKind::methodDictionary) return false;
  q32 named = classFixedFields(objClassTag(dict)), slots = objOopDataSlots(dict);
  for (q32 k = named; k + 1 < slots; k += 2) {
    oop m = objSlot(dict, k + 1);
    if (m != nilOop() && !trustedMethodRunsOn(m, cls)) return false;
  }
  return true;
}

// Whether [value] may go into slot [slot] of method dictionary [dict],
// whose class is not known: a selector, or nil, a method of the class
// whose dictionary it is (or of a subclass's, which the lookup then
// refuses), or a method that may be borrowed, unless objects whose
// elements are trusted may find it there.
bool pairAllows(oop dict, q32 slot, oop value) {
  if (((slot - classFixedFields(objClassTag(dict))) & 1) == 0) return true;
  if (value == nilOop()) return true;
  if (!methodShaped(value)) return false;
  oop mclass = objSlot(value, 1);
  if (isPointerObjectOf(mclass, 2) && objSlot(mclass, 1) == dict) return true;
  return lendsMethods(mclass) && !dictionaryReachesTrustedElements(dict);
}

bool storeAllowedBy(StoreRule rule, oop o, q32 slot, oop value) {
  switch (rule) {
  case StoreRule::refused: return false;
  case StoreRule::methods: return dictionaryFits(value, o);
  case StoreRule::pairs: return pairAllows(o, slot, value);
  }
  return false;
}

// The kind a class's chain tells, against the kernel classes found again.
TrustedKind kindByChain(oop cls) {
  oop roots[std::size(trustedKinds)];
  for (size_t i = 0; i < std::size(trustedKinds); ++i) roots[i] = rootClassOf(trustedKinds[i]);
  oop c = cls;
  for (int depth = 0; isClassOop(c) && depth < maxClassChainLength; ++depth, c = classSuperclass(c))
    for (size_t i = 0; i < std::size(trustedKinds); ++i)
      if (c == roots[i]) return trustedKinds[i];
  return TrustedKind::none;
}

// ---- The kinds of classes, remembered ------------------------------------------------
// Every store the gate is asked about reads the kind of its object's class,
// and the walk of the chain against the kernel classes found again cost a
// C API store more than the store itself: the kind of a class is kept.  It
// holds while the class's oop names it and its chain and the kernel classes
// stay.  A class's superclass takes no store but the engine's, and the
// registry's slots of Array and BlockClosure none at all; a collection that
// may move or free oops, every exchange, replacement and change of class,
// and the message class's registration forget every kind
// (trustedKindsForget).  A store the gate is asked into a class or method
// dictionary (Array's dictionary tells MethodDictionary and CompiledCode)
// forgets them, and no kind is kept until the gate is asked again, after
// the store.  Only a class or metaclass is kept: any other object's slot 0
// is the program's.
struct KeptKind {
  oop cls;
  q32 generation;  // kindsGeneration when it was found
  TrustedKind kind;
};
constexpr q32 keptKindsCount = 64;
q32 kindsGeneration = 1;
bool kindsUnsettled;  // a store asked into what tells the kinds may be under way
KeptKind keptKinds[keptKindsCount];

// At each ask of the gate: the store the last one let through is done.
void settleKinds() {
  if (!kindsUnsettled) return;
  kindsUnsettled = false;
  ++kindsGeneration;
}

KeptKind &keptKindSlot(oop cls) { return keptKinds[(q32(cls) >> 3) * 0x9e3779b1u >> 26]; }
static_assert(keptKindsCount == 1u << (32 - 26));

// The kind of an instance of [cls], found again.
TrustedKind kindOfInstancesFound(oop cls) {
  oop meta = metaclassClass();
  // Instances of Metaclass are metaclasses, and those of a metaclass classes.
  if (cls == meta || objClassTag(cls) == meta) return TrustedKind::behavior;
  if (cls == sysOop(blockClosureClassX)) return TrustedKind::block;  // every block, at once
  if (externalMessageClassX >= 0 && cls == sysOop(externalMessageClassX)) return TrustedKind::externalMessage;
  return kindByChain(cls);
}

// Whether [cls] is a class or a metaclass, whose chain only the engine changes.
bool isKernelKeptClass(oop cls) {
  oop meta = metaclassClass(), clsClass = objClassTag(cls);
  return clsClass == meta || (oopIsObj(clsClass) && !classTagIsIndex(clsClass) && objClassTag(clsClass) == meta);
}

}  // namespace

void trustedKindsForget() { ++kindsGeneration; }

TrustedKind trustedKindOfInstances(oop cls) {
  KeptKind &kept = keptKindSlot(cls);
  if (kept.cls == cls && kept.generation == kindsGeneration) return kept.kind;
  if (!isClassOop(cls)) return TrustedKind::none;
  TrustedKind kind = kindOfInstancesFound(cls);
  if (!kindsUnsettled && isKernelKeptClass(cls)) kept = {cls, kindsGeneration, kind};
  return kind;
}

TrustedKind trustedKindOf(oop o) {
  if (!oopIsObj(o) || classTagIsIndex(objClassTag(o))) return TrustedKind::none;
  return trustedKindOfInstances(objClassTag(o));
}

q32 trustedGateAsked;

const char *trustedStoreRefusal(oop o, q32 slot, oop value) {
  ++trustedGateAsked;
  settleKinds();
  TrustedKind kind = trustedKindOf(o);
  if (kind == TrustedKind::none) return nullptr;
  trustedKindsForget();  // a store into what tells the kinds may change them
  kindsUnsettled = true;
  for (const TrustedField &f : trustedFields)
    if (f.kind == kind && f.slot == slot)
      return storeAllowedBy(f.rule, o, slot, value) ? nullptr : refusalText(f.name, f.rule);
  const TrustedElements *e = elementsRow(kind);
  if (e == nullptr || slot < classFixedFields(objClassTag(o)) || storeAllowedBy(e->rule, o, slot, value)) return nullptr;
  return refusalText(e->name, e->rule);
}

bool trustedElementsGuarded(oop o) {
  if (!oopIsObj(o) || classTagIsIndex(objClassTag(o)) || classFixedFields(objClassTag(o)) == 0) return false;
  return elementsRow(trustedKindOf(o)) != nullptr;
}

bool trustedElementsReach(oop mclass) {
  if (!isClassOop(mclass)) return true;
  for (const TrustedElements &e : trustedElements)
    if (inheritsFrom(rootClassOf(e.kind), mclass)) return true;
  return false;
}

bool trustedFieldOfInstances(oop mclass, q32 slot) {
  TrustedKind kind = trustedKindOfInstances(mclass);
  if (kind == TrustedKind::none) return false;
  for (const TrustedField &f : trustedFields)
    if (f.kind == kind && f.slot == slot) return true;
  return false;
}

const char *immutableStoreRefusal(oop o) {
  if (isFrozenVMethod(o)) return frozenMethodRefusal;
  return isFrozenVMethodBytes(o) ? frozenBytesRefusal : nullptr;
}

const char *becomeRefusal(oop a, oop b) {
  ++trustedGateAsked;
  settleKinds();
  trustedKindsForget();
  for (oop o : {a, b})
    if (const char *text = identityRefusal(o)) return text;
  return replacementKeepsShape(a, b) && replacementKeepsShape(b, a) ? nullptr : shapeKeptRefusal;
}

const char *oneWayBecomeRefusal(oop o, oop replacement) {
  ++trustedGateAsked;
  settleKinds();
  trustedKindsForget();
  if (const char *text = identityRefusal(o)) return text;
  if (!replacementKeepsShape(o, replacement)) return shapeKeptRefusal;
  return engineReferenceRefusal(o);
}

const char *classChangeRefusal(oop o, oop cls) {
  ++trustedGateAsked;
  settleKinds();
  trustedKindsForget();
  if (const char *text = identityRefusal(o)) return text;
  if (trustedKindOfInstances(cls) == TrustedKind::none) return nullptr;
  return "no object becomes a class, a block, a method dictionary, a method or a message from C";
}

const char *hashSetRefusal(oop o) {
  if (isSymbol(o)) return "a Symbol keeps its identity hash: the method dictionaries are sorted by it";
  switch (trustedKindOf(o)) {
  case TrustedKind::behavior: return "a class keeps its identity hash: the method cache is keyed by it";
  case TrustedKind::compiledCode: return "a method keeps its identity hash: its native code is found by it";
  default: return nullptr;
  }
}

bool trustedMethodRunsOn(oop method, oop cls) {
  if (!methodShaped(method)) return false;
  oop mclass = objSlot(method, 1);
  return inheritsFrom(cls, mclass) || (lendsMethods(mclass) && !trustedElementsReach(cls));
}

