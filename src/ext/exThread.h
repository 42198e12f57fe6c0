// The threaded call-out interface as the Smalltalk thread sees it: the two
// tables that tie worker records to Semaphores and Processes, the binding of
// processes to workers, the service routine of request 4 (results of
// threaded calls, callbacks from other threads, surplus workers), the end
// of processes bound to workers, and primitives 1051 and 1054-1057.
#pragma once
#include "ext/exMarshal.h"
#include "ext/exThreadPool.h"
#include "mman/mmTypes.h"

struct ThreadInfo;

// Starts the interface at every start: new tables in fresh registry slots,
// the pool, the service routine.  Workers of an earlier start are stopped.
void InitializeNBAPI();

// Hands the threaded call [call] (owned from here on) to a worker bound to
// the active process; answers the Semaphore the process waits on, or 0 with
// [err] filled (the call is then freed).
oop startThreadedCall(PreparedCall *call, CallError *err);
// The Semaphore of the worker bound to the active process (posting the
// service request), or the SmallInteger of an interface code.
oop NBAPISemaphoreForCurrentProcess();

// The service routine of request 4.
void NBAPIServiceThreads();

// For a callback on a thread other than the Smalltalk thread: the thunk's
// argument object, the conversion of the image's answer and the thunk's
// index, supplied by the thunks.
extern oop (*threadCallbackArguments)(void *pThunk, void *args);
// The conversion answers why it gave C the failure value instead, none
// when it took the answer.
extern CallbackRefusal (*NBAPIReapCallbackReturn)(void *pThunk, oop answer, void *result);
extern oop (*threadCallbackIndex)(void *pThunk);

// Primitives 1051, 1054-1057 and 1067.
void initThreadPrimitives();
