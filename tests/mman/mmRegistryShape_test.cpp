// Images whose registry objects have the wrong shape: a class that lost its
// pointer flag, a format of the wrong kind, a selector that is no byte
// object.  Each is refused at load with "Bad oop contained in image" before
// anything reads the slot; sound variants still load.
#include "mman/mmLoad.h"
#include "mman/mmObj.h"
#include "mman/mmClassNames.h"
#include "mman/mmPrint.h"
#include "support/imageHeap.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace imagewriter;

namespace {

// Writes the kernel after [damage] has changed its graph; answers the path.
std::string writeDamaged(const std::string &name, const std::function<void(WrittenImage &)> &damage,
                         const std::function<void(ImageOptions &)> &options = nullptr) {
  ImageOptions o;
  if (options) options(o);
  WrittenImage img;
  buildKernel(o, img);
  damage(img);
  std::string path = testScratchDir() + "/registryShape-" + name + ".im";
  EXPECT_TRUE(writeImage(path, o, img)) << name;
  return path;
}

Obj &registrySlotObj(WrittenImage &img, int slot) { return img.graph.obj(img.registrySlot(slot)); }

void setFormat(WrittenImage &img, int slot, Value format) { registrySlotObj(img, slot).slots[clsFormat] = format; }

}  // namespace

// Every registry class the engine reads, with its entry's pointer flag
// cleared and a 28-byte body: the load refuses it instead of reading the
// bytes as oops.
TEST(ImageRegistryShape, AClassWithoutItsPointerFlagIsRefused) {
  const std::pair<int, const char *> classSlots[] = {
      {methodContextClassX, "MethodContext"}, {blockContextClassX, "BlockContext"},
      {blockClosureClassX, "BlockClosure"}, {smallIntegerClassX, "SmallInteger"},
      {characterClassX, "Character"}, {floatClassX, "Float"}, {pointClassX, "Point"},
      {messageClassX, "Message"}, {arrayClassX, "Array"}, {semaphoreClassX, "Semaphore"},
      {byteStringClassX, "ByteString"}, {largePositiveIntegerClassX, "LargePositiveInteger"},
      {cDataByteClassX, "ExternalData"}, {byteSymbolClassX, "Symbol"}, {byteArrayClassX, "ByteArray"},
      {largeNegativeIntegerClassX, "LargeNegativeInteger"}, {twoByteStringClassX, "TwoByteString"},
      {twoByteSymbolClassX, "TwoByteSymbol"}, {doubleClassX, "Double"}, {weakArrayClassX, "WeakArray"}};
  for (auto [slot, name] : classSlots) {
    std::string path = writeDamaged(name, [slot](WrittenImage &img) { makeBytesOfNothing(registrySlotObj(img, slot)); });
    ScopedTestImage loaded(path);
    EXPECT_FALSE(loaded.ok) << name;
    EXPECT_EQ(loadFailure.code, 0xB400) << name;
    EXPECT_STREQ(loadFailure.message ? loadFailure.message : "", "Bad oop contained in image") << name;
  }
}

// Other damage to what the fixed slots hold, and sound variants that load.
TEST(ImageRegistryShape, EachSlotHoldsWhatItsReadersExpect) {
  struct Case {
    const char *name;
    std::function<void(WrittenImage &)> damage;
    std::function<void(ImageOptions &)> options;
    bool loads;
  };
  const Case cases[] = {
      {"sound kernel", [](WrittenImage &) {}, nullptr, true},
      {"no queue: made from slot 34", [](WrittenImage &) {}, [](ImageOptions &o) { o.finalQueue = false; }, true},
      {"Array class with a 25-byte body", [](WrittenImage &img) { makeBytesOfNothing(registrySlotObj(img, arrayClassX), 25); },
       nullptr, false},
      {"Array class format nil", [](WrittenImage &img) { setFormat(img, arrayClassX, img.graph.nilV()); }, nullptr, false},
      {"Array class format of bytes", [](WrittenImage &img) { setFormat(img, arrayClassX, smallInt(oopInt(fmt::bytes))); },
       nullptr, false},
      {"ByteString class format of pointers",
       [](WrittenImage &img) { setFormat(img, byteStringClassX, smallInt(oopInt(fmt::varPointers(0)))); }, nullptr, false},
      {"byte class with named fields",
       [](WrittenImage &img) { setFormat(img, byteArrayClassX, smallInt(oopInt(fmt::bytes | 2))); }, nullptr, false},
      {"Float class format of pointers",
       [](WrittenImage &img) { setFormat(img, floatClassX, smallInt(oopInt(fmt::fixed(0)))); }, nullptr, false},
      // The finalization queue made at load takes its class from slot 34.
      {"WeakArray class not weak, no queue",
       [](WrittenImage &img) { setFormat(img, weakArrayClassX, smallInt(oopInt(fmt::varPointers(0)))); },
       [](ImageOptions &o) { o.finalQueue = false; }, false},
      {"WeakArray class weak and ephemeron",
       [](WrittenImage &img) { setFormat(img, weakArrayClassX, smallInt(oopInt(fmt::weakPointers(0) | fmt::ephemeron))); },
       nullptr, false},
      {"Semaphore class of two slots", [](WrittenImage &img) { registrySlotObj(img, semaphoreClassX).slots.resize(2); },
       nullptr, false},
      {"Array metaclass without its pointer flag",
       [](WrittenImage &img) { makeBytesOfNothing(img.graph.obj(img.graph.metaclassOf(img.registrySlot(arrayClassX)))); },
       nullptr, false},
      {"Array class in slot 12 replaced by a SmallInteger",
       [](WrittenImage &img) { img.graph.obj(img.registry).slots[arrayClassX] = smallInt(12); }, nullptr, false},
      {"selector is an Array",
       [](WrittenImage &img) {
         img.graph.obj(img.registry).slots[doesNotUnderstandSelectorX] = ref(img.graph.newArray({smallInt(1)}));
       },
       nullptr, false},
      {"scheduler is a ByteArray",
       [](WrittenImage &img) {
         img.graph.obj(img.registry).slots[processorSchedulerX] = ref(img.graph.newByteArray({1, 2, 3, 4, 5, 6, 7, 8}));
       },
       nullptr, false},
      {"scheduler of one slot", [](WrittenImage &img) { registrySlotObj(img, processorSchedulerX).slots.resize(1); },
       nullptr, false},
      {"special selectors as bytes", [](WrittenImage &img) { makeBytesOfNothing(registrySlotObj(img, specialSelectorsX)); },
       nullptr, false},
      {"remembered table a SmallInteger",
       [](WrittenImage &img) { img.graph.obj(img.registry).slots[rtOopX] = smallInt(31); }, nullptr, false},
      {"bad-bytecode selector nil", [](WrittenImage &img) { img.graph.obj(img.registry).slots[badBytecodeSelectorX] = img.graph.nilV(); },
       nullptr, true},
      {"true is a SmallInteger", [](WrittenImage &img) { img.graph.obj(img.registry).slots[trueOopX] = smallInt(1); },
       nullptr, false},
  };
  for (const Case &c : cases) {
    std::string name = c.name;
    for (char &ch : name)
      if (ch == ' ' || ch == ':') ch = '_';
    std::string path = writeDamaged(name, c.damage, c.options);
    ScopedTestImage loaded(path);
    EXPECT_EQ(loaded.ok, c.loads) << c.name << ": " << (loadFailure.message ? loadFailure.message : "");
    if (!c.loads) { EXPECT_EQ(loadFailure.code, 0xB400) << c.name; }
  }
}

// The debug aids find the name slot of classes from the Array class of a
// loaded image; with a sound image they read it, and nothing else changes.
TEST(ImageRegistryShape, DebugAidsReadTheLoadedArrayClass) {
  std::string path = writeDamaged("sound-debug", [](WrittenImage &) {});
  ScopedTestImage loaded(path);
  ASSERT_TRUE(loaded.ok);
  EXPECT_NE(initDebugPrims(), nullptr);
  EXPECT_EQ(classNameX, oopInt(clsName));
}
