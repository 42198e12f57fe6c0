// Typed accessors of byte objects in the host's byte order: unsigned and
// signed 16-, 32- and 64-bit integers, IEEE single and double floats at any
// 1-based byte index (540-555), and the byte-order query (534).  Registered
// by initSubscriptPrims.
#pragma once
#include "mman/mmTypes.h"

oop isBigEndian(oop rcvr);                          // 534
oop uShortAt(oop rcvr, oop index);                  // 540
oop uShortAtPut(oop rcvr, oop index, oop value);    // 541
oop shortAt(oop rcvr, oop index);                   // 542
oop shortAtPut(oop rcvr, oop index, oop value);     // 543
oop uLongAt(oop rcvr, oop index);                   // 544
oop uLongAtPut(oop rcvr, oop index, oop value);     // 545
oop longAt(oop rcvr, oop index);                    // 546
oop longAtPut(oop rcvr, oop index, oop value);      // 547
oop floatAt(oop rcvr, oop index);                   // 548
oop floatAtPut(oop rcvr, oop index, oop value);     // 549
oop doubleAt(oop rcvr, oop index);                  // 550
oop doubleAtPut(oop rcvr, oop index, oop value);    // 551
oop uLongLongAt(oop rcvr, oop index);               // 552
oop uLongLongAtPut(oop rcvr, oop index, oop value); // 553
oop longLongAt(oop rcvr, oop index);                // 554
oop longLongAtPut(oop rcvr, oop index, oop value);  // 555
