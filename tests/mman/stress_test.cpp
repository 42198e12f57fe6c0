// Randomized stress of the spaces: thousands of allocations in old, large
// and fixed space, references from old objects to each other (across
// segments) and to the new entries of large and fixed objects, frees, growing and shrinking of objects and spaces,
// scavenges that follow, tenure or drop large and fixed owners, the
// interruptible sweep and unmark with objects made between their steps,
// the global and the data-only compaction of old space, the compactions of
// large and fixed space, and a changing old-space reserve.  After each step
// every checker runs and a shadow model confirms each live object's size,
// contents and references.  The seed is fixed and printed; STRESS_SEED=n
// runs another.
#include "support/testHeap.h"
#include "mman/mmClassChange.h"
#include "mman/mmCompact.h"
#include "mman/mmScavenge.h"
#include "mman/mmSweep.h"
#include "stack/requests.h"
#include "mman/mmNewSpace.h"
#include "mman/mmAlloc.h"
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace oldKernel;

namespace {

struct Shadow {
  oop obj;
  bool ptrs;
  q32 bytes;
  q32 seed;  // contents: word i of a pointer object is SmallInteger seed + i
             // unless it holds a reference, byte i of a byte object is
             // (seed + i) & 0xFF
  std::map<q32, q32> refs;  // slot -> id of the live object it refers to
};

class Stress {
public:
  explicit Stress(q32 seed) : rng(seed) {
    SpaceHeapConfig c = Heap::defaults();
    c.oldSlots = 48 * 1024;
    c.largeSlots = 8192;
    c.fixedSlots = 4096;
    c.edenSlots = 8192;
    c.thresholdSlots = 512;
    c.survivorSlots = 2048;
    heap = std::make_unique<Heap>(c);
    cls = heap->makeClass(fmtPointers | fmtIndexable);
    bytesCls = heap->byteArrayClass;
  }
  ~Stress() {
    clearAllRequests();
    osReserveSlots = 0;
    shrinkFixedSpace(0xFFFFFFFF);
    shrinkOldSpace(0xFFFFFFFF);
  }

  bool ok() const { return heap && heap->ok(); }

  // One random operation; answers its name for the failure message.
  const char *step() {
    switch (pick(0, 22)) {
      case 0: case 1: case 2: case 22: allocOld(); return "alloc old";
      case 3: case 4: allocExternal(true); return "alloc large";
      case 5: allocExternal(false); return "alloc fixed";
      case 6: freeOne(); return "free";
      case 7: allocOld(); allocExternal(pick(0, 1)); return "alloc old and external";
      case 8: growOne(); return "grow object";
      case 9: shrinkOne(); return "shrink object";
      case 10: scavenge(); return "scavenge";
      case 11:
        if (pick(0, 1)) compactLargeSpace(); else compactLargeSpaceResponse();
        return "compact large space";
      case 12: compactFixedSpace(); return "compact fixed tables";
      case 13:
        if (pick(0, 1)) growOldSpace(memIndex(pick(1000, 120000))); else shrinkOldSpace(memUIndex(pick(1, 200000)));
        return "grow or shrink old space";
      case 14:
        if (pick(0, 1)) growFixedSpace(memIndex(pick(100, 3000))); else shrinkFixedSpace(memUIndex(pick(1, 8000)));
        return "grow or shrink fixed space";
      case 15:
        reversePointersInOldSpace();
        prepareThreadedDataForCompaction(false);
        compactOldSpace();
        return "compact old data";
      case 16: case 17: case 18: link(); return "store a reference";
      case 19: sweep(); return "interruptible sweep";
      case 20:
        if (pick(0, 2) == 0) {
          unmark();
          return "interruptible unmark";
        }
        globalCompaction();
        return "global compaction";
      default:
        osReserveSlots = pick(0, 3) ? 0 : pick(1, 12000);
        return "change the reserve";
    }
  }

  ::testing::AssertionResult verify() {
    ::testing::AssertionResult spaces = heap->allOk();
    if (!spaces) return spaces;
    for (auto &[id, s] : live) {
      if (objByteDataSize(s.obj) != s.bytes)
        return ::testing::AssertionFailure() << "object " << id << " has " << objByteDataSize(s.obj)
                                             << " bytes, not " << s.bytes;
      if (objIsMarked(s.obj) && !objIsPerm(s.obj))
        return ::testing::AssertionFailure() << "object " << id << " is still marked";
      if (s.ptrs) {
        for (q32 i = 0; i < s.bytes / 4; i++) {
          auto r = s.refs.find(i);
          oop expected = r == s.refs.end() ? pattern(s, i) : live.at(r->second).obj;
          if (objSlot(s.obj, i) != expected)
            return ::testing::AssertionFailure() << "object " << id << " slot " << i
                                                 << (r == s.refs.end() ? "" : " (a reference)");
        }
      } else {
        for (q32 i = 0; i < s.bytes; i++)
          if (objBytePtr(s.obj)[i] != q8(s.seed + i))
            return ::testing::AssertionFailure() << "object " << id << " byte " << i;
      }
    }
    return ::testing::AssertionSuccess();
  }

  size_t liveCount() const { return live.size(); }
  // Operations that changed the heap, by kind.
  std::map<std::string, int> done;

private:
  std::mt19937 rng;
  std::unique_ptr<Heap> heap;
  oop cls = 0, bytesCls = 0;
  std::map<q32, Shadow> live;
  // id -> the (holder id, slot) pairs that refer to it
  std::map<q32, std::set<std::pair<q32, q32>>> heldBy;
  q32 nextId = 1;

  q32 pick(q32 lo, q32 hi) { return std::uniform_int_distribution<q32>(lo, hi)(rng); }

  static oop pattern(const Shadow &s, q32 i) { return oopFromInt(oopInt((s.seed + i) & 0xFFFFF)); }

  void fill(Shadow &s) {
    if (s.ptrs)
      for (q32 i = 0; i < s.bytes / 4; i++) objSetSlotNoCheck(s.obj, i, pattern(s, i));
    else
      for (q32 i = 0; i < s.bytes; i++) objBytePtr(s.obj)[i] = q8(s.seed + i);
  }

  void add(oop o, bool ptrs, q32 bytes, q32 seed) {
    Shadow s{o, ptrs, bytes, seed, {}};
    fill(s);
    live[nextId++] = s;
  }

  void allocOld() {
    bool ptrs = pick(0, 1);
    q32 bytes = pick(0, 3) ? pick(0, 300) : pick(300, 3000);
    if (ptrs) bytes &= ~3u;
    oop o = allocInOldSpace(ptrs ? cls : bytesCls, oopInt(bytes), ptrs ? hasPtrsBit : 0, ptrs ? heap->nil : 0, false);
    if (o == nonOop) return;
    done["old"]++;
    add(o, ptrs, bytes, pick(0, 1 << 20));
  }

  void allocExternal(bool large) {
    q32 bytes = large ? pick(1, 2400) : pick(0, 400);
    oop o = large ? allocInLargeSpace(bytesCls, oopInt(bytes), 0, 1) : allocInFixedSpace(bytesCls, oopInt(bytes), 0, 0);
    if (o == nonOop) return;
    done[large ? "large" : "fixed"]++;
    add(o, false, bytes, pick(0, 255));
  }

  // A random live object, or the end.
  std::map<q32, Shadow>::iterator any() {
    if (live.empty()) return live.end();
    auto it = live.lower_bound(pick(1, nextId));
    return it == live.end() ? live.begin() : it;
  }

  void dropRef(q32 holder, q32 slot) {
    Shadow &h = live.at(holder);
    auto r = h.refs.find(slot);
    if (r == h.refs.end()) return;
    heldBy[r->second].erase({holder, slot});
    h.refs.erase(r);
  }

  // Stores a reference to a random live object into a random slot of a
  // random pointer object, through the store check.
  void link() {
    auto h = any(), r = any();
    if (h == live.end() || !h->second.ptrs || h->second.bytes < 4) return;
    q32 slot = pick(0, h->second.bytes / 4 - 1);
    dropRef(h->first, slot);
    objStoreSlot(h->second.obj, slot, r->second.obj);
    h->second.refs[slot] = r->first;
    heldBy[r->first].insert({h->first, slot});
    done["link"]++;
  }

  // [id] is about to die: whatever referred to it holds its pattern again,
  // and its own references are forgotten.
  void forget(q32 id) {
    for (auto [holder, slot] : heldBy[id]) {
      Shadow &h = live.at(holder);
      h.refs.erase(slot);
      objSetSlotNoCheck(h.obj, slot, pattern(h, slot));
    }
    heldBy.erase(id);
    for (auto [slot, referent] : live.at(id).refs) heldBy[referent].erase({id, slot});
    live.erase(id);
  }

  // Points every holder of [id] at its new oop.
  void moved(q32 id) {
    for (auto [holder, slot] : heldBy[id]) objStoreSlot(live.at(holder).obj, slot, live.at(id).obj);
  }

  void freeOne() {
    auto it = any();
    if (it == live.end()) return;
    oop o = it->second.obj;
    forget(it->first);
    recycleObj(o);
    done["free"]++;
  }

  void growOne() {
    auto it = any();
    if (it == live.end() || !objIsOld(it->second.obj) || objDataInTaggedSpace(it->second.obj)) return;
    Shadow &s = it->second;
    q32 oldBytes = s.bytes, oldSlots = (oldBytes + 3) / 4;
    memUIndex added = growOldObject(s.obj, pick(1, 60), 1);
    if (added == 0) return;
    done["grow"]++;
    s.bytes = (oldSlots + added) * 4;
    if (s.ptrs) {
      for (q32 i = oldSlots; i < s.bytes / 4; i++) objSetSlotNoCheck(s.obj, i, pattern(s, i));
    } else {
      for (q32 i = oldBytes; i < s.bytes; i++) objBytePtr(s.obj)[i] = q8(s.seed + i);
    }
  }

  void shrinkOne() {
    auto it = any();
    if (it == live.end() || !objIsOld(it->second.obj) || objDataInTaggedSpace(it->second.obj)) return;
    Shadow &s = it->second;
    q32 slots = (s.bytes + 3) / 4;
    if (slots == 0) return;
    memUIndex removed = shrinkOldObject(s.obj, pick(1, slots), 1);
    s.bytes = (slots - removed) * 4;
    if (removed == 0 && s.bytes != objByteDataSize(s.obj)) s.bytes = objByteDataSize(s.obj);
    while (!s.refs.empty() && s.refs.rbegin()->first >= s.bytes / 4) dropRef(it->first, s.refs.rbegin()->first);
  }

  // A scavenge of new space, which holds only the entries of large and fixed
  // objects here: each dies, moves to future space or is tenured into old
  // space; then the two spaces follow their owners, the holders of moved
  // objects are updated, and a tenured object that still refers to new
  // space is remembered, as the scavenger's rescan leaves it.
  void scavenge() {
    std::vector<q32> dying, moving;
    for (auto &[id, s] : live)
      if (objIsNew(s.obj)) (pick(0, 9) < 2 ? dying : moving).push_back(id);
    for (q32 id : dying) forget(id);
    scavengeInProgress = true;
    for (q32 id : moving) {
      Shadow &s = live.at(id);
      oop copy;
      if (pick(0, 9) < 3 && (copy = allocInOldSpace(bytesCls, 0, 0, 1, true)) != nonOop) {
        *oteOf(copy) = *oteOf(s.obj);
        oteOf(copy)->misc &= ~(inRtBit | inOldRtBit);
        done["tenure"]++;
      } else {
        copy = futureSpace.firstFreeSlot;
        futureSpace.firstFreeSlot += 12;
        *hostPtrTo<otEntry>(copy) = *oteOf(s.obj);
      }
      oteOf(s.obj)->ptr = copy | forwardedBit;
      s.obj = copy;
    }
    finishSimulatedScavenge();
    clearAllRequests();
    for (q32 id : moving) moved(id);
    for (q32 id : moving) {
      Shadow &s = live.at(id);
      bool refersToNew = false;
      for (auto [slot, referent] : s.refs) refersToNew |= objIsNew(live.at(referent).obj);
      if (objIsOld(s.obj) && refersToNew && !objInRt(s.obj)) registerInRt(s.obj);
    }
  }

  // Marks every old entry in use, as a completed mark phase would.
  static void markAllOld() {
    writeBackOldSpace();
    for (q32 seg = oldSpaceSegs.firstSeg; seg; seg = segAt(seg)->nextSeg)
      for (oop e = segAt(seg)->firstFreeOtEntry + 12; e <= segAt(seg)->firstOtEntry; e += 12)
        if (!dummyObj(e)) objSetMarked(e);
  }

  // A mark phase that found some of the model's old objects dead (never a
  // remembered one: the collectors scavenge before they sweep, which empties
  // the table of dead objects).  Answers the count of the dead.
  int markAllButSome() {
    markAllOld();
    std::vector<q32> dying;
    for (auto &[id, s] : live)
      if (objIsOld(s.obj) && !objInRt(s.obj) && pick(0, 39) == 0) dying.push_back(id);
    for (q32 id : dying) {
      objClearMarked(live.at(id).obj);
      forget(id);
    }
    return int(dying.size());
  }

  // Now and then a process switch is pending, which stops an interruptible
  // step; the caller clears it and goes on.
  void maybeRequestSwitch() {
    if (pick(0, 2) == 0) {
      setRequest(timerRequest);
      setRequest(processSwitchRequest);
    }
  }

  void sweep() {
    done["dead"] += markAllButSome();
    saveOtBaseAfterIncMark();
    for (int round = 0;; round++) {
      maybeRequestSwitch();
      if (incSweepOldSpace(true, pick(1, 200), pick(0, 3) ? 0xFFFFFFFF : pick(16, 4000)) == 1) break;
      if (isRequested(processSwitchRequest)) done["interrupted"]++;
      clearAllRequests();
      if (pick(0, 2) == 0) allocOld();  // made behind or ahead of the sweep: survives it
      if (round > 100000) break;
    }
    clearAllRequests();
    done["sweep"]++;
  }

  void unmark() {
    markAllOld();  // an abandoned mark phase: every mark goes, nothing dies
    prepareToUnmarkOldSpace();
    for (int round = 0;; round++) {
      maybeRequestSwitch();
      if (incUnmarkOldSpace(true, pick(1, 200), 0xFFFFFFFF) == 1) break;
      if (isRequested(processSwitchRequest)) done["interrupted"]++;
      clearAllRequests();
      if (round > 100000) break;
    }
    clearAllRequests();
    done["unmark"]++;
  }

  // The global collection's sweeps and compactions, in the collector's
  // order: entries move, and every reference follows them.
  void globalCompaction() {
    done["dead"] += markAllButSome();
    for (auto &[id, s] : live)
      if (objIsNew(s.obj)) objSetMarked(s.obj);
    sweepLt();
    sweepFt();
    sweepAndCompactOldSpace(false);
    sweepAndCompactLargeSpace();
    sweepAndCompactFixedSpace();
    sweepRt();
    sweepNewSpace();
    cls = forwardedOop(cls);
    bytesCls = forwardedOop(bytesCls);
    heap->nil = forwardedOop(heap->nil);
    for (auto &[id, s] : live) s.obj = forwardedOop(s.obj);
    done["global"]++;
  }
};

q32 stressSeed() {
  if (const char *s = getenv("STRESS_SEED")) return q32(strtoul(s, nullptr, 0));
  return 20261215;
}

TEST(Stress, RandomOperationsKeepEverySpaceSound) {
  q32 seed = stressSeed();
  std::printf("stress seed %u (STRESS_SEED=n runs another)\n", unsigned(seed));
  SCOPED_TRACE("STRESS_SEED=" + std::to_string(seed));
  Stress s(seed);
  ASSERT_TRUE(s.ok());
  constexpr int steps = 3000;
  for (int i = 0; i < steps; i++) {
    const char *what = s.step();
    ::testing::AssertionResult ok = s.verify();
    ASSERT_TRUE(ok) << "step " << i << " (" << what << "), STRESS_SEED=" << seed;
  }
  EXPECT_GT(s.liveCount(), 0u);
  for (const char *kind : {"old", "large", "fixed", "free", "grow", "tenure", "link", "dead"})
    EXPECT_GT(s.done[kind], 20) << kind;
  for (const char *kind : {"sweep", "unmark", "global", "interrupted"}) EXPECT_GT(s.done[kind], 5) << kind;
}

}  // namespace
