// A mutator that knows the image file's layout.  Random bit flips rarely
// change two related fields at once (an entry's pointer flag and its size),
// and a changed header word is refused by the checksum; this one rewrites
// the fields the loader trusts most: the object-table entries of the
// registry and of the objects it names (flag words, sizes, class words,
// body pointers), registry slots, the class word of any entry moved to a
// neighbouring entry, and whole sections (cut short, shrunk, swapped),
// keeping the header's checksum right.
#pragma once
#include <cstddef>
#include <cstdint>

// Applies one to three structural changes to the plain (uncompressed)
// image in [data] of [size] bytes, in place, never growing it beyond
// [maxSize].  Answers the new size, or 0 when the input is no image it can
// read (the caller then mutates it byte-wise).
size_t mutateImageStructure(uint8_t *data, size_t size, size_t maxSize, unsigned seed);
