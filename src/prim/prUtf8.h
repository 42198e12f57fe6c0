// Character access in UTF-8 byte strings, as the kernel's String counts
// characters: a well-formed UTF-8 sequence of one to four bytes is one
// character, and so is every byte that no such sequence holds (a stray
// continuation byte, a lead byte whose sequence is cut short, an overlong
// form, a surrogate's or a code past U+10FFFF's bytes), which stands for
// the code 0xDC00 + byte: no well-formed text holds those codes, so that
// a String's characters give back its bytes, invalid ones too.
#pragma once
#include "mman/mmTypes.h"

#include <string>
#include <vector>

// The bytes of the character that starts at byte [i] (below [count]).
q32 utf8CharacterBytes(const q8 *bytes, q32 count, q32 i);
// Its code.
q32 utf8CharacterCode(const q8 *bytes, q32 count, q32 i);
// Writes the bytes of the character of [code] to [out] (room for four) and
// answers their count: 0xDC80 to 0xDCFF the byte they stand for, any other
// surrogate and a code past U+10FFFF the replacement character's.
q32 utf8Encode(q32 code, q8 *out);
// The characters in [count] bytes from [bytes].
q32 utf8CharacterCount(const q8 *bytes, q32 count);
// The index (from 0) of the byte that starts character [n] (from 0) of the
// [count] bytes, or [count] when there are n characters or fewer.
q32 utf8CharacterStart(const q8 *bytes, q32 count, q32 n);

// The UTF-16 units of [count] UTF-8 bytes: each well-formed sequence its
// character (two units past U+FFFF), and U+FFFD for each maximal piece of
// an ill-formed one (a truncated sequence, a stray continuation byte, an
// overlong form, a surrogate, a code past U+10FFFF, bytes C0, C1, F5-FF).
std::vector<q16> utf16OfUtf8(const q8 *bytes, size_t count);
// The UTF-8 of [count] UTF-16 units: a surrogate pair is its character, a
// lone surrogate U+FFFD.
std::string utf8OfUtf16(const q16 *units, size_t count);

// Registers primitives 1710 (the character count of a byte object) and 1711
// (the index, from 1, of the byte that starts character n, from 1), and
// 1712 and 1713, the same through a hint: a five-slot WeakArray that
// remembers an immutable string's length and its last character looked up
// (nil for none; any other argument fails them), or a long mutable
// string's, which it borrows the immutable bit for (objLend); 1715, the UTF-16 units
// of its argument's UTF-8 (a byte object's) as a ByteArray in the host's
// order, whatever the receiver.  Through the hint too: 1721 the character
// at an index, 1722 a new String of the characters from start to stop,
// 1723 the index of a string's characters from a start on (0 for none);
// without one: 1720 the character that starts at a byte, 1724 a character
// stored at an index where it takes the bytes of the one it replaces
// (other stores fail, for the kernel to make room), 1725 a new String of
// the characters in reverse order.
void initUtf8Primitives();
