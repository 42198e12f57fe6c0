// Translated block evaluation and perform on the processor, over a method
// cache and block table laid out by hand with stand-in native methods, and
// the abort routines entered as a method's prologue enters them.
#include "plat/ppcDecoded.h"
#include "tran/nmLookup.h"
#include "tran/tAux.h"
#include "tran/tPrimControl.h"
#include "tran/tPrimRig.h"
#include "tran/tServices.h"

namespace {

// Code of a stand-in native method's entry: r3 := 0x600D + r15, blr.
constexpr q32 entryMarker = 0x600D;

class TPrimControl : public TPrimRig {
protected:
  q32 savedMCache = mCache;
  vToNTable savedTables[numVToNTables];
  q32 savedRt[tRtCount];
  q32 *blockTable = nullptr;
  static constexpr q32 tableMask = 63;
  q32 nextNm = 0x4000;

  void SetUp() override {
    TPrimRig::SetUp();
    memcpy(savedTables, allVToNTables, sizeof savedTables);
    memcpy(savedRt, tRtRoutines, sizeof savedRt);
    mCache = m.data;                      // 16 KB of the data region
    memset(hostPtr(mCache), 0, mCacheBytes);
    blockTable = hostPtrTo<q32>(m.data + mCacheBytes);
    memset(blockTable, 0, 4 * (tableMask + 1));
    for (int n = 0; n < 3; n++) allVToNTables[block0NTableX + n] = {blockTable, tableMask};
  }
  void TearDown() override {
    mCache = savedMCache;
    memcpy(allVToNTables, savedTables, sizeof savedTables);
    memcpy(tRtRoutines, savedRt, sizeof savedRt);
    TPrimRig::TearDown();
  }

  // A stand-in native method for [vmethod] and [selector] taking [nargs]
  // arguments, whose code at [entry] answers entryMarker + r15 in r3.
  q32 standIn(oop vmethod, oop selector, q32 nargs, q32 entry) {
    q32 nm = m.code + nextNm;
    nextNm += 0x100;
    nMethod *h = nmAt(nm);
    *h = {0, std::min(nargs, 3u) << 22, vmethod, selector};
    m.load({ppcAddi(3, 15, entryMarker), ppcBlr}, nm + entry - m.code);
    return nm;
  }
  oop objectWithHash(oop cls, q32 hash, q32 slots = 2) {
    oop o = heap.ptrObj(fixtureOld, cls, slots);
    oteOf(o)->misc = (oteOf(o)->misc & ~0x3FFFu) | hash;
    return o;
  }
  oop closureOn(oop method) {
    oop c = heap.ptrObj(fixtureNew, heap.blockClosureClass, 3);
    objSetSlotNoCheck(c, 0, method);
    return c;
  }
  q32 cacheSlot(oop cls, oop selector) { return (objHash(cls) + objHash(selector)) & mCacheMask; }
  void cache(q32 slot, oop cls, q32 nm) { *mCacheEntry(slot) = {cls, nm}; }

  TPrimRun value(q32 prim, oop closure, std::vector<oop> args) {
    return runTranslated(defOf(txControlPrimDefs, prim), false, closure, args);
  }
};

TEST_F(TPrimControl, ValueJumpsToTheBlockWhenItsTableHoldsIt) {
  oop method = objectWithHash(heap.arrayClass, 0x1205), other = objectWithHash(heap.arrayClass, 0x0005);
  oop closure = closureOn(method);
  // Not translated yet: the function translates and runs it.
  EXPECT_EQ(value(501, closure, {}).kind, TPrimRun::fellBack);
  // The bucket holds another method with the same hash bits.
  blockTable[5] = standIn(other, 0, 0, nMethodBlockEntry);
  EXPECT_EQ(value(501, closure, {}).kind, TPrimRun::fellBack);
  blockTable[5] = standIn(method, 0, 1, nMethodBlockEntry);
  TPrimRun r = value(502, closure, {I(7)});
  ASSERT_EQ(r.kind, TPrimRun::answered);
  EXPECT_EQ(ppcRegs.gpr[3], entryMarker + I(7)) << "the block runs with its argument in r15";
  EXPECT_EQ(ppcRegs.gpr[14], closure);
}

TEST_F(TPrimControl, PerformProbesTheCache) {
  oop cls = heap.pointClass, crowd = heap.arrayClass;
  oop point = heap.ptrObj(fixtureNew, cls, 2);
  oop sel0 = objectWithHash(heap.symbolClass, 0x21), sel1 = objectWithHash(heap.symbolClass, 0x3FF);
  q32 nm0 = standIn(heap.nil, sel0, 0, nMethodEntryNoCheck);
  q32 nm1 = standIn(heap.nil, sel1, 1, nMethodEntryNoCheck);
  auto perform = [&](q32 prim, oop rcvr, std::vector<oop> args) {
    return runTranslated(defOf(txControlPrimDefs, prim), false, rcvr, args);
  };
  EXPECT_EQ(perform(511, point, {sel0}).kind, TPrimRun::fellBack) << "empty cache";
  cache(cacheSlot(cls, sel0), cls, nm0);
  EXPECT_EQ(perform(511, point, {sel0}).kind, TPrimRun::answered);
  EXPECT_EQ(ppcRegs.gpr[14], point);
  for (oop immediate : {I(5), C(97)}) EXPECT_EQ(perform(511, point, {immediate}).kind, TPrimRun::fellBack);
  // A hit whose method takes another argument count, and a stale entry.
  cache(cacheSlot(cls, sel1), cls, nm1);
  EXPECT_EQ(perform(511, point, {sel1}).kind, TPrimRun::fellBack) << "perform: of a one-argument method";
  TPrimRun with = perform(512, point, {sel1, I(9)});
  ASSERT_EQ(with.kind, TPrimRun::answered);
  EXPECT_EQ(ppcRegs.gpr[3], entryMarker + I(9)) << "perform:with: moves its argument to r15";
  cache(cacheSlot(cls, sel1), cls, nm0);
  EXPECT_EQ(perform(512, point, {sel1, I(9)}).kind, TPrimRun::fellBack) << "an entry of another selector";
  // The second probe, behind another class in the first slot.
  q32 first = cacheSlot(cls, sel1);
  cache(first, crowd, nm1);
  cache((first + mCacheSecondProbe) & mCacheMask, cls, nm1);
  EXPECT_EQ(perform(512, point, {sel1, I(9)}).kind, TPrimRun::answered);
  // A hybrid context is looked up under the context class of the registry.
  oop ctx = heap.ptrObj(fixtureNew, heap.arrayClass, 4);
  oteOf(ctx)->classOop = I(methodContextClassX);
  EXPECT_EQ(perform(511, ctx, {sel0}).kind, TPrimRun::fellBack);
  cache(cacheSlot(heap.methodContextClass, sel0), heap.methodContextClass, nm0);
  EXPECT_EQ(perform(511, ctx, {sel0}).kind, TPrimRun::answered);
}

// ---- Abort routines -------------------------------------------------------------------

struct AbortSeen {
  int which;   // 1 the glue's abort routine, 2 cannot-resume
  q32 r17, r18, lr;
} abortSeen;
void atAbort(PpcRegs &r) {
  abortSeen = {1, r.gpr[17], r.gpr[18], r.lr};
  ppcStop();
}
void atCannotResume(PpcRegs &r) {
  abortSeen = {2, r.gpr[17], r.gpr[18], r.lr};
  ppcStop();
}

TEST_F(TPrimControl, AbortRoutinesResumeAfterThePrologue) {
  static q32 abortGlue = ppcGlueAdd(atAbort), cannotGlue = ppcGlueAdd(atCannotResume);
  tRtRoutines[tRt_rtAbortSend] = tRtRoutines[tRt_rtAbortPrimFail] = abortGlue;
  tRtRoutines[tRt_rtCannotResume] = cannotGlue;
  q32 fp = m.data + 0x7000, offsetWord = m.code + 0x3000;
  *hostPtrTo<q32>(offsetWord) = 44;
  m.load({*hostPtrTo<q32>(offsetWord)}, 0x3000);
  struct Case {
    int nargs;     // -1: the routine of methods without a frame
    q32 r18;
    int which;
  } cases[] = {{0, fp - 8, 1}, {1, fp - 8, 1}, {2, fp - 8, 1}, {2, fp - 12, 2}, {1, fp - 40, 2}, {-1, fp - 8, 2}};
  for (const Case &c : cases) {
    q32 *start = m.codeWords();
    q32 *end = c.nargs < 0 ? trAbortNoFrame(start) : trAbortSend(start, c.nargs);
    ppcDropDecoded(m.code, m.code + 0x1000);
    pdFlushICache(start, end);
    memset(hostPtr(fp - 32), 0, 32);
    ppcRegs.gpr[14] = I(1);
    ppcRegs.gpr[15] = I(2);
    ppcRegs.gpr[16] = I(3);
    ppcRegs.gpr[17] = fp;
    ppcRegs.gpr[18] = c.r18;
    ppcRegs.lr = offsetWord;
    ppcRegs.pc = m.code;
    abortSeen = {};
    ppcRun();
    std::string what = "arguments " + std::to_string(c.nargs) + ", r18 = r17 - " + std::to_string(fp - c.r18);
    EXPECT_EQ(abortSeen.which, c.which) << what;
    EXPECT_EQ(abortSeen.lr, offsetWord + 44) << what << ": the resume point";
    EXPECT_EQ(abortSeen.r17, fp) << what;
    if (c.which == 1) {
      EXPECT_EQ(abortSeen.r18, fp - 12 - 4 * q32(c.nargs)) << what;
      q32 *slots = hostPtrTo<q32>(fp - 20);   // r17 - 20 .. r17 - 12
      EXPECT_EQ(slots[2], I(1)) << what << ": the receiver";
      EXPECT_EQ(slots[1], c.nargs >= 1 ? I(2) : 0u) << what;
      EXPECT_EQ(slots[0], c.nargs >= 2 ? I(3) : 0u) << what;
    } else {
      EXPECT_EQ(abortSeen.r18, c.r18) << what;
    }
  }
}

TEST_F(TPrimControl, FirstTranslationMakesTheAbortRoutines) {
  generatingRuntimeRoutines = true;
  initTxAborts();
  generatingRuntimeRoutines = false;
  for (int i = 0; i < 3; i++) {
    EXPECT_NE(AbortSendTable[i], 0u);
    EXPECT_NE(AbortPrimFailTable[i], AbortSendTable[i]);
  }
  EXPECT_NE(AbortNoFrame, 0u);
  for (int i = 0; i < 3; i++) AbortSendTable[i] = AbortPrimFailTable[i] = 0;
  AbortNoFrame = 0;
}

}  // namespace
