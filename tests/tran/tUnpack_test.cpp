// Unpacking compiled methods: both header forms, the extra bytecodes of a
// SmallInteger last literal, primitives and their error temporary, the
// entry-check tags, and the objects the translator refuses.
#include "mman/mmRegistry.h"
#include "support/testHeap.h"
#include "tran/nmPrimTable.h"
#include "tran/tMain.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Has the shape registered below with count 1: a receiver and one argument. The tests only unpack
// methods that name it.
oop onePrim(oop r, oop) { return r; }

class Unpack : public ObjFixture {
protected:
  oop methodClass = 0;
  // The base SetUp must run first, because the new class is made from heap.objectClass. The format
  // gives two named slots followed by indexable ones, which is where method() puts its literals.
  void SetUp() override {
    ObjFixture::SetUp();
    methodClass = heap.makeClass("CompiledMethod", heap.objectClass, fmtPointers | fmtIndexable | 2);
  }
  // Slot 0 takes the bytes, slot 1 the class, and literals follow from slot 2, so two literals
  // make an object of four slots. An mclass of 0 means heap.objectClass.
  oop method(oop bytes, std::vector<oop> literals = {}, oop mclass = 0) {
    oop m = heap.ptrObj(fixtureOld, methodClass, q32(2 + literals.size()));
    objSetSlotNoCheck(m, 0, bytes);
    objSetSlotNoCheck(m, 1, mclass ? mclass : heap.objectClass);
    for (size_t i = 0; i < literals.size(); ++i) objSetSlotNoCheck(m, q32(2 + i), literals[i]);
    return m;
  }
  oop byteForm(std::vector<q8> bytes) {
    oop b = heap.byteObj(fixtureOld, heap.byteArrayClass, q32(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), objBytePtr(b));
    return b;
  }
  // Packs three bytecodes above six header bits: bits 0-1 count temporaries, bits 2-3 arguments,
  // 0x10 asks for a frame of 12 and 0x20 marks a block. For example 0x10 | 2 << 2 | 1 is 0x19: a
  // frame, two arguments, one temporary.
  static oop shortForm(q8 b0, q8 b1, q8 b2, q32 low6) {
    return oopFromInt(oopInt(q32(b0) << 22 | q32(b1) << 14 | q32(b2) << 6 | low6));
  }
  // As a last literal the value carries bytecodes only, so its low six bits stay 0.
  static oop threeMore(q8 b0, q8 b1, q8 b2) { return shortForm(b0, b1, b2, 0); }
  // Copies the half-open range, so endVBytes lies one past the last bytecode.
  static std::vector<q8> codes(const vMethodInfo &v) { return {v.startVBytes, v.endVBytes}; }
};

TEST_F(Unpack, SmallIntegerForm) {
  // Bytecode 64 is the nop that pads an unfilled triple. In the fourth case the literal adds 73
  // and 101, its padding 64 is dropped, and numLits falls from 2 to 1 because that literal is
  // code.
  struct Case {
    const char *what;
    oop bytes;
    std::vector<oop> literals;
    std::vector<q8> codes;
    int numLits, frameSize, numArgs, numTemps;
    bool block;
  } cases[] = {
      {"three bytes, counts", shortForm(16, 17, 101, 0x10 | 2 << 2 | 1), {}, {16, 17, 101}, 0, 12, 2, 1, false},
      {"trailing nops dropped", shortForm(96, 64, 64, 0), {}, {96}, 0, 0, 0, 0, false},
      {"never below the first byte", shortForm(64, 64, 64, 0x20), {}, {64}, 0, 0, 0, 0, true},
      {"a SmallInteger last literal", shortForm(70, 71, 72, 3),
       {heap.nil, threeMore(73, 101, 64)}, {70, 71, 72, 73, 101}, 1, 0, 0, 3, false},
      {"a SmallInteger that is not last", shortForm(68, 96, 64, 0), {oopFromInt(5), heap.nil}, {68, 96}, 2, 0, 0, 0,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    vMethodInfo v;
    ASSERT_TRUE(unpackVMethod(method(c.bytes, c.literals), &v));
    EXPECT_EQ(codes(v), c.codes);
    EXPECT_EQ(v.numLits, c.numLits);
    EXPECT_EQ(v.frameSize, c.frameSize);
    EXPECT_EQ(v.numArgs, c.numArgs);
    EXPECT_EQ(v.numTemps, c.numTemps);
    EXPECT_EQ(bool(v.flags.b.isBlockMth), c.block);
    EXPECT_EQ(v.primIndex, -1);
  }
}

TEST_F(Unpack, ByteForms) {
  vMethodInfo v;
  // One header byte, laid out like the low six bits of the SmallInteger form, precedes the code.
  ASSERT_TRUE(unpackVMethod(method(byteForm({0x10 | 1 << 2 | 2, 68, 96})), &v));
  EXPECT_EQ(codes(v), (std::vector<q8>{68, 96}));
  EXPECT_EQ(v.numArgs, 1);
  EXPECT_EQ(v.numTemps, 2);
  EXPECT_EQ(v.frameSize, 12);
  EXPECT_EQ(v.flags.all, 0u);

  // With 0x80 set the header is four bytes: flags, arguments, temporaries, frame size. The frame
  // byte here is 0, yet 12 is expected.
  ASSERT_TRUE(unpackVMethod(method(byteForm({0x80 | 0x20 | 0x10 | 0x08 | 0x04, 5, 4, 0, 96})), &v));
  EXPECT_EQ(codes(v), std::vector<q8>{96});
  EXPECT_EQ(v.numArgs, 5);
  EXPECT_EQ(v.numTemps, 4);
  EXPECT_EQ(v.frameSize, 12) << "a receiver that may be a context needs a frame";
  EXPECT_TRUE(v.flags.b.couldBeCtx && v.flags.b.isBlockMth && v.flags.b.hasUnwindMrk && v.flags.b.hasHandleMrk);

  ASSERT_TRUE(unpackVMethod(method(byteForm({0x80, 0, 0, 30, 96})), &v));
  EXPECT_EQ(v.frameSize, 30);
  EXPECT_FALSE(v.flags.b.couldBeCtx);
}

TEST_F(Unpack, PrimitivesAndTheirErrorTemporary) {
  addCPrimitive(60, onePrim, 1);
  // The two bytes after 254 form the number, high byte first: 1, 2 gives 1 * 256 + 2 = 258. Stores
  // index arguments and temporaries together, while primErrorIndex counts from the first
  // temporary: 219, 3 with one argument gives 3 - 1 = 2, and 76 hits index 0, the argument. A
  // truncated bytecode still unpacks, leaving -1.
  struct Case {
    const char *what;
    std::vector<q8> bytes;
    int primIndex, primErrorIndex;
  } cases[] = {
      {"matching count", {1 << 2 | 1, 254, 0, 60, 96}, 60, -1},
      {"other count", {0, 254, 0, 60, 96}, mismatchedPrimIndex, -1},
      {"unknown number stays", {0, 254, 1, 2, 96}, 258, -1},
      {"primitive 0", {0, 254, 0, 0, 96}, 0, -1},
      {"error into temp 0 after prim return", {1 << 2 | 1, 254, 0, 60, 67, 77, 96}, 60, 0},
      {"error via the extended store", {0x80, 1, 3, 12, 254, 0, 60, 219, 3, 96}, 60, 2},
      {"a store into the argument is no error temp", {1 << 2 | 1, 254, 0, 60, 76, 96}, 60, -1},
      {"incomplete primitive bytecode", {0, 254, 0}, -1, -1},
      {"incomplete extended store", {1 << 2 | 1, 254, 0, 60, 219}, 60, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    vMethodInfo v;
    ASSERT_TRUE(unpackVMethod(method(byteForm(c.bytes)), &v));
    EXPECT_EQ(v.primIndex, c.primIndex);
    EXPECT_EQ(v.primErrorIndex, c.primErrorIndex);
  }
  vMethodInfo v;
  ASSERT_TRUE(unpackVMethod(method(shortForm(254, 0, 60, 1 << 2)), &v));
  EXPECT_EQ(v.primIndex, 60) << "the SmallInteger form carries primitives too";
}

TEST_F(Unpack, EntryTagsOfImmediateClasses) {
  vMethodInfo v;
  oop bytes = shortForm(96, 64, 64, 0);
  ASSERT_TRUE(unpackVMethod(method(bytes, {}, heap.smallIntegerClass), &v));
  EXPECT_EQ(v.tagsForMClass, 3);
  ASSERT_TRUE(unpackVMethod(method(bytes, {}, heap.characterClass), &v));
  EXPECT_EQ(v.tagsForMClass, 1);
  // The class slot still holds SmallInteger; only the block bit 0x20 turns the tag from 3 to 0.
  ASSERT_TRUE(unpackVMethod(method(shortForm(96, 64, 64, 0x20), {}, heap.smallIntegerClass), &v));
  EXPECT_EQ(v.tagsForMClass, 0) << "slot 1 of a block method is its outer method";
}

TEST_F(Unpack, RefusesWhatIsNoMethod) {
  // Two named slots but no indexable part, so a valid slot 0 alone does not make a method.
  oop plain = heap.makeClass("Plain", heap.objectClass, fmtPointers | 2);
  oop notIndexable = heap.ptrObj(fixtureOld, plain, 2);
  objSetSlotNoCheck(notIndexable, 0, shortForm(96, 64, 64, 0));
  oop bytesArePointers = method(heap.array(fixtureOld, 1));
  oop oneSlot = heap.ptrObj(fixtureOld, heap.arrayClass, 1);
  objSetSlotNoCheck(oneSlot, 0, shortForm(96, 64, 64, 0));
  vMethodInfo v;
  // The byte forms fail on an absent header, on a long header of three bytes instead of four, and,
  // with header and code complete, on the counts 255, 254 and 63.
  for (oop o : {oop(oopFromInt(3)), heap.byteObj(fixtureOld, heap.byteArrayClass, 8), notIndexable, bytesArePointers,
                method(byteForm({})), method(byteForm({0x80, 1, 2})), oneSlot, method(heap.nil),
                method(byteForm({0x80, 255, 254, 63, 96}))})
    EXPECT_FALSE(unpackVMethod(o, &v)) << std::hex << o;
}

}  // namespace
