// The primitive table, the failure protocol as C sees it, requests, the
// assertion report and the integer conversions.
#include "support/fixtureHeap.h"
#include "tran/nmPrimTable.h"
#include "stack/primCall.h"
#include "stack/requests.h"
#include "ext/exCInt.h"
#include "ext/exOptions.h"
#include <cstring>
#include <vector>
#include "support/assertReports.h"

// Small primitives with known results are registered in the table and called through
// callPrimitive, which turns each result into an answer or a failure. The remaining tests call
// failPrimitive, the request functions, the assertion report and the integer conversions directly.
// Much of the state is global (primState, assertsOn, zemOptions, the pending requests), so a test
// that turns a flag on or off puts it back before it ends. The conversion tests run on the fixture
// heap because integers outside the SmallInteger range become byte objects.
static oop answerFirstArg(oop, oop a) { return a; }
static oop answerReceiver(oop r) { return r; }
static oop varArgs(oop r, int, q32) { return r; }
// Together failThree and failOne reach both return values of failPrimitive: nonOop for three
// arguments, the receiver for fewer. The caller has to recognise a failure in either form.
static oop failThree(oop, oop, oop, oop) { return failPrimitive(oopFromInt(-4), 3, __FILE__, __LINE__); }
static oop failOne(oop, oop) { return failPrimitive(oopFromInt(-6), 1, __FILE__, __LINE__); }

class ObjPrimTable : public ::testing::Test {
protected:
  void SetUp() override { initPrimitiveTable(); }
};

TEST_F(ObjPrimTable, UnregisteredNumbersAnswerTheNullEntry) {
  addCPrimitive(70, answerReceiver, 0);
  // 65536 and 300000 are beyond the highest number that can be registered, and 1000 is in a range
  // with no registrations. All share one null entry, so its address can be compared.
  for (q32 n : {65536u, 300000u, 1000u}) {
    primTableEntry *e = getPrimEntry(n);
    EXPECT_EQ(e, &nullPrimTableEntry) << n;
    EXPECT_EQ(e->ptype, primTypeVarArgC);
    EXPECT_EQ(e->proc, 0u);
  }
  primTableEntry *inRange = getPrimEntry(71);  // a copy inside the sub-table
  EXPECT_NE(inRange, &nullPrimTableEntry);
  EXPECT_EQ(inRange->ptype, primTypeVarArgC);
  EXPECT_EQ(inRange->proc, 0u);
}

TEST_F(ObjPrimTable, RegistrationsFillRangesAndReplace) {
  // The end of the range is exclusive: 708 gets varArgs, 709 stays empty.
  addVarArgCPrimitiveForRange(700, 709, varArgs);
  EXPECT_EQ(getPrimEntry(708)->proc, q32(uintptr_t(varArgs)));
  EXPECT_EQ(getPrimEntry(709)->proc, 0u);
  addCPrimitive(110, answerReceiver, 0);
  addCPrimitive(110, answerFirstArg, 1);
  EXPECT_EQ(getPrimEntry(110)->proc, q32(uintptr_t(answerFirstArg)));
  EXPECT_EQ(getPrimEntry(110)->numArgs, 1);
  EXPECT_EQ(getPrimEntry(110)->ptype, primTypeC);
}

TEST_F(ObjPrimTable, RegistrationsBeyondTheLimitsChangeNothing) {
  // Assertions are off around the bad calls, so the test sees only what they do to the table.
  assertsOn = 0;
  addCPrimitive(65536, answerReceiver, 0);
  addCPrimitive(100000, answerReceiver, 0);
  addCPrimitive(5, answerReceiver, 16);   // more than 15 arguments
  addUPrimitive(10001, answerReceiver, 16);
  assertsOn = 1;
  // A rejected registration must not even create a sub-table, so the pointers are still 0 as SetUp
  // left them. That includes number 5, which is valid itself but came with 16 arguments.
  for (q32 k = 0; k < 256; ++k) EXPECT_EQ(PrimitiveTable[k], 0u) << k;
}

TEST_F(ObjPrimTable, CallerReportsAnswerOrFailure) {
  addCPrimitive(1, answerFirstArg, 1);
  addCPrimitive(2, failOne, 1);
  addCPrimitive(3, failThree, 3);
  PrimOutcome r = callPrimitive(1, oopFromInt(1), {oopFromInt(2)});
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(r.answer, oopFromInt(2));
  r = callPrimitive(2, oopFromInt(1), {oopFromInt(2)});
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.error, oopFromInt(-6));
  EXPECT_EQ(primState.primNumArgs, 1u);
  // The raw words 1, 5 and 9 can stand as arguments because failThree never looks at them.
  r = callPrimitive(3, oopFromInt(1), {1, 5, 9});
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.error, oopFromInt(-4));
  // Wrong count or no function: the method's fallback runs with nil.
  EXPECT_TRUE(callPrimitive(1, oopFromInt(1), {}).failed);
  EXPECT_TRUE(callPrimitive(4, oopFromInt(1), {}).failed);
}

TEST(ObjFailPrimitive, AnswersTheReceiverBelowThreeArguments) {
  // failPrimitive takes the receiver from primState, not from a parameter, so it must be set
  // first.
  primState.primRcvr = oopFromInt(42);
  EXPECT_EQ(failPrimitive(oopFromInt(-1), 2, "f", 1), oopFromInt(42));
  EXPECT_EQ(failPrimitive(oopFromInt(-1), 3, "f", 1), nonOop);
  primState.primRcvr = 0;
}

TEST(ObjFailPrimitive, TracesWhenAsked) {
  testing::internal::CaptureStdout();
  // Bit 0x400 turns the trace on. It is cleared again so that failures in later tests print
  // nothing.
  zemOptions |= 0x400;
  failPrimitive(oopFromInt(-1), 0, "prim/prX.cpp", 17);
  zemOptions &= ~0x400u;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Prim fail in prim/prX.cpp @ 17\n");
}

TEST(ObjRequests, PostingAndAcknowledging) {
  clearAllRequests();
  EXPECT_FALSE(isRequested(scavengeRequest));
  setRequest(scavengeRequest);
  EXPECT_TRUE(isRequested(scavengeRequest));
  // A scavenge request is synchronous, so it does not count here, yet posting it still makes
  // anyReq differ from anyAck and raises globalStackLimit to the highest 32-bit value.
  EXPECT_FALSE(anyAsyncRequests());
  EXPECT_NE(anyReq, anyAck);
  EXPECT_EQ(globalStackLimit, 0xFFFFFFFFu);
  setRequest(timerRequest);
  EXPECT_TRUE(anyAsyncRequests());
  handleAsyncRequests();
  EXPECT_FALSE(isRequested(timerRequest));
  EXPECT_TRUE(isRequested(scavengeRequest));  // synchronous ones wait
  clearRequest(scavengeRequest);
  EXPECT_FALSE(isRequested(scavengeRequest));
  assertsOn = 0;
  setRequest(10);  // out of range: posts nothing
  assertsOn = 1;
  EXPECT_FALSE(isRequested(10));
  clearAllRequests();
}

TEST(ObjAssertFail, ReportsLineTailAndCondition) {
  ExpectAssertReports expected;  // the reports are what is tested
  struct Case { const char *path, *tail; };
  // The tail is the last two path components, with either slash as separator. A path with fewer
  // than two separators, such as "/abs", comes back whole.
  const Case cases[] = {
      {"src/stack/contexts", "stack/contexts"},
      {"contexts", "contexts"},
      {"stack/contexts", "stack/contexts"},
      {"a/src/stack/contexts", "stack/contexts"},
      {"/abs", "/abs"},
      {"c:\\dir\\file", "dir\\file"},
  };
  for (const Case &c : cases) EXPECT_STREQ(assertFileTail(c.path), c.tail) << c.path;
  testing::internal::CaptureStdout();
  assertFail("looksLikeHybrid(receiver)", "src/stack/contexts", 52);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Assert fail @ 52 in stack/contexts\tlooksLikeHybrid(receiver)\n");
}

class ObjCInt : public SpaceObjFixture {
protected:
  // Copies the bytes in memory order, so the expected vectors list the least significant byte
  // first.
  std::vector<q8> bytesOf(oop o) {
    return std::vector<q8>(objBytePtr(o), objBytePtr(o) + objDataSize(o));
  }
};

TEST_F(ObjCInt, SignedAndUnsignedConversions) {
  // These are the ends of the SmallInteger range, 2^29 - 1 and -2^29. One step beyond either end
  // gives a byte object.
  EXPECT_EQ(cSignedToOop(536870911), oopFromInt(536870911));
  EXPECT_EQ(cSignedToOop(-536870912), oopFromInt(-536870912));
  oop p = cSignedToOop(536870912);
  EXPECT_EQ(objClass(p), heap.largePositiveClass);
  EXPECT_EQ(bytesOf(p), (std::vector<q8>{0, 0, 0, 0x20}));
  // The object holds the magnitude and its class gives the sign: 536870913 is 0x20000001, hence
  // the bytes 1, 0, 0, 0x20.
  oop n = cSignedToOop(-(536870912LL + 1));
  EXPECT_EQ(objClass(n), heap.largeNegativeClass);
  EXPECT_EQ(bytesOf(n), (std::vector<q8>{1, 0, 0, 0x20}));
  // The magnitude 2^63 does not fit a signed 64-bit integer; it needs all eight bytes, with 0x80
  // on top.
  oop minimum = cSignedToOop(INT64_MIN);
  ASSERT_EQ(objDataSize(minimum), 8u);
  EXPECT_EQ(objBytePtr(minimum)[7], 0x80);
  EXPECT_EQ(objClass(minimum), heap.largeNegativeClass);
  oop all = cUnsignedToOop(~0ull);
  EXPECT_EQ(bytesOf(all), std::vector<q8>(8, 0xFF));
  EXPECT_EQ(cUnsignedToOop(536870911), oopFromInt(536870911));
  EXPECT_EQ(objDataSize(cUnsignedToOop(0x100000000ull)), 5u);
}

TEST_F(ObjCInt, ObjectsToCValues) {
  ulonglong wide = 0;
  EXPECT_EQ(stOopToCValue(&wide, oopFromInt(-1), Signed, 8), 1);
  EXPECT_EQ(wide, ~0ull);
  q16 half = 0;
  // A result of 1 means converted, 0 refused. Narrowing is no refusal here: 0xFFFFFFFF put into
  // two bytes leaves 0xFFFF.
  EXPECT_EQ(stOopToCValue(&half, cUnsignedToOop(4294967295ull), Unsigned, 2), 1);
  EXPECT_EQ(half, 0xFFFF);
  // The marker 0x5555 shows that a refusal writes nothing, whether the value needs a fifth byte or
  // the size is 3.
  q32 word = 0x5555;
  EXPECT_EQ(stOopToCValue(&word, cUnsignedToOop(0x100000000ull), Unsigned, 4), 0);
  EXPECT_EQ(stOopToCValue(&word, oopFromInt(3), Unsigned, 3), 0);
  EXPECT_EQ(word, 0x5555u);
  EXPECT_EQ(stOopToCValue(&word, oopFromChar('z'), Unsigned, 4), 1);
  EXPECT_EQ(word, q32('z'));
  EXPECT_EQ(stOopToCValue(&word, cSignedToOop(-(1LL << 31)), Signed, 4), 1);
  EXPECT_EQ(word, 0x80000000u);
  EXPECT_EQ(stOopToCValue(&wide, cSignedToOop(-(1LL << 40)), Signed, 8), 1);
  EXPECT_EQ(longlong(wide), -(1LL << 40));
  EXPECT_EQ(stOopToCValue(&word, heap.array(fixtureOld, 1), Unsigned, 4), 0);
  // Unaligned destinations are fine.
  q8 buffer[12] = {};
  EXPECT_EQ(stOopToCValue(buffer + 1, oopFromInt(0x1234), Unsigned, 4), 1);
  q32 back;
  memcpy(&back, buffer + 1, 4);
  EXPECT_EQ(back, 0x1234u);
}
