// BitBlt: bit-block transfer on bitmaps of 1 to 32 bits a pixel.  The two
// byte-bitmap primitives (933, 934) combine 1-bit bitmaps held in byte
// objects; the module's exported functions (exBbModule.h) serve BitBlt and
// Form objects.  Every failure names the line of the check that failed.
#pragma once
#include "mman/mmTypes.h"

// Registers primitives 933 and 934.
void initBitBltPrimitives();

// Primitive 933: combines a rectangle of a source byte bitmap (or of none)
// into one of the receiver under rule 0-15; answers the receiver or fails.
oop byteArrayCopyBitsstridewidthxysourcestridewidthxywidthheigthrule(
    oop rcvr, oop destStrideOop, oop destWidthOop, oop destXOop, oop destYOop, oop sourceByteArrayOrNilOop,
    oop sourceStrideOop, oop sourceWidthOop, oop sourceXOop, oop sourceYOop, oop widthOop, oop heightOop,
    oop ruleOop);
// Primitive 934: the same with a 32 x 32 tile in place of the source
// (arguments 7 to 9 are not read).
oop tileArrayCopyBitsstridewidthxysourcestridewidthxywidthheigthrule(
    oop rcvr, oop destStrideOop, oop destWidthOop, oop destXOop, oop destYOop, oop sourceByteArrayOop,
    oop sourceStrideOop, oop sourceWidthOop, oop sourceXOop, oop sourceYOop, oop widthOop, oop heightOop,
    oop ruleOop);
// The common entry of both: checks every argument, failing through
// UPFailPrimitiveAtLine (which does not return), then runs one transfer.
oop byteArrayCopyBitsstridewidthxysourcestridewidthxyhalftonestridewidthheigthrule(
    oop destByteArrayOop, oop destStrideOop, oop destWidthOop, oop destXOop, oop destYOop,
    oop sourceByteArrayOrNilOop, oop sourceStrideOop, oop sourceWidthOop, oop sourceXOop, oop sourceYOop,
    oop tileByteArrayOrNilOop, oop tileStrideOop, oop widthOop, oop heightOop, oop ruleOop);
