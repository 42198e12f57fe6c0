// Method lookup: the class chain through method dictionaries (linear and
// binary search), the method cache and its probes, the vToN tables and
// their blanks, flushing, and basic-access classes.
#include "mman/mmObj.h"
#include "mman/mmClassNames.h"
#include "mman/mmRegistry.h"
#include "stack/frames.h"
#include "stack/sendLog.h"
#include "support/methodDicts.h"
#include "support/testHeap.h"
#include "tran/nmLookup.h"
#include "tran/nmZone.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace {

// Common ground for the lookup tests: small classes, methods and dictionaries built by hand. The
// slots the helpers fill are the ones lookup reads: a class has its superclass in slot 0 and its
// method dictionary in slot 1, and a method has its header in slot 0 and its class in slot 1.
class NmLookup : public SpaceObjFixture {
protected:
  // Each call makes a new string, and lookup tells selectors apart by identity, not by characters.
  // A test must therefore keep the oop it put in a dictionary; a second sel("foo") would not be
  // found.
  oop sel(const char *name) { return heap.string(fixtureOld, name); }
  // A compiled method of Object whose header is a packed SmallInteger.
  oop method(int numArgs = 0, int prim = 0) {
    oop m = heap.array(fixtureOld, 2);
    // The argument count starts at bit 2 and must stay below 8, since 8 << 2 is 1 << 5, the bit
    // that marks a block method.
    q32 header = q32(numArgs) << 2;
    // A primitive adds 254 in the top bits and its number from bit 6: method(1, 60) gives
    // 0x3F800000 | 0xF00 | 4 = 0x3F800F04. Without a primitive these bits stay 0.
    if (prim) header |= 254u << 22 | q32(prim) << 6;
    objSetSlotNoCheck(m, 0, oopFromInt(oopInt(header)));
    objSetSlotNoCheck(m, 1, heap.objectClass);
    return m;
  }
  oop dictionary(std::vector<std::pair<oop, oop>> pairs) { return testMethodDictionary(heap, std::move(pairs)); }
  // The dictionary is stored unchecked, so a test can also pass something that is no dictionary.
  // By default the class has no fields.
  oop classWith(oop superclass, oop dict, q32 format = fmtPointers) {
    oop c = heap.makeClass("C", superclass, format);
    objSetSlotNoCheck(c, 1, dict);
    return c;
  }
  // Lookup answers either a native method's address or a failure code in the same word. Turning
  // the codes into nullptr lets a test assert success before it reads any field.
  static nMethod *nm(q32 answer) { return isTranFailCode(answer) ? nullptr : nmAt(answer); }
};

TEST_F(NmLookup, WalksTheClassChainAndCachesTheAnswer) {
  oop foo = sel("foo"), bar = sel("bar"), baz = sel("baz");
  oop m1 = method(), m2 = method(1);
  oop a = classWith(heap.objectClass, dictionary({{foo, m1}}));
  oop b = classWith(a, dictionary({{bar, m2}}));
  oop c = classWith(b, dictionary({}));
  // The dictionary of c is empty and that of b holds only bar, so the answer comes from a, two
  // superclasses up.
  q32 r = findMethod(foo, c);
  ASSERT_NE(nm(r), nullptr);
  EXPECT_EQ(nm(r)->ms, m1);
  EXPECT_EQ(nm(r)->selector, foo);
  // A hit may be counted in either of the two counters, depending on the probe that found it. Only
  // the sum is compared, so the test does not depend on where the entry landed.
  q32 hitsBefore = lookupCounts[0] + lookupCounts[1];
  EXPECT_EQ(findMethod(foo, c), r) << "a second lookup hits the slot the first one filled";
  EXPECT_EQ(lookupCounts[0] + lookupCounts[1], hitsBefore + 1);
  EXPECT_EQ(nm(findMethod(bar, c))->ms, m2);
  EXPECT_EQ(nmPackedNumArgs(nm(findMethod(bar, c))), 1u);
  EXPECT_EQ(findMethod(baz, c), tranNotUnderstood);
  EXPECT_TRUE(mCacheOK());
}

// Emptying the cache clears the entries the lookups filled since it was
// last emptied (and not the whole cache): every one of them, each time.
TEST_F(NmLookup, EmptyingTheCacheEmptiesEveryEntryFilledSince) {
  oop foo = sel("foo"), bar = sel("bar");
  oop dict = dictionary({{foo, method()}, {bar, method()}});
  std::vector<oop> classes;
  // The classes share one dictionary but are cached separately, so a round makes 80 lookups, 40
  // classes times 2 selectors. The second round shows that the record of filled entries starts
  // afresh after an emptying.
  for (int i = 0; i < 40; i++) classes.push_back(classWith(heap.objectClass, dict));
  for (int round = 0; round < 2; round++) {
    for (oop c : classes) {
      ASSERT_NE(nm(findMethod(foo, c)), nullptr);
      ASSERT_NE(nm(findMethod(bar, c)), nullptr);
    }
    EXPECT_FALSE(mCacheIsEmpty());
    clearMCache();
    EXPECT_TRUE(mCacheIsEmpty()) << "round " << round;
    // The next lookup must succeed without raising the hit count, which shows that it was answered
    // by the full search and not by a leftover entry.
    q32 hitsBefore = lookupCounts[0] + lookupCounts[1];
    EXPECT_NE(nm(findMethod(foo, classes[0])), nullptr);
    EXPECT_EQ(lookupCounts[0] + lookupCounts[1], hitsBefore) << "no entry answers after emptying";
    // Removes the entry the check above has just filled, so that the next round starts from an
    // empty cache.
    clearMCache();
  }
}

TEST_F(NmLookup, SelectorAndClassWithoutHashGetOneAndRetry) {
  oop foo = sel("foo");
  oop c = classWith(heap.objectClass, dictionary({}));
  oop fresh = sel("fresh");
  // The class's hash is cleared explicitly, while a new string is asserted to have none. Even a
  // lookup that fails must leave both with a nonzero hash.
  objSetHash(c, 0);
  ASSERT_EQ(objHash(fresh), 0u);
  EXPECT_EQ(findMethod(fresh, c), tranNotUnderstood);
  EXPECT_NE(objHash(fresh), 0u);
  EXPECT_NE(objHash(c), 0u);
  (void)foo;
}

// Classes fresh from an image have no identity hash yet; were they probed
// with none, every one of them would compete for a selector's two slots
// and a site over three classes would miss the cache on every send.
TEST_F(NmLookup, UnhashedClassesKeepTheirOwnCacheSlots) {
  oop area = sel("area");
  oop shape = classWith(heap.objectClass, dictionary({{area, method()}}));
  std::vector<oop> kinds;
  for (int k = 0; k < 8; ++k) {
    // All eight classes inherit area from shape, so their lookups differ only in the class part of
    // the cache key.
    kinds.push_back(classWith(shape, dictionary({})));
    objSetHash(kinds.back(), 0);
  }
  for (oop k : kinds) ASSERT_NE(nm(findMethod(area, k)), nullptr);
  q32 hitsBefore = lookupCounts[0] + lookupCounts[1];
  for (oop k : kinds) {
    EXPECT_NE(objHash(k), 0u);
    findMethod(area, k);
  }
  EXPECT_EQ(lookupCounts[0] + lookupCounts[1], hitsBefore + kinds.size()) << "the second round hits for every class";
  // Clearing the hashes again makes the open PIC's lookup assign them itself. Its first round
  // fills the cache and is not counted; the second must then hit 8 times out of 8.
  for (oop k : kinds) objSetHash(k, 0);
  for (oop k : kinds) findMethodForOpenPIC(area, k, false);
  hitsBefore = lookupCounts[0] + lookupCounts[1];
  for (oop k : kinds) findMethodForOpenPIC(area, k, false);
  EXPECT_EQ(lookupCounts[0] + lookupCounts[1], hitsBefore + kinds.size()) << "and so through an open PIC";
}

TEST_F(NmLookup, HybridContextTagsLookUpTheContextClass) {
  oop foo = sel("foo"), m = method();
  objSetSlotNoCheck(heap.methodContextClass, 1, dictionary({{foo, m}}));
  q32 r = findMethod(foo, hybridMethodContextTag);
  ASSERT_NE(nm(r), nullptr);
  EXPECT_EQ(nm(r)->ms, m);
  bool cachedUnderClass = false;
  // The whole cache is scanned because the entry's place depends on hashes. What matters is that
  // it is filed under the real class, not under the tag that was passed in.
  for (q32 i = 0; i < mCacheEntries; ++i) cachedUnderClass |= mCacheEntry(i)->classTag == heap.methodContextClass;
  EXPECT_TRUE(cachedUnderClass);
}

TEST_F(NmLookup, LinearAndBinarySearchAtTheirThresholds) {
  for (int pairs : {10, 63, 64, 200}) {  // 126 slots linear, 128 and more binary
    std::vector<std::pair<oop, oop>> entries;
    // All selectors have the same text, so a search that compared characters instead of identity
    // would answer the wrong method. The four sizes make 20, 126, 128 and 400 slots, two on each
    // side of the threshold.
    for (int i = 0; i < pairs; ++i) entries.push_back({sel("s"), method()});
    oop c = classWith(heap.objectClass, dictionary(entries));
    for (auto &e : entries) {
      q32 r = findMethod(e.first, c);
      ASSERT_NE(nm(r), nullptr) << pairs;
      EXPECT_EQ(nm(r)->ms, e.second) << pairs;
    }
    EXPECT_EQ(findMethod(sel("absent"), c), tranNotUnderstood) << pairs;
  }
}

TEST_F(NmLookup, EqualHashesAreScannedBothWays) {
  std::vector<std::pair<oop, oop>> entries;
  for (int i = 0; i < 80; ++i) {
    oop s = sel("s");
    // 80 pairs take 160 slots, enough for binary search. The hashes run from 100 (i = 0 to 7) to
    // 109 (i = 72 to 79), so the search can land anywhere in a run of eight and must look at its
    // neighbours on both sides. They are set before the dictionary is built, because binary search
    // relies on the order by hash.
    objSetHash(s, 100 + i / 8);  // runs of eight equal hashes
    entries.push_back({s, method()});
  }
  oop c = classWith(heap.objectClass, dictionary(entries));
  for (auto &e : entries) EXPECT_EQ(nm(findMethod(e.first, c))->ms, e.second);
}

TEST_F(NmLookup, DamagedClassChainsFailTheLookup) {
  oop foo = sel("foo");
  oop looped = classWith(heap.objectClass, dictionary({}));
  // The selector is not in the class's own dictionary, so following slot 0 leads back to the same
  // class for ever. The lookup has to give up and answer not understood.
  objSetSlotNoCheck(looped, 0, looped);  // its own superclass
  EXPECT_EQ(findMethod(foo, looped), tranNotUnderstood);
  oop bytesAsSuper = classWith(heap.string(fixtureOld, "not a class"), dictionary({}));
  EXPECT_EQ(findMethod(foo, bytesAsSuper), tranNotUnderstood);
  oop badDict = classWith(heap.objectClass, oopFromInt(5));
  EXPECT_EQ(findMethod(foo, badDict), tranNotUnderstood);
}

// What a dictionary holds runs where its code may: a method of the class
// or of an ancestor, or one borrowed from a class without fields; any
// other (its code reads fields the receiver may lack) ends the run with a
// report, as a word that is no method does.
TEST_F(NmLookup, ADictionaryRunsOnlyMethodsThatMayRunOnItsInstances) {
  oop foo = sel("foo");
  // The low part of the format counts the fields: Wide has 4, Narrow 1 and Fieldless none. A
  // method of Wide could read a field that an instance of Narrow does not have.
  oop wide = heap.makeClass("Wide", heap.objectClass, fmtPointers | 4);
  oop narrow = heap.makeClass("Narrow", heap.objectClass, fmtPointers | 1);
  oop fieldless = heap.makeClass("Fieldless", heap.objectClass, fmtPointers);
  auto methodOf = [&](oop cls) {
    oop m = method();
    objSetSlotNoCheck(m, 1, cls);
    return m;
  };
  // The class slot of this method, and of the one with the nil header, names Object, an ancestor
  // of Narrow. Only the header can therefore be the ground for refusing them.
  oop blockMethod = methodOf(heap.objectClass);
  objSetSlotNoCheck(blockMethod, 0, oopFromInt(1 << 5));
  oop nilHeader = methodOf(heap.objectClass);
  objSetSlotNoCheck(nilHeader, 0, heap.nil);
  // Each refusal says why: what the value is, and what keeps it from running.
  const char *noMethod = "found 7 in a method dictionary, which is no compiled method";
  const char *badHeader = "found an Array in a method dictionary whose header is nil, no method's header";
  const char *blockMark = "found an Array in a method dictionary whose header bears a block method's mark";
  const char *notHere = "found an Array in a method dictionary that may not run there: it is no method of the class "
                        "or of a superclass, nor one that a class without fields lends";
  struct Case {
    const char *what;
    oop holder, value;
    const char *refusal;  // nullptr where it runs
  } cases[] = {
      {"its own", narrow, methodOf(narrow), nullptr},
      {"an ancestor's", narrow, methodOf(heap.objectClass), nullptr},
      {"borrowed from a class without fields", narrow, methodOf(fieldless), nullptr},
      {"of a class with more fields", narrow, methodOf(wide), notHere},
      {"a block's method", narrow, blockMethod, blockMark},
      {"a header that is nil", narrow, nilHeader, badHeader},
      {"a SmallInteger", narrow, oopFromInt(7), noMethod},
  };
  for (const Case &c : cases) {
    // Storing the dictionary directly bypasses any flushing, so the cache is cleared by hand.
    // Otherwise the answer an earlier case left for the same selector and class would be found
    // instead.
    objSetSlotNoCheck(c.holder, 1, dictionary({{foo, c.value}}));
    clearMCache();
    if (!c.refusal) {
      EXPECT_NE(nm(findMethod(foo, c.holder)), nullptr) << c.what;
    } else {
      // The lookup runs in a child process, so its exit ends neither this test nor the remaining
      // cases, and nothing it changes is seen here.
      EXPECT_EXIT(findMethod(foo, c.holder), testing::ExitedWithCode(noMethodShapeExitStatus), c.refusal) << c.what;
    }
  }
  // nil where a method goes is none: the superclass's answers.
  oop inherited = method();
  objSetSlotNoCheck(heap.objectClass, 1, dictionary({{foo, inherited}}));
  objSetSlotNoCheck(narrow, 1, dictionary({{foo, heap.nil}}));
  clearMCache();
  EXPECT_EQ(nm(findMethod(foo, narrow))->ms, inherited);
  objSetSlotNoCheck(heap.objectClass, 1, heap.nil);
}

TEST_F(NmLookup, VToNTablesFindBlanksAndMoveToFront) {
  oop m = method(), foo = sel("foo"), bar = sel("bar");
  // Selector 0 makes a blank, a native method not yet tied to a selector. The order of the queries
  // below matters: asking with 0 leaves it blank, asking for foo claims it, and only then does bar
  // find nothing.
  q32 blank = addNMethod(m, 0);
  ASSERT_NE(nm(blank), nullptr);
  EXPECT_EQ(vToNMethod(m, 0), blank) << "selector 0 answers any native method of the method";
  EXPECT_EQ(vToNMethod(m, foo), blank) << "the blank takes the selector";
  EXPECT_EQ(nmAt(blank)->selector, foo);
  EXPECT_EQ(vToNMethod(m, bar), 0u);
  q32 second = addNMethod(m, bar);
  EXPECT_EQ(vToNMethod(m, bar), second);
  EXPECT_EQ(vToNMethod(m, foo), blank);
  // The query for foo just above moved its native method to the front, so the link that holds its
  // address is found again after the chain has been reordered.
  EXPECT_EQ(*findNMethodLinkBefore(nmAt(blank)), blank);
  EXPECT_TRUE(nMethodIsInTables(blank));
  EXPECT_TRUE(isNMethod(blank));
}

TEST_F(NmLookup, BlockMethodsLiveInTheirArgumentCountsTable) {
  oop blockMethod = heap.array(fixtureOld, 2);
  // The header is 32 + 8 = 40. The argument count of 2 selects the table the native method must be
  // in.
  objSetSlotNoCheck(blockMethod, 0, oopFromInt(1 << 5 | 2 << 2));  // block flag, 2 arguments
  q32 r = addNMethod(blockMethod, 0);
  ASSERT_NE(nm(r), nullptr);
  EXPECT_TRUE(nmHasStatus(nm(r), nmStatusBlock));
  EXPECT_EQ(nTableForNMethod(nm(r)), &allVToNTables[block2NTableX]);
  EXPECT_EQ(blockVToNMethod(blockMethod, 2), r);
  nmFlushCachedCodeForMethod(blockMethod);
  EXPECT_EQ(blockVToNMethod(blockMethod, 2), 0u);
  EXPECT_TRUE(nmIsFree(nmAt(r)));
}

TEST_F(NmLookup, FlushingASelectorUnlinksItsNativeMethods) {
  oop foo = sel("foo"), m = method();
  oop c = classWith(heap.objectClass, dictionary({{foo, m}}));
  q32 r = findMethod(foo, c);
  // The flush must drop the cache entry as well as unlink the native method. If the entry stayed,
  // the next lookup would answer r again.
  nmFlushLookupEntriesForSelector(foo);
  EXPECT_TRUE(nmHasStatus(nmAt(r), nmStatusUnlinked));
  q32 again = findMethod(foo, c);
  EXPECT_NE(again, r) << "lookups skip the unlinked native method";
  // A selector without a hash cannot have been cached, and flushing it must not give it one.
  oop neverLookedUp = sel("never");
  nmFlushLookupEntriesForSelector(neverLookedUp);
  EXPECT_EQ(objHash(neverLookedUp), 0u);
}

TEST_F(NmLookup, PrimitiveNumbersFromBothHeaderForms) {
  EXPECT_EQ(getPrimitiveNumber(method(1, 60)), 60);
  EXPECT_EQ(getPrimitiveNumber(method(0, 0)), 0);
  oop bytes = heap.byteObj(fixtureOld, heap.byteArrayClass, 8);
  // The primitive number follows the 254 with its high byte first: 0x01, 0x2C is 256 + 44 = 300.
  // The argument count is in the second byte.
  q8 b[] = {0x80, 2, 0, 0, 254, 0x01, 0x2C, 0};  // extended header, 2 arguments, primitive 300
  memcpy(objBytePtr(bytes), b, sizeof b);
  oop m = heap.array(fixtureOld, 2);
  objSetSlotNoCheck(m, 0, bytes);
  EXPECT_EQ(getPrimitiveNumber(m), 300);
  EXPECT_EQ(vMethodNumArgs(m), 2);
}

TEST_F(NmLookup, BasicAccessClassOfASubclassOfArray) {
  oop at = sel("at:"), atPut = sel("at:put:"), size = sel("size");
  objSetSlotNoCheck(heap.registry, atSelectorX, at);
  objSetSlotNoCheck(heap.registry, atPutSelectorX, atPut);
  objSetSlotNoCheck(heap.registry, sizeSelectorX, size);
  objSetSlotNoCheck(heap.arrayClass, 1, dictionary({{at, method(1, 60)}, {atPut, method(2, 61)}, {size, method(0, 62)}}));
  oop sub = classWith(heap.arrayClass, dictionary({}), fmtPointers | fmtIndexable);
  EXPECT_EQ(basicAccessClass(heap.arrayClass, 0), heap.arrayClass);
  EXPECT_EQ(basicAccessClass(sub, 1), heap.arrayClass);
  // Only at:put: is overridden, with primitive 99 in place of 61. Reading still reaches Array's
  // own at: and size, so argument 0 answers Array while argument 1 answers 0.
  oop overriding = classWith(heap.arrayClass, dictionary({{atPut, method(2, 99)}}), fmtPointers | fmtIndexable);
  EXPECT_EQ(basicAccessClass(overriding, 0), heap.arrayClass);
  EXPECT_EQ(basicAccessClass(overriding, 1), 0u) << "writing needs the same write primitive";
}

}  // namespace

namespace {

// Method names as the printers find them in the dictionaries, and the
// watch lists that lookup and translation consult.  Class names come from
// the name slot of Array.
class NmMethodNames : public NmLookup {
protected:
  // Animal defines eat, Dog defines speak and Puppy defines nothing, so a Puppy inherits one
  // method from its superclass and one from the class above that.
  oop animal = 0, dog = 0, puppy = 0, speak = 0, eat = 0, speakM = 0, eatM = 0;
  void SetUp() override {
    NmLookup::SetUp();
    objSetSlotNoCheck(heap.registry, doesNotUnderstandSelectorX, sel("doesNotUnderstand:"));
    // These globals outlive a test. They are reset before and after each one, so that an index
    // found in one test's heap is not used in another's.
    classNameX = thisClassX = -1;
    speak = sel("speak");
    eat = sel("eat");
    animal = heap.makeClass("Animal", heap.objectClass, fmtPointers);
    dog = heap.makeClass("Dog", animal, fmtPointers);
    puppy = heap.makeClass("Puppy", dog, fmtPointers);
    speakM = methodOf(dog);
    eatM = methodOf(animal);
    objSetSlotNoCheck(animal, 1, dictionary({{eat, eatM}}));
    objSetSlotNoCheck(dog, 1, dictionary({{speak, speakM}}));
    objSetSlotNoCheck(puppy, 1, dictionary({}));
  }
  // The watch lists and the translation flag are global too; left set, they would make lookups in
  // later tests print reports.
  void TearDown() override {
    classNameX = thisClassX = -1;
    makeCSel(nullptr, 0);
    makeCCls(nullptr, 0);
    checkXlateSelectors = 0;
    NmLookup::TearDown();
  }
  oop methodOf(oop mclass) {
    oop m = method();
    objSetSlotNoCheck(m, 1, mclass);
    return m;
  }
  // A block method (bit 5 of the packed header) inside [outer].
  oop blockIn(oop outer) {
    oop b = method();
    objSetSlotNoCheck(b, 0, oopFromInt(oopIntVal(objSlot(b, 0)) | 0x20));
    objSetSlotNoCheck(b, 1, outer);
    return b;
  }
  template <class Print> static std::string printed(Print print) {
    char *text = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&text, &length);
    print(out);
    // The stream's buffer and length are certain only once it is flushed or closed, so the string
    // is made after fclose. The buffer then belongs to the caller and is freed here.
    fclose(out);
    std::string s(text, length);
    free(text);
    return s;
  }
};

TEST_F(NmMethodNames, MethodsPrintAsClassSelectorAndDefiningClass) {
  oop closureClass = heap.makeClass("BlockClosure", heap.objectClass, fmtPointers | 3);
  objSetSlotNoCheck(heap.registry, blockClosureClassX, closureClass);
  oop aPuppy = heap.ptrObj(fixtureOld, puppy, 0);
  oop home = heap.ptrObj(fixtureOld, heap.methodContextClass, contextSlots);
  objSetSlotNoCheck(home, ctxMethod, speakM);
  objSetSlotNoCheck(home, ctxReceiver, aPuppy);
  oop block = blockIn(speakM), inner = blockIn(block);
  // Slot 0 holds the block's method and slot 1 the context it was made in, or nil for a block that
  // keeps none.
  auto closure = [&](oop m, oop outer) {
    oop c = heap.ptrObj(fixtureOld, closureClass, 3);
    objSetSlotNoCheck(c, 0, m);
    objSetSlotNoCheck(c, 1, outer);
    return c;
  };
  // The context in which the nested block was made. Its receiver is the outer block's closure,
  // which leads on to home and so to the Puppy, whose class the name must show.
  oop blockContext = heap.ptrObj(fixtureOld, heap.blockContextClass, contextSlots);
  objSetSlotNoCheck(blockContext, ctxMethod, block);
  objSetSlotNoCheck(blockContext, ctxReceiver, closure(block, home));
  // The class in parentheses is the one that defines the method, given only when it differs from
  // the receiver's class. With no outer context there is no receiver to find, so the copying block
  // prints Dog alone.
  struct Case {
    const char *what;
    oop receiver, method;
    const char *text;
  } cases[] = {
      {"its own class", heap.ptrObj(fixtureOld, dog, 0), speakM, "Dog>>speak\n"},
      {"found in a superclass", aPuppy, eatM, "Puppy(Animal)>>eat\n"},
      {"in no dictionary", aPuppy, methodOf(dog), ">>unboundMethod\n"},
      {"a block through its outer context", closure(block, home), block, "[] in Puppy(Dog)>>speak\n"},
      {"a nested block through both contexts", closure(inner, blockContext), inner, "[] in Puppy(Dog)>>speak\n"},
      {"a copying block through outerMethod", closure(inner, heap.nil), inner, "[] in Dog>>speak\n"},
      {"no method at all", aPuppy, oopFromInt(3), ">>unboundMethod\n"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(printed([&](FILE *out) { printMethodName(out, c.receiver, c.method); }), c.text) << c.what;
  EXPECT_EQ(printed([&](FILE *out) { printMethod(out, eatM); }), "Animal>>eat\n");
  EXPECT_EQ(printed([&](FILE *out) { printMethod(out, inner); }), "[] in Dog>>speak\n");
  // The class is passed separately and takes precedence over the receiver's own: the receiver is a
  // Puppy, yet Dog is printed.
  EXPECT_EQ(printed([&](FILE *out) { printMethodWho(out, aPuppy, dog, eatM); }), "Dog(Animal)>>eat\n");
}

// A watched selector reports every lookup of it, a watched class every
// lookup in it; translation watching reports the translation only.
TEST_F(NmMethodNames, WatchedSelectorsAndClassesReportTheirLookups) {
  // Captures stderr around a single lookup and looks for the report naming this selector. The name
  // is built with an explicit length, as the string's bytes need not end in a zero.
  auto breaks = [&](oop selector, oop cls) {
    testing::internal::CaptureStderr();
    findMethod(selector, cls);
    std::string text = testing::internal::GetCapturedStderr();
    return text.find("\nbreak for " + std::string(reinterpret_cast<const char *>(objBytePtr(selector)),
                                                   objByteDataSize(selector))) != std::string::npos;
  };
  EXPECT_FALSE(breaks(speak, dog));
  makeCSel("speak", 0);
  EXPECT_TRUE(breaks(speak, dog));
  EXPECT_TRUE(breaks(speak, dog)) << "a cache hit is reported as well";
  EXPECT_FALSE(breaks(eat, dog));
  makeCCls("Dog", 1);
  EXPECT_TRUE(breaks(eat, dog));
  // The same method is found as from Dog, but the watch goes by the class where the lookup starts,
  // not by the one that defines the method.
  EXPECT_FALSE(breaks(eat, puppy));
  makeCSel(nullptr, 0);
  makeCCls(nullptr, 1);
  EXPECT_FALSE(breaks(speak, dog));
  // A new selector and class are needed here: speak and eat have been looked up already and have
  // native methods, so they would not be translated again.
  oop purr = sel("purr");
  oop cat = classWith(heap.objectClass, dictionary({{purr, method()}}));
  checkXlateSelectors = 1;
  makeCSel("purr", 0);
  // Cleared after makeCSel, so that watching lookups is off and only translation can report. Were
  // it on, the second lookup would be reported as well, as cache hits are above.
  checkSelectors = 0;
  EXPECT_TRUE(breaks(purr, cat)) << "the first lookup translates";
  EXPECT_FALSE(breaks(purr, cat)) << "the second finds the native method";
}

}  // namespace
