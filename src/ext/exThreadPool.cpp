// The worker pool of threaded call-outs.  A worker runs the state machine
// below for its whole life: it waits on its activity semaphore, runs the
// call it is handed, reports through the service request and waits again,
// waking every 50 ms to repost while a result or a callback waits to be
// taken.  A foreign thread runs the same machine while it is inside a
// callback.  Waits measure the monotonic clock.
#include "ext/exThreadPool.h"
#include "mman/mmTypes.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <sched.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

ThreadPool threadPool;
std::atomic<int> synchronousCallDepth{0};
HOST_PRIVATE void (*threadServicePost)(bool force) = nullptr;
HOST_PRIVATE bool (*threadTablesGrow)(int size) = nullptr;
HOST_PRIVATE void (*threadInnerCall)(CallBuffer *buffer) = nullptr;
HOST_PRIVATE void (*threadCallRelease)(PreparedCall *call) = nullptr;
HOST_PRIVATE void (*threadStarts)() = nullptr;
HOST_PRIVATE void (*threadEnds)() = nullptr;
void *const callbackFailed = reinterpret_cast<void *>(~uintptr_t(0));
HOST_PRIVATE void (*threadTraceLine)(const char *line) = nullptr;

void traceThreads(const char *format, ...) {
  auto out = threadTraceLine;
  if (!out) return;
  char line[512];
  int n = snprintf(line, sizeof line, "%ld:", long(pthread_self()));
  va_list args;
  va_start(args, format);
  vsnprintf(line + n, sizeof line - size_t(n), format, args);
  va_end(args);
  out(line);
}

namespace {
std::atomic<int> callBuffers{0};
}

CallBuffer *newCallBuffer() {
  auto *b = new (std::nothrow) CallBuffer;
  if (b) callBuffers += 1;
  return b;
}

void freeCallBuffer(CallBuffer *b) {
  if (!b) return;
  if (b->call && threadCallRelease) threadCallRelease(b->call);
  callBuffers -= 1;
  delete b;
}

int liveCallBuffers() { return callBuffers; }

namespace {

pthread_mutex_t threadListMutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> listLocked{false};
pthread_t listOwner{};
pthread_attr_t threadCreationAttributes;
int workerPolicy = SCHED_OTHER, workerPriority = 0;
// The machine stack a callback on another thread leaves for the C it returns
// to and the calls it makes.
constexpr uintptr_t callbackStackMargin = 256 * 1024;
// The record of a worker, or of a foreign thread from its first callback
// until it gives the record back.  Such a thread holds its record's mutex,
// so it must find the record without taking the list lock (the lock order
// is the list lock before a record's mutex).
thread_local ThreadInfo *ownRecord = nullptr;

void NBAPIError(const char *what, int err) {
  fprintf(stderr, "\a\aTHAPI: %s (%d:%s) (src/ext/exThreadPool %d)\n", what, err, strerror(err), 0);
}

void post(bool force) {
  if (auto p = threadServicePost) p(force);
}

// ---- The activity semaphore ----------------------------------------------------------

bool NewSemaphore(ThreadInfo *t) {
  t->count = 0;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  int e1 = pthread_mutex_init(&t->m, nullptr);
  int e2 = e1 ? e1 : pthread_cond_init(&t->cv, &attr);
  pthread_condattr_destroy(&attr);
  if (e2 && !e1) pthread_mutex_destroy(&t->m);
  if (e1 || e2) NBAPIError("pthread_mutex/cond_init", e1 ? e1 : e2);
  return !e1 && !e2;
}

void DestroySemaphore(ThreadInfo *t) {
  pthread_mutex_destroy(&t->m);
  pthread_cond_destroy(&t->cv);
}

timespec deadlineIn(long ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_nsec += ms * 1000000;
  if (ts.tv_nsec >= 1000000000) ts.tv_sec += 1, ts.tv_nsec -= 1000000000;
  return ts;
}

bool waitsForService(int state) { return state == tsReturning || state == tsCallingBack; }

long long monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// A foreign thread's callback waits for the Smalltalk thread, which cannot
// serve it while it is inside a synchronous call: if that call waits for
// the thread, neither goes on.  Said once, when a callback has waited this
// long with the Smalltalk thread inside synchronous calls all the while:
// threads that call back during a short synchronous call are served when
// it returns, and nothing is wrong with them.
constexpr long long stalledCallbackNoticeMs = 1000;

void noteStalledCallback(const ThreadInfo *t, long long *stalledSince) {
  static std::atomic<bool> reported{false};
  if (!isForeignAllegiance(t->allegiance) || t->state != tsCallingBack || synchronousCallDepth.load() < 1) {
    *stalledSince = 0;
    return;
  }
  long long now = monotonicMs();
  if (*stalledSince == 0) *stalledSince = now;
  if (now - *stalledSince < stalledCallbackNoticeMs || reported.exchange(true)) return;
  fprintf(stderr,
          "A callback from a foreign thread waits while the Smalltalk thread is inside a synchronous call-out: it "
          "runs only when that call returns (a C function that waits for such a thread must be declared threaded).\n");
}

// The wait of the state machine: the record's thread holds m.
void NBAPIWaitRequesting(ThreadInfo *t) {
  t->waiting = true;
  t->count -= 1;
  if (tracingThreads()) traceThreads("NBAPIWaitRequesting %d %d\n", t->oopTableIndex, t->count);
  long long stalledSince = 0;
  while (t->count < 0) {
    if (!waitsForService(t->state)) {
      pthread_cond_wait(&t->cv, &t->m);
      continue;
    }
    noteStalledCallback(t, &stalledSince);
    timespec deadline = deadlineIn(50);
    int rc = pthread_cond_timedwait(&t->cv, &t->m, &deadline);
    if (rc == ETIMEDOUT && t->count < 0 && waitsForService(t->state)) post(true);
    else if (rc != 0 && rc != ETIMEDOUT && rc != EINTR) NBAPIError("pthread_cond_timedwait", rc);
  }
  t->waiting = false;
}

// ---- Records ---------------------------------------------------------------------------

}  // namespace

void dropDeferred(ThreadInfo *t) {
  if (t->deferredCall && threadCallRelease) threadCallRelease(t->deferredCall);
  t->deferredCall = nullptr;
  t->returnDeferred = false;
  t->cutUnwatched = false;
}

namespace {

void push(ThreadInfo **list, ThreadInfo *t) {
  t->next = *list;
  *list = t;
}

bool unlink(ThreadInfo **list, ThreadInfo *t) {
  for (ThreadInfo **p = list; *p; p = &(*p)->next)
    if (*p == t) {
      *p = t->next;
      t->next = nullptr;
      return true;
    }
  return false;
}

// A cancelled thread's record in fresh memory, its index kept (the same
// one when none can be had).  The thread's clean-up unlocked and destroyed
// the record's mutex; but cancelled inside a blocking call that
// ThreadSanitizer intercepts (usleep, read, ...), the thread never leaves
// the sanitizer's blocking-call scope, which ignores what the clean-up
// does: the sanitizer would take the mutex for one the dead thread still
// holds, the next thread's lock of it for a double lock and what that
// thread and the Smalltalk thread do under it for races.  A small C program
// without the engine shows the same two reports; freeing the memory resets
// what the sanitizer knows of it.
ThreadInfo *remadeRecord(ThreadInfo *t) {
  auto *fresh = new (std::nothrow) ThreadInfo;
  if (!fresh) return t;
  fresh->oopTableIndex = t->oopTableIndex;
  delete t;
  return fresh;
}

// A record whose thread has ended going back to the free list, its index
// kept.  Its whole chain of buffers is freed: the buffers of callbacks it
// was inside belong to thunk calls that ended with the thread and will
// never free them.
void freeRecord(ThreadInfo *t) {
  for (CallBuffer *b = t->sm, *prev; b; b = prev) {
    prev = b->prevShmem;
    freeCallBuffer(b);
  }
  t->sm = nullptr;
  if (t->cancelled) t = remadeRecord(t);
  t->thisThread = threadPool.smalltalkThread;
  t->allegiance = freelance;
  t->callOutCount = 0;
  t->cutCalls = 0;
  dropDeferred(t);
  push(&threadPool.tinfos, t);
}

// Under AddressSanitizer: a cancellation unwinds the worker's frames without
// clearing the poison of their local variables' red zones, and the
// sanitizer's own code that runs next on this stack (its hook in the
// clean-up's landing pad, its thread exit) asks sigaltstack for a record in
// a local of its own below the clean-up's frame, through its checking
// wrapper: where a dead frame's red zone lies under that local, it reports
// an overflow and then fails its own CHECK describing it.  Nothing of the
// worker's stack is used past its clean-up, so the whole of it is cleared.
void clearStackPoison() {
#if defined(__SANITIZE_ADDRESS__)
  pthread_attr_t attr;
  void *low = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  if (low) __asan_unpoison_memory_region(low, size);
#endif
}

// The clean-up of a worker, run when it ends however it ends (returning,
// told to die, cancelled at a cancellation point, or ended by its C code).
// One that ends inside a call the pool did not stop reports the call as
// returned, for the service routine to fail it; its record's semaphore is
// gone, so nothing signals it any more.
void workerCleanup(void *arg) {
  auto *t = static_cast<ThreadInfo *>(arg);
  clearStackPoison();
  if (auto ends = threadEnds) ends();
  bool inCall = t->state == tsCalling && !t->stopping;
  pthread_mutex_unlock(&t->m);
  DestroySemaphore(t);
  t->ended.store(true);
  if (!inCall) return;
  t->endedInCall.store(true);
  t->state = tsReturning;
  post(true);
}

void IOStateMachine(ThreadInfo *t, int8_t stateToEnter);

void *InitialIOStateMachine(void *arg) {
  auto *t = static_cast<ThreadInfo *>(arg);
  ownRecord = t;
  if (auto starts = threadStarts) starts();
  if (tracingThreads()) traceThreads("IOStateMachine initializing %s\n", allegianceName(t->allegiance));
  pthread_cleanup_push(workerCleanup, t);
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
  if (sigsetjmp(t->goldenGate, 0) == 0) IOStateMachine(t, tsQuiescent);
  pthread_cleanup_pop(1);
  if (tracingThreads()) traceThreads("terminated\n");
  t->state = tsDead;
  return nullptr;
}

// Workers are made with the engine's asynchronous signals blocked, so that
// these always reach the Smalltalk thread and end its idle poll at once: a
// timer signal taken by a worker would leave a due Delay waiting for the
// poll's own timeout.  SIGTERM is not held: C code on the worker may raise
// it, and a held one would wait on the worker for ever; the handler records
// one taken here and wakes the Smalltalk thread.
int createWorker(ThreadInfo *t) {
  sigset_t asynchronous, saved;
  sigemptyset(&asynchronous);
  for (int sig : {SIGALRM, SIGIO, SIGCHLD, SIGURG}) sigaddset(&asynchronous, sig);
  pthread_sigmask(SIG_BLOCK, &asynchronous, &saved);
  int err = pthread_create(&t->thisThread, &threadCreationAttributes, InitialIOStateMachine, t);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return err;
}

int32_t NewThread(ThreadInfo *t) {
  int err = createWorker(t);
  if (err) return err == ENOMEM ? nbNoCMemory : nbNoWorker;
  sched_param param = {};
  param.sched_priority = workerPriority;
  err = pthread_setschedparam(t->thisThread, workerPolicy, &param);
  if (err) {
    NBAPIError("pthread_setschedparam", err);
    pthread_cancel(t->thisThread);
    pthread_join(t->thisThread, nullptr);
    return nbThreadLibrary;
  }
  return 0;
}

void runCall(ThreadInfo *t) {
  CallBuffer *b = t->sm;
  b->callInProgress = true;
  if (auto call = threadInnerCall) call(b);
  b->callInProgress = false;
  if (tracingThreads())
    traceThreads("IOStateMachine done inner call %s %s (callOutCount: %d)\n", stateof(t->state),
                 allegianceName(t->allegiance), int(t->callOutCount));
  t->state = tsReturning;
  if (tracingThreads()) traceThreads("IOStateMachine requesting service %s %s\n", stateof(t->state), allegianceName(t->allegiance));
  post(false);
}

void IOStateMachine(ThreadInfo *t, int8_t stateToEnter) {
  if (!t->initialized && !isForeignAllegiance(t->allegiance)) {
    if (tracingThreads()) traceThreads("LockSemaphore %ld %lx\n", long(t->oopTableIndex), (unsigned long)&t->m);
    pthread_mutex_lock(&t->m);
    if (tracingThreads()) traceThreads("LockSemaphore %ld %lx done\n", long(t->oopTableIndex), (unsigned long)&t->m);
  }
  t->state = stateToEnter;
  t->initialized.store(true, std::memory_order_release);
  if (stateToEnter != tsQuiescent) {
    if (tracingThreads())
      traceThreads("IOStateMachine requesting service %s %s\n", stateof(stateToEnter), allegianceName(t->allegiance));
    post(false);
  }
  for (;;) {
    NBAPIWaitRequesting(t);
    if (tracingThreads())
      traceThreads("IOStateMachine doing %s %s (callOutCount: %d)\n", stateof(t->state), allegianceName(t->allegiance),
                   int(t->callOutCount));
    switch (t->state) {
    case tsCalling: runCall(t); break;
    case tsReturning: t->state = tsQuiescent; break;
    case tsReturningBack: return;
    case tsDying:
      if (tracingThreads()) traceThreads("terminating carefully\n");
      siglongjmp(t->goldenGate, 3358);
    default:
      if (tracingThreads())
        traceThreads("IOStateMachine case %s %s (ERROR!)\n", stateof(t->state), allegianceName(t->allegiance));
      break;
    }
  }
}

}  // namespace

// ---- The interface ------------------------------------------------------------------------

static void joinEndedWorkersAtExit();

bool initThreadPool() {
  static bool joinsAtExit = atexit(joinEndedWorkersAtExit) == 0;
  (void)joinsAtExit;
  threadPool = ThreadPool();
  threadPool.smalltalkThread = pthread_self();
  pthread_attr_init(&threadCreationAttributes);
  pthread_attr_setscope(&threadCreationAttributes, PTHREAD_SCOPE_SYSTEM);
  // Joinable: a record and its buffers are freed only once its worker is
  // joined, when nothing of the thread can touch them any more.
  pthread_attr_setdetachstate(&threadCreationAttributes, PTHREAD_CREATE_JOINABLE);
  // Workers run one step above the Smalltalk thread where the policy allows
  // it; under SCHED_OTHER only 0 exists, so they run at its priority.
  sched_param param = {};
  pthread_getschedparam(pthread_self(), &workerPolicy, &param);
  workerPriority = param.sched_priority + 1;
  int top = sched_get_priority_max(workerPolicy);
  if (workerPriority > top) workerPriority = top;
  threadPool.initialized = true;
  return true;
}

void resetThreadPool() {
  if (!threadPool.initialized) return;
  lockThreadList();
  for (ThreadInfo *t = threadPool.threads, *next; t; t = next) {
    next = t->next;
    if (!isForeignAllegiance(t->allegiance) && KillOtherThread(t, true)) retireRecord(t);
  }
  for (int i = 0; threadPool.ending && i < 1000; ++i) {
    reclaimEndedRecords();
    if (threadPool.ending) sched_yield();
  }
  // The free records go; the next start makes its own.
  while (ThreadInfo *t = threadPool.tinfos) {
    threadPool.tinfos = t->next;
    delete t;
  }
  unlockThreadList();
}

void lockThreadList() {
  pthread_mutex_lock(&threadListMutex);
  listOwner = pthread_self();
  listLocked = true;
}

void unlockThreadList() {
  listLocked = false;
  pthread_mutex_unlock(&threadListMutex);
}

bool threadListLockedByMe() { return listLocked && pthread_equal(listOwner, pthread_self()); }

ThreadInfo *NewIOThread(int allegiance, int32_t *code) {
  bool isForeign = isForeignAllegiance(allegiance);
  if (tracingThreads()) traceThreads("NewIOThread %s\n", allegianceName(allegiance));
  if (!isForeign && threadPool.nThreads >= threadPool.maxThreads) {
    *code = nbNoWorker;
    return nullptr;
  }
  reclaimEndedRecords();
  ThreadInfo *t = threadPool.tinfos;
  if (t) {
    threadPool.tinfos = t->next;
  } else {
    t = new (std::nothrow) ThreadInfo;
    if (!t) {
      *code = nbNoCMemory;
      return nullptr;
    }
    // A foreign thread cannot make objects: its record takes the next index,
    // and the Smalltalk thread grows the tables before it serves the record.
    if (!isForeign && threadPool.ntinfos >= threadPool.oopTableSize) {
      int wanted = threadPool.maxThreads > threadPool.ntinfos ? threadPool.maxThreads : threadPool.ntinfos + 1;
      if (!threadTablesGrow || !threadTablesGrow(wanted)) {
        delete t;
        *code = nbTablesFull;
        return nullptr;
      }
    }
    t->oopTableIndex = threadPool.ntinfos++;
  }
  if (!NewSemaphore(t)) {
    push(&threadPool.tinfos, t);
    *code = nbThreadLibrary;
    return nullptr;
  }
  t->initialized = false;
  t->waiting = false;
  t->state = tsNascent;
  t->callOutCount = 0;
  t->cutCalls = 0;
  dropDeferred(t);
  t->allegiance = int8_t(allegiance);
  t->ended = false;
  t->stopping = false;
  t->endedInCall = false;
  t->joined = isForeign;  // no worker of ours to join
  t->pThunk = nullptr;
  t->callbackArgs = nullptr;
  t->sm = nullptr;
  if (!isForeign) {
    t->sm = newCallBuffer();
    int32_t err = t->sm ? NewThread(t) : nbNoCMemory;
    if (err) {
      freeCallBuffer(t->sm);
      t->sm = nullptr;
      DestroySemaphore(t);
      push(&threadPool.tinfos, t);
      *code = err;
      return nullptr;
    }
    threadPool.nThreads += 1;
    threadPool.nCreated += 1;
  }
  push(&threadPool.threads, t);
  // On return the worker holds its mutex, is Quiescent and about to wait.
  if (!isForeign) {
    if (tracingThreads()) traceThreads("NewIOThread awaiting initialization\n");
    while (!t->initialized.load(std::memory_order_acquire)) sched_yield();
  }
  if (tracingThreads()) traceThreads("NewIOThread OK\n");
  return t;
}

void NBAPISignal(ThreadInfo *t) {
  pthread_mutex_lock(&t->m);
  t->count += 1;
  if (tracingThreads()) traceThreads("NBAPISignal %d %d\n", t->oopTableIndex, t->count);
  if (t->count < 1) pthread_cond_signal(&t->cv);
  pthread_mutex_unlock(&t->m);
}

// The call is counted as it is handed over, so that a cut made before the
// worker takes it counts it too; an outermost call's fate is open from
// here, whatever the call before it did.
void NBAPISignalThreadForCallout(ThreadInfo *t) {
  if (t->callOutCount.fetch_add(1) == 0) t->callFate = callOpen;
  t->state = tsCalling;
  NBAPISignal(t);
}

namespace {

// Tells the worker of [t] to die when it waits with nothing handed to it;
// false when it runs, or was handed something it has not taken yet.  Its
// mutex is free only while it waits, and held here the worker cannot wake
// between the test and the order.
bool tellWaitingWorkerToDie(ThreadInfo *t) {
  if (pthread_mutex_trylock(&t->m) != 0) return false;
  bool idle = t->waiting && t->count < 0;
  if (idle) {
    t->state = tsDying;
    t->count += 1;
    pthread_cond_signal(&t->cv);
  }
  pthread_mutex_unlock(&t->m);
  return idle;
}

// Whether the worker of [t] is gone for good (joined now or before).
bool joined(ThreadInfo *t) {
  if (!t->joined && pthread_tryjoin_np(t->thisThread, nullptr) == 0) t->joined = true;
  return t->joined;
}

}  // namespace

bool KillOtherThread(ThreadInfo *t, bool force) {
  // A thread its C code ended has destroyed its record's semaphore: it is
  // only joined.
  if (t->ended.load()) {
    if (!t->joined) pthread_join(t->thisThread, nullptr);
    t->joined = true;
    threadPool.nThreads -= 1;
    threadPool.nKilled += 1;
    return true;
  }
  bool told = false;
  for (int i = 0; !told && i < (force ? 11 : 3); ++i) {
    told = tellWaitingWorkerToDie(t);
    if (!told) sched_yield();
  }
  if (told) {
    // It leaves at once through its golden gate.
    if (tracingThreads()) traceThreads("killing waiting thread %ld\n", long(t->thisThread));
    pthread_join(t->thisThread, nullptr);
    t->joined = true;
    if (tracingThreads()) traceThreads("thread's dead\n");
  } else if (!force) {
    if (tracingThreads()) traceThreads("couldn't kill non-waiting thread %ld\n", long(t->thisThread));
    return false;
  } else {
    if (tracingThreads()) {
      traceThreads("killing non-waiting thread %ld\n", long(t->thisThread));
      traceThreads("ReallyKillOtherThread %ld\n", long(t->thisThread));
    }
    t->stopping = true;
    int err = pthread_cancel(t->thisThread);
    if (err) NBAPIError("pthread_cancel", err);
    t->cancelled = true;
  }
  threadPool.nThreads -= 1;
  threadPool.nKilled += 1;
  return true;
}

void retireRecord(ThreadInfo *t) {
  unlink(&threadPool.threads, t);
  if (joined(t)) freeRecord(t);
  else push(&threadPool.ending, t);
}

void reclaimEndedRecords() {
  for (ThreadInfo *t = threadPool.ending, *next; t; t = next) {
    next = t->next;
    if (!joined(t)) continue;
    unlink(&threadPool.ending, t);
    freeRecord(t);
  }
}

// At exit: the workers cancelled at a cancellation point whose clean-up
// has run (or runs within a few milliseconds) are joined, so that no thread
// of ours has ended unjoined when the process ends; one still busy in C
// code that passes no cancellation point runs on and is left alone.  The
// list is not waited for when another thread holds it.
static void joinEndedWorkersAtExit() {
  if (!threadPool.initialized || pthread_mutex_trylock(&threadListMutex) != 0) return;
  for (int i = 0; threadPool.ending && i < 200; ++i) {
    bool waiting = false;
    for (ThreadInfo *t = threadPool.ending; t; t = t->next) {
      if (!t->joined && t->ended.load()) {
        pthread_join(t->thisThread, nullptr);
        t->joined = true;
      }
      waiting = waiting || !t->joined;
    }
    if (!waiting) break;
    usleep(100);
  }
  pthread_mutex_unlock(&threadListMutex);
}

bool isIdleWorker(const ThreadInfo *t) {
  return t->allegiance == freelance && t->state == tsQuiescent && t->callOutCount < 1;
}

int stopSurplusWorkers(int nAlive, int nInactive) {
  if (nInactive <= 0 || nAlive <= threadPool.minThreads) return 0;
  sched_yield();
  lockThreadList();
  int stopped = 0;
  for (ThreadInfo *t = threadPool.threads, *next; t && nInactive >= 1 && nAlive > threadPool.minThreads; t = next) {
    next = t->next;
    if (!isIdleWorker(t) || !KillOtherThread(t, false)) continue;
    nInactive -= 1;
    nAlive -= 1;
    stopped += 1;
    retireRecord(t);
  }
  unlockThreadList();
  return stopped;
}

ThreadInfo *NBAPITInfoForThread(pthread_t thread) {
  if (!threadPool.initialized) return nullptr;
  lockThreadList();
  ThreadInfo *t = threadPool.threads;
  while (t && !pthread_equal(t->thisThread, thread)) t = t->next;
  unlockThreadList();
  return t;
}

namespace {

// The record of a foreign thread entering its first callback, made when it
// has none; it holds the record's mutex and knows the record as its own
// from then on, so that a foreign_tied thread between callbacks never takes
// the list lock while it holds that mutex.
ThreadInfo *foreignRecord() {
  pthread_t self = pthread_self();
  lockThreadList();
  ThreadInfo *t = threadPool.threads;
  while (t && !pthread_equal(t->thisThread, self)) t = t->next;
  if (!t) {
    if (tracingThreads()) traceThreads("NBAPIInvokeCallback allocating foreign tinfo\n");
    int32_t code = 0;
    t = NewIOThread(foreign, &code);
    if (t) t->thisThread = self;
  }
  if (t && t->callOutCount == 0) {
    t->callOutCount = 1;
    if (tracingThreads()) traceThreads("LockSemaphore %ld %lx\n", long(t->oopTableIndex), (unsigned long)&t->m);
    pthread_mutex_lock(&t->m);
    if (tracingThreads()) traceThreads("LockSemaphore %ld %lx done\n", long(t->oopTableIndex), (unsigned long)&t->m);
  }
  unlockThreadList();
  ownRecord = t;
  return t;
}

}  // namespace

bool machineStackLeft(uintptr_t margin) {
  static thread_local uintptr_t low = 0;
  if (low == 0) {
    pthread_attr_t attr;
    void *addr = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &addr, &size);
      pthread_attr_destroy(&attr);
    }
    low = uintptr_t(addr) + 1;
  }
  char here;
  return uintptr_t(&here) > low + margin;
}

namespace {

// The worker's outermost call calls back: false when it was cancelled.
bool noteCallback(ThreadInfo *t) {
  int8_t fate = callOpen;
  return t->callFate.compare_exchange_strong(fate, callCalledBack) || fate == callCalledBack;
}

}  // namespace

bool cancelOpenCall(ThreadInfo *t) {
  int8_t fate = callOpen;
  return t->callFate.compare_exchange_strong(fate, callCancelled) || fate == callCancelled;
}

bool NBAPIInvokeCallback(void *pThunk, CallBuffer **buffer, void *args) {
  if (!threadPool.initialized) return false;
  if (tracingThreads()) traceThreads("NBAPIInvokeCallback\n");
  // Each callback nested in a threaded call deepens the thread's stack by
  // the C between them; too deep, it fails as a callback that cannot be sent.
  if (!machineStackLeft(callbackStackMargin)) {
    (*buffer)->refusal = CallbackRefusal::couldNotRun;
    return false;
  }
  ThreadInfo *t = ownRecord ? ownRecord : foreignRecord();
  if (!t) return false;
  // A worker whose process ended before its C code called back is
  // cancelled: it touches nothing more than its record until it ends.
  if (!isForeignAllegiance(t->allegiance) && !noteCallback(t)) return false;
  // Published to the service routine by the state CallingBack.
  CallBuffer *b = *buffer;
  b->prevShmem = t->sm;
  b->prevThunk = pThunk;
  t->pThunk = pThunk;
  t->sm = b;
  t->callbackArgs = args;

  if (tracingThreads()) traceThreads("NBAPIInvokeCallback entering state machine\n");
  IOStateMachine(t, tsCallingBack);

  *buffer = t->sm;
  t->sm = (*buffer)->prevShmem;
  bool answered = t->callbackArgs != callbackFailed;
  if (tracingThreads())
    traceThreads("NBAPIInvokeCallback returning %s %s %d\n", stateof(t->state), allegianceName(t->allegiance),
                 int(t->callOutCount));
  if (!(t->allegiance == foreign && t->callOutCount <= 1)) {
    t->state = tsCalling;
    return answered;
  }
  // A foreign thread's outermost callback gives its record back.
  ownRecord = nullptr;
  if (tracingThreads()) traceThreads("UnlockSemaphore %ld %lx\n", long(t->oopTableIndex), (unsigned long)&t->m);
  pthread_mutex_unlock(&t->m);
  if (tracingThreads()) traceThreads("UnlockSemaphore %ld %lx done\n", long(t->oopTableIndex), (unsigned long)&t->m);
  lockThreadList();
  t->callOutCount = 0;
  t->allegiance = freelance;
  t->state = tsQuiescent;
  unlink(&threadPool.threads, t);
  t->thisThread = threadPool.smalltalkThread;
  DestroySemaphore(t);
  push(&threadPool.tinfos, t);
  unlockThreadList();
  return answered;
}

ThreadLevels NBAPIGetThreadLevels() {
  ThreadLevels l = {threadPool.maxThreads, threadPool.minThreads, 0, 0, 0, 0, 0, 0};
  lockThreadList();
  for (ThreadInfo *t = threadPool.threads; t; t = t->next) {
    if (isForeignAllegiance(t->allegiance)) {
      l.strangers += 1;
      continue;
    }
    l.live += 1;
    if (!(t->state == tsQuiescent && t->callOutCount < 1)) l.active += 1;
  }
  // A cancelled worker runs on until its thread ends, in C code that may
  // still use what its call was given.
  for (ThreadInfo *t = threadPool.ending; t; t = t->next)
    if (!joined(t)) l.live += 1, l.active += 1;
  l.created = threadPool.nCreated;
  l.killed = threadPool.nKilled;
  unlockThreadList();
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  l.processors = n > 0 ? int(n) : 0;
  return l;
}

bool NBAPISetThreadLevels(int maxActive, int minActive) {
  int newMax = maxActive < 0 ? threadPool.maxThreads : maxActive;
  int newMin = minActive < 0 ? threadPool.minThreads : minActive;
  if (newMin > newMax) return false;
  threadPool.maxThreads = newMax;
  threadPool.minThreads = newMin;
  return true;
}

const char *stateof(int state) {
  static const char *names[] = {"Nascent", "Quiescent", "Calling", "Returning",
                                "CallingBack", "ReturningBack", "Dying", "Dead"};
  return state >= 0 && state <= tsDead ? names[state] : "UNKNOWN";
}

const char *allegianceName(int allegiance) {
  static const char *names[] = {"freelance", "tied", "foreign", "foreign_tied"};
  return allegiance >= 0 && allegiance <= foreignTied ? names[allegiance] : "UNKNOWN";
}
