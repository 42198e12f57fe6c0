// Counting what the interpreter runs (a build configured with
// ENGINE_PPC_COUNT): every instruction, and every pair of kinds run one
// after the other, for choosing the pairs to fuse (ppcCount.cpp).  Other
// builds count nothing.
#pragma once
#include "mman/mmTypes.h"
#include "plat/ppcDecoded.h"

#include <cstddef>
#include <cstdio>

#if ENGINE_PPC_COUNT
constexpr bool ppcCounting = true;
#else
constexpr bool ppcCounting = false;
#endif

// pairs[a][b]: how often kind b ran right after kind a, from the next word
// (only such pairs can be fused); jumps[a][b] the same where b was reached
// by a taken branch.  A glue routine breaks the chain, as the instructions
// around it are not a pair.
constexpr int ppcCountedKinds = ppcCounting ? kindCount : 1;
struct PpcCounts {
  ulonglong executed;
  ulonglong pairs[ppcCountedKinds][ppcCountedKinds];
  ulonglong jumps[ppcCountedKinds][ppcCountedKinds];
  q8 lastKind = kindGlue;
  const void *lastRecord;
};
extern PpcCounts ppcCounts;

// Counts the record about to run (decoding and glue calls are not
// instructions).
inline void ppcCountRun(const void *record, size_t recordSize, q8 kind) {
  PpcCounts &c = ppcCounts;
  if (kind == kindDecode) return;
  if (kind != kindGlue) {
    c.executed++;
    bool next = static_cast<const char *>(record) == static_cast<const char *>(c.lastRecord) + recordSize;
    (next ? c.pairs : c.jumps)[c.lastKind][kind]++;
  }
  c.lastKind = kind;
  c.lastRecord = record;
}

// In the counting build, has the counts written at exit to the file
// ENGINE_PPC_COUNTS names.
void ppcCountAtExit();

// The counting build's run loop counts every instruction it executes and
// every pair of kinds executed one after the other, and does not fuse pairs.
// When the environment names a file in ENGINE_PPC_COUNTS, the counts are
// written there at exit.  Other builds count nothing and answer 0.
ulonglong ppcExecutedCount();
// Writes the instruction count and the [top] most frequent pairs to [out].
void ppcWriteCounts(FILE *out, int top);
