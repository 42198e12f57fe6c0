// Requests: ten numbered posts that native code serves at its next check.
// A request is pending while its post counter differs from its
// acknowledgement.  Posting takes no lock and allocates nothing: signal
// handlers and worker threads post too, so the counters are bumped by atomic
// fetch-and-add, and the stack limits are lowered only after both additions.
#pragma once
#include "mman/mmTypes.h"

#include <atomic>

enum RequestIndex : int {
  IORequest = 0,                 // async: input or descriptors ready
  TimerRequest = 1,              // async: the timer is due
  UserPollRequest = 2,           // async: C code asked for the user poll handler
  ChildStatusRequest = 3,        // async: SIGCHLD
  ThreadServiceRequest = 4,      // async: a call-out worker waits for service
  SignalRequest = 5,             // async: a handled signal arrived
  ScavengeRequest = 6,           // sync: new space wants a scavenge
  CompactLargeSpaceRequest = 7,  // sync: large space is short
  LowSpaceRequest = 8,           // sync: old space ran below the low-space limit
  ProcessSwitchRequest = 9,      // sync: a process that outranks the active one is runnable
  MaxRequests = 10,
};
constexpr int firstSyncRequest = ScavengeRequest;

// The names the object memory was written against.
constexpr RequestIndex inputRequest = IORequest, timerRequest = TimerRequest, userPollRequest = UserPollRequest,
                       childStatusRequest = ChildStatusRequest, threadedCallRequest = ThreadServiceRequest,
                       signalSemaphoreRequest = SignalRequest, scavengeRequest = ScavengeRequest,
                       largeSpaceCompactionRequest = CompactLargeSpaceRequest, lowSpaceRequest = LowSpaceRequest,
                       processSwitchRequest = ProcessSwitchRequest;
constexpr int numRequests = MaxRequests;

// The summary pair: some request may be pending while they differ.  Only
// this module writes anyAck.  Other threads post, so every read and write
// of them is atomic (a plain `anyReq != anyAck` loads both in order).
extern std::atomic<q32> anyReq, anyAck;
// The limit that method prologues and loop back-edges compare the Smalltalk
// stack pointer with: the current page's limit, or all ones (-1) after a
// post so that the next check enters the run time.  Native code loads it
// fresh at every check.
extern q32 stackLimit;
// The Smalltalk thread's stores of stackLimit: posting threads store it
// too, and the store must be ordered before the next look at anyReq.
inline void setStackLimit(q32 limit) { __atomic_store_n(&stackLimit, limit, __ATOMIC_SEQ_CST); }
// True while the Smalltalk thread waits in poll (a wake-up then needs SIGIO).
extern volatile bool needMessageToWakeup;
// How many asynchronous request servers run in the current processor run
// (a message from C runs in a nested run, which starts at 0).
extern int servingDepth;
// Called when an asynchronous server that ran at [depth] returns, so that
// the C-message layer can go on with a road that gave up a message the
// server sent (null until that layer is set up).
extern void (*serverReturnedHook)(int depth);
// Whether some request may be pending.
inline bool requestsPosted() { return anyReq.load() != anyAck.load(); }
// The Smalltalk thread says whether it waits in poll; a posting thread
// clears the flag when it sends the signal.
inline void setNeedMessageToWakeup(bool waits) { __atomic_store_n(&needMessageToWakeup, waits, __ATOMIC_SEQ_CST); }

// Posts request [index] (Smalltalk thread or signal handler): counts it,
// then lowers the current page's limit (through the page-limit lowerer) and
// stackLimit to -1.  An index of MaxRequests or more is an assertion failure
// and posts nothing.
void setRequest(unsigned index);
// Posts from any thread, then wakes the Smalltalk thread through pdWakeup
// (when its hook is set) with [cookie] and [force].
void asyncSetRequest(unsigned index, void *cookie, bool force);
// Whether request [index] is pending; changes nothing.
bool isRequested(unsigned index);
// Acknowledges request [index] without serving it; the summary is untouched.
void clearRequest(unsigned index);
// Whether any of requests 0 to 5 is pending.
bool anyAsyncRequests();
// Whether any request at all is pending, by each one's own count (the
// summary may be raised with none).
bool anyRequestPending();
// Serves the pending asynchronous requests in the order 0, 3, 1, 2, 4, 5,
// acknowledging each before its server runs.
void handleAsyncRequests();
// Serves every pending request: the asynchronous ones, then 6, 7, 8, 9.
// The process switch may resume another process and not return.
void handleRequests();

// The server of each request; a slot without one is only acknowledged.
// Every server is installed by its own module through setRequestServer: the
// synchronous ones (scavenge, large-space compaction, low space, process
// switch) by a static registration beside the server, so they are served
// from the program's start; the OS layer installs the servers of the
// asynchronous ones when it initialises.
typedef void (*RequestServer)();
void setRequestServer(unsigned index, RequestServer server);
RequestServer requestServer(unsigned index);
// Lowers the current stack page's limit to -1; called by every post before
// stackLimit is lowered, from signal handlers and other threads too, so it
// only stores words.  The stack zone installs it.
typedef void (*PageLimitLowerer)();
void setPageLimitLowerer(PageLimitLowerer lower);
// Called for the user poll request when set (C code installs it).
extern RequestServer userPollHandler;
// Wakes the Smalltalk thread for a post from another thread; set by the OS
// layer.
extern void (*pdWakeupHook)(void *cookie, bool force);

// How often request [index] was posted (the counter, which may wrap).
q32 requestPostCount(unsigned index);
// Acknowledges everything and levels the summary (test reset).
void clearAllRequests();
