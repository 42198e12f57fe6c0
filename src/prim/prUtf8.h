// Character access in UTF-8 byte strings, as the kernel's String counts
// characters: every byte but a continuation byte (10xxxxxx) starts one.
#pragma once
#include "mman/mmTypes.h"

#include <string>
#include <vector>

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
// (nil for none; any other argument fails them); and 1715, the UTF-16 units
// of its argument's UTF-8 (a byte object's) as a ByteArray in the host's
// order, whatever the receiver.
void initUtf8Primitives();
