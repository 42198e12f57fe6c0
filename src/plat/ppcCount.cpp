// The interpreter's counts (see ppcCount.h): kept as it runs, written at
// exit or on demand.
#include "plat/ppcCount.h"

#include "stack/settings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

// Turns the tables that ppcCountRun fills into a text report: the total, then pairs, jumps and
// single kinds, each sorted by frequency. ppcCountAtExit registers the writer, which looks up the
// file name only at exit and writes nothing without one.
PpcCounts ppcCounts;

namespace {

// Generated from the same list as the run loop's labels, so a kind's number indexes its name.
const char *const kindNames[kindCount] = {
#define PPC_OP(name, ...) #name,
#include "plat/ppcOps.def"
#undef PPC_OP
};

void writeCountsAtExit() {
  const char *name = settings().ppcCountsFile;
  if (!name) return;
  if (FILE *out = fopen(name, "w")) {
    // The number of possible pairs, so the limit cuts nothing off.
    ppcWriteCounts(out, kindCount * kindCount);
    fclose(out);
  }
}

}  // namespace

void ppcCountAtExit() {
  if (ppcCounting) atexit(writeCountsAtExit);
}

ulonglong ppcExecutedCount() { return ppcCounts.executed; }

void ppcWriteCounts(FILE *out, int top) {
  fprintf(out, "instructions %llu\n", (unsigned long long)ppcCounts.executed);
  // Without counting the tables are 1 by 1, and the loops up to kindCount would run past them.
  if (!ppcCounting || ppcCounts.executed == 0) return;
  struct Pair {
    ulonglong n;
    int first, second;
  };
  auto byCount = [](const Pair &x, const Pair &y) { return x.n > y.n; };
  auto writePairs = [&](const char *title, const ulonglong (&table)[ppcCountedKinds][ppcCountedKinds]) {
    std::vector<Pair> pairs;
    for (int a = 0; a < kindCount; a++)
      for (int b = 0; b < kindCount; b++)
        if (table[a][b]) pairs.push_back({table[a][b], a, b});
    std::sort(pairs.begin(), pairs.end(), byCount);
    fprintf(out, "%14s %7s  %s\n", title, "%", "first second");
    for (int i = 0; i < top && i < int(pairs.size()); i++)
      fprintf(out, "%14llu %7.3f  %s %s\n", (unsigned long long)pairs[i].n,
              100.0 * double(pairs[i].n) / double(ppcCounts.executed), kindNames[pairs[i].first],
              kindNames[pairs[i].second]);
  };
  writePairs("pairs", ppcCounts.pairs);
  writePairs("jumps", ppcCounts.jumps);
  fprintf(out, "%14s %7s  %s\n", "kinds", "%", "kind");
  std::vector<Pair> kinds;
  for (int b = 0; b < kindCount; b++) {
    ulonglong n = 0;
    // Each counted instruction adds one to a single cell in column b of either table: 5 in pairs
    // and 2 in jumps mean b ran 7 times.
    for (int a = 0; a < kindCount; a++) n += ppcCounts.pairs[a][b] + ppcCounts.jumps[a][b];
    if (n) kinds.push_back({n, b, b});
  }
  std::sort(kinds.begin(), kinds.end(), byCount);
  for (const Pair &k : kinds)
    fprintf(out, "%14llu %7.3f  %s\n", (unsigned long long)k.n,
            100.0 * double(k.n) / double(ppcCounts.executed), kindNames[k.first]);
}
