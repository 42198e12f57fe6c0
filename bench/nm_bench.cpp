// The native-method zone's hot paths: method-cache hits and misses, a full
// lookup through a three-level class chain, zone allocation, sends through
// closed and open PICs on the processor, and the compaction of a full zone.
// Classes and methods are laid out by the tests' heap builder.
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "plat/ppcCount.h"
#include "plat/ppcCpu.h"
#include "plat/ppcFlush.h"
#include "stack/glue.h"
#include "stack/stackZone.h"
#include "support/frameBuilder.h"
#include "support/methodDicts.h"
#include "support/testHeap.h"
#include "support/testZone.h"
#include "tran/nmCompact.h"
#include "tran/nmLookup.h"
#include "tran/nmPrimTable.h"
#include "tran/nmPIC.h"
#include "tran/nmSend.h"
#include "tran/nmZone.h"
#include "tran/tPpcEncode.h"
#include "tran/tServices.h"
#include <algorithm>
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
    objSetSlotNoCheck(method, 1, heap.objectClass);  // a method runs only on instances of its class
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

// ---- Sends through PICs ----------------------------------------------------------------

void stopRun(PpcRegs &) { ppcStop(); }

// [classes] classes whose foo (translated) answers its index, one call site
// linked to the first, and a frame for the glue to work on.
struct PICSends {
  FixtureHeap heap;
  oop foo = 0;
  std::vector<oop> receivers;
  q32 retaddr = 0, fp = 0;
  explicit PICSends(int classes) {
    heap.setUp(false);
    setUpTestZone();
    initPrimitiveTable();
    initGlue();
    setUpTestStackZone(4);
    stackS *page = stackAlloc(false);
    FrameBuilder frames;
    frames.start(page);
    fp = frames.pushFrame(testNMethod(heap.nil, 0, 12), heap.nil, {}, {});
    q32 slot;
    markStack(&slot);
    seStackLimit = {9, lowAddr(&stackLimit)};
    stackLimit = 0;
    nMethodPrimitiveJumpSize = 8;
    oop methodClass = heap.makeClass("CompiledMethod", heap.objectClass, fmtPointers | fmtIndexable | 2);
    foo = heap.string(fixtureOld, "foo");
    for (int k = 0; k < classes; ++k) {
      oop bytes = heap.byteObj(fixtureOld, heap.byteArrayClass, 3);
      q8 *b = objBytePtr(bytes);
      b[0] = 0, b[1] = 28, b[2] = 101;  // ^ literal 0
      oop m = heap.ptrObj(fixtureOld, methodClass, 3);
      objSetSlotNoCheck(m, 0, bytes);
      objSetSlotNoCheck(m, 1, heap.objectClass);
      objSetSlotNoCheck(m, 2, oopFromInt(k));
      oop cls = heap.makeClass("C", heap.objectClass, fmtPointers);
      getObjHash(cls);
      objSetSlotNoCheck(cls, 1, testMethodDictionary(heap, {{foo, m}}));
      receivers.push_back(heap.ptrObj(fixtureOld, cls, 0));
    }
    nMethod *caller = nMethodAlloc(64);
    retaddr = nmAddr(caller) + 28;
    q32 nm = findMethod(foo, objClassTag(receivers[0]));
    codeWord(retaddr - 12) = siteLoadHiR10;
    codeWord(retaddr - 8) = siteLoadLoR10;
    setLoadPair(retaddr - 12, objClassTag(receivers[0]));
    codeWord(retaddr - 4) = blWordTo(retaddr - 4, nm + nMethodEntry);
    static q32 stop = ppcGlueAdd(stopRun);
    q32 *end = tGenJumpAbs(hostPtrTo<q32>(retaddr), stop);
    pdFlushICache(hostPtr(retaddr - 12), end);
    // Twice through every class: the PIC is built and, when open, the cache filled.
    for (int round = 0; round < 2; ++round)
      for (oop r : receivers) send(r);
  }
  oop send(oop receiver) {
    PpcRegs &r = ppcRegs;
    r = PpcRegs{};
    r.gpr[1] = CStack - 64;
    r.gpr[14] = receiver;
    r.gpr[17] = fp;
    r.gpr[18] = fp - 16;
    r.gpr[31] = lowAddr(&currentStack);
    r.pc = retaddr - 12;
    ppcRun();
    return r.gpr[14];
  }
  nMethod *pic() const { return nmAt(getSendCallee(retaddr) - nMethodEntry); }
};

// Runs [send] for every iteration; a counting build of the processor also
// reports the emulated instructions per send.
template <class Send> void timeSends(benchmark::State &state, Send send) {
  ulonglong before = ppcExecutedCount();
  for (auto _ : state) benchmark::DoNotOptimize(send());
  ulonglong ran = ppcExecutedCount() - before;
  if (ran != 0) state.counters["insns_per_send"] = double(ran) / double(state.iterations());
}

// One class: the site stays linked to its method, with no PIC (the
// baseline of the PIC figures below).
void BM_MonomorphicSend(benchmark::State &state) {
  PICSends s(1);
  if (nmIsPIC(s.pic())) {
    state.SkipWithError("the site went to a PIC");
    return;
  }
  timeSends(state, [&] { return s.send(s.receivers[0]); });
}
BENCHMARK(BM_MonomorphicSend);

// The last case of a closed PIC of [n] cases (the site's own class is case 0).
// dispatch_insns is the PIC's own path to case n - 1: the class fetch and
// case 0's compare (5), 4 for each case passed, 5 for the hit.
void BM_ClosedPICHit(benchmark::State &state) {
  PICSends s(int(state.range(0)));
  q32 n = q32(state.range(0));
  if (!nmIsClosedPIC(s.pic()) || npicNumCases(s.pic()) != n) {
    state.SkipWithError("no closed PIC of that size");
    return;
  }
  oop last = s.receivers.back();
  timeSends(state, [&] { return s.send(last); });
  state.counters["dispatch_insns"] = double(5 + 4 * (n - 2) + 5);
}
BENCHMARK(BM_ClosedPICHit)->Arg(2)->Arg(4)->Arg(8);

// An open PIC's inline probe of the method cache, after nine classes.
void BM_OpenPICProbe(benchmark::State &state) {
  PICSends s(9);
  if (!nmIsOpenPIC(s.pic())) {
    state.SkipWithError("the site did not go open");
    return;
  }
  oop last = s.receivers.back();
  timeSends(state, [&] { return s.send(last); });
}
BENCHMARK(BM_OpenPICProbe);

// ---- Compaction ------------------------------------------------------------------------------

// A zone filled with 256-byte native methods, every other one unused (mark
// 0), compacted to free a third of it.
void BM_CompactFullZone(benchmark::State &state) {
  FixtureHeap heap;
  heap.setUp(false);
  setUpTestZone();
  initPrimitiveTable();
  setUpTestStackZone(4);
  std::vector<oop> methods;
  for (int i = 0; i < 4096; ++i) methods.push_back(heap.array(fixtureOld, 1));
  for (auto _ : state) {
    state.PauseTiming();
    reInitNMethods();
    for (size_t i = 0; i < methods.size(); ++i) {
      nMethod *nm = nMethodAlloc(256);
      if (nm == nullptr) break;
      std::fill_n(hostPtrTo<q32>(nmAddr(nm) + nMethodHeaderBytes), 60, ppcNop);
      *hostPtrTo<q8>(nmAddr(nm) + nmUsedSize(nm) - 1) = pcMapStartMarker;
      nm->ms = methods[i];
      nmSetMarkField(nm, i % 2 ? 7 : 0);
      vToNTable *table = nTableForNMethod(nm);
      q32 &head = table->table[getObjHash(methods[i]) & table->mask];
      nm->link = head;
      head = nmAddr(nm);
    }
    state.ResumeTiming();
    nmCompact(nmZoneTotal / 3);
  }
}
BENCHMARK(BM_CompactFullZone)->Unit(benchmark::kMicrosecond);

}  // namespace
