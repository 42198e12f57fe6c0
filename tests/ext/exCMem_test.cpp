// C memory from Smalltalk, the conversions of objects to C strings and
// addresses, the registrations of the C interface and dynamic loading.
#include "ext/exCallGuard.h"
#include "ext/cFixture.h"
#include "ext/exCMem.h"
#include "ext/exNamedVars.h"
#include "mman/mmAlloc.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmInteger.h"

#include <cmath>
#include <cstdlib>
#include <dlfcn.h>
#include <set>
#include <thread>
#include <vector>

namespace {

using CMem = CFixture;

// coerceToCString answers the address of C text, or 0 when the object cannot be one. It points
// into the object itself when a zero byte already ends the text there, and to a copy otherwise.
TEST_F(CMem, StringsBecomeTerminatedCStrings) {
  oop three = str("abc");
  // The byte after "abc" inside the object is zero, so no copy is needed. "abcd" below gets an
  // address of its own.
  EXPECT_EQ(coerceToCString(three), reinterpret_cast<uintptr_t>(objBytePtr(three)));
  EXPECT_EQ(objBytePtr(three)[3], 0);
  oop four = str("abcd");
  ulonglong copy = coerceToCString(four);
  ASSERT_NE(copy, 0u);
  EXPECT_NE(copy, reinterpret_cast<uintptr_t>(objBytePtr(four)));
  EXPECT_STREQ(reinterpret_cast<const char *>(copy), "abcd");
  EXPECT_STREQ(reinterpret_cast<const char *>(coerceToCString(str(""))), "");
  // This string brings its own zero as its fourth byte, so it is passed as it is although it is as
  // long as "abcd", which had to be copied.
  oop ended = str(std::string("abc\0", 4));
  EXPECT_EQ(coerceToCString(ended), reinterpret_cast<uintptr_t>(objBytePtr(ended)));
  // A TwoByteString is narrowed into a copy, refused beyond 255.
  oop wide = bytes(4, heap.twoByteStringClass);
  q16 units[] = {'h', 'i'};
  memcpy(objBytePtr(wide), units, 4);
  EXPECT_STREQ(reinterpret_cast<const char *>(coerceToCString(wide)), "hi");
  units[1] = 0x263A;
  memcpy(objBytePtr(wide), units, 4);
  EXPECT_EQ(coerceToCString(wide), 0u);
  EXPECT_EQ(coerceToCString(I(3)), 0u);
  EXPECT_EQ(coerceToCString(array({})), 0u);
}

// An address can be given as nil, as an integer, as a byte object (the address of its bytes) or as
// a CPointer, or an instance of a subclass, with an integer in slot 0. A string in a CPointer's
// slot 0 is refused.
TEST_F(CMem, PointerValues) {
  oop byteArray = bytes(8);
  oop big = cUnsignedToOop(0x123456789aull);
  struct Case {
    oop object;
    bool has;
    ulonglong value;
  } cases[] = {
      {nil(), true, 0},
      {I(4096), true, 4096},
      {byteArray, true, reinterpret_cast<uintptr_t>(objBytePtr(byteArray))},
      {cUnsignedToOop(1ull << 31), true, 1ull << 31},
      {big, true, 0x123456789aull},
      {withSlot0(cPointerClass, I(4096)), true, 4096},
      {withSlot0(cPointerSubclass, big), true, 0x123456789aull},
      {withSlot0(cPointerClass, str("x")), false, 0},
      {withSlot0(cDatumClass, bytes(4)), false, 0},
      {array({}), false, 0},
      {T(), false, 0},
  };
  for (const Case &c : cases) {
    // The 77 shows whether the value was stored: nil must write a 0, not just answer true and
    // leave the variable as it was.
    ulonglong value = 77;
    EXPECT_EQ(cPointerValue(c.object, &value), c.has) << std::hex << c.value;
    if (c.has) { EXPECT_EQ(value, c.value); }
  }
  // A datum counts as an address only when slot 0 holds bytes of the CData class. The same shape
  // over a plain ByteArray is refused in the table above.
  oop datum = withSlot0(cDatumClass, bytes(4, cDataClass));
  ulonglong value;
  ASSERT_TRUE(cPointerValue(datum, &value));
  EXPECT_EQ(value, reinterpret_cast<uintptr_t>(objBytePtr(objSlot(datum, 0))));
}

TEST_F(CMem, KindWidths) {
  EXPECT_EQ(pdNumBitsForKind(doubleKind), 64);
  EXPECT_EQ(pdNumBitsForKind(longDoubleKind), 0);
  EXPECT_EQ(pdNumBitsForKind(stringKind), 32);
  EXPECT_EQ(pdNumBitsForKind(oopRefKind), 0);
  EXPECT_EQ(pdNumBitsForKind(pointer64Kind), 0);
  EXPECT_EQ(pdNumBitsForKind(syscallResultKind), 32);
  EXPECT_EQ(pdNumBitsForKind(35), 0);
  EXPECT_EQ(pdNumBitsForKind(compositeInRegistersKind), 0);
  // The table counts bytes and the function bits, so the two must agree for every kind, with 0 in
  // both for a kind that has no width.
  for (int k = 0; k < ARGUMENT_KIND_COUNT; ++k) EXPECT_EQ(KindSizeTable[k] * 8, pdNumBitsForKind(k)) << k;
  EXPECT_EQ(callPrim(396, nil(), {I(pointer32Kind)}).answer, I(32));
  // A kind of width 0, such as longDoubleKind, makes the primitive fail instead of answering 0.
  // The character with code 4 is refused too: only an integer names a kind, even where the code
  // would match one.
  for (oop bad : {I(longDoubleKind), I(compositeKind), I(35), I(-1), oopFromChar(4), nil()})
    EXPECT_TRUE(failedWith(callPrim(396, nil(), {bad}), primErrGeneral));
}

// 393 and 397 allocate and 392 frees. Memory from 393 must be zeroed, which the loop checks byte
// by byte; of 397 the test asks only that it succeeds and that its block can be freed.
TEST_F(CMem, HeapAllocation) {
  PrimOutcome got = callPrim(393, nil(), {I(64), I(pointer32Kind)});
  ASSERT_FALSE(got.failed);
  auto *p = static_cast<q8 *>(ptrOf(got.answer));
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0);
  // Freeing answers the receiver, so called on true it answers true.
  EXPECT_EQ(callPrim(392, T(), {got.answer, I(pointer32Kind)}).answer, T());
  got = callPrim(397, nil(), {I(16), I(pointer32Kind)});
  ASSERT_FALSE(got.failed);
  EXPECT_FALSE(callPrim(392, nil(), {got.answer, I(0)}).failed);
  // Freeing address 0 succeeds and does nothing, as free does in C.
  EXPECT_FALSE(callPrim(392, nil(), {I(0), I(0)}).failed);
  for (int prim : {392, 393, 397}) {
    EXPECT_TRUE(failedWith(callPrim(prim, nil(), {str("16"), I(0)}), primErrBadArgument)) << prim;
    EXPECT_TRUE(failedWith(callPrim(prim, nil(), {I(16), array({})}), primErrBadArgument)) << prim;
  }
}

TEST_F(CMem, ByteCopies) {
  char c[8] = "abcdefg";
  oop data = bytes(6);
  oop a = addr(c);
  // 398 copies from C into an object. The offset counts from 0 and the byte index from 1: three
  // bytes from c + 2, "cde", land in bytes 2 to 4 of the object.
  EXPECT_FALSE(callPrim(398, nil(), {a, I(13), I(2), data, I(3), I(2)}).failed);
  EXPECT_EQ(text(data), std::string("\0cde\0\0", 6));
  memcpy(objBytePtr(data), "XYZ", 3);
  // 399 copies the other way with the same argument order: two bytes from byte 2 of "XYZ", which
  // are "YZ", replace the first two at c.
  EXPECT_FALSE(callPrim(399, nil(), {a, I(13), I(0), data, I(2), I(2)}).failed);
  EXPECT_STREQ(c, "YZcdefg");
  // Size 0 touches nothing whatever the address; index = size + 1 only then.
  EXPECT_FALSE(callPrim(398, nil(), {I(0), I(13), I(0), data, I(0), I(7)}).failed);
  struct {
    oop offset, size, index;
  } refused[] = {{I(0), I(1), I(7)}, {I(0), I(-1), I(1)}, {I(0), I(1), I(0)}, {nil(), I(1), I(1)},
                 {I(0), I(7), I(1)}};
  // With an object of 6 bytes these fail in turn for an index past the end, a negative size, index
  // 0, an offset that is no integer, and 7 bytes where 6 fit.
  for (auto &r : refused)
    EXPECT_TRUE(failedWith(callPrim(398, nil(), {a, I(13), r.offset, data, r.size, r.index}), primErrGeneral));
  EXPECT_TRUE(failedWith(callPrim(398, nil(), {a, I(13), I(0), array({}), I(1), I(1)}), primErrGeneral));
  EXPECT_TRUE(failedWith(callPrim(399, nil(), {I(0), I(13), I(0), data, I(1), I(1)}), primErrGeneral));
  // Copying into an immutable object is refused and leaves it alone.
  objSetImmutable(data, true);
  EXPECT_TRUE(failedWith(callPrim(398, nil(), {a, I(13), I(0), data, I(1), I(1)}), primErrImmutable));
  // After the copy above c begins with 'Y', so an 'X' still in the first byte proves that nothing
  // was copied.
  EXPECT_EQ(objBytePtr(data)[0], 'X');
}

// A size, count, offset or index out of its range fails with a text that
// names it, on every primitive that takes one; one that is no integer at
// all fails as it always did.
TEST_F(CMem, SizesOffsetsAndIndicesOutOfRangeAreNamed) {
  alignas(8) q8 cell[16] = {};
  oop a = addr(cell), data = bytes(6);
  oop beyond64 = bytes(9, sysOop(largePositiveIntegerClassX));  // 2^64
  objBytePtr(beyond64)[8] = 1;
  // The bounds are those of the computed address, not only of the number given. Index 2^62 of
  // 8-byte elements would lie 2^65 bytes on, index -2^40 of ints from address 4096 falls below 0,
  // and offset -32 from address 16 gives -16.
  struct Case {
    q32 prim;
    std::vector<oop> args;
    int entry;
    const char *says;
  } cases[] = {
      {393, {I(-1), I(13)}, primErrBadArgument, "no C memory of -1 bytes: a size is from 0 to 4294967295 bytes"},
      {397, {I(-4096), I(13)}, primErrBadArgument, "no C memory of -4096 bytes"},
      {393, {cUnsignedToOop(1ull << 32), I(13)}, primErrBadArgument, "no C memory of 4294967296 bytes"},
      {397, {beyond64, I(13)}, primErrBadArgument, "no C memory of 18446744073709551616 bytes"},
      {393, {cSignedToOop(-(1ll << 40)), I(13)}, primErrBadArgument, "no C memory of -1099511627776 bytes"},
      {398, {a, I(13), I(0), data, I(-1), I(1)}, primErrGeneral, "a byte count of -1: a count is from 0"},
      {398, {a, I(13), I(0), data, I(1), I(0)}, primErrGeneral, "a byte index of 0: the first byte is 1"},
      {399, {a, I(13), I(0), data, I(7), I(1)}, primErrGeneral, "7 bytes from byte 1 of an object of 6 bytes"},
      {399, {a, I(13), I(0), data, cUnsignedToOop(1ull << 40), I(1)}, primErrGeneral, "1099511627776 bytes from"},
      {398, {I(16), I(13), I(-32), data, I(1), I(1)}, primErrGeneral,
       "an offset of -32 from address 16 leaves the address space"},
      {398, {a, I(13), beyond64, data, I(1), I(1)}, primErrGeneral, "an offset, byte count or index beyond 64 bits"},
      {490, {a, cSignedToOop(1ll << 62), I(13), I(longLongKind), nil(), nil()}, primErrBadArgument,
       "the index 4611686018427387904 of an array of kind 24"},
      {491, {I(4096), cSignedToOop(-(1ll << 40)), I(13), I(intKind), I(1)}, primErrBadArgument,
       "the index -1099511627776 of an array of kind 4 at address 4096 leaves the address space"},
      {491, {a, beyond64, I(13), I(charKind), I(1)}, primErrBadArgument, "the index 18446744073709551616"},
  };
  for (const Case &c : cases) {
    PrimOutcome out;
    // callPrim takes an initializer list, which cannot be built from a vector at run time, so each
    // argument count in the table needs its own call. A case with another count than 2, 5 or 6
    // needs a new branch here, since the last one reads six arguments.
    if (c.args.size() == 2) out = callPrim(c.prim, nil(), {c.args[0], c.args[1]});
    else if (c.args.size() == 5) out = callPrim(c.prim, nil(), {c.args[0], c.args[1], c.args[2], c.args[3], c.args[4]});
    else out = callPrim(c.prim, nil(), {c.args[0], c.args[1], c.args[2], c.args[3], c.args[4], c.args[5]});
    ASSERT_TRUE(failedWith(out, c.entry)) << c.says;
    // The failure's parameter sits in slot 0 of the error object and must be a byte object before
    // its text can be read. The assertion before this line guarantees that an error object is
    // there.
    oop why = objSlot(out.error, 0);
    ASSERT_TRUE(oopIsObj(why) && !objHasPtrs(why)) << c.says;
    // Finding the words at position 0 makes this a test of the beginning, so a case may leave out
    // the rest of a long message.
    EXPECT_EQ(text(why).find(c.says), 0u) << text(why);
  }
  // The refused calls were given this cell as their address in many cases, and none of them may
  // have written to it.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(cell), 16), std::string(16, '\0'));
  // No integer at all: the failure it always had.
  EXPECT_TRUE(failedWith(callPrim(393, nil(), {nil(), I(13)}), primErrBadArgument));
  EXPECT_TRUE(failedWith(callPrim(398, nil(), {a, I(13), str("0"), data, I(1), I(1)}), primErrGeneral));
  EXPECT_TRUE(failedWith(callPrim(490, nil(), {a, nil(), I(13), I(intKind), nil(), nil()}), primErrBadArgument));
  // Sizes 0 to 2^32 - 1 are sizes; an index within the address space is one.
  PrimOutcome none = callPrim(393, nil(), {I(0), I(13)});
  ASSERT_FALSE(none.failed);
  EXPECT_FALSE(callPrim(392, nil(), {none.answer, I(13)}).failed);
  int32_t ints[] = {5, 6, 7};
  // The address is that of the third int, so index -2 reaches back to the first, which is 5. A
  // negative index is valid as long as the address stays in range.
  EXPECT_EQ(callPrim(490, nil(), {addr(&ints[2]), I(-2), I(13), I(intKind), nil(), nil()}).answer, I(5));
}

// A write at no address, or through a null pointer (a freed CPointer's),
// fails saying so, where the kernel told the value as the one refused.
TEST_F(CMem, AWriteAtNoAddressOrANullOneSaysSo) {
  // The calls run while the table is filled, and the loop only looks at their outcomes. Address 0
  // gives the same text from 483 and from 491, while a value that is no address is named, as nil
  // or by its class.
  struct Case {
    PrimOutcome out;
    const char *says;
  } cases[] = {
      {callPrim(483, nil(), {I(0), I(13), I(intKind), I(3)}), "the C pointer is null (address 0)"},
      {callPrim(483, nil(), {nil(), I(13), I(intKind), I(3)}), "nil is no C address"},
      {callPrim(483, nil(), {str("16"), I(13), I(intKind), I(3)}), "a ByteString is no C address"},
      {callPrim(491, nil(), {I(0), I(1), I(13), I(intKind), I(3)}), "the C pointer is null (address 0)"},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(failedWith(c.out, primErrBadArgument)) << c.says;
    oop why = objSlot(c.out.error, 0);
    ASSERT_TRUE(oopIsObj(why) && !objHasPtrs(why)) << c.says;
    EXPECT_EQ(text(why).find(c.says), 0u) << text(why);
  }
}

TEST_F(CMem, CStringsFromMemory) {
  // Any long-lived C string would do here; this one is the value of PATH, so the test needs that
  // variable to be set.
  const char *home = getenv("PATH");
  ASSERT_NE(home, nullptr);
  PrimOutcome got = callPrim(335, nil(), {addr(home), I(pointer32Kind)});
  ASSERT_FALSE(got.failed);
  EXPECT_EQ(text(got.answer), home);
  EXPECT_EQ(objClass(got.answer), heap.byteStringClass);
  q16 units[] = {'o', 'k', 0, 'x'};
  got = callPrim(382, nil(), {addr(units), I(pointer32Kind)});
  // 382 reads 16-bit units up to the first zero unit: 'o' and 'k' make four bytes, and the 'x'
  // behind the zero is not reached.
  EXPECT_EQ(text(got.answer), std::string("o\0k\0", 4));
  for (oop bad : {I(0), str("x")}) EXPECT_TRUE(failedWith(callPrim(335, nil(), {bad, I(13)}), primErrBadArgument));
  EXPECT_TRUE(failedWith(callPrim(335, nil(), {addr(home), I(16)}), primErrBadArgument));
  // 384 works on the receiver's own bytes and stops at the first zero. Without one, as in the next
  // line, it takes the whole object and must not read on past it.
  EXPECT_EQ(text(callPrim(384, str(std::string("ab\0c", 4)), {}).answer), "ab");
  EXPECT_EQ(text(callPrim(384, str("abc"), {}).answer), "abc");
  EXPECT_EQ(text(callPrim(385, bytes(0), {}).answer), "");
  oop five = bytes(5);
  memcpy(objBytePtr(five), "abcde", 5);
  // Of five bytes 385 answers the first four, and for an empty object it answers an empty string.
  EXPECT_EQ(text(callPrim(385, five, {}).answer), "abcd");
  EXPECT_TRUE(callPrim(384, I(3), {}).failed);
}

// Every readable kind written with 483 and read back with 482, compared
// with the same value stored and loaded by C.
TEST_F(CMem, ValuesAtAddresses) {
  alignas(8) q8 cell[16] = {};
  oop a = addr(cell);
  // 483 stores a value of the given kind at the address and 482 loads one. The last two arguments
  // of 482 matter for pointers only: the class of the datum to make and the type to put in its
  // slot 1, here the marker 7.
  auto put = [&](int kind, oop datum) { return callPrim(483, nil(), {a, I(13), I(kind), datum}); };
  auto get = [&](int kind) { return callPrim(482, nil(), {a, I(13), I(kind), cPointerClass, I(7)}); };
  struct Case {
    int kind;
    oop datum, expected;
  } cases[] = {
      {charKind, I(-2), I(-2)},           {unsignedCharKind, I(-2), I(254)},
      {shortKind, I(-3), I(-3)},          {unsignedShortKind, I(65535), I(65535)},
      {intKind, cSignedToOop(-(1ll << 31)), cSignedToOop(-(1ll << 31))},
      {unsignedIntKind, I(-1), cUnsignedToOop(0xFFFFFFFF)},
      {longLongKind, I(-5), I(-5)},       {unsignedLongLongKind, cUnsignedToOop(~0ull), cUnsignedToOop(~0ull)},
      {booleanCharKind, T(), T()},        {booleanLongLongKind, F(), F()},
      {unsignedCharKind, oopFromChar('A'), I('A')},
  };
  for (const Case &c : cases) {
    // The 0x55 pattern catches a width mismatch: were a char written as one byte but read as two,
    // the second would show up in the answer. It also keeps a value left by the case before from
    // passing for a new one.
    memset(cell, 0x55, sizeof cell);
    ASSERT_FALSE(put(c.kind, c.datum).failed) << c.kind;
    PrimOutcome back = get(c.kind);
    ASSERT_FALSE(back.failed) << c.kind;
    // SmallIntegers, true and false can be compared as oops. Two equal LargeIntegers are separate
    // objects, so their bytes are compared instead.
    if (oopIsImm(c.expected) || c.expected == T() || c.expected == F()) EXPECT_EQ(back.answer, c.expected) << c.kind;
    else EXPECT_EQ(text(back.answer), text(c.expected)) << c.kind;
  }
  memset(cell, 0, sizeof cell);
  // As in C, any nonzero value is true, not only 1.
  cell[0] = 2;
  EXPECT_EQ(get(booleanCharKind).answer, T());
  memset(cell, 0, sizeof cell);
  cell[0] = 1;  // only the low word nonzero
  EXPECT_EQ(get(booleanLongLongKind).answer, T());
  // An integer given for a floating-point kind is converted: 3 is stored as the eight bytes of
  // 3.0.
  ASSERT_FALSE(put(doubleKind, I(3)).failed);
  double d;
  memcpy(&d, cell, 8);
  EXPECT_EQ(d, 3.0);
  PrimOutcome read = get(doubleKind);
  EXPECT_TRUE(objIsImmutable(read.answer));
  EXPECT_EQ(floatingValue(read.answer), 3.0);
  // One third has no exact float, so the stored value must be the rounded one, and reading it back
  // must widen that rounded value rather than give the double again.
  oop third = newCDouble(1.0 / 3);
  ASSERT_FALSE(put(floatKind, third).failed);
  float f;
  memcpy(&f, cell, 4);
  EXPECT_EQ(f, float(1.0 / 3));
  EXPECT_EQ(floatingValue(get(floatKind).answer), double(float(1.0 / 3)));
  // A pointer read makes a datum of the container class.
  q32 low = 0x1000;
  memcpy(cell, &low, 4);
  PrimOutcome p = get(pointer32Kind);
  ASSERT_FALSE(p.failed);
  EXPECT_EQ(objClass(p.answer), cPointerClass);
  EXPECT_EQ(objSlot(p.answer, 0), I(0x1000));
  EXPECT_EQ(objSlot(p.answer, 1), I(7));
  // Writing a pointer stores the address found in slot 0 of the CPointer, not the address of the
  // object.
  ASSERT_FALSE(put(pointer32Kind, withSlot0(cPointerClass, I(0x2000))).failed);
  memcpy(&low, cell, 4);
  EXPECT_EQ(low, 0x2000u);
  // A container class that cannot hold a datum, unreadable kinds, refused data.
  oop oneSlot = heap.makeClass("One", heap.objectClass, fmtPointers | 1);
  oop indexable = heap.makeClass("Many", heap.objectClass, fmtPointers | fmtIndexable | 2);
  for (oop cls : {oneSlot, indexable, heap.byteArrayClass, I(3)})
    EXPECT_TRUE(failedWith(callPrim(482, nil(), {a, I(13), I(13), cls, nil()}), primErrBadArgument));
  for (int kind : {int(stringKind), int(longDoubleKind), int(compositeKind), 31, 99})
    EXPECT_TRUE(failedWith(get(kind), primErrBadArgument)) << kind;
  // The pattern is renewed so that the check after the loop can show that refused values left the
  // first byte alone. Among them is 2^32, which is one more than 32 bits hold.
  memset(cell, 0x55, sizeof cell);
  struct {
    int kind;
    oop datum;
  } refused[] = {{booleanCharKind, I(1)}, {intKind, str("x")}, {doubleKind, nil()}, {stringKind, I(1)},
                 {pointer32Kind, cUnsignedToOop(1ull << 32)}, {intKind, cUnsignedToOop(1ull << 32)}};
  for (auto &r : refused) EXPECT_TRUE(failedWith(put(r.kind, r.datum), primErrBadArgument)) << r.kind;
  EXPECT_EQ(cell[0], 0x55);
  EXPECT_TRUE(failedWith(callPrim(482, nil(), {I(0), I(13), I(4), nil(), nil()}), primErrBadArgument));
  EXPECT_TRUE(failedWith(callPrim(482, nil(), {a, nil(), I(4), nil(), nil()}), primErrBadArgument));
}

// Reads and writes agree on the kinds C memory holds: the numbers and truth
// values of a width of their own and the 4-byte pointer; every other kind,
// and every number outside the kinds, fails both ways.
TEST_F(CMem, KindsHeldInMemory) {
  alignas(8) q8 cell[16] = {};
  oop a = addr(cell);
  std::set<int> held = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, pointer32Kind, 24, 25, 26, 27, 28, 29, 30};
  // The loop goes one step beyond the kinds at both ends, so -1 and ARGUMENT_KIND_COUNT itself
  // must fail like the kinds that memory does not hold.
  for (int kind = -1; kind <= ARGUMENT_KIND_COUNT; ++kind) {
    // Each kind gets a value it would accept, so that a failure speaks of the kind and not of the
    // value. A boolean kind refuses 1, for instance, and needs false.
    oop datum = kindFamily(kind) == KindFamily::boolean ? F()
                : kind == pointer32Kind                 ? withSlot0(cPointerClass, I(0x2000))
                                                        : I(1);
    PrimOutcome put = callPrim(483, nil(), {a, I(13), I(kind), datum});
    PrimOutcome get = callPrim(482, nil(), {a, I(13), I(kind), cPointerClass, I(7)});
    bool expected = held.count(kind) != 0;
    EXPECT_EQ(!put.failed, expected) << kind;
    EXPECT_EQ(!get.failed, expected) << kind;
    if (!expected) {
      EXPECT_TRUE(failedWith(put, primErrBadArgument) && failedWith(get, primErrBadArgument)) << kind;
    }
  }
}

TEST_F(CMem, ValuesAtIndices) {
  int16_t shorts[] = {1, 2, -3, 4};
  // The base is the second element, and indices count from 0 in elements, not bytes: -1 gives the
  // 1 before it, 1 gives -3, and 2 is the last element.
  oop a = addr(&shorts[1]);
  EXPECT_EQ(callPrim(490, nil(), {a, I(-1), I(13), I(shortKind), nil(), nil()}).answer, I(1));
  EXPECT_EQ(callPrim(490, nil(), {a, I(1), I(13), I(shortKind), nil(), nil()}).answer, I(-3));
  EXPECT_FALSE(callPrim(491, nil(), {a, I(2), I(13), I(shortKind), I(-9)}).failed);
  EXPECT_EQ(shorts[3], -9);
  for (oop kind : {I(compositeKind), I(35), nil()})
    EXPECT_TRUE(failedWith(callPrim(490, nil(), {a, I(0), I(13), kind, nil(), nil()}), primErrBadArgument));
  EXPECT_TRUE(failedWith(callPrim(491, nil(), {I(0), I(0), I(13), I(2), I(1)}), primErrBadArgument));
}

// CPointer address: makes a CPointer of an integer, in eden at once on the
// glue's fast path; anything else, and a subclass's instances, are left to
// the kernel's code after the primitive.
TEST_F(CMem, PointerDatumsOfIntegers) {
  // The fast function is looked up from the full primitive's function. It must exist, since the
  // test calls it directly beside the full one.
  FastPrimFn1 fast = fastPrimitiveOf(primEntryFunction(getPrimEntry(1080)));
  ASSERT_NE(fast, nullptr);
  for (oop address : {I(4096), I(-1), cUnsignedToOop(0x123456789aull), cUnsignedToOop(~0ull)}) {
    // Both roads must build the same datum: class CPointer itself, the very integer object that
    // was given in slot 0, large ones included, and nil as the type.
    for (oop made : {callPrim(1080, cPointerClass, {address}).answer, fast(cPointerClass, address)}) {
      ASSERT_TRUE(oopIsObj(made));
      EXPECT_EQ(objClass(made), cPointerClass);
      EXPECT_EQ(objSlot(made, 0), address);
      EXPECT_EQ(objSlot(made, 1), nil());
    }
  }
  struct {
    oop receiver, address;
  } refused[] = {{cPointerSubclass, I(1)}, {cCompositePointerClass, I(1)}, {cCallbackClass, I(1)},
                 {nil(), I(1)},          {I(3), I(1)},                    {cPointerClass, nil()},
                 {cPointerClass, oopFromChar('a')}, {cPointerClass, str("abc")},
                 {cPointerClass, withSlot0(cPointerClass, I(1))}};
  for (auto &r : refused) {
    // The two roads refuse differently: the full primitive fails with an entry, while the fast one
    // answers nonOop.
    EXPECT_TRUE(failedWith(callPrim(1080, r.receiver, {r.address}), primErrBadArgument));
    EXPECT_EQ(fast(r.receiver, r.address), nonOop);
  }
}

// CPointer at:kind: reads as primitive 482 at the receiver's address plus
// an offset; a receiver that is no CPointer with a nonzero address, an
// offset that is no SmallInteger from 0 and a kind 482 refuses all fail.
TEST_F(CMem, ValuesAtAPointersAddress) {
  alignas(8) q8 cell[16] = {};
  int32_t minus7 = -7;
  int16_t big = 30000;
  q32 low = 0x1000;
  memcpy(cell, &minus7, 4);
  memcpy(cell + 4, &big, 2);
  memcpy(cell + 8, &low, 4);
  cell[15] = 2;
  // The cell now holds -7 at byte 0, 30000 at byte 4, 0x1000 at byte 8 and a 2 at byte 15. Read as
  // an unsigned char, the first byte of -7 is 0xF9, and the zero byte at 14 reads as false.
  oop pointer = withSlot0(cPointerClass, addr(cell));
  auto read = [&](oop receiver, oop offset, oop kind) { return callPrim(1081, receiver, {offset, kind}); };
  struct {
    int offset, kind;
    oop expected;
  } reads[] = {{0, intKind, I(-7)},   {0, unsignedCharKind, I(0xF9)}, {4, shortKind, I(30000)},
               {15, booleanCharKind, T()}, {14, booleanCharKind, F()}, {8, unsignedIntKind, I(0x1000)}};
  for (auto &r : reads) {
    PrimOutcome back = read(pointer, I(r.offset), I(r.kind));
    ASSERT_FALSE(back.failed) << r.offset << " " << r.kind;
    EXPECT_EQ(back.answer, r.expected) << r.offset << " " << r.kind;
    // The same bytes read through 482 must give the identical answer. Comparing oops is enough
    // because the expected answers are immediates, true or false.
    EXPECT_EQ(back.answer, callPrim(482, nil(), {addr(cell + r.offset), I(13), I(r.kind), nil(), nil()}).answer);
  }
  // Unlike 1080, which makes instances of CPointer only, this primitive takes a receiver from a
  // subclass too.
  EXPECT_EQ(read(withSlot0(cCompositePointerClass, addr(cell)), I(0), I(intKind)).answer, I(-7));
  // There is no argument for a container class or a type here, so a pointer is always answered as
  // a plain CPointer with nil in slot 1.
  PrimOutcome datum = read(pointer, I(8), I(pointer32Kind));
  ASSERT_FALSE(datum.failed);
  EXPECT_EQ(objClass(datum.answer), cPointerClass);
  EXPECT_EQ(objSlot(datum.answer, 0), I(0x1000));
  EXPECT_EQ(objSlot(datum.answer, 1), nil());
  // The first eight bytes are the -7, the 30000 and two zero bytes. Read as a double they are a
  // tiny number and no NaN, which would not equal itself.
  EXPECT_EQ(floatingValue(read(pointer, I(0), I(doubleKind)).answer), floatingValue(
      callPrim(482, nil(), {addr(cell), I(13), I(doubleKind), nil(), nil()}).answer));
  // The address close to 2^64 is there for the sum: 0xFFFFFFFFFFFFFFFE plus 4 would wrap around to
  // address 2. The offset 2^32 is refused because it is no SmallInteger.
  struct {
    oop receiver, offset, kind;
  } refused[] = {
      {withSlot0(cCallbackClass, addr(cell)), I(0), I(intKind)},    // not a CPointer
      {withSlot0(cCompositeClass, addr(cell)), I(0), I(intKind)},
      {bytes(8), I(0), I(intKind)},
      {I(5), I(0), I(intKind)},
      {withSlot0(cPointerClass, I(0)), I(0), I(intKind)},            // freed: address 0
      {withSlot0(cPointerClass, nil()), I(0), I(intKind)},
      {withSlot0(cPointerClass, str("abcd")), I(0), I(intKind)},
      {withSlot0(cPointerClass, cUnsignedToOop(~0ull - 1)), I(4), I(intKind)},  // past 64 bits
      {pointer, nil(), I(intKind)},
      {pointer, I(-1), I(intKind)},
      {pointer, cUnsignedToOop(1ull << 32), I(intKind)},
      {pointer, I(0), nil()},
      {pointer, I(0), I(stringKind)},
      {pointer, I(0), I(compositeKind)},
      {pointer, I(0), I(99)},
      {pointer, I(0), I(-1)},
  };
  for (auto &r : refused) EXPECT_TRUE(failedWith(read(r.receiver, r.offset, r.kind), primErrBadArgument));
}

// CPointer valueOfKind: reads as at:kind: at offset 0; its fast path
// answers the SmallIntegers and truth values and leaves every other answer
// (a LargeInteger, a Double, a datum, a fault) and every refusal to the
// full road.
TEST_F(CMem, ValuesAtAPointersAddressOnTheFastPath) {
  FastPrimFn1 fast = fastPrimitiveOf(primEntryFunction(getPrimEntry(1082)));
  ASSERT_NE(fast, nullptr);
  alignas(8) q8 cell[8] = {};
  oop pointer = withSlot0(cPointerClass, addr(cell));
  // The int rows sit on both edges of the SmallInteger range: 0x1FFFFFFF and 0xE0000000 (-2^29)
  // still go fast, while their neighbours 0x20000000 and 0xDFFFFFFF need a LargeInteger. The bits
  // 0x100 have a zero low byte, so they are false as a one-byte boolean and true as a two-byte
  // one.
  struct {
    ulonglong bits;
    int kind;
    oop expected;
    bool onFastPath;
  } reads[] = {
      {0xFFFFFFF9, intKind, I(-7), true},
      {0xFFFFFFF9, unsignedIntKind, cUnsignedToOop(0xFFFFFFF9), false},
      {0x1FFFFFFF, intKind, I(maxSmallInt), true},
      {0x20000000, intKind, cSignedToOop(0x20000000), false},
      {0xE0000000, intKind, I(minSmallInt), true},
      {0xDFFFFFFF, intKind, cSignedToOop(-0x20000001ll), false},
      {0x8000000000000000ull, longLongKind, cSignedToOop(longlong(0x8000000000000000ull)), false},
      {0xFF80, shortKind, I(-128), true},
      {0x100, booleanCharKind, F(), true},
      {0x100, booleanShortKind, T(), true},
      {0x1000, pointer32Kind, 0, false},
      {0, doubleKind, 0, false},
  };
  for (auto &r : reads) {
    memcpy(cell, &r.bits, 8);
    PrimOutcome full = callPrim(1082, pointer, {I(r.kind)});
    ASSERT_FALSE(full.failed) << r.kind;
    oop quick = fast(pointer, I(r.kind));
    // The fast path must decline as reliably as it answers: a value here for a row marked false is
    // as much an error as nonOop for one marked true.
    EXPECT_EQ(quick != nonOop, r.onFastPath) << r.kind;
    if (r.onFastPath) {
      EXPECT_EQ(quick, full.answer) << r.kind;
    }
    // An expected 0 marks the pointer and double rows, where only the success of the full
    // primitive and the choice of road are checked.
    if (r.expected == 0) continue;
    if (oopIsImm(r.expected) || r.expected == T() || r.expected == F()) {
      EXPECT_EQ(full.answer, r.expected) << r.kind;
    } else {
      EXPECT_EQ(text(full.answer), text(r.expected)) << r.kind;
    }
  }
  struct {
    oop receiver, kind;
  } refused[] = {{withSlot0(cCallbackClass, addr(cell)), I(intKind)},
                 {withSlot0(cPointerClass, I(0)), I(intKind)},
                 {withSlot0(cPointerClass, nil()), I(intKind)},
                 {I(5), I(intKind)},
                 {pointer, nil()},
                 {pointer, I(stringKind)},
                 {pointer, I(99)}};
  for (auto &r : refused) {
    // A refusal on the fast path looks like any answer it leaves to the full primitive, so only
    // the full one reports the error entry.
    EXPECT_TRUE(failedWith(callPrim(1082, r.receiver, {r.kind}), primErrBadArgument));
    EXPECT_EQ(fast(r.receiver, r.kind), nonOop);
  }
}

// A C type whose class has one named slot and then members of five slots.
class CMembers : public CFixture {
protected:
  // The type object and its member names are kept as fields because the primitives find a member
  // by the identity of its name: a test must pass nameA itself, not an equal string.
  oop typeClass = 0, type = 0;
  oop nameA = 0, nameB = 0, nameFar = 0;
  void SetUp() override {
    CFixture::SetUp();
    typeClass = heap.makeClass("CType", heap.objectClass, fmtPointers | fmtIndexable | 1);
    nameA = str("a"), nameB = str("b"), nameFar = str("far");
    // The size is one named slot plus five for each of three members, 16 in all.
    type = heap.ptrObj(fixtureNew, typeClass, 1 + 3 * 5);
    // The columns used by the tests are the name, the offset, the kind and, last, the class for a
    // pointer's datum. "far" covers bytes 6 to 9, so it overlaps "b" and runs past a struct of 8
    // bytes.
    oop entries[][5] = {{nameA, I(0), nil(), I(intKind), nil()},
                        {nameB, I(4), nil(), I(pointer32Kind), cPointerClass},
                        {nameFar, I(6), nil(), I(intKind), nil()}};
    // Field s of member e goes to slot 1 + 5 * e + s. The offset of "a" is thus slot 2, which a
    // later test overwrites, and the kind of "b" is slot 9.
    for (q32 e = 0; e < 3; ++e)
      for (q32 s = 0; s < 5; ++s) objSetSlotNoCheck(type, 1 + 5 * e + s, entries[e][s]);
  }
};

TEST_F(CMembers, MembersOfStructsInCMemory) {
  int32_t words[2] = {-7, 0x3000};
  oop p = withSlot0(cPointerClass, addr(words));
  // 480 reads and 481 writes the member at the holder's address plus the member's offset. The
  // holder may be a CPointer or, as further down, a byte object.
  EXPECT_EQ(callPrim(480, type, {nameA, p, I(13)}).answer, I(-7));
  PrimOutcome b = callPrim(480, type, {nameB, p, I(13)});
  ASSERT_FALSE(b.failed);
  EXPECT_EQ(objSlot(b.answer, 0), I(0x3000));
  EXPECT_FALSE(callPrim(481, type, {nameA, p, I(99), I(13)}).failed);
  EXPECT_EQ(words[0], 99);
  // An equal string that is another object is not found: names are matched by identity.
  EXPECT_TRUE(failedWith(callPrim(480, type, {str("a"), p, I(13)}), primErrBadArgument));
  EXPECT_TRUE(failedWith(callPrim(480, type, {nameA, nil(), I(13)}), primErrBadArgument));
  oop frozen = bytes(8);
  objSetImmutable(frozen, true);
  EXPECT_TRUE(failedWith(callPrim(481, type, {nameA, frozen, I(1), I(13)}), primErrImmutable));
  oop open = bytes(8);
  EXPECT_FALSE(callPrim(481, type, {nameA, open, I(5), I(13)}).failed);
  EXPECT_EQ(objBytePtr(open)[0], 5);
}

TEST_F(CMembers, MembersOfCompositesStayInsideTheirData) {
  oop c = composite(8);
  // 485 writes and 484 reads a member in a composite's own data, so these take no address and can
  // check against the size of the data.
  EXPECT_FALSE(callPrim(485, type, {nameA, c, I(-2)}).failed);
  EXPECT_EQ(callPrim(484, type, {nameA, c}).answer, I(-2));
  // "far" is an int at offset 6 of 8 bytes: past the end, refused both ways.
  EXPECT_TRUE(failedWith(callPrim(484, type, {nameFar, c}), primErrBadArgument));
  EXPECT_TRUE(failedWith(callPrim(485, type, {nameFar, c, I(1)}), primErrBadArgument));
  // The int at offset 6 needs 10 bytes: 9 are still one too few, and the composite of 10 on the
  // next line is the first that fits.
  EXPECT_TRUE(failedWith(callPrim(484, type, {nameFar, composite(9)}), primErrBadArgument));
  EXPECT_FALSE(callPrim(484, type, {nameFar, composite(10)}).failed);
  // Slot 2 is the offset of "a". At -4 the member would begin before the data, so the lower end is
  // checked too; the offset is put back afterwards because the next refusals must have another
  // cause.
  objSetSlotNoCheck(type, 2, I(-4));
  EXPECT_TRUE(failedWith(callPrim(484, type, {nameA, c}), primErrBadArgument));
  objSetSlotNoCheck(type, 2, I(0));
  // The composite must hold bytes of the CData class; a plain ByteArray in slot 0 is refused. So
  // is a CPointer as the holder, although 480 takes one.
  EXPECT_TRUE(failedWith(callPrim(484, type, {nameA, withSlot0(cCompositeClass, bytes(8))}), primErrBadArgument));
  EXPECT_TRUE(failedWith(callPrim(484, type, {nameA, withSlot0(cPointerClass, I(8))}), primErrBadArgument));
  // The object made immutable is the data in slot 0, not the composite around it, and that is
  // enough to refuse the write.
  objSetImmutable(objSlot(c, 0), true);
  EXPECT_TRUE(failedWith(callPrim(485, type, {nameA, c, I(1)}), primErrImmutable));
  // With 5 slots to a member, 486 answers 6 for "b", whose name stands in slot 1 + 5. A name that
  // is not the same object gives 0 instead of a failure, but a member size of 0 fails.
  EXPECT_EQ(callPrim(486, type, {nameB, I(5)}).answer, I(6));
  EXPECT_EQ(callPrim(486, type, {str("b"), I(5)}).answer, I(0));
  EXPECT_TRUE(failedWith(callPrim(486, type, {nameB, I(0)}), primErrBadArgument));
}

TEST_F(CMembers, MembersOfObjectBytesStayInsideThem) {
  // "far" is an int at offset 6: past an 8-byte datum, byte object or
  // string, refused both ways, and the neighbour keeps its bytes.
  oop datum = withSlot0(cDatumClass, bytes(8, cDataClass));
  oop neighbour = bytes(8);
  memset(objBytePtr(neighbour), 0x5a, 8);
  // Each holder has 8 bytes of data while "far" ends at byte 10, so an unchecked write would spill
  // two bytes. The write of "a" at offset 0 shows that the holder itself is acceptable.
  for (oop holder : {datum, composite(8), bytes(8), str("12345678")}) {
    EXPECT_TRUE(failedWith(callPrim(480, type, {nameFar, holder, I(13)}), primErrBadArgument));
    EXPECT_TRUE(failedWith(callPrim(481, type, {nameFar, holder, I(-1), I(13)}), primErrBadArgument));
    EXPECT_FALSE(callPrim(481, type, {nameA, holder, I(-1), I(13)}).failed);
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(objBytePtr(neighbour)[i], 0x5a);
  EXPECT_FALSE(callPrim(480, type, {nameFar, bytes(10), I(13)}).failed);
  // A raw C address is trusted.
  int32_t words[3] = {0, 0, 0};
  // A CPointer carries no size to check against, so the write goes ahead. It stays within the
  // array all the same: bytes 6 to 9 of 12.
  EXPECT_FALSE(callPrim(481, type, {nameFar, withSlot0(cPointerClass, addr(words)), I(9), I(13)}).failed);
  int32_t stored;
  // Offset 6 is not aligned for an int and straddles two of the words, so the value is copied out
  // rather than read through an int pointer.
  memcpy(&stored, reinterpret_cast<char *>(words) + 6, 4);
  EXPECT_EQ(stored, 9);
}

TEST_F(CMem, RegistrationsOfTheImage) {
  oop selector = str("unlinked:with:");
  EXPECT_TRUE(failedWith(callPrim(334, nil(), {selector, nil(), I(-1)}), primErrBadArgument));
  EXPECT_TRUE(failedWith(callPrim(334, nil(), {selector, nil(), oopFromChar(3)}), primErrBadArgument));
  // A refused registration must leave the offset as the fixture reset it, at -1.
  EXPECT_EQ(externalMethodInstVarOffset, -1);
  EXPECT_FALSE(callPrim(334, nil(), {selector, nil(), I(0)}).failed);
  // The first registration picks a registry slot for the selector. Registering again must replace
  // the object in that same slot and not take another one.
  int slot = unlinkedCallSelectorX;
  EXPECT_EQ(sysOop(slot), selector);
  oop other = str("other");
  EXPECT_FALSE(callPrim(334, nil(), {other, nil(), I(9)}).failed);
  EXPECT_EQ(unlinkedCallSelectorX, slot);
  EXPECT_EQ(sysOop(slot), other);
  EXPECT_EQ(externalMethodInstVarOffset, 9);
  EXPECT_TRUE(failedWith(callPrim(336, nil(), {array({I(1), I(2), I(3), I(4), I(5)})}), primErrBadArgument));
  oop seven = array({I(1), I(2), I(3), I(4), I(5), I(6), I(7)});
  // The array needs at least the six classes in their fixed order, from CComposite first to CDatum
  // sixth; a seventh element is accepted and not used here. This replaces the fixture's classes
  // with integers, so nothing after it in the test may rely on them.
  EXPECT_FALSE(callPrim(336, nil(), {seven}).failed);
  EXPECT_EQ(sysOop(CDatumClassX), I(6));
  EXPECT_EQ(sysOop(CCompositeClassX), I(1));
  registeredNamedObject *catching = findRegisteredNamedObject("catchExternalCallErrors");
  ASSERT_NE(catching, nullptr);
  EXPECT_TRUE(findRegisteredNamedObject("ExternalMethodInstVarOffset"));
  EXPECT_TRUE(findRegisteredNamedObject("UserPrimitiveMethodInstVarOffset"));
}

TEST_F(CMem, LibrariesAndSymbols) {
  // nil in place of a name asks for the running program, whose handle has 0 in both slots.
  PrimOutcome program = callPrim(330, nil(), {nil()});
  ASSERT_FALSE(program.failed);
  EXPECT_EQ(objSlot(program.answer, 0), I(0));
  EXPECT_EQ(objSlot(program.answer, 1), I(0));
  // An empty name is no name for the program.
  PrimOutcome empty = callPrim(330, nil(), {str("")});
  ASSERT_TRUE(empty.failed);
  EXPECT_EQ(text(objSlot(empty.error, 0)), "an empty library name");
  PrimOutcome found = callPrim(332, nil(), {str("strlen"), program.answer});
  ASSERT_FALSE(found.failed);
  EXPECT_EQ(ptrOf(found.answer), dlsym(RTLD_DEFAULT, "strlen"));
  // A name with a leading underscore that is not found as it stands is looked up without it, so
  // "_strlen" finds strlen.
  EXPECT_EQ(ptrOf(callPrim(332, nil(), {str("_strlen"), program.answer}).answer), dlsym(RTLD_DEFAULT, "strlen"));
  PrimOutcome missing = callPrim(332, nil(), {str("no_such_symbol_here"), program.answer});
  ASSERT_TRUE(missing.failed);
  EXPECT_EQ(text(objSlot(missing.error, 0)), "could not find symbol");
  // A library of the system, opened, searched and closed once only.
  PrimOutcome libm = callPrim(330, nil(), {str("libm.so.6")});
  ASSERT_FALSE(libm.failed);
  PrimOutcome cosine = callPrim(332, nil(), {str("cos"), libm.answer});
  ASSERT_FALSE(cosine.failed);
  // Calling the address proves that it is the function itself and not merely some nonzero number.
  auto cosFn = reinterpret_cast<double (*)(double)>(ptrOf(cosine.answer));
  EXPECT_EQ(cosFn(0.5), cos(0.5));
  EXPECT_EQ(callPrim(331, T(), {libm.answer}).answer, T());
  // A handle is good for one close. Closing it again or searching it afterwards fails with an
  // entry, so a stale handle never reaches the loader.
  EXPECT_TRUE(failedWith(callPrim(331, T(), {libm.answer}), primErrBadArgument));
  EXPECT_TRUE(failedWith(callPrim(332, nil(), {str("cos"), libm.answer}), primErrBadArgument));
  EXPECT_EQ(callPrim(331, T(), {program.answer}).answer, T());
  // These are a pair of numbers that no open library has, an array of the wrong size and two
  // objects that are no array.
  for (oop bad : {array({I(5), I(5)}), array({I(0), I(0), I(0)}), I(0), nil()})
    EXPECT_TRUE(failedWith(callPrim(331, T(), {bad}), primErrBadArgument));
  PrimOutcome absent = callPrim(330, nil(), {str("/nonexistent/libnothing.so")});
  ASSERT_TRUE(absent.failed);
  // Searching backwards from position 0 can only match at the very start, so the message must
  // begin with the path that was asked for.
  EXPECT_EQ(text(objSlot(absent.error, 0)).rfind("/nonexistent/libnothing.so: ", 0), 0u)
      << text(objSlot(absent.error, 0));
  // The loader's own words name the dependency that is missing.
  PrimOutcome needs = callPrim(330, nil(), {str(CCALL_NEEDS_PATH)});
  // The file itself exists; what cannot be found is a library it depends on, and the message must
  // name that one.
  ASSERT_TRUE(needs.failed);
  EXPECT_NE(text(objSlot(needs.error, 0)).find("libccall_needed.so"), std::string::npos)
      << text(objSlot(needs.error, 0));
  // A library that is there but needs a symbol nothing defines says so,
  // apart from a missing file.
  PrimOutcome unresolved = callPrim(330, nil(), {str(CCALL_UNRESOLVED_PATH)});
  ASSERT_TRUE(unresolved.failed);
  std::string why = text(objSlot(unresolved.error, 0));
  EXPECT_EQ(why.rfind(CCALL_UNRESOLVED_PATH, 0), 0u) << why;
  EXPECT_NE(why.find("undefined symbol: cl_nowhere"), std::string::npos) << why;
  // A name of 1024 characters is too long both for a library and for a symbol.
  std::string longName(1024, 'a');
  EXPECT_TRUE(failedWith(callPrim(330, nil(), {str(longName)}), primErrBadArgument));
  EXPECT_TRUE(failedWith(callPrim(332, nil(), {str(longName), program.answer}), primErrBadArgument));
  EXPECT_TRUE(failedWith(callPrim(330, nil(), {I(3)}), primErrBadArgument));
}

// Every space full but a hole in eden for exactly the handle's Array: the
// library opens, the integer of its address cannot be had, and 330 fails
// with entry 1 and closes what it opened rather than answer a 0 address.
TEST_F(CMem, ALibraryWhoseAddressCannotBeAnsweredIsClosedAgain) {
  // A library of the system that nothing else loads and that can be unloaded,
  // opened first on a thread of its own: its handle is then in that thread's
  // malloc arena, far above what a SmallInteger holds, as after a while of
  // running (the main arena of a fresh process may lie that low).
  static const char *testLibrary = "libBrokenLocale.so.1";
  // RTLD_NOLOAD answers a handle only if the library is loaded already, but that handle counts as
  // one more reference. It has to be closed at once, or asking would itself keep the library
  // loaded.
  auto loaded = [] {
    void *h = dlopen(testLibrary, RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
  };
  // Were the library loaded before the test, the last check could not tell that apart from a
  // handle 330 failed to close.
  ASSERT_FALSE(loaded());
  void *ours = nullptr;
  std::thread([&] { ours = dlopen(testLibrary, RTLD_NOW); }).join();
  ASSERT_NE(ours, nullptr);
  // An address that fits a SmallInteger needs no object, so 330 would succeed in the full heap and
  // there would be nothing to test.
  if (reinterpret_cast<uintptr_t>(ours) <= uintptr_t(maxSmallInt)) {
    dlclose(ours);
    GTEST_SKIP() << "the library's handle fits a SmallInteger";
  }
  // The name must be made now, while there is still room for it.
  oop path = str(testLibrary);
  // Sizes halve from 65536 down to 4, and each is allocated until it fails, so the smaller ones
  // fill the gaps the larger ones left.
  for (q32 size = 1u << 16; size >= 4; size /= 2)
    while (allocInOldSpace(heap.byteArrayClass, oopInt(size), 0, 0, true) != nonOop) {}
  // With the boundary at the first free slot, past space has no room either.
  pastSpace.boundary = pastSpace.firstFreeSlot;
  q32 before = eden.firstFreeSlot;
  ASSERT_NE(allocVSObj(heap.arrayClass, 2), nonOop);
  // The array just made measures how much eden one two-slot Array takes. The boundary leaves room
  // for exactly one more, so the handle fits and the LargeInteger for its address does not.
  eden.warningThreshold = eden.boundary = eden.firstFreeSlot + (eden.firstFreeSlot - before);
  EXPECT_TRUE(failedWith(callPrim(330, nil(), {path}), primErrNoMemory));
  // This gives up the test's own reference. The loader counts references, so the library goes away
  // now only if 330 has closed the one it opened.
  dlclose(ours);
  EXPECT_FALSE(loaded()) << "330 kept the library open";
}

}  // namespace
