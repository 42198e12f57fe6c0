// Hot paths of the object model: the class-of rule, identity hashes, the
// store check and the allocation fast path (eden inline) of new and new:.
// The heap is a bare arena layout: eden, and an old region of hand-laid
// kernel objects; eden is emptied whenever it fills.
#include "mman/mmObj.h"
#include "mman/mmAlloc.h"
#include "mman/mmNewSpace.h"
#include "mman/mmRt.h"
#include "mman/mmOldRt.h"
#include "stack/primCall.h"
#include "tran/nmPrimTable.h"
#include "support/testZone.h"
#include "mman/mmAllocPrims.h"
#include <benchmark/benchmark.h>

namespace {

constexpr q32 edenBytes = 8u << 20, oldBytes = 1u << 20, rtBytes = 1u << 16;

struct BenchHeap {
  q32 edenBase = 0, oldBase = 0, oldNext = 0, rtBase = 0;
  oop nil = 0, arrayClass = 0, pairClass = 0, oldArray = 0, newArray = 0;

  oop oldObj(oop cls, q32 slots, oop fill) {
    q32 at = oldNext, data = at + 12;
    oldNext = data + 4 * slots;
    otEntry *e = hostPtrTo<otEntry>(at);
    *e = {data, cls, makeFlagWord(true, 4 * slots)};
    for (q32 i = 0; i < slots; ++i) hostPtrTo<oop>(data)[i] = fill;
    return at;
  }
  oop makeClass(q32 format) {
    oop meta = oldObj(0, 4, 0), cls = oldObj(meta, 4, nil);
    objSetSlotNoCheck(cls, 2, oopFromInt(oopInt(format)));
    return cls;
  }
  BenchHeap() {
    edenBase = arenaMap(edenBytes + 4, arenaRW);
    oldBase = oldNext = arenaMap(oldBytes, arenaRW);
    rtBase = arenaMap(rtBytes, arenaRW);
    oldNewSpaceBoundary = edenBase + edenBytes + 4;
    oldPermSpaceBoundary = oldNewSpaceBoundary;  // no perm space
    resetEden();
    nil = oldObj(0, 0, 0);
    arrayClass = makeClass((1u << 14) | (1u << 12));
    pairClass = makeClass((1u << 14) | 2);
    oop registry = oldObj(arrayClass, 60, nil);
    for (int i = 0; i < 60; ++i) objSetSlotNoCheck(registry, q32(i), nil);
    objSetSlotNoCheck(registry, arrayClassX, arrayClass);
    objSetSlotNoCheck(registry, smallIntegerClassX, pairClass);
    objSetSlotNoCheck(registry, characterClassX, pairClass);
    sysOopRegistryOop = registry;
    initSysOopRegistry();
    rt.firstSlot = rt.firstFreeSlot = rtBase;
    rt.boundary = rtBase + rtBytes;
    setRtWarningThreshold();
    oldArray = oldObj(arrayClass, 8, nil);
    newArray = allocVSObj(arrayClass, 8);
    setUpTestZone();
    initPrimitiveTable();
    initAllocationPrims();
  }
  void resetEden() {
    eden = {edenBase, edenBase, edenBase + edenBytes, edenBase + edenBytes};
  }
};

BenchHeap &benchHeap() {
  static BenchHeap heap;
  return heap;
}

// Keeps eden from filling: the objects made by a run are dropped.
void refillEden(BenchHeap &h) {
  if (eden.firstFreeSlot > eden.warningThreshold - 65536) {
    h.resetEden();
    h.newArray = allocVSObj(h.arrayClass, 8);
  }
}

void BM_objClass(benchmark::State &state) {
  BenchHeap &h = benchHeap();
  oop oops[4] = {oopFromInt(3), h.oldArray, oopFromChar('a'), h.newArray};
  q32 i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(objClass(oops[i++ & 3]));
}
BENCHMARK(BM_objClass);

void BM_getObjHash(benchmark::State &state) {
  BenchHeap &h = benchHeap();
  getObjHash(h.oldArray);
  for (auto _ : state) benchmark::DoNotOptimize(getObjHash(h.oldArray));
}
BENCHMARK(BM_getObjHash);

// Store of an old object into a new one: the cheapest exit.
void BM_storeCheckNewTarget(benchmark::State &state) {
  BenchHeap &h = benchHeap();
  for (auto _ : state) {
    objStoreSlot(h.newArray, 1, h.oldArray);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_storeCheckNewTarget);

// Store of a new object into an old one already remembered: one bit test.
void BM_storeCheckRemembered(benchmark::State &state) {
  BenchHeap &h = benchHeap();
  objStoreSlot(h.oldArray, 0, h.newArray);
  for (auto _ : state) {
    objStoreSlot(h.oldArray, 0, h.newArray);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_storeCheckRemembered);

// Store of an old object into an old one while no collector marks.
void BM_storeCheckOldToOld(benchmark::State &state) {
  BenchHeap &h = benchHeap();
  for (auto _ : state) {
    objStoreSlot(h.oldArray, 2, h.nil);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_storeCheckOldToOld);

void BM_allocFSObj(benchmark::State &state) {
  BenchHeap &h = benchHeap();
  for (auto _ : state) {
    refillEden(h);
    benchmark::DoNotOptimize(allocFSObj(h.pairClass));
  }
}
BENCHMARK(BM_allocFSObj);

void BM_allocVSObj8(benchmark::State &state) {
  BenchHeap &h = benchHeap();
  for (auto _ : state) {
    refillEden(h);
    benchmark::DoNotOptimize(allocVSObj(h.arrayClass, 8));
  }
}
BENCHMARK(BM_allocVSObj8);

// The primitives through the C-level caller (table lookup included).
void BM_primNew(benchmark::State &state) {
  BenchHeap &h = benchHeap();
  for (auto _ : state) {
    refillEden(h);
    benchmark::DoNotOptimize(callPrimitive(70, h.pairClass, {}).answer);
  }
}
BENCHMARK(BM_primNew);

void BM_primNewWithArg8(benchmark::State &state) {
  BenchHeap &h = benchHeap();
  for (auto _ : state) {
    refillEden(h);
    benchmark::DoNotOptimize(callPrimitive(71, h.arrayClass, {oopFromInt(8)}).answer);
  }
}
BENCHMARK(BM_primNewWithArg8);

}  // namespace
