// The C memory primitives: the C heap, byte copies, C strings and single C
// values at addresses, array indices and struct members.
#pragma once
#include "mman/mmTypes.h"

#include <string>

// What the two below answer when a fault ended their touch of C memory
// (never an oop).
constexpr oop cMemFault = 6;

// Reads one value of kind [oDatumKind] at [pData]: the object, 0 when it
// could not be allocated, 2 (never an oop) when pData is null, a kind is
// not a SmallInteger or the kind cannot be read, or cMemFault.  A pointer
// read needs a datum class with two named slots ([oDatumClass]; [oType]
// goes to slot 1).
oop contentsAt(void *pData, oop oPointerKind, oop oDatumKind, oop oDatumClass, oop oType);
// Writes [oDatum] as one value of kind [oDatumKind] at [pData]; answers the
// datum, 0 when refused (nothing is written then; [*why] says why when the
// kind or the datum is refused), or cMemFault.  A C pointer object of an
// earlier run, and a callback freed, are written as no address.
oop contentsAtPut(void *pData, oop oPointerKind, oop oDatumKind, oop oDatum, std::string *why);
// The address of [o] as C keeps it beyond the primitive (in C memory, as a
// callback's answer): as cPointerValue gives it, but a byte object's own
// bytes and a datum's data move to fixed space first, where no collection
// moves them from under C; a string is used in place there, terminated.
// False when [o] is no address or cannot move, or is a two-byte string.
bool lastingPointerValue(oop o, ulonglong *address);
// Whether instances of [cls] can hold a datum: a non-indexable pointer
// class with at least two named slots.
bool isDatumClass(oop cls);

// The fast paths of CPointer class>>address: and CPointer>>valueOfKind: as
// the glue's leaf emitter sees them (stack/glueCMemLeaf.cpp).
enum class CPointerFastPath { none, datum, contents, atKind };
CPointerFastPath cPointerFastPathOf(oop (*fast)(oop, oop));
// CPointer>>at:kind:'s, the fast path of two arguments, or none.
CPointerFastPath cPointerFastPathOf(oop (*fast)(oop, oop, oop));
// How valueOfKind:'s fast path reads each kind 0..34: the integers and
// truth values C memory holds, by their width (0 for any other kind) and
// form.
enum class ReadForm : q8 { none, signedInteger, unsignedInteger, boolean };
struct FastRead {
  q8 width;
  ReadForm form;
};
extern FastRead cPointerFastReads[];
// The registered CPointer class as the C memory primitives last found it
// able to hold a datum, with what that rested on: its header's pointers bit
// and size (a size in the header), its format word and the fixed fields it
// gives.  The leaves compare these rather than check the class again; one
// that differs in any declines to the C fast path, which checks in full and
// records what it found.
struct CheckedPointerClass {
  oop cls;      // never an oop until a class is recorded
  q32 header;   // misc & (hasPtrsBit | miscSizeBits)
  oop format;
  q32 fields;
};
extern CheckedPointerClass checkedPointerClass;

// Fills KindSizeTable and registers the C memory primitives.
void initCSupportPrimitives();
