// Method dictionaries for lookup tests: an Array of (selector, method)
// pairs sorted by the selectors' hashes, as the lookup's search expects.
#pragma once
#include "mman/mmObj.h"
#include "support/testHeap.h"

#include <algorithm>
#include <utility>
#include <vector>

inline oop testMethodDictionary(FixtureHeap &heap, std::vector<std::pair<oop, oop>> pairs) {
  for (auto &p : pairs) getObjHash(p.first);
  std::sort(pairs.begin(), pairs.end(), [](auto &a, auto &b) { return objHash(a.first) < objHash(b.first); });
  oop d = heap.array(fixtureOld, q32(2 * pairs.size()));
  for (q32 i = 0; i < pairs.size(); ++i) {
    objSetSlotNoCheck(d, 2 * i, pairs[i].first);
    objSetSlotNoCheck(d, 2 * i + 1, pairs[i].second);
  }
  return d;
}
