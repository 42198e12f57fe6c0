// The collectors' oracle: a seeded random program of allocations in new and
// old space, stores between the generations, dropped references, weak
// objects and ephemerons, scavenges of every kind and global collections.  A test-side model
// knows every object's slots; before each scavenge it works out which new
// objects are reachable (before a global collection, which objects of any
// space) (weak slots weak, ephemerons delayed and activated
// as the collector must), and afterwards the heap must hold exactly those,
// with the same contents, the dead weak referents replaced by the
// tombstone, and the right weak objects and ephemerons on the finalization
// queue.  Every heap checker runs after every scavenge.  The seed is printed
// on failure; STRESS_SEED=n reruns one.
#include "mman/garbageFixture.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

enum class Kind { strong, weak, ephemeron, bytes };

// A slot's content: another model object, or an oop that never moves.
struct Val {
  int id = -1;  // the model object, or -1
  oop imm = 0;  // otherwise this value (nil, an immediate, the tombstone)
};

struct MObj {
  Kind kind;
  bool old;
  bool alive = true;
  oop cur = 0;
  oop *cls = nullptr;       // the fixture's variable: classes move in a collection
  q32 bytes = 0;            // byte objects: body size
  std::vector<Val> slots;   // pointer objects: every slot
  q32 firstRef = 0;         // slots below it hold fixed values (the id)
  q32 weakFrom = 0;         // weak objects: first weak slot
};

class StressScavenge : public GarbageTest {
protected:
  std::mt19937 rng;
  std::vector<MObj> objs;
  std::vector<int> live;  // ids of objects that exist
  std::map<std::string, int> done;
  int scavenges = 0;
  bool global = false;  // the collection predicted or checked is a global one
  oop stressArrayClass = 0, stressBytesClass = 0;

  int rand(int n) { return int(rng() % unsigned(n)); }
  bool chance(int percent) { return rand(100) < percent; }

  int addModel(MObj m) {
    objs.push_back(std::move(m));
    live.push_back(int(objs.size()) - 1);
    return int(objs.size()) - 1;
  }

  // Slot 0 of pointer objects (1 of ephemerons) and the first word of byte
  // objects hold the id, so contents name their object.
  oop idOop(int id) const { return oopFromInt(id); }

  int makeObject(bool old) {
    int id = int(objs.size());
    MObj m;
    m.old = old;
    int pick = rand(100);
    q32 flags = hasPtrsBit;
    q32 slots = 0;
    if (pick < 50) {
      m.kind = Kind::strong;
      m.cls = &stressArrayClass;
      slots = chance(3) ? 520 : 2 + rand(5);  // sometimes a body past 2015 bytes
      m.firstRef = 1;
    } else if (pick < 65) {
      m.kind = Kind::weak;
      m.cls = &idWeakClass;
      slots = 2 + rand(4);
      m.firstRef = m.weakFrom = 1;
      flags |= isGCSpecialBit;
    } else if (pick < 80) {
      m.kind = Kind::ephemeron;
      m.cls = &ephemeron3Class;
      slots = 3;
      flags |= isGCSpecialBit | isEphemeronNotWeakBit;
    } else {
      m.kind = Kind::bytes;
      m.cls = &stressBytesClass;
      m.bytes = chance(5) ? 3000 : 8 + rand(40);
      flags = 0;
    }
    q32 bytes = m.kind == Kind::bytes ? m.bytes : 4 * slots;
    oop o;
    if (old) o = allocInOldSpace(*m.cls, oopInt(bytes), flags, flags ? heap.nil : 0, false);
    else if (m.kind == Kind::bytes && bytes == 3000) o = allocInLargeSpace(*m.cls, oopInt(bytes), flags, 0);
    else o = allocInNewSpace(*m.cls, oopInt(bytes), flags, flags ? heap.nil : 0);
    if (o == nonOop) return -1;
    m.cur = o;
    if (m.kind == Kind::bytes) {
      q8 *p = objBytePtr(o);
      for (q32 i = 0; i < bytes; i++) p[i] = q8(id * 7 + i);
      memcpy(p, &id, 4);
    } else {
      m.slots.assign(slots, Val{-1, heap.nil});
      q32 idSlot = m.kind == Kind::ephemeron ? 1 : 0;
      m.slots[idSlot] = Val{-1, idOop(id)};
      objSetSlotNoCheck(o, idSlot, idOop(id));
    }
    return addModel(std::move(m));
  }

  bool hasRefSlots(const MObj &m) const { return m.kind != Kind::bytes; }
  // The slots a store may change: all but the id.
  bool storable(const MObj &m, q32 i) const { return m.kind == Kind::ephemeron ? i != 1 : i >= m.firstRef; }

  int randomLive() { return live[size_t(rand(int(live.size())))]; }
  int randomHolder() {
    for (int tries = 0; tries < 20; tries++) {
      int id = randomLive();
      if (hasRefSlots(objs[size_t(id)])) return id;
    }
    return 0;  // the roots
  }

  void store(int holder, Val v) {
    MObj &h = objs[size_t(holder)];
    q32 n = q32(h.slots.size()), i;
    // Long objects are stored into near their two ends only.
    do i = n > 16 ? (chance(50) ? q32(rand(8)) : n - 1 - q32(rand(8))) : q32(rand(int(n)));
    while (!storable(h, i));
    h.slots[i] = v;
    objStoreSlot(h.cur, i, v.id >= 0 ? objs[size_t(v.id)].cur : v.imm);
  }

  Val randomValue() {
    int pick = rand(10);
    if (pick == 0) return Val{-1, heap.nil};
    if (pick == 1) return Val{-1, oopFromInt(rand(1000))};
    return Val{randomLive(), 0};
  }

  // ---- The model's verdict on one scavenge -------------------------------

  struct Verdict {
    std::set<int> reached, reachedBeforeTriggering;
    // Ephemerons still waiting when triggering begins: activated exactly
    // when their keys survive in new space.  Ephemerons first reached after
    // that may go either way (the collector decides by the order in which
    // it meets key and ephemeron), but must be consistent.
    std::set<int> waitingAtTrigger, reachedLate;
  };

  bool isNewId(int id) const { return id >= 0 && !objs[size_t(id)].old; }

  Verdict predict(bool special) {
    Verdict v;
    std::vector<int> work, delayed;
    // A scavenge traces new objects from every old one; a global collection
    // traces objects of every space from the roots alone.
    auto traced = [&](int id) { return global || isNewId(id); };
    auto reach = [&](const Val &val) {
      if (val.id < 0 || !traced(val.id) || v.reached.count(val.id)) return;
      v.reached.insert(val.id);
      work.push_back(val.id);
    };
    auto keyReached = [&](const MObj &m) {
      const Val &key = m.slots[0];
      return key.id < 0 || !traced(key.id) || v.reached.count(key.id);
    };
    auto traceAll = [&](const MObj &m) {
      for (const Val &s : m.slots) reach(s);
    };
    bool delaying = !special;
    auto process = [&](int id) {
      const MObj &m = objs[size_t(id)];
      if (m.kind == Kind::bytes) return;
      if (m.kind == Kind::weak && !special) {
        for (q32 i = 0; i < m.weakFrom; i++) reach(m.slots[i]);
      } else if (m.kind == Kind::ephemeron && delaying && !keyReached(m)) {
        delayed.push_back(id);
      } else {
        if (m.kind == Kind::ephemeron && !delaying) v.reachedLate.insert(id);
        traceAll(m);
      }
    };
    auto drain = [&] {
      while (!work.empty()) {
        int id = work.back();
        work.pop_back();
        process(id);
      }
    };
    if (global)
      reach(Val{0, 0});
    else
      for (int id : live)
        if (objs[size_t(id)].old) process(id);
    drain();
    for (bool changed = true; changed;) {
      changed = false;
      std::vector<int> waiting;
      waiting.swap(delayed);
      for (int id : waiting) {
        if (keyReached(objs[size_t(id)])) {
          traceAll(objs[size_t(id)]);
          changed = true;
        } else {
          delayed.push_back(id);
        }
      }
      drain();
    }
    v.reachedBeforeTriggering = v.reached;
    delaying = false;
    for (int id : delayed) {
      v.waitingAtTrigger.insert(id);
      traceAll(objs[size_t(id)]);
    }
    drain();
    return v;
  }

  // After a global collection every oop may have changed: the survivors are
  // found again from the roots through the model's slots.
  ::testing::AssertionResult resolveAfterGlobal(const Verdict &v) {
    objs[0].cur = roots;
    std::vector<int> work{0};
    std::set<int> found{0};
    while (!work.empty()) {
      MObj &m = objs[size_t(work.back())];
      work.pop_back();
      for (q32 i = 0; i < m.slots.size(); i++) {
        int t = m.slots[i].id;
        if (t < 0 || found.count(t) || !v.reached.count(t)) continue;
        oop o = objSlot(m.cur, i);
        if (!oopIsObj(o)) return ::testing::AssertionFailure() << "object " << t << " lost from its referrer";
        objs[size_t(t)].cur = o;
        objs[size_t(t)].old = !objIsNew(o);
        found.insert(t);
        work.push_back(t);
      }
    }
    std::vector<int> still;
    std::map<oop *, oopInt> expectedCensus;
    for (int id : live) {
      MObj &m = objs[size_t(id)];
      m.alive = v.reached.count(id) != 0;
      if (m.alive && !found.count(id)) return ::testing::AssertionFailure() << "object " << id << " not found";
      if (!m.alive) continue;
      still.push_back(id);
      expectedCensus[m.cls]++;
    }
    live.swap(still);
    for (oop *cls : {&stressArrayClass, &stressBytesClass, &idWeakClass, &ephemeron3Class})
      if (census(*cls) != expectedCensus[cls])
        return ::testing::AssertionFailure() << census(*cls) << " instances of a class, expected "
                                             << expectedCensus[cls] << ": a dead object survived or one died";
    return ::testing::AssertionSuccess();
  }

  // ---- Checking the heap against the verdict ----------------------------

  ::testing::AssertionResult resolveSurvivors(const Verdict &v) {
    // Old objects stay where they are; new survivors are found through the
    // slots of objects already found, which also checks those slots.
    std::vector<int> work;
    std::set<int> found;
    for (int id : live)
      if (objs[size_t(id)].old) {
        work.push_back(id);
        found.insert(id);
      }
    std::map<int, oop> before;
    for (int id : live) before[id] = objs[size_t(id)].cur;
    while (!work.empty()) {
      int id = work.back();
      work.pop_back();
      MObj &m = objs[size_t(id)];
      for (q32 i = 0; i < m.slots.size(); i++) {
        int t = m.slots[i].id;
        if (t < 0 || found.count(t) || !v.reached.count(t)) continue;
        objs[size_t(t)].cur = objSlot(m.cur, i);
        found.insert(t);
        work.push_back(t);
      }
    }
    for (int id : live) {
      MObj &m = objs[size_t(id)];
      if (m.old) continue;
      bool shouldLive = v.reached.count(id) != 0;
      oop was = before[id];
      bool firstWord = was == eden.firstSlot || was == futureSpace.firstSlot;  // overwritten by a sentinel
      if (!firstWord && objIsForwarded(was) != shouldLive)
        return ::testing::AssertionFailure() << "object " << id << (shouldLive ? " was not evacuated" : " survived");
      if (!shouldLive) {
        m.alive = false;
        continue;
      }
      if (!found.count(id)) return ::testing::AssertionFailure() << "object " << id << " not reached in the heap";
      if (!firstWord && objForwardingPtr(was) != m.cur)
        return ::testing::AssertionFailure() << "object " << id << " forwarded elsewhere than its referrers say";
      if (!objInPastSpace(m.cur) && objIsNew(m.cur))
        return ::testing::AssertionFailure() << "object " << id << " is new but outside past space";
      if (!objIsNew(m.cur)) m.old = true;
    }
    std::vector<int> still;
    for (int id : live)
      if (objs[size_t(id)].alive) still.push_back(id);
    live.swap(still);
    return ::testing::AssertionSuccess();
  }

  // Applies the weak and ephemeron outcome to the model and checks every
  // object's class, flags and contents; answers the expected queue.
  ::testing::AssertionResult checkContents(const Verdict &v, bool special, std::multiset<oop> *expectedQueue) {
    for (int id : live) {
      MObj &m = objs[size_t(id)];
      oop o = m.cur;
      if (objClassTag(o) != *m.cls) return ::testing::AssertionFailure() << "object " << id << " lost its class";
      if (m.kind == Kind::bytes) {
        int stored;
        memcpy(&stored, objBytePtr(o), 4);
        if (objDataSize(o) != m.bytes || stored != id || objBytePtr(o)[m.bytes - 1] != q8(id * 7 + m.bytes - 1))
          return ::testing::AssertionFailure() << "byte object " << id << " changed";
        continue;
      }
      if (objOopDataSlots(o) != m.slots.size())
        return ::testing::AssertionFailure() << "object " << id << " changed size";
      bool died = false;
      if (m.kind == Kind::weak && (!special || global)) {
        for (q32 i = m.weakFrom; i < m.slots.size(); i++) {
          Val &s = m.slots[i];
          if (s.id >= 0 && !objs[size_t(s.id)].alive) {
            s = Val{-1, tombstone};
            died = true;
          }
        }
      }
      if (died) expectedQueue->insert(o);
      if (global && m.kind == Kind::ephemeron && v.waitingAtTrigger.count(id)) {
        expectedQueue->insert(o);
        m.kind = Kind::strong;
        m.firstRef = 0;
      } else if (!global && m.kind == Kind::ephemeron && !special &&
                 (v.waitingAtTrigger.count(id) || v.reachedLate.count(id))) {
        const Val &key = m.slots[0];
        bool mayActivate = key.id >= 0 && !v.reachedBeforeTriggering.count(key.id) && isNewId(key.id);
        bool activated = mayActivate && (v.waitingAtTrigger.count(id) ? true : !objIsEphemeron(o));
        if (activated) {
          expectedQueue->insert(o);
          m.kind = Kind::strong;
          m.firstRef = 0;
        }
      }
      bool ephemeronFlags = objIsEphemeron(o), weakFlags = objIsWeak(o);
      if (ephemeronFlags != (m.kind == Kind::ephemeron) || weakFlags != (m.kind == Kind::weak))
        return ::testing::AssertionFailure() << "object " << id << " has the wrong weakness flags";
      for (q32 i = 0; i < m.slots.size(); i++) {
        const Val &s = m.slots[i];
        oop expected = s.id >= 0 ? objs[size_t(s.id)].cur : s.imm;
        if (s.id >= 0 && !objs[size_t(s.id)].alive)
          return ::testing::AssertionFailure() << "object " << id << " slot " << i << " keeps a dead object";
        if (objSlot(o, i) != expected)
          return ::testing::AssertionFailure() << "object " << id << " slot " << i << " differs";
      }
    }
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult runScavenge() {
    int pick = rand(100);
    bool special = false;
    const char *what;
    Verdict v;
    if (pick < 57) {
      what = "scavenge";
      v = predict(false);
      scavengeNewSpace();
    } else if (pick < 70) {
      what = "reference count";
      v = predict(false);
      tenureToShrinkRememberedTable = true;
      scavengeNewSpace();
    } else if (pick < 80) {
      what = "flush eden";
      special = true;
      v = predict(true);
      if (!flushEden()) return ::testing::AssertionFailure() << "flushEden refused";
    } else if (pick < 90) {
      what = "flush new space";
      v = predict(false);
      if (!flushNewSpace()) return ::testing::AssertionFailure() << "a survivor was not tenured";
    } else if (pick < 95) {
      return runGlobal(pick < 93);
    } else {
      what = "tenure weak instances";
      special = true;
      v = predict(true);
      if (!scavengeTenuringInstancesOf(idWeakClass)) return ::testing::AssertionFailure() << what << " refused";
    }
    done[what]++;
    scavenges++;
    clearRequest(scavengeRequest);
    if (auto r = heapChecks(); !r) return r << " after " << what;
    if (auto r = resolveSurvivors(v); !r) return r << " after " << what;
    std::multiset<oop> expectedQueue;
    if (auto r = checkContents(v, special, &expectedQueue); !r) return r << " after " << what;
    std::vector<oop> got = drainQueue();
    for (oop q : got) done[objIsWeak(q) ? "queued weak" : "queued ephemeron"]++;
    std::multiset<oop> gotSet(got.begin(), got.end());
    if (gotSet != expectedQueue)
      return ::testing::AssertionFailure() << what << ": queue holds " << got.size() << " entries, expected "
                                           << expectedQueue.size();
    if (fqOverflow != 0) return ::testing::AssertionFailure() << "entries lost";
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult runGlobal(bool withoutPerm) {
    const char *what = withoutPerm ? "global collection" : "perm collection";
    global = true;
    Verdict v = predict(false);
    global = false;
    oop nilBefore = heap.nil, tombstoneBefore = tombstone;
    if (!collect(!withoutPerm)) return ::testing::AssertionFailure() << what << " refused";
    // Fixed slot values that are objects may have moved too.
    for (MObj &m : objs)
      for (Val &sl : m.slots) {
        if (sl.id >= 0) continue;
        if (sl.imm == nilBefore) sl.imm = heap.nil;
        else if (sl.imm == tombstoneBefore) sl.imm = tombstone;
      }
    done[what]++;
    global = true;
    ::testing::AssertionResult r = checkAfterGlobal(v);
    global = false;
    return r << " after " << what;
  }
  ::testing::AssertionResult checkAfterGlobal(const Verdict &v) {
    if (auto r = heapChecks(); !r) return r;
    if (auto r = resolveAfterGlobal(v); !r) return r;
    std::multiset<oop> expectedQueue;
    if (auto r = checkContents(v, false, &expectedQueue); !r) return r;
    std::vector<oop> got = drainQueue();
    std::multiset<oop> gotSet(got.begin(), got.end());
    if (gotSet != expectedQueue)
      return ::testing::AssertionFailure() << "queue holds " << got.size() << " entries, expected "
                                           << expectedQueue.size();
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult step() {
    int pick = rand(100);
    if (pick < 40) {
      int id = makeObject(chance(8));
      if (id < 0) return runScavenge();
      if (chance(85)) store(randomHolder(), Val{id, 0});
      done["alloc"]++;
    } else if (pick < 75) {
      store(randomHolder(), randomValue());
      done["store"]++;
    } else if (pick < 90) {
      store(randomHolder(), Val{-1, heap.nil});
      done["drop"]++;
    } else if (pick < 93 || isRequested(scavengeRequest)) {
      return runScavenge();
    }
    return ::testing::AssertionSuccess();
  }

  void start(q32 seed) {
    rng.seed(seed);
    stressArrayClass = heap.makeClass("StressArray", heap.arrayClass, fmtPointers | fmtIndexable);
    stressBytesClass = heap.makeClass("StressBytes", heap.byteArrayClass, fmtIndexable);
    track(&stressArrayClass);
    track(&stressBytesClass);
    MObj r;
    r.kind = Kind::strong;
    r.old = true;
    r.cur = roots;
    r.cls = &heap.arrayClass;
    r.slots.assign(rootSlots, Val{-1, heap.nil});
    addModel(std::move(r));
    setTenureThreshold(600);  // survivors age out quickly
  }
};

// A fixed seed keeps CI repeatable; STRESS_SEED=n runs another program.
q32 stressSeed() {
  if (const char *s = getenv("STRESS_SEED")) return q32(strtoul(s, nullptr, 0));
  return 20261216;
}

TEST_F(StressScavenge, SurvivorsMatchTheReachabilityModel) {
  q32 seed = stressSeed();
  SCOPED_TRACE("STRESS_SEED=" + std::to_string(seed));
  start(seed);
  constexpr int steps = 12000;
  for (int i = 0; i < steps; i++) {
    ::testing::AssertionResult ok = step();
    ASSERT_TRUE(ok) << "step " << i << ", STRESS_SEED=" << seed;
  }
  ASSERT_TRUE(runScavenge()) << "STRESS_SEED=" << seed;
  EXPECT_GT(scavenges, 250);

  for (const char *kind : {"scavenge", "reference count", "flush eden", "flush new space", "tenure weak instances",
                           "global collection", "perm collection", "queued weak", "queued ephemeron"})
    EXPECT_GT(done[kind], 3) << kind;
}

}  // namespace
