// The character scanning primitives: the inner loop of text measurement.
// A scan walks bytes [startX] .. [stopX] of a string from the x position in
// slot 0 of the scanner, maps each byte through a table of 256 16-bit codes
// (0xFFFF marks a stop character) and adds the code's width until the
// position would pass [rightX].  It answers the stop character's byte value,
// scanCrossedMargin or scanReachedEnd, with the end index in slot 1 and the
// position in slot 0 of the scanner.
#pragma once
#include "mman/mmTypes.h"

constexpr oopInt scanReachedEnd = -1;
constexpr oopInt scanCrossedMargin = -2;
constexpr q16 scanStopCode = 0xFFFF;

// Primitive 956: the widths come from the Array in slot 2 of the scanner.
oop primScanCharacters(oop scanner, oop startX, oop stopX, oop sourceString, oop rightX, oop codeMap);
// Primitive 972: the widths come from [widths], a kind of Array whose
// indexable slot p holds the page of widths of codes p * 256 .. p * 256 + 255.
oop primScanByteIndexed(oop scanner, oop startX, oop stopX, oop sourceString, oop rightX, oop codeMap, oop widths);

void initScanCharPrimitives();
