// Polymorphic inline caches run on the processor: a call site linked to one
// translated method meets receivers of other classes, goes through a closed
// PIC that grows to eight cases, then to the selector's open PIC; receivers
// that do not understand the selector get MNU cases.  The methods are made
// by the translator from small compiled methods; the caller is a hand-made
// block holding one real send site.
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "plat/ppcTestKit.h"
#include "stack/glue.h"
#include "stack/stackZone.h"
#include "support/assertReports.h"
#include "support/frameBuilder.h"
#include "support/nmFakes.h"
#include "support/methodDicts.h"
#include "support/testHeap.h"
#include "support/testZone.h"
#include "tran/nmCompact.h"
#include "tran/nmLookup.h"
#include "tran/nmPIC.h"
#include "tran/nmSend.h"
#include "tran/tPpcEncode.h"
#include "tran/tServices.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

q32 &word(q32 a) { return *hostPtrTo<q32>(a); }

int openMisses = 0;
GlueRuntimeCall realOpenMiss = nullptr;
q32 countOpenMiss(const PpcRegs &r) {
  ++openMisses;
  return realOpenMiss(r);
}

class PICs : public SpaceObjFixture {
protected:
  stackS *page = nullptr;
  q32 fp = 0;
  nMethod *frameMethod = nullptr;  // the frame's first method
  oop methodClass = 0, foo = 0, dnuSel = 0;
  PpcFaultHook savedHook = nullptr;

  void SetUp() override {
    SpaceObjFixture::SetUp();
    ASSERT_TRUE(initGlue());
    setUpTestStackZone(4);
    page = stackAlloc(false);
    FrameBuilder frames;
    frames.start(page);
    frameMethod = testNMethod(heap.nil, 0, 12);
    fp = frames.pushFrame(frameMethod, heap.nil, {}, {});
    savedHook = ppcFaultHook;
    ppcFaultHook = ppcRecordFault;
    ppcTestFaultCount() = 0;
    q32 slot;
    markStack(&slot);
    seStackLimit = {9, lowAddr(&stackLimit)};
    stackLimit = 0;
    nMethodPrimitiveJumpSize = 8;
    methodClass = heap.makeClass("CompiledMethod", heap.objectClass, fmtPointers | fmtIndexable | 2);
    foo = heap.string(fixtureOld, "foo");
    dnuSel = heap.string(fixtureOld, "doesNotUnderstand:");
    setRegistry(doesNotUnderstandSelectorX, dnuSel);
    setRegistry(messageClassX, heap.makeClass("Message", heap.objectClass, fmtPointers | 2));
    setRegistry(arrayClassX, heap.arrayClass);
    realOpenMiss = setGlueRuntimeCall(glue_rtOpenPICSendMiss, countOpenMiss);
    openMisses = 0;
  }
  void TearDown() override {
    setGlueRuntimeCall(glue_rtOpenPICSendMiss, realOpenMiss);
    ppcFaultHook = savedHook;
    stackReInit();
    SpaceObjFixture::TearDown();
  }
  void setRegistry(int index, oop value) { objSetSlotNoCheck(heap.registry, q32(index), value); }

  // A compiled method of [numArgs] arguments answering the SmallInteger [answer].
  oop answering(int answer, int numArgs = 0) {
    std::vector<q8> bytes = {q8(numArgs << 2), 28, 101};
    oop b = heap.byteObj(fixtureOld, heap.byteArrayClass, q32(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), objBytePtr(b));
    oop m = heap.ptrObj(fixtureOld, methodClass, 3);
    objSetSlotNoCheck(m, 0, b);
    objSetSlotNoCheck(m, 1, heap.objectClass);
    objSetSlotNoCheck(m, 2, oopFromInt(answer));
    return m;
  }
  void giveMethods(oop cls, std::vector<std::pair<oop, oop>> pairs) {
    objSetSlotNoCheck(cls, 1, testMethodDictionary(heap, std::move(pairs)));
  }
  // An instance of a new class whose foo answers [answer].
  oop instanceAnswering(int answer) {
    oop cls = heap.makeClass("C", heap.objectClass, fmtPointers);
    getObjHash(cls);
    giveMethods(cls, {{foo, answering(answer)}});
    return heap.ptrObj(fixtureOld, cls, 0);
  }
  // An instance of a class without foo whose doesNotUnderstand: answers [answer].
  oop instanceNotUnderstanding(int answer) {
    oop cls = heap.makeClass("D", heap.objectClass, fmtPointers);
    giveMethods(cls, {{dnuSel, answering(answer, 1)}});
    return heap.ptrObj(fixtureOld, cls, 0);
  }

  // A caller block with one send site of foo, recorded in its pc map, that
  // stops the run after the call; a compaction rewrites its first code word,
  // so the site follows it.  The current frame runs in it.
  struct Site {
    nMethod *caller;
    q32 retaddr;
  };
  Site site(oop receiver) {
    nMethod *caller = fakeNMethod(12, {0x04, pcMapStartMarker}, 0);
    chainIntoTable(caller, answering(0));
    q32 retaddr = codeAt(caller, 4);
    q32 nm = findMethod(foo, classOf(receiver));
    EXPECT_FALSE(isTranFailCode(nm));
    putSite(retaddr, siteTag(receiver), nm + nMethodEntry);
    q32 *p = tGenJumpAbs(hostPtrTo<q32>(retaddr), ppcTestStopPC());
    pdFlushICache(hostPtr(codeAt(caller, 0)), p);
    return {caller, retaddr};
  }
  static oop classOf(oop receiver) { return oopIsImm(receiver) ? immediateTable[receiver & 2] : objClassTag(receiver); }
  static oop siteTag(oop receiver) { return oopIsImm(receiver) ? receiver & 3 : objClassTag(receiver); }
  q32 callee(const Site &s) { return getSendCallee(s.retaddr); }
  nMethod *picOf(const Site &s) { return nmAt(callee(s) - nMethodEntry); }

  // Runs the site with [receiver]; answers r14.
  oop send(const Site &s, oop receiver) {
    word(fp - 8) = nmAddr(s.caller);
    page->fp = fp;
    PpcRegs &r = ppcRegs;
    r = PpcRegs{};
    r.gpr[1] = CStack - 64;
    r.gpr[14] = receiver;
    r.gpr[17] = fp;
    r.gpr[18] = fp - 16;  // the frame's continuation word
    r.gpr[31] = lowAddr(&currentStack);
    r.pc = s.retaddr - 12;
    ppcRun();
    EXPECT_EQ(ppcTestFaultCount(), 0);
    EXPECT_EQ(r.gpr[18], fp - 16) << "the send leaves the stack as it found it";
    return r.gpr[14];
  }
};

TEST_F(PICs, TheTemplateSetsTheLayout) {
  initPICs();
  EXPECT_NE(closedPIC, 0u) << "the template decodes as it was generated";
  EXPECT_EQ(nPICClosedSize, 264u);
  EXPECT_EQ(nPICFirstTargetOffset, 100u);
  EXPECT_EQ(nPICTypeCaseSize, 20u);
  EXPECT_EQ(nPICMNUMethodOffset, 40u);
  EXPECT_EQ(nPICLoadThisPICOffset, 24u);
}

// One site meets a SmallInteger, a Character and seven classes of objects:
// a closed PIC grows case by case, then the ninth class sends the site to
// the open PIC.  A second site of the selector overflows in turn and gets
// the same open PIC, which then answers every class without a miss.
TEST_F(PICs, ClosedPICsGrowToEightCasesThenGoOpen) {
  initPICs();
  nPICOpenSize = 0;
  std::vector<std::pair<oop, int>> receivers;
  getObjHash(heap.smallIntegerClass);
  getObjHash(heap.characterClass);
  giveMethods(heap.smallIntegerClass, {{foo, answering(1)}});
  giveMethods(heap.characterClass, {{foo, answering(2)}});
  receivers.push_back({oopFromInt(5), 1});
  receivers.push_back({oopFromChar(65), 2});
  for (int k = 3; k <= 9; ++k) receivers.push_back({instanceAnswering(k), k});
  Site sites[2] = {site(receivers[0].first), site(receivers[0].first)};
  nMethod *open = nullptr;
  for (const Site &s : sites) {
    EXPECT_EQ(send(s, receivers[0].first), oopFromInt(1));
    nMethod *closed = nullptr;
    for (size_t i = 1; i < receivers.size(); ++i) {
      auto [receiver, answer] = receivers[i];
      SCOPED_TRACE("receiver " + std::to_string(i));
      ASSERT_EQ(send(s, receiver), oopFromInt(answer));
      nMethod *pic = picOf(s);
      ASSERT_TRUE(nmIsPIC(pic));
      if (i < 8) {
        closed = pic;
        ASSERT_TRUE(nmIsClosedPIC(pic));
        EXPECT_EQ(npicNumCases(pic), i + 1);
        EXPECT_EQ(fetchLiteralOperandFunc(s.retaddr - 12, 0), 3u) << "the site keeps loading case 0's tag";
        EXPECT_EQ(npicClass(pic, q32(i)), siteTag(receiver));
        EXPECT_EQ(findNPICEnd(pic), nmAddr(pic) + 124 + 20 * i);
      }
    }
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(npicNumCases(closed), PICSIZE) << "the closed PIC keeps its eight cases";
    EXPECT_EQ(npicClass(closed, 1), 1u);
    EXPECT_EQ(npicClass(closed, 2), objClassTag(receivers[2].first));
    nMethod *pic = picOf(s);
    ASSERT_TRUE(nmIsOpenPIC(pic));
    if (open) {
      EXPECT_EQ(pic, open) << "both sites share the selector's open PIC";
    }
    open = pic;
  }
  // 284 bytes, less a word for each constant load of an address whose low half is 0.
  q32 shorter = (ppcLo(mCache) == 0 ? 12 : 0) + (ppcLo(lowAddr(immediateTable)) == 0 ? 4 : 0);
  EXPECT_EQ(nPICOpenSize, 284u - shorter);
  openMisses = 0;
  for (int round = 0; round < 2; ++round)
    for (auto [receiver, answer] : receivers) EXPECT_EQ(send(sites[0], receiver), oopFromInt(answer));
  EXPECT_EQ(openMisses, 0) << "every class was cached by its first miss";
}

// A receiver whose class lives in new space sends a linked site straight to
// an open PIC.
TEST_F(PICs, ANewSpaceClassGoesStraightToTheOpenPIC) {
  initPICs();
  oop old = instanceAnswering(1);
  Site s = site(old);
  oop newClass = heap.ptrObj(fixtureNew, objClassTag(heap.objectClass), 4);
  objSetSlotNoCheck(newClass, 0, heap.objectClass);
  objSetSlotNoCheck(newClass, 2, oopFromInt(oopInt(fmtPointers)));
  giveMethods(newClass, {{foo, answering(7)}});
  oop young = heap.ptrObj(fixtureNew, newClass, 0);
  EXPECT_EQ(send(s, young), oopFromInt(7));
  EXPECT_TRUE(nmIsOpenPIC(picOf(s)));
  EXPECT_EQ(send(s, old), oopFromInt(1));
  EXPECT_EQ(send(s, young), oopFromInt(7));
}

// Receivers that do not understand foo: the first adds an MNU case whose
// slot caches its handler; a second with another handler clears the slot;
// both reach their own handlers.  After the selector's lookups are flushed
// the slot holds the resend tag, and a class that now understands foo is
// relinked to its method instead of raising doesNotUnderstand:.
TEST_F(PICs, NotUnderstoodSendsGetMNUCases) {
  initPICs();
  oop plain = instanceAnswering(1);
  Site s = site(plain);
  oop first = instanceNotUnderstanding(50), second = instanceNotUnderstanding(60);
  EXPECT_EQ(send(s, first), oopFromInt(50));
  nMethod *pic = picOf(s);
  ASSERT_TRUE(nmIsClosedPIC(pic));
  ASSERT_TRUE(npicHasMNUCase(pic));
  q32 handler = findMethod(dnuSel, objClassTag(first));
  EXPECT_EQ(nPICMNUNMethod(pic), handler);
  EXPECT_EQ(nPICNthTarget(pic, 1), handler);
  EXPECT_EQ(send(s, second), oopFromInt(60));
  EXPECT_EQ(npicNumCases(pic), 3u);
  EXPECT_EQ(nPICMNUNMethod(pic), 0u) << "two handlers: looked up at every MNU dispatch";
  EXPECT_EQ(send(s, first), oopFromInt(50));
  EXPECT_EQ(send(s, plain), oopFromInt(1));

  giveMethods(objClassTag(first), {{dnuSel, answering(50, 1)}, {foo, answering(51)}});
  nmFlushLookupEntriesForSelector(foo);
  EXPECT_EQ(nPICMNUNMethod(pic), mnuNMethodResendTag);
  EXPECT_EQ(send(s, first), oopFromInt(51));
  EXPECT_FALSE(nmIsPIC(nmAt(callee(s) - nMethodEntry))) << "the site is relinked to the found method";
  EXPECT_EQ(fetchLiteralOperandFunc(s.retaddr - 12, 0), objClassTag(first));
}

// Compaction after one case's target was freed: the PIC loses that case,
// moves with the zone, and its other cases dispatch as before; the caller's
// frame and its site follow the move.
TEST_F(PICs, CompactionDropsTheCasesOfFreedTargets) {
  initPICs();
  std::vector<std::pair<oop, int>> receivers;
  for (int k = 1; k <= 4; ++k) receivers.push_back({instanceAnswering(k), k});
  Site s = site(receivers[0].first);
  for (auto [receiver, answer] : receivers) ASSERT_EQ(send(s, receiver), oopFromInt(answer));
  nMethod *pic = picOf(s);
  ASSERT_EQ(npicNumCases(pic), 4u);
  q32 gone = nPICNthTarget(pic, 2);
  nmForEachBlock([&](nMethod *nm) {
    if (!nmIsFree(nm)) nmSetMarkField(nm, nmAddr(nm) == gone ? 0 : 7);
  });
  // A hole below everything, so that every block moves.
  ASSERT_EQ(nmAddr(frameMethod), nmZone.bottom);
  freeTestNMethod(frameMethod);
  word(fp - 8) = nmAddr(s.caller);
  page->sp = fp - 16;
  word(page->sp) = codeAt(s.caller, 1);
  q32 oldCaller = nmAddr(s.caller), oldPic = nmAddr(pic);
  nmCompact(1);
  EXPECT_EQ(nmZone.holes, 0u);
  nMethod *caller = nmAt(word(fp - 8) & ~q32(3));
  ASSERT_LT(nmAddr(caller), oldCaller);
  EXPECT_EQ(word(page->sp), codeAt(caller, 1)) << "the frame's resume pc follows its method";
  s = Site{caller, s.retaddr - (oldCaller - nmAddr(caller))};
  pic = picOf(s);
  ASSERT_LT(nmAddr(pic), oldPic);
  ASSERT_TRUE(nmIsClosedPIC(pic));
  EXPECT_EQ(npicNumCases(pic), 3u);
  for (auto [receiver, answer] : receivers) EXPECT_EQ(send(s, receiver), oopFromInt(answer));
  EXPECT_EQ(npicNumCases(picOf(s)), 4u) << "the freed class came back as a new case";
}


// A zone with a closed PIC (an ordinary case, an MNU case, an ordinary
// case) and an open PIC passes every check.  Each damage of the closed or
// the open PIC then fails picOK with its reason, and nMethodsOK with it;
// allPICTargetsValid sees targets that are no live native method.
TEST_F(PICs, ChecksPassASoundZoneAndNameEachDamage) {
  initPICs();
  freeTestNMethod(frameMethod);  // the sends run the frame in their caller
  oop plain = instanceAnswering(1), other = instanceAnswering(2);
  Site s = site(plain);
  ASSERT_EQ(send(s, instanceNotUnderstanding(50)), oopFromInt(50));
  ASSERT_EQ(send(s, other), oopFromInt(2));
  nMethod *closed = picOf(s);
  ASSERT_TRUE(nmIsClosedPIC(closed));
  ASSERT_EQ(npicNumCases(closed), 3u);
  oop newClass = heap.ptrObj(fixtureNew, objClassTag(heap.objectClass), 4);
  objSetSlotNoCheck(newClass, 0, heap.objectClass);
  objSetSlotNoCheck(newClass, 2, oopFromInt(oopInt(fmtPointers)));
  giveMethods(newClass, {{foo, answering(7)}});
  Site s2 = site(plain);
  ASSERT_EQ(send(s2, heap.ptrObj(fixtureNew, newClass, 0)), oopFromInt(7));
  nMethod *open = picOf(s2);
  ASSERT_TRUE(nmIsOpenPIC(open));

  EXPECT_TRUE(picOK(closed));
  EXPECT_TRUE(picOK(open));
  EXPECT_EQ(firstBadPIC(), nullptr);
  EXPECT_TRUE(allPICTargetsValid(closed));
  EXPECT_TRUE(allPICTargetsValid(open));
  EXPECT_TRUE(nMethodsOK());

  q32 base = nmAddr(closed);
  q32 case2Branch = patchSite(closed, 3) - 4, target2 = nPICNthTarget(closed, 2);
  auto branchTo = [](q32 at, q32 to) { word(at) = ppcB(longlong(to) - longlong(at)); };
  struct Damage {
    const char *what;
    nMethod *pic;
    std::function<void()> apply;
    int reason;
    bool targetsValid;
  } damages[] = {
      {"no longer a PIC", closed, [&] { nmClearStatus(closed, nmStatusPIC); }, 1, true},
      {"a selector that is no object", closed, [&] { closed->selector = 16; }, 2, true},
      {"no case", closed, [&] { nmSetPackedCounts(closed, 0, 1, 0); }, 3, true},
      {"an MNU slot that is no native method", closed, [&] { npicMNUMethod(closed) = base + 4; }, 4, false},
      {"an MNU dispatch that loads another PIC", closed, [&] { setLoadPair(base + 16, base + 64); }, 6, true},
      {"a case class in new space", closed, [&] { setLoadPair(patchSite(closed, 2), newClass); }, 7, true},
      {"a misaligned case class", closed, [&] { setLoadPair(patchSite(closed, 2), 0x10000002); }, 7, true},
      {"an MNU branch without an MNU case", closed, [&] { nmSetPackedCounts(closed, 0, 0, 3); }, 9, false},
      {"a branch into the PIC", closed, [&] { branchTo(case2Branch, base + 60); }, 10, false},
      {"a target of another selector", closed, [&] { nmAt(target2)->selector = dnuSel; }, 11, true},
      {"an open PIC that loads another", open, [&] { setLoadPair(nmAddr(open) + 16, base); }, 12, true},
  };
  for (const Damage &d : damages) {
    SCOPED_TRACE(d.what);
    q32 size = nmUsedSize(d.pic);
    std::vector<q8> saved(hostPtrTo<q8>(nmAddr(d.pic)), hostPtrTo<q8>(nmAddr(d.pic)) + size);
    oop targetSelector = nmAt(target2)->selector;
    d.apply();
    {
      ExpectAssertReports reports;
      testing::internal::CaptureStderr();
      EXPECT_FALSE(picOK(d.pic));
      EXPECT_EQ(picNotOKReason, d.reason);
      EXPECT_NE(testing::internal::GetCapturedStderr().find("Assert fail"), std::string::npos)
          << "the broken rule is reported";
      if (d.reason != 1) { EXPECT_EQ(firstBadPIC(), d.pic); }
      EXPECT_FALSE(nMethodsOK());
      EXPECT_GT(reports.count(), 0);
    }
    if (d.pic == closed && d.reason != 1) { EXPECT_EQ(allPICTargetsValid(closed), d.targetsValid); }
    memcpy(hostPtrTo<q8>(nmAddr(d.pic)), saved.data(), size);
    nmAt(target2)->selector = targetSelector;
    ASSERT_TRUE(picOK(d.pic)) << "restored";
  }
}

// nMethodsOK sees a native method missing from its chain, and one with a
// new-space reference that is not on the new-reference list.
TEST_F(PICs, TheZoneCheckCountsAndFindsEveryBlock) {
  initPICs();
  freeTestNMethod(frameMethod);
  oop receiver = instanceAnswering(1);
  Site s = site(receiver);
  ASSERT_EQ(send(s, receiver), oopFromInt(1));
  nMethod *callee = nmAt(getSendCallee(s.retaddr) - nMethodEntry);
  ASSERT_TRUE(nMethodsOK());
  q32 *link = findNMethodLinkBefore(callee);
  q32 next = callee->link;
  *link = next;
  {
    ExpectAssertReports reports;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(nMethodsOK());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("numNMethodsInTables == numNMethodsInZone"),
              std::string::npos);
  }
  *link = nmAddr(callee);
  nmAddStatus(callee, nmStatusNewRef);
  {
    ExpectAssertReports reports;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(nMethodsOK());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("nMethodOnNewList(curr)"), std::string::npos);
  }
  nmClearStatus(callee, nmStatusNewRef);
  EXPECT_TRUE(nMethodsOK());
}

// The printers: a closed PIC with its MNU case, then the selectors of the
// PICs of a given number of cases.
TEST_F(PICs, PrintersDescribeTheCasesAndListSelectors) {
  initPICs();
  Site s = site(instanceAnswering(1));
  ASSERT_EQ(send(s, instanceNotUnderstanding(50)), oopFromInt(50));
  nMethod *pic = picOf(s);
  char *text = nullptr;
  size_t length = 0;
  FILE *out = open_memstream(&text, &length);
  printEntireNPIC(pic, out);
  fclose(out);
  std::string printed(text, length);
  free(text);
  EXPECT_NE(printed.find(" Closed with MNU Case(s)=0x"), std::string::npos) << printed;
  EXPECT_NE(printed.find("numCases=2 \n  selector=0x"), std::string::npos) << printed;
  EXPECT_NE(printed.find("(foo)"), std::string::npos) << printed;
  EXPECT_NE(printed.find("case 1 is MNU, class 0x"), std::string::npos) << printed;
  for (auto [numCases, listed] : {std::pair{2, true}, {3, false}, {9, false}}) {
    testing::internal::CaptureStdout();
    printPICSelectors(numCases);
    EXPECT_EQ(testing::internal::GetCapturedStdout() == "foo\n", listed) << numCases;
  }
  picAvailabilityCounts = {};
  checkPICAvailability(nmAt(nPICNthTarget(pic, 0)));
  EXPECT_EQ(picAvailabilityCounts.inClosedPIC, 1u);
}

}  // namespace
