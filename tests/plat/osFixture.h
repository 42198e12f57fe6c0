// The fixture of the operating-system primitive tests: the object-model heap
// on the real spaces with a Semaphore class, an error holder, an I/O
// accessor and a file name class (registered through primitive 699), the
// descriptor tables sized for 1024 descriptors, and a fresh temporary
// directory.  Anything that changes process-wide state runs in a child
// (inChild), which reports its findings as text.
#pragma once
#include "ext/exCInt.h"
#include "ext/exIOSems.h"
#include "mman/mmObj.h"
#include "mman/mmRegistry.h"
#include "plat/unxIO.h"
#include "ext/exOsPrims.h"
#include "stack/primCall.h"
#include "stack/processes.h"
#include "support/childRun.h"
#include "support/directPrim.h"
#include "support/testHeap.h"
#include "tran/nmPrimTable.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

class OsFixture : public SpaceObjFixture {
protected:
  oop semaphoreClass = 0, holderClass = 0, accessorClass = 0, fileNameClass = 0;
  std::string dir;
  // Descriptors the primitives prepare send SIGIO, and a write to a closed
  // peer SIGPIPE; the engine handles them, the test program ignores them
  // while a test runs.
  struct sigaction savedIo = {}, savedPipe = {};

  void SetUp() override {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGIO, &ignore, &savedIo);
    sigaction(SIGPIPE, &ignore, &savedPipe);
    SpaceObjFixture::SetUp();
    semaphoreClass = heap.makeClass("Semaphore", heap.objectClass, fmtPointers | 3);
    objSetSlotNoCheck(heap.registry, semaphoreClassX, semaphoreClass);
    holderClass = heap.makeClass("ErrorHolder", heap.objectClass, fmtPointers | 1);
    accessorClass = heap.makeClass("IOAccessor", heap.objectClass, fmtPointers | 2);
    fileNameClass = heap.makeClass("FileName", heap.objectClass, fmtPointers | 1);
    // Entry 9 as the image has it: an object whose first slot carries the
    // errno in the copies failures make.
    objSetSlotNoCheck(heap.errorTable, primErrOsError, heap.array(fixtureOld, 1));
    initFilePrims();
    initDirPrims();
    initMiscPrims();
    initOSErrorCodePrims();
    initSerialPrims();
    sizeDescriptorTables(1024);
    PrimOutcome told = callPrimitive(699, heap.nil, {array({holderClass, heap.nil, accessorClass})});
    ASSERT_FALSE(told.failed);
    char pattern[] = "/tmp/os10testXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    eh_classX = ioa_classX = -1;
    eh_firstClassX = ioa_firstClassX = -1;
    sizeDescriptorTables(1024);
    SpaceObjFixture::TearDown();
    sigaction(SIGIO, &savedIo, nullptr);
    sigaction(SIGPIPE, &savedPipe, nullptr);
  }

  static oop I(oopInt v) { return oopFromInt(v); }
  oop nil() const { return heap.nil; }
  oop T() const { return heap.trueObj; }
  oop F() const { return heap.falseObj; }
  std::string path(const char *name) const { return dir + "/" + name; }

  oop array(std::initializer_list<oop> elems) {
    oop a = heap.array(fixtureNew, q32(elems.size()));
    q32 i = 0;
    for (oop e : elems) objSetSlotNoCheck(a, i++, e);
    return a;
  }
  oop str(const std::string &text) {
    oop s = heap.byteObj(fixtureNew, heap.byteStringClass, q32(text.size()));
    memcpy(objBytePtr(s), text.data(), text.size());
    return s;
  }
  std::string text(oop s) const { return std::string(reinterpret_cast<const char *>(objBytePtr(s)), objDataSize(s)); }
  oop bytes(q32 n) { return heap.byteObj(fixtureNew, heap.byteArrayClass, n); }
  oop semaphore() {
    oop s = heap.ptrObj(fixtureNew, semaphoreClass, 3);
    objSetSlotNoCheck(s, 2, I(0));
    return s;
  }
  oop holder() { return heap.ptrObj(fixtureNew, holderClass, 1); }
  oop accessor(int fd) {
    oop a = heap.ptrObj(fixtureNew, accessorClass, 2);
    objSetSlotNoCheck(a, 1, I(fd));
    return a;
  }
  oop fileName(const std::string &p) {
    oop f = heap.ptrObj(fixtureNew, fileNameClass, 1);
    objSetSlotNoCheck(f, 0, str(p));
    return f;
  }
  static oop errorSlot(oop o) { return objSlot(o, 0); }
  static oop entry(int e) { return primErrorEntry(e); }
  // Entry 9 carrying [err], compared by its parameter.
  static bool isOsError(const PrimOutcome &out, int err) {
    return out.failed && oopIsObj(out.error) && objHasPtrs(out.error) && objSlot(out.error, 0) == oopFromInt(err);
  }
  // Whether asynchSignal counts excess signals yet (the scheduler may still
  // be a placeholder); tests that watch a semaphore's count skip otherwise.
  bool signalsCounted() {
    oop s = semaphore();
    asynchSignal(s);
    return objSlot(s, 2) == I(1);
  }
  static oopInt excessSignals(oop s) { return oopIntVal(objSlot(s, 2)); }

  // Calls a primitive of five arguments (beyond callPrimitive's reach).
  typedef oop (*FiveArgPrim)(oop, oop, oop, oop, oop, oop);
  static PrimOutcome callFive(FiveArgPrim prim, oop r, oop a, oop b, oop c, oop d, oop e) {
    return callDirect(prim, r, a, b, c, d, e);
  }

  // Runs [body] in a forked child; it answers "" when all is well, or what
  // went wrong.
  static std::string inChild(const std::function<std::string()> &body) {
    ChildRun run = runInChild([&] {
      std::string why = body();
      fputs(why.c_str(), stdout);
    });
    if (!run.returned) return "child did not return: status " + std::to_string(run.status) + " " + run.out + run.err;
    return run.out;
  }
};

// One primitive call and what it must do.
struct OsCase {
  std::string what;
  std::function<PrimOutcome()> call;
  std::function<std::string(const PrimOutcome &)> check;  // "" when right
};
inline void runOsCases(const std::vector<OsCase> &cases) {
  for (const OsCase &c : cases) {
    PrimOutcome out = c.call();
    EXPECT_EQ(c.check(out), "") << c.what;
  }
}
