// Weak objects, ephemerons and the finalization queue: what a scavenge does
// to weak slots and ephemerons, how the queue fills, overflows, grows and is
// fetched from, and the weakness primitives with every failure.
#include "mman/scavengeFixture.h"
#include "mman/mmLoad.h"

#include <algorithm>

namespace {

// Exercises weak objects, ephemerons and the finalization queue by building small graphs,
// scavenging, and looking at slots, kinds and queue entries. A scavenge moves new objects, so the
// tests hold them through roots and read them back from there; a local handle to a new object is
// stale afterwards. An object that loses a weak referent, or an ephemeron whose key is otherwise
// unreached, goes to the queue, from which primitive 301 fetches. Fetching and growing on overflow
// both depend on the semaphore slot, so whether it is installed before a step decides the outcome.
class Weakness : public ScavengeTest {
protected:
  void scavenge() {
    scavengeNewSpace();
    ASSERT_TRUE(heapChecks());
  }
  // Counts occurrences instead of testing for presence, because a double entry in the queue is as
  // wrong as a missing one.
  static size_t count(const std::vector<oop> &v, oop o) { return size_t(std::count(v.begin(), v.end(), o)); }
};

TEST_F(Weakness, DeadReferentsBecomeTheTombstoneAndTheWeakObjectIsQueuedOnce) {
  installSemaphore();
  oop kept = newArray(1);
  oop weak = newWeak(4);
  objSetSlotNoCheck(weak, 0, kept);
  objSetSlotNoCheck(weak, 1, newArray(1));  // dies
  objSetSlotNoCheck(weak, 2, newArray(1));  // dies
  oop onlyWeak = newArray(1);
  oop otherWeak = newWeak(1);
  objSetSlotNoCheck(otherWeak, 0, onlyWeak);
  // Two weak slots in different objects refer to onlyWeak, and together they still do not keep it
  // alive.
  objSetSlotNoCheck(weak, 3, onlyWeak);  // reached through weak slots only: dies
  setRoot(0, weak);
  setRoot(1, kept);
  setRoot(2, otherWeak);
  scavenge();
  oop w = root(0);
  EXPECT_EQ(objSlot(w, 0), root(1));
  for (q32 i = 1; i < 4; i++) EXPECT_EQ(objSlot(w, i), tombstone) << i;
  EXPECT_EQ(objSlot(root(2), 0), tombstone);
  std::vector<oop> q = drainQueue();
  // Three slots of this object were cleared, yet it is queued once. The total of 2 rules out
  // entries for anything else.
  EXPECT_EQ(count(q, w), 1u);
  EXPECT_EQ(count(q, root(2)), 1u);
  EXPECT_EQ(q.size(), 2u);
}

TEST_F(Weakness, SpecialScavengeKeepsWeakReferentsAndActivatesNothing) {
  oop weak = newWeak(1);
  objSetSlotNoCheck(weak, 0, newArray(1));
  oop eph = newEphemeron(newArray(1), newArray(1));
  setRoot(0, weak);
  setRoot(1, eph);
  // flushEden runs the special kind of scavenge. The weak referent must survive as a new object,
  // and the ephemeron must stay one although nothing else holds its key.
  ASSERT_TRUE(flushEden());
  EXPECT_TRUE(heapChecks());
  EXPECT_TRUE(objIsNew(objSlot(root(0), 0)));
  EXPECT_NE(objSlot(root(0), 0), tombstone);
  EXPECT_TRUE(objIsEphemeron(root(1)));
  EXPECT_EQ(finalQueueEntryCount(), 0u);
}

TEST_F(Weakness, OldWeakObjectWhoseNewReferentsDiedLeavesTheTable) {
  // The 8 bytes are two slots. The object is created directly in old space, so the checked stores
  // below are what put it into the remembered table; a store without the check would leave the new
  // referent unrecorded.
  oop weak = allocInOldSpace(heap.weakArrayClass, 8, hasPtrsBit | isGCSpecialBit, heap.nil, false);
  objStoreSlot(weak, 0, newArray(1));
  objStoreSlot(weak, 1, oopFromInt(5));  // an immediate keeps nothing in the table
  ASSERT_TRUE(objInRt(weak));
  scavenge();
  EXPECT_EQ(objSlot(weak, 0), tombstone);
  EXPECT_EQ(objSlot(weak, 1), oopFromInt(5));
  // With slot 0 now the tombstone and slot 1 an immediate, no reference to new space is left and
  // the entry is dropped.
  EXPECT_FALSE(objInRt(weak));
  EXPECT_EQ(finalQueueEntryCount(), 1u);
}

// Ephemeron cases: which are activated (queued, made ordinary) and what
// survives.  Every ephemeron is held by a root; keys and values are new.
TEST_F(Weakness, EphemeronActivation) {
  struct Case {
    const char *what;
    bool strongKey;        // the key also held by a root
    bool keyImmediate;
    bool chainedSecond;    // a second ephemeron whose key is the first one's value
    bool activatedFirst, activatedSecond;
  };
  const Case cases[] = {
      {"key held strongly", true, false, false, false, false},
      {"key only through the ephemeron", false, false, false, true, false},
      {"immediate key", false, true, false, false, false},
      {"chain, first key strong", true, false, true, false, false},
      {"chain, first key unreached", false, false, true, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Entries left by the previous case would spoil the counts, so the queue is emptied first.
    drainQueue();
    oop key = c.keyImmediate ? oopFromInt(3) : newArray(1);
    oop value = newArray(1);
    oop e1 = newEphemeron(key, value);
    setRoot(0, e1);
    // Overwriting roots 1 and 2 with nil also lets go of the previous case's objects, which could
    // otherwise keep a key reachable.
    setRoot(1, c.strongKey ? key : heap.nil);
    setRoot(2, heap.nil);
    // The second key is the first value. If the first key is strong, its value is reached, so the
    // second key is too and neither fires. If it is unreached, both fire.
    if (c.chainedSecond) setRoot(2, newEphemeron(value, newArray(1)));
    scavenge();
    EXPECT_EQ(!objIsEphemeron(root(0)), c.activatedFirst);
    oop k = objSlot(root(0), 0), v = objSlot(root(0), 1);
    // Keys are treated differently from weak referents: even a key that only the ephemeron held is
    // kept, so the finalizer can still use it.
    EXPECT_NE(k, tombstone);
    if (!c.keyImmediate) {
      EXPECT_TRUE(objInPastSpace(k) || !objIsNew(k)) << "the key survives";
    }
    EXPECT_TRUE(objInPastSpace(v)) << "the value survives";
    std::vector<oop> q = queued();
    EXPECT_EQ(count(q, root(0)), c.activatedFirst ? 1u : 0u);
    if (c.chainedSecond) {
      EXPECT_EQ(!objIsEphemeron(root(2)), c.activatedSecond);
      EXPECT_EQ(count(q, root(2)), c.activatedSecond ? 1u : 0u);
    }
    // Primitive 466 answers false once an ephemeron fired.
    EXPECT_EQ(callPrimitive(466, root(0), {}).answer, c.activatedFirst ? heap.falseObj : heap.trueObj);
  }
}

TEST_F(Weakness, TwoEphemeronsOnOneUnreachedKeyAreBothQueued) {
  oop key = newArray(1);
  setRoot(0, newEphemeron(key, heap.nil));
  setRoot(1, newEphemeron(key, heap.nil));
  scavenge();
  std::vector<oop> q = queued();
  EXPECT_EQ(count(q, root(0)), 1u);
  EXPECT_EQ(count(q, root(1)), 1u);
  // Both slots must hold the same handle, which shows that the shared key was kept as one object
  // and not copied twice.
  EXPECT_EQ(objSlot(root(0), 0), objSlot(root(1), 0));
}

TEST_F(Weakness, OldEphemeronWithANewKeyWaitsInTheTable) {
  oop eph = allocInOldSpace(heap.ephemeronClass, 8, hasPtrsBit | isGCSpecialBit | isEphemeronNotWeakBit, heap.nil,
                            false);
  oop key = newArray(1), value = newArray(1);
  objStoreSlot(eph, 0, key);
  objStoreSlot(eph, 1, value);
  setRoot(0, key);
  // The value is held by the ephemeron alone and still survives, because its key was reached.
  scavenge();  // key held strongly: an ordinary entry afterwards
  EXPECT_TRUE(objIsEphemeron(eph));
  EXPECT_EQ(objSlot(eph, 0), root(0));
  EXPECT_TRUE(objInPastSpace(objSlot(eph, 1)));
  // Dropping the root leaves the ephemeron as the key's sole holder. The second scavenge finds
  // this through the table, since the ephemeron is old and its key new.
  setRoot(0, heap.nil);
  scavenge();  // now only the ephemeron holds it: activated
  EXPECT_FALSE(objIsEphemeron(eph));
  EXPECT_EQ(queued(), std::vector<oop>{eph});
  EXPECT_TRUE(objIsNew(objSlot(eph, 0)));
}

TEST_F(Weakness, FullQueueWithoutSemaphoreCountsTheLostAndFetchReportsThem) {
  // The queue is full of ordinary objects; a scavenge then finds an
  // ephemeron to activate and three weak objects that lose referents.
  memUIndex capacity = (finalQueue.boundary - finalQueue.baseSlot) / 4;
  // Ordinary old arrays fill every slot, so the coming scavenge has no room for even one more
  // entry.
  for (memUIndex i = 0; i < capacity; i++) addToFinalQueue(oldArray(1));
  oop holder = oldArray(3);
  for (q32 i = 0; i < 3; i++) {
    oop w = newWeak(1);
    objSetSlotNoCheck(w, 0, newArray(1));
    // The weak objects are new and their holder is old, so this has to be the checked store that
    // records the holder. Without it the scavenge would not see them as reachable.
    objStoreSlot(holder, i, w);
  }
  setRoot(0, newEphemeron(newArray(1), heap.nil));
  scavenge();
  EXPECT_EQ(finalQueueEntryCount(), capacity);
  EXPECT_EQ(fqOverflow, 1 + 3) << "the ephemeron's shortfall, then each weak object";
  EXPECT_TRUE(objIsEphemeron(root(0))) << "a failed reservation queues no ephemeron";
  EXPECT_TRUE(objInPastSpace(objSlot(root(0), 0))) << "its key survives all the same";

  EXPECT_EQ(callPrimitive(301, heap.nil, {}).answer, heap.nil) << "no semaphore slot yet";
  installSemaphore();
  // The overflow error is swapped for a two-slot object so that its parameter can be read from
  // slot 0 of the failure.
  objStoreSlot(heap.errorTable, primErrFinalQueueOverflow, oldArray(2));  // an error object that carries its parameter
  PrimOutcome r = callPrimitive(301, heap.nil, {});
  ASSERT_TRUE(r.failed);
  // The parameter is the size that would have been enough: the current slots plus the 4 lost
  // entries. Reporting it resets the count to 0.
  EXPECT_EQ(objSlot(r.error, 0), oopFromInt(oopInt(objOopDataSlots(sysOop(finalQueueOopX))) + 4));
  EXPECT_EQ(fqOverflow, 0);
  EXPECT_EQ(finalQueueEntryCount(), capacity) << "the ordinary entries are kept";
  EXPECT_EQ(finalQueue.firstSlot, finalQueue.baseSlot);

  // With a semaphore the full queue grows rather than losing the ephemeron.
  scavenge();
  EXPECT_EQ(fqOverflow, 0);
  // Just one entry is added. The ephemeron was still active and is tried again, while the weak
  // objects already hold tombstones and lose nothing new.
  EXPECT_EQ(finalQueueEntryCount(), capacity + 1);
  EXPECT_FALSE(objIsEphemeron(root(0)));
}

TEST_F(Weakness, FetchSkipsTombstonesAndTheQueueItselfAndResetsWhenEmpty) {
  oop q = sysOop(finalQueueOopX);
  oop entry = oldArray(1);
  // The first fetch has to step over the tombstone and the queue itself to reach entry. The second
  // finds just the last tombstone, answers nil and moves both pointers back to the base.
  for (oop o : {tombstone, q, entry, tombstone}) addToFinalQueue(o);
  EXPECT_EQ(callPrimitive(301, heap.nil, {}).answer, heap.nil) << "no semaphore slot yet";
  ASSERT_FALSE(callPrimitive(300, heap.nil, {heap.nil}).failed) << "nil allocates the slot";
  EXPECT_EQ(callPrimitive(301, heap.nil, {}).answer, entry);
  EXPECT_EQ(callPrimitive(301, heap.nil, {}).answer, heap.nil);
  EXPECT_EQ(finalQueue.firstSlot, finalQueue.baseSlot);
  EXPECT_EQ(finalQueue.firstFreeSlot, finalQueue.baseSlot);
  // Consumed slots must be nil again, or the queue would go on holding objects that have already
  // been handed out.
  for (q32 p = finalQueue.baseSlot; p < finalQueue.boundary; p += 4) EXPECT_EQ(*hostPtrTo<oop>(p), heap.nil);
}

TEST_F(Weakness, InstallingASemaphoreSignalsPendingEntriesAndChecksItsArgument) {
  addToFinalQueue(oldArray(1));
  // An immediate and an object of another class are both refused, and neither attempt may take up
  // the semaphore slot.
  EXPECT_EQ(callPrimitive(300, heap.nil, {oopFromInt(1)}).error, primErrorEntry(primErrBadArgument));
  EXPECT_EQ(callPrimitive(300, heap.nil, {oldArray(1)}).error, primErrorEntry(primErrBadArgument));
  EXPECT_EQ(finalSemaphoreX, -1) << "a failed install allocates nothing";
  oop semaphore = installSemaphore();
  EXPECT_EQ(finalSemaphore(), semaphore);
}

TEST_F(Weakness, GrowingTheQueue) {
  oop q = sysOop(finalQueueOopX);
  memUIndex slots = objOopDataSlots(q);
  struct Case { oop arg; bool fails; oop error; memUIndex slotsAfter; };
  // The argument is the total size wanted, not an increment. A request for the present size or
  // less, even a negative one, succeeds without any change; 40 more than the present size is the
  // one that grows.
  const Case cases[] = {
      {oopFromInt(oopInt(slots)), false, 0, slots},
      {oopFromInt(-5), false, 0, slots},
      {heap.nil, true, primErrorEntry(primErrBadArgument), slots},
      {oopFromInt(oopInt(slots) + 40), false, 0, slots + 40},
  };
  for (const Case &c : cases) {
    PrimOutcome r = callPrimitive(469, heap.nil, {c.arg});
    EXPECT_EQ(r.failed, c.fails);
    if (c.fails) {
      EXPECT_EQ(r.error, c.error);
    }
    EXPECT_EQ(objOopDataSlots(sysOop(finalQueueOopX)), c.slotsAfter);
    // The boundary is worked out from q, the handle taken before growing, so the queue must keep
    // its identity while its data area changes.
    EXPECT_EQ(finalQueue.boundary, objDataPtr(q) + 4 * c.slotsAfter);
  }
  objStoreSlot(heap.errorTable, primErrNoMemory, oldArray(2));
  PrimOutcome huge = callPrimitive(469, heap.nil, {oopFromInt(maxSmallInt)});
  ASSERT_TRUE(huge.failed);
  EXPECT_EQ(objSlot(huge.error, 0), oopFromInt(maxSmallInt));
}

TEST_F(Weakness, WeaknessPrimitives) {
  oop weakClassInstance = heap.ptrObj(fixtureOld, heap.weakArrayClass, 2);
  oop ephemeron = heap.ptrObj(fixtureOld, heap.ephemeronClass, 2);
  oop plain = oldArray(2);
  oop bytes = heap.byteObj(fixtureOld, heap.byteArrayClass, 4);
  oop t = T(), f = F();
  AccessExpect badReceiver = failsWith(primErrBadReceiver), badArgument = failsWith(primErrBadArgument);
  // In order: each case sees what the ones before it did.
  run({
      {"465 immediate", 465, I(1), {}, answers(f)},
      {"465 plain", 465, plain, {}, answers(f)},
      {"467 make weak", 467, weakClassInstance, {t}, answers(f)},
      {"465 now weak", 465, weakClassInstance, {}, answers(t)},
      {"467 again answers it was", 467, weakClassInstance, {f}, answers(t)},
      {"465 strong again", 465, weakClassInstance, {}, answers(f)},
      {"467 weak again", 467, weakClassInstance, {t}, answers(f)},
      {"467 immediate", 467, I(1), {t}, badReceiver},
      {"467 bytes", 467, bytes, {t}, badReceiver},
      {"467 class not weak", 467, plain, {t}, badReceiver},
      {"467 not a Boolean", 467, weakClassInstance, {nil()}, badArgument},
      {"468 make ephemeron", 468, ephemeron, {t}, answers(f)},
      {"466 active", 466, ephemeron, {}, answers(t)},
      {"465 an ephemeron is not weak", 465, ephemeron, {}, answers(f)},
      {"468 off", 468, ephemeron, {f}, answers(t)},
      {"466 inactive", 466, ephemeron, {}, answers(f)},
      {"466 immediate", 466, C(65), {}, answers(f)},
      {"468 indexable class", 468, weakClassInstance, {t}, badReceiver},
      {"468 no ephemeron bit", 468, heap.ptrObj(fixtureOld, heap.pointClass, 2), {t}, badReceiver},
      {"468 immediate", 468, C(65), {t}, badReceiver},
      {"468 not a Boolean", 468, ephemeron, {I(0)}, badArgument},
  });
  // After all the switching and the refused calls, the weakness bits of each object must still fit
  // its class.
  for (oop o : {weakClassInstance, ephemeron, plain}) EXPECT_TRUE(objHasValidWeaknessProperties(o));
}

// Load-time structures the image gives: refused with a load error in every
// build, never used half-formed.
TEST_F(Weakness, LoadRefusesATableOrQueueClassOfTheWrongShape) {
  oop savedRt = sysOop(rtOopX), savedWeak = sysOop(weakArrayClassX), savedTable = rtOop;
  // The remembered table must be made of words, so an array of pointers is refused. The right
  // object goes back into the registry before anything else uses the heap.
  objStoreSlot(heap.registry, rtOopX, oldArray(4));  // pointers, not words
  EXPECT_FALSE(initRt(false, false));
  objStoreSlot(heap.registry, rtOopX, savedRt);
  rtOop = savedTable;  // this heap's table has bounds only

  bool wasQuiet = loadQuietly;
  loadQuietly = true;
  loadFailure = {};
  objStoreSlot(heap.registry, weakArrayClassX, heap.arrayClass);  // not weak
  // With no queue registered, initFinalQueue has to create one from the weak array class, which is
  // the wrong class here. The slot must still be nil afterwards, showing that no queue of the
  // wrong kind was left behind.
  registerSysOop(heap.nil, finalQueueOopX);
  initFinalQueue();
  EXPECT_EQ(loadFailure.code, 0xB400);
  EXPECT_EQ(sysOop(finalQueueOopX), heap.nil);
  loadFailure = {};
  loadQuietly = wasQuiet;
  objStoreSlot(heap.registry, weakArrayClassX, savedWeak);
  // Runs again with the proper class back in place, so the heap has a working queue before the
  // fixture tears it down.
  initFinalQueue();
}

}  // namespace
