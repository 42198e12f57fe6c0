// The bits of the object representation and nothing else: immediate tags,
// the object-table entry, the flag word with its size escapes, class tags
// and class-format bits.  The image writer and the code generator take them
// from here without the engine's state or arena; mmObj.h (which opens with
// the one-page map of these representations) adds the accessors.
#pragma once
#include "mman/mmTypes.h"

#include <cstddef>

// ---- Immediates -------------------------------------------------------------

constexpr oopInt minSmallInt = -536870912; // -2^29
constexpr oopInt maxSmallInt = 536870911;  // 2^29 - 1

constexpr bool oopIsImm(oop o) { return (o & 1) != 0; }
constexpr bool oopIsInt(oop o) { return (o & 3) == 3; }
constexpr bool oopIsChar(oop o) { return (o & 3) == 1; }
// An oop that can name an object-table entry (tag 00, not nonOop).
constexpr bool oopIsObj(oop o) { return (o & 3) == 0 && o != nonOop; }

constexpr oopInt oopIntVal(oop o) { return oopInt(o) >> 2; }
constexpr oopUInt oopCharVal(oop o) { return o >> 2; }
constexpr bool fitsSmallInt(longlong v) { return v >= minSmallInt && v <= maxSmallInt; }
// [v] must fit in 30 bits (fitsSmallInt).
constexpr oop oopFromInt(oopInt v) { return (oopUInt(v) << 2) | 3; }
constexpr oop oopFromChar(oopUInt code) { return (code << 2) | 1; }

// ---- Object-table entries ---------------------------------------------------

// Three 32-bit words, shared with generated code and saved in image files.
struct otEntryS {
  q32 ptr;      // address of the first field; forwarding bits during a scavenge
  q32 classOop; // the class word: a class oop or a class tag
  q32 misc;     // the flag word
};
typedef otEntryS otEntry;
static_assert(sizeof(otEntry) == 12);
static_assert(offsetof(otEntry, ptr) == 0 && offsetof(otEntry, classOop) == 4 &&
              offsetof(otEntry, misc) == 8);

// misc bits and fields.
constexpr q32 hasPtrsBit = 1u << 31;
constexpr q32 isEphemeronNotWeakBit = 1u << 30;
constexpr q32 isMarkedBit = 1u << 29;
constexpr q32 inRtBit = 1u << 28;
constexpr q32 isImmutableBit = 1u << 27;
constexpr int miscSizeShift = 16;
constexpr q32 miscSizeMask = 0x7ff;
constexpr q32 miscSizeBits = miscSizeMask << miscSizeShift;
constexpr q32 inOldRtBit = 1u << 15;
constexpr q32 isGCSpecialBit = 1u << 14;
// Bit 30 without bit 14 marks a pointer object whose size translated code
// trusts: the Array a method makes for its shared temporaries and the
// Array of a block's copied values, whose slots that code reaches without
// a test.  They are marked as they are made, and no become:, one-way
// become, class change or adoption takes one (mmTrusted).
constexpr q32 shapeFixedBit = isEphemeronNotWeakBit;
constexpr q32 hashMask = 0x3fff;
constexpr q32 maxHash = 16383;
// The bits the scavenger borrows as reference-count flags of new objects.
constexpr q32 refCountMask = 0x30008000;

// Size field values.
constexpr q32 maxSizeInHeader = 2015;
constexpr q32 sizeLongVal = 2016;       // long object, count in the overflow word
constexpr q32 sizeLargeSpaceVal = 2017; // data in large space
constexpr q32 sizeFixedSpaceVal = 2018; // data in fixed space, never moved
constexpr q32 sizeHandleSpaceVal = 2019; // data outside every space, never moved
constexpr q32 sizeOvflSlotCount = 1;     // words of the overflow word

// ptr of a perm or old object with an empty body.
constexpr q32 dataPtrForNonNewNoData = 0;

// Forwarding view of ptr during a scavenge.
constexpr q32 forwardedBit = 2;
constexpr q32 needsScanningBit = 1;

// A flag word as an allocator writes it.
constexpr q32 sizeFieldFor(q32 dataSize) {
  return dataSize <= maxSizeInHeader ? dataSize : sizeLongVal;
}
constexpr q32 makeFlagWord(bool ptrs, q32 sizeField) {
  return (ptrs ? hasPtrsBit : 0) | (sizeField & miscSizeMask) << miscSizeShift;
}

// ---- Class tags and class formats -------------------------------------------

constexpr oop hybridMethodContextTag = oopFromInt(4);  // methodContextClassX
constexpr oop hybridBlockContextTag = oopFromInt(5);   // blockContextClassX

constexpr bool classTagIsIndex(oop tag) { return (tag & 1) != 0; }
constexpr bool isHybridContextClassTag(oop tag) {
  return tag == hybridMethodContextTag || tag == hybridBlockContextTag;
}

// Format word (class slot 2) bits.
constexpr q32 classFixedFieldsMask = 0xfff;
constexpr q32 classIndexableBit = 1u << 12;
constexpr q32 classPointersBit = 1u << 14;
constexpr q32 classWeakBit = 1u << 15;
constexpr q32 classEphemeronBit = 1u << 16;

constexpr int classSuperclassSlot = 0;
constexpr int classFormatSlot = 2;
// A class chain longer than this is a damaged image, not a hierarchy: a
// lookup walks up at most this many classes, the receiver's own included.
// The compiler refuses a hierarchy that deep.
constexpr int maxClassChainLength = 4096;
