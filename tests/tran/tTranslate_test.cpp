// Translating methods: the entry code every native method begins with, the
// finished native method's header, trailer and pc map, the refusal of bad
// bytecodes into the bad-bytecode method, the retries, and straight-line
// methods run on the processor.
#include "mman/mmRegistry.h"
#include "plat/ppcCpu.h"
#include "plat/ppcFlush.h"
#include "stack/requests.h"
#include "support/testHeap.h"
#include "tran/nmPrimTable.h"
#include "tran/nmServices.h"
#include "tran/nmZone.h"
#include "tran/tAux.h"
#include "tran/tCgen.h"
#include "tran/tListing.h"
#include "tran/tLoop.h"
#include "tran/tMain.h"
#include "tran/tMapTran.h"
#include "tran/tPpcEncode.h"
#include "tran/tServices.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

void stopHere(PpcRegs &) { ppcStop(); }

class Translate : public ObjFixture {
protected:
  oop methodClass = 0;
  q32 stack = 0;
  void SetUp() override {
    ObjFixture::SetUp();
    methodClass = heap.makeClass("CompiledMethod", heap.objectClass, fmtPointers | fmtIndexable | 2);
    // Unlinked sends call somewhere inside the zone, so no thunk is needed.
    for (int i = 0; i < sendTableSize; ++i) SendTable[i] = nmZone.bottom + 4 * q32(i);
    stack = heap.obj(fixtureOld, heap.byteArrayClass, 4096, false, 0);
    // What the zone's start-up sets.
    seStackLimit = {9, lowAddr(&stackLimit)};
    nMethodPrimitiveJumpSize = 8;
  }
  oop method(std::vector<q8> bytes, std::vector<oop> literals = {}, oop mclass = 0) {
    oop b = heap.byteObj(fixtureOld, heap.byteArrayClass, q32(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), objBytePtr(b));
    oop m = heap.ptrObj(fixtureOld, methodClass, q32(2 + literals.size()));
    objSetSlotNoCheck(m, 0, b);
    objSetSlotNoCheck(m, 1, mclass ? mclass : heap.objectClass);
    for (size_t i = 0; i < literals.size(); ++i) objSetSlotNoCheck(m, q32(2 + i), literals[i]);
    return m;
  }
  nMethod *translate(oop m, oop sel = 0) {
    q32 r = nmTranslate(m, sel, nullptr);
    EXPECT_GT(r, 3u);
    return r > 3 ? nmAt(r) : nullptr;
  }
  static q32 word(nMethod *nm, q32 offset) { return *hostPtrTo<q32>(nmAddr(nm) + offset); }
  // The map bytes in the order a reader meets them, walking back from the end.
  static std::vector<q8> mapBytes(nMethod *nm) {
    const q8 *p = nmTrailerEnd(nm) - (nmIsExtended(nm) ? 3 : 0);
    std::vector<q8> bytes;
    do bytes.push_back(*--p);
    while (bytes.back() != mapEndByte && bytes.size() < 4096);
    return bytes;
  }
  // Runs [nm] from [entry] with [receiver] and [args] as a send would pass
  // them, and answers r14.
  q32 run(nMethod *nm, q32 entry, oop receiver, std::vector<oop> args = {}) {
    EXPECT_TRUE(ppcInit());
    static q32 stop = ppcGlueAdd(stopHere);
    stackLimit = 0;
    PpcRegs &r = ppcRegs;
    r = PpcRegs{};
    q32 sp = objDataPtr(stack) + 2048;
    r.gpr[14] = receiver;
    if (args.size() >= 1) r.gpr[15] = args[args.size() - (args.size() >= 2 ? 2 : 1)];
    if (args.size() >= 2) r.gpr[16] = args.back();
    r.gpr[17] = sp + 64;
    r.gpr[18] = sp;
    r.lr = stop;
    r.pc = nmAddr(nm) + entry;
    ppcRun();
    // The receiver and the arguments before the last two were on the stack.
    q32 popped = args.size() >= 3 ? 4 * q32(args.size() - 1) : 0;
    EXPECT_EQ(r.gpr[18], sp + popped) << "the stack pointer is back where the send left it";
    EXPECT_EQ(r.gpr[17], sp + 64) << "and so is the frame pointer";
    return r.gpr[14];
  }
};

TEST_F(Translate, EntryCodeOfMethodsAndBlocks) {
  struct Case {
    const char *what;
    std::vector<q8> bytes;
    oop mclass;
    std::vector<std::pair<q32, q32>> words;  // offset, word
  } cases[] = {
      {"any receiver",
       {0x10, 96},
       0,
       {{16, nMethodFirstWord},
        {36, 0},  // abort-offset word, checked below
        {40, ppcMflr(9)},
        {60, ppcLwz(19, 0, 18)},
        {64, ppcAddicRc(18, 18, 4)},
        {68, ppcMtlr(19)},
        {72, 0x42800000 | (96 - 72)},
        {76, ppcAndiRc(12, 14, 3)},
        {80, 0x40820000 | (88 - 80)},
        {84, ppcLwz(12, 4, 14)},
        {88, ppcCmpw(12, 10)},
        {92, 0x40820000 | ((40 - 92) & 0xFFFC)}}},
      {"SmallInteger methods",
       {0x10, 96},
       heap.smallIntegerClass,
       {{76, ppcAndiRc(22, 14, 2)}, {80, 0x41820000 | ((40 - 80) & 0xFFFC)}, {84, ppcNop}, {92, ppcNop}}},
      {"Character methods",
       {0x10, 96},
       heap.characterClass,
       {{76, ppcAndiRc(12, 14, 3)}, {80, ppcCmpwi(12, 1)}, {84, 0x40820000 | ((40 - 84) & 0xFFFC)}, {88, ppcNop}}},
      {"block methods", {0x30, 96}, 0, {{40, ppcLwz(19, 0, 18)}, {44, ppcAddicRc(18, 18, 4)}, {48, ppcMtlr(19)}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    nMethod *nm = translate(method(c.bytes, {}, c.mclass));
    ASSERT_NE(nm, nullptr);
    for (auto [offset, w] : c.words)
      if (offset != 36) { EXPECT_EQ(word(nm, offset), w) << "offset " << offset; }
    q32 abortOffset = word(nm, nMethodAbortOffsetOffset);
    EXPECT_GT(abortOffset, 0u);
    EXPECT_EQ(abortOffset % 4, 0u);
  }
}

TEST_F(Translate, HeaderTrailerAndStatus) {
  struct Case {
    const char *what;
    std::vector<q8> bytes;
    q32 status, packedArgs, packedTemps, packedFrame;
    std::vector<q8> trailer;
  } cases[] = {
      {"frameless", {0x00, 96}, 0, 0, 0, 0, {}},
      {"temporaries", {0x02, 96}, 0, 0, 2, 12, {}},
      {"three of each, frame 14", {0x80, 3, 3, 14, 96}, 0, 3, 3, 14, {}},
      {"four arguments", {0x80, 4, 0, 12, 96}, 0, 3, 0, 15, {12, 0, 4}},
      {"four temporaries", {0x80, 0, 4, 0, 96}, 0, 0, 3, 15, {12, 4, 0}},
      {"frame 15", {0x80, 0, 0, 15, 96}, 0, 0, 0, 15, {15, 0, 0}},
      {"block, marks", {0x80 | 0x20 | 0x08 | 0x04, 0, 0, 12, 96}, nmStatusBlock | nmStatusUnwind | nmStatusHandle, 0, 0, 12,
       {}},
      {"primitive 0", {0x10, 254, 0, 0, 96}, nmStatusHasPrim, 0, 0, 12, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    nMethod *nm = translate(method(c.bytes));
    ASSERT_NE(nm, nullptr);
    EXPECT_EQ(nmStatus(nm), c.status);
    EXPECT_EQ(nmPackedNumArgs(nm), c.packedArgs);
    EXPECT_EQ(nmPackedNumTemps(nm), c.packedTemps);
    EXPECT_EQ(nmPackedFrameSize(nm), c.packedFrame);
    if (!c.trailer.empty()) { EXPECT_EQ(std::vector<q8>(nmTrailerEnd(nm) - 3, nmTrailerEnd(nm)), c.trailer); }
    EXPECT_EQ(mapBytes(nm).back(), mapEndByte);
  }
}

TEST_F(Translate, SendsAreMappedAndDecode) {
  oop sel = heap.symbol(fixtureOld, "foo:bar:");
  // self foo: 1 bar: 2 (xsend, two arguments, literal 0); ^ result
  nMethod *nm = translate(method({0x10, 68, 74, 75, 241, 2 << 5 | 0, 101}, {sel}));
  ASSERT_NE(nm, nullptr);
  // Walk the map to its first send event.
  const q32 *pos = hostPtrTo<q32>(nmAddr(nm) + nMethodHeaderBytes);
  q8 send = 0;
  for (q8 b : mapBytes(nm)) {
    if (b < 0xA0) pos += b & mapValueMask;
    if (b < 0x80 || (b >= 0xC0 && b < 0xE0)) {
      send = b;
      break;
    }
  }
  EXPECT_EQ(send, mapByte(mapSendType, 2)) << "a normal send with two arguments";
  EXPECT_EQ(fetchLiteralOperand(pos, -12), sel);
  EXPECT_EQ(pos[-1] & 0xFC000003, 0x48000001u);
}

TEST_F(Translate, BadBytecodesBecomeTheBadBytecodeMethod) {
  struct Case {
    const char *what;
    std::vector<q8> bytes;
    int numLits, pc;
  } cases[] = {
      {"a refused code", {0x10, 68, 44, 96}, 0, 2},
      {"code 255", {0x10, 255}, 0, 1},
      {"a literal beyond the frame", {0x10, 28 + 1, 101}, 1, 1},
      {"a send literal beyond the frame", {0x10, 68, 112 + 2, 101}, 2, 2},
      {"an operand past the end", {0x10, 68, 216}, 0, 2},
      {"two operands, one there", {0x10, 249, 1}, 0, 1},
      {"a local beyond the temporaries", {0x11, 16 + 1, 101}, 0, 1},
      {"a store into no local", {0x10, 68, 219, 9, 96}, 0, 2},
      {"a pop of an empty stack", {0x10, 102, 96}, 0, 1},
      {"a jump into an operand", {0x10, 216, 1, 108, 96, 216, 3, 96}, 0, 3},
      // The pop of an empty stack comes first on the walk, before the
      // branch's target inside the operand is passed: the branch is named.
      {"a branch into an operand before a bad bytecode", {0x10, 72, 193, 102, 216, 1, 96}, 0, 2},
      {"a jump at the end", {0x10, 68, 192 + 1, 96}, 0, 2},
      {"a jump beyond the end", {0x10, 68, 228, 9, 96}, 0, 2},
      {"falling off the end", {0x10, 68, 102}, 0, 2},
      {"a third extension", {0x10, 201, 0, 201, 0, 201, 0, 96}, 0, 1},
      {"two extensions for one", {0x10, 201, 1, 201, 1, 210, 0, 101}, 0, 1},
      {"an unconsumed extension", {0x10, 201, 1, 68, 68, 96}, 0, 1},
      {"a super send without a class literal", {0x10, 68, 68, 242, 0, 101}, 1, 3},
      {"prim return in the body", {0x10, 67, 96}, 0, 1},
      {"an incomplete primitive", {0x10, 254, 0}, 0, 1},
      {"a backward jump without its loop head", {0x10, 68, 102, 227, 0xFD, 96}, 0, 3},
      // The jump carries false to a jump-if-false into an operand: threaded
      // there, it became a branch to itself.
      {"a known Boolean carried into a jump into an operand", {0x10, 72, 108, 68, 102, 192, 216, 3, 101}, 0, 5},
      // A method's home return would find no closure in its own frame.
      {"a home return from a method", {0x10, 68, 222, 1}, 0, 2},
      // The branch's way into the literal load brings no extension: the
      // load would read another literal on each way.
      {"a jump to the bytecode after an extension", {0x10, 72, 193, 201, 1, 210, 0, 101}, 257, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<oop> lits(size_t(c.numLits), heap.nil);
    q32 before = tBadBytecodeRetries;
    nMethod *nm = translate(method(c.bytes, lits));
    ASSERT_NE(nm, nullptr);
    EXPECT_EQ(tBadBytecodeRetries, before + 1);
    EXPECT_EQ(badBytecodePC, c.pc);
    EXPECT_FALSE(nmHasStatus(nm, nmStatusHasPrim)) << "the bad-bytecode method has no primitive";
  }
}

// The bad-bytecode method calls the runtime, which needs a frame to return
// to its sender from: a method whose header asks for none, whose bytes
// would otherwise run without one, is given one.
TEST_F(Translate, ARefusedFramelessMethodHasAFrame) {
  struct Case {
    const char *what;
    std::vector<q8> bytes;
    int numLits;
  } cases[] = {
      {"a field past the class's", {0x00, 8, 101}, 0},
      {"a literal past the frame", {0x00, 28 + 15, 101}, 1},
      {"an argument's, a field past the class's", {0x04, 8, 101}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<oop> lits(size_t(c.numLits), heap.nil);
    nMethod *nm = translate(method(c.bytes, lits));
    ASSERT_NE(nm, nullptr);
    EXPECT_EQ(badBytecodePC, 1);
    EXPECT_EQ(nmGetXFrameSize(nm), 12u);
  }
  // A method that may run without a frame still does.
  nMethod *plain = translate(method({0x00, 68, 101}));
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(nmGetXFrameSize(plain), 0u);
}

TEST_F(Translate, WellFormedMethodsAreNotRefused) {
  oop sel = heap.symbol(fixtureOld, "foo");
  struct Case {
    const char *what;
    std::vector<q8> bytes;
  } cases[] = {
      {"constants", {0x10, 73, 102, 216, 200, 102, 249, 0xFF, 0xFE, 102, 215, 65, 101}},
      {"extended constants", {0x10, 201, 1, 249, 0x7F, 0xFF, 102, 201, 1, 215, 3, 101}},
      {"sends of every kind", {0x10, 68, 112, 68, 204, 0, 205, 0, 102, 68, 201, 0, 201, 0, 252, 0, 0, 101}},
      {"a forward jump", {0x10, 68, 108, 102, 68, 101}},
      {"a conditional branch", {0x10, 71, 192 + 1, 68, 101, 68, 101}},
      {"a known Boolean threaded through a branch", {0x10, 72, 108, 68, 102, 192, 96, 68, 101}},
      {"a loop", {0x10, 103, 68, 102, 227, 0xFB, 96}},
      {"temporaries", {0x02, 216, 7, 76, 16, 77, 17, 101}},
      {"a primitive with its error code", {0x11, 254, 0, 9, 67, 76, 16, 101}},
      {"a super send", {0x10, 68, 29, 242, 0, 101}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    q32 before = tBadBytecodeRetries;
    ASSERT_NE(translate(method(c.bytes, {sel, heap.objectClass})), nullptr);
    EXPECT_EQ(tBadBytecodeRetries, before) << c.what << " pc " << badBytecodePC;
  }
}

TEST_F(Translate, LongMethodsOutgrowTheEstimateAndRetry) {
  // A long straight line of stores with their store checks: each store's
  // code is bigger than the estimate's 25 bytes per bytecode.
  oop sel = heap.symbol(fixtureOld, "foo");
  std::vector<q8> bytes = {0x10};
  for (int i = 0; i < 400; ++i) bytes.insert(bytes.end(), {73, 88});
  bytes.push_back(96);
  q32 before = tCodeRetries;
  nMethod *nm = translate(method(bytes, {sel}, heap.makeClass("Holder", heap.objectClass, fmtPointers | 1)));
  ASSERT_NE(nm, nullptr);
  EXPECT_GT(tCodeRetries, before);
  EXPECT_EQ(mapBytes(nm).back(), mapEndByte);
}

// Leaves about [bytes] free at the bump pointer and no free block below it.
void leaveRoomOf(q32 bytes) {
  while (nmZone.list - nmZone.free > bytes + 8192) ASSERT_NE(nMethodAlloc(4096), nullptr);
  ASSERT_NE(nMethodAlloc(nmZone.list - nmZone.free - bytes), nullptr);
  ASSERT_EQ(nmZone.holes, 0u);
}

// The estimate is 25 bytes of code a bytecode; pushes that are popped at
// once take none.  A zone with less room than the estimate (but at least
// half of it, when the room is not half the zone) and enough for the code
// translates the method.
TEST_F(Translate, CodeThatFitsTheRoomTranslatesWhateverItsEstimate) {
  ASSERT_NE(translate(method({0x10, 96})), nullptr);  // the translator's first-time set-up
  std::vector<q8> bytes = {0x10};
  for (int i = 0; i < 2000; ++i) bytes.insert(bytes.end(), {73, 102});
  bytes.push_back(96);
  vMethodInfo v;
  ASSERT_TRUE(unpackVMethod(method(bytes), &v));
  q32 estimate = tCodeEstimate(v);
  leaveRoomOf(estimate / 3 * 2);
  nMethod *nm = translate(method(bytes));
  ASSERT_NE(nm, nullptr);
  EXPECT_EQ(mapBytes(nm).back(), mapEndByte);
  EXPECT_LT(nmUsedSize(nm), 16u * 1024) << "shortened to what the code took";
}

// Code beyond all the room there is answers the zone full, leaves the zone
// as it was, and asks the compaction that follows for more than the room.
TEST_F(Translate, CodeBeyondTheRoomAnswersZoneFull) {
  ASSERT_NE(translate(method({0x10, 96})), nullptr);
  std::vector<q8> bytes = {0x10};
  for (int i = 0; i < 1000; ++i) bytes.insert(bytes.end(), {73, 88});
  bytes.push_back(96);
  oop m = method(bytes, {heap.string(fixtureOld, "foo")});
  leaveRoomOf(16 * 1024);
  q32 free = nmZone.free, list = nmZone.list, room = list - free;
  EXPECT_EQ(nmTranslate(m, 0, nullptr), 2u);
  EXPECT_EQ(nmZone.free, free);
  EXPECT_EQ(nmZone.list, list);
  EXPECT_EQ(nmZone.holes, 0u);
  EXPECT_GT(nmAllocRequest, room);
}

TEST_F(Translate, RefusesWhatIsNoMethodAndAnswersZoneFull) {
  EXPECT_EQ(nmTranslate(oopFromInt(4), 0, nullptr), 3u);
  EXPECT_EQ(nmTranslate(heap.array(fixtureOld, 3), 0, nullptr), 3u);
  oop m = method({0x10, 96});
  ASSERT_NE(translate(m), nullptr);  // the translator's first-time set-up
  while (nMethodAlloc(4096)) {}
  while (nMethodAlloc(64)) {}
  EXPECT_EQ(nmTranslate(m, 0, nullptr), 2u);
}

TEST_F(Translate, StraightLineMethodsRunOnTheProcessor) {
  oop receiver = heap.array(fixtureOld, 3);
  objSetSlotNoCheck(receiver, 1, oopFromInt(42));
  struct Case {
    const char *what;
    std::vector<q8> bytes;
    std::vector<oop> args;
    oop answer;
  } cases[] = {
      {"frameless true", {0x00, 99}, {}, heap.trueObj},
      {"frameless self", {0x00, 96}, {}, receiver},
      {"frameless instance variable", {0x00, 1, 101}, {}, oopFromInt(42)},
      {"frameless argument", {0x04, 16, 101}, {oopFromInt(7)}, oopFromInt(7)},
      {"temporaries", {0x02, 216, 5, 76, 16, 77, 17, 101}, {}, oopFromInt(5)},
      {"a constant of two bytes", {0x10, 201, 1, 249, 0xFF, 0xFE, 101}, {}, oopFromInt(-32770)},
      {"the second of two arguments", {0x18, 17, 101}, {oopFromInt(1), oopFromInt(2)}, oopFromInt(2)},
      {"three arguments, frame", {0x80, 3, 0, 12, 18, 101}, {oopFromInt(1), oopFromInt(2), oopFromInt(3)},
       oopFromInt(3)},
      {"a forward jump", {0x10, 73, 108, 102, 74, 101}, {}, oopFromInt(0)},
  };
  // The methods' class has the receiver's three fields.
  oop triple = heap.makeClass("Triple", heap.objectClass, fmtPointers | 3);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    nMethod *nm = translate(method(c.bytes, {}, triple));
    ASSERT_NE(nm, nullptr);
    EXPECT_EQ(run(nm, nMethodEntryNoCheck, receiver, c.args), c.answer);
  }
}

// A block's ^ whose home context is gone ends in the cannotReturn: send;
// a handler that returns comes back after the call of the run-time
// routine, and the block answers what the handler answered.
void handlerAnswers99(PpcRegs &r) { r.gpr[14] = oopFromInt(99); }
int faultsSeen;
void countFault(const PpcFault &) { ++faultsSeen; }

TEST_F(Translate, ABlockReturnsWhatAReturningCannotReturnHandlerAnswers) {
  nMethod *first = translate(method({0x30, 96}));  // the translator's set-up done
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(ppcInit());
  static q32 handler = ppcGlueAdd(handlerAnswers99);
  q32 thunk = nMethodPermAlloc(16);
  pdFlushICache(hostPtrTo<q32>(thunk), tGenJumpAbs(hostPtrTo<q32>(thunk), handler));
  q32 savedRoutine = tRtRoutines[tRt_rtMethodReturn];
  PpcFaultHook savedHook = ppcFaultHook;
  tRtRoutines[tRt_rtMethodReturn] = thunk;
  ppcFaultHook = countFault;
  faultsSeen = 0;
  nMethod *nm = translate(method({0x30, 216, 5, 222, 1}, {}, method({0x10, 96})));
  ASSERT_NE(nm, nullptr);
  EXPECT_EQ(run(nm, nMethodBlockEntry, heap.nil), oopFromInt(99));
  EXPECT_EQ(faultsSeen, 0);
  tRtRoutines[tRt_rtMethodReturn] = savedRoutine;
  ppcFaultHook = savedHook;
}

}  // namespace

namespace {

oop zeroArgPrim(oop r) { return r; }

class MapPcs : public Translate {};

TEST_F(MapPcs, BothWaysForEveryBytecode) {
  oop sel = heap.symbol(fixtureOld, "foo");
  oop m = method({0x10, 68, 112, 102, 68, 112, 101}, {sel});
  int n = 6;
  int mapped = 0;
  for (int vpc = 1; vpc <= n + 1; ++vpc) {
    int npc = mapVToNPC(m, vpc);
    SCOPED_TRACE(vpc);
    if (npc < 0) continue;
    ++mapped;
    EXPECT_GT(npc, 15);
    EXPECT_EQ(mapNToVPC(m, npc), vpc);
  }
  EXPECT_EQ(mapped, 4) << "the first bytecode, the two sends' returns and the end";
  EXPECT_EQ(mapVToNPC(m, n + 1), int(nMethodCannotResumeEntry));
  EXPECT_EQ(mapNToVPC(m, int(nMethodCannotResumeEntry)), n + 1);
  EXPECT_EQ(mapVToNPC(m, 2), -1) << "a push has no code of its own";
  EXPECT_EQ(mapVToNPC(m, 0), -1);
  EXPECT_EQ(mapVToNPC(m, n + 2), -1);
  EXPECT_EQ(mapNToVPC(m, mapVToNPC(m, 3) + 4), -1) << "inside a bytecode's code";
  EXPECT_EQ(mapNToVPC(m, 12), -1);
  // The first pc after the prologue is pc 1.
  nMethod *nm = translate(m);
  q32 abortWord = nmAddr(nm) + nMethodAbortOffsetOffset;
  int afterPrologue = int(nMethodAbortOffsetOffset + *hostPtrTo<q32>(abortWord));
  EXPECT_EQ(mapSpecialNToVPCInNMethod(nmAddr(nm), afterPrologue), 1);
  EXPECT_EQ(mapVToNPC(m, 1), afterPrologue);
}

TEST_F(MapPcs, PrimitiveReturnAndFailurePoints) {
  addCPrimitive(19, zeroArgPrim, 0);   // a number with no translated form
  oop m = method({0x11, 254, 0, 19, 67, 76, 16, 101});
  nMethod *nm = translate(m);
  ASSERT_NE(nm, nullptr);
  int returnPoint = -1;
  for (int off = 16; off < 400; off += 4)
    if (mapSpecialNToVPCInNMethod(nmAddr(nm), off) == 4) returnPoint = off;
  ASSERT_GT(returnPoint, 0) << "the committed-return path maps to the prim return bytecode";
  EXPECT_EQ(mapSpecialNToVPCInNMethod(nmAddr(nm), returnPoint - int(nMethodPrimitiveJumpSize)), 1);
  EXPECT_EQ(mapNToVPC(m, returnPoint), 4) << "the throw-away copy agrees with the zone's layout";
  q32 abortWord = nmAddr(nm) + nMethodAbortOffsetOffset;
  int afterPrologue = int(nMethodAbortOffsetOffset + *hostPtrTo<q32>(abortWord));
  EXPECT_EQ(mapNToVPC(m, afterPrologue), 5);
  EXPECT_EQ(mapVToNPC(m, 5), afterPrologue);
}

TEST_F(MapPcs, UntranslatableMethods) {
  EXPECT_EQ(mapNToVPC(heap.array(fixtureOld, 3), 40), 0);
  EXPECT_EQ(mapVToNPC(heap.array(fixtureOld, 3), 1), 0);
}

}  // namespace

namespace {

class Listings : public Translate {
protected:
  std::string capture(void (*print)(FILE *, void *), void *arg) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    print(f, arg);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
  }
};

TEST_F(Listings, NativeMethodWithOffsetLabelsAndItsMap) {
  nMethod *nm = translate(method({0x10, 68, 112, 101}, {heap.symbol(fixtureOld, "foo")}));
  ASSERT_NE(nm, nullptr);
  q32 saved = tDebug;
  tDebug = 0x1000;
  std::string text = capture([](FILE *f, void *p) { printNMethodFields(static_cast<nMethod *>(p), nullptr, 8, f); }, nm);
  tDebug = saved;
  EXPECT_NE(text.find("nm@010:"), std::string::npos) << text;
  EXPECT_NE(text.find("nm@060:"), std::string::npos);
  EXPECT_EQ(text.find("Restart"), std::string::npos) << "no primitive, no offset words";
  EXPECT_NE(text.find("PC map:\n"), std::string::npos);
  EXPECT_NE(text.find("0xe0: end"), std::string::npos);
}

TEST_F(Listings, TheMethodBeingTranslated) {
  oop m = method({0x11, 68, 101}, {oopFromInt(1), heap.nil});
  ASSERT_NE(translate(m), nullptr);
  std::string text = capture([](FILE *f, void *) { fprintCurrentVMethod(f); }, nullptr);
  EXPECT_NE(text.find("numArgs=0  numTemps=1  frameSize=12"), std::string::npos) << text;
  EXPECT_NE(text.find("\n2 literals:\n  0x7 0x"), std::string::npos) << text;
  EXPECT_NE(text.find("\n3 bytes:\n  0x11 0x44 0x65\n\n"), std::string::npos) << text;
}

// -d 0x2 traces each bytecode as it is translated (a send with its
// selector), -d 0x4 lists the code each one made, on the debug stream.
TEST_F(Listings, TheTraceAndTheListingFollowEachBytecode) {
  oop m = method({0x10, 68, 112, 101}, {heap.symbol(fixtureOld, "foo")});
  q32 saved = tDebug;
  tDebug = 0x2 | 0x4 | 0x100;
  testing::internal::CaptureStdout();
  nMethod *nm = translate(m);
  std::string text = testing::internal::GetCapturedStdout();
  tDebug = saved;
  ASSERT_NE(nm, nullptr);
  size_t at = 0;
  for (const char *step : {": 44 load self\n", ": 70 send0 0\n", " (foo)\n", ": 65 return\n"}) {
    size_t found = text.find(step, at);
    ASSERT_NE(found, std::string::npos) << "no \"" << step << "\" in order in\n" << text;
    at = found;
  }
  // Each traced bytecode is followed by its code: an address, the
  // instruction words made (none for a push kept lazy), the simulated
  // stack and the registers; the return ends in blr.
  size_t listings = 0;
  for (size_t p = text.find(" regs="); p != std::string::npos; p = text.find(" regs=", p + 1)) ++listings;
  EXPECT_EQ(listings, 3u) << text;
  EXPECT_NE(text.find(" 4e800020 regs="), std::string::npos) << text;
  tDebug = 0x2;
  testing::internal::CaptureStdout();
  translate(m);
  text = testing::internal::GetCapturedStdout();
  tDebug = saved;
  EXPECT_EQ(text.find(" regs="), std::string::npos) << "no listing without 0x4";
  EXPECT_EQ(text.find(" (foo)"), std::string::npos) << "selector names only with 0x100";
}

TEST_F(Listings, SymbolNamesUpToNinetyNineBytesOnly) {
  std::string longName(100, 'x');
  oop shortSym = heap.string(fixtureOld, "at:put:"), longSym = heap.string(fixtureOld, longName.c_str());
  EXPECT_EQ(capture([](FILE *f, void *p) { traceSym(f, *static_cast<oop *>(p)); }, &shortSym), " (at:put:)");
  EXPECT_EQ(capture([](FILE *f, void *p) { traceSym(f, *static_cast<oop *>(p)); }, &longSym), "");
}

}  // namespace
