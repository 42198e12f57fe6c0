// Native code after a scavenge: new-space literals and selectors that
// native methods load follow their objects or free the method, sites that
// called a freed method are unlinked again, and method-cache entries of
// new-space classes follow their classes.
#include "mman/scavengeFixture.h"
#include "support/nmFakes.h"
#include "tran/nmLookup.h"
#include "tran/nmQueries.h"
#include "tran/nmSend.h"
#include "tran/nmZone.h"
#include "tran/tServices.h"

namespace {

class NmNewRefs : public ScavengeTest {
protected:
  FakeSendGlue glue;
  // A native method whose pair at word 4 loads [literal] (a new-lit record)
  // and whose send at word 12 loads [selector] (a new-sel record).
  nMethod *methodLoading(oop literal, oop selector) {
    nMethod *nm = fakeNMethod(20, {0x84, 0xE1, 0x08, 0xE4, 0xE0}, heap.nil, nmStatusNewRef);
    putPair(codeAt(nm, 4), literal);
    putSite(codeAt(nm, 12), selector, glue.thunk(0));
    EXPECT_TRUE(nMethodAddToList(nm));
    return nm;
  }
};

TEST_F(NmNewRefs, LiteralsFollowTheirObjectsOrFreeTheMethod) {
  oop kept = newArray(1), sel = newObj(heap.byteArrayClass, 3, 0), doomed = newArray(1);
  setRoot(0, kept);
  setRoot(1, sel);
  nMethod *survivor = methodLoading(kept, sel);
  nMethod *victim = methodLoading(doomed, sel);
  // A third method calls the victim from a linked site.
  nMethod *caller = fakeNMethod(20, {0x0A, 0xE0});
  chainIntoTable(caller, heap.array(fixtureOld, 2));
  victim->selector = heap.nil;
  putSite(codeAt(caller, 10), 3, nmAddr(victim) + nMethodEntry);

  scavengeNewSpace();

  EXPECT_EQ(fetchLiteralOperandFunc(codeAt(survivor, 4), 0), root(0));
  EXPECT_EQ(fetchLiteralOperandFunc(codeAt(survivor, 12) - 12, 0), root(1));
  EXPECT_TRUE(nmHasStatus(survivor, nmStatusNewRef)) << "its objects are still in new space";
  EXPECT_TRUE(nmIsFree(victim));
  EXPECT_EQ(getSendCallee(codeAt(caller, 10)), glue.thunk(0)) << "the site of the freed method is unlinked";
  EXPECT_EQ(nMethodListCount(), 1u);
  EXPECT_TRUE(nMethodListOK());
}

TEST_F(NmNewRefs, AMethodWithoutNewReferencesLeavesTheList) {
  oop oldLit = heap.array(fixtureOld, 1);
  nMethod *nm = fakeNMethod(20, {0x84, 0xE1, 0xE0}, heap.nil, nmStatusNewRef);
  putPair(codeAt(nm, 4), oldLit);
  ASSERT_TRUE(nMethodAddToList(nm));
  scavengeNewSpace();
  EXPECT_FALSE(nmHasStatus(nm, nmStatusNewRef));
  EXPECT_EQ(nMethodListCount(), 0u);
  EXPECT_FALSE(nmIsFree(nm));
}

TEST_F(NmNewRefs, CacheEntriesFollowNewClasses) {
  oop keptClass = heap.makeClass("Kept", heap.objectClass, 0), deadClass = 0;
  (void)keptClass;
  // Classes in new space: copies of a class laid out in eden.
  oop liveNew = newArray(3), deadNew = newArray(3);
  setRoot(0, liveNew);
  nMethod *nm = fakeNMethod(20, {0xE0}, heap.nil);
  mCacheEntryS *a = mCacheEntry(5), *b = mCacheEntry(9);
  *a = {liveNew, nmAddr(nm)};
  *b = {deadNew, nmAddr(nm)};
  mCacheNewFlags[0] = 1 << 5;
  mCacheNewFlags[1] = 1 << 1;
  deadClass = deadNew;
  scavengeNewSpace();
  EXPECT_EQ(a->classTag, root(0));
  EXPECT_EQ(b->classTag, 0u) << "the dead class's entry is emptied";
  EXPECT_EQ(mCacheNewFlags[1], 0);
  EXPECT_NE(deadClass, 0u);
}

}  // namespace
