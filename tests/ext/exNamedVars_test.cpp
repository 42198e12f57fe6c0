// Named engine variables (primitives 140-142) and the environment
// primitives.
#include "ext/exInit.h"
#include "ext/exNamedVars.h"
#include "ext/exOptions.h"
#include "mman/mmImageFile.h"
#include "mman/mmRegistry.h"
#include "plat/osFixture.h"
#include "stack/settings.h"

namespace {

// Drives primitives 140 to 142 and a few environment primitives by number, and compares the
// answers, error entries and engine globals with what is expected. get and set hide the argument
// order of primitives 141 and 140, so a test body reads as a list of names and outcomes. The
// variables are globals that outlive a test, so tests that store into them leave a neutral or
// saved value behind; ReadsByType expects the untouched values of two variables that WritesByType
// changes.
class NamedVars : public OsFixture {
protected:
  void SetUp() override {
    OsFixture::SetUp();
    initEnvironmentPrimitives();
    // Registers only while heraldString is still unknown by name, so that a later SetUp in the
    // same process does not register the names again.
    if (!findRegisteredNamedObject("heraldString")) initMmPrims();
  }
  // Stores 2 bytes a unit in host byte order, so {'t', 'w', 'o'} becomes 6 bytes. memcpy keeps the
  // stores independent of the alignment of the byte data.
  oop twoByte(std::initializer_list<q16> units) {
    oop o = heap.byteObj(fixtureNew, heap.twoByteStringClass, q32(2 * units.size()));
    q32 k = 0;
    for (q16 u : units) memcpy(objBytePtr(o) + 2 * k++, &u, 2);
    return o;
  }
  PrimOutcome get(const char *name) { return callPrimitive(141, nil(), {str(name)}); }
  PrimOutcome set(const char *name, oop value) { return callPrimitive(140, T(), {value, str(name)}); }
};

TEST_F(NamedVars, ReadsByType) {
  EXPECT_EQ(text(get("ISA").answer), "x86_64");
  EXPECT_EQ(text(get("moniker").answer), "linux");
  EXPECT_EQ(get("vmIsUnicode").answer, F());
  // The registry by name is a copy, without the engine's bookkeeping: its
  // private slots, one of its tables among them, read nil.
  int table = registerNewPrivateSysOop(array({I(0), I(0)}));
  ASSERT_GE(table, 0);
  oop registry = get("sysOopRegistry").answer;
  ASSERT_NE(registry, heap.registry);
  ASSERT_EQ(objOopDataSlots(registry), objOopDataSlots(heap.registry));
  for (q32 i = 0; i < objOopDataSlots(registry); ++i) {
    bool bookkeeping = i == rtOopX || (i >= oldRtOopX && i <= weakRefTombstoneOopX) || sysOopSlotIsPrivate(int(i));
    EXPECT_EQ(objSlot(registry, i), bookkeeping ? nil() : objSlot(heap.registry, i)) << "slot " << i;
  }
  EXPECT_EQ(objSlot(registry, q32(table)), nil());
  freeSysOopSlot(table);
  EXPECT_EQ(get("ScavengeSemaphore").answer, nil());
  EXPECT_EQ(get("acceptQuitEvents").answer, F());
  EXPECT_EQ(get("isa").error, entry(primErrNotFound));
  EXPECT_EQ(callPrimitive(141, nil(), {array({})}).error, entry(primErrBadArgument));
  PrimOutcome names = callPrimitive(142, nil(), {});
  ASSERT_FALSE(names.failed);
  EXPECT_EQ(objOopDataSlots(names.answer), q32(registeredNamedObjectCount()));
  EXPECT_EQ(text(objSlot(names.answer, 0)), "ISA");
  EXPECT_EQ(text(objSlot(names.answer, 7)), "structLayoutAlgorithm");
}

TEST_F(NamedVars, WritesByType) {
  struct Case {
    const char *what, *name;
    oop value;
    int failEntry;  // -1: succeeds
  } cases[] = {
      {"a constant", "ISA", str("ppc"), primErrUnsupported},
      {"the registry", "sysOopRegistry", nil(), primErrUnsupported},
      {"a boolean from 1", "acceptQuitEvents", I(1), primErrInappropriate},
      {"a boolean", "acceptQuitEvents", T(), -1},
      {"a semaphore of another class", "ScavengeSemaphore", array({}), primErrInappropriate},
      {"a semaphore", "ScavengeSemaphore", semaphore(), -1},
      {"an unknown name", "noSuchVariable", nil(), primErrNotFound},
  };
  // The rows run in order and share the globals. Each refused store to a variable comes before the
  // accepted one, so the two reads after the loop see the last accepted values.
  for (const Case &c : cases) {
    PrimOutcome out = set(c.name, c.value);
    if (c.failEntry < 0) EXPECT_FALSE(out.failed) << c.what;
    else EXPECT_EQ(out.error, entry(c.failEntry)) << c.what;
  }
  EXPECT_EQ(get("acceptQuitEvents").answer, T());
  EXPECT_EQ(objClass(get("ScavengeSemaphore").answer), semaphoreClass);
  // Puts both variables back to what ReadsByType expects, F() and nil, whichever test runs first.
  acceptQuitEvents = false;
  set("ScavengeSemaphore", nil());
}

TEST_F(NamedVars, StringsInBuffersAndCopies) {
  std::string hundred(100, 'h'), more(101, 'h');
  // 100 bytes is the longest text the variable takes; one more is refused as a bad argument.
  EXPECT_FALSE(set("heraldString", str(hundred)).failed);
  EXPECT_EQ(text(get("heraldString").answer), hundred);
  EXPECT_EQ(set("heraldString", str(more)).error, entry(primErrBadArgument));
  // After nil the variable reads as an empty string, whereas imageName below reads nil.
  EXPECT_FALSE(set("heraldString", nil()).failed);
  EXPECT_EQ(text(get("heraldString").answer), "");

  const char *saved = startUpSettings.imageFilename;
  EXPECT_FALSE(set("imageName", str("first.im")).failed);
  EXPECT_FALSE(set("imageName", twoByte({'t', 'w', 'o'})).failed);  // frees the first copy
  EXPECT_EQ(text(get("imageName").answer), "two");
  // 0x263A does not fit one byte, so the whole store is refused and the earlier copy stays,
  // although 'x' alone would fit.
  EXPECT_EQ(set("imageName", twoByte({'x', 0x263A})).error, entry(primErrInappropriate));
  EXPECT_EQ(text(get("imageName").answer), "two") << "unchanged";
  EXPECT_EQ(set("imageName", I(1)).error, entry(primErrInappropriate));
  EXPECT_FALSE(set("imageName", nil()).failed);
  EXPECT_EQ(get("imageName").answer, nil());
  startUpSettings.imageFilename = saved;
}

TEST_F(NamedVars, EnvironmentPrimitives) {
  PrimOutcome id = callPrimitive(302, nil(), {});
  ASSERT_FALSE(id.failed);
  ASSERT_EQ(objDataSize(id.answer), 12u);
  EXPECT_EQ(objBytePtr(id.answer)[0], vm_id0);
  EXPECT_EQ(callPrimitive(255, nil(), {}).answer, F());
  EXPECT_EQ(callPrimitive(470, T(), {}).answer, T());
  PrimOutcome encoding = callPrimitive(340, nil(), {});
  ASSERT_FALSE(encoding.failed);
  EXPECT_EQ(text(objSlot(encoding.answer, 0)), "ISO8859L1");
  oop map = objSlot(encoding.answer, 1);
  ASSERT_EQ(objDataSize(map), 512u);
  q16 code;
  // At two bytes a code, byte 200 has its code at offset 400, and 512 bytes hold all 256 codes.
  memcpy(&code, objBytePtr(map) + 2 * 200, 2);
  EXPECT_EQ(code, 200);
  // 341 takes 256 codes in a TwoByteString, for a class with ByteString's
  // or ByteArray's basic access.  The codes installed here are Latin-1, the
  // table the engine starts with, so later tests see no change.
  oop codes = heap.byteObj(fixtureNew, heap.twoByteStringClass, 512);
  for (q16 b = 0; b < 256; ++b) memcpy(objBytePtr(codes) + 2 * b, &b, 2);
  // Each row breaks one condition: 510 bytes is one code short, the ByteString has the right 512
  // bytes but the wrong class, and the SmallInteger has no bytes at all.
  struct {
    oop encoding;
    int entry;
  } encodings[] = {{heap.byteObj(fixtureNew, heap.twoByteStringClass, 510), primErrBadArgument},
                   {str(std::string(512, 'a')), primErrBadArgument},
                   {I(3), primErrBadArgument}};
  for (auto &e : encodings) EXPECT_EQ(callPrimitive(341, heap.byteStringClass, {e.encoding}).error, entry(e.entry));
  EXPECT_EQ(callPrimitive(341, heap.arrayClass, {codes}).error, entry(primErrBadReceiver));
  EXPECT_FALSE(callPrimitive(341, heap.byteStringClass, {codes}).failed);

  PrimOutcome table = callPrimitive(400, nil(), {});
  ASSERT_FALSE(table.failed);
  EXPECT_NE(table.answer, heap.errorTable);
  EXPECT_EQ(objDataSize(table.answer), objDataSize(heap.errorTable));
  oop short26 = heap.array(fixtureNew, 26), ok27 = heap.array(fixtureNew, 27);
  EXPECT_EQ(callPrimitive(401, nil(), {short26}).error, entry(primErrBadArgument));
  // -99 marks the table, so the read through primErrorEntry below shows that the installed table
  // is the one in use.
  objSetSlotNoCheck(ok27, primErrBadArgument, I(-99));
  EXPECT_FALSE(callPrimitive(401, nil(), {ok27}).failed);
  EXPECT_EQ(primErrorEntry(primErrBadArgument), I(-99));
  // Without this the marked table would stay in the registry slot after the test.
  registerSysOop(heap.errorTable, errorCodeTableX);
}

}  // namespace
