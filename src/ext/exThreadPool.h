// The worker threads of threaded call-outs, and the records of foreign
// threads while they are inside a callback.  This layer knows nothing of
// objects: worker and foreign threads touch only their record, its call
// buffers and the request counters (through the service hook).  The list
// lock guards the lists, the counters and every change of a record's
// allegiance and list membership; each record's mutex belongs to its own
// thread, which holds it except while it waits, so any other thread that
// signals the record can only do so while the record's thread waits.
#pragma once
#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <pthread.h>

enum ThreadState : int8_t {
  tsNascent, tsQuiescent, tsCalling, tsReturning, tsCallingBack, tsReturningBack, tsDying, tsDead
};
// Bit 0 means tied; above 1 means foreign.
enum ThreadAllegiance : int8_t { freelance, tied, foreign, foreignTied };
inline bool isForeignAllegiance(int a) { return a > tied; }
inline bool isTiedAllegiance(int a) { return (a & 1) != 0; }

// The interface's codes: the oop words of the SmallIntegers -(k+1) that
// name entry k of the error-code table.
constexpr int32_t nbTablesFull = -5;      // entry 1
constexpr int32_t nbNoCMemory = -9;       // entry 2
constexpr int32_t nbThreadLibrary = -45;  // entry 11
constexpr int32_t nbNotInitialised = -49; // entry 12
constexpr int32_t nbNotBound = -57;       // entry 14
constexpr int32_t nbNotTied = -61;        // entry 15
constexpr int32_t nbNoWorker = -65;       // entry 16
constexpr int32_t nbFault = -69;          // entry 17

struct PreparedCall;

// The fate of a worker's outermost call (see ThreadInfo::callFate).
enum CallFate : int8_t { callOpen, callCalledBack, callCancelled };

// Why a callback of the C code in progress gave C its failure value rather
// than its block's answer: the C code's own answer is then not to be
// trusted, and its call fails, saying why.
enum class CallbackRefusal : int8_t {
  none,
  couldNotRun,         // nested too deeply, or no room for its message
  notAnswered,         // on another thread: no process to run it in, or its block was left
  calledFreed,         // C called a callback that was freed
  freedWhileRunning,   // freed before its answer went back (its block running, or not started)
  answerRefused,       // its answer is nothing its result kind takes
  answerOfEarlierRun,  // its answer is a C pointer or callback of an earlier run
};

// A call buffer: a worker's own one, or one a callback brings for its
// length, pushed in front of the record's chain.
struct CallBuffer {
  CallBuffer *prevShmem = nullptr;
  void *prevThunk = nullptr;
  std::atomic<bool> callInProgress{false};
  PreparedCall *call = nullptr;  // the call-out handed to the worker, owned here
  void *callbackResult = nullptr;  // where a callback's C result goes
  CallbackRefusal refusal = CallbackRefusal::none;  // why the callback's answer did not reach C
};

// A new call buffer (0 when there is no memory) and its release with the
// call it still holds; the count of live buffers shows leaks in tests.
CallBuffer *newCallBuffer();
void freeCallBuffer(CallBuffer *b);
int liveCallBuffers();

// The value callbackArgs takes when a callback has failed.
extern void *const callbackFailed;

struct ThreadInfo {
  ThreadInfo *next = nullptr;
  pthread_t thisThread{};
  // The activity semaphore.
  int count = 0;
  pthread_mutex_t m;
  pthread_cond_t cv;
  std::atomic<bool> initialized{false}, waiting{false};
  std::atomic<int8_t> state{tsNascent};
  std::atomic<int8_t> allegiance{freelance};
  int32_t oopTableIndex = 0;
  std::atomic<int32_t> callOutCount{0};
  // What the end of its process does to the outermost call in progress,
  // settled by one exchange between the Smalltalk thread and the worker:
  // C code that has called back is no place to cancel a thread (its frames
  // hold what it would leave behind), so it finishes instead; once
  // cancelled, the worker enters no callback.  Open again at each hand-over.
  std::atomic<int8_t> callFate{callOpen};
  // How many of the outstanding calls lost their Smalltalk side to a cut of
  // the calling process's sender chain (a non-local return out of a
  // callback): the innermost ones, which the worker still unwinds.  The
  // Smalltalk thread's alone.
  int32_t cutCalls = 0;
  // Set while cut calls unwind above a callback of the record that lives
  // on, when the cut ran no unwind block: nobody waits for them to end, so
  // that callback's return ([returnDeferred]; its value is converted
  // already) or a call it makes ([deferredCall], owned here) waits until
  // the worker is back in it.  The Smalltalk thread's alone.
  bool cutUnwatched = false;
  bool returnDeferred = false;
  PreparedCall *deferredCall = nullptr;
  sigjmp_buf goldenGate;
  CallBuffer *sm = nullptr;
  void *pThunk = nullptr;
  std::atomic<void *> callbackArgs{nullptr};
  // Set by the thread's clean-up when it ends, however it ends; a record is
  // reused only once its thread is joined (the Smalltalk thread's).
  std::atomic<bool> ended{false};
  // Set before the pool cancels the worker; set by its clean-up when its
  // thread ended inside a call otherwise, its C code having ended it
  // (pthread_exit, a cancellation of its own): that call fails, and the
  // record goes with the thread.
  std::atomic<bool> stopping{false}, endedInCall{false};
  bool joined = false;
  // Its thread was cancelled: the record is made anew before it is reused
  // (freeRecord).  The Smalltalk thread's.
  bool cancelled = false;
};

// The pool's lists, counters and levels.  The lists and counters change
// under the list lock only; the levels are the Smalltalk thread's.
struct ThreadPool {
  ThreadInfo *threads = nullptr;  // live workers and foreign threads in callbacks
  ThreadInfo *tinfos = nullptr;   // free records
  ThreadInfo *ending = nullptr;   // cancelled workers not yet known to have ended
  int nThreads = 0, nCreated = 0, nKilled = 0, ntinfos = 0;
  int oopTableSize = 32, maxThreads = 32, minThreads = 32;
  bool initialized = false;
  pthread_t smalltalkThread{};
};
extern ThreadPool threadPool;

// Hooks the Smalltalk side fills: posting the service request from any
// thread (forced: always wake the Smalltalk thread), and growing the tables
// to [size] slots on the Smalltalk thread (false when they cannot).
extern void (*threadServicePost)(bool force);
extern bool (*threadTablesGrow)(int size);
// Runs the call in [buffer] on the worker (with its own fault capture), and
// frees a call that will never be reaped.
extern void (*threadInnerCall)(CallBuffer *buffer);
extern void (*threadCallRelease)(PreparedCall *call);
// Run on a worker as it starts and as it ends (its alternate signal stack,
// on which a call whose C code overflows the worker's stack still fails).
extern void (*threadStarts)();
extern void (*threadEnds)();

// Writes one trace line of the interface (set by the Smalltalk side while
// option 0x4000 traces it; 0 otherwise), and the line itself: the calling
// thread's identity as "%ld:", then the text (any thread).
extern void (*threadTraceLine)(const char *line);
[[gnu::format(printf, 1, 2)]] void traceThreads(const char *format, ...);
inline bool tracingThreads() { return threadTraceLine != nullptr; }

// Starts the pool on the calling thread, which becomes the Smalltalk
// thread; false when the list lock cannot be made.
bool initThreadPool();
// Stops every idle worker and forgets every record (tests, exit).
void resetThreadPool();

void lockThreadList();
void unlockThreadList();
bool threadListLockedByMe();

// A free or new record, with a worker thread started for it unless
// [allegiance] is foreign; a code (see above) in [code] when none. List
// lock held.
ThreadInfo *NewIOThread(int allegiance, int32_t *code);
// Forgets what waited for the record's cut calls to end (the deferred call
// is freed).
void dropDeferred(ThreadInfo *t);
// Signals the record's activity semaphore (waits for its thread to wait).
void NBAPISignal(ThreadInfo *t);
// Hands the prepared call in the record's buffer to its waiting worker.
void NBAPISignalThreadForCallout(ThreadInfo *t);
// Settles the fate of the outermost call of worker [t] as cancelled unless
// its C code has called back already: true when cancelled (the worker then
// enters no callback), false when the C code is to finish.  Smalltalk thread.
bool cancelOpenCall(ThreadInfo *t);
// Stops the worker of [t], told to die (and joined) when it waits with
// nothing handed to it, else cancelled when [force]; false when it was busy
// and not forced.  List lock held; the
// record stays where it is (the caller unlinks it).
bool KillOtherThread(ThreadInfo *t, bool force);
// Unlinks [t] from the threads list and gives it back: to the free list at
// once when its thread is joined, else to the ending list.  List lock held.
void retireRecord(ThreadInfo *t);
// Gives the records of cancelled workers that can be joined back to the
// free list.  List lock held.
void reclaimEndedRecords();
// Stops idle freelance workers above the minimum, given the live and idle
// counts; answers how many were stopped.
int stopSurplusWorkers(int nAlive, int nInactive);
// Whether [t] is an idle worker: freelance, Quiescent, no call outstanding.
bool isIdleWorker(const ThreadInfo *t);
// The record of the calling thread, 0 when it has none (any thread).
ThreadInfo *NBAPITInfoForThread(pthread_t thread);

// How deep the Smalltalk thread is in synchronous call-outs: a callback from
// a foreign thread meanwhile cannot be served until they return, which it
// reports once on standard error.
extern std::atomic<int> synchronousCallDepth;

// Whether more than [margin] bytes of the calling thread's machine stack
// lie below the current frame (any thread).
bool machineStackLeft(uintptr_t margin);

// On a thread other than the Smalltalk thread: runs one callback whose
// buffer [*buffer] the thunk brings ([args] its C arguments); answers
// whether the image returned a value, which is then in the buffer's result.
bool NBAPIInvokeCallback(void *pThunk, CallBuffer **buffer, void *args);

struct ThreadLevels {
  int maxActive, minActive, active, live, strangers, created, killed, processors;
};
ThreadLevels NBAPIGetThreadLevels();
// Negative values keep a level; false when the minimum would exceed the
// maximum.
bool NBAPISetThreadLevels(int maxActive, int minActive);

// Debug aids.
const char *stateof(int state);
const char *allegianceName(int allegiance);
