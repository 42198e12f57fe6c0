// Byte-order reversal of loaded memory and of object bodies, for images
// saved by an engine of the other byte order.
#pragma once
#include "mman/mmTypes.h"

// Reverses the four bytes of every word of [bytes] (a multiple of 4) at [addr].
void reverseWords(q32 addr, q32 bytes);
// Body reversals of a non-pointer object, over its byte size rounded up to
// whole words: each word's four bytes; each word's two 16-bit halves; the
// two bytes of each 16-bit unit.
void objReverseFourQ8s(oop objOop);
void objReverseTwoQ16s(oop objOop);
void objReverseTwoQ8s(oop objOop);
