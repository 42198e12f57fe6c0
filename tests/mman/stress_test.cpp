// Randomized stress of the spaces: thousands of allocations in old, large
// and fixed space, frees, growing and shrinking of objects and spaces,
// scavenges that follow, tenure or drop large and fixed owners, and the
// compactions of every space.  After each step every checker runs and a
// shadow model confirms each live object's size and contents.  The seed is
// printed on failure; STRESS_SEED=n reruns one.
#include "support/testHeap.h"
#include "mman/mmClassChange.h"
#include "mman/mmCompact.h"
#include "mman/mmScavenge.h"
#include <cstdlib>
#include <string>
#include <map>
#include <random>
#include <vector>

using namespace oldKernel;

namespace {

enum class Where { old, largeNew, fixedNew };

struct Shadow {
  oop obj;
  bool ptrs;
  q32 bytes;
  q32 seed;  // contents: word i of a pointer object is SmallInteger seed + i,
             // byte i of a byte object is (seed + i) & 0xFF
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
    shrinkFixedSpace(0xFFFFFFFF);
    shrinkOldSpace(0xFFFFFFFF);
  }

  bool ok() const { return heap && heap->ok(); }

  // One random operation; answers its name for the failure message.
  const char *step() {
    switch (pick(0, 15)) {
      case 0: case 1: case 2: allocOld(); return "alloc old";
      case 3: case 4: allocExternal(true); return "alloc large";
      case 5: allocExternal(false); return "alloc fixed";
      case 6: case 7: freeOne(); return "free";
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
      default:
        reversePointersInOldSpace();
        prepareThreadedDataForCompaction(false);
        compactOldSpace();
        return "compact old data";
    }
  }

  ::testing::AssertionResult verify() {
    ::testing::AssertionResult spaces = heap->allOk();
    if (!spaces) return spaces;
    for (auto &[id, s] : live) {
      if (objByteDataSize(s.obj) != s.bytes)
        return ::testing::AssertionFailure() << "object " << id << " has " << objByteDataSize(s.obj)
                                             << " bytes, not " << s.bytes;
      if (s.ptrs) {
        for (q32 i = 0; i < s.bytes / 4; i++)
          if (objSlot(s.obj, i) != oopFromInt(oopInt((s.seed + i) & 0xFFFFF)))
            return ::testing::AssertionFailure() << "object " << id << " slot " << i;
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
  q32 nextId = 1;

  q32 pick(q32 lo, q32 hi) { return std::uniform_int_distribution<q32>(lo, hi)(rng); }

  void fill(Shadow &s) {
    if (s.ptrs)
      for (q32 i = 0; i < s.bytes / 4; i++) objSetSlotNoCheck(s.obj, i, oopFromInt(oopInt((s.seed + i) & 0xFFFFF)));
    else
      for (q32 i = 0; i < s.bytes; i++) objBytePtr(s.obj)[i] = q8(s.seed + i);
  }

  void allocOld() {
    bool ptrs = pick(0, 1);
    q32 bytes = pick(0, 3) ? pick(0, 300) : pick(300, 3000);
    if (ptrs) bytes &= ~3u;
    oop o = allocInOldSpace(ptrs ? cls : bytesCls, oopInt(bytes), ptrs ? hasPtrsBit : 0, ptrs ? heap->nil : 0, false);
    if (o == nonOop) return;
    done["old"]++;
    Shadow s{o, ptrs, bytes, pick(0, 1 << 20)};
    fill(s);
    live[nextId++] = s;
  }

  void allocExternal(bool large) {
    q32 bytes = large ? pick(1, 2400) : pick(0, 400);
    oop o = large ? allocInLargeSpace(bytesCls, oopInt(bytes), 0, 1)
                  : allocInFixedSpace(bytesCls, oopInt(bytes), 0, 0);
    if (o == nonOop) return;
    done[large ? "large" : "fixed"]++;
    Shadow s{o, false, bytes, pick(0, 255)};
    fill(s);
    live[nextId++] = s;
  }

  // A random live object, or the end.
  std::map<q32, Shadow>::iterator any() {
    if (live.empty()) return live.end();
    auto it = live.lower_bound(pick(1, nextId));
    return it == live.end() ? live.begin() : it;
  }

  void freeOne() {
    auto it = any();
    if (it == live.end()) return;
    recycleObj(it->second.obj);
    live.erase(it);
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
      for (q32 i = oldSlots; i < s.bytes / 4; i++) objSetSlotNoCheck(s.obj, i, oopFromInt(oopInt((s.seed + i) & 0xFFFFF)));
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
  }

  // A scavenge of new space, which holds only the entries of large and fixed
  // objects here: each dies, moves to future space or is tenured into old
  // space; then the two spaces follow their owners.
  void scavenge() {
    std::vector<std::pair<q32, oop>> moves;
    scavengeInProgress = true;
    for (auto it = live.begin(); it != live.end();) {
      Shadow &s = it->second;
      if (!objIsNew(s.obj)) {
        ++it;
        continue;
      }
      q32 fate = pick(0, 9);
      if (fate < 2) {  // dies
        it = live.erase(it);
        continue;
      }
      oop copy;
      if (fate < 4 && (copy = allocInOldSpace(bytesCls, 0, 0, 1, true)) != nonOop) {
        *oteOf(copy) = *oteOf(s.obj);
        done["tenure"]++;
      } else {
        copy = futureSpace.firstFreeSlot;
        futureSpace.firstFreeSlot += 12;
        *hostPtrTo<otEntry>(copy) = *oteOf(s.obj);
      }
      oteOf(s.obj)->ptr = copy | forwardedBit;
      s.obj = copy;
      ++it;
    }
    finishSimulatedScavenge();
    clearAllRequests();
  }
};

q32 stressSeed() {
  if (const char *s = getenv("STRESS_SEED")) return q32(strtoul(s, nullptr, 0));
  return std::random_device{}();
}

TEST(Stress, RandomOperationsKeepEverySpaceSound) {
  q32 seed = stressSeed();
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
  for (const char *kind : {"old", "large", "fixed", "free", "grow", "tenure"})
    EXPECT_GT(s.done[kind], 20) << kind;
}

}  // namespace
