// Seeded churn of old space: allocation, sweeps, growth and shrinking of
// bodies, both compactions and segment growth and shrinking, in random
// order, with every live object's contents checked against a shadow model
// and the heap checkers run after every step.
#include "mman/mmCompact.h"
#include "mman/mmOldGrow.h"
#include "mman/mmOldSpace.h"
#include "mman/mmSweep.h"
#include "support/testHeap.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

using namespace spaceWords;

namespace {

// Shadow copy of one live object: its handle, whether its body holds pointers, and the words the
// body must contain. Each operation that changes the heap object must change this record to match,
// or verify fails.
struct Model {
  oop o;
  bool ptrs;
  std::vector<q32> words;
};

class SpaceAChurn : public ::testing::Test {
protected:
  void SetUp() override {
    SpaceHeapConfig c;
    c.kernel = true;
    c.permSlots = 1024;
    c.osReserveSlots = 0;
    c.oldSlots = 40000;
    ASSERT_TRUE(spaceHeapCreate(c));
  }
  void TearDown() override { spaceHeapDestroy(); }

  void allocOne(std::mt19937 &rng) {
    Model m{};
    m.ptrs = rng() % 2;
    // One object in ten gets 500 to 799 slots, the rest 0 to 69. At four bytes a slot, 503 slots
    // make 2012 bytes, still a short body, while 504 make 2016 and need the long form.
    memUIndex slots = rng() % 10 == 0 ? 500 + rng() % 300 : rng() % 70;
    oop cls = m.ptrs ? spaceKernel.arrayClass : spaceKernel.byteArrayClass;
    m.o = allocInOldSpace(cls, oopInt(slots * 4), m.ptrs ? hasPtrsBit : 0, 1, rng() % 2);
    if (m.o == nonOop) return;  // old space is full: a fine outcome
    for (memUIndex i = 0; i < slots; i++) {
      // Setting the low two bits keeps a random word in a pointer object from passing for an
      // object reference; byte objects may hold any bits.
      q32 w = m.ptrs ? (q32(rng()) << 2) | 3 : q32(rng());
      wordAt(entPtr(m.o))[i] = w;
      m.words.push_back(w);
    }
    objs.push_back(m);
  }

  void sweepSome(std::mt19937 &rng) {
    std::vector<Model> kept;
    for (Model &m : objs) {
      if (rng() % 5 == 0) continue;  // dies
      // Only marked objects survive the sweep, so an object skipped above is dropped from the
      // model and left for the sweep to free.
      entMisc(m.o) |= isMarkedBit;
      kept.push_back(m);
    }
    saveOtBaseAfterIncMark();
    // A fresh random limit of 1 to 50 per call makes the sweep stop and resume at varied places
    // until it reports completion.
    while (incSweepOldSpace(false, 1 + rng() % 50, 0xFFFFFFFF) == 0) {
    }
    objs = kept;
  }

  void growOne(std::mt19937 &rng) {
    if (objs.empty()) return;
    Model &m = objs[rng() % objs.size()];
    memUIndex minNew = 1 + rng() % 20, maxNew = minNew + rng() % 600;
    memUIndex added = growOldObject(m.o, maxNew, minNew);
    // Zero means the body was left as it was, so the model stays unchanged too.
    if (added == 0) return;
    ASSERT_GE(added, minNew);
    ASSERT_LE(added, maxNew);
    m.words.resize(m.words.size() + added, m.ptrs ? spaceKernel.nil : 0);
  }

  void shrinkOne(std::mt19937 &rng) {
    if (objs.empty()) return;
    Model &m = objs[rng() % objs.size()];
    // The request may exceed the body's size; the model follows the count actually removed.
    memUIndex removed = shrinkOldObject(m.o, rng() % 300, 0);
    ASSERT_LE(removed, m.words.size());
    m.words.resize(m.words.size() - removed);
  }

  void globalCompaction() {
    for (Model &m : objs) entMisc(m.o) |= isMarkedBit;
    sweepAndCompactOldSpace(false);
    // This compaction can move table entries, so every handle is refreshed; dataCompaction moves
    // bodies only and leaves handles valid.
    for (Model &m : objs) m.o = forwardedOop(m.o);
  }

  void dataCompaction() {
    reversePointersInOldSpace();
    prepareThreadedDataForCompaction(false);
    compactOldSpace();
  }

  void verify(int step) {
    std::string why;
    ASSERT_TRUE(spaceHeapChecksOk(&why)) << "step " << step << ": " << why;
    for (size_t i = 0; i < objs.size(); i++) {
      const Model &m = objs[i];
      ASSERT_EQ((entByteSize(m.o) + 3) / 4, m.words.size()) << "step " << step << " object " << i;
      // A leftover mark would keep a dead object alive through the next sweep.
      ASSERT_FALSE(entIsMarked(m.o));
      for (size_t w = 0; w < m.words.size(); w++)
        ASSERT_EQ(wordAt(entPtr(m.o))[w], m.words[w]) << "step " << step << " object " << i << " word " << w;
    }
  }

  std::vector<Model> objs;
};

TEST_F(SpaceAChurn, RandomOperationsKeepEveryObjectIntact) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    // SetUp has already built a heap; each seed replaces it so that runs start alike.
    spaceHeapDestroy();
    SpaceHeapConfig c;
    c.kernel = true;
    c.permSlots = 1024;
    c.osReserveSlots = 0;
    c.oldSlots = 40000;
    ASSERT_TRUE(spaceHeapCreate(c));
    objs.clear();
    std::mt19937 rng(seed);
    size_t most = 0;
    for (int step = 0; step < 600; step++) {
      most = std::max(most, objs.size());
      // Values 0 to 11 fall to the default, so 12 steps in 20 allocate.
      switch (rng() % 20) {
      case 12: sweepSome(rng); break;
      case 13: case 14: growOne(rng); break;
      case 15: shrinkOne(rng); break;
      case 16: globalCompaction(); break;
      case 17: dataCompaction(); break;
      case 18: growOldSpace(memIndex(10000 + rng() % 30000)); break;
      case 19: shrinkOldSpace(rng() % 2 ? 0xFFFFFFFF : 20000); break;
      default: allocOne(rng); break;
      }
      // A fatal assertion leaves only the helper it is in, so the loop must stop itself.
      if (HasFatalFailure()) return;
      verify(step);
      if (HasFatalFailure()) return;
    }
    EXPECT_GT(most, 30u);  // the churn really filled the heap
  }
}

}  // namespace
