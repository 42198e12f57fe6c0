// Native-pc queries on hand-made native methods: the tail readers, legal
// resumption pcs, the consistency check's reasons and the map printer.
#include "mman/mmObj.h"
#include "stack/glue.h"
#include "support/nmFakes.h"
#include "support/testHeap.h"
#include "tran/nmQueries.h"
#include "tran/nmSend.h"
#include "tran/nmZone.h"
#include "tran/tServices.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace {

// Builds native methods word by word and compares what the queries read back with addresses worked
// out by hand. codeAt(nm, w) is header + 16 + 4 * w, which is how word numbers, addresses and
// header offsets convert into one another here. The fixture's primitiveMethod plants the tail
// offsets, the self-offset word and the abort offset that the tail readers and the resumption
// query depend on; the other tests build smaller methods of their own.
class NmQueries : public SpaceObjFixture {
protected:
  FakeSendGlue glue;
  oop sel(const char *name) { return heap.string(fixtureOld, name); }
  // A method with a primitive: 40 code words, then the restart and return
  // offsets, then a map with a send at word 30.  Its primitive failure
  // address is word 10 (a branch, then the word holding its own offset).
  nMethod *primitiveMethod(q32 status = nmStatusHasPrim) {
    // The 42 words are the 40 of code plus two that the offsets below overwrite. In the map, 0x1E
    // is a send 30 words on, 0x81 steps one word further and 0xE0 ends it.
    nMethod *nm = fakeNMethod(42, {0x1E, 0x81, 0xE0}, 0, status);
    q32 mapStart = nmPCMapStart(nm);
    // Both offsets count from the header, hence the 16 added to 4 * 20. A map need not start on a
    // word boundary, so its start is rounded down first and the offsets take the two whole words
    // below.
    codeWord((mapStart & ~q32(3)) - 8) = 4 * 20 + 16;  // restart at word 20
    codeWord((mapStart & ~q32(3)) - 4) = 4 * 12 + 16;  // return at word 12
    // Word 11 lies at offset 16 + 44 = 60 and therefore holds 60. Given only the address of word
    // 10, nmethFromPrimReturn can subtract that number from the address of the next word and
    // arrive at the header.
    codeWord(codeAt(nm, 11)) = codeAt(nm, 11) - nmAddr(nm);
    // Unlike the two tail offsets, this one counts from the header field that holds it.
    codeWord(nmAddr(nm) + nMethodAbortOffsetOffset) = codeAt(nm, 25) - (nmAddr(nm) + nMethodAbortOffsetOffset);
    return nm;
  }
};

TEST_F(NmQueries, TailReadersOfAPrimitiveMethod) {
  nMethod *nm = primitiveMethod();
  q32 mapStart = nmPCMapStart(nm);
  EXPECT_EQ(*hostPtrTo<q8>(mapStart), pcMapStartMarker);
  EXPECT_EQ(mapStart, nmAddr(nm) + nmUsedSize(nm) - 3);
  EXPECT_EQ(getPrimMap(nm), mapStart & ~q32(3));
  EXPECT_EQ(mapPrimitiveRestart(nmAddr(nm)), codeAt(nm, 20));
  EXPECT_EQ(mapPrimitiveReturn(nmAddr(nm)), codeAt(nm, 12));
  EXPECT_EQ(nmethFromPrimReturn(codeAt(nm, 10)), nmAddr(nm));
  EXPECT_EQ(codeAt(nm, 10) + 8, mapPrimitiveReturn(nmAddr(nm))) << "after the primitive jump's two words";
  EXPECT_EQ(nPCofFirstNonPrimitiveVPC(nmAddr(nm)), codeAt(nm, 25));
}

// With the map's start already aligned, no rounding blurs the difference: a method's last valid pc
// is one word below the map, a block's is the map's start itself.
TEST_F(NmQueries, LastValidPcOfMethodsAndBlocks) {
  // Map of four bytes: the start marker lands on a word boundary.
  nMethod *method = fakeNMethod(10, {0x83, 0x82, 0x81, 0xE0});
  nMethod *block = fakeNMethod(10, {0x83, 0x82, 0x81, 0xE0}, 0, nmStatusBlock);
  ASSERT_EQ(nmPCMapStart(method) & 3, 0u);
  EXPECT_EQ(lastValidNPCOf(method), nmPCMapStart(method) - 4);
  EXPECT_EQ(lastValidNPCOf(block), nmPCMapStart(block));
}

TEST_F(NmQueries, LegalResumptionPcs) {
  nMethod *nm = primitiveMethod();
  q32 endLoop = glueAddress(glue_rtEndLoop);
  // A run-time call of rtEndLoop ending at word 36.
  putPair(codeAt(nm, 32), endLoop);
  // The pair fills words 32 and 33, and the pc after the call is four words past its start. That
  // row is legal only if the glue address is not 0, because the loaded address is what marks the
  // call as a loop's.
  struct Case {
    q32 pc;
    bool legal;
    const char *what;
  } cases[] = {
      {codeAt(nm, 30), true, "a send's return address"},
      {codeAt(nm, 20), true, "the restart pc"},
      {codeAt(nm, 12), true, "the primitive-return pc"},
      {codeAt(nm, 25), true, "the first pc after the primitive"},
      {nmAddr(nm) + nMethodCannotResumeEntry, true, "the cannot-resume entry"},
      {codeAt(nm, 36), endLoop != 0, "after a loop's run-time call"},
      {codeAt(nm, 29), false, "an ordinary instruction"},
      {codeAt(nm, 30) + 2, false, "a misaligned pc"},
      {nmAddr(nm) + 8, false, "inside the header"},
      {lastValidNPCOf(nm) + 4, false, "beyond the code"},
  };
  for (const Case &c : cases) EXPECT_EQ(npcInNMethodMap(c.pc, nm), c.legal) << c.what;
}

TEST_F(NmQueries, ConsistencyCheckReasons) {
  oop foo = sel("foo");
  nMethod *target = fakeNMethod(30, {0xE0}, foo);
  target->ms = heap.array(fixtureOld, 2);
  struct Case {
    const char *what;
    int reason;
    void (*damage)(nMethod *nm, nMethod *target, FakeSendGlue &glue);
  } cases[] = {
      {"sound", 0, [](nMethod *, nMethod *, FakeSendGlue &) {}},
      {"implausible method", 1, [](nMethod *nm, nMethod *, FakeSendGlue &) { nm->ms = 0x10; }},
      {"implausible selector", 2, [](nMethod *nm, nMethod *, FakeSendGlue &) { nm->selector = 0x20; }},
      {"unlinked block", 3,
       [](nMethod *nm, nMethod *, FakeSendGlue &) { nmSetStatus(nm, nmStatusBlock | nmStatusUnlinked); }},
      {"implausible site value", 7,
       [](nMethod *nm, nMethod *t, FakeSendGlue &) { putSite(codeAt(nm, 10), 0x40, nmAddr(t) + nMethodEntry); }},
      {"callee in the zone but no native method", 8,
       [](nMethod *nm, nMethod *t, FakeSendGlue &) { putSite(codeAt(nm, 10), 3, nmAddr(t) + nMethodEntry + 8); }},
      {"callee outside", 9,
       [](nMethod *nm, nMethod *, FakeSendGlue &) { putSite(codeAt(nm, 10), 3, codeAt(nm, 10) + 0x100000); }},
  };
  for (const Case &c : cases) {
    // A fresh method for each row keeps one row's damage out of the next. Map byte 0x0A is a send
    // of type 0 at word 10, the site that the rows for reasons 7 to 9 overwrite.
    nMethod *nm = fakeNMethod(40, {0x0A, 0xE0}, foo);
    nm->ms = target->ms;
    putSite(codeAt(nm, 10), 3, nmAddr(target) + nMethodEntry);
    c.damage(nm, target, glue);
    EXPECT_EQ(nMethodOK(nm), c.reason == 0) << c.what;
    EXPECT_EQ(nmNotOkReason, c.reason) << c.what;
    EXPECT_EQ(nmokBadNM, c.reason ? nmAddr(nm) : 0u) << c.what;
  }
}

TEST_F(NmQueries, MapPrinter) {
  nMethod *nm = fakeNMethod(10, {0x9F, 0xE3, 0xD1, 0xE0});
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  fprintPCMap(out, pcMapUpperEnd(nm));
  // Closing the stream brings text and size up to date, so it must come before the comparison. The
  // buffer is then the caller's to free.
  fclose(out);
  EXPECT_EQ(std::string(text), "0x9f: delta(31) 0xe3: loc-prog 0xd1: send(17) 0xe0: end \n");
  free(text);
}

}  // namespace
