// Posting and acknowledging requests.
#include "stack/requests.h"
#include "stack/flavour.h"

q32 requestCount[numRequests];
q32 requestAck[numRequests];
q32 anyReq, anyAck;
q32 globalStackLimit;

void setRequest(int index) {
  vmAssert(index >= 0 && index < numRequests);
  if (index < 0 || index >= numRequests) return;
  __atomic_fetch_add(&requestCount[index], 1, __ATOMIC_SEQ_CST);
  __atomic_fetch_add(&anyReq, 1, __ATOMIC_SEQ_CST);
  __atomic_store_n(&globalStackLimit, q32(-1), __ATOMIC_SEQ_CST);
}

bool isRequested(int index) {
  if (index < 0 || index >= numRequests) return false;
  return __atomic_load_n(&requestCount[index], __ATOMIC_SEQ_CST) != requestAck[index];
}

void clearRequest(int index) {
  if (index < 0 || index >= numRequests) return;
  requestAck[index] = __atomic_load_n(&requestCount[index], __ATOMIC_SEQ_CST);
}

bool anyAsyncRequests() {
  for (int i = inputRequest; i <= signalSemaphoreRequest; ++i)
    if (isRequested(i)) return true;
  return false;
}

void handleAsyncRequests() {
  static const RequestIndex order[] = {inputRequest,    childStatusRequest,  timerRequest,
                                       userPollRequest, threadedCallRequest, signalSemaphoreRequest};
  for (RequestIndex i : order)
    if (isRequested(i)) clearRequest(i);
  bool syncPending = false;
  for (int i = scavengeRequest; i < numRequests; ++i) syncPending |= isRequested(i);
  if (!syncPending) anyAck = __atomic_load_n(&anyReq, __ATOMIC_SEQ_CST);
}

void clearAllRequests() {
  for (int i = inputRequest; i < numRequests; ++i) clearRequest(i);
  anyAck = anyReq;
}
