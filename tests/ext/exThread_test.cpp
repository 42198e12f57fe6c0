// The threaded call-out interface on the Smalltalk side: threaded calls
// marshalled into C memory of their own, the thread-attachment and level
// primitives, and the callback return refused outside a callback.
#include "ext/cFixture.h"
#include "ext/exMarshal.h"
#include "ext/exThreadPool.h"
#include "mman/mmAlloc.h"

#include <cstring>
#include <dlfcn.h>
#include <thread>

namespace {

class CThread : public CFixture {
protected:
  void *library = nullptr;
  void SetUp() override {
    CFixture::SetUp();
    objSetSlotNoCheck(heap.registry, semaphoreClassX, heap.makeClass("Semaphore", heap.objectClass, fmtPointers | 3));
    library = dlopen(CCALL_FIXTURE_PATH, RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
  }
  void TearDown() override {
    resetThreadPool();
    if (library) dlclose(library);
    CFixture::TearDown();
  }
  oop fn(const char *name) { return addr(dlsym(library, name)); }
  oop kinds(std::initializer_list<int> ks) {
    oop b = bytes(q32(ks.size()));
    q32 i = 0;
    for (int k : ks) objBytePtr(b)[i++] = q8(k);
    return b;
  }
  oop process() { return heap.ptrObj(fixtureOld, heap.objectClass, 4); }
  static oop code(int32_t c) { return oop(q32(c)); }
};

TEST_F(CThread, AThreadedCallReadsStringsFromItsOwnCopy) {
  // A ByteString whose terminator fits its storage would be handed over in
  // place to a synchronous call; a threaded call copies it, so a collection
  // that reuses the string's memory while the worker runs changes nothing.
  oop s = str("abcdefg");
  CallError err = {};
  oop args[] = {s};
  PreparedCall *call = prepareThreadedCall(fn("cl_strlen"), objBytePtr(kinds({longLongKind, stringKind})), 1, args,
                                           nil(), &err);
  ASSERT_NE(call, nullptr);
  memset(objBytePtr(s), 'x', 8);  // what a collection may leave there
  std::thread worker([call] { runPreparedCall(call); });
  worker.join();
  oop answer = preparedCallResult(call, nil(), &err);
  freePreparedCall(call);
  EXPECT_EQ(answer, I(7));
}

TEST_F(CThread, ThreadedCallsRefuseObjectsHandedToAnotherThread) {
  CallError err = {};
  oop args[] = {I(1)};
  EXPECT_EQ(prepareThreadedCall(fn("cl_strlen"), objBytePtr(kinds({oopKind, intKind})), 1, args, nil(), &err), nullptr);
  EXPECT_EQ(err.type, errorTypeFor(primErrUnsupported));
  err = {};
  EXPECT_EQ(prepareThreadedCall(fn("cl_strlen"), objBytePtr(kinds({intKind, oopKind})), 1, args, nil(), &err), nullptr);
  EXPECT_EQ(err.type, 0);
  EXPECT_EQ(err.code, 1);
}

TEST_F(CThread, AttachmentAndLevels) {
  oop p = process();
  EXPECT_EQ(callPrim(1054, p, {nil()}).answer, F());
  // Untying a process that is not tied fails with entry 11 carrying -61.
  EXPECT_TRUE(failedWithParameter(callPrim(1054, p, {F()}), primErrThreadedCall, code(nbNotTied)));
  EXPECT_TRUE(failedWith(callPrim(1054, p, {I(3)}), primErrBadArgument));
  EXPECT_TRUE(failedWith(callPrim(1054, I(3), {T()}), primErrBadReceiver));
  ASSERT_FALSE(callPrim(1054, p, {T()}).failed);
  EXPECT_EQ(callPrim(1054, p, {nil()}).answer, T());
  EXPECT_FALSE(callPrim(1054, p, {T()}).failed);  // tied already: nothing changes
  PrimOutcome levels = callPrim(1055, nil(), {});
  ASSERT_FALSE(levels.failed);
  EXPECT_EQ(objSlot(levels.answer, 0), I(33));
  EXPECT_EQ(objSlot(levels.answer, 3), I(2));  // one live worker, plus one
  EXPECT_EQ(objSlot(levels.answer, 5), I(1));  // created
  // Outside a callback no thread waits for a value: entry 11 carrying -57.
  EXPECT_TRUE(failedWithParameter(callPrim(1051, nil(), {I(5), p}), primErrThreadedCall, code(nbNotBound)));
  EXPECT_FALSE(callPrim(1054, p, {F()}).failed);
  EXPECT_EQ(callPrim(1054, p, {nil()}).answer, F());
  // Levels: 0 is refused; 33 and 1 set 32 and 0; a minimum above the
  // maximum is refused and changes nothing.
  EXPECT_TRUE(failedWith(callPrim(1056, nil(), {I(0), I(3)}), primErrBadArgument));
  ASSERT_FALSE(callPrim(1056, nil(), {I(33), I(1)}).failed);
  EXPECT_EQ(threadPool.maxThreads, 32);
  EXPECT_EQ(threadPool.minThreads, 0);
  EXPECT_TRUE(failedWith(callPrim(1056, nil(), {I(3), I(4)}), primErrBadArgument));
  EXPECT_EQ(threadPool.maxThreads, 32);
  ASSERT_FALSE(callPrim(1056, nil(), {objSlot(levels.answer, 0), I(-1)}).failed);
  EXPECT_EQ(threadPool.maxThreads, 32);  // element 1 given back keeps the maximum
}

}  // namespace
