// The herald primitives and the named variables of the herald and the IEEE
// switch.
#include "ext/exInit.h"
#include "ext/exNamedVars.h"
#include "mman/mmAlloc.h"
#include "mman/mmImageFile.h"
#include "mman/mmLoad.h"
#include "mman/mmScavenge.h"
#include "mman/mmSnapshot.h"
#include "mman/primsFixture.h"
#include "prim/prNumFloat.h"
#include "prim/prNumPrims.h"
#include "prim/prUserApi.h"
#include "support/imageHeap.h"
#include "support/testZone.h"
#include "tran/nmPrimTable.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace {

// The primitives 303, 304 and 405 in the table.
void registerSnapshotPrims() { initSnapshotPrims(); }

class SnapshotHerald : public PrimsTest {
protected:
  char savedHerald[hdrViHeraldStringBytes];
  void SetUp() override {
    PrimsTest::SetUp();
    std::memcpy(savedHerald, viHeraldString, sizeof savedHerald);
    registerSnapshotPrims();
  }
  void TearDown() override {
    std::memcpy(viHeraldString, savedHerald, sizeof savedHerald);
    PrimsTest::TearDown();
  }
  std::string herald303() {
    PrimOutcome out = call(303, nil(), {});
    EXPECT_FALSE(out.failed);
    return out.failed ? "" : text(out.answer);
  }
};

TEST_F(SnapshotHerald, TheImagesHeraldElseTheEnginesIdentification) {
  viHeraldString[0] = 0;
  EXPECT_EQ(herald303(), versionString);
  std::strcpy(viHeraldString, "An image");
  EXPECT_EQ(herald303(), "An image");
}

TEST_F(SnapshotHerald, SetHeraldTakesAStringOfAtMost100Characters) {
  std::strcpy(viHeraldString, "old");
  std::string hundred(100, 'h');
  oop rcvr = str("receiver");
  run({
      {"101 characters", 304, rcvr, {str(std::string(101, 'x').c_str())}, failsWith(3)},
      {"an Array", 304, rcvr, {arrayOf({I(1)})}, failsWith(3)},
      {"an immediate", 304, rcvr, {I(7)}, failsWith(3)},
  });
  EXPECT_EQ(herald303(), "old") << "a refused herald changes nothing";
  run({{"100 characters", 304, rcvr, {str(hundred.c_str())}, answers(rcvr)}});
  EXPECT_EQ(herald303(), hundred);
  run({{"two-byte string", 304, rcvr, {twoByte({'w', 'i', 'd', 'e'})}, answers(rcvr)}});
  EXPECT_EQ(herald303(), "wide");
}

// "heraldString" writes the header's buffer; nil clears it.
TEST_F(SnapshotHerald, NamedVariableSetsTheBuffer) {
  if (!findRegisteredNamedObject("heraldString")) initMmPrims();
  registeredNamedObject *record = findRegisteredNamedObject("heraldString");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->address, viHeraldString);
  EXPECT_EQ(record->tag, int(hdrViHeraldStringBytes));
  ASSERT_EQ(record->setter, regStringOrNil);
  EXPECT_EQ(record->setter(str("named"), record), 0u);
  EXPECT_STREQ(viHeraldString, "named");
  EXPECT_EQ(record->setter(str(std::string(101, 'x').c_str()), record), primErrorEntry(primErrBadArgument));
  EXPECT_STREQ(viHeraldString, "named");
  EXPECT_EQ(record->setter(arrayOf({}), record), primErrorEntry(primErrInappropriate));
  EXPECT_EQ(record->setter(nil(), record), 0u);
  EXPECT_EQ(herald303(), versionString);
}

// "IEEEFloatingPointPrimitives" has its own setter: true and false set the
// switch, anything else fails with entry 5 and leaves it.
TEST_F(SnapshotHerald, IeeeSwitchTakesOnlyBooleans) {
  if (!findRegisteredNamedObject("IEEEFloatingPointPrimitives")) initMmPrims();
  registeredNamedObject *record = findRegisteredNamedObject("IEEEFloatingPointPrimitives");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->setter, toggleIEEE);
  EXPECT_EQ(record->address, &IEEEInfNaN);
  bool saved = IEEEInfNaN;
  EXPECT_EQ(toggleIEEE(heap.trueObj, nullptr), 0u);
  EXPECT_TRUE(IEEEInfNaN);
  EXPECT_EQ(toggleIEEE(I(1), nullptr), primErrorEntry(primErrInappropriate));
  EXPECT_TRUE(IEEEInfNaN);
  EXPECT_EQ(toggleIEEE(heap.falseObj, nullptr), 0u);
  EXPECT_FALSE(IEEEInfNaN);
  IEEEInfNaN = saved;
}

// The snapshot primitive refuses a bad file name (entry 4: none, not a
// string, over 1024 characters) and a bad policy (entry 3) before anything
// is changed.  Saving and restarting is the end-to-end Snapshot program.
TEST_F(SnapshotHerald, SnapshotRefusesABadNameOrPolicyBeforeChangingAnything) {
  auto saver = [&](oop name) {
    oop s = heap.array(fixtureOld, 1);
    objSetSlotNoCheck(s, 0, name);
    return s;
  };
  // A name no path can have fails as the file system would refuse it, with
  // the errno as the parameter of an entry that takes one (as the kernel's
  // table has it).
  oop tooLong = heap.string(fixtureOld, std::string(PATH_MAX, 'x').c_str());
  oop table = sysOop(errorCodeTableX), plainOsError = objSlot(table, primErrOsError);
  oop osError = heap.array(fixtureOld, 2);
  objSetSlotNoCheck(osError, 1, I(primErrOsError));
  objStoreSlot(table, primErrOsError, osError);
  const struct { const char *what; oop receiver, policy; int entry; } cases[] = {
      {"no slots", heap.array(fixtureOld, 0), I(0), primErrBadReceiver},
      {"name not a string", saver(heap.array(fixtureOld, 1)), I(0), primErrBadReceiver},
      {"name of PATH_MAX characters", saver(tooLong), I(0), primErrOsError},
      {"policy 3", saver(heap.string(fixtureOld, "x.im")), I(3), primErrBadArgument},
      {"policy -1", saver(heap.string(fixtureOld, "x.im")), I(-1), primErrBadArgument},
      {"policy not a SmallInteger", saver(heap.string(fixtureOld, "x.im")), nil(), primErrBadArgument},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    PrimOutcome out = call(405, c.receiver, {c.policy});
    EXPECT_TRUE(out.failed);
    if (c.entry != primErrOsError) {
      EXPECT_EQ(out.error, primErrorEntry(c.entry));
      continue;
    }
    // {errno. entry}, a copy of the table's entry with the errno first.
    ASSERT_TRUE(oopIsObj(out.error) && objHasPtrs(out.error) && objOopDataSlots(out.error) == 2);
    EXPECT_EQ(objSlot(out.error, 0), I(ENAMETOOLONG));
    EXPECT_EQ(objSlot(out.error, 1), I(primErrOsError));
  }
  objStoreSlot(table, primErrOsError, plainOsError);
}

}  // namespace

// ---- Saving a running heap and loading the file back ------------------------

namespace {

// Bytes 0, 1, 2, ... (mod 251) in [o]'s body.
void fillBytes(oop o) {
  q8 *b = objBytePtr(o);
  for (q32 i = 0; i < objDataSize(o); ++i) b[i] = q8(i % 251);
}
bool bytesAsFilled(oop o, q32 size) {
  if (!oopIsObj(o) || objHasPtrs(o) || objDataSize(o) != size) return false;
  const q8 *b = objBytePtr(o);
  for (q32 i = 0; i < size; ++i)
    if (b[i] != q8(i % 251)) return false;
  return true;
}

// The zones and the primitive table a snapshot of a loaded test image needs.
void prepareToSnapshot() {
  setUpTestZone();
  setUpTestStackZone(4);
  initPrimitiveTable();
  registerSnapshotPrims();
}
// Primitive 405 saving the running heap to [path], policy 0.
PrimOutcome snapshotTo(const std::string &path) {
  oop receiver = allocVSObj(sysOop(arrayClassX), 1);
  objStoreSlot(receiver, 0, STStringWithSize(path.c_str(), q32(path.size())));
  return callPrimitive(405, receiver, {oopFromInt(0)});
}

}  // namespace

// Primitive 405 on a loaded image that has since made objects in new, old,
// large and fixed space (hung on registry slot 18, which the written image
// leaves nil): the saved file loads, the new objects are there with their
// contents and references, and with slot 18 put back the rest is the
// written image again.
TEST(SnapshotRoundTrip, ThePrimitiveSavesARunningHeapThatLoadsBack) {
  imagewriter::ImageOptions o;
  o.newSpace = o.largeSpace = o.fixedSpace = true;
  imagewriter::WrittenImage written;
  std::string first = testScratchDir() + "/roundTrip.im", saved = testScratchDir() + "/roundTrip.saved.im";
  ASSERT_TRUE(imagewriter::writeTestImage(first, o, &written));
  const q32 largeBytes = 20000, fixedBytes = 64;
  const std::string text = "made after the load";
  {
    ScopedTestImage image(first);
    ASSERT_TRUE(image.ok) << (loadFailure.message ? loadFailure.message : "");
    prepareToSnapshot();
    oop arrayClass = sysOop(arrayClassX), bytesClass = sysOop(byteArrayClassX);
    oop root = allocVSObj(arrayClass, 6);
    ASSERT_TRUE(objIsNew(root));
    oop string = STStringWithSize(text.c_str(), q32(text.size()));
    oop old = allocInOldSpace(arrayClass, 8, hasPtrsBit, nilOop(), false);
    oop large = allocVSObj(bytesClass, largeBytes);
    oop fixed = allocVSObjInFixedSpace(bytesClass, fixedBytes);
    ASSERT_TRUE(string != nonOop && old != nonOop && large != nonOop && fixed != nonOop);
    fillBytes(large);
    fillBytes(fixed);
    objStoreSlot(old, 0, root);  // an old object holding a new one, and back
    objStoreSlot(root, 0, string);
    objStoreSlot(root, 1, old);
    objStoreSlot(root, 2, large);
    objStoreSlot(root, 3, fixed);
    objStoreSlot(root, 4, oopFromInt(-12345));
    ASSERT_TRUE(registerSysOop(root, errorCodeTableX));

    PrimOutcome out = snapshotTo(saved);
    ASSERT_FALSE(out.failed) << "error " << std::hex << out.error;
    EXPECT_EQ(out.answer, nilOop()) << "the running image sees nil";
    EXPECT_TRUE(objectMemoryOk(true)) << "the saving heap goes on sound";
  }
  ScopedTestImage again(saved);
  ASSERT_TRUE(again.ok) << (loadFailure.message ? loadFailure.message : "");
  EXPECT_TRUE(objectMemoryOk(true));
  oop root = sysOop(errorCodeTableX);
  ASSERT_TRUE(oopIsObj(root) && objHasPtrs(root) && objOopDataSlots(root) == 6);
  oop string = objSlot(root, 0), old = objSlot(root, 1);
  ASSERT_TRUE(oopIsObj(string));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(objBytePtr(string)), objDataSize(string)), text);
  ASSERT_TRUE(oopIsObj(old) && objHasPtrs(old));
  EXPECT_EQ(objSlot(old, 0), root) << "the cycle through old space";
  EXPECT_TRUE(bytesAsFilled(objSlot(root, 2), largeBytes));
  EXPECT_TRUE(bytesAsFilled(objSlot(root, 3), fixedBytes));
  EXPECT_EQ(objSlot(root, 4), oopFromInt(-12345));
  EXPECT_EQ(objSlot(root, 5), nilOop());
  ASSERT_TRUE(registerSysOop(nilOop(), errorCodeTableX));
  EXPECT_EQ(compareWithGraph(written, true, false), "") << "new space was emptied into old space first";
}

// Objects the scavenger tenured at the end of an old segment are saved with
// old space and load back with their contents, the long one with its size
// word.
TEST(SnapshotRoundTrip, TenuredObjectsLoadBack) {
  imagewriter::ImageOptions o;
  std::string first = testScratchDir() + "/tenured.im", saved = testScratchDir() + "/tenured.saved.im";
  ASSERT_TRUE(imagewriter::writeTestImage(first, o));
  const std::string text = "tenured before the save";
  {
    ScopedTestImage image(first);
    ASSERT_TRUE(image.ok) << (loadFailure.message ? loadFailure.message : "");
    prepareToSnapshot();
    oop arrayClass = sysOop(arrayClassX);
    oop root = allocVSObj(arrayClass, 3);
    oop longOne = allocVSObj(arrayClass, 600);
    oop string = STStringWithSize(text.c_str(), q32(text.size()));
    ASSERT_TRUE(objIsNew(root) && objIsNew(longOne) && objIsNew(string));
    objStoreSlot(longOne, 599, string);
    objStoreSlot(root, 0, longOne);
    objStoreSlot(root, 1, string);
    objStoreSlot(root, 2, oopFromInt(-7));
    ASSERT_TRUE(registerSysOop(root, errorCodeTableX));
    ASSERT_TRUE(flushNewSpace());
    root = sysOop(errorCodeTableX);
    ASSERT_TRUE(objIsOld(root) && objIsOld(objSlot(root, 0)) && objIsOld(objSlot(root, 1)));

    PrimOutcome out = snapshotTo(saved);
    ASSERT_FALSE(out.failed) << "error " << std::hex << out.error;
    EXPECT_TRUE(objectMemoryOk(true));
  }
  ScopedTestImage again(saved);
  ASSERT_TRUE(again.ok) << (loadFailure.message ? loadFailure.message : "");
  EXPECT_TRUE(objectMemoryOk(true));
  oop root = sysOop(errorCodeTableX);
  ASSERT_TRUE(oopIsObj(root) && objHasPtrs(root) && objOopDataSlots(root) == 3);
  oop longOne = objSlot(root, 0), string = objSlot(root, 1);
  ASSERT_TRUE(oopIsObj(longOne) && objHasPtrs(longOne));
  EXPECT_EQ(objDataSize(longOne), 2400u);
  EXPECT_EQ(objSlot(longOne, 599), string);
  ASSERT_TRUE(oopIsObj(string));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(objBytePtr(string)), objDataSize(string)), text);
  EXPECT_EQ(objSlot(root, 2), oopFromInt(-7));
  ASSERT_TRUE(registerSysOop(nilOop(), errorCodeTableX));
}
