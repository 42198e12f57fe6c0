// Instance creation and allocation routing on the real spaces; the
// engine's checkers run after every test (fixture teardown).
#include "support/testHeap.h"
#include "mman/mmAlloc.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmObjCheck.h"
#include "mman/mmImageFile.h"
#include "stack/primCall.h"
#include "ext/exCInt.h"
#include "mman/mmIncGC.h"
#include "mman/mmScavenge.h"
#include "mman/mmInteger.h"
#include "mman/mmIncMark.h"

#include <cstring>

// Creates objects through numbered primitives and the allocation functions they share a heap with,
// then reads back the raw size field, flag bits, contents and space of what was made. Refusals are
// checked through the failed flag and error of a PrimOutcome. Tests that need old space first
// close new space with fillNewSpace. Several tests forge an object table entry or a global such as
// the collector state, and put it back before they end, because the spaces and globals have to be
// consistent again at teardown.
class ObjAlloc : public SpaceObjFixture {};

// The oop of a new object is compared directly with slot addresses. The upper bound is exclusive,
// as firstFreeSlot is where the next object will go.
static bool inEden(oop o) { return o >= eden.firstSlot && o < eden.firstFreeSlot; }

// Leaves no room in eden or past space.
static void fillNewSpace() {
  // Pulling the limits down to the allocation pointer leaves zero bytes to hand out, without
  // touching the objects already there.
  eden.warningThreshold = eden.boundary = eden.firstFreeSlot;
  pastSpace.boundary = pastSpace.firstFreeSlot;
}

TEST_F(ObjAlloc, ClassTypeTellsClassesFromEverythingElse) {
  oop instance = heap.array(fixtureOld, 2);
  // This is the class of Array itself. It is expected to be notAClass, although Metaclass counts
  // as a fixed-size class.
  oop meta = objClassTag(heap.arrayClass);
  EXPECT_EQ(classType(heap.arrayClass), variableSizeClass);
  EXPECT_EQ(classType(heap.objectClass), fixedSizeClass);
  EXPECT_EQ(classType(heap.metaclassClass), fixedSizeClass);
  EXPECT_EQ(classType(instance), notAClass);
  EXPECT_EQ(classType(meta), notAClass);
  EXPECT_EQ(classType(oopFromInt(3)), notAClass);
  // The class field holds the tag 19 instead of a class oop, which is how this file makes a hybrid
  // context.
  EXPECT_EQ(classType(heap.ptrObj(fixtureOld, 19, 6)), notAClass);
}

TEST_F(ObjAlloc, NewLaysOutNamedFieldsInEden) {
  oop threeVars = heap.makeClass("Three", heap.objectClass, fmtPointers | 3);
  oop noVars = heap.makeClass("None", heap.objectClass, fmtPointers);
  PrimOutcome r = callPrimitive(70, threeVars, {});
  ASSERT_FALSE(r.failed);
  EXPECT_TRUE(inEden(r.answer));
  // Three named fields of 4 bytes each.
  EXPECT_EQ(objDataSize(r.answer), 12u);
  EXPECT_TRUE(objHasPtrs(r.answer));
  for (q32 i = 0; i < 3; ++i) EXPECT_EQ(objSlot(r.answer, i), heap.nil);
  EXPECT_EQ(objClass(r.answer), threeVars);
  r = callPrimitive(70, noVars, {});
  ASSERT_FALSE(r.failed);
  EXPECT_EQ(objDataSize(r.answer), 0u);
  // The data starts right after the 12-byte header, even when the object has no data at all.
  EXPECT_EQ(objDataPtr(r.answer), r.answer + 12);
}

TEST_F(ObjAlloc, NewSetsWeaknessOnlyAsTheFormatSays) {
  PrimOutcome eph = callPrimitive(70, heap.ephemeronClass, {});
  ASSERT_FALSE(eph.failed);
  EXPECT_TRUE(objIsEphemeron(eph.answer));
  oop fs = allocFSObj(heap.ephemeronClass);
  ASSERT_NE(fs, nonOop);
  EXPECT_FALSE(objIsGCSpecial(fs));  // allocFSObj sets no weakness bits
  PrimOutcome weak = callPrimitive(71, heap.weakArrayClass, {oopFromInt(4)});
  ASSERT_FALSE(weak.failed);
  EXPECT_TRUE(objIsWeak(weak.answer));
  PrimOutcome weak460 = callPrimitive(460, heap.weakArrayClass, {oopFromInt(2)});
  ASSERT_FALSE(weak460.failed);
  // Two of the three masked bits are expected: a weak array has pointers and is special to the
  // collector, but its ephemeron bit stays clear.
  EXPECT_EQ(objMisc(weak460.answer) & (hasPtrsBit | isGCSpecialBit | isEphemeronNotWeakBit), 0x80004000u);
}

// One refused call. The receiver is an index into the test's rcvrs array, because the objects
// exist only once the fixture has built its heap. An arg of 0 means nil, or no argument for the
// primitives that take none. In these rows entry 5 goes with a refused receiver and 3 with a
// refused argument.
struct AllocFailCase {
  const char *what;
  q32 prim;
  int rcvr;  // 0 Array, 1 Object, 2 ByteArray, 3 SmallInteger 5, 4 hybrid context, 5 an Array instance
  oop arg;
  int entry;
};

// Each row has one thing wrong, so the error entry shows which check refused the call.
TEST_F(ObjAlloc, CreationPrimitivesCheckReceiverThenArgument) {
  oop ctx = heap.ptrObj(fixtureOld, 19, 6);
  oop rcvrs[] = {heap.arrayClass, heap.objectClass, heap.byteArrayClass, oopFromInt(5), ctx,
                 heap.array(fixtureOld, 1)};
  // The count 268435457 is one more than the largest that passes the argument check.
  // ExhaustedSpacesFailWithTheByteSize uses 268435456, which passes it and fails later for want of
  // room.
  const AllocFailCase cases[] = {
      {"new on indexable", 70, 0, 0, 5},
      {"new on SmallInteger", 70, 3, 0, 5},
      {"new on hybrid context", 70, 4, 0, 5},
      {"new: on fixed class", 71, 1, oopFromInt(1), 5},
      {"new: on SmallInteger", 71, 3, oopFromInt(1), 5},
      {"new: on hybrid context", 71, 4, oopFromInt(1), 5},
      {"new: on a plain instance", 71, 5, oopFromInt(1), 5},
      {"new: -1", 71, 0, oopFromInt(-1), 3},
      {"new: 268435457", 71, 0, oopFromInt(268435457), 3},
      {"new: nil", 71, 0, 0, 3},
      {"weak new: on Array", 460, 0, oopFromInt(1), 5},
      {"weak new: on SmallInteger", 460, 3, oopFromInt(1), 5},
      {"fixed new: on pointer class", 1040, 0, oopFromInt(1), 5},
      {"fixed new: on immediate", 1040, 3, oopFromInt(1), 5},
      {"fixed new: bad count", 1040, 2, oopFromInt(-2), 3},
      {"raw fixed new: on context", 1045, 4, oopFromInt(1), 5},
      {"raw new: on pointer class", 1046, 0, oopFromInt(1), 5},
      {"raw new: on immediate", 1046, 3, oopFromInt(1), 5},
      {"raw new: bad count", 1046, 2, oopFromChar('a'), 3},
      {"data is fixed of immediate", 1041, 3, 0, 5},
      {"address of non-fixed", 1044, 5, 0, 5},
  };
  for (const AllocFailCase &c : cases) {
    bool noArg = c.prim == 70 || c.prim == 1041 || c.prim == 1044;
    // The oop 0 can stand for nil in the table because no SmallInteger has it: integers carry the
    // low bits 11, so even the integer 0 is the oop 3.
    PrimOutcome r = noArg ? callPrimitive(c.prim, rcvrs[c.rcvr], {})
                          : callPrimitive(c.prim, rcvrs[c.rcvr], {c.arg ? c.arg : heap.nil});
    EXPECT_TRUE(r.failed) << c.what;
    EXPECT_EQ(r.error, primErrorEntry(c.entry)) << c.what;
  }
}

TEST_F(ObjAlloc, NewWithArgRoutesBySizeAndKind) {
  PrimOutcome r = callPrimitive(71, heap.byteArrayClass, {oopFromInt(1024)});
  ASSERT_FALSE(r.failed);
  EXPECT_TRUE(inEden(r.answer));
  EXPECT_EQ(objDataSize(r.answer), 1024u);
  // The last of the 1024 bytes is read, so a body cleared only in part would be noticed.
  EXPECT_EQ(objBytePtr(r.answer)[1023], 0);
  // 2016 bytes of pointers: the long form with an overflow word.
  r = callPrimitive(71, heap.arrayClass, {oopFromInt(504)});
  ASSERT_FALSE(r.failed);
  EXPECT_EQ(objSizeField(r.answer), sizeLongVal);
  EXPECT_EQ(objDataSize(r.answer), 2016u);
  // One slot fewer gives 503 * 4 = 2012 bytes, which the size field holds itself. At 504 slots the
  // field holds only the marker sizeLongVal, and the real size of 2016 comes from the overflow
  // word.
  r = callPrimitive(71, heap.arrayClass, {oopFromInt(503)});
  ASSERT_FALSE(r.failed);
  EXPECT_EQ(objSizeField(r.answer), 2012u);
  EXPECT_EQ(objSlot(r.answer, 502), heap.nil);
}

TEST_F(ObjAlloc, ExhaustedSpacesFailWithTheByteSize) {
  // 268435456 elements pass the argument check but fit nowhere.
  PrimOutcome r = callPrimitive(71, heap.arrayClass, {oopFromInt(268435456)});
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.error, primErrorEntry(primErrNoMemory));
  // The same count now asks for a quarter of the memory, 268435456 bytes instead of 1073741824,
  // and still has to fail.
  r = callPrimitive(71, heap.byteArrayClass, {oopFromInt(268435456)});
  EXPECT_TRUE(r.failed);
}

TEST_F(ObjAlloc, FallsBackToOldSpaceWhenEdenIsFull) {
  fillNewSpace();
  oop o = allocVSObj(heap.arrayClass, 3);
  ASSERT_NE(o, nonOop);
  EXPECT_TRUE(objIsOld(o));
  // The last slot must be nil here too: the old-space path has to fill the body just as the eden
  // path does.
  EXPECT_EQ(objSlot(o, 2), heap.nil);
}

TEST_F(ObjAlloc, ShallowCopyCopiesFieldsAndRemembersOldCopies) {
  oop master = heap.array(fixtureOld, 3);
  oop young = heap.array(fixtureNew, 0);
  // The reference to a new object is what makes the remembered table matter for the old copy
  // further down.
  objStoreSlot(master, 1, young);
  PrimOutcome r = callPrimitive(532, master, {});
  ASSERT_FALSE(r.failed);
  EXPECT_NE(r.answer, master);
  EXPECT_EQ(objSlot(r.answer, 1), young);
  EXPECT_EQ(objClass(r.answer), heap.arrayClass);
  // An immediate has no body to copy, so it is its own copy.
  EXPECT_EQ(callPrimitive(532, oopFromInt(9), {}).answer, oopFromInt(9));
  // A copy that lands in old space is put in the remembered table.
  fillNewSpace();
  oop oldCopy = createShallowCopyOf(master);
  ASSERT_NE(oldCopy, nonOop);
  EXPECT_TRUE(objIsOld(oldCopy));
  // The copy holds a pointer into new space. A scavenge finds such pointers in old objects through
  // the remembered table, so an unregistered copy would keep a stale address once the young object
  // moves.
  EXPECT_TRUE(objInRt(oldCopy));
  // A weak master's copy is weak.
  oop weak = allocVSObj(heap.weakArrayClass, 2);
  EXPECT_TRUE(objIsWeak(createShallowCopyOf(weak)));
}

TEST_F(ObjAlloc, ShallowCopyOfHybridContextFailsWithItsSize) {
  oop ctx = heap.ptrObj(fixtureOld, 19, 6);
  oop table = heap.array(fixtureOld, 2);  // an error table whose entries are objects
  for (int k = 0; k < 2; ++k) objStoreSlot(table, q32(k), heap.array(fixtureOld, 1));
  // Installing this table makes its entries Arrays with a slot 0 that can receive the parameter.
  registerSysOop(table, errorCodeTableX);
  PrimOutcome r = callPrimitive(532, ctx, {});
  ASSERT_TRUE(r.failed);
  // The entry is copied with the byte size as its parameter.
  EXPECT_NE(r.error, objSlot(table, 1));
  EXPECT_EQ(objClass(r.error), heap.arrayClass);
  // Six slots of 4 bytes make 24.
  EXPECT_EQ(objSlot(r.error, 0), oopFromInt(24));
}

TEST_F(ObjAlloc, WeakNewUpgradesOldImagesArrayFormat) {
  // The format has pointers and indexable slots but lacks the weak kind, so the primitive refuses
  // it under the layout the fixture leaves.
  oop oldWeak = heap.makeClass("OldWeakArray", heap.objectClass, fmtPointers | fmtIndexable);
  PrimOutcome r = callPrimitive(460, oldWeak, {oopFromInt(1)});
  EXPECT_TRUE(r.failed);
  imageLayout.imageType = 9;
  imageLayout.imageSubType = 3;
  EXPECT_TRUE(callPrimitive(460, oldWeak, {oopFromInt(1)}).failed);
  // Of the layouts tried, only type 9 with subtype 2 lets the class through. The call then also
  // changes the class's own format, which classIsWeak sees.
  imageLayout.imageSubType = 2;
  r = callPrimitive(460, oldWeak, {oopFromInt(1)});
  // Reset before the assertion, because a failing ASSERT leaves the function at once and would let
  // later tests run with this layout.
  imageLayout.imageType = imageLayout.imageSubType = 0;
  ASSERT_FALSE(r.failed);
  EXPECT_TRUE(classIsWeak(oldWeak));
  EXPECT_TRUE(objIsWeak(r.answer));
}

TEST_F(ObjAlloc, RawNewLeavesBytesAsFound) {
  // Leave garbage where the next object goes, then allocate over it.
  q8 *next = hostPtrTo<q8>(eden.firstFreeSlot);
  // Forty bytes cover the whole object to come: a 12-byte header and 8 bytes of data.
  for (int i = 0; i < 40; ++i) next[i] = 0xAB;
  PrimOutcome r = callPrimitive(1046, heap.byteArrayClass, {oopFromInt(8)});
  ASSERT_FALSE(r.failed);
  EXPECT_EQ(objDataSize(r.answer), 8u);
  EXPECT_EQ(objBytePtr(r.answer)[0], 0xAB);
  // The data lies in eden, where it can move, so it is not reported as fixed.
  EXPECT_EQ(callPrimitive(1041, r.answer, {}).answer, heap.falseObj);
}

// A byte object made with its bytes is not zeroed first: over garbage it
// holds exactly the bytes, and zeros after them to the end of its last
// word; a pointer class is refused.
TEST_F(ObjAlloc, WithBytesCopiesOverGarbageAndClearsTheLastWord) {
  const char text[] = "0123456789";
  // The counts cover an empty body, full words and each remainder. With 10, bytes 10 and 11 must
  // be zero; with 0, 4 and 8 there is no padding to look at.
  for (q32 count : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 10u}) {
    q8 *next = hostPtrTo<q8>(eden.firstFreeSlot);
    for (int i = 0; i < 64; ++i) next[i] = 0xAB;
    oop o = allocVSObjWithBytes(heap.byteArrayClass, text, count);
    ASSERT_NE(o, nonOop) << count;
    ASSERT_EQ(objDataSize(o), count);
    const q8 *body = objBytePtr(o);
    EXPECT_EQ(memcmp(body, text, count), 0) << count;
    for (q32 i = count; i % 4; ++i) EXPECT_EQ(body[i], 0) << count << " at " << i;
  }
  EXPECT_EQ(allocVSObjWithBytes(heap.arrayClass, text, 4), nonOop);
}

TEST_F(ObjAlloc, AddressOfFixedDataAnswersAnUnsignedInteger) {
  oop o = heap.byteObj(fixtureOld, heap.byteArrayClass, 0);
  // The entry of an empty byte object is rewritten by hand to look like fixed data at a made-up
  // address. Nothing may read the body while it stands like this.
  oteOf(o)->misc = makeFlagWord(false, sizeHandleSpaceVal);
  oteOf(o)->ptr = 0x30000000;
  EXPECT_EQ(callPrimitive(1041, o, {}).answer, heap.trueObj);
  PrimOutcome r = callPrimitive(1044, o, {});
  ASSERT_FALSE(r.failed);
  // With two tag bits a SmallInteger ends at 536870911. The address 0x30000000 is 805306368 and
  // needs a large integer, while 0x1000 below fits.
  EXPECT_EQ(objClass(r.answer), heap.largePositiveClass);
  q32 value;
  ASSERT_EQ(stOopToCValue(&value, r.answer, Unsigned, 4), 1);
  EXPECT_EQ(value, 0x30000000u);
  oteOf(o)->ptr = 0x1000;
  EXPECT_EQ(callPrimitive(1044, o, {}).answer, oopFromInt(0x1000));
  oteOf(o)->ptr = 0;
  oteOf(o)->misc = 0;  // back to an empty byte object for the checkers
}

TEST_F(ObjAlloc, LivenessFollowsTheSpacesBookkeeping) {
  oop a = heap.array(fixtureNew, 1);
  assertsOn = 0;  // the answers, not the reports, are under test
  EXPECT_TRUE(objIsAlive(a));
  EXPECT_FALSE(objIsAlive(eden.firstFreeSlot));
  EXPECT_FALSE(objIsAlive(a + 2));  // low bits 10
  EXPECT_TRUE(objIsAlive(oopFromInt(-5)));
  oop perm = heap.array(fixturePerm, 1);
  EXPECT_TRUE(objIsAlive(perm));
  EXPECT_TRUE(objIsAlive(permSpace.firstOtEntry));
  EXPECT_FALSE(objIsAlive(permSpace.firstFreeOtEntry));
  // Pretends that 12 bytes were handed out in future space. An address there counts as alive only
  // while a scavenge runs.
  futureSpace.firstFreeSlot = futureSpace.firstSlot + 12;
  EXPECT_FALSE(objIsAlive(futureSpace.firstSlot));
  scavengeInProgress = true;
  EXPECT_TRUE(objIsAlive(futureSpace.firstSlot));
  scavengeInProgress = false;
  // Future space must look empty again before teardown.
  futureSpace.firstFreeSlot = futureSpace.firstSlot;
  assertsOn = 1;
}

TEST_F(ObjAlloc, MarkingInvariantExcusesWeakSlotsOnly) {
  // The first field is an immediate: an unmarked first field would excuse
  // the object (it may be the one being scanned).
  oop strong = heap.array(fixtureOld, 2);
  oop oldWeak = heap.obj(fixtureOld, heap.weakArrayClass, 8, true, heap.nil);
  objSetMiscBits(oldWeak, isGCSpecialBit);
  oop target = heap.array(fixtureOld, 0);
  objSetSlotNoCheck(strong, 0, oopFromInt(0));
  objSetSlotNoCheck(strong, 1, target);
  objSetSlotNoCheck(oldWeak, 0, oopFromInt(0));
  objSetSlotNoCheck(oldWeak, 1, target);
  // While marking, a marked object must not refer to an unmarked one through a strong slot. Both
  // holders refer to the same unmarked target, so only their weakness tells them apart.
  currentIncGCState = incMarking;
  // The classes are marked too, which leaves the target as the one unmarked reference.
  for (oop o : {strong, oldWeak, heap.arrayClass, heap.weakArrayClass}) objSetMarked(o);
  assertsOn = 0;
  EXPECT_FALSE(objDataOk(strong));
  EXPECT_TRUE(objDataOk(oldWeak));
  assertsOn = 1;
  currentIncGCState = incResting;
  for (oop o : {strong, oldWeak, heap.arrayClass, heap.weakArrayClass}) objClearMarked(o);
}
