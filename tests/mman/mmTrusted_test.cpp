// The fields the engine trusts, through every primitive a program stores,
// exchanges or re-classes with: each refused road fails with entry 12 and
// changes nothing, each allowed one does what it did.
#include "mman/mmBecome.h"
#include "mman/mmIndexPrims.h"
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "mman/mmScavenge.h"
#include "mman/mmStringPrims.h"
#include "mman/mmTrusted.h"
#include "stack/primCall.h"
#include "support/testHeap.h"

#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace {

class Trusted : public SpaceObjFixture {
protected:
  oop dictionaryClass = 0, methodClass = 0, fieldsClass = 0, plainClass = 0;

  void SetUp() override {
    SpaceObjFixture::SetUp();
    initSubscriptPrims();
    initBecomePrims();
    // Array's method dictionary names the class of method dictionaries,
    // and its method the class of methods.
    dictionaryClass = heap.makeClass("MethodDictionary", heap.objectClass, fmtPointers | fmtIndexable | 1);
    methodClass = heap.makeClass("CompiledMethod", heap.objectClass, fmtPointers | fmtIndexable | 2);
    objSetSlotNoCheck(heap.arrayClass, 1, dictionary({methodOf(heap.arrayClass)}));
    fieldsClass = heap.makeClass("Four", heap.objectClass, fmtPointers | 4);
    plainClass = heap.makeClass("Plain", heap.objectClass, fmtPointers);
  }

  oop methodOf(oop cls) {
    oop m = heap.ptrObj(fixtureOld, methodClass, 2);
    objSetSlotNoCheck(m, 0, oopFromInt(0));
    objSetSlotNoCheck(m, 1, cls);
    return m;
  }
  // A MethodDictionary of (selector, method) pairs after its one named field.
  oop dictionary(const std::vector<oop> &methods) {
    oop d = heap.ptrObj(fixtureOld, dictionaryClass, q32(1 + 2 * methods.size()));
    for (q32 i = 0; i < methods.size(); ++i) {
      objSetSlotNoCheck(d, 1 + 2 * i, heap.string(fixtureOld, "s"));
      objSetSlotNoCheck(d, 2 + 2 * i, methods[i]);
    }
    return d;
  }
  oop block() { return heap.ptrObj(fixtureOld, heap.blockClosureClass, 3); }
  static oop I(oopInt v) { return oopFromInt(v); }
  // A refusal fails with entry 0 and its text (the fixture's table of
  // SmallIntegers keeps the entry alone).
  static bool refused(const PrimOutcome &r) { return r.failed && r.error == primErrorEntry(primErrGeneral); }
  // An Array as a method makes its shared temporaries, or a block its
  // copied values: marked as of fixed shape.
  oop fixedShapeArray(q32 slots) {
    oop a = heap.array(fixtureOld, slots);
    objSetMiscBits(a, shapeFixedBit);
    return a;
  }
};

// Every named store road, 74 and its mirror 174, on one table.
TEST_F(Trusted, NamedStoresIntoTheFieldsTheEngineReadsAreRefused) {
  oop cls = fieldsClass, meta = objClassTag(fieldsClass), b = block();
  oop plainObj = heap.ptrObj(fixtureOld, fieldsClass, 4);
  struct Case {
    const char *what;
    oop target;
    oopInt index;
    oop value;
    bool isRefused;
  } cases[] = {
      {"a class's superclass", cls, 1, heap.arrayClass, true},
      {"a class's format", cls, 3, I(fmtPointers), true},
      {"a metaclass's format", meta, 3, I(fmtPointers | 9), true},
      {"a class's name", cls, 4, heap.string(fixtureOld, "Renamed"), false},
      {"a class's methods: nil", cls, 2, heap.nil, true},
      {"a class's methods: its own", cls, 2, dictionary({methodOf(cls), heap.nil}), false},
      {"a class's methods: an ancestor's", cls, 2, dictionary({methodOf(heap.objectClass)}), false},
      {"a class's methods: a field-less class's", cls, 2, dictionary({methodOf(plainClass)}), false},
      {"a class's methods: a wider class's", plainClass, 2, dictionary({methodOf(fieldsClass)}), true},
      {"a class's methods: a non-method", cls, 2, dictionary({I(7)}), true},
      {"a class's methods: an Array of pairs", cls, 2, heap.array(fixtureOld, 2), true},
      {"a block's method", b, 1, heap.nil, true},
      {"a block's outer context", b, 2, heap.string(fixtureOld, "junk"), true},
      {"a block's copied values", b, 3, heap.array(fixtureOld, 0), true},
      {"a dictionary's own named field", dictionary({}), 1, heap.array(fixtureOld, 1), false},
      {"a method's class", methodOf(plainClass), 2, fieldsClass, true},
      {"a method's header", methodOf(plainClass), 1, I(4), false},
      {"an ordinary object", plainObj, 4, I(5), false},
  };
  for (const Case &c : cases)
    for (q32 prim : {74u, 174u}) {
      oop before = objSlot(c.target, q32(c.index - 1));
      PrimOutcome r = prim == 74 ? callPrimitive(74, c.target, {I(c.index), c.value})
                                 : callPrimitive(174, heap.nil, {c.target, I(c.index), c.value});
      EXPECT_EQ(refused(r), c.isRefused) << c.what << " through " << prim;
      EXPECT_EQ(objSlot(c.target, q32(c.index - 1)), c.isRefused ? before : c.value) << c.what;
      objSetSlotNoCheck(c.target, q32(c.index - 1), before);
    }
}

// A method dictionary's pairs: a selector anywhere, and as a method nil,
// one of the class whose dictionary it is, or one borrowed from a class
// without fields, but not where a method dictionary finds it; every
// element store road keeps to that.
TEST_F(Trusted, ElementStoresIntoAMethodDictionaryKeepItsMethodsRunnable) {
  oop own = methodOf(fieldsClass), borrowed = methodOf(plainClass);
  oop d = dictionary({own});
  objSetSlotNoCheck(fieldsClass, 1, d);
  oop loose = dictionary({heap.nil});
  oop objects = dictionary({heap.nil});
  objSetSlotNoCheck(heap.objectClass, 1, objects);
  struct Case {
    const char *what;
    oop dict;
    oopInt index;
    oop value;
    bool isRefused;
  } cases[] = {
      {"any selector", d, 1, I(5), false},
      {"a SmallInteger as a method", d, 2, I(7), true},
      {"nil", d, 2, heap.nil, false},
      {"the class's own method", d, 2, own, false},
      {"a method of a class it does not belong to", loose, 2, own, true},
      {"a borrowed method", loose, 2, borrowed, false},
      {"a borrowed method where a dictionary finds it", objects, 2, borrowed, true},
  };
  for (const Case &c : cases) {
    oop before = objSlot(c.dict, q32(c.index));
    oop src = dictionary({c.value, c.value});
    objSetSlotNoCheck(src, 1, c.value);
    std::function<PrimOutcome()> roads[] = {
        [&] { return callPrimitive(61, c.dict, {I(c.index), c.value}); },
        [&] { return callPrimitive(161, heap.nil, {c.dict, I(c.index), c.value}); },
        [&] { return callPrimitive(422, c.dict, {before, c.value, I(c.index), I(c.index)}); },
        [&] { return callPrimitive(450, c.dict, {I(c.index), I(c.index), src, I(c.index)}); },
    };
    for (auto &road : roads) {
      EXPECT_EQ(refused(road()), c.isRefused) << c.what;
      EXPECT_EQ(objSlot(c.dict, q32(c.index)), c.isRefused ? before : c.value) << c.what;
      objSetSlotNoCheck(c.dict, q32(c.index), before);
    }
  }
  oop a = heap.array(fixtureOld, 2);
  EXPECT_FALSE(callPrimitive(61, a, {I(2), I(7)}).failed) << "an Array's own stores";
  EXPECT_TRUE(trustedElementsGuarded(d));
  EXPECT_FALSE(trustedElementsGuarded(a));
}

// Classes, blocks and method dictionaries keep their identity and class;
// every other exchange leaves each identity the fields its class names.
// The Arrays translated code reaches into without a test (a method's
// shared temporaries) keep their size and identity; an unmarked one, and
// a copy of a marked one, do not.
TEST_F(Trusted, ExchangesAndClassChangesKeepWhatTheEngineReads) {
  oop four = heap.ptrObj(fixtureOld, fieldsClass, 4), none = heap.ptrObj(fixtureOld, plainClass, 0);
  oop a3 = heap.array(fixtureOld, 3), text = heap.string(fixtureOld, "text"), b = block();
  oop temps = fixedShapeArray(4);
  PrimOutcome copy = callPrimitive(532, temps, {});
  ASSERT_FALSE(copy.failed);
  EXPECT_TRUE(objShapeIsFixed(temps));
  EXPECT_FALSE(objShapeIsFixed(copy.answer) || objShapeIsFixed(a3));
  EXPECT_FALSE(objIsWeak(temps) || objIsEphemeron(temps));
  struct Case {
    const char *what;
    q32 prim;
    oop rcvr, arg;
    bool isRefused;
  } cases[] = {
      {"two classes exchanged", 72, fieldsClass, plainClass, true},
      {"a block and an Array of three", 72, b, a3, true},
      {"a method dictionary and an Array", 72, dictionary({}), heap.array(fixtureOld, 1), true},
      {"four fields for none", 72, four, none, true},
      {"an Array and a String", 72, a3, text, false},
      {"a class replaced everywhere", 108, plainClass, heap.nil, true},
      {"four fields replaced by an immediate", 108, four, I(7), true},
      {"an Array becomes a block", 535, heap.array(fixtureOld, 3), b, true},
      {"a block becomes an Array", 535, b, heap.array(fixtureOld, 3), true},
      {"an Array adopted by BlockClosure", 536, heap.blockClosureClass, heap.array(fixtureOld, 3), true},
      {"shared temporaries exchanged for an empty Array", 72, temps, heap.array(fixtureOld, 0), true},
      {"shared temporaries exchanged for their size", 72, temps, heap.array(fixtureOld, 4), true},
      {"shared temporaries taken by an exchange", 72, heap.array(fixtureOld, 0), temps, true},
      {"shared temporaries replaced everywhere", 108, temps, heap.array(fixtureOld, 0), true},
      {"shared temporaries given another class", 535, temps, heap.ptrObj(fixtureOld, fieldsClass, 4), true},
      {"shared temporaries adopted", 536, fieldsClass, temps, true},
      {"their copy exchanged", 72, copy.answer, heap.array(fixtureOld, 0), false},
  };
  for (const Case &c : cases) {
    oop rcvrClass = objClassTag(c.rcvr), argClass = oopIsObj(c.arg) ? objClassTag(c.arg) : 0;
    q32 rcvrSlots = objOopDataSlots(c.rcvr);
    PrimOutcome r = callPrimitive(c.prim, c.rcvr, {c.arg});
    EXPECT_EQ(refused(r), c.isRefused) << c.what;
    EXPECT_EQ(r.failed, c.isRefused) << c.what;
    if (c.isRefused) {
      EXPECT_EQ(objClassTag(c.rcvr), rcvrClass) << c.what;
      EXPECT_EQ(objOopDataSlots(c.rcvr), rcvrSlots) << c.what;
      if (argClass) {
        EXPECT_EQ(objClassTag(c.arg), argClass) << c.what;
      }
    }
  }
}

// The identity hashes the engine keys on stay: a Symbol's (the method
// dictionaries are sorted by it), a class's and a metaclass's (the method
// cache), a method's (the native methods' tables); any other object's is
// set as asked.
TEST_F(Trusted, TheHashSetterRefusesTheHashesTheEngineKeysOn) {
  oop sym = heap.symbol(fixtureOld, "printString"), method = methodOf(plainClass);
  oop plainObj = heap.ptrObj(fixtureOld, plainClass, 0), text = heap.string(fixtureOld, "printString");
  struct Case {
    const char *what;
    oop rcvr;
    bool isRefused;
  } cases[] = {
      {"a Symbol", sym, true},
      {"a class", plainClass, true},
      {"a metaclass", objClassTag(plainClass), true},
      {"a method", method, true},
      {"an ordinary object", plainObj, false},
      {"a String of a selector's spelling", text, false},
  };
  for (const Case &c : cases) {
    q32 before = getObjHash(c.rcvr);
    PrimOutcome r = callPrimitive(1062, c.rcvr, {I(before == 77 ? 78 : 77)});
    if (c.isRefused) {
      EXPECT_TRUE(refused(r)) << c.what;
      EXPECT_EQ(objHash(c.rcvr), before) << c.what;
    } else {
      EXPECT_FALSE(r.failed) << c.what;
      EXPECT_EQ(objHash(c.rcvr), before == 77 ? 78u : 77u) << c.what;
    }
  }
}

// A message from C: the slots after Message's two are the engine's record
// of the call it serves, but for its result and returnResult; it keeps
// its class and identity.  Before its class is installed no object is one.
TEST_F(Trusted, AMessageFromCKeepsTheEnginesSlots) {
  oop messageClass = heap.makeClass("Message", heap.objectClass, fmtPointers | 2);
  oop externalClass = heap.makeClass("ExternalMessage", messageClass, fmtPointers | 13);
  oop m = heap.ptrObj(fixtureOld, externalClass, 13);
  EXPECT_EQ(trustedKindOf(m), TrustedKind::none);
  int saved = externalMessageClassX;
  externalMessageClassX = allocSysOopSlot();
  ASSERT_GE(externalMessageClassX, 0);
  ASSERT_TRUE(registerSysOop(externalClass, externalMessageClassX));
  EXPECT_EQ(trustedKindOf(m), TrustedKind::externalMessage);
  for (oopInt index = 1; index <= 13; ++index) {
    bool engines = index >= 3 && index <= 11;
    PrimOutcome r = callPrimitive(74, m, {I(index), I(7)});
    EXPECT_EQ(refused(r), engines) << "instVarAt: " << index;
    EXPECT_EQ(objSlot(m, q32(index - 1)), engines ? heap.nil : I(7)) << "instVarAt: " << index;
  }
  EXPECT_TRUE(refused(callPrimitive(72, m, {heap.ptrObj(fixtureOld, externalClass, 13)})));
  EXPECT_TRUE(trustedFieldOfInstances(externalClass, 3));
  EXPECT_FALSE(trustedFieldOfInstances(externalClass, 11));
  freeSysOopSlot(externalMessageClassX);
  externalMessageClassX = saved;
}

// Only a class makes instances and adopts objects: an object with a
// format-like slot 2 is none.
TEST_F(Trusted, OnlyClassesMakeInstances) {
  oop fake = heap.array(fixtureOld, 3);
  objSetSlotNoCheck(fake, 0, fieldsClass);
  objSetSlotNoCheck(fake, 2, I(fmtPointers));
  EXPECT_TRUE(isEngineClass(fieldsClass));
  EXPECT_TRUE(isEngineClass(objClassTag(fieldsClass)));
  EXPECT_FALSE(isEngineClass(fake));
  EXPECT_EQ(callPrimitive(70, fake, {}).error, primErrorEntry(primErrInappropriate));
  EXPECT_EQ(callPrimitive(536, fake, {heap.array(fixtureOld, 0)}).error, primErrorEntry(primErrInappropriate));
  PrimOutcome r = callPrimitive(70, fieldsClass, {});
  ASSERT_FALSE(r.failed);
  EXPECT_EQ(objClassTag(r.answer), fieldsClass);
}

TEST_F(Trusted, KindsFollowTheClassChain) {
  oop subBlock = heap.makeClass("SubBlock", heap.blockClosureClass, fmtPointers | 4);
  EXPECT_EQ(trustedKindOf(heap.ptrObj(fixtureOld, subBlock, 4)), TrustedKind::block);
  EXPECT_EQ(trustedKindOf(dictionary({})), TrustedKind::methodDictionary);
  EXPECT_EQ(trustedKindOf(methodOf(plainClass)), TrustedKind::compiledCode);
  EXPECT_EQ(trustedKindOf(heap.metaclassClass), TrustedKind::behavior);
  EXPECT_EQ(trustedKindOf(heap.array(fixtureOld, 1)), TrustedKind::none);
  EXPECT_EQ(trustedKindOf(I(3)), TrustedKind::none);
  oop ctx = heap.ptrObj(fixtureOld, heap.methodContextClass, 6);
  oteOf(ctx)->classOop = hybridMethodContextTag;
  EXPECT_EQ(trustedKindOf(ctx), TrustedKind::none);
}

// The kind found for a class is kept while its oop names it: a class made
// in new space that dies in a scavenge leaves its oop to the next object
// made there, here a class of no kind.
TEST_F(Trusted, AKeptKindGoesWithTheClassItWasFoundFor) {
  oop subBlock = heap.makeClass("SubBlock", heap.blockClosureClass, fmtPointers | 4);
  auto newClass = [&](oop like, oop superclass) {
    oop c = heap.ptrObj(fixtureNew, objClassTag(like), 3);
    objSetSlotNoCheck(c, 0, superclass);
    objSetSlotNoCheck(c, 2, objSlot(like, 2));
    return c;
  };
  oop blockLike = newClass(subBlock, heap.blockClosureClass);
  EXPECT_EQ(trustedKindOfInstances(blockLike), TrustedKind::block);
  scavengeNewSpace();
  oop plain = newClass(plainClass, heap.objectClass);
  ASSERT_EQ(plain, blockLike);
  EXPECT_EQ(trustedKindOfInstances(plain), TrustedKind::none);
}

// The fields a method's own code may not assign, by the class of the
// method: a class's from a metaclass's method, a metaclass's from
// Metaclass's, a block's and a method's; not the other fields of those
// objects, nor any of an ordinary class.
TEST_F(Trusted, MethodsMayNotAssignTheFieldsTheEngineReads) {
  oop subBlock = heap.makeClass("SubBlock", heap.blockClosureClass, fmtPointers | 4);
  struct Case {
    oop mclass;
    q32 slot;
    bool refused;
  } cases[] = {
      {objClassTag(fieldsClass), 0, true}, {objClassTag(fieldsClass), 1, true},
      {objClassTag(fieldsClass), 2, true}, {objClassTag(fieldsClass), 3, false},
      {heap.metaclassClass, 2, true},      {heap.blockClosureClass, 2, true},
      {subBlock, 1, true},                 {subBlock, 3, false},
      {methodClass, 1, true},              {methodClass, 0, false},
      {fieldsClass, 2, false},             {plainClass, 0, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(trustedFieldOfInstances(c.mclass, c.slot), c.refused) << "case " << (&c - cases);
}

}  // namespace
