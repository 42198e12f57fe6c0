// Object printers: their text, read back from the debug stream (or standard
// output for the three that print there).
#include "mman/mmVerify.h"
#include "mman/mmClassNames.h"
#include "mman/mmPrint.h"
#include "mman/primsFixture.h"
#include "plat/unxIO.h"
#include "stack/dumps.h"
#include <algorithm>
#include <cstdio>
#include <unistd.h>

// Sends the printers' output to a temporary file through debugLog and compares it with the
// expected text. A test calls a printer and then printed(), which returns the log and empties it,
// so leftover output has to be drained before the next comparison. The slot numbers cached by
// initDebugPrims are globals; they are reset before and after each test, so a test that prints
// class names must call initDebugPrims first. Output that goes to standard output is caught with
// the test library's capture instead.
class PrimsPrint : public PrimsTest {
protected:
  FILE *log = nullptr;
  void SetUp() override {
    PrimsTest::SetUp();
    // The Symbol class is the class of the doesNotUnderstand: selector; in
    // the fixture class names are ByteStrings, so that selector is one too.
    objSetSlotNoCheck(heap.registry, doesNotUnderstandSelectorX, heap.string(fixtureOld, "doesNotUnderstand:"));
    // -1 stands for not looked up yet; ClassNames counts on it for the message it expects before
    // initDebugPrims runs.
    classNameX = thisClassX = -1;
    metaclassInstSize = 0;
    log = std::tmpfile();
    debugLog = log;
  }
  void TearDown() override {
    // Detached before the close, so that nothing can print to a closed stream.
    debugLog = nullptr;
    std::fclose(log);
    classNameX = thisClassX = -1;
    metaclassInstSize = 0;
    PrimsTest::TearDown();
  }
  // What the printers wrote since the last call.
  std::string printed() {
    // An update stream needs a flush or a reposition between writing and reading. After the flush
    // the position is the end of the text, which gives its length.
    std::fflush(log);
    long end = std::ftell(log);
    std::string s(size_t(end), '\0');
    std::rewind(log);
    size_t n = std::fread(s.data(), 1, s.size(), log);
    s.resize(n);
    // Without going back to the start, the next write would land at the old offset and leave a gap
    // of zero bytes in the truncated file.
    std::rewind(log);
    int fd = fileno(log);
    if (ftruncate(fd, 0) != 0) ADD_FAILURE() << "truncate";
    return s;
  }
  std::string hex(oop o) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%lx", (unsigned long)o);
    return b;
  }
};

TEST_F(PrimsPrint, InitFindsTheClassSlots) {
  void **table = initDebugPrims();
  EXPECT_EQ(classNameX, 3);
  EXPECT_EQ(thisClassX, 3);
  // Slots count from 0, so index 3 is the last of a metaclass's four slots.
  EXPECT_EQ(metaclassInstSize, 4u);
  for (int i = 0; i < 29; i++) EXPECT_NE(table[i], nullptr) << i;
  // The table has 29 functions, at 0 to 28, and ends with a null entry.
  EXPECT_EQ(table[29], nullptr);
  EXPECT_EQ(table[0], (void *)dbObjHeader);
  EXPECT_EQ(table[28], (void *)dbPrintIndicesOfIn);
}

TEST_F(PrimsPrint, ClassNames) {
  oop array = arrayOf({I(1)}, fixtureOld);
  dbObjClassName(array);
  EXPECT_EQ(printed(), "classNameX uninitialized!\n");
  initDebugPrims();
  // The class field of this object holds a tag instead of a class, so its name cannot come from a
  // class's name slot.
  oop hybrid = heap.ptrObj(fixtureNew, hybridMethodContextTag, 6);
  oop metaclass = objClassTag(heap.arrayClass);
  struct Name {
    oop o;
    const char *text;
  } names[] = {
      {hybrid, "HybridMethodContext\n"},
      {heap.arrayClass, "a Class (Array)\n"},
      {metaclass, "a Metaclass (Array class)\n"},
      {array, "a Array\n"},
      {I(-4), "SmallInteger -4\n"},
      {C('A'), "Character A (0101 0x41)\n"},
      {0x12, "Bogus Oop 0x12\n"},
  };
  for (const Name &n : names) {
    dbObjClassName(n.o);
    EXPECT_EQ(printed(), n.text);
  }
  EXPECT_TRUE(dbObjClassNameIs("Array class", heap.arrayClass));
  EXPECT_TRUE(dbObjClassNameIs("Array", array));
  // The whole name has to match; a prefix is not enough.
  EXPECT_FALSE(dbObjClassNameIs("Arra", array));
  EXPECT_TRUE(dbObjClassNameIs("SmallInteger", I(3)));
  EXPECT_TRUE(dbObjClassNameIs("Character", C('a')));
  EXPECT_TRUE(dbObjClassNameIs("HybridMethodContext", hybrid));
  // The comparison builds the name by adding " class" to that of the metaclass, whereas the
  // printer above says "a Metaclass" for the same object.
  EXPECT_TRUE(dbObjClassNameIs("Array class class", metaclass));
  EXPECT_TRUE(dbClassNameIs("Array", heap.arrayClass));
  EXPECT_TRUE(dbClassNameIs("Array class", metaclass));
  EXPECT_TRUE(dbClassNameIs("HybridBlockContext", hybridBlockContextTag));
  EXPECT_FALSE(dbClassNameIs("Array", I(3)));
  EXPECT_TRUE(dbObjMayBeClass(heap.arrayClass));
  EXPECT_TRUE(dbObjMayBeClass(metaclass));
  EXPECT_FALSE(dbObjMayBeClass(array));
  testing::internal::CaptureStdout();
  printIfClassNameIs("Array", heap.arrayClass);
  printIfObjClassNameIs("Array", array);
  // The array is no Point, so this call adds nothing to the two expected lines.
  printIfObjClassNameIs("Point", array);
  std::string out = testing::internal::GetCapturedStdout();
  char expected[128];
  std::snprintf(expected, sizeof expected, "0x%07lx is named Array\n0x%07lx\n", (unsigned long)heap.arrayClass,
                (unsigned long)array);
  EXPECT_EQ(out, expected);
}

TEST_F(PrimsPrint, HeadersAndBodies) {
  EXPECT_EQ(dbObjHeader(I(3)), 0u);
  EXPECT_EQ(printed(), "\nImmediate objects have no headers.\n");
  oop array = arrayOf({I(1), I(2)}, fixtureOld);
  clearCheckMapBit(array);  // an earlier leak check leaves bits set in the gaps it saw
  EXPECT_EQ(dbObjHeader(array), objMisc(array));
  std::string h = printed();
  // rfind with position 0 matches only at the start, so this is a prefix test. For a small object
  // the body and the data begin at the same address.
  EXPECT_EQ(h.rfind("\ndataPtr =  " + hex(objDataPtr(array)) + "  (bodyPtr = " + hex(objDataPtr(array)) + ")\n", 0),
            0u)
      << h;
  EXPECT_NE(h.find("size =  8 0x8 (sizeField: 8 0x8)\tbodySize =  8 0x8\n"), std::string::npos) << h;
  EXPECT_NE(h.find("hasPtrs =  1\n"), std::string::npos) << h;
  EXPECT_NE(h.find("isCheckMarked =  0\n"), std::string::npos) << h;
  // 3000 bytes are more than the size field expresses: it reads 2016, and the real size takes an
  // extra word in front of the data. Hence a body of 3004 bytes that starts 4 bytes before the
  // data pointer.
  oop big = heap.byteObj(fixtureOld, heap.byteArrayClass, 3000);
  dbObjHeader(big);
  h = printed();
  EXPECT_NE(h.find("bodyPtr =  " + hex(objDataPtr(big) - 4) + "\n"), std::string::npos) << h;
  EXPECT_NE(h.find("size =  3000 0xbb8 (sizeField: 2016 0x7e0)\tbodySize =  3004 0xbbc (extended)\n"),
            std::string::npos)
      << h;

  dbObjData(array);
  // A SmallInteger n is stored as 4n + 3, so 1 prints as 7 and 2 as 0xb.
  EXPECT_EQ(printed(), " x00000007 x0000000b\n");
  dbObjData(bytes(heap.byteArrayClass, {'h', 'i'}));
  EXPECT_EQ(printed(), " 68 69\nhi\n");
  dbObjData(I(5));
  EXPECT_EQ(printed(), "5 SmallInteger 0x17 has no data\n");
  EXPECT_EQ(dbObjDataField(array, 1), I(2));
  dbSetObjDataField(array, 1, I(9));
  EXPECT_EQ(objSlot(array, 1), I(9));
  EXPECT_EQ(dbObjDataSize(str("abcde")), 5u);
  EXPECT_EQ(dbObjDataSize(I(1)), 0u);
  EXPECT_EQ(dbObjHasPtrs(array), 1u);
  EXPECT_EQ(dbObjClass(I(1)), immediateTable[2]);
  EXPECT_EQ(dbObjDataPtr(I(1)), 0u);
  // The exact match also shows that the calls since the last printed(), such as the size of an
  // immediate, wrote nothing.
  EXPECT_EQ(printed(), "\nImmediate objects have no data pointers.\n");
  dbSelectorName(str("at:put:"));
  EXPECT_EQ(printed(), "at:put:\n");
}

TEST_F(PrimsPrint, Residence) {
  oop old = arrayOf({I(1)}, fixtureOld);
  oop young = arrayOf({I(1)});
  dbResidence(I(3));
  EXPECT_EQ(printed(), "object 0xf is immediate\n");
  // The first line; a second one lists the remembered-table flags that hold.
  auto firstLine = [&] {
    // printed() empties the log, so the flags line is dropped here; the remembered case below
    // reads the full text instead.
    std::string s = printed();
    return s.substr(0, s.find('\n') + 1);
  };
  dbResidence(old);
  EXPECT_EQ(firstLine(), "object " + hex(old) + " header in oldSpace, data " + hex(objDataPtr(old)) + " in oldSpace\n");
  dbResidence(young);
  EXPECT_EQ(firstLine(),
            "object " + hex(young) + " header in eden newSpace, data " + hex(objDataPtr(young)) + " in eden newSpace\n");
  oop remembered = arrayOf({young}, fixtureOld);
  // Stores the value already there, this time through objStoreSlot, so that the old array is
  // entered in the remembered table for its new referent.
  objStoreSlot(remembered, 0, young);
  dbResidence(remembered);
  std::string flags = printed();
  EXPECT_NE(flags.find("\n       inRt,actuallyInRt,"), std::string::npos) << flags;
  dbResidence(0x40);  // below every space: where it is depends on the zone
  EXPECT_EQ(firstLine().rfind("object 0x40 header in NO Space, but is ", 0), 0u);
}

TEST_F(PrimsPrint, OwnersAndIndices) {
  oop x = arrayOf({}, fixtureOld);
  for (int i = 0; i < 7; i++) arrayOf({I(i), x}, fixtureOld);
  dbObjOwners(x);
  std::string out = printed();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_EQ(out.find("insts"), std::string::npos) << out;
  // Each owner's address contributes one x, so counting that letter counts the owners: the seven
  // arrays made above.
  EXPECT_EQ(std::count(out.begin(), out.end(), 'x'), 7) << out;

  oop holder = arrayOf({x, I(0), x}, fixtureOld);
  testing::internal::CaptureStdout();
  dbPrintIndicesOfIn(x, holder);
  dbPrintIndicesOfIn(x, str("bytes"));
  // Each hit is given twice, as a slot counted from 0 and as an at: index counted from 1: slots 0
  // and 2 become at: 1 and at: 3. The byte object has no slots to search and gets the message.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "at [0], at: 1\nat [2], at: 3\nas yet implemented only for pointers\n");
}
