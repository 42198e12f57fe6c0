// String, byte and stream primitives: stream next/nextPut:/atEnd over
// ByteStrings, byte-range copies (plain and through a map), slot-range copies,
// string equality and comparison, character searches, identity replacement
// and symbol lookup.  Registered by initSubscriptPrims.
#pragma once
#include "mman/mmTypes.h"

oop streamNext(oop stream);                                            // 65
oop streamNextPut(oop stream, oop element);                            // 66
oop streamAtEnd(oop stream);                                           // 67
oop stringReplaceFromToWith(oop rcvr, oop start, oop stop, oop src, oop srcStart);   // 105
oop stringEq(oop rcvr, oop other);                                     // 223
oop string2NextIndexOf(oop rcvr, oop target, oop start, oop stop);    // 344
oop string2PrevIndexOf(oop rcvr, oop target, oop start, oop stop);    // 345
oop stringCompare(oop rcvr, oop other);                                // 417
oop stringNextIndexOf(oop rcvr, oop target, oop start, oop stop);     // 418
oop stringPrevIndexOf(oop rcvr, oop target, oop start, oop stop);     // 419
oop arrayIndexOfReplaceWith(oop rcvr, oop search, oop replacement, oop startX, oop stopX);  // 422
oop scanForString(oop rcvr, oop target);                               // 432
oop arrayReplaceFromToWith(oop rcvr, oop start, oop stop, oop src, oop srcStart);    // 450
oop replaceBytesFromToWithMap(oop rcvr, oop start, oop stop, oop src, oop srcStart, oop map);  // 558
oop replaceBytesFromToWith(oop rcvr, oop start, oop stop, oop src, oop srcStart);    // 559

// The byte copies behind 105, 559 and 558.  Answer 1 when the copy was made
// (or was empty) and 0 when an argument is unacceptable; they never fail the
// primitive themselves.  The mapped copy may stop part way, at a map entry
// above 255, leaving the bytes written before it.
int replaceFromToWith(oop rcvr, oop start, oop stop, oop src, oop srcStart);
int replaceFromToWithMap(oop rcvr, oop start, oop stop, oop src, oop srcStart, oop map);
