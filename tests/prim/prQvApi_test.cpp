// The qv family of the C API against a test object memory: conversions at
// the SmallInteger limits, the plausibility test, allocation, the copies'
// step order and partial results, slot access with the store check, type
// tests, registration rules, the link registry and call-out failure objects.
#include "mman/mmAlloc.h"
#include "mman/mmNewSpace.h"
#include "mman/mmIncGC.h"
#include "mman/mmObj.h"
#include "mman/mmOldRt.h"
#include "mman/mmRegistry.h"
#include "mman/mmRt.h"
#include "prim/prCApi.h"
#include "prim/prQvCore.h"
#include "prim/prUserApi.h"
#include "stack/primCall.h"
#include "stack/stackZone.h"
#include "support/placeholderProbes.h"
#include "support/testHeap.h"
#include "plat/lnxArena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

namespace {

// The tests call the C functions as an extension would, with handles made by h(), and look at the
// result through o() and the heap accessors. Most calls report failure as a null handle plus a
// code in the global qvErrorCode, which a later success does not clear, so a code is only read
// right after a failing call or after a reset. Beyond the answer, many tests check side effects:
// which output cells or slots were written before a failure, and what a store left in the
// remembered tables and mark bits.
class QvApi : public SpaceObjFixture {
protected:
  oop floatClass = 0, doubleClass = 0;
  // The base fixture comes first because both classes are made in its heap. The error code is
  // global, so it is reset here to keep one test's failure from showing in the next.
  void SetUp() override {
    SpaceObjFixture::SetUp();
    floatClass = heap.makeClass("Float", heap.objectClass, 0);
    doubleClass = heap.makeClass("Double", heap.objectClass, 0);
    objSetSlotNoCheck(heap.registry, floatClassX, floatClass);
    objSetSlotNoCheck(heap.registry, doubleClassX, doubleClass);
    qvErrorCode = QVerrorNone;
  }
  static QVoop h(oop o) { return oopHandle(o); }
  static oop o(QVoop x) { return handleOop(x); }
  oop newArray(q32 n) { return allocVSObj(heap.arrayClass, n); }
  // Only the characters are copied; the object has no terminating zero, and its size is the string
  // length.
  oop newString(const char *s) {
    oop str = allocVSObj(heap.byteStringClass, q32(strlen(s)));
    memcpy(objBytePtr(str), s, strlen(s));
    return str;
  }
};

TEST_F(QvApi, IntegerConversionsStopAtTheSmallIntegerLimits) {
  struct Case { QVint value; bool fits; };
  // The range is -2^29 to 2^29 - 1, so each end is tried together with its first neighbour
  // outside.
  for (Case c : {Case{536870911, true}, {536870912, false}, {-536870912, true}, {-536870913, false}, {0, true}}) {
    qvErrorCode = QVerrorNone;
    QVoop answer = qvCtoQVint(c.value);
    if (c.fits) {
      QVint back = 0;
      ASSERT_EQ(o(answer), oopFromInt(c.value)) << c.value;
      // On success the conversion answers the very handle it was given, and the number goes
      // through the pointer.
      ASSERT_EQ(qvQVToCint(answer, &back), answer);
      EXPECT_EQ(back, c.value);
    } else {
      EXPECT_EQ(answer, nullptr) << c.value;
      EXPECT_EQ(qvGetErrorCode(), QVerrorCrange);
    }
  }
  // A value that no call below should produce, so that any write on failure shows.
  QVint out = 99;
  EXPECT_EQ(qvQVToCint(h(newString("x")), &out), nullptr);
  EXPECT_EQ(qvGetErrorCode(), QVerrorWrongClass);
  // 6 ends in the bits 10, which tag no object, so the handle is rejected as such before any class
  // is looked at.
  EXPECT_EQ(qvQVToCint(reinterpret_cast<QVoop>(6), &out), nullptr);
  EXPECT_EQ(qvGetErrorCode(), QVerrorNonOop);
  EXPECT_EQ(out, 99) << "a failure writes nothing";
  // The code of an old failure stays after a success.
  EXPECT_NE(qvCtoQVint(5), nullptr);
  EXPECT_EQ(qvGetErrorCode(), QVerrorNonOop);
}

TEST_F(QvApi, CharactersBooleansAndFloats) {
  // 0xE9 is negative in a signed char, yet the Character must have code 233 and not a
  // sign-extended one.
  EXPECT_EQ(o(qvCtoQVchar(QVchar(0xE9))), oopFromChar(233));
  QVchar c = 0;
  // A code above 255 does not fail; only its low byte is kept, so 0x141 becomes 0x41.
  ASSERT_NE(qvQVToCchar(h(oopFromChar(0x141)), &c), nullptr);
  EXPECT_EQ(c, 0x41);
  // Any nonzero value counts as true, not only QVTRUE.
  EXPECT_EQ(o(qvCtoQVbool(QVbool(2))), heap.trueObj);
  EXPECT_EQ(o(qvCtoQVbool(QVFALSE)), heap.falseObj);
  QVoop f = qvCtoQVfloat(1.5f);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(objIsImmutable(o(f)));
  QVfloat x = 0;
  ASSERT_NE(qvQVToCfloat(f, &x), nullptr);
  EXPECT_EQ(x, 1.5f);
  // A SmallInteger is not coerced to a float; the class has to match.
  EXPECT_EQ(qvQVToCfloat(h(oopFromInt(1)), &x), nullptr);
  EXPECT_EQ(qvGetErrorCode(), QVerrorWrongClass);
  QVdouble d = 0;
  ASSERT_NE(qvQVToCdouble(qvCtoQVdouble(-2.25), &d), nullptr);
  EXPECT_EQ(d, -2.25);
  // A subclass of Float converts.
  oop sub = heap.makeClass("MyFloat", floatClass, 0);
  // Four data bytes, the size of one C float.
  oop mine = allocSmallObj(sub, 4, 0, 0);
  ASSERT_NE(mine, nonOop);
  EXPECT_NE(qvQVToCfloat(h(mine), &x), nullptr);
}

TEST_F(QvApi, ThePlausibilityTestAcceptsEveryLiveObjectAndNothingOdd) {
  // One object for each space the test must accept: eden, old and fixed.
  oop young = newArray(2), old = allocInOldSpace(heap.arrayClass, 8, hasPtrsBit, heap.nil, false);
  oop fixed = allocInFixedSpace(heap.byteArrayClass, 16, 0, 0);
  ASSERT_NE(old, nonOop);
  ASSERT_NE(fixed, nonOop);
  // The handle is kept as an integer, because some of the values are not valid oops and one does
  // not fit in 32 bits.
  struct Case { uintptr_t handle; int plausible; const char *what; };
  const Case cases[] = {
      {oopFromInt(-7), 1, "SmallInteger"},
      {oopFromChar(65), 1, "Character"},
      {young, 1, "eden object"},
      {old, 1, "old-space object"},
      {fixed, 1, "fixed-space object"},
      {heap.nil, 1, "nil"},
      {2, 0, "tag 10"},
      {newSpaceLowerBound - 12, 0, "below new space"},
      {uintptr_t(young) | (uintptr_t(1) << 32), 0, "above 32 bits"},
  };
  for (const Case &c : cases) EXPECT_EQ(qvCouldBeOop(reinterpret_cast<QVoop>(c.handle)), c.plausible) << c.what;
  // The zone is tried only if it is not empty, as otherwise there is no address inside it to test.
  if (endOfStackZone > startOfStackZone) {
    EXPECT_EQ(qvCouldBeOop(oopHandle(startOfStackZone + 16)), 0) << "inside the stack zone";
  }
}

TEST_F(QvApi, AllocationChecksInOrder) {
  QVoop s = qvAllocString(QVchar(0xE9), 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(objDataSize(o(s)), 3u);
  // The last byte is read to show that the fill reaches the end and that 0xE9 is stored unchanged.
  EXPECT_EQ(objBytePtr(o(s))[2], 0xE9);
  // A size of zero is a legal request and gives an empty string; only a negative one is out of
  // range.
  EXPECT_EQ(objDataSize(o(qvAllocString('a', 0))), 0u);
  EXPECT_EQ(qvAllocString('a', -1), nullptr);
  EXPECT_EQ(qvGetErrorCode(), QVerrorCrange);

  QVoop a = qvAllocArray(h(heap.nil), 3);
  ASSERT_NE(a, nullptr);
  for (q32 i = 0; i < 3; ++i) EXPECT_EQ(objSlot(o(a), i), heap.nil);
  // The initial element is checked as well, and 2 carries the tag bits 10.
  EXPECT_EQ(qvAllocArray(reinterpret_cast<QVoop>(2), 3), nullptr);
  EXPECT_EQ(qvGetErrorCode(), QVerrorNonOop);
  // 2^30 elements of four bytes are 2^32 bytes, the first size that 32 bits cannot hold.
  EXPECT_EQ(qvAllocArray(h(heap.nil), 1 << 30), nullptr) << "a byte size past 32 bits is refused first";
  EXPECT_EQ(qvGetErrorCode(), QVerrorCrange);

  // Array is a variable-size class, so the allocator for fixed-size objects refuses it, while it
  // takes Point.
  EXPECT_EQ(qvAllocFsObject(h(heap.arrayClass)), nullptr);
  EXPECT_EQ(qvGetErrorCode(), QVerrorWrongClass);
  EXPECT_NE(qvAllocFsObject(h(heap.pointClass)), nullptr);
  EXPECT_EQ(qvAllocVsObject(h(heap.arrayClass), -2), nullptr);
  EXPECT_EQ(qvGetErrorCode(), QVerrorCrange);
  EXPECT_EQ(qvAllocVsObjectInFixedSpace(h(heap.arrayClass), 4), nullptr) << "pointers never go to fixed space";
  EXPECT_EQ(qvGetErrorCode(), QVerrorAllocationFailed);
}

TEST_F(QvApi, ByteCopiesTakeTheirRunFromTheStartAndTheCount) {
  QVchar buf[16] = {};
  QVint n = -1;
  oop empty = newString(""), five = newString("hello");
  // The arguments after the buffer are the count and the one-based start. An empty string accepts
  // even start 0 and copies nothing.
  EXPECT_NE(qvCopyQVtoCstring(h(empty), buf, 10, 0, &n), nullptr);
  EXPECT_EQ(n, 0);
  // Start 6 lies past the last of five characters, which is an error and not an empty copy.
  EXPECT_EQ(qvCopyQVtoCstring(h(five), buf, 10, 6, &n), nullptr);
  EXPECT_EQ(qvGetErrorCode(), QVerrorCrange);
  // Ten are asked for, but from position 4 only 5 - 4 + 1 = 2 characters are left, so the run is
  // cut to "lo".
  ASSERT_NE(qvCopyQVtoCstring(h(five), buf, 10, 4, &n), nullptr);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(std::string(buf, 2), "lo");
  ASSERT_NE(qvCopyQVtoCbytes(h(five), reinterpret_cast<QVbyte *>(buf), -5, 1, &n), nullptr);
  EXPECT_EQ(n, 0) << "a negative count copies nothing";
  // The copy into the object counts the same way: one byte at position 1 replaces the h and leaves
  // the rest.
  ASSERT_NE(qvCopyCtoQVstring(h(five), "J", 1, 1, &n), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(objBytePtr(five)), 5), "Jello");
  // An Array holds pointers, so the byte copy refuses it.
  EXPECT_EQ(qvCopyQVtoCstring(h(newArray(2)), buf, 1, 1, &n), nullptr);
  EXPECT_EQ(qvGetErrorCode(), QVerrorWrongClass);
}

TEST_F(QvApi, ElementCopiesStopAtTheFirstBadElementKeepingWhatWasDone) {
  // The third element stays nil, and that is where the copy has to stop.
  oop a = newArray(3);
  objSetSlotNoCheck(a, 0, oopFromInt(3));
  objSetSlotNoCheck(a, 1, oopFromInt(5));
  QVint ints[3] = {0, 0, 0}, n = -1;
  EXPECT_EQ(qvCopyQVtoCintArray(h(a), ints, 3, 1, &n), nullptr);
  EXPECT_EQ(qvGetErrorCode(), QVerrorWrongClass);
  EXPECT_EQ(ints[0], 3);
  EXPECT_EQ(ints[1], 5);
  EXPECT_EQ(n, -1) << "nothing written through the length on failure";

  oop b = newArray(2);
  // The second value is one past the largest SmallInteger, so its conversion fails after the first
  // has been stored.
  const QVint in[2] = {1, 536870912};
  EXPECT_EQ(qvCopyCtoQVintArray(h(b), in, 2, 1, &n), nullptr);
  EXPECT_EQ(qvGetErrorCode(), QVerrorCrange);
  EXPECT_EQ(objSlot(b, 0), oopFromInt(1));
  EXPECT_EQ(objSlot(b, 1), heap.nil);

  const QVfloat fs[2] = {0.5f, 2.0f};
  ASSERT_NE(qvCopyCtoQVfloatArray(h(b), fs, 2, 1, &n), nullptr);
  EXPECT_EQ(n, 2);
  QVfloat back[2] = {};
  // Five are asked for, but b has two elements, so the copy ends after two and stays inside the
  // buffer.
  ASSERT_NE(qvCopyQVtoCfloatArray(h(b), back, 5, 1, &n), nullptr);
  EXPECT_EQ(back[1], 2.0f);
}

TEST_F(QvApi, SingleSlotsAndTheStoreCheck) {
  oop a = newArray(4);
  // The two bad indexes are told apart: past the end means the object is too small, below 1 means
  // the index is out of range.
  EXPECT_EQ(qvBasicAt(h(a), 5), nullptr);
  EXPECT_EQ(qvGetErrorCode(), QVerrorObjectTooSmall);
  EXPECT_EQ(qvBasicAt(h(a), 0), nullptr);
  EXPECT_EQ(qvGetErrorCode(), QVerrorCrange);
  EXPECT_EQ(qvBasicAt(h(allocVSObj(heap.byteArrayClass, 4)), 1), nullptr);
  EXPECT_EQ(qvGetErrorCode(), QVerrorWrongClass);
  EXPECT_EQ(qvBasicAtPut(h(a), 1, h(oopFromInt(9))), h(a)) << "the store answers its receiver";
  EXPECT_EQ(qvIntegerAtPut(h(a), 2, 7), h(oopFromInt(7))) << "the integer store answers what it stored";
  QVint v = 0;
  ASSERT_NE(qvIntegerAt(h(a), 2, &v), nullptr);
  EXPECT_EQ(v, 7);
  // A SmallInteger is encoded in the handle itself and has no data to point to.
  EXPECT_EQ(qvOopDataPtr(h(oopFromInt(1))), nullptr);
  QVint size = 0;
  ASSERT_NE(qvIndexVarSize(h(allocVSObj(heap.byteArrayClass, 7)), &size), nullptr);
  EXPECT_EQ(size, 7);
  ASSERT_NE(qvInstVarSize(h(oopFromInt(3)), &size), nullptr);
  EXPECT_EQ(size, 0);

  // A new object stored into an old Array enters it in the remembered table once.
  oop oldArray = allocInOldSpace(heap.arrayClass, 8, hasPtrsBit, heap.nil, false);
  ASSERT_NE(oldArray, nonOop);
  EXPECT_FALSE(objInRt(oldArray));
  ASSERT_NE(qvBasicAtPut(h(oldArray), 1, h(newArray(1))), nullptr);
  EXPECT_TRUE(objInRt(oldArray));
  ASSERT_NE(qvBasicAtPut(h(oldArray), 2, h(newArray(1))), nullptr);
  EXPECT_TRUE(objInRt(oldArray));
}

// Every store of the C API refuses an immutable object, as at:put: does,
// after its class and index checks and before it writes; reads and a copy
// of nothing still succeed.
TEST_F(QvApi, StoresRefuseAnImmutableObject) {
  oop s = newString("abc"), a = newArray(2), bytes = allocVSObj(heap.byteArrayClass, 3);
  objSetSlotNoCheck(a, 0, oopFromInt(1));
  // The objects are filled before this point, so the checks after the loop can tell old contents
  // from new.
  for (oop o : {s, a, bytes}) objSetImmutable(o, true);
  const QVint ints[2] = {5, 6};
  const QVfloat floats[2] = {0.5f, 1.5f};
  QVint n = -1;
  // One entry for each kind of store: bytes, oops, integers and floats, singly and as copies. The
  // indexes and counts are valid, so immutability is the only reason left to fail.
  std::function<QVoop()> stores[] = {
      [&] { return qvByteAtPut(h(s), 1, 'x'); },
      [&] { return qvByteAtPut(h(bytes), 3, 7); },
      [&] { return qvBasicAtPut(h(a), 1, h(oopFromInt(9))); },
      [&] { return qvIntegerAtPut(h(a), 2, 7); },
      [&] { return qvFloatAtPut(h(a), 1, 2.5f); },
      [&] { return qvCopyCtoQVstring(h(s), "xyz", 3, 1, &n); },
      [&] { return qvCopyCtoQVbytes(h(bytes), reinterpret_cast<const QVbyte *>("xyz"), 2, 2, &n); },
      [&] { return qvCopyCtoQVintArray(h(a), ints, 2, 1, &n); },
      [&] { return qvCopyCtoQVfloatArray(h(a), floats, 2, 1, &n); },
  };
  for (auto &store : stores) {
    // Without this reset the code left by the previous store would satisfy the check even if this
    // one had set none.
    qvErrorCode = QVerrorNone;
    EXPECT_EQ(store(), nullptr);
    EXPECT_EQ(qvGetErrorCode(), QVerrorImmutable);
  }
  EXPECT_EQ(std::string(reinterpret_cast<char *>(objBytePtr(s)), 3), "abc");
  EXPECT_EQ(objBytePtr(bytes)[2], 0);
  EXPECT_EQ(objSlot(a, 0), oopFromInt(1));
  EXPECT_EQ(objSlot(a, 1), heap.nil);
  EXPECT_EQ(n, -1);
  // The index is checked first; reading and copying nothing are no stores.
  EXPECT_EQ(qvByteAtPut(h(s), 4, 'x'), nullptr);
  EXPECT_EQ(qvGetErrorCode(), QVerrorObjectTooSmall);
  QVbyte b = 0;
  EXPECT_NE(qvByteAt(h(s), 1, &b), nullptr);
  EXPECT_EQ(b, 'a');
  // A count of zero passes on the immutable string, since nothing would be written, and it does
  // report a length of 0.
  EXPECT_NE(qvCopyCtoQVstring(h(s), "xyz", 0, 1, &n), nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(upCodeOf(QVerrorImmutable), UP_ERROR_IMMUTABLE);
  // Made mutable again, the same stores write.
  objSetImmutable(s, false);
  EXPECT_EQ(qvByteAtPut(h(s), 1, 'x'), h(s));
  EXPECT_EQ(objBytePtr(s)[0], 'x');
}

// The fields the engine trusts take no store from C either: a class's
// format, a block's outer context; a class's other fields and an ordinary
// object's do.
TEST_F(QvApi, StoresRefuseTheFieldsTheEngineTrusts) {
  // The format word asks for four pointer fields, which match the four slots given to plain.
  oop cls = heap.makeClass("Four", heap.objectClass, fmtPointers | 4);
  oop block = heap.ptrObj(fixtureOld, heap.blockClosureClass, 3);
  oop plain = heap.ptrObj(fixtureOld, cls, 4);
  oop format = objSlot(cls, 2);
  qvErrorCode = QVerrorNone;
  // Fields are counted from 1 in the C API and slots from 0 in the heap accessors, so field 3 is
  // slot 2, the format saved above.
  EXPECT_EQ(qvInstVarAtPut(h(cls), 3, h(oopFromInt(16384))), nullptr);
  EXPECT_EQ(qvGetErrorCode(), QVerrorWrongClass);
  EXPECT_EQ(objSlot(cls, 2), format);
  EXPECT_EQ(qvInstVarAtPut(h(block), 2, h(heap.nil)), nullptr);
  EXPECT_EQ(qvGetErrorCode(), QVerrorWrongClass);
  EXPECT_EQ(qvInstVarAtPut(h(cls), 4, h(newString("Renamed"))), h(cls));
  // The same field number that is refused in a class is accepted in an ordinary object, so the
  // rule depends on the kind of object and not on the index alone.
  EXPECT_EQ(qvInstVarAtPut(h(plain), 3, h(oopFromInt(5))), h(plain));
  EXPECT_EQ(objSlot(plain, 2), oopFromInt(5));
}

// A context takes from C only what it takes from a program's store: its
// pc only back to 1, a context or nil as sender.
TEST_F(QvApi, StoresIntoAContextKeepItResumable) {
  oop ctx = heap.ptrObj(fixtureOld, heap.methodContextClass, 6);
  // The pc starts at 5, which lets the later store of 1 show as a real change.
  objSetSlotNoCheck(ctx, 1, oopFromInt(5));
  objSetSlotNoCheck(ctx, 4, oopFromInt(0));
  objStoreSlot(ctx, 5, newArray(4));
  struct Case { QVint field; oop value; bool taken; };
  // The cases share one context and run in order: both refused stores come first and must leave
  // the old value, then nil as sender and pc 1 are taken.
  for (const Case &c : {Case{2, oopFromInt(99), false}, Case{3, newString("junk"), false}, Case{3, heap.nil, true},
                        Case{2, oopFromInt(1), true}}) {
    oop before = objSlot(ctx, q32(c.field - 1));
    qvErrorCode = QVerrorNone;
    QVoop answer = qvInstVarAtPut(h(ctx), c.field, h(c.value));
    EXPECT_EQ(answer != nullptr, c.taken) << "field " << c.field;
    EXPECT_EQ(objSlot(ctx, q32(c.field - 1)), c.taken ? c.value : before) << "field " << c.field;
    if (!c.taken) {
      EXPECT_EQ(qvGetErrorCode(), QVerrorWrongClass);
    }
  }
}

// What one store leaves for the collectors: the target's remembered-table
// bits and entries, the entries added in all, and the incremental marks.
struct StoreRecord {
  // The plain names ask the object whether it is in a table, the "really" one asks the old table
  // itself, so a flag without an entry would show as a difference.
  bool inRt, inOldRt, reallyInOldRt, valueMarked;
  bool lastInRt;  // the target is the remembered table's newest entry
  q32 rtEntriesAdded, marks;
  bool operator==(const StoreRecord &) const = default;
};

// Lets a failed comparison print both records in readable form.
std::ostream &operator<<(std::ostream &out, const StoreRecord &r) {
  return out << "inRt " << r.inRt << "/" << r.lastInRt << " (+" << r.rtEntriesAdded << ") inOldRt " << r.inOldRt
             << "/" << r.reallyInOldRt << " value marked " << r.valueMarked << " marks " << r.marks;
}

// The C API stores with the engine's own store check: for every kind of
// target and value, marking or not, a store through qvBasicAtPut records
// exactly what objStoreSlot records for a twin target and value.
TEST_F(QvApi, TheStoreRecordsWhatTheEngineStoreRecords) {
  enum Value { newObj, oldObj, permObj, smallInt, character };
  struct Case { const char *what; FixtureRegion target; Value value; bool marking; };
  // The cases cross the region of the target with the kind of value, because the outcome of a
  // store depends on both. The marking cases repeat some of them with the incremental collector
  // active.
  const Case cases[] = {
      {"old target, new value", fixtureOld, newObj, false},
      {"old target, old value", fixtureOld, oldObj, false},
      {"old target, perm value", fixtureOld, permObj, false},
      {"new target, new value", fixtureNew, newObj, false},
      {"new target, old value", fixtureNew, oldObj, false},
      {"old target, SmallInteger", fixtureOld, smallInt, false},
      {"perm target, Character", fixturePerm, character, false},
      {"perm target, new value", fixturePerm, newObj, false},
      {"perm target, old value", fixturePerm, oldObj, false},
      {"perm target, perm value", fixturePerm, permObj, false},
      {"marking: old target, old value", fixtureOld, oldObj, true},
      {"marking: old target, new value", fixtureOld, newObj, true},
      {"marking: perm target, old value", fixturePerm, oldObj, true},
      {"marking: perm target, perm value", fixturePerm, permObj, true},
      {"marking: new target, old value", fixtureNew, oldObj, true},
      {"marking: old target, SmallInteger", fixtureOld, smallInt, true},
  };
  // Each call makes a new object, so the two stores compared never share a value that the first
  // has already marked or recorded.
  auto valueOf = [&](Value v) {
    switch (v) {
      case newObj: return heap.array(fixtureNew, 0);
      case oldObj: return heap.array(fixtureOld, 0);
      case permObj: return heap.array(fixturePerm, 0);
      case smallInt: return oopFromInt(-3);
      case character: return oopFromChar(0x41);
    }
    return nonOop;
  };
  auto storeOnce = [&](const Case &c, const std::function<void(oop, oop)> &store) {
    oop target = heap.array(c.target, 2), value = valueOf(c.value);
    // The state is changed only after target and value exist, so the allocation itself runs while
    // the collector rests. The target is marked because a marked object that receives an unmarked
    // one is what an incremental marker must not miss.
    if (c.marking) {
      currentIncGCState = incMarking;
      objSetMarked(target);
    }
    // Taken just before the store, so that the differences count its effects alone.
    q32 rtBefore = rt.firstFreeSlot, marksBefore = incMarkObjCalls;
    store(target, value);
    // Back to resting before anything is checked, so that the next case starts from the same
    // state.
    currentIncGCState = incResting;
    EXPECT_EQ(objSlot(target, 1), value) << c.what;
    return StoreRecord{objInRt(target), objInOldRt(target), objReallyInOldRt(target),
                       oopIsObj(value) && objIsMarked(value),
                       objReallyInRt(target) == int((rt.firstFreeSlot - rt.firstSlot) / 4),
                       (rt.firstFreeSlot - rtBefore) / 4, incMarkObjCalls - marksBefore};
  };
  for (const Case &c : cases) {
    StoreRecord engine = storeOnce(c, [](oop t, oop v) { objStoreSlot(t, 1, v); });
    // Index 2 here and slot 1 in the engine's store name the same slot.
    StoreRecord api = storeOnce(c, [](oop t, oop v) { ASSERT_EQ(qvBasicAtPut(h(t), 2, h(v)), h(t)); });
    EXPECT_EQ(api, engine) << c.what;
  }
}

TEST_F(QvApi, TypeTests) {
  // 2 is an implausible handle, yet it passes as an integer, so this test alone does not prove a
  // handle valid.
  EXPECT_EQ(qvIsInteger(reinterpret_cast<QVoop>(2)), QVTRUE) << "bit 1 alone decides";
  EXPECT_EQ(qvCouldBeOop(reinterpret_cast<QVoop>(2)), 0);
  // An empty Array has no element that could contradict, so the answer is true.
  EXPECT_EQ(qvIsArrayOfInteger(h(newArray(0))), QVTRUE);
  oop a = newArray(2);
  // Slot 1 is still nil, and one element that is not an integer is enough for false.
  objSetSlotNoCheck(a, 0, oopFromInt(1));
  EXPECT_EQ(qvIsArrayOfInteger(h(a)), QVFALSE);
  EXPECT_EQ(qvClassType(h(heap.arrayClass)), QVvariableSizeClassID);
  EXPECT_EQ(qvClassType(h(heap.nil)), QVnotAClassID);
  EXPECT_EQ(o(qvClass(h(oopFromChar(65)))), heap.characterClass);
  EXPECT_EQ(qvClass(reinterpret_cast<QVoop>(2)), nullptr);
  EXPECT_EQ(qvGetErrorCode(), QVerrorNonOop);
  EXPECT_EQ(qvIsKindOf(h(oopFromInt(4)), h(heap.smallIntegerClass)), QVTRUE);
  EXPECT_EQ(qvIsString(h(newString("s"))), QVTRUE);
  EXPECT_EQ(qvIsByteLike(h(a)), QVFALSE);
}

void someUserFunction() {}

TEST_F(QvApi, RegistrationTakesOnlyUserNumbersAndCounts) {
  voidFunc f = reinterpret_cast<voidFunc>(someUserFunction);
  // User numbers run from 10000 to 65535 and argument counts from 0 to 15. The refusals sit just
  // outside these limits, and the one success uses both upper ends.
  EXPECT_EQ(UPaddPrimitive(9999, f, 0), 0);
  EXPECT_EQ(UPaddPrimitive(65536, f, 0), 0);
  EXPECT_EQ(UPaddPrimitive(10000, f, 16), 0);
  EXPECT_EQ(UPaddPrimitive(10000, nullptr, 0), 0);
  EXPECT_EQ(UPaddPrimitive(65535, f, 15), 1);
  // A negative number must be refused too, rather than be taken by its magnitude.
  EXPECT_EQ(qvAddPrimitive(-10000, reinterpret_cast<QVvoidFuncPtr>(someUserFunction), 0), 0);
}

TEST(LinkRegistry, GrowsKeepingOrderAndTheFirstRegistrationWins) {
  // Static, so that the names and cells outlive the test, as the entries are never removed here.
  static int cells[12];
  static const char *names[12] = {"lr0", "lr1", "lr2", "lr3", "lr4", "lr5", "lr6", "lr7", "lr8", "lr9", "lr10", "lr11"};
  for (int i = 0; i < 12; ++i) UPRegisterSymbolAndHandle(names[i], &cells[i]);
  // Registered again with another cell and through the qv name: the loop still expects cells[3],
  // which also shows that both families share one registry.
  qvRegisterSymbolAndHandle("lr3", &cells[0]);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(UPHandleForSymbol(names[i]), &cells[i]) << names[i];
  EXPECT_EQ(UPHandleForSymbol("never registered"), nullptr);
}

TEST_F(QvApi, CallOutFailureObjects) {
  // An image error table whose entries are pointer objects carries parameters.
  for (int k = 0; k < 27; ++k) objStoreSlot(heap.errorTable, q32(k), newArray(1));
  // An error word is the raw form of a negative SmallInteger: entry 9 is coded as -10 and entry 0
  // as -1.
  auto word = [](int entry) { return int32_t(oopFromInt(-(entry + 1))); };
  const int32_t badArg[3] = {0, 0, 0};
  EXPECT_EQ(objClass(cloneCallCError(badArg)), heap.arrayClass);
  const int32_t osError[3] = {word(9), 0, 0};
  oop e9 = cloneCallCError(osError);
  EXPECT_NE(e9, objSlot(heap.errorTable, 9)) << "a copy";
  EXPECT_EQ(objSlot(e9, 0), oopFromInt(0)) << "an errno of 0 still shows";
  // For this entry both further words count, and they arrive as a pair in the copy's single slot.
  const int32_t fault[3] = {word(17), 11, 0x1234};
  oop e17 = cloneCallCError(fault);
  oop pair = objSlot(e17, 0);
  ASSERT_TRUE(oopIsObj(pair));
  EXPECT_EQ(objSlot(pair, 0), oopFromInt(11));
  EXPECT_EQ(objSlot(pair, 1), oopFromInt(0x1234));
  // The table was filled for 27 entries only, so 500 falls back to entry 0, whose slot then holds
  // the unknown word itself, here the SmallInteger -501.
  const int32_t beyond[3] = {word(500), 0, 0};
  oop e0 = cloneCallCError(beyond);
  EXPECT_EQ(objSlot(e0, 0), q32(word(500))) << "entry 0 carrying the word";
}

}  // namespace
