// Requests: ten numbered posts that native code serves at its next check.
// A request is pending while its counter differs from its acknowledgement;
// posting is atomic so signal handlers and worker threads may post too.
#pragma once
#include "mman/mmTypes.h"

enum RequestIndex : int {
  inputRequest = 0,
  timerRequest = 1,
  userPollRequest = 2,
  childStatusRequest = 3,
  threadedCallRequest = 4,
  signalSemaphoreRequest = 5,
  scavengeRequest = 6,
  largeSpaceCompactionRequest = 7,
  lowSpaceRequest = 8,
  processSwitchRequest = 9,
  numRequests = 10,
};

// Per-request counters and acknowledgements, and the summary pair.
extern q32 requestCount[numRequests];
extern q32 requestAck[numRequests];
extern q32 anyReq, anyAck;
// The global stack limit that native code compares against; -1 forces entry
// into the run time.
extern q32 globalStackLimit;

// Posts request [index]; an index outside RequestIndex is an assertion
// failure and posts nothing.
void setRequest(int index);
// Whether request [index] is pending; changes nothing.
bool isRequested(int index);
// Acknowledges request [index].
void clearRequest(int index);
// Whether any of the asynchronous requests (inputRequest to
// signalSemaphoreRequest) is pending.
bool anyAsyncRequests();
// Serves the pending asynchronous requests, input and child status first,
// then timer, user poll, threaded call and signal semaphore.
// Until their handlers exist, serving only acknowledges.
void handleAsyncRequests();
// Acknowledges everything (test reset).
void clearAllRequests();
