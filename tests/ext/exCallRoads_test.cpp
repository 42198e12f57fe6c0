// The three roads of a call-out against one another, kind by kind: every
// argument the bound road passes it passes as the quick road would, the
// quick road converts a scalar as the whole road does, and the table's
// libffi types are those the bound road's register call stands for.
#include "ext/exCallRoads.h"

#include "ext/cFixture.h"
#include "ext/exCInt.h"
#include "ext/exCTypes.h"
#include "mman/mmInteger.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

class CallRoads : public CFixture {};

const char *roadName(RoadArgument r) {
  return r == RoadArgument::wordOf ? "word" : r == RoadArgument::refused ? "refused" : "next road";
}

TEST_F(CallRoads, EveryKindConvertsAlikeOnEveryRoad) {
  struct Value {
    const char *name;
    oop o;
  };
  std::vector<Value> values = {
      {"0", I(0)}, {"-1", I(-1)}, {"300", I(300)}, {"maxSmallInt", I(maxSmallInt)}, {"minSmallInt", I(minSmallInt)},
      {"$A", oopFromChar('A')}, {"2^40", cSignedToOop(1ll << 40)}, {"-2^40", cSignedToOop(-(1ll << 40))},
      {"2^64-1", cUnsignedToOop(~0ull)}, {"true", T()}, {"false", F()}, {"nil", nil()},
      {"1.5", newCDouble(1.5)}, {"a String", str("x")},
  };
  for (int kind = 0; kind < ARGUMENT_KIND_COUNT; ++kind) {
    for (const Value &v : values) {
      std::string at = "kind " + std::to_string(kind) + ", " + v.name;
      ulonglong bound = 0, quick = 0, whole = 0;
      RoadArgument b = boundArgument(kind, v.o, &bound);
      RoadArgument q = quickArgumentWord(kind, v.o, &quick);
      RoadArgument w = wholeScalarArgument(kind, v.o, &whole);
      EXPECT_NE(b, RoadArgument::refused) << at << ": the bound road leaves what it cannot pass";
      if (b == RoadArgument::wordOf) {
        EXPECT_EQ(q, RoadArgument::wordOf) << at << ": the quick road gives " << roadName(q);
        EXPECT_EQ(bound, quick) << at;
      }
      if (w != RoadArgument::nextRoad) {
        EXPECT_EQ(q, w) << at << ": quick " << roadName(q) << ", whole " << roadName(w);
        if (q == w && w == RoadArgument::wordOf) {
          EXPECT_EQ(quick, whole) << at;
        }
      }
    }
  }
}

// The bound road calls with words in the integer registers: it takes a
// kind exactly when the quick road gives the kind a register word, and
// answers only results that travel as a word, or void.
TEST_F(CallRoads, TheBoundRoadTakesTheKindsOfRegisterWords) {
  for (int kind = 0; kind < ARGUMENT_KIND_COUNT; ++kind) {
    ffi_type *t = familyRoads(kind).quick ? argumentType(kind) : nullptr;
    bool registerWord = t == &ffi_type_sint64 || t == &ffi_type_uint64 || t == &ffi_type_pointer;
    EXPECT_EQ(boundWord(kind) != BoundWord::none, registerWord) << "kind " << kind;
    if (familyRoads(kind).plain) {
      ffi_type *r = resultTypeOfKind(kind);
      EXPECT_TRUE(r == &ffi_type_uint64 || r == &ffi_type_void) << "kind " << kind;
    }
  }
}

// What the quick road (and so every road) makes of a few arguments: C's
// narrowing is left to the callee, a Character passes its code, a truth
// value passes only to a truth kind.
TEST_F(CallRoads, ArgumentsConvertAsTheirKindsSay) {
  struct Case {
    int kind;
    oop o;
    RoadArgument road;
    ulonglong word;
  } cases[] = {
      {charKind, I(300), RoadArgument::wordOf, 300},
      {intKind, I(-1), RoadArgument::wordOf, ~0ull},
      {unsignedIntKind, I(-1), RoadArgument::wordOf, 0xFFFFFFFFull},
      {intKind, oopFromChar('A'), RoadArgument::wordOf, 65},
      {intKind, T(), RoadArgument::refused, 0},
      {longLongKind, cSignedToOop(-(1ll << 40)), RoadArgument::wordOf, ulonglong(-(1ll << 40))},
      {unsignedLongLongKind, cUnsignedToOop(~0ull), RoadArgument::wordOf, ~0ull},
      {booleanLongLongKind, T(), RoadArgument::wordOf, 1},
      {booleanLongLongKind, I(1), RoadArgument::refused, 0},
      {pointer32Kind, nil(), RoadArgument::wordOf, 0},
      {oopKind, nil(), RoadArgument::wordOf, nil()},
  };
  for (const Case &c : cases) {
    ulonglong word = 0;
    EXPECT_EQ(quickArgumentWord(c.kind, c.o, &word), c.road) << "kind " << c.kind;
    if (c.road == RoadArgument::wordOf) {
      EXPECT_EQ(word, c.word) << "kind " << c.kind;
    }
  }
}

}  // namespace
