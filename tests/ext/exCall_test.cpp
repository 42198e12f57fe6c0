// Call-outs through primitive 337 to the functions of the test library,
// each compared with a direct C++ call of the same function.
#include "ext/exCallGuard.h"
#include "ext/cFixture.h"
#include "ext/exCTypes.h"
#include "ext/exMarshal.h"
#include "ext/exMessages.h"
#include "ext/exThunk.h"
#include "mman/mmAlloc.h"
#include "plat/unxGui.h"
#include "plat/unxSignal.h"
#include "stack/cEntries.h"
#include "stack/zemOptions.h"
#include "support/childRun.h"
#include "mman/mmInteger.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <dlfcn.h>
#include <ffi.h>
#include <sys/mman.h>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

struct S1 { char a; };
struct S2 { char a, b; };
struct S3 { char a, b, c; };
struct S8 { int a, b; };
struct S12 { int a, b, c; };
struct S16 { long a, b; };
struct S24 { int a; double b; long c; };
struct D2 { double a, b; };
struct FID { float f; int i; double d; };
struct FPair { float a, b; };
struct Nested { FPair p; double c; };

class CCall : public CFixture {
protected:
  void *library = nullptr;
  oop resultClass = 0;
  struct sigaction savedSegv = {}, savedBus = {}, savedIll = {}, savedFpe = {};

  void SetUp() override {
    CFixture::SetUp();
    library = dlopen(CCALL_FIXTURE_PATH, RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
    resultClass = cPointerClass;
    sigaction(SIGSEGV, nullptr, &savedSegv);
    sigaction(SIGBUS, nullptr, &savedBus);
    sigaction(SIGILL, nullptr, &savedIll);
    sigaction(SIGFPE, nullptr, &savedFpe);
    installFaultHandlers();
    catchExternalCallErrors = true;
  }
  void TearDown() override {
    sigaction(SIGSEGV, &savedSegv, nullptr);
    sigaction(SIGBUS, &savedBus, nullptr);
    sigaction(SIGILL, &savedIll, nullptr);
    sigaction(SIGFPE, &savedFpe, nullptr);
    if (library) dlclose(library);
    CFixture::TearDown();
  }
  template <class F = void *> F fn(const char *name) {
    void *p = dlsym(library, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<F>(p);
  }
  oop kinds(std::initializer_list<int> ks) {
    oop b = bytes(q32(ks.size()));
    q32 i = 0;
    for (int k : ks) objBytePtr(b)[i++] = q8(k);
    return b;
  }
  PrimOutcome callWith(oop handle, std::initializer_list<int> ks, std::initializer_list<oop> args,
                       oop structReturn = I(0), q32 flags = 0, oop resultType = I(5)) {
    return callPrim(337, nil(), {handle, I(oopInt(flags)), array(args), kinds(ks), I(0), structReturn,
                                      resultClass, resultType});
  }
  PrimOutcome call(const char *name, std::initializer_list<int> ks, std::initializer_list<oop> args,
                   oop structReturn = I(0)) {
    // A struct result is untyped (nil); a datum result keeps a marker.
    return callWith(addr(fn(name)), ks, args, structReturn, 0, structReturn == I(0) ? I(5) : nil());
  }
  static longlong intOf(oop o) {
    longlong v = 0;
    EXPECT_TRUE(stOopToCValue(&v, o, Signed, 8)) << std::hex << o;
    return v;
  }
  oop D(double d) { return newCDouble(d); }
  oop Fl(float f) { return newCFloat(f); }
  // A composite too large for the fixture's regions, on the real spaces.
  oop largeComposite(q32 size) {
    oop data = allocVSObj(cDataClass, size);
    EXPECT_NE(data, nonOop);
    return withSlot0(cCompositeClass, data);
  }
  template <class S> oop compositeOf(const S &s) {
    oop c = composite(sizeof s);
    memcpy(objBytePtr(objSlot(c, 0)), &s, sizeof s);
    return c;
  }
  // A composite with its type description.
  template <class S> oop compositeOf(const S &s, oop description) {
    oop c = compositeOf(s);
    objSetSlotNoCheck(c, 1, description);
    return c;
  }
  template <class S> S structOf(oop datum) {
    S s;
    oop data = objSlot(datum, 0);
    EXPECT_EQ(objDataSize(data), sizeof s);
    memcpy(&s, objBytePtr(data), sizeof s);
    return s;
  }
};

TEST_F(CCall, IntegerArguments) {
  auto sum9 = fn<int (*)(int, int, int, int, int, int, int, int, int)>("cl_sum9");
  PrimOutcome r = call("cl_sum9", {intKind, intKind, intKind, intKind, intKind, intKind, intKind, intKind, intKind,
                                    intKind},
                       {I(1), I(-2), I(3), oopFromChar('A'), cSignedToOop(-(1ll << 31)), I(maxSmallInt),
                        I(minSmallInt), I(8), I(9)});
  ASSERT_FALSE(r.failed);
  EXPECT_EQ(intOf(r.answer), sum9(1, -2, 3, 'A', int(-(1ll << 31)), maxSmallInt, minSmallInt, 8, 9));
  auto four = fn<int (*)(int, int, int, int)>("cl_four");
  EXPECT_EQ(intOf(call("cl_four", {intKind, unsignedIntKind, shortKind, charKind, longKind},
                       {cUnsignedToOop(0xFFFFFFFF), I(2), I(3), I(4)})
                      .answer),
            four(-1, 2, 3, 4));
}

TEST_F(CCall, LongsOnTheStackArriveSignExtended) {
  auto long9 = fn<long (*)(long, long, long, long, long, long, long, long, long)>("cl_long9");
  auto long7 = fn<long (*)(long, long, long, long, long, long, long)>("cl_long7");
  PrimOutcome r = call("cl_long9", {longLongKind, longKind, longKind, longKind, longKind, longKind, longKind,
                                    longKind, longKind, longKind},
                       {I(1), I(2), I(3), I(4), I(5), I(6), I(-1), I(-2), I(-3)});
  EXPECT_EQ(intOf(r.answer), long9(1, 2, 3, 4, 5, 6, -1, -2, -3));
  r = call("cl_long7", {longLongKind, longLongKind, longLongKind, longLongKind, longLongKind, longLongKind,
                        longLongKind, longLongKind},
           {I(0), I(0), I(0), I(0), I(0), I(0), cSignedToOop(-(1ll << 40))});
  EXPECT_EQ(intOf(r.answer), long7(0, 0, 0, 0, 0, 0, -(1l << 40)));
  // A long is the host's 8 bytes, as an argument and as a result.
  r = call("cl_long7", {longKind, longKind, longLongKind, longLongKind, longLongKind, longLongKind,
                        longLongKind, longLongKind},
           {cSignedToOop(-(1ll << 35)), I(0), I(0), I(0), I(0), I(0), cSignedToOop(1ll << 33)});
  EXPECT_EQ(intOf(r.answer), long7(-(1l << 35), 0, 0, 0, 0, 0, 1l << 33));
  r = call("cl_long7", {unsignedLongKind, unsignedLongKind, longLongKind, longLongKind, longLongKind, longLongKind,
                        longLongKind, longLongKind},
           {cUnsignedToOop(~0ull), I(0), I(0), I(0), I(0), I(0), I(0)});
  ulonglong all = 0;
  EXPECT_TRUE(stOopToCValue(&all, r.answer, Unsigned, 8));
  EXPECT_EQ(all, ~0ull);
}

TEST_F(CCall, FloatingArguments) {
  auto sum14 = fn<double (*)(double, double, double, double, double, double, double, double, double, double,
                             double, double, double, double)>("cl_sum14");
  PrimOutcome r = call("cl_sum14", {doubleKind, doubleKind, doubleKind, doubleKind, doubleKind, doubleKind,
                                    doubleKind, doubleKind, doubleKind, doubleKind, doubleKind, doubleKind,
                                    doubleKind, doubleKind, doubleKind},
                       {D(0.5), I(1), D(1.5), D(2), D(2.5), D(3), D(3.5), D(4), D(4.5), D(5), D(5.5), D(6), D(6.5),
                        D(7.25)});
  ASSERT_FALSE(r.failed);
  EXPECT_EQ(objClass(r.answer), doubleClass);
  EXPECT_TRUE(objIsImmutable(r.answer));
  EXPECT_EQ(floatingValue(r.answer), sum14(0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5, 5.5, 6, 6.5, 7.25));
  auto mixed = fn<double (*)(int, double, int, float, long long, unsigned char)>("cl_mixed");
  r = call("cl_mixed", {doubleKind, intKind, doubleKind, intKind, floatKind, longLongKind, unsignedCharKind},
           {I(-3), Fl(0.25f), I(7), D(1.0 / 3), cSignedToOop(1ll << 35), I(200)});
  EXPECT_EQ(floatingValue(r.answer), mixed(-3, 0.25, 7, float(1.0 / 3), 1ll << 35, 200));
  auto half = fn<float (*)(float)>("cl_half");
  r = call("cl_half", {floatKind, floatKind}, {I(3)});
  EXPECT_EQ(objClass(r.answer), floatClass);
  EXPECT_EQ(floatingValue(r.answer), half(3));
  auto third = fn<long double (*)(long double)>("cl_third");
  r = call("cl_third", {longDoubleKind, longDoubleKind}, {D(1)});
  EXPECT_EQ(floatingValue(r.answer), double(third(1)));
}

TEST_F(CCall, ResultsAtTheirDeclaredWidth) {
  auto narrow = fn<signed char (*)(int)>("cl_narrow");
  auto ushort = fn<unsigned short (*)(int)>("cl_ushort");
  struct Case {
    const char *name;
    int kind;
    oop arg, expected;
    int argKind = intKind;
  } cases[] = {
      {"cl_narrow", charKind, I(300), I(narrow(300))},
      {"cl_narrow", unsignedCharKind, I(-1), I(q8(narrow(-1)))},
      {"cl_ushort", unsignedShortKind, I(-1), I(ushort(-1))},
      {"cl_ushort", shortKind, I(40000), I(int16_t(ushort(40000)))},
      {"cl_isodd", booleanCharKind, I(3), T()},
      {"cl_isodd", booleanIntKind, I(2), F()},
      {"cl_negate64", longLongKind, cSignedToOop(1ll << 40), cSignedToOop(-(1ll << 40)), longLongKind},
  };
  for (const Case &c : cases) {
    PrimOutcome r = call(c.name, {c.kind, c.argKind}, {c.arg});
    ASSERT_FALSE(r.failed) << c.name;
    if (oopIsImm(c.expected) || c.expected == T() || c.expected == F()) EXPECT_EQ(r.answer, c.expected) << c.name;
    else EXPECT_EQ(intOf(r.answer), intOf(c.expected));
  }
  PrimOutcome all = call("cl_max64", {unsignedLongLongKind}, {});
  ulonglong v;
  ASSERT_TRUE(stOopToCValue(&v, all.answer, Unsigned, 8));
  EXPECT_EQ(v, ~0ull);
  EXPECT_EQ(call("cl_nothing", {voidKind}, {}).answer, nil());
  EXPECT_EQ(call("cl_answer", {intKind}, {}).answer, I(42));
}

TEST_F(CCall, ObjectResultsMustNameLiveObjects) {
  oop live = allocVSObj(cDataClass, 8);
  ASSERT_NE(live, nonOop);
  struct Case {
    longlong word;
    bool accepted;
  } cases[] = {{longlong(live), true}, {longlong(I(5)), true}, {longlong(oopFromChar('a')), true},
               {longlong(live + 4), false}, {longlong(live + 8), false}, {1000, false}, {0, false}};
  for (const Case &c : cases) {
    PrimOutcome r = call("cl_negate64", {oopKind, longLongKind}, {cSignedToOop(-c.word)});
    if (c.accepted) EXPECT_EQ(r.answer, oop(c.word)) << std::hex << c.word;
    else EXPECT_TRUE(failedWith(r, primErrUnsupported)) << std::hex << c.word;
  }
}

TEST_F(CCall, StructsByValue) {
  struct {
    const char *name;
    std::vector<q8> in;
  } cases[] = {{"cl_s1", {7}}, {"cl_s2", {7, 8}}, {"cl_s3", {1, 2, 3}}};
  for (auto &c : cases) {
    q32 size = q32(c.in.size());
    oop arg = composite(size);
    memcpy(objBytePtr(objSlot(arg, 0)), c.in.data(), size);
    resultClass = cCompositeClass;
    PrimOutcome r = call(c.name, {compositeKind, compositeKind}, {arg}, I(oopInt(size)));
    ASSERT_FALSE(r.failed) << c.name;
    oop data = objSlot(r.answer, 0);
    EXPECT_EQ(objClass(data), cDataClass);
    ASSERT_EQ(objDataSize(data), size);
    for (q32 i = 0; i < size; ++i) EXPECT_EQ(objBytePtr(data)[i], c.in[i] + i + 1) << c.name << i;
  }
  resultClass = cCompositeClass;
  S8 s8 = fn<S8 (*)(S8)>("cl_s8")({-1, 5});
  S8 r8 = structOf<S8>(call("cl_s8", {compositeKind, compositeKind}, {compositeOf(S8{-1, 5})}, I(8)).answer);
  EXPECT_EQ(r8.a, s8.a);
  EXPECT_EQ(r8.b, s8.b);
  S12 s12 = fn<S12 (*)(S12)>("cl_s12")({1, 2, 3});
  S12 r12 = structOf<S12>(call("cl_s12", {compositeKind, compositeKind}, {compositeOf(S12{1, 2, 3})}, I(12)).answer);
  EXPECT_EQ(r12.a, s12.a);
  EXPECT_EQ(r12.b, s12.b);
  EXPECT_EQ(r12.c, s12.c);
  S16 s16 = fn<S16 (*)(S16)>("cl_s16")({1l << 40, -3});
  S16 r16 = structOf<S16>(call("cl_s16", {compositeKind, compositeKind}, {compositeOf(S16{1l << 40, -3})}, I(16)).answer);
  EXPECT_EQ(r16.a, s16.a);
  EXPECT_EQ(r16.b, s16.b);
  S24 s24 = fn<S24 (*)(S24)>("cl_s24")({4, 1.25, -9});
  S24 r24 = structOf<S24>(call("cl_s24", {compositeKind, compositeKind}, {compositeOf(S24{4, 1.25, -9})}, I(24)).answer);
  EXPECT_EQ(r24.a, s24.a);
  EXPECT_EQ(r24.b, s24.b);
  EXPECT_EQ(r24.c, s24.c);
  auto between = fn<int (*)(int, S12, int)>("cl_s12_between");
  EXPECT_EQ(intOf(call("cl_s12_between", {intKind, intKind, compositeKind, intKind},
                       {I(1), compositeOf(S12{2, 3, 4}), I(5)})
                      .answer),
            between(1, {2, 3, 4}, 5));
  // A struct larger than any call area is refused as that argument.
  EXPECT_TRUE(failedWithParameter(call("cl_s12_between", {intKind, intKind, compositeKind, intKind},
                                       {I(1), largeComposite(maxCallAreaBytes + 1), I(5)}),
                                  primErrBadArgument, I(2)));
}

// Structs whose type describes their members reach C and come back as the
// host ABI passes them, floating-point members in floating-point registers.
TEST_F(CCall, StructsOfFloatingMembersByValue) {
  resultClass = cCompositeClass;
  oop d2 = array({I(doubleKind), I(doubleKind)});
  auto structCall = [&](const char *name, oop arg, oop description, q32 size) {
    return callWith(addr(fn(name)), {compositeKind, compositeKind}, {arg}, I(oopInt(size)), 0, description);
  };
  D2 r = structOf<D2>(structCall("cl_d2", compositeOf(D2{1.5, 4}, d2), d2, sizeof(D2)).answer);
  EXPECT_EQ(r.a, 5.5);
  EXPECT_EQ(r.b, 6.0);
  PrimOutcome sum = call("cl_d2_sum", {doubleKind, compositeKind, doubleKind}, {compositeOf(D2{1, 2}, d2), D(10)});
  ASSERT_FALSE(sum.failed);
  EXPECT_EQ(floatingValue(sum.answer), 35.0);
  oop fid = array({I(floatKind), I(intKind), I(doubleKind)});
  FID f = structOf<FID>(structCall("cl_fid", compositeOf(FID{1.25f, 41, 9}, fid), fid, sizeof(FID)).answer);
  EXPECT_EQ(f.f, 2.5f);
  EXPECT_EQ(f.i, 42);
  EXPECT_EQ(f.d, 4.5);
  oop nested = array({array({I(floatKind), I(floatKind)}), I(doubleKind)});
  Nested n = structOf<Nested>(structCall("cl_nested", compositeOf(Nested{{1, 2}, 3}, nested), nested, sizeof(Nested)).answer);
  EXPECT_EQ(n.p.a, 2.0f);
  EXPECT_EQ(n.p.b, 1.0f);
  EXPECT_EQ(n.c, 4.0);
  // The same description again is the same type (a second call gives the
  // same answer); one of another size than the data, or no description at
  // all, is refused.
  EXPECT_EQ(structOf<D2>(structCall("cl_d2", compositeOf(D2{2, 3}, d2), d2, sizeof(D2)).answer).b, 6.0);
  EXPECT_TRUE(failedWithParameter(structCall("cl_d2", compositeOf(D2{}, array({I(doubleKind)})), d2, sizeof(D2)),
                                  primErrBadArgument, I(1)));
  // Nor is anything else in a type's place: a String or a number is no type.
  for (oop bad : {array({}), array({I(voidKind)}), array({str("d")}), str("dd"), I(5)})
    EXPECT_TRUE(failedWithParameter(structCall("cl_d2", compositeOf(D2{}, bad), d2, sizeof(D2)), primErrBadArgument,
                                    I(1)));
  EXPECT_TRUE(failedWith(structCall("cl_d2", compositeOf(D2{}, d2), array({I(floatKind)}), sizeof(D2)),
                         primErrBadArgument));
}

// A struct that is one long double, nested or not, comes back from libffi
// as garbage: refused as a result and as an argument, and not a type a
// callback may have.  One with a member beside it goes in memory and
// travels.
TEST_F(CCall, LoneLongDoubleStructsRefused) {
  struct LD1 { long double m0; };
  struct LDMix { long double m0; int i; };
  resultClass = cCompositeClass;
  for (oop lone : {array({I(longDoubleKind)}), array({array({I(longDoubleKind)})})}) {
    EXPECT_EQ(describedStruct(lone), nullptr);
    EXPECT_TRUE(failedWith(callWith(addr(fn("cl_ld1")), {compositeKind, intKind}, {I(1)}, I(16), 0, lone),
                           primErrBadArgument));
    EXPECT_TRUE(failedWithParameter(call("cl_ld1_whole", {intKind, compositeKind}, {compositeOf(LD1{1.5L}, lone)}),
                                    primErrBadArgument, I(1)));
  }
  oop mix = array({I(longDoubleKind), I(intKind)});
  LDMix r = structOf<LDMix>(
      callWith(addr(fn("cl_ldmix")), {compositeKind, compositeKind}, {compositeOf(LDMix{1.5L, 41}, mix)}, I(32), 0, mix)
          .answer);
  EXPECT_EQ(r.m0, 3.0L);
  EXPECT_EQ(r.i, 42);
}

TEST_F(CCall, PointersAndStrings) {
  resultClass = cPointerClass;
  PrimOutcome data = call("cl_data", {pointer32Kind}, {});
  ASSERT_FALSE(data.failed);
  EXPECT_EQ(objClass(data.answer), cPointerClass);
  EXPECT_EQ(objSlot(data.answer, 1), I(5));
  EXPECT_EQ(ptrOf(objSlot(data.answer, 0)), fn<int *(*)()>("cl_data")());
  EXPECT_EQ(call("cl_is_data", {intKind, pointer32Kind}, {data.answer}).answer, I(1));
  EXPECT_EQ(call("cl_is_data", {intKind, pointer32Kind}, {objSlot(data.answer, 0)}).answer, I(1));
  EXPECT_EQ(call("cl_is_data", {intKind, pointer32Kind}, {nil()}).answer, I(0));
  auto length = [&](oop s) { return call("cl_strlen", {unsignedLongLongKind, stringKind}, {s}).answer; };
  EXPECT_EQ(length(str("hello")), I(5));
  EXPECT_EQ(length(str("four")), I(4));
  EXPECT_EQ(length(str("")), I(0));
  oop literal = str("abcd");
  objSetImmutable(literal, true);
  EXPECT_EQ(length(literal), I(4));
  EXPECT_EQ(text(literal), "abcd");
  oop buffer = bytes(6);
  EXPECT_EQ(call("cl_fill", {voidKind, pointer32Kind, intKind}, {buffer, I(5)}).answer, nil());
  EXPECT_EQ(text(buffer), std::string("abcde\0", 6));
  objSetImmutable(buffer, true);
  EXPECT_TRUE(failedWithParameter(call("cl_fill", {voidKind, intKind, pointer32Kind}, {I(0), buffer}),
                                  primErrImmutable, I(2)));
}

// C writes into a mutable String through its own bytes or through a copy
// that goes back into it: strcpy of as many characters as the String holds
// (the terminator lands in the padding or in the copy) keeps every one of
// them at every length.
TEST_F(CCall, CWritingIntoAStringIsKeptAtEveryLength) {
  oop strcpyAddress = addr(dlsym(RTLD_DEFAULT, "strcpy"));
  for (int n = 0; n <= 16; ++n) {
    std::string source;
    for (int i = 0; i < n; ++i) source += char('a' + i);
    oop target = str(std::string(size_t(n), 'x'));
    ASSERT_FALSE(callWith(strcpyAddress, {voidKind, stringKind, stringKind}, {target, str(source)}).failed);
    EXPECT_EQ(text(target), source) << "length " << n;
  }
  // An immutable string is handed over as a copy and stays as it was.
  oop literal = str("12345678");
  objSetImmutable(literal, true);
  ASSERT_FALSE(callWith(strcpyAddress, {voidKind, stringKind, stringKind}, {literal, str("abcdefgh")}).failed);
  EXPECT_EQ(text(literal), "12345678");
}

// A Symbol is a string to C, copied as a literal string is; the kernel's
// Symbol is no ByteString.
TEST_F(CCall, ASymbolPassesAsAString) {
  oop symbolClass = heap.makeClass("Symbol", heap.objectClass, fmtIndexable);
  objSetSlotNoCheck(heap.registry, byteSymbolClassX, symbolClass);
  auto symbol = [&](const std::string &name) {
    oop s = heap.byteObj(fixtureNew, symbolClass, q32(name.size()));
    memcpy(objBytePtr(s), name.data(), name.size());
    objSetImmutable(s, true);
    return s;
  };
  for (const char *name : {"", "at:", "with:with:", "value"}) {
    PrimOutcome r = call("cl_strlen", {unsignedLongLongKind, stringKind}, {symbol(name)});
    ASSERT_FALSE(r.failed) << name;
    EXPECT_EQ(r.answer, I(oopInt(strlen(name))));
  }
}

// A variadic function gets its float arguments past the fixed ones as C
// promotes them, as doubles; the fixed ones stay as declared.
TEST_F(CCall, FloatsReachAVariadicFunctionAsDoubles) {
  oop snprintfAddress = addr(dlsym(RTLD_DEFAULT, "snprintf"));
  oop buffer = bytes(64);
  q32 variadic = (3 + 1) << specFixedArgsShift;
  PrimOutcome r = callWith(snprintfAddress, {intKind, pointer32Kind, intKind, stringKind, floatKind, floatKind, doubleKind, intKind},
                           {buffer, I(64), str("%f|%g|%g|%d"), Fl(2.5f), Fl(0.125f), D(1e-7), I(-7)}, I(0), variadic);
  ASSERT_FALSE(r.failed);
  std::string expected = "2.500000|0.125|1e-07|-7";
  EXPECT_EQ(r.answer, I(oopInt(expected.size())));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(objBytePtr(buffer))), expected);
  // Every argument fixed is a call with no variable list; more fixed
  // arguments than the call has are refused before anything is called.
  r = callWith(snprintfAddress, {intKind, pointer32Kind, intKind, stringKind}, {buffer, I(64), str("none")}, I(0),
               (3 + 1) << specFixedArgsShift);
  EXPECT_EQ(r.answer, I(4));
  EXPECT_TRUE(failedWith(callWith(snprintfAddress, {intKind, pointer32Kind, intKind, stringKind},
                                  {buffer, I(64), str("none")}, I(0), (4 + 1) << specFixedArgsShift),
                         primErrBadArgument));
}

TEST_F(CCall, RefusalsBeforeTheCall) {
  EXPECT_TRUE(failedWithParameter(call("cl_four", {intKind, intKind, intKind, intKind, intKind},
                                       {I(1), T(), I(3), I(4)}),
                                  primErrBadArgument, I(2)));
  EXPECT_TRUE(failedWith(callWith(nil(), {intKind}, {}), primErrBadFunction));
  EXPECT_TRUE(failedWith(callWith(str("x"), {intKind}, {}), primErrBadFunction));
  // A kind no call answers, or takes, is named with where it stands.
  auto refusedKind = [&](const PrimOutcome &out, const std::string &why) {
    if (!failedWith(out, primErrBadArgument)) return false;
    oop pair = objSlot(out.error, 0);
    return oopIsObj(pair) && objHasPtrs(pair) && objOopDataSlots(pair) == 2 && text(objSlot(pair, 1)) == why;
  };
  EXPECT_TRUE(refusedKind(call("cl_answer", {wincallResultKind}, {}), "a result of kind 33: no call answers that kind"));
  EXPECT_TRUE(refusedKind(call("cl_answer", {intKind, 200}, {I(1)}), "an argument of kind 200: no call takes that kind"));
  // The arguments are judged before the result kind.
  EXPECT_TRUE(failedWithParameter(call("cl_answer", {wincallResultKind, intKind}, {T()}), primErrBadArgument, I(1)));
  EXPECT_TRUE(failedWith(call("cl_answer", {intKind, intKind}, {}), primErrBadArgument));
  EXPECT_TRUE(failedWith(callPrim(337, nil(), {addr(fn("cl_answer")), I(0), array({}), str("\x04"), I(0), I(0),
                                                    nil(), nil()}),
                         primErrBadArgument));
  EXPECT_TRUE(failedWith(callPrim(337, nil(), {addr(fn("cl_answer")), nil(), array({}), kinds({intKind}),
                                                    I(0), I(0), nil(), nil()}),
                         primErrBadArgument));
  // A result class that cannot hold a datum is refused before the call.
  oop buffer = bytes(4);
  for (oop cls : {heap.makeClass("One", heap.objectClass, fmtPointers | 1), heap.arrayClass, nil()}) {
    resultClass = cls;
    EXPECT_TRUE(failedWith(call("cl_fill", {pointer32Kind, pointer32Kind, intKind}, {buffer, I(4)}),
                           primErrBadArgument));
  }
  EXPECT_EQ(objBytePtr(buffer)[0], 0);
  resultClass = cCompositeClass;
  EXPECT_TRUE(failedWith(call("cl_s8", {compositeKind, compositeKind}, {compositeOf(S8{1, 2})}, I(0)),
                         primErrBadArgument));
}

// Before the C datum classes are registered no C object is one: a call
// given one says what is missing.
TEST_F(CCall, ADatumWhileNoDatumClassIsRegisteredIsRefusedSayingSo) {
  oop pointer = withSlot0(cPointerClass, I(4096));
  resetCIndices();
  for (int kind : {int(pointer32Kind), int(oopRefKind)}) {
    PrimOutcome out = call("cl_is_data", {intKind, kind}, {pointer});
    ASSERT_TRUE(failedWith(out, primErrBadArgument)) << kind;
    oop pair = objSlot(out.error, 0);
    ASSERT_TRUE(oopIsObj(pair) && objHasPtrs(pair)) << kind;
    EXPECT_EQ(text(objSlot(pair, 1)),
              "the C datum classes are not registered (CDatum registerClasses, which ExternalMessage install sends)");
  }
  EXPECT_EQ(call("cl_is_data", {intKind, pointer32Kind}, {nil()}).answer, I(0));
}

TEST_F(CCall, SystemCallErrors) {
  PrimOutcome r = call("cl_fail_errno", {syscallResultKind, intKind}, {I(ENOENT)});
  EXPECT_TRUE(failedWithParameter(r, primErrOsError, I(ENOENT)));
  EXPECT_EQ(call("cl_answer", {syscallResultKind}, {}).answer, I(42));
}

int longCompStarts = 0, longCompFinishes = 0, longCompEstimate = 0;
int reportLongComputation() { return calloutIsLongComp ? 1 : 0; }

// A call-out flagged as long is bracketed by the long-computation hooks,
// and messages from C during it know it is long (they close the bracket
// while Smalltalk runs); afterwards no call-out is long.
TEST_F(CCall, ALongCallOutIsBracketedAndKnownWhileItRuns) {
  auto savedStart = pdStartLongComp;
  auto savedFinish = pdFinishLongComp;
  pdStartLongComp = [](int ms) { longCompStarts++, longCompEstimate = ms; };
  pdFinishLongComp = [] { longCompFinishes++; };
  for (bool isLong : {true, false}) {
    longCompStarts = longCompFinishes = longCompEstimate = 0;
    PrimOutcome r = callWith(addr(reinterpret_cast<void *>(&reportLongComputation)), {intKind}, {}, I(0),
                             isLong ? specLongComputation : 0);
    EXPECT_EQ(r.answer, I(isLong ? 1 : 0)) << isLong;
    EXPECT_EQ(longCompStarts, isLong ? 1 : 0);
    EXPECT_EQ(longCompFinishes, longCompStarts);
    EXPECT_EQ(longCompEstimate, isLong ? 10000 : 0);
    EXPECT_FALSE(calloutIsLongComp);
  }
  pdStartLongComp = savedStart;
  pdFinishLongComp = savedFinish;
}

// With call-out tracing on, every call-out joins the send history as an
// external call; without it nothing is written.
TEST_F(CCall, TracingRecordsTheCallOutInTheSendHistory) {
  q32 savedOptions = zemOptions;
  for (bool tracing : {true, false}) {
    zemOptions = tracing ? q32(zem_traceCallouts) : 0;
    testing::internal::CaptureStdout();
    PrimOutcome r = call("cl_answer", {intKind}, {});
    std::string out = testing::internal::GetCapturedStdout();
    zemOptions = savedOptions;
    EXPECT_EQ(r.answer, I(42));
    bool traced = out.find("---FromExtCall---") != std::string::npos;
    EXPECT_EQ(traced, tracing && checksBuilt) << out;
  }
}

TEST_F(CCall, FaultsFailTheCall) {
  struct Fault {
    const char *function;
    bool divides;  // called with the two integers, else with none
    oop dividend, divisor;
    int signal;
  } faults[] = {
      {"cl_null_read", false, 0, 0, SIGSEGV},
      {"cl_divide", true, I(7), I(0), SIGFPE},
      {"cl_divide", true, cSignedToOop(-(1ll << 31)), I(-1), SIGFPE},
  };
  for (const Fault &f : faults) {
    auto callIt = [&] {
      return f.divides ? call(f.function, {intKind, intKind, intKind}, {f.dividend, f.divisor})
                       : call(f.function, {intKind}, {});
    };
    PrimOutcome r = callIt();
    ASSERT_TRUE(r.failed) << f.function;
    ASSERT_TRUE(failedWith(r, primErrCalloutFault)) << f.function;
    oop pair = objSlot(r.error, 0);
    EXPECT_EQ(objSlot(pair, 0), I(f.signal)) << f.function;
    Dl_info where;
    ASSERT_NE(dladdr(ptrOf(objSlot(pair, 1)), &where), 0) << f.function;
    EXPECT_STREQ(where.dli_sname, f.function);
    // The engine goes on calling after the fault.
    EXPECT_EQ(call("cl_answer", {intKind}, {}).answer, I(42)) << f.function;
    // Without catching, the fault takes its default action.
    ChildRun run = runInChild([&] {
      catchExternalCallErrors = false;
      callIt();
    });
    EXPECT_FALSE(run.returned) << f.function;
    EXPECT_TRUE(run.signalled) << f.function;
  }
}

// Whether addr lies in a mapping that allows no access (a reservation,
// such as a sanitizer's allocator space), by the process's own map.
bool inNoAccessMapping(ulonglong addr) {
  FILE *maps = std::fopen("/proc/self/maps", "r");
  if (!maps) return false;
  unsigned long long low = 0, high = 0;
  char perms[8] = {};
  bool found = false;
  char line[512];
  while (!found && std::fgets(line, sizeof line, maps))
    if (std::sscanf(line, "%llx-%llx %4s", &low, &high, perms) == 3 && low <= addr && addr + 8 <= high)
      found = std::strncmp(perms, "---", 3) == 0;
  std::fclose(maps);
  return found;
}

// An address past a block that nothing can be read or written at while a
// test runs: base + the first offset of the list (each a multiple of 4
// under 2^29) whose pages this holds inaccessible, or that lie in a
// no-access reservation already.
struct FaultingPage {
  void *page = MAP_FAILED;
  ulonglong offset = ~0ull;
  FaultingPage(ulonglong base, std::initializer_list<ulonglong> offsets) {
    for (ulonglong o : offsets) {
      void *want = reinterpret_cast<void *>((base + o) & ~4095ull);
      void *got = mmap(want, 8192, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (got == want) {
        page = got;
        offset = o;
        return;
      }
      if (got != MAP_FAILED) munmap(got, 8192);   // a kernel that took the address as a hint
      if (inNoAccessMapping(base + o)) {
        offset = o;
        return;
      }
    }
  }
  bool found() const { return offset != ~0ull; }
  ~FaultingPage() {
    if (page != MAP_FAILED) munmap(page, 8192);
  }
};

// The C memory primitives at addresses nothing is mapped at, and a store
// into a page mapped for reading only: each fails with entry 17 carrying
// Array(signal, address), and the engine goes on.
TEST_F(CCall, CMemoryFaultsFailThePrimitive) {
  oop block = callPrim(393, nil(), {I(16), I(pointer32Kind)}).answer;
  ulonglong base = 0;
  ASSERT_TRUE(stOopToCValue(&base, block, Unsigned, 8));
  FaultingPage farPage(base, {1000001536ull, 900001536ull, 800001536ull, 700001536ull});
  FaultingPage nearPage(base, {500001536ull, 400001536ull, 300001536ull, 200001536ull});
  ASSERT_TRUE(farPage.found() && nearPage.found());
  ulonglong past = base + farPage.offset;
  oop far = cUnsignedToOop(past);
  oop data = bytes(8);
  oop farIndex = I(long(farPage.offset / 4));   // 4-byte elements
  oop nearOffset = I(long(nearPage.offset));
  void *readOnly = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(readOnly, MAP_FAILED);
  ulonglong fixed = reinterpret_cast<uintptr_t>(readOnly) + 8;
  struct Case {
    int prim;
    std::function<PrimOutcome()> run;
    ulonglong address;
  } cases[] = {
      {482, [&] { return callPrim(482, T(), {I(16), I(13), I(intKind), nil(), nil()}); }, 16},
      {483, [&] { return callPrim(483, T(), {I(16), I(13), I(intKind), I(5)}); }, 16},
      {483, [&] { return callPrim(483, T(), {cUnsignedToOop(fixed), I(13), I(longLongKind), I(5)}); }, fixed},
      {1081, [&] { return callPrim(1081, withSlot0(cPointerClass, I(16)), {I(0), I(intKind)}); }, 16},
      {1082, [&] { return callPrim(1082, withSlot0(cPointerClass, I(16)), {I(intKind)}); }, 16},
      {490, [&] { return callPrim(490, T(), {block, farIndex, I(13), I(intKind), nil(), nil()}); }, past},
      {491, [&] { return callPrim(491, T(), {block, farIndex, I(13), I(intKind), I(5)}); }, past},
      {335, [&] { return callPrim(335, T(), {I(16), I(13)}); }, 16},
      {382, [&] { return callPrim(382, T(), {I(16), I(13)}); }, 16},
      {398, [&] { return callPrim(398, T(), {far, I(13), I(0), data, I(8), I(1)}); }, past},
      {399, [&] { return callPrim(399, T(), {block, I(13), nearOffset, data, I(8), I(1)}); }, base + nearPage.offset},
  };
  for (const Case &c : cases) {
    PrimOutcome r = c.run();
    ASSERT_TRUE(failedWith(r, primErrCalloutFault)) << c.prim;
    oop pair = objSlot(r.error, 0);
    EXPECT_EQ(objSlot(pair, 0), I(SIGSEGV)) << c.prim;
    ulonglong address = 0;
    EXPECT_TRUE(stOopToCValue(&address, objSlot(pair, 1), Unsigned, 8));
    EXPECT_EQ(address, c.address) << c.prim;
  }
  FastPrimFn1 fast = fastPrimitiveOf(primEntryFunction(getPrimEntry(1082)));
  EXPECT_EQ(fast(withSlot0(cPointerClass, I(16)), I(intKind)), nonOop);
  EXPECT_EQ(callPrim(482, T(), {block, I(13), I(intKind), nil(), nil()}).answer, I(0));
  EXPECT_EQ(call("cl_answer", {intKind}, {}).answer, I(42));
  EXPECT_EQ(static_cast<const ulonglong *>(readOnly)[1], 0u);   // nothing stored
  munmap(readOnly, 4096);
  callPrim(392, T(), {block, I(13)});
}

}  // namespace

namespace {

// Callbacks answered by C++ in place of the image: the hook records what a
// thunk delivered and answers what the test chose.
struct CallbackProbe {
  static inline oop lastThunk = 0, lastArguments = 0, answer = 0;
  static inline int calls = 0;
  static oop send(oop thunk, oop arguments) {
    ++calls;
    lastThunk = thunk;
    lastArguments = arguments;
    return answer;
  }
};

class CThunk : public CCall {
protected:
  void SetUp() override {
    CCall::SetUp();
    thunkCallbackSend = CallbackProbe::send;
    CallbackProbe::calls = 0;
    CallbackProbe::answer = I(0);
  }
  void TearDown() override {
    thunkCallbackSend = nullptr;
    CCall::TearDown();
  }
  PrimOutcome create(int resultKind, int resultSize, std::vector<int> ks, std::vector<int> sizes) {
    oop kindsArray = heap.array(fixtureNew, q32(ks.size()));
    oop sizesArray = heap.array(fixtureNew, q32(sizes.size()));
    for (size_t i = 0; i < ks.size(); ++i) objSetSlotNoCheck(kindsArray, q32(i), I(ks[i]));
    for (size_t i = 0; i < sizes.size(); ++i) objSetSlotNoCheck(sizesArray, q32(i), I(sizes[i]));
    return callPrim(386, nil(), {I(0), I(resultKind), I(resultSize), kindsArray, sizesArray});
  }
  template <class F> F thunk(const PrimOutcome &made) {
    EXPECT_FALSE(made.failed);
    return reinterpret_cast<F>(ptrOf(made.answer));
  }
};

TEST_F(CThunk, MixedArgumentsReachTheImageAndTheAnswerComesBack) {
  PrimOutcome made = create(intKind, 4, {intKind, doubleKind, charKind, longLongKind}, {4, 8, 1, 8});
  auto f = thunk<int (*)(int, double, char, long long)>(made);
  EXPECT_LT(reinterpret_cast<uintptr_t>(f), 1ull << 32);
  CallbackProbe::answer = I(-40);
  // C calls the thunk from inside a call-out: a callback nested in a call.
  auto callMixed = fn<int (*)(int (*)(int, double, char, long long), int)>("cl_call_mixed");
  PrimOutcome r = call("cl_call_mixed", {intKind, pointer32Kind, intKind}, {made.answer, I(9)});
  ASSERT_FALSE(r.failed);
  EXPECT_EQ(r.answer, I(callMixed(f, 9)));
  EXPECT_EQ(r.answer, I(-39));
  EXPECT_EQ(CallbackProbe::lastThunk, callPrim(1068, nil(), {made.answer}).answer);
  oop args = CallbackProbe::lastArguments;
  ASSERT_EQ(objClass(args), cDataClass);
  ASSERT_EQ(objDataSize(args), 21u);
  int a;
  double b;
  long long d;
  memcpy(&a, objBytePtr(args), 4);
  memcpy(&b, objBytePtr(args) + 4, 8);
  memcpy(&d, objBytePtr(args) + 13, 8);
  EXPECT_EQ(a, 9);
  EXPECT_EQ(b, 2.5);
  EXPECT_EQ(objBytePtr(args)[12], 'x');
  EXPECT_EQ(d, -7);
  EXPECT_EQ(callPrim(388, T(), {made.answer, I(0)}).answer, T());
  EXPECT_TRUE(failedWith(callPrim(388, T(), {made.answer, I(0)}), primErrBadArgument));
}

TEST_F(CThunk, AnswersConvertByResultKind) {
  struct Case {
    int kind;
    oop answer;
    ulonglong expected;
  } cases[] = {{intKind, I(-1), ffi_arg(-1)},
               {intKind, str("no"), ~0ull},
               {longLongKind, cUnsignedToOop(1ull << 40), 1ull << 40},
               {longLongKind, I(-1), ~0ull},
               {booleanIntKind, T(), 1},
               {booleanIntKind, nil(), ~0ull},
               {pointer32Kind, withSlot0(cPointerClass, I(4096)), 4096},
               {pointer32Kind, nil(), 0}};
  // Called by no call-out, an answer its kind cannot take is said on
  // standard error, once.
  testing::internal::CaptureStderr();
  for (const Case &c : cases) {
    CallbackProbe::answer = c.answer;
    PrimOutcome made = create(c.kind, 0, {}, {});
    if (c.kind == longLongKind) EXPECT_EQ(thunk<unsigned long long (*)()>(made)(), c.expected);
    else if (c.kind == intKind) EXPECT_EQ(ulonglong(longlong(thunk<int (*)()>(made)())), c.expected);
    else if (c.kind == booleanIntKind) EXPECT_EQ(ulonglong(thunk<int (*)()>(made)()), c.expected);
    else EXPECT_EQ(reinterpret_cast<uintptr_t>(thunk<void *(*)()>(made)()), c.expected);
    EXPECT_FALSE(callPrim(388, T(), {made.answer, I(0)}).failed);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "a callback answered what its result kind 4 cannot take: C was given its failure value; no call-out waits "
            "for that C code (said once).\n");
  CallbackProbe::answer = I(3);
  EXPECT_EQ(thunk<double (*)()>(create(doubleKind, 0, {}, {}))(), 3.0);
  CallbackProbe::answer = newCDouble(0.5);
  EXPECT_EQ(thunk<float (*)()>(create(floatKind, 0, {}, {}))(), 0.5f);
  EXPECT_EQ(thunk<long double (*)()>(create(longDoubleKind, 0, {}, {}))(), 0.5L);
  // A struct answer larger than the declared result: only the declared
  // bytes reach C.
  oop big = composite(16);
  memset(objBytePtr(objSlot(big, 0)), 0x7f, 16);
  CallbackProbe::answer = big;
  S3 s = thunk<S3 (*)()>(create(compositeKind, 3, {}, {}))();
  EXPECT_EQ(s.a, 0x7f);
  EXPECT_EQ(s.c, 0x7f);
  CallbackProbe::answer = composite(1);
  S8 small = thunk<S8 (*)()>(create(compositeKind, 8, {}, {}))();
  EXPECT_EQ(small.b, 0);
}

// Six integer arguments fill the argument registers; a seventh travels on
// the stack.  Either way each arrives in order, and a narrow result reaches
// C extended to 32 bits in the result register, the upper half clear.
TEST_F(CThunk, IntegerArgumentsAndNarrowResultsCrossAtEveryCount) {
  CallbackProbe::answer = I(1);
  auto six = thunk<int (*)(int, int, int, int, int, int)>(create(intKind, 4, std::vector<int>(6, intKind),
                                                                  std::vector<int>(6, 4)));
  auto seven = thunk<int (*)(int, int, int, int, int, int, long long)>(
      create(intKind, 4, {intKind, intKind, intKind, intKind, intKind, intKind, longLongKind}, {4, 4, 4, 4, 4, 4, 8}));
  for (int n : {6, 7}) {
    EXPECT_EQ(n == 6 ? six(-1, 2, 3, 4, 5, 6) : seven(-1, 2, 3, 4, 5, 6, -(1ll << 40)), 1);
    oop args = CallbackProbe::lastArguments;
    ASSERT_EQ(objDataSize(args), n == 6 ? 24u : 32u);
    int32_t v[6];
    memcpy(v, objBytePtr(args), sizeof v);
    EXPECT_EQ(v[0], -1);
    EXPECT_EQ(v[5], 6);
    if (n == 7) {
      long long last;
      memcpy(&last, objBytePtr(args) + 24, 8);
      EXPECT_EQ(last, -(1ll << 40));
    }
  }
  struct Case {
    int kind;
    oop answer;
    ulonglong inRegister;
  } cases[] = {{charKind, I(-3), 0xfffffffdu},      {unsignedCharKind, I(300), 44},
               {shortKind, I(-3), 0xfffffffdu},     {shortKind, I(70000), 4464},
               {unsignedShortKind, I(-1), 0xffff},  {intKind, I(-3), 0xfffffffdu},
               {unsignedIntKind, I(-1), 0xffffffffu}, {longLongKind, I(-3), ~0ull - 2},
               {booleanCharKind, T(), 1}};
  for (const Case &c : cases) {
    CallbackProbe::answer = c.answer;
    EXPECT_EQ(thunk<ulonglong (*)(int)>(create(c.kind, 0, {intKind}, {4}))(0), c.inRegister) << c.kind;
  }
}
TEST_F(CThunk, ArgumentsThatDoNotFitGiveNil) {
  // An address travels whole, as the host's 8 bytes; declared 4 bytes
  // wide, it would be cut, and gives nil.
  PrimOutcome made = create(intKind, 4, {pointer32Kind}, {8});
  CallbackProbe::answer = I(5);
  EXPECT_EQ(call("cl_call_high_pointer", {intKind, pointer32Kind}, {made.answer}).answer, I(5));
  ASSERT_NE(CallbackProbe::lastArguments, nil());
  ulonglong address = 0;
  memcpy(&address, objBytePtr(CallbackProbe::lastArguments), 8);
  EXPECT_EQ(address, 0x123456789000ull);
  PrimOutcome cut = create(intKind, 4, {pointer32Kind}, {4});
  EXPECT_EQ(call("cl_call_high_pointer", {intKind, pointer32Kind}, {cut.answer}).answer, I(5));
  EXPECT_EQ(CallbackProbe::lastArguments, nil());
  // A char declared 4 bytes wide, as the kernel declares it, arrives
  // sign-extended to 4 bytes; declared 3 bytes wide it gives nil, but the
  // callback is still sent.
  PrimOutcome wide = create(intKind, 4, {charKind}, {4});
  thunk<int (*)(signed char)>(wide)(-3);
  ASSERT_NE(CallbackProbe::lastArguments, nil());
  int32_t widened;
  memcpy(&widened, objBytePtr(CallbackProbe::lastArguments), 4);
  EXPECT_EQ(widened, -3);
  PrimOutcome odd = create(intKind, 4, {charKind}, {3});
  thunk<int (*)(char)>(odd)('a');
  EXPECT_EQ(CallbackProbe::lastArguments, nil());
  PrimOutcome none = create(voidKind, 0, {}, {});
  thunk<void (*)()>(none)();
  EXPECT_EQ(objDataSize(CallbackProbe::lastArguments), 0u);
  // Without a callback receiver nothing is sent and C gets all bits set.
  thunkCallbackSend = nullptr;
  int before = CallbackProbe::calls;
  testing::internal::CaptureStderr();
  EXPECT_EQ(thunk<int (*)()>(create(intKind, 4, {}, {}))(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("a callback of the call could not run"), 0u);
  EXPECT_EQ(CallbackProbe::calls, before);
}

// A block bound to a thunk (primitive 1079) is given its arguments decoded
// straight from the argument registers: the same objects the callback
// class's road decodes from the argument bytes (primitive 1058), whatever
// lies in the upper half of a register that carries 4 bytes.  Each kind
// means what it means to a call-out: an address is the whole register, a
// truth value true or false, an oop the object it names (nil for none).
struct BlockProbe {
  static inline oop values[3] = {}, selector = 0;
  static inline int calls = 0;
  static oop send(oop, oop sel, const oop *args, int count) {
    ++calls;
    selector = sel;
    for (int i = 0; i < count; ++i) values[i] = args[i];
    return oopFromInt(count);
  }
};

TEST_F(CThunk, ABoundBlockGetsItsArgumentsAsTheCallbackClassDecodesThem) {
  ThunkBlockSend saved = thunkBlockSend;
  thunkBlockSend = BlockProbe::send;
  oop blockClass = heap.makeClass("BlockClosure", heap.objectClass, fmtPointers | 3);
  objSetSlotNoCheck(heap.registry, blockClosureClassX, blockClass);
  oop selectors = array({I(10), I(11), I(12), I(13)});
  const ulonglong high = 0x123456789000ull;
  // Each case: a kind, its declared size, the register's 64 bits, and the
  // object the block gets (0: the integer of the register's declared
  // bytes, signed or not by the kind).
  struct Case {
    int kind;
    int size;
    ulonglong reg;
    oop expected;
  } cases[] = {{intKind, 4, 0xdead0000fffffffdull, 0},       {intKind, 4, 0x40000000, 0},
               {intKind, 4, 0x80000000, 0},                  {unsignedIntKind, 4, 0x12345678ffffffffull, 0},
               {unsignedIntKind, 4, 0x1fffffff, 0},          {longLongKind, 8, ulonglong(-(1ll << 40)), 0},
               {longLongKind, 8, ulonglong(-3), 0},          {longLongKind, 8, ulonglong(-(1ll << 31) - 5), 0},
               {unsignedLongLongKind, 8, 1ull << 63, 0},     {unsignedLongLongKind, 8, 0xffffffffull, 0},
               {longKind, 8, 0x20000000, 0},                 {pointer32Kind, 8, 0x80001000, 0},
               {pointer32Kind, 8, 4096, 0},                  {pointer32Kind, 8, high, 0},
               {stringKind, 8, 0xfffffff0, 0},               {stringKind, 8, high, 0},
               {oopRefKind, 8, high, 0},                     {array32Kind, 8, 16, 0},
               {booleanIntKind, 4, 0xff00000001ull, T()},    {booleanIntKind, 4, 0xff00000000ull, F()},
               {booleanLongKind, 8, 1ull << 40, T()},        {booleanLongLongKind, 8, 0, F()},
               {oopKind, 8, I(5), I(5)},                     {oopKind, 8, 0x10, nil()},
               {oopKind, 8, high, nil()}};
  for (const Case &c : cases) {
    PrimOutcome made = create(intKind, 4, {c.kind, intKind}, {c.size, 4});
    oop callback = withSlot0(cCallbackClass, made.answer);
    objSetSlotNoCheck(callback, 3, heap.ptrObj(fixtureNew, blockClass, 3));
    ASSERT_FALSE(callPrim(1079, nil(), {callback, selectors}).failed);
    int before = BlockProbe::calls;
    EXPECT_EQ(thunk<int (*)(ulonglong, int)>(made)(c.reg, -7), 2);
    ASSERT_EQ(BlockProbe::calls, before + 1) << c.kind;
    EXPECT_EQ(BlockProbe::selector, I(12));
    oop bytes = heap.byteObj(fixtureNew, cDataClass, 8);
    memcpy(objBytePtr(bytes), &c.reg, 8);
    PrimOutcome decoded = callPrim(1058, nil(), {bytes, array({I(c.kind)})});
    ASSERT_FALSE(decoded.failed);
    // Both roads, and the object as the object memory makes it.
    oop got = BlockProbe::values[0];
    oop expected = c.expected ? c.expected
                   : kindFamily(c.kind) == KindFamily::signedInteger
                       ? cSignedToOop(signedAt(&c.reg, q32(c.size)))
                       : cUnsignedToOop(unsignedAt(&c.reg, q32(c.size)));
    for (oop want : {objSlot(decoded.answer, 0), expected}) {
      if (!oopIsObj(want) || !oopIsObj(got) || want == nil() || want == T() || want == F()) {
        EXPECT_EQ(got, want) << c.kind << " " << c.reg;
        continue;
      }
      EXPECT_EQ(objClass(got), objClass(want));
      ASSERT_EQ(objDataSize(got), objDataSize(want));
      EXPECT_EQ(memcmp(objBytePtr(got), objBytePtr(want), objDataSize(got)), 0) << c.kind << " " << c.reg;
    }
    EXPECT_EQ(BlockProbe::values[1], I(-7));
    EXPECT_FALSE(callPrim(388, T(), {made.answer, I(0)}).failed);
  }
  // An address beyond 4 GiB from C reaches the bound block whole.
  PrimOutcome far = create(intKind, 4, {pointer32Kind}, {8});
  oop callback = withSlot0(cCallbackClass, far.answer);
  objSetSlotNoCheck(callback, 3, heap.ptrObj(fixtureNew, blockClass, 3));
  ASSERT_FALSE(callPrim(1079, nil(), {callback, selectors}).failed);
  int before = BlockProbe::calls;
  EXPECT_EQ(call("cl_call_high_pointer", {intKind, pointer32Kind}, {far.answer}).answer, I(1));
  EXPECT_EQ(BlockProbe::calls, before + 1);
  EXPECT_EQ(intOf(BlockProbe::values[0]), longlong(high));
  EXPECT_FALSE(callPrim(388, T(), {far.answer, I(0)}).failed);
  thunkBlockSend = saved;
}

TEST_F(CThunk, ADestroyedThunkAnswersTheFailureValueAndItsSlotWaits) {
  PrimOutcome made = create(intKind, 4, {intKind}, {4});
  auto f = thunk<int (*)(int)>(made);
  PrimOutcome madeDouble = create(doubleKind, 8, {}, {});
  auto g = thunk<double (*)()>(madeDouble);
  CallbackProbe::answer = I(7);
  EXPECT_EQ(f(1), 7);
  ASSERT_FALSE(callPrim(388, T(), {made.answer, I(0)}).failed);
  ASSERT_FALSE(callPrim(388, T(), {madeDouble.answer, I(0)}).failed);
  int calls = CallbackProbe::calls;
  testing::internal::CaptureStderr();
  EXPECT_EQ(f(1), -1);
  EXPECT_EQ(g(), 0.0);
  int fromThread = 0;
  std::thread([&] { fromThread = f(2); }).join();
  EXPECT_EQ(fromThread, -1);
  // New thunks take other slots while the destroyed ones wait: the old
  // address never reaches a new block.
  std::vector<oop> made64;
  for (int i = 0; i < 64; ++i) {
    made64.push_back(create(intKind, 4, {intKind}, {4}).answer);
    EXPECT_NE(made64.back(), made.answer);
  }
  EXPECT_EQ(f(3), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "C called a callback that was freed: C was given its failure value; no call-out waits for that C code "
            "(said once).\n");
  EXPECT_EQ(CallbackProbe::calls, calls);
  for (oop t : made64) EXPECT_FALSE(callPrim(388, T(), {t, I(0)}).failed);
  EXPECT_TRUE(failedWith(callPrim(388, T(), {made.answer, I(0)}), primErrBadArgument));
}

// A callback may free its own thunk and then make and free many more
// before it returns: the call still under way keeps the thunk's description
// (its result kind, its signature) until it has ended, and gives C the
// failure value, by our own entry and by libffi's closure alike.
TEST_F(CThunk, ACallUnderWayKeepsItsDestroyedThunksDescription) {
  static std::function<void()> duringCallback;
  thunkCallbackSend = [](oop, oop) -> oop {
    duringCallback();
    return oopFromInt(9);
  };
  PrimOutcome own = create(intKind, 4, {intKind}, {4});
  PrimOutcome closure = create(doubleKind, 8, {}, {});
  oop calling = 0;
  duringCallback = [&] {
    ASSERT_FALSE(callPrim(388, T(), {calling, I(0)}).failed);
    for (int i = 0; i < 100; ++i) ASSERT_FALSE(callPrim(388, T(), {create(intKind, 4, {}, {}).answer, I(0)}).failed);
  };
  calling = own.answer;
  testing::internal::CaptureStderr();
  EXPECT_EQ(thunk<int (*)(int)>(own)(1), -1);
  calling = closure.answer;
  EXPECT_EQ(thunk<double (*)()>(closure)(), 0.0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "a callback was freed before its answer went back to C: C was given its failure value; no call-out waits "
            "for that C code (said once).\n");
  // Their descriptions go once the calls have ended and more thunks are destroyed.
  duringCallback = [] {};
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(callPrim(388, T(), {create(intKind, 4, {}, {}).answer, I(0)}).failed);
  thunkCallbackSend = CallbackProbe::send;
}

// C given a callback's failure value in place of an answer of its block
// makes the call whose C it is fail, saying why: an answer the result
// kind cannot take, one of an earlier run, a callback freed in its own
// block, C calling one freed.  A freed callback is refused as an
// argument, and so is a copy that names a dead thunk.
TEST_F(CThunk, ACallWhoseCallbackGaveCItsFailureValueFailsSayingWhy) {
  auto says = [&](const PrimOutcome &out, const std::string &why) {
    return failedWith(out, primErrGeneral) && text(objSlot(out.error, 0)).find(why) == 0;
  };
  auto callInt = [&](oop callback) { return call("cl_call_int", {intKind, pointer32Kind}, {callback}); };
  PrimOutcome made = create(intKind, 4, {}, {});
  CallbackProbe::answer = str("no");
  EXPECT_TRUE(says(callInt(made.answer), "a callback answered what its result kind 4 cannot take"));
  CallbackProbe::answer = I(4);
  EXPECT_EQ(callInt(made.answer).answer, I(4));
  // Freed while its block runs.
  static oop freeing = 0;
  freeing = made.answer;
  thunkCallbackSend = [](oop, oop) -> oop {
    EXPECT_FALSE(callPrim(388, oopFromInt(0), {freeing, oopFromInt(0)}).failed);
    return oopFromInt(4);
  };
  EXPECT_TRUE(says(callInt(made.answer), "a callback was freed before its answer went back to C"));
  thunkCallbackSend = CallbackProbe::send;
  // Called by C after it was freed, its address given as a number.
  EXPECT_TRUE(says(callInt(made.answer), "C called a callback that was freed"));
  // Freed, and a copy naming the dead thunk, as arguments.
  for (oop dead : {withSlot0(cCallbackClass, I(0)), withSlot0(cCallbackClass, made.answer)}) {
    PrimOutcome out = callInt(dead);
    ASSERT_TRUE(failedWith(out, primErrBadArgument));
    oop pair = objSlot(out.error, 0);
    EXPECT_EQ(objSlot(pair, 0), I(1));
    EXPECT_EQ(text(objSlot(pair, 1)), "callback was freed");
  }
  PrimOutcome live = create(intKind, 4, {}, {});
  oop callback = withSlot0(cCallbackClass, live.answer);
  objSetSlotNoCheck(callback, 5, callPrim(1068, nil(), {live.answer}).answer);
  EXPECT_EQ(callInt(callback).answer, I(4));
  objSetSlotNoCheck(callback, 5, I(999));  // an index of no thunk: found by its address
  EXPECT_EQ(callInt(callback).answer, I(4));
  // A kind-24 callback answering a C pointer of an earlier run.
  PrimOutcome wide = create(longLongKind, 8, {}, {});
  CallbackProbe::answer = withSlot0(cPointerClass, I(4096));
  forgetRunToken();
  ASSERT_NE(runToken(), 0u);
  EXPECT_TRUE(says(call("cl_call_long", {longKind, pointer32Kind, longKind}, {wide.answer, I(1)}),
                   "a callback answered a C pointer or callback made in an earlier run of the image, which its result "
                   "kind 24 cannot take"));
  for (oop t : {live.answer, wide.answer}) EXPECT_FALSE(callPrim(388, T(), {t, I(0)}).failed);
}

// The image decodes a callback's argument bytes with primitive 1058: each
// argument at its width, integers by their kind's sign, floating kinds as
// Doubles; bytes too short for the kinds are refused.
TEST_F(CThunk, ArgumentBytesDecodeByKind) {
  q8 laid[36];
  int32_t minus5 = -5;
  q32 big = 0xfffffff0u;
  longlong minus2to40 = -(1ll << 40);
  double twoAndAHalf = 2.5;
  float half = 0.5f;
  ulonglong top = ~0ull;
  memcpy(laid, &minus5, 4);
  memcpy(laid + 4, &big, 4);
  memcpy(laid + 8, &minus2to40, 8);
  memcpy(laid + 16, &twoAndAHalf, 8);
  memcpy(laid + 24, &half, 4);
  memcpy(laid + 28, &top, 8);
  oop data = bytes(sizeof laid);
  memcpy(objBytePtr(data), laid, sizeof laid);
  oop ks = array({I(intKind), I(unsignedIntKind), I(longLongKind), I(doubleKind), I(floatKind),
                  I(unsignedLongLongKind)});
  PrimOutcome r = callPrim(1058, nil(), {data, ks});
  ASSERT_FALSE(r.failed);
  ASSERT_EQ(objOopDataSlots(r.answer), 6u);
  EXPECT_EQ(objSlot(r.answer, 0), I(-5));
  EXPECT_EQ(intOf(objSlot(r.answer, 1)), longlong(big));
  EXPECT_EQ(intOf(objSlot(r.answer, 2)), minus2to40);
  EXPECT_EQ(floatingValue(objSlot(r.answer, 3)), 2.5);
  EXPECT_EQ(floatingValue(objSlot(r.answer, 4)), 0.5);
  ulonglong u = 0;
  EXPECT_TRUE(stOopToCValue(&u, objSlot(r.answer, 5), Unsigned, 8));
  EXPECT_EQ(u, top);
  EXPECT_TRUE(failedWith(callPrim(1058, nil(), {bytes(35), ks}), primErrBadArgument));
  EXPECT_TRUE(failedWith(callPrim(1058, nil(), {data, array({T()})}), primErrBadArgument));
  EXPECT_TRUE(failedWith(callPrim(1058, nil(), {ks, ks}), primErrBadArgument));
}

// The kernel lays a callback's arguments out by primitive 1090: each kind a
// call-out takes as an argument but long double, at its host width (a char
// or a short widened to 4, an address 8); nil for every other kind, so
// that the callback is refused when it is made.
TEST_F(CThunk, EveryCallOutArgumentKindButLongDoubleHasACallbackSize) {
  struct Case {
    int kind;
    int size;  // 0: nil
  } cases[] = {{charKind, 4},       {unsignedShortKind, 4}, {intKind, 4},        {longKind, 8},
               {floatKind, 4},      {doubleKind, 8},        {longDoubleKind, 0}, {pointer16Kind, 8},
               {pointer1616Kind, 8}, {pointer32Kind, 8},    {pointer48Kind, 0},  {oopKind, 8},
               {stringKind, 8},     {compositeKind, 0},     {voidKind, 0},       {oopRefKind, 8},
               {array16Kind, 8},    {array32Kind, 8},       {pointer64Kind, 0},  {longLongKind, 8},
               {booleanCharKind, 4}, {booleanIntKind, 4},   {booleanLongKind, 8}, {booleanLongLongKind, 8},
               {hResultKind, 0},    {syscallResultKind, 0}, {35, 0},             {99, 0},
               {-1, 0},             {255, 0}};
  for (const Case &c : cases)
    EXPECT_EQ(callPrim(1090, nil(), {I(c.kind)}).answer, c.size ? I(c.size) : nil()) << c.kind;
  EXPECT_EQ(callPrim(1090, nil(), {str("int")}).answer, nil());
}

// A callback declared with a struct's type (an Array of member kinds in
// place of a kind) takes and answers that struct as C passes it, doubles in
// floating-point registers; the image decodes it as a CComposite of the
// type.  A type of another size than the declared one is refused.
TEST_F(CThunk, StructsOfDoublesTravelByTheirTypes) {
  oop d2 = array({I(doubleKind), I(doubleKind)});
  oop kinds = array({d2, I(intKind)});
  PrimOutcome made = callPrim(386, nil(), {I(0), d2, I(16), kinds, array({I(16), I(4)})});
  ASSERT_FALSE(made.failed);
  CallbackProbe::answer = compositeOf(D2{4.5, 3.25});
  PrimOutcome r = call("cl_call_d2", {doubleKind, pointer32Kind, doubleKind, doubleKind}, {made.answer, D(1.5), D(0.25)});
  ASSERT_FALSE(r.failed);
  EXPECT_EQ(floatingValue(r.answer), 4503.25);
  oop laid = CallbackProbe::lastArguments;
  ASSERT_EQ(objDataSize(laid), 20u);
  PrimOutcome args = callPrim(1058, nil(), {laid, kinds});
  ASSERT_FALSE(args.failed);
  oop pair = objSlot(args.answer, 0);
  ASSERT_EQ(objClass(pair), cCompositeClass);
  EXPECT_EQ(objSlot(pair, 1), d2);
  D2 seen;
  memcpy(&seen, objBytePtr(objSlot(pair, 0)), sizeof seen);
  EXPECT_EQ(seen.a, 1.5);
  EXPECT_EQ(seen.b, 0.25);
  EXPECT_EQ(objSlot(args.answer, 1), I(3));
  EXPECT_FALSE(callPrim(388, T(), {made.answer, I(0)}).failed);
  for (PrimOutcome refused : {callPrim(386, nil(), {I(0), d2, I(8), array({}), array({})}),
                              callPrim(386, nil(), {I(0), I(intKind), I(4), array({d2}), array({I(12)})}),
                              callPrim(386, nil(), {I(0), array({T()}), I(4), array({}), array({})}),
                              callPrim(386, nil(), {I(0), I(intKind), I(4), array({array({})}), array({I(4)})})})
    EXPECT_TRUE(failedWith(refused, primErrBadArgument));
  EXPECT_TRUE(failedWith(callPrim(1058, nil(), {laid, array({array({T()})})}), primErrBadArgument));
}

// Every live thunk has an index of its own (primitive 1068), small and
// dense, and each of its calls names it by that index, so the image finds
// the callback in an Array; destroyed thunks and other addresses are refused.
TEST_F(CThunk, EachCallNamesItsThunkByItsIndex) {
  std::vector<oop> made;
  std::set<oop> indices;
  for (int i = 0; i < 40; ++i) {
    made.push_back(create(intKind, 4, {intKind}, {4}).answer);
    PrimOutcome index = callPrim(1068, nil(), {made.back()});
    ASSERT_FALSE(index.failed);
    ASSERT_TRUE(oopIsInt(index.answer));
    EXPECT_GE(oopIntVal(index.answer), 1);
    EXPECT_LT(oopIntVal(index.answer), 1 << 20);
    indices.insert(index.answer);
  }
  EXPECT_EQ(indices.size(), made.size());
  for (oop address : {made[0], made[17], made[39]}) {
    reinterpret_cast<int (*)(int)>(ptrOf(address))(3);
    EXPECT_EQ(CallbackProbe::lastThunk, callPrim(1068, nil(), {address}).answer);
  }
  EXPECT_FALSE(callPrim(388, T(), {made[5], I(0)}).failed);
  EXPECT_TRUE(failedWith(callPrim(1068, nil(), {made[5]}), primErrBadArgument));
  EXPECT_TRUE(failedWith(callPrim(1068, nil(), {I(0x1000)}), primErrBadArgument));
  EXPECT_TRUE(failedWith(callPrim(1068, nil(), {str("x")}), primErrBadArgument));
  made.erase(made.begin() + 5);
  for (oop address : made) EXPECT_FALSE(callPrim(388, T(), {address, I(0)}).failed);
}

// A thunk's binding to its callback lives in registry slots, which each
// start hands out afresh: a binding made after a restart is found, and
// stores nothing into a slot that the new start gave to something else.
TEST_F(CThunk, ABindingAfterARestartTakesSlotsOfItsOwn) {
  static oop sentBlock;
  sentBlock = 0;
  thunkBlockSend = [](oop block, oop, const oop *, int) -> oop {
    sentBlock = block;
    return oopFromInt(7);
  };
  objSetSlotNoCheck(heap.registry, blockClosureClassX, heap.makeClass("BlockClosure", heap.objectClass, fmtPointers | 3));
  auto bindAndCall = [&](oop *callback) {
    PrimOutcome made = create(intKind, 4, {intKind}, {4});
    *callback = heap.array(fixtureOld, 4);
    oop block = heap.ptrObj(fixtureOld, sysOop(blockClosureClassX), 3);
    objStoreSlot(*callback, 0, made.answer);
    objStoreSlot(*callback, cPointerRunSlot, runToken());
    objStoreSlot(*callback, 3, block);
    EXPECT_FALSE(callPrim(1079, nil(), {*callback, heap.array(fixtureOld, 4)}).failed);
    sentBlock = 0;
    EXPECT_EQ(thunk<int (*)(int)>(made)(1), 7);
    EXPECT_EQ(sentBlock, block);
    return made.answer;
  };
  oop before, after;
  oop first = bindAndCall(&before);
  // The restart: every run-time slot is free again, and start-up takes its own.
  prevFirstFreeSlotX = numGuaranteedIndices;
  ASSERT_TRUE(initSysOopRegistry());
  initCPrimitives();
  std::vector<oop> held;
  for (int i = numGuaranteedIndices; i <= int(maxValidSysOopX()); ++i) held.push_back(sysOop(i));
  oop second = bindAndCall(&after);
  for (int i = numGuaranteedIndices; i < numGuaranteedIndices + int(held.size()); ++i) {
    EXPECT_EQ(sysOop(i), held[size_t(i - numGuaranteedIndices)]) << "slot " << i;
    oop o = sysOop(i);
    if (!oopIsObj(o) || o == nilOop() || !objHasPtrs(o)) continue;
    for (q32 k = 0; k < objOopDataSlots(o); ++k) EXPECT_NE(objSlot(o, k), after) << "slot " << i;
  }
  thunkBlockSend = nullptr;
  for (oop address : {first, second}) EXPECT_FALSE(callPrim(388, T(), {address, I(0)}).failed);
}

TEST_F(CThunk, RefusedDescriptions) {
  std::vector<int> many(256, intKind), manySizes(256, 4);
  EXPECT_TRUE(failedWith(create(intKind, 4, many, manySizes), primErrBadArgument));
  many.pop_back(), manySizes.pop_back();
  PrimOutcome most = create(intKind, 4, many, manySizes);
  EXPECT_FALSE(most.failed);
  EXPECT_TRUE(failedWith(create(intKind, 4, {intKind}, {4, 4}), primErrBadArgument));
  EXPECT_TRUE(failedWith(create(intKind, 4, {compositeKind}, {0}), primErrBadArgument));
  EXPECT_TRUE(failedWith(create(compositeKind, 0, {}, {}), primErrBadArgument));
  EXPECT_TRUE(failedWith(create(intKind, 4, {compositeKind, compositeKind}, {maxSmallInt, maxSmallInt}),
                         primErrBadArgument));
  EXPECT_TRUE(failedWith(create(intKind, 4, {intKind}, {-4}), primErrBadArgument));
  for (oop bogus : {I(0), I(4096), addr(fn("cl_answer")), str("x")})
    EXPECT_TRUE(failedWith(callPrim(388, T(), {bogus, I(0)}), primErrBadArgument));
  EXPECT_FALSE(callPrim(388, T(), {most.answer, I(0)}).failed);
  EXPECT_EQ(callPrim(387, T(), {}).answer, nil());
}

// A restart leaves the image its C pointer objects, with the addresses of
// the run that made them: through one C memory is neither read nor
// written, a call-out refuses one as an argument on each road, a callback
// of that run destroys and binds nothing and reaches C as no address (as a
// value stored or a callback's answer), each refusal saying why; one that
// holds 0 stays a null pointer.
TEST_F(CThunk, NothingOfAnEarlierRunReachesC) {
  alignas(8) q8 cell[16] = {7};
  alignas(8) q8 target[8] = {};
  void *heapBlock = malloc(16);
  PrimOutcome made = create(intKind, 4, {}, {});
  ASSERT_FALSE(made.failed);
  oop pointer = withSlot0(cPointerClass, addr(cell)), toHeap = withSlot0(cPointerClass, addr(heapBlock));
  oop callback = withSlot0(cCallbackClass, made.answer), null = withSlot0(cPointerClass, I(0));
  forgetRunToken();  // the restart: this run's token is another
  ASSERT_NE(runToken(), 0u);
  const std::string pointerWhy = "C pointer made in an earlier run of the image",
                    callbackWhy = "callback made in an earlier run of the image";
  auto saysWhy = [&](const PrimOutcome &out, const std::string &why) {
    if (!failedWith(out, primErrGeneral)) return false;
    oop text = objSlot(out.error, 0);
    return oopIsObj(text) && !objHasPtrs(text) && std::string(reinterpret_cast<const char *>(objBytePtr(text)),
                                                                objDataSize(text)) == why;
  };
  auto refusesArgument = [&](const PrimOutcome &out, int index, const std::string &why) {
    if (!failedWith(out, primErrBadArgument)) return false;
    oop pair = objSlot(out.error, 0);
    return oopIsObj(pair) && objHasPtrs(pair) && objOopDataSlots(pair) == 2 && objSlot(pair, 0) == I(index) &&
           text(objSlot(pair, 1)) == why;
  };
  oop a = addr(cell);
  struct {
    const char *what;
    PrimOutcome out;
  } touches[] = {
      {"contentsAt", callPrim(482, pointer, {a, I(13), I(intKind), nil(), nil()})},
      {"contentsAt:put:", callPrim(483, pointer, {a, I(13), I(intKind), I(9)})},
      {"at an index", callPrim(490, pointer, {a, I(0), I(13), I(intKind), nil(), nil()})},
      {"at an index put", callPrim(491, pointer, {a, I(0), I(13), I(intKind), I(9)})},
      {"C string", callPrim(335, pointer, {a, I(13)})},
      {"bytes from C", callPrim(398, pointer, {a, I(13), I(0), bytes(4), I(4), I(1)})},
      {"bytes into C", callPrim(399, pointer, {a, I(13), I(0), bytes(4), I(4), I(1)})},
      {"free", callPrim(392, toHeap, {addr(heapBlock), I(13)})},
  };
  for (auto &t : touches) EXPECT_TRUE(saysWhy(t.out, pointerWhy)) << t.what;
  free(heapBlock);  // refused above
  for (q32 number : {1081u, 1083u}) EXPECT_TRUE(callPrim(number, pointer, {I(0), I(intKind)}).failed) << number;
  EXPECT_TRUE(callPrim(1082, pointer, {I(intKind)}).failed);
  EXPECT_EQ(fastPrimitiveOf(primEntryFunction(getPrimEntry(1082)))(pointer, I(intKind)), nonOop);
  // Stored as a value, each is no address: a null pointer, 4 bytes as kind
  // 13, 8 as a host pointer.
  for (oop value : {pointer, callback})
    for (int kind : {pointer32Kind, longLongKind}) {
      memset(target, 0xAB, sizeof target);
      EXPECT_FALSE(callPrim(483, nil(), {addr(target), I(13), I(kind), value}).failed) << kind;
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(target), 8),
                std::string(KindSizeTable[kind], '\0') + std::string(8 - KindSizeTable[kind], '\xAB'))
          << kind;
    }
  // As call-out arguments: the quick road, the whole road (a string beside), a callback.
  EXPECT_TRUE(refusesArgument(call("cl_is_data", {intKind, pointer32Kind}, {pointer}), 1, pointerWhy));
  EXPECT_TRUE(refusesArgument(callWith(addr(dlsym(RTLD_DEFAULT, "strcpy")), {voidKind, pointer32Kind, stringKind},
                                       {pointer, str("x")}),
                              1, pointerWhy));
  EXPECT_TRUE(refusesArgument(call("cl_call_int", {intKind, pointer32Kind}, {callback}), 1, callbackWhy));
  EXPECT_EQ(call("cl_is_data", {intKind, pointer32Kind}, {null}).answer, I(0));
  // The thunk at the callback's address stays another callback's.
  EXPECT_TRUE(saysWhy(callPrim(388, callback, {made.answer, I(0)}), callbackWhy));
  EXPECT_TRUE(callPrim(1079, nil(), {callback, heap.array(fixtureNew, 4)}).failed);
  EXPECT_FALSE(callPrim(1068, nil(), {made.answer}).failed);
  // A callback that answers it as a pointer gives C none.
  PrimOutcome answering = create(pointer32Kind, 4, {}, {});
  CallbackProbe::answer = callback;
  EXPECT_EQ(thunk<void *(*)()>(answering)(), nullptr);
  EXPECT_EQ(cell[0], 7);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(target), 8), std::string(8, '\0'));
  for (oop address : {made.answer, answering.answer}) EXPECT_FALSE(callPrim(388, T(), {address, I(0)}).failed);
}

}  // namespace
