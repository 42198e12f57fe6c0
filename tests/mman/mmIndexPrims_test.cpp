// Indexed access: element read/write/count, named variables, mirrors, the
// element accessors by kind, large word arrays and the immediate conversions.
#include "mman/mmIndexPrims.h"
#include "mman/mmObj.h"
#include "mman/mmRt.h"
#include "mman/mmOldRt.h"
#include "mman/primsFixture.h"
#include "tran/nmPrimTable.h"

// Feeds primitives by number through tables whose rows give a label, primitive, receiver,
// arguments and expected answer or failure code. A test builds its receivers first, hands the
// table to run, and in several cases then reads slots or bytes directly, so that a store is judged
// by its effect on the body as well as by its answer. Rows of one table share receivers, so a row
// that reads an original value has to precede the row that overwrites it. Indices passed to
// primitives start at 1, while the direct slot and byte checks start at 0. The last test skips the
// tables and only asks whether the primitive table has an entry for the listed numbers.
class PrimsIndex : public PrimsTest {};

// Several rows carry two faults at once to pin the order of checks. On "abc", index 9 with value
// -1 must fail with 6 (index), not 3 (value), and index 9 on frozen bytes must fail with 6, not 23
// (frozen). Changing the order in a primitive changes the code its caller sees.
TEST_F(PrimsIndex, ElementReadWriteAndCountOverKinds) {
  oop array3 = arrayOf({I(10), I(20), I(30)});
  oop empty = heap.array(fixtureNew, 0);
  oop point = heap.ptrObj(fixtureNew, heap.pointClass, 2);
  objSetSlotNoCheck(point, 0, I(5));
  oop abc = str("abc");
  // Both bytes of 0x101 are 1, so reading byte 2 answers 1 whichever byte of the unit is stored
  // first. Primitives 60 and 62 see this object as 6 bytes, not 3 units.
  oop two = twoByte({0x101, 0x202, 0x303});
  oop frozenBytes = bytes(heap.byteArrayClass, {1, 2, 3, 4});
  objSetImmutable(frozenBytes, true);
  oop frozenArray = arrayOf({I(1)});
  objSetImmutable(frozenArray, true);
  // A point has named variables but no indexable part: size is refused with 5, at: 1 fails with 6,
  // and its slots are reached through 73 and 74. A string is the reverse, so instVarAt: 1 fails on
  // it.
  run({
      {"array at: 3", 60, array3, {I(3)}, answers(I(30))},
      {"array at: 4", 60, array3, {I(4)}, failsWith(6)},
      {"array at: 0", 60, array3, {I(0)}, failsWith(6)},
      {"array at: $a", 60, array3, {C('a')}, failsWith(3)},
      {"array size", 62, array3, {}, answers(I(3))},
      {"empty size", 62, empty, {}, answers(I(0))},
      {"SmallInteger at:", 60, I(4), {I(1)}, failsWith(5)},
      {"SmallInteger size", 62, I(4), {}, failsWith(5)},
      {"point size", 62, point, {}, failsWith(5)},
      {"point at: 1", 60, point, {I(1)}, failsWith(6)},
      {"point instVarAt: 1", 73, point, {I(1)}, answers(I(5))},
      {"point instVarAt: 3", 73, point, {I(3)}, failsWith(6)},
      {"point instVarAt: 0", 73, point, {I(0)}, failsWith(6)},
      {"string at: 1", 60, abc, {I(1)}, answers(I(97))},
      {"string size", 62, abc, {}, answers(I(3))},
      {"string instVarAt: 1", 73, abc, {I(1)}, failsWith(6)},
      {"two-byte size counts bytes", 62, two, {}, answers(I(6))},
      {"two-byte at: 2 reads a byte", 60, two, {I(2)}, answers(I(1))},
      {"string at: 1 put: 256", 61, abc, {I(1), I(256)}, failsWith(3)},
      {"string at: 1 put: -1", 61, abc, {I(1), I(-1)}, failsWith(3)},
      {"bad index before bad value", 61, abc, {I(9), I(-1)}, failsWith(6)},
      {"string at: 0 put:", 61, abc, {I(0), I(1)}, failsWith(6)},
      {"string at: 1 put: 255", 61, abc, {I(1), I(255)}, answers(I(255))},
      {"frozen bytes read", 60, frozenBytes, {I(4)}, answers(I(4))},
      {"frozen bytes write", 61, frozenBytes, {I(1), I(7)}, failsWith(23)},
      {"frozen bytes write past end", 61, frozenBytes, {I(9), I(7)}, failsWith(6)},
      {"frozen array at: 0 put:", 61, frozenArray, {I(0), I(7)}, failsWith(6)},
      {"frozen array at: 1 put:", 61, frozenArray, {I(1), I(7)}, failsWith(23)},
      {"frozen point instVarAt:put:", 74, frozenArray, {I(1), I(7)}, failsWith(6)},
      {"array at: 2 put: $x", 61, array3, {I(2), C('x')}, answers(C('x'))},
      {"point instVarAt: 2 put:", 74, point, {I(2), I(9)}, answers(I(9))},
      {"point instVarAt: 3 put:", 74, point, {I(3), I(9)}, failsWith(6)},
      {"instVarAt:put: $a index", 74, point, {C('a'), I(9)}, failsWith(3)},
  });
  // Element 2 is slot 1.
  EXPECT_EQ(objSlot(array3, 1), C('x'));
  EXPECT_EQ(objSlot(point, 1), I(9));
  EXPECT_EQ(objBytePtr(abc)[0], 255);
  // The refused stores into the frozen bytes must leave the first byte as it was.
  EXPECT_EQ(objBytePtr(frozenBytes)[0], 1);
}

// In these rows the mirror form's number is the plain one plus 100, and the object acted on moves
// from the receiver into the first argument. The index and value follow it, so an immediate in
// that first position fails with 5 just as an immediate receiver does for the plain form.
TEST_F(PrimsIndex, MirrorsActOnTheirFirstArgument) {
  oop array2 = arrayOf({I(1), I(2)});
  oop point = heap.ptrObj(fixtureNew, heap.pointClass, 2);
  oop frozen = heap.ptrObj(fixtureNew, heap.pointClass, 2);
  // The frozen point shows the same order of checks as the plain stores: index 3 of 2 fails with
  // 6, and only the valid index 2 gets as far as 23.
  objSetImmutable(frozen, true);
  oop mirror = I(0);  // never looked at
  run({
      {"mirror at:", 160, mirror, {array2, I(2)}, answers(I(2))},
      {"mirror at: immediate", 160, mirror, {I(3), I(1)}, failsWith(5)},
      {"mirror at:put:", 161, mirror, {array2, I(1), C('q')}, answers(C('q'))},
      {"mirror size", 162, mirror, {array2}, answers(I(2))},
      {"mirror size of point", 162, mirror, {point}, failsWith(5)},
      {"mirror instVarAt:", 173, mirror, {point, I(1)}, answers(nil())},
      {"mirror instVarAt:put:", 174, mirror, {point, I(2), I(4)}, answers(I(4))},
      {"mirror instVarAt:put: frozen", 174, mirror, {frozen, I(2), I(4)}, failsWith(23)},
      {"mirror instVarAt:put: index 3", 174, mirror, {frozen, I(3), I(4)}, failsWith(6)},
  });
  EXPECT_EQ(objSlot(array2, 0), C('q'));
  EXPECT_EQ(objSlot(point, 1), I(4));
}

// A hybrid context's class word is a tag: its format comes from the registry
// slot the tag names, for the plain primitives as for the mirrors, and its
// named fields come through the context accessors.
TEST_F(PrimsIndex, HybridContextReceiversResolveTheirTag) {
  // A hybrid whose frame is gone: its fields read as those of a dead context.
  oop ctx = heap.ptrObj(fixtureNew, hybridMethodContextTag, 8);  // 6 named + 2 stack
  // The raw slot holds 77, yet instVarAt: 3 must answer nil. A primitive that read the body
  // directly would answer 77 and fail the row.
  objSetSlotNoCheck(ctx, 2, I(77));                               // sender
  // Slot 6 is the first after the six named fields, so at: 1 reads it, and size is 8 - 6 = 2.
  objSetSlotNoCheck(ctx, 6, I(1));
  run({
      {"at: 1 is the first stack slot", 60, ctx, {I(1)}, answers(I(1))},
      {"size counts the stack slots", 62, ctx, {}, answers(I(2))},
      {"at: 3 is beyond", 60, ctx, {I(3)}, failsWith(6)},
      {"instVarAt: 3 is the sender, nil once dead", 73, ctx, {I(3)}, answers(nil())},
      {"mirror instVarAt: 3", 173, I(0), {ctx, I(3)}, answers(nil())},
      {"mirror instVarAt: 0", 173, I(0), {ctx, I(0)}, failsWith(6)},
      {"instVarAt: 4 put:", 74, ctx, {I(4), I(5)}, answers(I(5))},
  });
  // Unlike the sender's read, the store through instVarAt: 4 is expected to land in the body, at
  // slot 3.
  EXPECT_EQ(objSlot(ctx, 3), I(5));
}

// Classes read from an image may be damaged: a receiver whose class cannot
// be read as a class, or whose class claims more named variables than the
// receiver has, is refused without reading outside any body.
TEST_F(PrimsIndex, DamagedClassesAreRefused) {
  oop noFormat = heap.makeClass("NoFormat", heap.objectClass, fmtPointers | fmtIndexable);
  // Slot 2 of a class holds its format. With nil there, neither the kind of the elements nor the
  // number of named variables can be worked out, so all four primitives tried on the instance fail
  // with 5.
  objSetSlotNoCheck(noFormat, 2, nil());
  oop bad = heap.ptrObj(fixtureNew, noFormat, 2);
  // The 40 in the format is the claimed number of named variables, while the instance below has
  // only 2 slots. Index 3 is within the claim but outside the body, so it must fail with 6. Size
  // must answer 0, not 2 - 40 = -38.
  oop greedy = heap.makeClass("Greedy", heap.objectClass, fmtPointers | fmtIndexable | 40);
  oop small = heap.ptrObj(fixtureNew, greedy, 2);
  // An integer class word is taken as a registry tag, so it must be checked against the registry's
  // bounds before it is used as an index.
  oop unknownTag = heap.ptrObj(fixtureNew, oopFromInt(5000), 2);
  // Here the class word is a real object, but one made of bytes. Taking a format slot from it
  // would treat characters as an oop.
  oop byteClassWord = heap.ptrObj(fixtureNew, str("not a class"), 2);
  run({
      {"no format: at:", 60, bad, {I(1)}, failsWith(5)},
      {"no format: size", 62, bad, {}, failsWith(5)},
      {"no format: at:put:", 61, bad, {I(1), I(0)}, failsWith(5)},
      {"no format: instVarAt:", 73, bad, {I(1)}, failsWith(5)},
      {"greedy: instVarAt: 3", 73, small, {I(3)}, failsWith(6)},
      {"greedy: instVarAt: 3 put:", 74, small, {I(3), I(0)}, failsWith(6)},
      {"greedy: at: 1", 60, small, {I(1)}, failsWith(6)},
      {"greedy: size of an indexable class", 62, small, {}, answers(I(0))},
      {"tag beyond the registry", 60, unknownTag, {I(1)}, failsWith(5)},
      {"mirror, tag beyond the registry", 160, I(0), {unknownTag, I(1)}, failsWith(5)},
      {"class word a byte object", 62, byteClassWord, {}, failsWith(5)},
  });
}

// A scavenge learns of references from old to new space through the remembered table. A store
// primitive that skipped the table would leave the old object pointing at a new one that may be
// moved or freed.
TEST_F(PrimsIndex, StoresOfNewObjectsRememberOldReceivers) {
  oop newValue = arrayOf({});
  // Each primitive gets its own old receiver. With a shared one, the first store would put it in
  // the table and hide a missing check in the other three.
  oop a61 = heap.array(fixtureOld, 1), a161 = heap.array(fixtureOld, 1);
  oop p74 = heap.ptrObj(fixtureOld, heap.pointClass, 2), p174 = heap.ptrObj(fixtureOld, heap.pointClass, 2);
  run({
      {"at:put:", 61, a61, {I(1), newValue}, answers(newValue)},
      {"mirror at:put:", 161, I(0), {a161, I(1), newValue}, answers(newValue)},
      {"instVarAt:put:", 74, p74, {I(1), newValue}, answers(newValue)},
      {"mirror instVarAt:put:", 174, I(0), {p174, I(1), newValue}, answers(newValue)},
  });
  for (oop target : {a61, a161, p74, p174}) {
    EXPECT_EQ(objSlot(target, 0), newValue);
    EXPECT_TRUE(objInRt(target));
  }
}

// The accessors differ in the element they accept and answer: characters for strings and two-byte
// strings, integers for byte and word arrays. A value of the other kind fails with 3 where tried,
// as with 65 put into a string or $a into a byte array.
TEST_F(PrimsIndex, ElementAccessorsByKind) {
  oop abc = str("abc");
  // For the ascii pair 126 is the last accepted code: reading the stored 127 fails with 0, and
  // storing 127 fails with 3.
  oop withDel = bytes(heap.byteStringClass, {'a', 127});
  oop two = twoByte({0x41, 0x3042, 7});
  // Five bytes make two whole units, so index 3 is out of range and the odd byte 9 cannot be
  // reached. Index 2 reads the bytes 2, 0 as the value 2, low byte first.
  oop wordArray5 = bytes(heap.wordArrayClass, {1, 0, 2, 0, 9});
  oop ba = bytes(heap.byteArrayClass, {0, 200});
  oop frozen = str("xy");
  objSetImmutable(frozen, true);
  // A raw byte written into this array would corrupt an oop that the collector later follows, so
  // 421 must refuse it; the slot is checked after the run.
  oop array1 = arrayOf({I(1)});
  run({
      {"string at: 1", 63, abc, {I(1)}, answers(C('a'))},
      {"string at: 4", 63, abc, {I(4)}, failsWith(6)},
      {"string at: 0", 63, abc, {I(0)}, failsWith(6)},
      {"string at: nil", 63, abc, {nil()}, failsWith(3)},
      {"string at:put: code 256", 64, abc, {I(1), C(256)}, failsWith(3)},
      {"string at:put: integer", 64, abc, {I(1), I(65)}, failsWith(3)},
      {"string at:put: $z", 64, abc, {I(3), C('z')}, answers(C('z'))},
      {"frozen string at:put:", 64, frozen, {I(1), C('a')}, failsWith(23)},
      {"frozen string bad index first", 64, frozen, {I(3), C(300)}, failsWith(6)},
      {"ascii at: 127", 342, withDel, {I(2)}, failsWith(0)},
      {"ascii at: 1", 342, withDel, {I(1)}, answers(C('a'))},
      {"ascii put: 127", 343, withDel, {I(1), C(127)}, failsWith(3)},
      {"ascii put: 126", 343, withDel, {I(1), C(126)}, answers(C(126))},
      {"two-byte at: 2", 412, two, {I(2)}, answers(C(0x3042))},
      {"two-byte at: 4", 412, two, {I(4)}, failsWith(6)},
      {"two-byte put: 65535", 413, two, {I(3), C(65535)}, answers(C(65535))},
      {"two-byte put: 65536", 413, two, {I(3), C(65536)}, failsWith(3)},
      {"word array of 5 bytes: at: 2", 423, wordArray5, {I(2)}, answers(I(2))},
      {"word array of 5 bytes: at: 3", 423, wordArray5, {I(3)}, failsWith(6)},
      {"word array put: 65536", 424, wordArray5, {I(1), I(65536)}, failsWith(3)},
      {"word array put: 65535", 424, wordArray5, {I(1), I(65535)}, answers(I(65535))},
      {"byte array at: 2", 420, ba, {I(2)}, answers(I(200))},
      {"byte array put: 256", 421, ba, {I(1), I(256)}, failsWith(3)},
      {"byte array put: $a", 421, ba, {I(1), C('a')}, failsWith(3)},
      {"byte array put: 255", 421, ba, {I(1), I(255)}, answers(I(255))},
      {"immediate receiver", 63, I(3), {I(1)}, failsWith(5)},
      {"immediate receiver of a store", 421, C('a'), {I(1), I(1)}, failsWith(5)},
      {"raw bytes never go into a pointer object", 421, array1, {I(1), I(1)}, failsWith(5)},
  });
  EXPECT_EQ(text(abc), "abz");
  EXPECT_EQ(objBytePtr(withDel)[0], 126);
  // The unit index starts at 0, so unit 2 is element 3.
  EXPECT_EQ(primUnit16(objBytePtr(two), 2), 65535);
  EXPECT_EQ(primUnit16(objBytePtr(wordArray5), 0), 65535);
  EXPECT_EQ(objBytePtr(ba)[0], 255);
  EXPECT_EQ(objSlot(array1, 0), I(1));
}

// A page holds 256 units in 512 bytes, and slot 0 is the flag, so index i lies in slot 1 + (i - 1)
// / 256 at unit (i - 1) % 256. Index 256 is unit 255 of slot 1, 300 falls in slot 2, 600 in slot
// 3, and 769 would need slot 4, past the end of a four-slot receiver.
TEST_F(PrimsIndex, LargeWordArraysReadAndWritePages) {
  oop flagged = heap.makeClass("LargeWordArray", heap.objectClass, fmtPointers | fmtIndexable | 1);
  oop page1 = heap.byteObj(fixtureNew, heap.byteArrayClass, 512);
  // Index 600 is unit 87, which would fit in 510 bytes. It still fails with 4, because a page of
  // the wrong size is refused whole.
  oop shortPage = heap.byteObj(fixtureNew, heap.byteArrayClass, 510);
  primSetUnit16(objBytePtr(page1), 255, 4242);
  // Slot 2 stays nil, which makes a missing page: reads from it answer 0, while stores fail with
  // nil as the error.
  oop lwa = heap.ptrObj(fixtureNew, flagged, 4);  // flag, page 1, nil page, short page
  objSetSlotNoCheck(lwa, 0, F());
  objSetSlotNoCheck(lwa, 1, page1);
  objSetSlotNoCheck(lwa, 3, shortPage);
  oop locked = heap.ptrObj(fixtureNew, flagged, 2);
  // A true flag blocks stores but not reads. The page is the one used by the first receiver, so
  // reading index 256 finds the same 4242.
  objSetSlotNoCheck(locked, 0, T());
  objSetSlotNoCheck(locked, 1, page1);
  oop frozenPage = heap.byteObj(fixtureNew, heap.byteArrayClass, 512);
  objSetImmutable(frozenPage, true);
  oop frozen = heap.ptrObj(fixtureNew, flagged, 2);
  objSetSlotNoCheck(frozen, 0, F());
  objSetSlotNoCheck(frozen, 1, frozenPage);
  run({
      {"at: 256", 425, lwa, {I(256)}, answers(I(4242))},
      {"at: 300 on a nil page", 425, lwa, {I(300)}, answers(I(0))},
      {"at: 600 on a short page", 425, lwa, {I(600)}, failsWith(4)},
      {"at: 769 beyond the last page", 425, lwa, {I(769)}, failsWith(6)},
      {"at: 0", 425, lwa, {I(0)}, failsWith(6)},
      {"at: nil", 425, lwa, {nil()}, failsWith(3)},
      {"at: 300 put: on a nil page", 426, lwa, {I(300), I(1)}, failsWithNil()},
      {"at: 600 put: on a short page", 426, lwa, {I(600), I(1)}, failsWith(4)},
      {"at: 1 put: 65536", 426, lwa, {I(1), I(65536)}, failsWith(3)},
      {"at: 1 put: 9", 426, lwa, {I(1), I(9)}, answers(I(9))},
      {"locked: reads work", 425, locked, {I(256)}, answers(I(4242))},
      {"locked: stores fail with nil", 426, locked, {I(1), I(9)}, failsWithNil()},
      {"frozen page", 426, frozen, {I(1), I(9)}, failsWith(23)},
      {"immediate receiver", 425, I(1), {I(1)}, failsWith(5)},
      {"byte receiver", 426, page1, {I(1), I(1)}, failsWith(5)},
  });
  EXPECT_EQ(primUnit16(objBytePtr(page1), 0), 9);
}

// Character values run from 0 to maxSmallInt as far as 411 is concerned: 70000 passes although it
// needs more than 16 bits, and -1 fails with 3.
TEST_F(PrimsIndex, ImmediateConversions) {
  // Converting an object drops the two tag bits from its oop. The expected value is computed from
  // the address while the table is built, so nothing may move the array before its row runs.
  oop array = heap.array(fixtureNew, 0);
  run({
      {"$A asInteger", 410, C('A'), {}, answers(I(65))},
      {"7 asInteger", 410, I(7), {}, answers(I(7))},
      {"-7 asInteger", 820, I(-7), {}, answers(I(-7))},
      {"object as integer", 410, array, {}, answers(I(oopInt(array) >> 2))},
      {"value: -1", 411, nil(), {I(-1)}, failsWith(3)},
      {"value: $a", 411, nil(), {C('a')}, failsWith(3)},
      {"value: 70000", 411, nil(), {I(70000)}, answers(C(70000))},
      {"value: max", 411, nil(), {I(maxSmallInt)}, answers(C(q32(maxSmallInt)))},
  });
}

TEST_F(PrimsIndex, EveryNumberIsRegistered) {
  const q32 numbers[] = {60,  61,  62,  63,  64,  65,  66,  67,  73,  74,  105, 160, 161, 162, 173,
                         174, 223, 342, 343, 344, 345, 410, 411, 412, 413, 417, 418, 419, 420, 421,
                         422, 423, 424, 425, 426, 432, 450, 534, 540, 541, 542, 543, 544, 545, 546,
                         547, 548, 549, 550, 551, 552, 553, 554, 555, 558, 559, 820};
  // Pins the length of the list, so dropping or adding a number by accident stops the build.
  static_assert(sizeof numbers / sizeof numbers[0] == 57);
  // A zero proc means no implementation is installed; the message gives the number concerned.
  for (q32 n : numbers) EXPECT_NE(getPrimEntry(n)->proc, 0u) << n;
}
