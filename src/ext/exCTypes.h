// The vocabulary every part of the C call-out interface shares: argument
// kinds and their widths, the slots of an external method, the registry
// slots of the C datum classes and the engine variables the image sets.
// Main thread only.
#pragma once
#include "mman/mmAlloc.h"
#include "mman/mmInteger.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmTypes.h"

#include <bit>
#include <cstdint>
#include <cstring>

// How a C value is described to the engine: ext/exCKinds.def lists the kinds
// and what each one is.  The kinds that name C types take their widths on
// this host (long is 8 bytes); the 32-bit pointer kinds read and write 4
// bytes in C memory, and a host pointer field is kind 24 or 25.
enum ArgumentKind : int {
#define CKIND(name, number, bits, thunk, address, member, callback, result, family) name##Kind = number,
#include "ext/exCKinds.def"
#undef CKIND
  ARGUMENT_KIND_COUNT,
  compositeInRegistersKind = 40,
};
static_assert(ARGUMENT_KIND_COUNT == 35);

// The width of [kind] in bits (8, 16, 32, 64, or 0 for a kind without a
// fixed scalar width); 0 for any value outside 0..34.  Every call-out asks
// it for each argument: inline.
inline int pdNumBitsForKind(int kind) {
  static constexpr q8 widths[] = {
#define CKIND(name, number, bits, thunk, address, member, callback, result, family) bits,
#include "ext/exCKinds.def"
#undef CKIND
  };
  return kind >= 0 && kind < ARGUMENT_KIND_COUNT ? widths[kind] : 0;
}
// Byte widths of the kinds 0..34: their widths in bits rounded up to bytes.
constexpr q8 KindSizeTable[ARGUMENT_KIND_COUNT] = {
#define CKIND(name, number, bits, thunk, address, member, callback, result, family) q8((bits + 7) / 8),
#include "ext/exCKinds.def"
#undef CKIND
};

// Whether [kind] stands for an address: a pointer argument of a callback, a
// result answered as a datum of the result class.  False outside 0..34.
inline bool isAddressKind(int kind) {
  static constexpr bool isAddress[] = {
#define CKIND(name, number, bits, thunk, address, member, callback, result, family) address,
#include "ext/exCKinds.def"
#undef CKIND
  };
  return kind >= 0 && kind < ARGUMENT_KIND_COUNT && isAddress[kind];
}

// The size a callback's argument of [kind] is declared with, its C type's
// on this host (an address 8 bytes); 0 for a kind no callback takes, -1
// for any size (a struct of bytes).
inline int callbackArgumentSize(int kind) {
  static constexpr int sizes[] = {
#define CKIND(name, number, bits, thunk, address, member, callback, result, family) thunk,
#include "ext/exCKinds.def"
#undef CKIND
  };
  return kind >= 0 && kind < ARGUMENT_KIND_COUNT ? sizes[kind] : 0;
}
// The bytes an argument of [kind] takes in the argument object the kernel's
// callbacks declare: a char or a short widened to 4; 0 for a kind that no
// callback takes alone (a struct goes by its type description instead).
inline q32 callbackLayoutSize(int kind) {
  int size = callbackArgumentSize(kind);
  return size == 1 || size == 2 ? 4 : size > 0 ? q32(size) : 0;
}

// How a value of a kind converts between an object and C
// (ext/exKindFamilies.def); the kinds of one family differ only by their
// width (KindSizeTable).
enum class KindFamily : q8 {
#define FAMILY(name, argument, quick, word, plain, result) name,
#include "ext/exKindFamilies.def"
#undef FAMILY
};

// The family of [kind]; other outside 0..34.
inline KindFamily kindFamily(int kind) {
  static constexpr KindFamily families[] = {
#define CKIND(name, number, bits, thunk, address, member, callback, result, family) KindFamily::family,
#include "ext/exCKinds.def"
#undef CKIND
  };
  return kind >= 0 && kind < ARGUMENT_KIND_COUNT ? families[kind] : KindFamily::other;
}

// The integer of [width] bytes (1, 2, 4 or 8) at [p], sign- or
// zero-extended.
inline longlong signedAt(const void *p, q32 width) {
  if (width == 1) return *static_cast<const int8_t *>(p);
  if (width == 2) { int16_t v; memcpy(&v, p, 2); return v; }
  if (width == 4) { int32_t v; memcpy(&v, p, 4); return v; }
  longlong v;
  memcpy(&v, p, 8);
  return v;
}
inline ulonglong unsignedAt(const void *p, q32 width) {
  ulonglong v = 0;
  memcpy(&v, p, width <= 8 ? width : 8);  // the low bytes come first
  return v;
}

// The object of a C integer, as cSignedToOop and cUnsignedToOop make it (0
// when a LargeInteger cannot be allocated), made here for a SmallInteger
// and for a magnitude of four bytes: every callback argument is decoded by
// these, and an address above 2^29 is such a LargeInteger.
inline oop fourByteLargeInteger(int classIndex, q32 magnitude) {
  oop big = allocSmallObjInline(sysOop(classIndex), 4, 0, 0);
  if (big == nonOop) return 0;
  // Least significant byte first: one store on a little-endian host.
  q32 bytes = std::endian::native == std::endian::little ? magnitude : __builtin_bswap32(magnitude);
  memcpy(objBytePtr(big), &bytes, 4);
  return big;
}
inline oop signedObject(longlong v) {
  if (fitsSmallInt(v)) return oopFromInt(oopInt(v));
  ulonglong magnitude = v > 0 ? ulonglong(v) : ~ulonglong(v) + 1;
  if (magnitude > 0xFFFFFFFFull) return cSignedToOop(v);
  return fourByteLargeInteger(v > 0 ? largePositiveIntegerClassX : largeNegativeIntegerClassX, q32(magnitude));
}
inline oop unsignedObject(ulonglong v) {
  if (v <= ulonglong(maxSmallInt)) return oopFromInt(oopInt(v));
  return v > 0xFFFFFFFFull ? cUnsignedToOop(v) : fourByteLargeInteger(largePositiveIntegerClassX, q32(v));
}

// The eight slots of an external method, from externalMethodInstVarOffset.
enum ExternalMethodSlot : int {
  emHandle = 0,         // the function's address, or nil while unlinked
  emSpecifierFlags = 1, // SmallInteger flag word
  emArgumentKinds = 2,  // ByteArray: return kind, then one kind per argument
  emStructArgsSize = 3, // SmallInteger
  emStructReturnSize = 4,
  emDatumClass = 5,     // the class of pointer and composite results
  emResultType = 6,     // stored into slot 1 of a datum result
  emVirtuals = 7,       // nil, or an Array of (class, handle) pairs
  emSlotCount = 8,
};
// Bits of the specifier flag word.
constexpr q32 specLongComputation = 0x08;
constexpr q32 specThreaded = 0x40;
// A variadic function: its fixed arguments plus one in these bits (0 for a
// function that is not variadic).  The arguments past the fixed ones are
// promoted as C promotes them: a float travels as a double.
constexpr q32 specFixedArgsShift = 16;
constexpr q32 specFixedArgsMask = 0xff0000;

// Registry slot indices of the C datum classes (-1 until primitive 336).
extern int CCompositeClassX, CCompositePointerClassX, CPointerClassX, CProcedurePointerClassX, CCallbackClassX,
    CDatumClassX;
// Registry slot of the selector sent for an unlinked call (-1 until 334).
extern int unlinkedCallSelectorX;
// Slot indices the image sets (-1 until then).
extern int externalMethodInstVarOffset;
extern int userPrimitiveMethodHandleOffset;

// The class in registry slot [index], or 0 while the slot is unregistered.
// In line: every CPointer leaf of a callback's block asks it.
inline oop registeredClassAt(int index) {
  if (index < 0 || index > int(maxValidSysOopX())) return 0;
  oop cls = sysOop(index);
  return oopIsObj(cls) && cls != nilOop() ? cls : 0;
}
// Whether [o] (an object) is a kind of the class in registry slot [index];
// false for an unregistered slot.
bool isKindOfRegistered(oop o, int index);
// Whether [o] is a kind of CPointer, CCompositePointer, CProcedurePointer or
// CCallback: an object whose slot 0 holds an address (and slot 2 the token
// of its run, below).
bool isCPointerObject(oop o);

// ---- Runs of the image ------------------------------------------------------------
// C addresses belong to the run of the image that was given them: every C
// object keeps what it knows of its run, and the engine hands C no address
// of an earlier run.  This run's token is an object made on first use and
// kept in a run-time registry slot, which every start empties, so that a
// token an object kept from an earlier run is never this run's.
// The token's registry slot, -1 until it is made (the CPointer leaves read
// it).
extern int runTokenX;
// The token, made when needed; 0 when it cannot be made.
oop runToken();
// The token when it has been made, else 0: nothing then is of this run.
inline oop runTokenIfMade() { return runTokenX >= 0 ? sysOop(runTokenX) : 0; }
// Forgets the token of an image that ran before in this process.
void forgetRunToken();
// Whether [run], what a C function object keeps of its run, is this run:
// the token itself (a function given its address) or the opening of the
// library that answered it while the library is open in this run (an
// Array whose one slot holds the token until the library closes).
bool isThisRun(oop run);
// A C pointer object keeps the token of the run that made it in this slot.
constexpr q32 cPointerRunSlot = 2;
// Whether the C pointer object [o] was made in this run.  One of an
// earlier run hands C no address but 0, which is no run's.  In line: every
// pointer argument and C memory primitive asks it.
inline bool pointerMadeInThisRun(oop o) {
  oop token = runTokenIfMade();
  // The header's size field alone: one past the sizes it holds is larger.
  return token && objSizeField(o) > 4 * cPointerRunSlot && objSlot(o, cPointerRunSlot) == token;
}
// Why such an object of an earlier run is refused.
const char *earlierRunReason(oop o);
// Whether the pointer object [o] is a C pointer object holding an address
// other than 0.
bool holdsCAddress(oop o);
// Whether [o] is a C pointer object of an earlier run holding an address
// other than 0: a primitive sent to one touches no C memory.  This run's
// pointers answer in line: every C memory primitive asks.
inline bool isPointerOfEarlierRun(oop o) {
  return oopIsObj(o) && objHasPtrs(o) && !pointerMadeInThisRun(o) && holdsCAddress(o);
}
// A failure value saying [text]: entry 0 carrying it as a String, or
// entry [entry].
oop failureSaying(const char *text);
oop failureSayingAs(int entry, const char *text);
// Marks [o], a new instance of a datum class, as made in this run when it
// is a C pointer object with the slot; false when no token can be made.
bool stampThisRun(oop o);
