// The herald primitives and the named variables of the herald and the IEEE
// switch.
#include "ext/exInit.h"
#include "ext/exNamedVars.h"
#include "mman/mmImageFile.h"
#include "mman/mmSnapshot.h"
#include "mman/primsFixture.h"
#include "prim/prNumPrims.h"
#include "prim/prUserApi.h"
#include "tran/nmPrimTable.h"

#include <cstring>
#include <string>

namespace {

class SnapshotHerald : public PrimsTest {
protected:
  char savedHerald[hdrViHeraldStringBytes];
  void SetUp() override {
    PrimsTest::SetUp();
    std::memcpy(savedHerald, viHeraldString, sizeof savedHerald);
    if (!findRegisteredNamedObject("heraldString")) initSnapshotPrims();
    else {
      addCPrimitive(303, getHeraldString, 0);
      addCPrimitive(304, setHeraldString, 1);
      addCPrimitive(405, snapshot, 1);
    }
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
  oop tooLong = heap.string(fixtureOld, std::string(1025, 'x').c_str());
  const struct { const char *what; oop receiver, policy; int entry; } cases[] = {
      {"no slots", heap.array(fixtureOld, 0), I(0), primErrBadReceiver},
      {"name not a string", saver(heap.array(fixtureOld, 1)), I(0), primErrBadReceiver},
      {"name of 1025 characters", saver(tooLong), I(0), primErrBadReceiver},
      {"policy 3", saver(heap.string(fixtureOld, "x.im")), I(3), primErrBadArgument},
      {"policy -1", saver(heap.string(fixtureOld, "x.im")), I(-1), primErrBadArgument},
      {"policy not a SmallInteger", saver(heap.string(fixtureOld, "x.im")), nil(), primErrBadArgument},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    PrimOutcome out = call(405, c.receiver, {c.policy});
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.error, primErrorEntry(c.entry));
  }
}

}  // namespace
