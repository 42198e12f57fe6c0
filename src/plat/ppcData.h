// The fast data ranges of native code (ppcData.cpp): the interpreter and
// translated code check an aligned access against them inline, and ask
// ppcDataOk about any other.
#pragma once
#include "mman/mmTypes.h"

// log2 of an access's size (1, 2 or 4 bytes).
constexpr int ppcAlignBits(q32 size) { return size == 4 ? 2 : size == 2 ? 1 : 0; }

// A range from [low], its size in accesses of n bytes in units[n] (n = 1,
// 2, 4): rotating an access's offset from [low] right by its alignment
// bits turns a misaligned one into a huge offset, so one compare against
// units[n] checks both.
struct PpcDataRange {
  q32 low, units[5];
};
struct PpcDataRanges {
  PpcDataRange arena;      // loads and stores
  PpcDataRange globals;    // the engine's largest writable range: loads
  PpcDataRange writable;   // the NATIVE_WRITABLE globals: stores
};
extern PpcDataRanges ppcData;

// Finds the ranges, once (ppcInit calls it).
void ppcDataInit();

// True when [addr, addr + size) may be read (write: written) by native code:
// written, it lies in the arena or the NATIVE_WRITABLE globals.
bool ppcDataOk(q32 addr, q32 size, bool write);
