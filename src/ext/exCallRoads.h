// The three roads a call-out takes, named together, and what each does with
// the kinds of each family, read from one table (ext/exKindFamilies.def) so
// that the roads cannot come to convert a family differently:
// - the bound road (ext/exCall): a C function object's binding, made once
//   when the function is first called, passes at most six integer or
//   address words in the integer registers and answers a plain result,
//   with no libffi and no result object;
// - the quick road (ext/exMarshal): a signature's libffi description,
//   prepared once, for scalar and address arguments held in the caller's
//   frame;
// - the whole road (ext/exMarshal): every kind, strings and byte objects
//   copied or pinned, structs, references, threaded calls.
// A road that cannot convert an argument leaves the call to the next one.
#pragma once
#include "ext/exCTypes.h"
#include "mman/mmInteger.h"
#include "mman/mmRegistry.h"
#include "mman/mmTypes.h"

#include <cstddef>
#include <ffi.h>

// How the bound road makes an argument its register word: a 4-byte integer
// extended as its type extends, a 64-bit one whole, an address, a truth
// value as 0 or 1, an object as itself; none where it takes no argument.
enum class BoundWord : q8 { signed32, unsigned32, wide, address, boolean, object, none };

// A family's row of the table (its columns are described with the list).
struct FamilyRoads {
  ffi_type *argument;
  bool quick;
  BoundWord word;
  bool plain;
  ffi_type *result;
};

inline const FamilyRoads &familyRoads(int kind) {
  static constexpr FamilyRoads rows[] = {
#define FAMILY(name, argument, quick, word, plain, result) {argument, quick, BoundWord::word, plain, result},
#include "ext/exKindFamilies.def"
#undef FAMILY
  };
  return rows[size_t(kindFamily(kind))];
}

// The libffi type of a floating [kind]; null for any other kind.
inline ffi_type *floatingType(int kind) {
  return kind == floatKind ? &ffi_type_float : kind == doubleKind ? &ffi_type_double
                                         : kind == longDoubleKind ? &ffi_type_longdouble : nullptr;
}
// The libffi type an argument of [kind] travels as on the quick and whole
// roads; null for one it has none of (a struct's is laid out).
inline ffi_type *argumentType(int kind) {
  ffi_type *own = floatingType(kind);
  return own ? own : familyRoads(kind).argument;
}
// The libffi type a result of [kind] travels as; null for a struct.
inline ffi_type *resultTypeOfKind(int kind) {
  ffi_type *own = floatingType(kind);
  return own ? own : familyRoads(kind).result;
}
// How the bound road passes an argument of [kind].
inline BoundWord boundWord(int kind) {
  BoundWord w = familyRoads(kind).word;
  bool integer = w == BoundWord::signed32 || w == BoundWord::unsigned32;
  return integer && pdNumBitsForKind(kind) == 64 ? BoundWord::wide : w;
}

// The answer of every road for a plain result (familyRoads(kind).plain):
// the integer or truth value of the result word [raw] as wide as [kind],
// nil for void; 0 or nonOop when no integer object can be had.  The bound
// road answers with it after every call: inline.
inline oop plainResultAnswer(int kind, ulonglong raw) {
  q32 width = q32(pdNumBitsForKind(kind)) / 8;
  switch (kindFamily(kind)) {
  case KindFamily::signedInteger: return cSignedToOop(signedAt(&raw, width));
  case KindFamily::unsignedInteger: return cUnsignedToOop(unsignedAt(&raw, width));
  case KindFamily::boolean: return boolOop(unsignedAt(&raw, width) != 0);
  default: return nilOop();
  }
}

// What each road makes of argument [o] of [kind], for the tests that hold
// the roads to one another: its word (wordOf), a refusal (the call fails
// with the argument's index), or the call left to the next road.
enum class RoadArgument : q8 { wordOf, refused, nextRoad };
RoadArgument boundArgument(int kind, oop o, ulonglong *word);
RoadArgument quickArgumentWord(int kind, oop o, ulonglong *word);
// The whole road's conversion of a scalar argument (every family the quick
// road takes but the addresses); nextRoad for any other kind.
RoadArgument wholeScalarArgument(int kind, oop o, ulonglong *word);
