// The pc map writer: byte encodings of sends, deltas, literals and inner
// addresses, the bytecode-to-native record, overflow and the final reversal.
#include "support/testHeap.h"
#include "tran/nmZone.h"
#include "tran/tMapTran.h"
#include "tran/tPpcEncode.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <vector>

namespace {

class MapWriter : public ObjFixture {
protected:
  nMethod *nm = nullptr;
  q8 area[64] = {};
  q32 *code() { return hostPtrTo<q32>(nmAddr(nm) + nMethodHeaderBytes); }
  const q8 bytecodes[8] = {};

  void SetUp() override {
    ObjFixture::SetUp();
    nm = nMethodAlloc(1024);
    ASSERT_NE(nm, nullptr);
    genMapAlloc(area, area + sizeof area, nullptr);
    genMapInit(bytecodes, nmAddr(nm));
  }
  // Emits a send site (fixed load of [sel] into r10, bl [target]) at [at];
  // answers the position after the bl.
  static q32 *sendSite(q32 *at, oop sel, q32 target) {
    at[0] = ppcLis(10, ppcHa(sel));
    at[1] = ppcAddic(10, 10, int16_t(ppcLo(sel)));
    at[2] = 0x48000001 | ((target - lowAddr(at + 2)) & 0x3FFFFFC);
    return at + 3;
  }
  static void pair(q32 *at, q32 value) {
    at[0] = ppcLis(12, ppcHa(value));
    at[1] = ppcAddic(12, 12, int16_t(ppcLo(value)));
  }
  std::vector<q8> written() { return {iMapBase, iMapNext}; }
  q32 target() { return nmAddr(nm) + 0x200; }
};

TEST_F(MapWriter, SendBytesByKindAndDistance) {
  oop sel = heap.symbol(fixtureOld, "foo:");
  struct Case {
    q32 wordsBefore, sendx;
    std::vector<q8> bytes;
  } cases[] = {
      {37, 1, {0x9F, 0x29}},  // 40 words after the previous event (3 of them the site)
      {0, 17, {0x83, 0xD1}},  // a super send, 3 words after the previous event
      {0, 0, {0x03}},
      {5, 10, {0x48}},
      {0, 11, {0x63}},
      {60, 4, {0x9F, 0x9F, 0x81, 0xC4}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sendx);
    genMapInit(bytecodes, nmAddr(nm));
    q32 *end = sendSite(code() + c.wordsBefore, sel, target());
    genMapSend(sel, bytecodes + 1, end, c.sendx, target());
    EXPECT_EQ(written(), c.bytes);
    EXPECT_EQ(lastINptr, end);
    EXPECT_EQ(genMapTest(bytecodes + 1), end);
  }
  // A send ending right at the previous event needs no delta.
  q32 *second = sendSite(lastINptr, sel, target());
  genMapLocProg(second, 0);
  q8 *before = iMapNext;
  genMapSend(sel, bytecodes + 2, second, 17, target());
  EXPECT_EQ(std::vector<q8>(before, iMapNext), std::vector<q8>{0xD1});
}

// Code that outgrows its area is dropped past the end and translated again
// with more room: a send site or a literal there was never stored, so the
// writer records it without reading it back.
TEST_F(MapWriter, DroppedSitesAreRecordedUnread) {
  oop sel = heap.string(fixtureOld, "foo:"), newLit = heap.array(fixtureNew, 1);
  q32 *at = code() + 4;
  std::fill(at, at + 8, 0u);
  cgenLimit = at;  // what follows is dropped
  cgenOverflow = false;
  q32 *end = tGenBl(tGenLoadPair(at, 10, sel), hostPtrTo<void>(target()));
  q32 *pairEnd = tGenLoadPair(end, 12, newLit);
  ASSERT_TRUE(cgenOverflow);
  genMapSend(sel, bytecodes + 1, end, 1, target());
  genMapLit(newLit, pairEnd, -8);
  cgenLimit = nullptr;
  cgenOverflow = false;
  EXPECT_EQ(lastINptr, pairEnd - 2);
}

TEST_F(MapWriter, NewSpaceSelectorsAndLiteralsAreMarked) {
  oop newSel = heap.symbol(fixtureNew, "bar");
  oop newLit = heap.array(fixtureNew, 1), oldLit = heap.array(fixtureOld, 1);
  q32 *end = sendSite(code(), newSel, target());
  genMapSend(newSel, bytecodes, end, 0, target());
  EXPECT_EQ(written(), (std::vector<q8>{0x03, 0xE4}));
  EXPECT_TRUE(mapHasNew);

  genMapInit(bytecodes, nmAddr(nm));
  for (oop lit : {oop(oopFromInt(7)), oldLit, nilOop()}) {
    pair(code(), lit);
    genMapLit(lit, code() + 2, -8);
  }
  EXPECT_TRUE(written().empty()) << "immediates and old objects need no map entry";
  EXPECT_FALSE(mapHasNew);
  pair(code() + 4, newLit);
  genMapLit(newLit, code() + 7, -12);  // after the pair and a compare
  genMapLocProg(code() + 8, -8);
  EXPECT_EQ(written(), (std::vector<q8>{0x84, 0xE1, 0x82, 0xE3}));
  ASSERT_NE(genMapClose(0), nullptr);
  EXPECT_TRUE(nmHasStatus(nm, nmStatusNewRef));
}

TEST_F(MapWriter, MappingsWithAndWithoutTable) {
  q32 table[8] = {};
  genMapAlloc(area, area + sizeof area, table);
  genMapInit(bytecodes, nmAddr(nm));
  genMapOnly(bytecodes + 3, code() + 5);
  EXPECT_EQ(table[3], nMethodHeaderBytes + 20);
  EXPECT_EQ(genMapTest(bytecodes + 3), code() + 5);
  EXPECT_EQ(genMapTest(bytecodes + 2), nullptr);
  EXPECT_TRUE(written().empty()) << "a mapping alone writes no map byte";

  genMapAlloc(area, area + sizeof area, nullptr);
  genMapInit(bytecodes, nmAddr(nm));
  genMapOnly(bytecodes + 3, code() + 5);
  EXPECT_EQ(genMapTest(bytecodes + 3), code() + 5);
  EXPECT_EQ(genMapTest(bytecodes + 4), nullptr);
}

TEST_F(MapWriter, MarkAndBackToMarkUndoEvents) {
  genMapLocProg(code() + 2, 0);
  genMapMark();
  genMapLocProg(code() + 6, 0);
  genMapBackToMark();
  genMapLocProg(code() + 3, 0);
  EXPECT_EQ(written(), (std::vector<q8>{0x82, 0xE3, 0x81, 0xE3}));
}

TEST_F(MapWriter, OverflowIsNoticedAtTheCloseWithoutWritingPastTheArea) {
  q8 guarded[16];
  memset(guarded, 0x55, sizeof guarded);
  genMapAlloc(guarded, guarded + 7, nullptr);  // an even area: 6 bytes
  EXPECT_EQ(iMapEnd, guarded + 6);
  genMapInit(bytecodes, nmAddr(nm));
  for (int i = 1; i <= 3; ++i) genMapLocProg(code() + 2 * i, 0);
  EXPECT_EQ(genMapClose(0), nullptr);
  for (int i = 6; i < 16; ++i) EXPECT_EQ(guarded[i], 0x55) << i;

  genMapInit(bytecodes, nmAddr(nm));
  genMapLocProg(code() + 2, 0);
  EXPECT_EQ(genMapClose(0), guarded + 3);
  EXPECT_EQ(genMapClose(2), nullptr) << "no room left for a three-byte trailer";
}

TEST_F(MapWriter, CopyReversesAndKeepsThePrimitiveWordsBelowTheMap) {
  alignas(4) q8 space[32] = {};
  q32 restartReturn[2] = {0x11111111, 0x22222222};
  memcpy(space + 8, restartReturn, 8);  // the offset words at the code end
  q8 map[] = {0x03, 0x81, 0xE3, 0xE0};
  memcpy(space + 16, map, 4);
  // The map reversed against the space end (28): its start moves to 24.
  q8 *end = space + 28;
  memmove(end - 4, space + 16, 4);
  genMapCopy(end - 4, end, 4, false);
  EXPECT_EQ(std::vector<q8>(end - 4, end), (std::vector<q8>{0xE0, 0xE3, 0x81, 0x03}));

  memset(space, 0, sizeof space);
  memcpy(space + 8, restartReturn, 8);
  memcpy(space + 16, map, 4);
  genMapCopy(space + 16, space + 27, 4, true);  // map region of 11 bytes, map 4
  q32 moved[2];
  memcpy(moved, space + 20 - 8, 8);
  EXPECT_EQ(moved[0], restartReturn[0]);
  EXPECT_EQ(moved[1], restartReturn[1]);
}

TEST(MapBytes, Descriptions) {
  struct Case {
    q8 b;
    const char *text;
  } cases[] = {{0x29, "0x29: send1(9)"},  {0x9f, "0x9f: delta(31)"}, {0xd1, "0xd1: send(17)"},
               {0xe0, "0xe0: end"},        {0xe4, "0xe4: new-sel"},    {0xe7, "0xe7?"}};
  for (const Case &c : cases) {
    char buf[64];
    FILE *f = fmemopen(buf, sizeof buf, "w");
    fprintPCMapByte(f, c.b);
    fclose(f);
    EXPECT_STREQ(buf, c.text);
  }
}

}  // namespace
