// Send sites: encoding and decoding, linking with its reach check,
// relinking, the map records at a pc, unlinking, the reset family,
// relocation for compaction and the reference queries.  The native methods
// are hand-made: a header, no-op code with real site words, and a map.
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "stack/glue.h"
#include "stack/primCall.h"
#include "support/assertReports.h"
#include "support/nmFakes.h"
#include "support/testHeap.h"
#include "tran/nmLookup.h"
#include "tran/nmServices.h"
#include "tran/nmSend.h"
#include "tran/nmZone.h"
#include "tran/tServices.h"

#include <gtest/gtest.h>

namespace {

// Checks send sites by writing their instruction words into hand-made native methods, running one
// operation and decoding the words again. A site is named by its return address: the value pair
// lies 12 and 8 bytes before it and the call 4 bytes before it. An unlinked site holds its
// selector and calls the thunk of its send type; a linked one holds a tag or class and calls an
// entry of its target. NmSendResets adds a caller with four such sites, which the reset,
// relocation and reference tests start from.
class NmSend : public SpaceObjFixture {
protected:
  // As a member, the glue is built anew for each test before SetUp runs, so the thunks are at hand
  // when SetUp writes an unlinked site.
  FakeSendGlue glue;
  oop sel(const char *name) { return heap.string(fixtureOld, name); }
};

TEST_F(NmSend, SitesLoadTheirValueAndCallTheirCallee) {
  nMethod *nm = fakeNMethod(40, {0xE0});
  nMethod *target = fakeNMethod(30, {0xE0});
  // The low half is added as a signed number, so the high half must make up for it: 0x18000 is
  // 0x20000 - 0x8000, giving 2 and 0x8000. For 0xFFFF8000 the rounding carries out of the 16 bits
  // and leaves a high half of 0.
  struct Case {
    q32 value, hi, lo;
  } cases[] = {
      {3, 0, 3},                     // a SmallInteger receiver's tag
      {1, 0, 1},                     // a Character's
      {0x18000, 2, 0x8000},          // a low half with its top bit set rounds the high half up
      {0x12347FFF, 0x1234, 0x7FFF},
      {0xFFFF8000, 0, 0x8000},
  };
  q32 retaddr = codeAt(nm, 10);
  putSite(retaddr, 0, glue.thunk(0));
  for (const Case &c : cases) {
    ASSERT_TRUE(smashInlineCache(retaddr, c.value, nmAddr(target) + nMethodEntry));
    EXPECT_EQ(codeWord(retaddr - 12), siteLoadHiR10 + c.hi) << std::hex << c.value;
    EXPECT_EQ(codeWord(retaddr - 8), siteLoadLoR10 + c.lo) << std::hex << c.value;
    EXPECT_EQ(fetchLiteralOperandFunc(retaddr - 12, 0), c.value);
    // Starting 24 bytes back with an offset of 12 reaches the same pair as starting 12 bytes back
    // with 0.
    EXPECT_EQ(fetchLiteralOperandFunc(retaddr - 24, 12), c.value) << "the offset argument";
    EXPECT_EQ(getSendCallee(retaddr), nmAddr(target) + nMethodEntry);
    EXPECT_TRUE(canDecodeSend(retaddr, c.value, nmAddr(target) + nMethodEntry));
    EXPECT_TRUE(canDecodeCall(retaddr, c.value));
  }
  // Calls backwards decode with their sign.
  ASSERT_TRUE(smashInlineCall(codeAt(target, 5), nmAddr(nm) + nMethodEntryNoCheck));
  EXPECT_EQ(getSendCallee(codeAt(target, 5)), nmAddr(nm) + nMethodEntryNoCheck);
  // The site still holds the last row's value, so a right callee with a wrong value must not
  // decode.
  EXPECT_FALSE(canDecodeSend(retaddr, 7, nmAddr(target) + nMethodEntry));
}

TEST_F(NmSend, ACalleeOutOfReachLeavesTheSiteUnlinked) {
  nMethod *nm = fakeNMethod(40, {0xE0});
  q32 retaddr = codeAt(nm, 10);
  putSite(retaddr, sel("foo"), glue.thunk(0));
  q32 before[3] = {codeWord(retaddr - 12), codeWord(retaddr - 8), codeWord(retaddr - 4)};
  // A call reaches from -0x2000000 to +0x1FFFFFC bytes, counted from the call word at retaddr - 4.
  // The first two callees are one word too far on either side and the third is not word aligned.
  // The check has to precede the first store, or a refused link would leave a new value with the
  // old call.
  for (q32 far : {retaddr - 4 + 0x2000000, retaddr - 4 - 0x2000004, retaddr + 2}) {
    EXPECT_FALSE(smashInlineCache(retaddr, 3, far)) << std::hex << far;
    EXPECT_FALSE(smashInlineCall(retaddr, far)) << std::hex << far;
    EXPECT_EQ(codeWord(retaddr - 12), before[0]);
    EXPECT_EQ(codeWord(retaddr - 8), before[1]);
    EXPECT_EQ(codeWord(retaddr - 4), before[2]);
  }
  EXPECT_TRUE(smashInlineCall(retaddr, retaddr - 4 + 0x1FFFFFC)) << "the farthest forward call";
}

TEST_F(NmSend, RelinkingKeepsTheEntryTheSiteUsed) {
  nMethod *caller = fakeNMethod(40, {0xE0});
  nMethod *a = fakeNMethod(30, {0xE0}), *b = fakeNMethod(30, {0xE0}), *pic = fakeNMethod(30, {0xE0});
  nmSetStatus(pic, nmStatusPIC);
  q32 r1 = codeAt(caller, 10), r2 = codeAt(caller, 20);
  putSite(r1, 0x5000, nmAddr(a) + nMethodEntryNonImmediate);
  putSite(r2, 0x6000, nmAddr(a) + nMethodEntry);
  // The entry is found as a distance: the old callee minus a gives the non-immediate entry's
  // offset, which is then added to b.
  updateInlineCache(r1, 0x7000, nmAddr(a), nmAddr(b));
  EXPECT_EQ(getSendCallee(r1), nmAddr(b) + nMethodEntryNonImmediate);
  EXPECT_EQ(fetchLiteralOperandFunc(r1 - 12, 0), 0x7000u);
  updateInlineCacheToPIC(r2, nmAddr(a), nmAddr(pic));
  EXPECT_EQ(getSendCallee(r2), nmAddr(pic) + nMethodEntry);
  EXPECT_EQ(fetchLiteralOperandFunc(r2 - 12, 0), 0x6000u) << "the pair keeps the first bound class";
}

TEST_F(NmSend, InstallingTheSendTypeTable) {
  // Each kind has five types and the argument count stops at 4. A super send with 9 arguments is
  // thus 15 + 4 = 19, and a non-immediate send with 4 is 10 + 4 = 14.
  EXPECT_EQ(sendTypeOf(sendKindNormal, 2), 2);
  EXPECT_EQ(sendTypeOf(sendKindSuper, 9), 19);
  EXPECT_EQ(sendTypeOf(sendKindNonImmediate, 4), 14);
  ASSERT_EQ(sendTypeTable, realSendTypeTable);
  for (int i = 0; i < sendTypeCount; ++i) {
    oopInt expected = i < 5 ? nMethodEntry : i < 10 ? nMethodEntryNoCheck : i < 15 ? nMethodEntryNonImmediate
                                                                              : nMethodEntryNoCheck;
    EXPECT_EQ(realSendTypeTable[i].calleeOffset, expected) << i;
    EXPECT_EQ(realSendTypeTable[i].unlinkedRoutine, SendTable[i]) << i;
  }
}

// A map of every record kind, its positions counted in words from header + 16.
TEST_F(NmSend, RecordsAtANativePc) {
  // A byte below 0x80 has its distance in the low five bits, and its top three bits, 0 to 3, stand
  // for types 0, 1, 10 and 11. So 0x61 is one word on with type 11. Other types need a byte from
  // 0xC0 up, which does not move, after a skip from 0x80 to 0x9F; a skip also bridges distances
  // over 31.
  std::vector<q8> map = {
      0x03,              // send of type 0 at word 3
      0x9F, 0x29,        // 31 + 9 words on: a send of type 1 at word 43
      0x83, 0xD1,        // 3 words on, a super send of type 17 at word 46
      0xE4,              // its selector was in new space
      0x42,              // 2 words on, a non-immediate send of type 10 at word 48
      0x81, 0xE1,        // at word 49 a new-space literal pair starts
      0xE3,              // and an address inside the method
      0x61,              // a send of type 11 at word 50
      0xE0,
  };
  nMethod *nm = fakeNMethod(60, map);
  q8 bytes[4];
  sendTypeEntry entry{};
  // Skips are never answered as records: word 46 yields 0xD1 and 0xE4 but not 0x83. The end byte
  // adds no distance, so it counts among the records of the last position, word 50. Word 44 lies
  // between two positions and yields nothing.
  struct Case {
    q32 word;
    std::vector<q8> records;
    int sendType;
  } cases[] = {
      {3, {0x03}, 0},     {43, {0x29}, 1},          {46, {0xD1, 0xE4}, 17}, {48, {0x42}, 10},
      {49, {0xE1, 0xE3}, -1}, {50, {0x61, 0xE0}, 11}, {44, {}, -1},           {0, {}, -1},
  };
  for (const Case &c : cases) {
    int n = mapDataForNpc(nm, codeAt(nm, c.word), bytes, 4, nullptr);
    ASSERT_EQ(n, int(c.records.size())) << c.word;
    for (int i = 0; i < n; ++i) EXPECT_EQ(bytes[i], c.records[i]) << c.word;
    if (c.sendType < 0) continue;
    // Clearing the entry keeps an offset from the previous row from passing for this one's. With
    // an entry given, the answer is 1 for a send even at word 46, which has two records.
    entry = {};
    EXPECT_EQ(mapDataForNpc(nm, codeAt(nm, c.word), bytes, 1, &entry), 1) << c.word;
    EXPECT_EQ(bytes[0], c.records[0]);
    EXPECT_EQ(entry.calleeOffset, realSendTypeTable[c.sendType].calleeOffset) << c.word;
  }
  EXPECT_EQ(mapDataForNpc(nm, codeAt(nm, 46), bytes, 1, nullptr), 2) << "counts beyond the limit";
  std::vector<std::pair<q32, int>> sends;
  nmForEachSend(nm, [&](q32 r, int t) { sends.push_back({r, t}); });
  std::vector<std::pair<q32, int>> expected = {
      {codeAt(nm, 3), 0}, {codeAt(nm, 43), 1}, {codeAt(nm, 46), 17}, {codeAt(nm, 48), 10}, {codeAt(nm, 50), 11}};
  EXPECT_EQ(sends, expected);
}

TEST_F(NmSend, TheMapEndsBeforeTheExtendedTrailer) {
  // The values 7, 2 and 5 form the trailer, which shares the tail with the map. Read as map bytes
  // they would add 14 words and put the send 0x05 at word 19 instead of 5.
  nMethod *nm = fakeNMethod(20, {0x05, 0x81, 0xE0}, 0, 0, {7, 2, 5});
  EXPECT_TRUE(nmIsExtended(nm));
  EXPECT_EQ(nmGetXNumArgs(nm), 5u);
  q8 byte;
  EXPECT_EQ(mapDataForNpc(nm, codeAt(nm, 5), &byte, 1, nullptr), 1);
  EXPECT_EQ(byte, 0x05);
}

TEST_F(NmSend, UnlinkingDivertsEveryEntryAndMovesTheMethodToItsChainEnd) {
  rtAbortRelinkSendToUnlinkedAddr = 0x12348000;
  oop foo = sel("foo");
  oop m = heap.array(fixtureOld, 2);
  objSetSlotNoCheck(m, 0, oopFromInt(0));
  getObjHash(m);
  // Three native methods of one compiled method share a chain.
  nMethod *victim = nullptr;
  // New methods go in at the head, so the chain runs baz, bar, foo. The victim is bar, the one in
  // the middle, which has both a predecessor and a successor to be relinked.
  for (oop s : {foo, sel("bar"), sel("baz")}) {
    nMethod *nm = fakeNMethod(30, {0xE0}, s);
    chainIntoTable(nm, m);
    if (s != foo && victim == nullptr) victim = nm;
  }
  q32 n2 = nmAddr(victim);
  q32 successor = victim->link;
  ASSERT_NE(successor, 0u) << "the victim is not last on its chain";
  nmSetMarkField(victim, 5);
  // The victim's own link is 0 afterwards, so a walk along the chain can go on only from the
  // successor answered here. The chain now runs baz, foo, bar.
  EXPECT_EQ(nMethodUnlink(victim), successor);
  q32 base = nmAddr(victim);
  // The link register is saved in r9 first, because the bctrl at the end overwrites it. The
  // routine's address has the top bit of its low half set, so the pair at 44 and 48 must round its
  // high half up to 0x1235.
  EXPECT_EQ(codeWord(base + 40), relinkMflrR9);
  EXPECT_EQ(fetchLiteralOperandFunc(base + 44, 0), 0x12348000u);
  EXPECT_EQ(codeWord(base + 44) & 0xFFFF0000, relinkLoadHiR22);
  EXPECT_EQ(codeWord(base + 48) & 0xFFFF0000, relinkLoadLoR22);
  EXPECT_EQ(codeWord(base + 52), relinkMtctrR22);
  EXPECT_EQ(codeWord(base + 56), relinkBctrl);
  // The displacement is 40 - 96 = -56, or 0xFFC8 in its 16-bit field, so both entries run the same
  // diverting code.
  EXPECT_EQ(codeWord(base + 96), branchAlways + ((q32(40) - 96) & 0xFFFC)) << "the no-check entry branches back";
  EXPECT_TRUE(nmIsUnlinked(victim));
  EXPECT_EQ(nmMarkField(victim), 0u);
  EXPECT_EQ(victim->link, 0u);
  EXPECT_NE(findNMethodLinkBefore(victim), nullptr) << "still on its chain";
  EXPECT_EQ(nmAt(successor)->link, n2) << "now after its former successor, the last";
  EXPECT_EQ(vToNMethod(m, foo), nmAddr(nmAt(successor))) << "the chain stays whole";
  {
    ExpectAssertReports reports;
    nMethodUnlink(victim);
    EXPECT_EQ(reports.count(), 1) << "unlinking twice is reported";
  }
}

// One caller with four sends: a normal and a super send linked to `live`, a normal send linked to
// `freed`, and an unlinked send. `freed` is an ordinary method until a test deallocates it.
class NmSendResets : public NmSend {
protected:
  oop fooSel = 0, barSel = 0;
  nMethod *caller = nullptr, *live = nullptr, *freed = nullptr;
  q32 rLive = 0, rFreed = 0, rUnlinked = 0, rSuper = 0;
  void SetUp() override {
    NmSend::SetUp();
    fooSel = sel("foo");
    barSel = sel("bar");
    // Sends of types 1 at word 10, 17 at word 20, 0 at word 30, 2 at word 40.
    caller = fakeNMethod(50, {0x2A, 0x8A, 0xD1, 0x0A, 0x8A, 0xC2, 0xE0});
    live = fakeNMethod(30, {0xE0}, fooSel);
    freed = fakeNMethod(30, {0xE0}, barSel);
    rLive = codeAt(caller, 10);
    rSuper = codeAt(caller, 20);
    rFreed = codeAt(caller, 30);
    rUnlinked = codeAt(caller, 40);
    putSite(rLive, 3, nmAddr(live) + nMethodEntry);
    // A linked site must call the entry its send type has in the table, which for the super type
    // 17 is the no-check entry.
    putSite(rSuper, 0x4000, nmAddr(live) + nMethodEntryNoCheck);
    putSite(rFreed, 1, nmAddr(freed) + nMethodEntry);
    putSite(rUnlinked, sel("baz"), glue.thunk(2));
  }
  // Linking replaced the selector in the site, so a reset has to fetch it from the target: the
  // site that held 3 gets `live`'s selector back.
  void expectUnlinked(q32 retaddr, oop selector, int sendType) {
    EXPECT_EQ(fetchLiteralOperandFunc(retaddr - 12, 0), selector);
    EXPECT_EQ(getSendCallee(retaddr), glue.thunk(sendType));
  }
};

TEST_F(NmSendResets, ToFreeResetsOnlySitesOfFreedTargets) {
  q32 unlinkedCall = codeWord(rUnlinked - 4);
  // The reset still reads the selector out of the deallocated method, so it must run before that
  // space is used again.
  nMethodDealloc(freed);
  nmInvalidateLinksToFree(caller);
  expectUnlinked(rFreed, barSel, 0);
  EXPECT_EQ(getSendCallee(rLive), nmAddr(live) + nMethodEntry);
  EXPECT_EQ(fetchLiteralOperandFunc(rLive - 12, 0), 3u);
  EXPECT_EQ(codeWord(rUnlinked - 4), unlinkedCall);
}

TEST_F(NmSendResets, ToSelectorAndAll) {
  // The match is on the target's selector, so the normal and the super send to `live` are both
  // reset while the send to `freed` stays linked for the second half of the test.
  nmInvalidateLinksTo(caller, fooSel);
  expectUnlinked(rLive, fooSel, 1);
  expectUnlinked(rSuper, fooSel, 17);
  EXPECT_EQ(getSendCallee(rFreed), nmAddr(freed) + nMethodEntry);
  q32 unlinkedSite[2] = {codeWord(rUnlinked - 8), codeWord(rUnlinked - 4)};
  nmInvalidateLinks(caller);
  expectUnlinked(rFreed, barSel, 0);
  EXPECT_EQ(codeWord(rUnlinked - 8), unlinkedSite[0]) << "unlinked sites are left alone";
  EXPECT_EQ(codeWord(rUnlinked - 4), unlinkedSite[1]);
}

TEST_F(NmSendResets, ToUnmarkedKeepsMarkedTargetsWithSurvivingClasses) {
  oop cls = heap.makeClass("K", heap.objectClass, 0);
  struct Case {
    const char *what;
    q32 mark;
    bool unlinked;
    oop tag;
    bool classMarked;
    bool reset;
  } cases[] = {
      {"marked target, immediate tag", 1, false, 3, false, false},
      {"marked target, marked class", 1, false, cls, true, false},
      {"marked target, unmarked class", 1, false, cls, false, true},
      {"unmarked target", 0, false, 3, false, true},
      {"unlinked target", 1, true, 3, false, true},
  };
  for (const Case &c : cases) {
    // The site is linked again in each round because an earlier row may have reset it.
    putSite(rLive, c.tag, nmAddr(live) + nMethodEntry);
    nmSetMarkField(live, c.mark);
    nmSetStatus(live, c.unlinked ? nmStatusUnlinked : 0);
    if (c.classMarked)
      objSetMarked(cls);
    else
      objClearMarked(cls);
    nmSetMarkField(freed, 1);
    putSite(rFreed, 3, nmAddr(freed) + nMethodEntry);
    // The super site is pointed at the marked `freed`, and its value has a tag bit set, so it is
    // not a class whose mark would count. Only the site at rLive can then decide the result.
    putSite(rSuper, 0x4001, nmAddr(freed) + nMethodEntryNoCheck);
    EXPECT_EQ(nmInvalidateLinksToUnmarked(caller), c.reset) << c.what;
    EXPECT_EQ(getSendCallee(rLive) == glue.thunk(1), c.reset) << c.what;
    EXPECT_EQ(getSendCallee(rFreed), nmAddr(freed) + nMethodEntry) << c.what;
  }
  objClearMarked(cls);
}

TEST_F(NmSendResets, RelocationFollowsEachTargetsMove) {
  // The compactor's relocations in the first code words: the caller and
  // `live` move down by 0x100, the thunks stay.
  q32 d = q32(-0x100);
  // The first code word holds the distance its method will move. Nothing is moved here: the links
  // are rewritten in the old place so that they are right in the new one.
  codeWord(nmAddr(caller) + 16) = d;
  codeWord(nmAddr(live) + 16) = d;
  q32 liveCall = codeWord(rLive - 4), superCall = codeWord(rSuper - 4);
  nMethodDealloc(freed);
  nMethodRelocateLinks(caller);
  EXPECT_EQ(codeWord(rLive - 4), liveCall) << "both ends move alike";
  EXPECT_EQ(codeWord(rSuper - 4), superCall);
  // The caller goes down by 0x100 while the thunk stays, so the displacement must grow by 0x100.
  EXPECT_EQ(codeWord(rUnlinked - 4), blWordTo(rUnlinked + d - 4, glue.thunk(2))) << "calls of thunks change by -d";
  EXPECT_EQ(fetchLiteralOperandFunc(rFreed - 12, 0), barSel);
  EXPECT_EQ(codeWord(rFreed - 4), blWordTo(rFreed + d - 4, glue.thunk(0))) << "reset for its new place";
  // `live` moves by 0x40 more than the caller.
  codeWord(nmAddr(live) + 16) = d + 0x40;
  nMethodRelocateLinks(caller);
  // The distances are now -0x100 for the caller and -0xC0 for `live`, a difference of 0x40.
  // Decoded at the caller's old place, the call therefore points 0x40 past `live`'s present entry.
  EXPECT_EQ(getSendCallee(rLive), nmAddr(live) + 0x40 + nMethodEntry);
}

TEST_F(NmSend, RelocationMovesAddressesInsideTheMethod) {
  // Loc-prog pairs at words 4 and 20 (the no-check entry).
  nMethod *nm = fakeNMethod(30, {0x84, 0xE3, 0x90, 0xE3, 0xE0});
  putPair(codeAt(nm, 4), nmAddr(nm) + 200);
  putPair(codeAt(nm, 20), nmAddr(nm) + 300);
  codeWord(nmAddr(nm) + 16) = 0x80;
  nMethodRelocateLinks(nm);
  EXPECT_EQ(fetchLiteralOperandFunc(codeAt(nm, 4), 0), nmAddr(nm) + 200 + 0x80);
  EXPECT_EQ(fetchLiteralOperandFunc(codeAt(nm, 20), 0), nmAddr(nm) + 300 + 0x80);
  putPair(codeAt(nm, 20), nmAddr(nm) + 300);
  // Word 20 is at offset 16 + 80 = 96, where unlinking writes its branch. Relocating a pair there
  // would corrupt that branch, so the value put back just above must stay as it is.
  nmSetStatus(nm, nmStatusUnlinked);  // its no-check entry holds the relink branch
  nMethodRelocateLinks(nm);
  EXPECT_EQ(fetchLiteralOperandFunc(codeAt(nm, 20), 0), nmAddr(nm) + 300);
}

TEST_F(NmSendResets, ReferenceQueries) {
  oop special = sel("+"), literal = sel("lit");
  oop specials = heap.array(fixtureOld, 4);
  objSetSlotNoCheck(specials, 0, special);
  // The table mixes selectors with numbers, and a number in it must not pass for a special
  // selector.
  objSetSlotNoCheck(specials, 1, oopFromInt(1));
  hostPtrTo<oop>(sysOopRegistry)[specialSelectorsX] = specials;
  oop m = heap.array(fixtureOld, 3);
  objSetSlotNoCheck(m, 2, literal);
  caller->ms = m;
  caller->selector = sel("me");
  EXPECT_TRUE(nMethodRefersTo(caller, m, false));
  EXPECT_TRUE(nMethodRefersTo(caller, caller->selector, false));
  EXPECT_TRUE(nMethodRefersTo(caller, literal, false));
  EXPECT_TRUE(nMethodRefersToMustScanNMethod(special));
  EXPECT_FALSE(nMethodRefersToMustScanNMethod(oopFromInt(1)));
  EXPECT_FALSE(nMethodRefersToMustScanNMethod(literal));
  // The special selector is sent only: by an unlinked site, then by a linked one.
  putSite(rUnlinked, special, glue.thunk(2));
  // With false as the last argument the send sites are not scanned. A special selector missing
  // from the literals is then overlooked, which is why nMethodRefersToMustScanNMethod is asked
  // first.
  EXPECT_FALSE(nMethodRefersTo(caller, special, false));
  EXPECT_TRUE(nMethodRefersTo(caller, special, true));
  putSite(rUnlinked, sel("other"), glue.thunk(2));
  EXPECT_FALSE(nMethodRefersTo(caller, special, true));
  // The linked site itself holds only the tag 3, so the selector is found through its target.
  live->selector = special;
  EXPECT_TRUE(nMethodRefersTo(caller, special, true)) << "a linked site's target selector";
  nmSetStatus(live, nmStatusPIC);
  live->ms = m;
  EXPECT_TRUE(nMethodRefersTo(live, m, true));
  EXPECT_FALSE(nMethodRefersTo(live, literal, true)) << "a PIC answers only for its method and selector";
}

}  // namespace

namespace {

TEST_F(NmSendResets, InvalidatingTheZoneFreesCachesAndUnbindsEverySite) {
  chainIntoTable(caller, heap.array(fixtureOld, 2));
  nMethod *pic = fakeNMethod(30, {0xE0}, fooSel, nmStatusPIC);
  vToNTable *pics = nPICtable();
  // The reference stays bound to the table's bucket, so the later check sees whether the head was
  // cleared. The old head goes into the cache's link before the bucket is overwritten, or the rest
  // of the chain would be lost.
  q32 &bucket = pics->table[q32(selectorHash(fooSel)) & pics->mask];
  pic->link = bucket;
  bucket = nmAddr(pic);
  invalidateNMethods();
  EXPECT_TRUE(nmIsFree(pic));
  EXPECT_EQ(bucket, 0u);
  expectUnlinked(rLive, fooSel, 1);
  // `freed` is never deallocated in this test; its site is reset because all linked sites are.
  expectUnlinked(rFreed, barSel, 0);
  EXPECT_FALSE(nmIsFree(live)) << "native methods stay; only their callers are unbound";
}

}  // namespace
