// The threaded call-out interface on the Smalltalk side: threaded calls
// marshalled into C memory of their own, the thread-attachment and level
// primitives, and the callback return refused outside a callback.
#include "ext/exCallGuard.h"
#include "ext/cFixture.h"
#include "ext/exMarshal.h"
#include "ext/exThread.h"
#include "ext/exThreadPool.h"
#include "mman/mmAlloc.h"
#include "plat/unxSignal.h"
#include "stack/processes.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <thread>
#include <unistd.h>

namespace {

class CThread : public CFixture {
protected:
  void *library = nullptr;
  oop processClass = 0;
  void SetUp() override {
    CFixture::SetUp();
    objSetSlotNoCheck(heap.registry, semaphoreClassX, heap.makeClass("Semaphore", heap.objectClass, fmtPointers | 3));
    // The scheduler knows the Process class from a process it ran.
    processClass = heap.makeClass("Process", heap.objectClass, fmtPointers | 4);
    makeProcessActive(process());
    makeProcessActive(nil());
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
  oop process() { return heap.ptrObj(fixtureOld, processClass, 4); }
  static oop code(int32_t c) { return oop(q32(c)); }
};

TEST_F(CThread, AThreadedCallReadsStringsFromItsOwnCopy) {
  // A ByteString whose terminator fits its storage would be handed over in
  // place to a synchronous call; a threaded call copies it, so a collection
  // that reuses the string's memory while the worker runs changes nothing.
  oop s = str("abcdefg");
  CallError err = {};
  oop args[] = {s};
  PreparedCall *call = prepareThreadedCall(0, fn("cl_strlen"), objBytePtr(kinds({longLongKind, stringKind})), 1, args,
                                           nil(), &err);
  ASSERT_NE(call, nullptr);
  memset(objBytePtr(s), 'x', 8);  // what a collection may leave there
  std::thread worker([call] { NBAPIInnerCall(call); });
  worker.join();
  oop answer = NBAPIReapInnerCall(call, nil(), &err);
  freePreparedCall(call);
  EXPECT_EQ(answer, I(7));
}

TEST_F(CThread, ThreadedCallsRefuseObjectsHandedToAnotherThread) {
  CallError err = {};
  oop args[] = {I(1)};
  EXPECT_EQ(prepareThreadedCall(0, fn("cl_strlen"), objBytePtr(kinds({oopKind, intKind})), 1, args, nil(), &err), nullptr);
  EXPECT_EQ(err.type, 0);
  EXPECT_STREQ(err.why, "a result of kind 15: a threaded call answers no object");
  err = {};
  EXPECT_EQ(prepareThreadedCall(0, fn("cl_strlen"), objBytePtr(kinds({intKind, oopKind})), 1, args, nil(), &err), nullptr);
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

namespace {

TEST_F(CThread, AnOrphanedResultOnATiedWorkerLeavesItInThePool) {
  oop p = process();  // no context and not running: gone
  ASSERT_FALSE(callPrim(1054, p, {T()}).failed);
  ThreadInfo *t = threadPool.threads;
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->allegiance, tied);
  CallError err = {};
  oop args[] = {I(0), I(5)};
  PreparedCall *call =
      prepareThreadedCall(0, fn("cl_sleep_then"), objBytePtr(kinds({intKind, intKind, intKind})), 2, args, nil(), &err);
  ASSERT_NE(call, nullptr);
  t->sm->call = call;
  NBAPISignalThreadForCallout(t);
  for (int i = 0; i < 30000 && t->state != tsReturning; ++i) usleep(1000);
  ASSERT_EQ(t->state, tsReturning);
  NBAPIServiceThreads();
  // The worker stays in the pool, idle, unbound and untied.
  EXPECT_EQ(t->state, tsQuiescent);
  EXPECT_EQ(t->allegiance, freelance);
  EXPECT_EQ(t->callOutCount, 0);
  EXPECT_EQ(callPrim(1054, p, {nil()}).answer, F());
  ThreadLevels l = NBAPIGetThreadLevels();
  EXPECT_EQ(l.live, 1);
  EXPECT_EQ(l.active, 0);
  EXPECT_EQ(l.killed, 0);
  for (int i = 0; i < 30000 && !t->waiting; ++i) usleep(1000);
  EXPECT_TRUE(t->waiting.load());
}

}  // namespace

namespace {

// Runs [call] on a thread of its own, as a worker does.
oop runElsewhere(PreparedCall *call, oop result, CallError *err) {
  std::thread worker([call] { NBAPIInnerCall(call); });
  worker.join();
  oop answer = NBAPIReapInnerCall(call, result, err);
  freePreparedCall(call);
  return answer;
}

TEST_F(CThread, FaultsAndErrnoOfAThreadedCallAreTheWorkers) {
  struct sigaction savedSegv = {}, savedBus = {}, savedFpe = {};
  sigaction(SIGSEGV, nullptr, &savedSegv);
  sigaction(SIGBUS, nullptr, &savedBus);
  sigaction(SIGFPE, nullptr, &savedFpe);
  installFaultHandlers();
  catchExternalCallErrors = true;
  // The fault handler finds the worker's call through the thread's own
  // record, without a lock.
  CallError err = {};
  PreparedCall *call = prepareThreadedCall(0, fn("cl_null_read"), objBytePtr(kinds({intKind})), 0, nullptr, nil(), &err);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(runElsewhere(call, nil(), &err), 0u);
  EXPECT_EQ(err.type, callFaultType);
  EXPECT_TRUE(err.code == SIGSEGV || err.code == SIGBUS) << err.code;
  EXPECT_TRUE(failedWith({true, nonOop, callFailureValue(err)}, primErrCalloutFault));
  // So does a division the processor traps.
  err = {};
  oop division[] = {I(7), I(0)};
  call = prepareThreadedCall(0, fn("cl_divide"), objBytePtr(kinds({intKind, intKind, intKind})), 2, division, nil(),
                             &err);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(runElsewhere(call, nil(), &err), 0u);
  EXPECT_EQ(err.type, callFaultType);
  EXPECT_EQ(err.code, SIGFPE);
  // errno is the worker's, read right after its call.
  errno = 0;
  err = {};
  oop args[] = {I(EINTR)};
  call = prepareThreadedCall(0, fn("cl_fail_errno"), objBytePtr(kinds({syscallResultKind, intKind})), 1, args, nil(),
                             &err);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(runElsewhere(call, nil(), &err), 0u);
  EXPECT_EQ(err.type, errorTypeFor(primErrOsError));
  EXPECT_EQ(err.code, EINTR);
  EXPECT_EQ(errno, 0);
  sigaction(SIGSEGV, &savedSegv, nullptr);
  sigaction(SIGBUS, &savedBus, nullptr);
  sigaction(SIGFPE, &savedFpe, nullptr);
}

}  // namespace
