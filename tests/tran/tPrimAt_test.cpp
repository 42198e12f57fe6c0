// Translated at:, at:put: and size, stream and byte-object accessors on the
// processor against their primitive functions: receivers of every kind
// (short and long bodies, named variables, immutable, hybrid contexts,
// immediates), indices at and past the bounds, and seeded random indices.
#include "tran/tPrimAt.h"
#include "tran/tMain.h"
#include "prim/prUtf8.h"
#include "tran/tPrimRig.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

class TPrimAt : public TPrimRig {
protected:
  oop namedClass = 0, plainClass = 0, contextTagged = 0;

  void SetUp() override {
    TPrimRig::SetUp();
    namedClass = heap.makeClass("Named", heap.objectClass, fmtPointers | fmtIndexable | 2);
    plainClass = heap.makeClass("Plain", heap.objectClass, fmtPointers | 2);
  }
  TPrimRun prim(q32 number, oop rcvr, std::vector<oop> args) { return check(txSubscriptPrimDefs, number, rcvr, args); }

  // A writer of a byte object: the rig's checks, and where the code answers
  // in line, the bytes it leaves are those the function leaves in the same
  // object put back as it was.
  TPrimRun write(q32 number, oop rcvr, std::vector<oop> args) {
    TPrimRun run = prim(number, rcvr, args);
    q8 *body = objBytePtr(rcvr);
    std::vector<q8> before(body, body + objDataSize(rcvr));
    tPrimDef def = defOf(txSubscriptPrimDefs, number);
    TPrimRun mine = runTranslated(def, false, rcvr, args);
    if (mine.kind == TPrimRun::answered) {
      std::vector<q8> inLine(body, body + before.size());
      std::copy(before.begin(), before.end(), body);
      runFunction(number, def.cProc, rcvr, args);
      EXPECT_TRUE(std::equal(inLine.begin(), inLine.end(), body)) << describe(number, rcvr, args, false) << ": other bytes";
    }
    return run;
  }

  oop array(q32 n, FixtureRegion r = fixtureOld) {
    oop a = heap.array(r, n);
    for (q32 i = 0; i < n; i++) objSetSlotNoCheck(a, i, I(oopInt(i) + 100));
    return a;
  }
  oop bytes(q32 n) {
    oop b = heap.byteObj(fixtureOld, heap.byteArrayClass, n);
    for (q32 i = 0; i < n; i++) objBytePtr(b)[i] = q8(i * 7 + 1);
    return b;
  }
  static oop immutable(oop o) {
    oteOf(o)->misc |= isImmutableBit;
    return o;
  }
  // An object whose class word is a class tag, as a hybrid context's is.
  oop hybridContext() {
    oop c = heap.ptrObj(fixtureOld, heap.methodContextClass, 8);
    oteOf(c)->classOop = hybridMethodContextTag;
    return c;
  }
  std::vector<oop> receivers() {
    return {array(0),
            array(1),
            array(3),
            array(503),
            array(504),
            heap.ptrObj(fixtureOld, namedClass, 5),
            heap.ptrObj(fixtureOld, namedClass, 2),
            heap.ptrObj(fixtureOld, plainClass, 2),
            bytes(0),
            bytes(1),
            bytes(3),
            bytes(2015),
            bytes(2016),
            immutable(array(3)),
            immutable(bytes(3)),
            hybridContext(),
            I(5),
            C('a'),
            array(2, fixtureNew)};
  }
  std::vector<oop> indices(oop rcvr) {
    std::vector<oop> v = {I(0), I(-1), I(1), I(2), I(3), I(4), I(minSmallInt), I(maxSmallInt), C('a'), heap.nil};
    if (oopIsObj(rcvr)) {
      oopInt n = oopInt(objHasPtrs(rcvr) ? objOopDataSlots(rcvr) : objDataSize(rcvr));
      for (oopInt i : {n - 1, n, n + 1}) v.push_back(I(i));
    }
    return v;
  }
};

TEST_F(TPrimAt, AtLikeTheFunction) {
  for (oop r : receivers())
    for (oop i : indices(r)) prim(60, r, {i});
}

TEST_F(TPrimAt, AtPutLikeTheFunction) {
  oop newObject = array(1, fixtureNew);
  for (oop r : receivers())
    for (oop i : indices(r))
      for (oop v : {I(0), I(255), I(256), I(-1), heap.nil, newObject, C('b')}) prim(61, r, {i, v});
}

TEST_F(TPrimAt, SizeLikeTheFunction) {
  for (oop r : receivers()) prim(62, r, {});
}

TEST_F(TPrimAt, TheCommonCasesAnswerInLine) {
  oop a = array(3), b = bytes(3), big = array(600);
  struct Case {
    q32 number;
    oop rcvr;
    std::vector<oop> args;
    oop answer;
  } cases[] = {
      {60, a, {I(3)}, I(102)},         {60, b, {I(1)}, I(1)},          {60, big, {I(600)}, I(699)},
      {61, a, {I(1), I(9)}, I(9)},     {61, b, {I(3), I(255)}, I(255)}, {62, a, {}, I(3)},
      {62, b, {}, I(3)},               {62, array(0), {}, I(0)},       {62, big, {}, I(600)},
  };
  for (const Case &c : cases) {
    TPrimRun run = prim(c.number, c.rcvr, c.args);
    EXPECT_EQ(run.kind, TPrimRun::answered) << describe(c.number, c.rcvr, c.args, false);
    EXPECT_EQ(run.answer, c.answer) << describe(c.number, c.rcvr, c.args, false);
  }
}

TEST_F(TPrimAt, RandomIndices) {
  std::mt19937 random(131);
  oop a = array(700), b = bytes(2100);
  std::uniform_int_distribution<oopInt> index(-50, 2200);
  for (int k = 0; k < 300; k++) {
    oop i = I(index(random));
    prim(60, a, {i});
    prim(60, b, {i});
    prim(61, a, {i, I(k)});
    prim(61, b, {i, I(k % 300)});
  }
}

// In a method of a class of indexed slots alone (an Array) at:, at:put:
// and size test the receiver's class word against it before the general
// path, and in a superclass's method against Array: the same outcomes for
// every receiver, their own failure exits (beyond either end, immutable)
// restoring the arguments, and more words than elsewhere.
TEST_F(TPrimAt, InAnArrayClassMethodLikeTheFunction) {
  oop newObject = array(1, fixtureNew), a = array(3);
  vMethodInfo saved = tVInfo;
  tPrimDef at = defOf(txSubscriptPrimDefs, 60);
  q32 generalWords = runTranslated(at, false, a, {I(1)}).words;
  tVInfo.mclass = heap.arrayClass;
  for (q32 number : {60u, 61u, 62u}) {
    tVInfo.primIndex = int(number);
    for (oop r : receivers()) {
      if (number == 62) prim(62, r, {});
      for (oop i : indices(r)) {
        if (number == 60) prim(60, r, {i});
        if (number == 61)
          for (oop v : {I(7), newObject}) prim(61, r, {i, v});
      }
    }
  }
  tVInfo.primIndex = 60;
  TPrimRun run = prim(60, a, {I(3)});
  EXPECT_EQ(run.answer, I(102));
  EXPECT_GT(run.words, generalWords);
  // A class with named slots gets the general code alone, a superclass of
  // Array the test for Array.
  tVInfo.mclass = namedClass;
  EXPECT_EQ(runTranslated(at, false, a, {I(1)}).words, generalWords);
  tVInfo.mclass = heap.objectClass;
  EXPECT_GT(runTranslated(at, false, a, {I(1)}).words, generalWords);
  tVInfo = saved;
}

// Streams: slots collection, position, read limit, write limit.  nextPut:
// changes its stream, so each run gets a stream of its own.
TEST_F(TPrimAt, StreamsLikeTheFunction) {
  struct Spec {
    oop collectionClass;
    q32 size;
    bool immutableCollection;
    oop position, readLimit, writeLimit;
  } specs[] = {
      {heap.byteStringClass, 10, false, I(0), I(10), I(10)},     {heap.byteStringClass, 10, false, I(9), I(10), I(10)},
      {heap.byteStringClass, 10, false, I(10), I(10), I(10)},    {heap.byteStringClass, 10, false, I(5), I(3), I(5)},
      {heap.byteStringClass, 10, false, I(0), I(10), I(20)},     {heap.byteStringClass, 10, false, heap.nil, I(1), I(1)},
      {heap.byteStringClass, 10, false, I(0), heap.nil, heap.nil}, {heap.twoByteStringClass, 10, false, I(0), I(10), I(10)},
      {heap.byteStringClass, 4, true, I(0), I(4), I(4)},          {heap.byteStringClass, 10, false, I(-1), I(10), I(10)},
      {0, 0, false, I(0), I(1), I(1)},
  };
  auto stream = [&](const Spec &sp) {
    oop c = I(3);
    if (sp.collectionClass) c = heap.byteObj(fixtureOld, sp.collectionClass, sp.size);
    if (sp.immutableCollection) immutable(c);
    oop s = heap.ptrObj(fixtureOld, plainClass, 4);
    for (q32 i = 0; i < 4; i++) objSetSlotNoCheck(s, i, i == 0 ? c : i == 1 ? sp.position : i == 2 ? sp.readLimit : sp.writeLimit);
    return s;
  };
  tPrimDef nextPut = defOf(txSubscriptPrimDefs, 66);
  for (const Spec &sp : specs) {
    prim(65, stream(sp), {});
    prim(67, stream(sp), {});
    for (oop v : {C('a'), C(255), C(256), I(97), heap.nil}) {
      oop mine = stream(sp), theirs = stream(sp);
      std::string what = describe(66, mine, {v}, false);
      TPrimRun run = runTranslated(nextPut, false, mine, {v});
      ASSERT_NE(run.kind, TPrimRun::faulted) << what;
      if (run.kind != TPrimRun::answered) {
        EXPECT_EQ(run.regs[0], mine) << what;
        EXPECT_EQ(run.regs[1], v) << what;
        continue;
      }
      PrimOutcome c = runFunction(66, nextPut.cProc, theirs, {v});
      ASSERT_FALSE(c.failed) << what << ": answered where the function fails";
      EXPECT_EQ(run.answer, c.answer) << what;
      EXPECT_EQ(objSlot(mine, 1), objSlot(theirs, 1)) << what << ": the position";
      EXPECT_TRUE(sameValue(objSlot(mine, 0), objSlot(theirs, 0))) << what << ": the collection";
    }
  }
  // nextPut: $a at position 0 stores 97, moves to 1 and answers $a.
  oop s = stream(specs[0]);
  TPrimRun run = runTranslated(nextPut, false, s, {C('a')});
  EXPECT_EQ(run.kind, TPrimRun::answered);
  EXPECT_EQ(run.answer, C('a'));
  EXPECT_EQ(objBytePtr(objSlot(s, 0))[0], 'a');
  EXPECT_EQ(objSlot(s, 1), I(1));
}

// Byte objects of odd and even sizes: a 16-bit element that would run past
// an odd size fails, as in the primitive function.
TEST_F(TPrimAt, ByteAccessorsLikeTheFunction) {
  std::vector<oop> objects;
  for (oop cls : {heap.byteStringClass, heap.byteArrayClass, heap.twoByteStringClass, heap.wordArrayClass})
    for (q32 n : {0u, 1u, 2u, 3u, 4u, 5u, 2015u, 2016u, 2017u}) {
      oop o = heap.byteObj(fixtureOld, cls, n);
      for (q32 i = 0; i < n; i++) objBytePtr(o)[i] = q8(i * 37 + 5);
      objects.push_back(o);
    }
  objects.push_back(immutable(heap.byteObj(fixtureOld, heap.byteArrayClass, 4)));
  objects.push_back(immutable(heap.byteObj(fixtureOld, heap.twoByteStringClass, 4)));
  std::vector<oop> values = {I(0), I(255), I(256), I(65535), I(65536), I(-1), C('a'), C(255), C(256), C(65535),
                             C(65536), heap.nil};
  for (oop o : objects) {
    std::vector<oop> idx = indices(o);
    for (oop i : idx) {
      for (q32 reader : {63u, 412u, 420u, 423u}) prim(reader, o, {i});
      for (q32 writer : {64u, 413u, 421u, 424u})
        for (oop v : values) write(writer, o, {i, v});
    }
  }
}

// Unsigned shorts and longs, Floats and Doubles at any byte offset, over
// bodies of every length around the field widths, fields holding
// infinities, NaNs and integers on either side of the SmallInteger range,
// with the engine accepting infinities and NaNs and not.
TEST_F(TPrimAt, TypedFieldsLikeTheFunction) {
  std::vector<oop> objects;
  for (q32 n : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 12u, 2016u}) {
    oop o = heap.byteObj(fixtureOld, heap.byteArrayClass, n);
    for (q32 i = 0; i < n; i++) objBytePtr(o)[i] = q8(i * 89 + 0xF3);
    objects.push_back(o);
  }
  oop fields = heap.byteObj(fixtureOld, heap.byteArrayClass, 40);
  const q32 words[] = {0x7F800000, 0x7FC00001, 0x00000000, 0x7FF00000, 0x1FFFFFFF, 0x20000000, 0x40000000,
                       0xFFFFFFFF, 0x3F800000, 0x80000001};
  memcpy(objBytePtr(fields), words, sizeof words);
  objects.push_back(fields);
  objects.push_back(immutable(heap.byteObj(fixtureOld, heap.byteArrayClass, 16)));
  std::vector<oop> values = {I(0), I(-7), I(maxSmallInt), floatObj(1.5f), floatObj(-0.0f), doubleObj(-2.25),
                             doubleObj(1e300), heap.nil, C('a'), array(2)};
  for (bool ieee : {false, true}) {
    IEEEInfNaN = ieee;
    EdenMark mark;
    for (oop o : objects) {
      std::vector<oop> idx = indices(o);
      for (oopInt k = 1; k <= 10; k++) idx.push_back(I(k));
      for (oop i : idx) {
        for (q32 reader : {540u, 544u, 548u, 550u}) prim(reader, o, {i});
        for (q32 writer : {549u, 551u})
          for (oop v : values) write(writer, o, {i, v});
      }
    }
    // The Floats and Doubles allocated in line among the answers.
    EXPECT_TRUE(heap.heapOk());
  }
}

// What the typed accessors do in line, and what they leave to the function.
TEST_F(TPrimAt, TypedFieldsInLineAndDeclined) {
  IEEEInfNaN = false;
  oop o = heap.byteObj(fixtureOld, heap.byteArrayClass, 24);
  const q32 words[] = {0x11223344, 0x1FFFFFFF, 0x20000000, 0x7F800000, 0x3FC00000, 0x55667788};
  memcpy(objBytePtr(o), words, sizeof words);
  auto hostShort = [&](q32 offset) {
    q16 v;
    memcpy(&v, objBytePtr(o) + offset, 2);
    return I(v);
  };
  oop aFloat = floatObj(2.5f), aDouble = doubleObj(-3.75);
  struct Case {
    q32 number;
    std::vector<oop> args;
    bool inLine;
  } cases[] = {
      {540, {I(1)}, true},        {540, {I(2)}, true},           {540, {I(23)}, true},        {540, {I(24)}, false},
      {544, {I(1)}, true},        {544, {I(5)}, true},           {544, {I(9)}, false},        {544, {I(2)}, false},
      {548, {I(17)}, true},       {548, {I(18)}, true},          {548, {I(13)}, false},       {550, {I(1)}, true},
      {550, {I(3)}, true},        {550, {I(17)}, true},          {550, {I(18)}, false},       {549, {I(1), aFloat}, true},
      {549, {I(2), aFloat}, true}, {549, {I(1), I(3)}, false},   {549, {I(1), aDouble}, false}, {551, {I(1), aDouble}, true},
      {551, {I(7), aDouble}, true}, {551, {I(1), aFloat}, false}, {551, {I(17), aDouble}, true}, {551, {I(18), aDouble}, false},
  };
  for (const Case &c : cases) {
    std::string what = describe(c.number, o, c.args, false);
    TPrimRun run = c.number == 549 || c.number == 551 ? write(c.number, o, c.args) : prim(c.number, o, c.args);
    EXPECT_EQ(run.kind, c.inLine ? TPrimRun::answered : TPrimRun::fellBack) << what;
    if (c.number == 540 && c.inLine) { EXPECT_EQ(run.answer, hostShort(q32(oopIntVal(c.args[0]) - 1))) << what; }
    if (c.number == 549 || c.number == 551) {
      if (c.inLine) { EXPECT_EQ(run.answer, c.args[1]) << what << ": answers the stored value"; }
      memcpy(objBytePtr(o), words, sizeof words);
    }
  }
  // The Floats answered in line hold the field's bits.
  TPrimRun f = prim(548, o, {I(17)});
  ASSERT_EQ(f.kind, TPrimRun::answered);
  EXPECT_EQ(objClassTag(f.answer), floatClass);
  EXPECT_EQ(floatOf(f.answer), 1.5f);
  TPrimRun d = prim(550, o, {I(5)});
  ASSERT_EQ(d.kind, TPrimRun::answered);
  EXPECT_EQ(objClassTag(d.answer), doubleClass);
  double expected;
  memcpy(&expected, objBytePtr(o) + 4, 8);
  EXPECT_EQ(memcmp(objBytePtr(d.answer), &expected, 8), 0);
  // No room below eden's warning threshold: the function allocates.
  {
    EdenMark mark;
    eden.firstFreeSlot = eden.warningThreshold - 12;
    EXPECT_EQ(prim(548, o, {I(17)}).kind, TPrimRun::fellBack);
    EXPECT_EQ(prim(550, o, {I(5)}).kind, TPrimRun::fellBack);
  }
}

}  // namespace

namespace {

// String = on every pair among byte strings and byte arrays of lengths
// around the word, equal and differing at the first, a middle and the last
// byte, beside pointer objects (which the function compares slot by slot),
// immutable ones, immediates and nil.
TEST_F(TPrimAt, StringEqualsLikeTheFunction) {
  auto filled = [&](oop cls, q32 n, int differAt) {
    oop o = heap.byteObj(fixtureOld, cls, n);
    for (q32 i = 0; i < n; i++) objBytePtr(o)[i] = q8(i * 13 + 'a');
    if (differAt >= 0 && q32(differAt) < n) objBytePtr(o)[differAt] ^= 0x20;
    return o;
  };
  std::vector<oop> objects;
  for (q32 n : {0u, 1u, 3u, 4u, 5u, 8u, 9u, 2015u, 2016u, 2017u})
    for (int differAt : {-1, 0, int(n / 2), int(n) - 1}) objects.push_back(filled(heap.byteStringClass, n, differAt));
  objects.push_back(filled(heap.byteArrayClass, 5, -1));
  objects.push_back(immutable(filled(heap.byteStringClass, 5, -1)));
  for (oop o : std::vector<oop>{array(0), array(3), array(3), hybridContext(), I(5), C('a'), heap.nil})
    objects.push_back(o);
  for (oop r : objects)
    for (oop a : objects) prim(223, r, {a});
}

// Byte strings answer in line, equal or not, whatever their lengths.
TEST_F(TPrimAt, StringEqualsAnswersInLine) {
  auto text = [&](const char *s) {
    q32 n = q32(strlen(s));
    oop o = heap.byteObj(fixtureOld, heap.byteStringClass, n);
    if (n) memcpy(objBytePtr(o), s, n);  // an empty String has no bytes to point at
    return o;
  };
  struct Case {
    const char *a, *b;
    bool equal;
  } cases[] = {{"", "", true},           {"a", "a", true},         {"{", "}", false},
               {"abcd", "abcd", true},   {"abcd", "abce", false},  {"abcde", "abcdf", false},
               {"abcde", "abcd", false}, {"xbcdefgh", "abcdefgh", false},
               {"a much longer text than a word or two", "a much longer text than a word or two", true}};
  for (const Case &c : cases) {
    TPrimRun run = prim(223, text(c.a), {text(c.b)});
    EXPECT_EQ(run.kind, TPrimRun::answered) << c.a << " = " << c.b;
    EXPECT_EQ(run.answer, c.equal ? heap.trueObj : heap.falseObj) << c.a << " = " << c.b;
  }
}

// The content hash of byte objects of every length around the word and
// of every byte value, beside pointer objects, immediates and nil, which
// fail as in the function.
TEST_F(TPrimAt, ByteHashLikeTheFunction) {
  std::vector<oop> objects;
  for (oop cls : {heap.byteStringClass, heap.byteArrayClass})
    for (q32 n : {0u, 1u, 3u, 4u, 5u, 255u, 2016u, 2017u}) {
      oop o = heap.byteObj(fixtureOld, cls, n);
      for (q32 i = 0; i < n; i++) objBytePtr(o)[i] = q8(i * 101 + 255);
      objects.push_back(o);
    }
  objects.push_back(immutable(bytes(7)));
  for (oop o : std::vector<oop>{array(0), array(3), hybridContext(), I(5), C('a'), heap.nil}) objects.push_back(o);
  for (oop o : objects) {
    TPrimRun run = prim(1700, o, {});
    if (isByteObject(o)) {
      EXPECT_EQ(run.kind, TPrimRun::answered) << describe(1700, o, {}, false);
    }
  }
}

}  // namespace


namespace {

// Character starts through the kernel's hint (1713).  The function is the
// oracle for the hint too: an answer in line leaves the hint's slots as the
// function leaves them from the same state.
class TPrimCharacterStart : public TPrimAt {
protected:
  void SetUp() override {
    TPrimAt::SetUp();
    initUtf8Primitives();
  }
  oop text(const std::string &s, bool frozen = true) {
    oop o = heap.byteObj(fixtureOld, heap.byteStringClass, q32(s.size()));
    if (!s.empty()) memcpy(objBytePtr(o), s.data(), s.size());
    return frozen ? immutable(o) : o;
  }
  oop weakArray(q32 slots) {
    oop o = heap.ptrObj(fixtureNew, heap.weakArrayClass, slots);
    objSetMiscBits(o, isGCSpecialBit);
    return o;
  }
  // A hint as the function leaves it: [s] counted, character [c] at byte [b].
  oop hintOf(oop s, oop length, oop c, oop b, q32 clearings = immutabilityClearings) {
    oop h = weakArray(5);
    for (auto [slot, v] : {std::pair{0, s}, {1, c}, {2, b}, {3, length}, {4, I(oopInt(clearings & 0x3fffffff))}})
      objSetSlotNoCheck(h, q32(slot), v);
    return h;
  }
  static std::vector<oop> slotsOf(oop o) {
    if (!oopIsObj(o) || !objHasPtrs(o)) return {};
    return std::vector<oop>(objOopPtr(o), objOopPtr(o) + objOopDataSlots(o));
  }
  static void putBack(oop o, const std::vector<oop> &slots) {
    for (q32 i = 0; i < slots.size(); i++) objSetSlotNoCheck(o, i, slots[i]);
  }
  // What a run may change besides the hint: a mutable string the function
  // lends the immutable bit, and the clearings that counts.
  struct World {
    std::vector<oop> hint;
    bool frozen;
    q32 clearings;
  };
  static World worldOf(oop s, oop hint) {
    return {slotsOf(hint), oopIsObj(s) && objIsFrozen(s), immutabilityClearings};
  }
  static void putBack(oop s, oop hint, const World &w) {
    objEndLoans();
    if (oopIsObj(s)) objSetImmutable(s, w.frozen);
    immutabilityClearings = w.clearings;
    putBack(hint, w.hint);
  }
  // The rig's checks, each run from the hint's state as it came (a run in
  // line writes the hint, and the function must see what the code saw),
  // then the slots an answer in line leaves against the function's; the
  // hint is left as the function left it.
  // [prim] 1713 or 1721 take the index and the hint, 1712 the hint alone.
  TPrimRun hinted(oop s, oop index, oop hint, q32 prim = 1713) {
    World before = worldOf(s, hint);
    std::vector<oop> args = prim == 1712 ? std::vector<oop>{hint} : std::vector<oop>{index, hint};
    tPrimDef def = defOf(txSubscriptPrimDefs, prim);
    TPrimRun runs[2];
    for (bool discarded : {false, true}) {
      putBack(s, hint, before);
      runs[discarded] = runTranslated(def, discarded, s, args);
      std::vector<oop> inLine = slotsOf(hint);
      EXPECT_NE(runs[discarded].kind, TPrimRun::failedDiscarded) << describe(prim, s, args, discarded);
      putBack(s, hint, before);
      checkRun(def, runs[discarded], discarded, s, args);
      putBack(s, hint, before);
      runFunction(prim, def.cProc, s, args);
      if (runs[discarded].kind == TPrimRun::answered) {
        EXPECT_EQ(inLine, slotsOf(hint)) << describe(prim, s, args, discarded);
      }
    }
    return runs[false];
  }
};

// Texts of every kind beside hints in every state the function tells
// apart, at indices around both ends.
TEST_F(TPrimCharacterStart, LikeTheFunction) {
  std::string ascii(100, 'x'), mixed;
  for (int i = 0; i < 40; i++) mixed += i % 3 ? "ab" : "\xC3\xA9";
  // Bytes changed under an immutable text's count, as no primitive changes them.
  oop tampered = text(ascii);
  objBytePtr(tampered)[1] = 0x80;
  oop texts[] = {text(ascii),
                 text(mixed),
                 text("short"),
                 text("a\xC3\xA9\xE2\x82\xAC" "b\x80"),
                 text("a\xC3\xA9\xE2\x82\xAC" "b", false),
                 text(std::string(64, 'z')),
                 text(std::string(65, 'z')),
                 text(std::string(64, 'z'), false),
                 text(ascii, false),
                 text(""),
                 tampered,
                 text(std::string(2100, 'y')),
                 bytes(70),
                 bytes(7),
                 array(5),
                 I(5),
                 heap.nil};
  for (oop s : texts) {
    bool isText = oopIsObj(s) && !objHasPtrs(s);
    q32 size = isText ? objDataSize(s) : 0;
    oop length = I(isText ? oopInt(utf8CharacterCount(objBytePtr(s), size)) : 0);
    oop other = text(ascii);
    std::vector<oop> hints = {heap.nil, I(3), weakArray(5), weakArray(4), array(5),
                              hintOf(s, length, I(0), I(0)),
                              hintOf(s, length, I(2), I(1)),
                              hintOf(s, I(oopInt(size)), I(2), I(1)),
                              hintOf(s, length, I(1), I(1)),        // byte 1 of a two-byte character
                              hintOf(s, length, I(0), I(1)),
                              hintOf(s, length, I(oopInt(size)), I(oopInt(size) - 1)),
                              hintOf(s, length, I(-1), I(0)),
                              hintOf(s, length, I(3), I(-4)),
                              hintOf(s, length, C('a'), I(0)),
                              hintOf(s, length, I(1), heap.nil),
                              hintOf(s, I(oopInt(size) + 1), I(0), I(0)),
                              hintOf(s, length, I(0), I(0), immutabilityClearings + 1),
                              hintOf(other, I(100), I(0), I(0)),
                              immutable(hintOf(s, length, I(0), I(0)))};
    oop asArray = array(5);
    for (q32 i = 0; i < 5; i++) objSetSlotNoCheck(asArray, i, objSlot(hints[6], i));
    hints.push_back(asArray);
    for (oop h : hints) {
      for (oop i : {I(1), I(2), I(oopInt(size) - 1), I(oopInt(size)), I(oopInt(size) + 1), I(0), I(-1), C('a'),
                    heap.nil})
        for (q32 prim : {1713u, 1721u}) {
          std::vector<oop> fresh = slotsOf(h);
          hinted(s, i, h, prim);
          putBack(h, fresh);
        }
      std::vector<oop> fresh = slotsOf(h);
      hinted(s, heap.nil, h, 1712);
      putBack(h, fresh);
    }
  }
}

// A long literal text read character after character, forwards and back,
// answers in line once the function has counted it, and so do short texts
// read from their start; a long text with multi-byte characters, a long
// mutable one and one the hint does not describe are the function's.
TEST_F(TPrimCharacterStart, AnAsciiLiteralAnswersInLine) {
  std::string s;
  for (int i = 0; i < 90; i++) s += char('a' + i % 26);
  oop ascii = text(s), hint = weakArray(5);
  hinted(ascii, I(1), hint);  // the function counts the text
  for (oopInt k = 1; k <= 90; k++) {
    TPrimRun run = hinted(ascii, I(k), hint);
    EXPECT_EQ(run.kind, TPrimRun::answered) << k;
    EXPECT_EQ(run.answer, I(k));
  }
  for (oopInt k = 90; k >= 1; k -= 7) EXPECT_EQ(hinted(ascii, I(k), hint).kind, TPrimRun::answered) << k;
  struct Case {
    const char *what;
    oop s;
  } declined[] = {{"multi-byte", text(s + "\xC3\xA9")}};
  for (const Case &c : declined) {
    oop h = weakArray(5);
    hinted(c.s, I(1), h);
    EXPECT_EQ(hinted(c.s, I(2), h).kind, TPrimRun::fellBack) << c.what;
  }
  // A long mutable text is lent the immutable bit by the function's first
  // look-up, and read in line from then on.
  oop lent = text(s, false), h = weakArray(5);
  hinted(lent, I(1), h);
  EXPECT_TRUE(objIsLent(lent));
  EXPECT_EQ(hinted(lent, I(2), h).kind, TPrimRun::answered) << "mutable";
  EXPECT_EQ(hinted(text(s), I(2), hint).kind, TPrimRun::fellBack) << "another text";
  struct Short {
    oop s, index, hint, answer;
  } fromStart[] = {{text("null"), I(4), hint, I(4)},
                   {text("null"), I(1), heap.nil, I(1)},
                   {text("x\xC3\xA9y", false), I(3), hint, I(4)},
                   {text("\xE2\x82\xAC!"), I(2), heap.nil, I(4)}};
  for (const Short &c : fromStart) {
    TPrimRun run = hinted(c.s, c.index, c.hint);
    EXPECT_EQ(run.kind, TPrimRun::answered) << describe(1713, c.s, {c.index, c.hint}, false);
    EXPECT_EQ(run.answer, c.answer) << describe(1713, c.s, {c.index, c.hint}, false);
  }
}

// Without a hint: a String of at most 64 bytes answers its count and its
// characters in line where it is ASCII up to the character read, and from
// the function otherwise; a longer one fails (in line when the error code
// is discarded), as the function does, for its method to take the hint.
TEST_F(TPrimCharacterStart, ShortStringsWithoutAHint) {
  struct Case {
    oop s;
    bool asciiText, isShort;
  } cases[] = {{text("short"), true, true},           {text("short", false), true, true},
               {text(std::string(64, 'z')), true, true}, {text(std::string(65, 'z')), true, false},
               {text(std::string(200, 'z'), false), true, false}, {text("a\xC3\xA9" "b"), false, true},
               {text(""), true, true}};
  for (const Case &c : cases) {
    q32 size = objDataSize(c.s);
    TPrimRun count = prim(1726, c.s, {});
    EXPECT_EQ(count.kind == TPrimRun::answered, c.asciiText && c.isShort) << describe(1726, c.s, {}, false);
    for (oop i : {I(1), I(2), I(oopInt(size)), I(oopInt(size) + 1), I(0), C('a')}) {
      TPrimRun at = prim(1727, c.s, {i});
      bool inRange = oopIsInt(i) && oopIntVal(i) >= 1 && oopIntVal(i) <= oopInt(size);
      if (c.asciiText) {
        EXPECT_EQ(at.kind == TPrimRun::answered, c.isShort && inRange) << describe(1727, c.s, {i}, false);
      }
    }
  }
  // Words are read whole: a character in the word of the one read sends
  // the string to the function.
  EXPECT_EQ(prim(1727, text("abcd\xC3\xA9" "b"), {I(4)}).kind, TPrimRun::answered);
  EXPECT_EQ(prim(1727, text("a\xC3\xA9" "b"), {I(1)}).kind, TPrimRun::fellBack);
  EXPECT_EQ(prim(1726, array(3), {}).kind, TPrimRun::fellBack);
}

// The character count and the character at an index of ASCII text answer
// in line: a long literal the hint counts, and a short text up to the word
// of the last byte read, mutable or not; text with a byte from 128 on before it, a
// long text the hint does not describe and a long mutable one are the
// function's.
TEST_F(TPrimCharacterStart, AsciiCountsAndCharactersAnswerInLine) {
  std::string s;
  for (int i = 0; i < 90; i++) s += char('a' + i % 26);
  oop ascii = text(s), hint = weakArray(5);
  hinted(ascii, heap.nil, hint, 1712);  // the function counts the text
  EXPECT_EQ(hinted(ascii, heap.nil, hint, 1712).answer, I(90));
  for (oopInt k = 1; k <= 90; k += 11) {
    TPrimRun run = hinted(ascii, I(k), hint, 1721);
    EXPECT_EQ(run.kind, TPrimRun::answered) << k;
    EXPECT_EQ(run.answer, C(q32(s[size_t(k - 1)]))) << k;
  }
  struct Case {
    oop s, index, hint;
    bool inLine;
  } cases[] = {{text("short"), I(5), heap.nil, true},
               {text("short", false), I(2), hint, true},
               {text("abcd\xC3\xA9"), I(4), heap.nil, true},   // the words read are ASCII
               {text("abcd\xC3\xA9"), I(5), heap.nil, false},
               {text("ab\xC3\xA9"), I(2), heap.nil, false},    // a word holds the two-byte character
               {text("\xC3\xA9" "ab"), I(3), heap.nil, false},
               {text(s + "\xC3\xA9"), I(80), weakArray(5), false},
               {text(s), I(2), weakArray(5), false},               // the function counts it
               {text(s, false), I(70), hint, false},
               {text(s, false), I(64), hint, false},               // the function lends it the bit
               {text(std::string(64, 'm'), false), I(64), hint, true}};
  for (const Case &c : cases) {
    TPrimRun run = hinted(c.s, c.index, c.hint, 1721);
    EXPECT_EQ(run.kind == TPrimRun::answered, c.inLine) << describe(1721, c.s, {c.index, c.hint}, false);
  }
  EXPECT_EQ(hinted(text("short"), heap.nil, heap.nil, 1712).kind, TPrimRun::answered);
  EXPECT_EQ(hinted(text("sh\xC3\xA9rt"), heap.nil, heap.nil, 1712).kind, TPrimRun::fellBack);
  EXPECT_EQ(hinted(text(s, false), heap.nil, hint, 1712).kind, TPrimRun::fellBack);
}

}  // namespace

namespace {

// Double truncated on values at and around every exponent the code tells
// apart (below 1, up to 2^21 from the high word alone, up to 2^29 with the
// low word's bits), both signs, seeded random values across them, and
// receivers that are no plain Double.
TEST_F(TPrimAt, DoubleTruncatedLikeTheFunction) {
  std::vector<double> values = {0.0, -0.0, 5e-324, 0.5, -0.5, 0.9999999999999999, 1.0, -1.0, 1.5, -1.9999,
                                1048575.75, 1048576.0, -1048576.5, 2097151.999, 2097152.25, 4294967.0 / 3,
                                268435455.5, 268435456.75, 536870911.5, -536870911.999, 536870912.0,
                                -536870912.0, 1e300, -1e300, 123456789.987654321};
  values.push_back(std::numeric_limits<double>::infinity());
  values.push_back(-std::numeric_limits<double>::infinity());
  values.push_back(std::numeric_limits<double>::quiet_NaN());
  std::mt19937 random(571);
  std::uniform_real_distribution<double> fraction(1.0, 2.0);
  for (int k = -3; k <= 31; k++)
    for (int n = 0; n < 6; n++) values.push_back((n % 2 ? -1 : 1) * std::ldexp(fraction(random), k));
  for (double x : values) {
    TPrimRun run = prim(571, doubleObj(x), {});
    if (std::fabs(x) < 536870912.0) {
      EXPECT_EQ(run.kind, TPrimRun::answered) << x;
      EXPECT_EQ(run.answer, I(oopInt(std::trunc(x)))) << x;
    }
  }
  oop frozen = immutable(doubleObj(-7.5));
  EXPECT_EQ(prim(571, frozen, {}).answer, I(-7));
  for (oop o : std::vector<oop>{bytes(8), bytes(9), floatObj(2.5f), array(2), I(5), C('a'), heap.nil}) prim(571, o, {});
}

}  // namespace

namespace {

// The byte-range copy (105), whose first two arguments lie on the stack:
// the code runs with a stack of stop, start and the receiver, and the
// function is run from the same bytes.  An answer in line must be the
// function's with the same bytes written and the stack's three words
// popped; every other run must reach the function with the registers and
// the stack as they came.
class TPrimReplace : public TPrimAt {
protected:
  oop stack = 0;

  static q32 &slot(q32 address) { return *hostPtrTo<q32>(address); }
  void SetUp() override {
    TPrimAt::SetUp();
    stack = heap.byteObj(fixtureOld, heap.byteArrayClass, 64);
  }
  oop text(oop cls, q32 n, int seed) {
    oop o = heap.byteObj(fixtureOld, cls, n);
    for (q32 i = 0; i < n; i++) objBytePtr(o)[i] = q8(i * 11 + q32(seed));
    return o;
  }
  static std::vector<q8> bytesOf(oop o) {
    if (!isByteObject(o)) return {};
    return std::vector<q8>(objBytePtr(o), objBytePtr(o) + objDataSize(o));
  }
  static void putBack(oop o, const std::vector<q8> &b) {
    if (!b.empty()) std::copy(b.begin(), b.end(), objBytePtr(o));
  }
  TPrimRun copy(oop rcvr, oop start, oop stop, oop src, oop srcStart) {
    std::vector<oop> args = {start, stop, src, srcStart};
    std::string what = describe(105, rcvr, args, false);
    tPrimDef def = defOf(txSubscriptPrimDefs, 105);
    std::vector<q8> before = bytesOf(rcvr);
    q32 sp = objDataPtr(stack) + 16;
    TPrimRun runs[2];
    for (bool discarded : {false, true}) {
      putBack(rcvr, before);
      slot(sp) = stop;
      slot(sp + 4) = start;
      slot(sp + 8) = rcvr;
      ppcRegs.gpr[18] = sp;
      TPrimRun &run = runs[discarded];
      run = runTranslated(def, discarded, rcvr, {src, srcStart});
      std::vector<q8> inLine = bytesOf(rcvr);
      EXPECT_NE(run.kind, TPrimRun::faulted) << what;
      EXPECT_NE(run.kind, TPrimRun::failedDiscarded) << what << ": the method's code without the function";
      EXPECT_EQ(run.xer & xerSO, 0u) << what;
      putBack(rcvr, before);
      PrimOutcome f = runFunction(105, def.cProc, rcvr, args);
      if (run.kind == TPrimRun::answered) {
        EXPECT_FALSE(f.failed) << what << ": answered where the function fails";
        EXPECT_EQ(run.answer, rcvr) << what;
        EXPECT_EQ(inLine, bytesOf(rcvr)) << what << ": other bytes than the function's";
        EXPECT_EQ(ppcRegs.gpr[18], sp + 12) << what << ": stack not popped";
      } else {
        EXPECT_EQ(inLine, before) << what << ": bytes written before the function";
        EXPECT_EQ(run.regs[0], rcvr) << what;
        EXPECT_EQ(run.regs[1], src) << what;
        EXPECT_EQ(run.regs[2], srcStart) << what;
        EXPECT_EQ(ppcRegs.gpr[18], sp) << what << ": stack moved";
        EXPECT_TRUE(slot(sp) == stop && slot(sp + 4) == start && slot(sp + 8) == rcvr) << what << ": stack written";
      }
    }
    return runs[false];
  }
};

// Receivers and sources of every kind, the receiver as its own source,
// and ranges at and past both ends, empty, reversed and past the length
// copied in line.
TEST_F(TPrimReplace, LikeTheFunction) {
  oop s5 = text(heap.byteStringClass, 5, 1), s70 = text(heap.byteStringClass, 70, 2);
  std::vector<oop> receivers = {text(heap.byteStringClass, 0, 0), s5, s70, text(heap.byteArrayClass, 9, 3),
                                immutable(text(heap.byteStringClass, 6, 4)), array(4), I(5), heap.nil};
  std::vector<oop> sources = {text(heap.byteStringClass, 3, 5), s5, s70, text(heap.byteArrayClass, 70, 6),
                              immutable(text(heap.byteStringClass, 8, 7)), array(8), C('a'), heap.nil};
  std::vector<oop> positions = {I(0), I(1), I(2), I(5), I(6), I(66), I(70), I(71), I(-1), I(maxSmallInt),
                                I(minSmallInt), heap.nil};
  for (oop r : receivers)
    for (oop src : sources)
      for (oop start : positions)
        for (oop stop : positions)
          for (oop from : {I(1), I(3), I(0), C('a')}) copy(r, start, stop, src, from);
}

// The copies string programs make answer in line: a whole short text, a
// part of it at either end of the receiver, and the longest copied here.
TEST_F(TPrimReplace, ShortCopiesAnswerInLine) {
  oop src = text(heap.byteStringClass, 64, 9);
  struct Case {
    q32 size;
    oopInt start, stop, from;
  } cases[] = {{5, 1, 5, 1}, {5, 2, 4, 60}, {10, 10, 10, 64}, {64, 1, 64, 1}, {70, 7, 70, 1}, {3, 1, 1, 33}};
  for (const Case &c : cases) {
    oop r = text(heap.byteStringClass, c.size, 0);
    TPrimRun run = copy(r, I(c.start), I(c.stop), src, I(c.from));
    EXPECT_EQ(run.kind, TPrimRun::answered) << c.size << " " << c.start << " to " << c.stop << " from " << c.from;
  }
  oop r = text(heap.byteStringClass, 65, 0), longer = text(heap.byteStringClass, 65, 1);
  EXPECT_EQ(copy(r, I(1), I(65), longer, I(1)).kind, TPrimRun::fellBack);
}

}  // namespace
