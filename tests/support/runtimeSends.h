// Methods, classes and native methods for the tests of the sends the
// runtime makes: a class whose method dictionary holds given methods, and
// native methods entered in the tables whose glue entry stops the run with
// r3 = 9, so that a test sees the registers the send left.
#pragma once
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "plat/ppcTestKit.h"
#include "support/methodDicts.h"
#include "support/testHeap.h"
#include "tran/nmLookup.h"
#include "tran/nmQueries.h"
#include "tran/nmSend.h"
#include "tran/nmZone.h"
#include "tran/tAux.h"
#include "tran/tServices.h"

#include <utility>
#include <vector>

// Code that stops the run with r3 = [marker], placed at [at].
inline void putStopperAt(q32 at, int marker) {
  q32 *p = hostPtrTo<q32>(at), *start = p;
  p = cgenPutW(ppcLi(3, marker), p);
  p = tGenJumpAbs(p, ppcTestStopPC());
  pdFlushICache(start, p);
}

// The code points of a primitive method's native method.
struct PrimMethodPoints {
  nMethod *nm;
  q32 failAddr, ret, restart, firstBytecode;
};
constexpr int primFailedMarker = 2, restartMarker = 1, primReturnMarker = 4, firstBytecodeMarker = 5;

struct RuntimeSends {
  FixtureHeap &heap;

  oop sel(const char *name) { return heap.string(fixtureOld, name); }
  // A compiled-method stand-in whose header word holds [numArgs]: a
  // method of Object, which the lookup runs for any of its subclasses.
  oop method(int numArgs) {
    oop m = heap.array(fixtureOld, 2);
    objSetSlotNoCheck(m, 0, oopFromInt(oopInt(q32(numArgs) << 2)));
    objSetSlotNoCheck(m, 1, heap.objectClass);
    return m;
  }
  // A native method for [vmethod] entered in its table (a block method's
  // by argument count), whose glue entry stops the run with r3 = 9.
  q32 nativeMethod(oop vmethod, oop selector, int numArgs, bool block = false) {
    nMethod *nm = nMethodAlloc(256);
    nm->ms = vmethod;
    nm->selector = selector;
    bool extended = numArgs > 3;
    nmSetPackedCounts(nm, extended ? 3 : q32(numArgs), 0, extended ? extendedFrameSize : 4);
    if (extended) {
      q8 *end = hostPtrTo<q8>(nmAddr(nm) + nmUsedSize(nm));
      end[-3] = 4, end[-2] = 0, end[-1] = q8(numArgs);
    }
    if (block) nmSetStatus(nm, nmStatusBlock);
    q32 *head = &nTableForNMethod(nm)->table[getObjHash(vmethod) & nTableForNMethod(nm)->mask];
    nm->link = *head;
    *head = nmAddr(nm);
    q32 *p = hostPtrTo<q32>(nmAddr(nm) + (block ? nMethodBlockGlueEntry : nMethodGlueEntry)), *start = p;
    p = cgenPutW(ppcLi(3, 9), p);
    p = tGenJumpAbs(p, ppcTestStopPC());
    pdFlushICache(start, p);
    return nmAddr(nm);
  }
  // The same for a method with a primitive, of [temps] temporaries: its
  // failure address, primitive-return entry (8 bytes on), restart entry and
  // first bytecode after the primitive stop with r3 = 2, 4, 1 and 5.
  PrimMethodPoints primitiveMethod(oop vmethod, oop selector, q32 numArgs, q32 temps) {
    nMethod *nm = nmAt(nativeMethod(vmethod, selector, int(numArgs)));
    nmSetPackedCounts(nm, numArgs, temps, numArgs + temps + 4);
    nmAddStatus(nm, nmStatusHasPrim);
    hostPtrTo<q8>(nmAddr(nm) + nmUsedSize(nm))[-1] = pcMapStartMarker;
    q32 a = nmAddr(nm);
    PrimMethodPoints p{nm, a + 96, a + 104, a + 136, a + 168};
    // The primitive-return entry is only 8 bytes on, so the failure address
    // sets its marker and branches past the other points to stop.
    q32 failStop = a + 192;
    putStopperAt(failStop, primFailedMarker);
    q32 *fail = hostPtrTo<q32>(p.failAddr);
    fail[0] = ppcLi(3, primFailedMarker);
    fail[1] = ppcB(longlong(failStop) - longlong(p.failAddr + 4));
    pdFlushICache(fail, fail + 2);
    putStopperAt(p.ret, primReturnMarker);
    putStopperAt(p.restart, restartMarker);
    putStopperAt(p.firstBytecode, firstBytecodeMarker);
    codeWord(getPrimMap(nm) - 8) = p.restart - a;
    codeWord(getPrimMap(nm) - 4) = p.ret - a;
    codeWord(a + nMethodAbortOffsetOffset) = p.firstBytecode - a - nMethodAbortOffsetOffset;
    return p;
  }
  oop classWith(oop superclass, std::vector<std::pair<oop, oop>> pairs, q32 format = fmtPointers) {
    oop c = heap.makeClass("C", superclass, format);
    objSetSlotNoCheck(c, 1, testMethodDictionary(heap, std::move(pairs)));
    return c;
  }
  // A class understanding [selector] with a native method of [numArgs].
  oop classHandling(oop selector, int numArgs) {
    oop m = method(numArgs);
    oop cls = classWith(heap.objectClass, {{selector, m}});
    nativeMethod(m, selector, numArgs);
    return cls;
  }
  void setRegistry(int index, oop value) { objSetSlotNoCheck(heap.registry, q32(index), value); }
};

// A page for the run-time routines: the glue set up, one page of a small
// stack zone current, the machine stack marked for re-entry, and faults
// recorded rather than fatal.
#include "stack/glue.h"
#include "stack/requests.h"
#include "stack/stackZone.h"
#include "support/testZone.h"

// Code in the zone that stops the run with r3 = [marker].
inline q32 zoneStopper(int marker) {
  q32 at = nmAddr(nMethodAlloc(64)) + 32;
  putStopperAt(at, marker);
  return at;
}

// Runs glue routine [id] as native code calls it from [returnPc], with
// the current page's top frame and its operand stack as they are (the
// continuation word at the page's sp taken off) and [registers] set.
inline void runGlueFrom(GlueId id, q32 returnPc, std::vector<std::pair<int, q32>> registers) {
  stackS *p = stackAt(currentStack);
  ppcRegs = {};
  for (auto [reg, value] : registers) ppcRegs.gpr[reg] = value;
  ppcRegs.gpr[17] = p->fp;
  ppcRegs.gpr[18] = p->sp + 4;
  ppcRegs.gpr[31] = q32(uintptr_t(&currentStack));
  ppcRegs.pc = glueAddress(id);
  ppcRegs.lr = returnPc;
  ppcRun();
}

// The scavenger made ready on the fixture's spaces for the time of a test:
// a tombstone, an empty finalization queue and a survivor space.
#include "mman/mmFinal.h"
#include "mman/mmRegistry.h"
#include "mman/mmScavenge.h"
#include "mman/mmNewSpace.h"
struct ScavengerOn {
  explicit ScavengerOn(FixtureHeap &heap) {
    registerSysOop(heap.ptrObj(fixtureOld, heap.objectClass, 0), weakRefTombstoneOopX);
    registerSysOop(heap.nil, finalQueueOopX);
    initFinalQueue();
    initScavenger(40960);
    clearAllRequests();
  }
  ~ScavengerOn() { resetFinalQueue(); }
};

class RuntimePage : public SpaceObjFixture {
protected:
  RuntimeSends sends{heap};
  stackS *page = nullptr;
  PpcFaultHook savedHook = nullptr;

  void SetUp() override {
    SpaceObjFixture::SetUp();
    ASSERT_TRUE(initGlue());
    setUpTestStackZone(4);
    page = stackAlloc(false);
    savedHook = ppcFaultHook;
    ppcFaultHook = ppcRecordFault;
    q32 slot;
    markStack(&slot);
  }
  void TearDown() override {
    ppcFaultHook = savedHook;
    clearAllRequests();
    stackReInit();
    SpaceObjFixture::TearDown();
  }
  static q32 stopper(int marker) { return zoneStopper(marker); }
  // Runs the primitive function [proc] through [glue] as a primitive
  // method's prologue calls it: the receiver and the first n - 2 arguments
  // pushed below [callerSp], the last two in r15 and r16, r9 [returnPc],
  // and [failAddr] where a failure goes.
  void runPrimitiveGlue(q32 glue, q32 proc, oop receiver, const std::vector<oop> &args, q32 callerSp,
                        q32 returnPc, q32 failAddr) {
    int n = int(args.size());
    q32 sp = callerSp;
    if (n > 2) {
      *hostPtrTo<q32>(sp -= 4) = receiver;
      for (int k = 0; k < n - 2; k++) *hostPtrTo<q32>(sp -= 4) = args[size_t(k)];
    }
    ppcRegs = {};
    ppcRegs.gpr[14] = receiver;
    if (n >= 1) ppcRegs.gpr[15] = args[n >= 2 ? size_t(n - 2) : 0];
    if (n >= 2) ppcRegs.gpr[16] = args[size_t(n - 1)];
    ppcRegs.gpr[13] = q32(n);
    ppcRegs.gpr[9] = returnPc;
    ppcRegs.gpr[20] = proc;
    ppcRegs.gpr[17] = page->fp;
    ppcRegs.gpr[18] = sp;
    ppcRegs.gpr[31] = q32(uintptr_t(&currentStack));
    ppcRegs.pc = glue;
    ppcRegs.lr = failAddr;
    page->primRcvr = 0;
    ppcRun();
  }
  static void runGlue(GlueId id, q32 returnPc, std::vector<std::pair<int, q32>> registers) {
    runGlueFrom(id, returnPc, std::move(registers));
  }
};
