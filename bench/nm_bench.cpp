// The native-method zone's hot paths: method-cache hits and misses, a full
// lookup through a three-level class chain, and zone allocation.  Classes
// and methods are laid out by the tests' heap builder.
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "support/testHeap.h"
#include "support/testZone.h"
#include "tran/nmLookup.h"
#include "tran/nmPrimTable.h"
#include "tran/nmZone.h"
#include <benchmark/benchmark.h>
#include <vector>

namespace {

struct LookupHeap {
  FixtureHeap heap;
  oop selector = 0, leaf = 0;
  LookupHeap() {
    heap.setUp(false);
    setUpTestZone();
    initPrimitiveTable();
    selector = heap.string(fixtureOld, "foo");
    getObjHash(selector);
    oop method = heap.array(fixtureOld, 2);
    objSetSlotNoCheck(method, 0, oopFromInt(0));
    // The method is defined at the top of Top <- Middle <- Leaf.
    oop dict = heap.array(fixtureOld, 2);
    objSetSlotNoCheck(dict, 0, selector);
    objSetSlotNoCheck(dict, 1, method);
    oop top = heap.makeClass("Top", heap.objectClass, fmtPointers);
    objSetSlotNoCheck(top, 1, dict);
    oop middle = heap.makeClass("Middle", top, fmtPointers);
    objSetSlotNoCheck(middle, 1, heap.array(fixtureOld, 0));
    leaf = heap.makeClass("Leaf", middle, fmtPointers);
    objSetSlotNoCheck(leaf, 1, heap.array(fixtureOld, 0));
    getObjHash(leaf);
  }
  // Empties both cache slots the lookup of (leaf, selector) may use.
  void evict() const {
    q32 first = q32(objHash(leaf) + selectorHash(selector)) & mCacheMask;
    mCacheEntry(first)->classTag = 0;
    mCacheEntry((first + mCacheSecondProbe) & mCacheMask)->classTag = 0;
  }
};

LookupHeap &lookupHeap() {
  static LookupHeap h;
  return h;
}

// The lookups must find a native method for the figures to mean anything.
bool foundOrSkip(benchmark::State &state, const LookupHeap &h) {
  if (!isTranFailCode(findMethod(h.selector, h.leaf))) return true;
  state.SkipWithError("the lookup found no native method");
  return false;
}

void BM_MethodCacheHit(benchmark::State &state) {
  LookupHeap &h = lookupHeap();
  if (!foundOrSkip(state, h)) return;
  for (auto _ : state) benchmark::DoNotOptimize(findMethod(h.selector, h.leaf));
}
BENCHMARK(BM_MethodCacheHit);

// A miss walks the three dictionaries and finds the native method in its table.
void BM_MethodCacheMissThreeLevels(benchmark::State &state) {
  LookupHeap &h = lookupHeap();
  if (!foundOrSkip(state, h)) return;
  for (auto _ : state) {
    h.evict();
    benchmark::DoNotOptimize(findMethod(h.selector, h.leaf));
  }
}
BENCHMARK(BM_MethodCacheMissThreeLevels);

// Bump allocation of 256-byte native methods; a full zone is emptied untimed.
void BM_ZoneAlloc(benchmark::State &state) {
  setUpTestZone();
  for (auto _ : state) {
    nMethod *nm = nMethodAlloc(256);
    if (nm == nullptr) {
      state.PauseTiming();
      reInitNMethods();
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(nm);
  }
}
BENCHMARK(BM_ZoneAlloc);

// Next-fit allocation into a zone whose every other block is free.
void BM_ZoneAllocNextFit(benchmark::State &state) {
  setUpTestZone();
  std::vector<nMethod *> blocks;
  for (nMethod *nm; (nm = nMethodAlloc(256)) != nullptr;) blocks.push_back(nm);
  size_t next = 0;
  for (auto _ : state) {
    if (next >= blocks.size()) {
      state.PauseTiming();
      for (size_t i = 0; i < blocks.size(); i += 2) nMethodDealloc(blocks[i]);
      next = 0;
      state.ResumeTiming();
    }
    nMethod *nm = nMethodAlloc(256);
    benchmark::DoNotOptimize(nm);
    next += 2;
  }
}
BENCHMARK(BM_ZoneAllocNextFit);

}  // namespace
