// Character access in UTF-8 byte strings, as the kernel's String counts
// characters: every byte but a continuation byte (10xxxxxx) starts one.
#pragma once
#include "mman/mmTypes.h"

// The characters in [count] bytes from [bytes].
q32 utf8CharacterCount(const q8 *bytes, q32 count);
// The index (from 0) of the byte that starts character [n] (from 0) of the
// [count] bytes, or [count] when there are n characters or fewer.
q32 utf8CharacterStart(const q8 *bytes, q32 count, q32 n);

// Registers primitives 1710 (the character count of a byte object) and 1711
// (the index, from 1, of the byte that starts character n, from 1), and
// 1712 and 1713, the same through a hint: a five-slot WeakArray that
// remembers an immutable string's length and its last character looked up
// (nil for none; any other argument fails them).
void initUtf8Primitives();
