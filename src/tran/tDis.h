// A PowerPC disassembler for listings: one instruction word becomes one line
// of assembler text in the POWER mnemonics ("cal", "cau", "ai", "l", "st",
// "oril", "rlinm"), with registers and branch targets named by callbacks.
#pragma once
#include "mman/mmTypes.h"

#include <cstdio>

// A name for a register number or an address; null or "" for none.
typedef const char *(*disNameProc)(long value);

// Writes the text of the instruction at [inPtr] (no line end) to [outFile]
// and answers the next instruction.  Null callbacks name nothing.
const q8 *disRS6000(const q8 *inPtr, FILE *outFile, disNameProc regProc, disNameProc lblProc);
// The same into [buf]; answers the next instruction.
const q8 *disRS6000ToString(const q8 *inPtr, char *buf, size_t size, disNameProc regProc,
                            disNameProc lblProc);
