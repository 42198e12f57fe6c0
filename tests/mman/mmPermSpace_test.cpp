// Perm space: recycling into permanent dummies with the data going to the
// free structures of their space, the flat free list, the marks, the old
// remembered table rule, the writer and the checker.
#include "support/testHeap.h"
#include <unistd.h>
#include <vector>
#include "support/assertReports.h"

using namespace oldKernel;

namespace {

// Builds perm objects on a new Heap for each test, runs one perm-space routine on them and
// compares raw entries, block words and space records with hand-worked values. The space records
// (permSpace, permSpaceSegs, oldSpaceSegs, largeSpace) are globals that the tests read and
// sometimes edit directly, so an edit that later steps must not see is undone in the test itself.
// Object entries are patched through oteOf to reach states that permObj does not produce.
class SpaceBPerm : public ::testing::Test {
protected:
  Heap heap;
  void SetUp() override { ASSERT_TRUE(heap.ok()); }
};

TEST_F(SpaceBPerm, RecyclingPermDataThreadsTheFlatList) {
  oop one = permObj(heap.byteArrayClass, 4, false, 0);
  oop many = permObj(heap.byteArrayClass, 40, false, 0);
  oop none = permObj(heap.byteArrayClass, 0, false, 0);
  ASSERT_TRUE(heap.allOk());
  // These must be read before recycling, which points each entry at permSpace.firstSlot and so
  // loses the way to the old body.
  q32 oneData = objDataPtr(one), manyData = objDataPtr(many);
  recyclePermObj(one);
  EXPECT_EQ(permSpaceSegs.firstThreadedData, oneData);
  EXPECT_EQ(hostPtrTo<q32>(oneData)[0], 1u);  // end of list, one-slot tag
  recyclePermObj(many);
  EXPECT_EQ(permSpaceSegs.firstThreadedData, manyData);
  // 40 bytes are ten slots, enough for a link word and a count word. The link to the one-slot
  // block is stored without the 1 tag that the block itself carries.
  EXPECT_EQ(hostPtrTo<q32>(manyData)[0], oneData);  // the tag describes its own block
  EXPECT_EQ(hostPtrTo<q32>(manyData)[1], 10u);
  recyclePermObj(none);  // no block to link
  EXPECT_EQ(permSpaceSegs.firstThreadedData, manyData);
  for (oop o : {one, many, none}) {
    EXPECT_EQ(objClass(o), heap.byteArrayClass);
    EXPECT_EQ(objSizeField(o), 0u);
    EXPECT_EQ(objDataPtr(o), permSpace.firstSlot);
    EXPECT_TRUE(objIsMarked(o));
  }
  EXPECT_EQ(slotsInThreadedData(manyData), 10u);
  EXPECT_TRUE(heap.allOk());
}

TEST_F(SpaceBPerm, RecyclingDataOutsidePermSpaceFreesItThere) {
  oop inOld = permObj(heap.byteArrayClass, 0, false, 0);
  q32 block = allocOldData(80, true);
  oteOf(inOld)->ptr = block;
  // The object was made with size 0, so OR-ing is enough to set the field: 80 slots of 4 bytes are
  // 320.
  oteOf(inOld)->misc |= 320 << miscSizeShift;
  oop inLarge = permObj(heap.byteArrayClass, 0, false, 0);
  oop t = allocInLargeSpace(heap.byteArrayClass, 40, 0, 0);
  *oteOf(inLarge) = *oteOf(t);
  // The entry copy overwrote the misc bits too, so the mark that perm entries carry is set again.
  objSetMarked(inLarge);
  // The large block must name inLarge as its owner before t's entry is given up; from here on only
  // inLarge refers to the data.
  reRegisterLargeObj(t, inLarge);
  recycleNewOtEntry(t, 0);
  memUIndex freeBlocks = oldSpaceSegs.numThreadedData;
  memIndex largeFree = largeSpace.freeSlots;
  recyclePermObj(inOld);
  EXPECT_EQ(oldSpaceSegs.numThreadedData, freeBlocks + 1);
  EXPECT_EQ(oldSpaceSegs.freeDataLists[0], block);  // 80 slots: the tree
  recyclePermObj(inLarge);
  // The 40-byte body is 10 slots, yet 11 come back: the block holds one slot more than the body.
  EXPECT_EQ(largeSpace.freeSlots, largeFree + 11);
  EXPECT_EQ(lsBlockForObj(inLarge), 0u);
}

TEST_F(SpaceBPerm, MarksSurviveAClearAndSet) {
  oop a = permObj(heap.arrayClass, 8, true, heap.nil), b = permObj(heap.byteArrayClass, 3, false, 0);
  markPermSpace(false);
  EXPECT_FALSE(objIsMarked(a) || objIsMarked(b));
  markPermSpace(true);
  EXPECT_TRUE(objIsMarked(a) && objIsMarked(b));
  // Copying the record by value lets the empty-space case run without harming a and b: their
  // entries stay in memory, and the marks can be checked once the bounds are back.
  oldSpaceSegment saved = permSpace;
  nilPermSpacePtrs(permSpace.firstSlot - 4);
  markPermSpace(false);  // no entries: nothing touched
  permSpace = saved;
  EXPECT_TRUE(objIsMarked(a) && objIsMarked(b));
}

TEST_F(SpaceBPerm, OldRememberedTableMembership) {
  oop oldObj = allocInOldSpace(heap.arrayClass, 8, hasPtrsBit, heap.nil, true);
  oop permRef = permObj(heap.arrayClass, 8, true, heap.nil);
  oop permCls = permObj(heap.arrayClass, 12, true, heap.nil);
  struct Case { const char *what; oop obj; bool belongs; };
  oop plain = permObj(heap.arrayClass, 8, true, permRef);
  oop withOldSlot = permObj(heap.arrayClass, 8, true, oopFromInt(5));
  objSetSlotNoCheck(withOldSlot, 1, oldObj);
  oop oldClass = permObj(heap.arrayClass, 0, true, 0);  // the fixture's classes are old
  oop permClassNoData = permObj(permCls, 0, true, 0);
  // The fill is just an address inside eden; no object has to exist there, as the case is decided
  // by where the referent lies.
  oop newRef = permObj(heap.arrayClass, 4, true, eden.firstSlot);
  oop bytesInOld = permObj(permCls, 0, false, 0);
  oteOf(bytesInOld)->ptr = allocOldData(2, true);
  oteOf(bytesInOld)->misc |= 8 << miscSizeShift;
  // Array, the class these two were made with, is old and would alone make them belong. With a
  // perm class, their slots decide the answer.
  oteOf(plain)->classOop = permCls;
  oteOf(newRef)->classOop = permCls;
  for (Case c : {Case{"perm slots only", plain, false}, Case{"old slot", withOldSlot, true},
                 Case{"old class", oldClass, true}, Case{"no data, perm class", permClassNoData, false},
                 Case{"new referent", newRef, false}, Case{"data in old space", bytesInOld, true},
                 Case{"old object", oldObj, false}})
    EXPECT_EQ(objBelongsInOldRt(c.obj), c.belongs) << c.what;
}

TEST_F(SpaceBPerm, WriterWritesDataThenEntries) {
  char path[] = "/tmp/spaceBPermXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The nonzero start shows that the writer stores 0 itself when there is nothing to write.
  memUIndex written = 7;
  EXPECT_EQ(writePermSpace(fd, &written), 0);
  EXPECT_EQ(written, 0u);  // empty perm space: nothing
  oop a = permObj(heap.byteArrayClass, 8, false, 0x1234);
  permObj(heap.byteArrayClass, 4, false, 0x5678);
  EXPECT_EQ(writePermSpace(fd, &written), 0);
  // The data takes 8 + 4 = 12 bytes and the two 12-byte entries take 24. As nine words: 0-1 hold
  // a's data, 2 the second object's, 3-5 the second entry and 6-8 a's entry, whose first word is
  // its data pointer.
  EXPECT_EQ(written, 12u + 24u);
  std::vector<q32> w(9);
  ASSERT_EQ(pread(fd, w.data(), 36, 0), 36);
  EXPECT_EQ(w[0], 0x1234u);
  EXPECT_EQ(w[2], 0x5678u);
  EXPECT_EQ(w[6], objDataPtr(a));  // the higher entry comes last
  close(fd);
  unlink(path);
}

TEST_F(SpaceBPerm, CheckerCatchesDamage) {
  ExpectAssertReports expected;  // the reports are what is tested
  oop a = permObj(heap.byteArrayClass, 8, false, 0);
  oop b = permObj(heap.byteArrayClass, 16, false, 0);
  ASSERT_TRUE(permSpaceOk(false));
  recyclePermObj(b);
  ASSERT_TRUE(permSpaceOk(false));
  // A slot of perm data that belongs to nothing.
  permSpace.firstFreeSlot += 4;
  EXPECT_FALSE(permSpaceOk(false));
  // The bounds must be whole again, or the checks below would fail for this damage and not for
  // their own.
  permSpace.firstFreeSlot -= 4;
  // A body pointer without a body size (other than a recycled entry's).
  oop c = permObj(heap.byteArrayClass, 8, false, 0);
  ASSERT_TRUE(permSpaceObjOk(a));
  // Only the size goes; the pointer still leads to c's body. A recycled entry also has size 0, but
  // it points at permSpace.firstSlot.
  oteOf(c)->misc &= ~miscSizeBits;
  EXPECT_FALSE(permSpaceObjOk(c));
  EXPECT_FALSE(permSpaceOk(true));
}

}  // namespace
