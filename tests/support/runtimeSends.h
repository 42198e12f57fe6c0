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
#include "tran/nmZone.h"
#include "tran/tAux.h"
#include "tran/tServices.h"

#include <utility>
#include <vector>

struct RuntimeSends {
  FixtureHeap &heap;

  oop sel(const char *name) { return heap.string(fixtureOld, name); }
  // A compiled-method stand-in whose header word holds [numArgs].
  oop method(int numArgs) {
    oop m = heap.array(fixtureOld, 2);
    objSetSlotNoCheck(m, 0, oopFromInt(oopInt(q32(numArgs) << 2)));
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
