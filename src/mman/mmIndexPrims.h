// Indexed-access primitives: element read, write and count over any object,
// named-variable access, their mirror forms, the element accessors by
// receiver kind and the Character/SmallInteger conversions.  Also the small
// measures that the string and typed-access primitives share with them.
#pragma once
#include "mman/mmObjLayout.h"
#include "mman/mmTypes.h"

#include <cstring>

// Registers the primitives of the indexed-access, string/byte/stream and
// typed-accessor families (57 registrations).
void initSubscriptPrims();

// ---- Shared measures -------------------------------------------------------

// The class whose format describes `o`: its class word, or the registry slot
// a class tag names.  Answers nonOop when a tag names no registry slot.
oop primFormatClassOf(oop o);

// The format word of class [cls].  Answers false when [cls] cannot be read as
// a class: an immediate, a dummy, a byte object, fewer than three slots, or a
// slot 2 that is no SmallInteger.
bool primClassFormat(oop cls, q32 &format);

// The format word of the class of pointer object [o] (tags resolved).
// False when the class cannot be read; see primClassFormat.
bool primObjFormat(oop o, q32 &format);

// A 1-based SmallInteger index as a wide signed value, so that index
// arithmetic with sizes read from the image cannot overflow.
inline longlong primIndex(oop index) { return longlong(oopIntVal(index)); }

// Host-order 16-bit unit [k] (0-based) of a body.  Bodies are word aligned,
// but memcpy keeps the access well defined whatever the alignment.
inline q16 primUnit16(const q8 *bytes, q32 k) {
  q16 v;
  std::memcpy(&v, bytes + 2 * size_t(k), 2);
  return v;
}
inline void primSetUnit16(q8 *bytes, q32 k, q16 v) { std::memcpy(bytes + 2 * size_t(k), &v, 2); }

// ---- Handlers ------------------------------------------------------------------
oop objectAt(oop rcvr, oop index);                                   // 60
oop objectAtPut(oop rcvr, oop index, oop value);                     // 61
oop objectSize(oop rcvr);                                            // 62
oop stringAt(oop rcvr, oop index);                                   // 63
oop stringAtPut(oop rcvr, oop index, oop value);                     // 64
oop instVarAt(oop rcvr, oop index);                                  // 73
oop instVarAtPut(oop rcvr, oop index, oop value);                    // 74
oop mirrorAt(oop mirror, oop obj, oop index);                        // 160
oop mirrorAtPut(oop mirror, oop obj, oop index, oop value);          // 161
oop mirrorSize(oop mirror, oop obj);                                 // 162
oop mirrorInstVarAt(oop mirror, oop obj, oop index);                 // 173
oop mirrorInstVarAtPut(oop mirror, oop obj, oop index, oop value);   // 174
oop asciiStringAt(oop rcvr, oop index);                              // 342
oop asciiStringAtPut(oop rcvr, oop index, oop value);                // 343
oop immediateAsSmallInteger(oop rcvr);                               // 410, 820
oop charWithValue(oop rcvr, oop value);                              // 411
oop string2At(oop rcvr, oop index);                                  // 412
oop string2AtPut(oop rcvr, oop index, oop value);                    // 413
oop byteArrayAt(oop rcvr, oop index);                                // 420
oop byteArrayAtPut(oop rcvr, oop index, oop value);                  // 421
oop wordArrayAt(oop rcvr, oop index);                                // 423
oop wordArrayAtPut(oop rcvr, oop index, oop value);                  // 424
oop largeWordArrayAt(oop rcvr, oop index);                           // 425
oop largeWordArrayAtPut(oop rcvr, oop index, oop value);             // 426
