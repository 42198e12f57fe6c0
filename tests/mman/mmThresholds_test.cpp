// The scavenge threshold primitives: argument checks before anything
// changes, the three live thresholds and their saved fractions, the eden
// threshold change that discards native code, and the default fractions.
#include "mman/scavengeFixture.h"
#include "mman/mmImageFile.h"
#include "mman/mmLargeSpace.h"
#include "stack/stackZone.h"
#include "support/frameBuilder.h"
#include "support/placeholderProbes.h"
#include "support/testZone.h"
#include "mman/mmNewSpace.h"

#include <cmath>
#include <limits>

namespace {

// Fixture for primitive 308, which takes an Array of three fractions, and 309, which answers the
// default ones. A test builds the argument with flt and thresholds, passes it through set, and
// compares the live thresholds and the imageLayout fields with values worked out from the bounds
// of the spaces.
class Thresholds : public ScavengeTest {
protected:
  void SetUp() override {
    ScavengeTest::SetUp();
    installFloatClasses();
    savedLayout = imageLayout;
    savedEden = eden.warningThreshold;
    savedLow = largeSpace.lowSpaceThreshold;
    // Zeroed fields let a test tell a fraction the primitive saved from one it left alone. The
    // copy above has to come first, or TearDown would put back these zeros.
    imageLayout.scavengeThresholdSize = imageLayout.tenureThresholdSize = imageLayout.largeSpaceThresholdSize = 0;
  }
  void TearDown() override {
    imageLayout = savedLayout;
    eden.warningThreshold = savedEden;
    largeSpace.lowSpaceThreshold = savedLow;
    ScavengeTest::TearDown();
  }
  memLayoutS savedLayout{};
  q32 savedEden = 0;
  memIndex savedLow = 0;

  oop flt(float f) {
    oop o = heap.byteObj(fixtureOld, floatClass, 4);
    memcpy(objBytePtr(o), &f, 4);
    return o;
  }
  // The order is eden, tenure, large space; nil in a place asks for no change to that threshold.
  oop thresholds(oop a, oop b, oop c) { return arrayOf({a, b, c}, fixtureOld); }
  PrimOutcome set(oop arg) { return callPrimitive(308, nil(), {arg}); }
  // The bounds are byte addresses and a slot is 4 bytes, hence the division.
  static float edenSlots() { return float((eden.boundary - eden.firstSlot) / 4); }
  static float survivorSlots() { return float((pastSpace.boundary - pastSpace.firstSlot) / 4); }
};

TEST_F(Thresholds, BadArgumentsChangeNothing) {
  oop n = nil();
  // The case above 1.0 puts a valid eden fraction first, so applying elements while still checking
  // them would show in eden.warningThreshold. nextafter gives the smallest float above 1.0. A NaN
  // compares false with any bound, so a check like v > 1.0 alone would let it through.
  const struct { const char *what; oop arg; } cases[] = {
      {"not an Array", bytes(heap.byteArrayClass, {0, 0, 0})},
      {"two elements", arrayOf({n, n}, fixtureOld)},
      {"a SmallInteger element", thresholds(n, I(1), n)},
      {"above 1.0", thresholds(flt(0.5f), n, flt(std::nextafter(1.0f, 2.0f)))},
      {"not a number", thresholds(n, flt(std::numeric_limits<float>::quiet_NaN()), flt(0.5f))},
      {"an immediate", I(3)},
  };
  q32 tenure = getTenureThreshold();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    PrimOutcome r = set(c.arg);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.error, primErrorEntry(primErrBadArgument));
    EXPECT_EQ(eden.warningThreshold, savedEden);
    EXPECT_EQ(getTenureThreshold(), tenure);
    EXPECT_EQ(imageLayout.tenureThresholdSize, 0u);
  }
  q32 changes = edenThresholdChanges;
  PrimOutcome nils = set(thresholds(n, n, n));
  EXPECT_FALSE(nils.failed);
  EXPECT_EQ(nils.answer, nil());
  EXPECT_EQ(edenThresholdChanges, changes) << "an Array of nils leaves native code alone";
}

TEST_F(Thresholds, FractionsSetTheLiveValuesAndTheSavedFields) {
  oop n = nil();
  q32 changes = edenThresholdChanges;
  ASSERT_FALSE(set(thresholds(flt(0.5f), flt(0.5f), flt(0.25f))).failed);
  // The fraction is cut to whole slots before it becomes bytes: an eden of 1001 slots at 0.5 gives
  // 500 slots, a threshold 2000 bytes past firstSlot. The tenure threshold is a count of slots,
  // not an address.
  EXPECT_EQ(eden.warningThreshold, eden.firstSlot + 4 * q32(0.5f * edenSlots()));
  EXPECT_EQ(getTenureThreshold(), q32(0.5f * survivorSlots()));
  // A saved field holds the fraction times 10000, so 0.25 is kept as 2500.
  EXPECT_EQ(imageLayout.scavengeThresholdSize, 5000u);
  EXPECT_EQ(imageLayout.tenureThresholdSize, 5000u);
  EXPECT_EQ(imageLayout.largeSpaceThresholdSize, 2500u);
  EXPECT_EQ(edenThresholdChanges, changes + 1);

  ASSERT_FALSE(set(thresholds(flt(0.5f), n, n)).failed);
  EXPECT_EQ(edenThresholdChanges, changes + 1) << "the same eden threshold leaves native code alone";

  ASSERT_FALSE(set(thresholds(flt(1.0f), n, n)).failed) << "exactly 1.0 is accepted";
  EXPECT_EQ(eden.warningThreshold, eden.boundary);

  ASSERT_FALSE(set(thresholds(flt(0.0f), n, n)).failed);
  EXPECT_EQ(eden.warningThreshold, eden.firstSlot);
  EXPECT_EQ(imageLayout.scavengeThresholdSize, 0u) << "0.0 saves as the default";

  // A negative fraction brings back the built-in value and leaves zero in the saved field.
  ASSERT_FALSE(set(thresholds(flt(-1.0f), flt(-1.0f), flt(-1.0f))).failed);
  EXPECT_EQ(eden.warningThreshold, eden.boundary - 4 * scavengeWarningThreshold);
  EXPECT_EQ(getTenureThreshold(), 10240u);
  EXPECT_EQ(largeSpace.lowSpaceThreshold, 5000);
  EXPECT_EQ(imageLayout.scavengeThresholdSize + imageLayout.tenureThresholdSize +
                imageLayout.largeSpaceThresholdSize,
            0u);
}

// With a native method zone, for frames laid on a stack page.
class ThresholdsWithFrames : public Thresholds {
protected:
  void SetUp() override {
    setUpTestZone();  // first: it starts the primitive table afresh
    Thresholds::SetUp();
  }
  void TearDown() override {
    stackReInit();
    Thresholds::TearDown();
  }
};

// A frame that cannot become a context for want of memory: the eden change
// fails, the other thresholds have changed already, and the saved eden
// fraction stays as it was.
TEST_F(ThresholdsWithFrames, EdenFractionIsSavedOnlyWhenTheChangeTookEffect) {
  setUpTestStackZone(2);
  stackS *stk = stackAlloc(false);
  ASSERT_NE(stk, nullptr);
  FrameBuilder frames;
  frames.start(stk);
  frames.pushFrame(testNMethod(heap.array(fixtureOld, 1), 0, 2), nil(), {}, {});
  currentStack = 0;  // no frame is running: nothing to suspend
  // The argument is made before the spaces are filled, because its Floats and its Array need old
  // space themselves.
  oop arg = thresholds(flt(0.25f), flt(0.5f), nil());
  // Each size is allocated until it fails, then a smaller one fills what is left, down to a body
  // of 4 bytes. New and old space are both used up, so a context finds room in neither.
  for (q32 bytes : {4000u, 400u, 40u, 4u})
    while (allocInNewSpace(heap.byteArrayClass, oopInt(bytes), 0, 0) != nonOop) {}
  for (q32 slots : {1024u, 64u, 4u, 1u})
    while (allocInOldSpace(heap.byteArrayClass, oopInt(slots * 4), 0, 0, true) != nonOop) {}
  clearAllRequests();
  PrimOutcome r = set(arg);
  ASSERT_TRUE(r.failed);
  EXPECT_EQ(r.error, primErrorEntry(primErrNoMemory));
  EXPECT_EQ(eden.warningThreshold, savedEden);
  EXPECT_EQ(imageLayout.scavengeThresholdSize, 0u);
  // The tenure fraction 0.5 was applied and saved before the eden change failed.
  EXPECT_EQ(imageLayout.tenureThresholdSize, 5000u);
}

TEST_F(Thresholds, DefaultsAreFractionsOfTheBuiltInSizes) {
  PrimOutcome r = callPrimitive(309, nil(), {});
  ASSERT_FALSE(r.failed);
  oop a = r.answer;
  ASSERT_EQ(objClass(a), heap.arrayClass);
  float v[3];
  for (q32 i = 0; i < 3; i++) {
    oop f = objSlot(a, i);
    ASSERT_EQ(objClass(f), floatClass);
    EXPECT_TRUE(objIsImmutable(f));
    memcpy(&v[i], objBytePtr(f), 4);
  }
  // The default eden fraction leaves the warning margin free at the end: with 10000 slots and a
  // margin of 1000 it would be 0.9.
  EXPECT_FLOAT_EQ(v[0], (edenSlots() - float(scavengeWarningThreshold)) / edenSlots());
  EXPECT_FLOAT_EQ(v[1], 10240.0f / survivorSlots());
  EXPECT_LT(v[2], 1.0f);
}

}  // namespace
