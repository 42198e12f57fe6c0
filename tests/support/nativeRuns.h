// The rig of the tests and benchmarks that translate whole methods from
// bytecodes and run them on the processor: every unlinked send reaches one
// glue routine, and a run enters a native method with the receiver and
// arguments in their registers, returning to a stop.
#pragma once
#include "plat/ppcCpu.h"
#include "plat/ppcFlush.h"
#include "support/testHeap.h"
#include "tran/nmServices.h"
#include "tran/nmZone.h"
#include "tran/tMain.h"
#include "tran/tPpcEncode.h"
#include "tran/tServices.h"

#include <algorithm>
#include <vector>

// Points every send type at one thunk in the zone that jumps to glue entry
// [glue]; sets the stack limit and primitive-jump size translation reads;
// answers the stack the runs use.
inline oop prepareNativeRuns(FixtureHeap &heap, q32 glue) {
  q32 thunk = nMethodPermAlloc(16);
  q32 *thunkEnd = tGenJumpAbs(hostPtrTo<q32>(thunk), glue);
  pdFlushICache(hostPtrTo<q32>(thunk), thunkEnd);
  for (int i = 0; i < sendTableSize; ++i) SendTable[i] = thunk;
  oop stack = heap.obj(fixtureOld, heap.byteArrayClass, 4096, false, 0);
  seStackLimit = {9, lowAddr(&stackLimit)};
  nMethodPrimitiveJumpSize = 8;
  return stack;
}

// A compiled method of class [methodClass] holding [bytes] and [literals].
inline oop bytecodeMethod(FixtureHeap &heap, oop methodClass, const std::vector<q8> &bytes,
                          const std::vector<oop> &literals = {}) {
  oop b = heap.byteObj(fixtureOld, heap.byteArrayClass, q32(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), objBytePtr(b));
  oop m = heap.ptrObj(fixtureOld, methodClass, q32(2 + literals.size()));
  objSetSlotNoCheck(m, 0, b);
  objSetSlotNoCheck(m, 1, heap.objectClass);
  for (size_t i = 0; i < literals.size(); ++i) objSetSlotNoCheck(m, q32(2 + i), literals[i]);
  return m;
}

// Runs [nm] from its entry on [stack] with [receiver] and up to two [args],
// returning to [stop]; answers the stack pointer it was entered with.
inline q32 runNative(nMethod *nm, oop stack, oop receiver, const std::vector<oop> &args, q32 stop) {
  stackLimit = 0;
  PpcRegs &r = ppcRegs;
  r = PpcRegs{};
  q32 sp = objDataPtr(stack) + 2048;
  r.gpr[14] = receiver;
  if (args.size() >= 1) r.gpr[15] = args[0];
  if (args.size() >= 2) r.gpr[16] = args[1];
  r.gpr[17] = sp + 64;
  r.gpr[18] = sp;
  r.lr = stop;
  r.pc = nmAddr(nm) + nMethodEntryNoCheck;
  ppcRun();
  return sp;
}
