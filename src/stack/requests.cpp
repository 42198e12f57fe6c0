// Posting, acknowledging and serving requests.
#include "stack/requests.h"

#include "stack/flavour.h"

std::atomic<q32> anyReq, anyAck;
q32 stackLimit;
volatile bool needMessageToWakeup;
int servingDepth;
HOST_PRIVATE void (*serverReturnedHook)(int depth);
HOST_PRIVATE RequestServer userPollHandler;
HOST_PRIVATE void (*pdWakeupHook)(void *cookie, bool force);

namespace {

// Posts and acknowledgements; only equality is ever tested, so they may wrap.
volatile q32 servReq[MaxRequests];
volatile q32 servAck[MaxRequests];

void serveUserPoll() {
  if (RequestServer handler = userPollHandler) handler();
}

// Filled by setRequestServer alone; the user poll slot always holds the
// forwarder to userPollHandler.
HOST_PRIVATE RequestServer servers[MaxRequests] = {nullptr, nullptr, serveUserPoll};
HOST_PRIVATE PageLimitLowerer pageLimitLowerer;

inline q32 loadWord(const volatile q32 &w) { return __atomic_load_n(&w, __ATOMIC_SEQ_CST); }

bool pending(unsigned index) { return loadWord(servReq[index]) != loadWord(servAck[index]); }

// One load of the post counter, stored as the acknowledgement: a post that
// races with it is either included (its server runs afterwards) or stays
// pending.
void acknowledge(unsigned index) { __atomic_store_n(&servAck[index], loadWord(servReq[index]), __ATOMIC_SEQ_CST); }

void levelSummary() { anyAck.store(anyReq.load()); }

bool anySynchronousRequests() {
  for (unsigned i = MaxRequests; i-- > unsigned(firstSyncRequest);)
    if (pending(i)) return true;
  return false;
}

// The asynchronous servers run C code of the program's (the user poll
// handler), which may send messages from C, also while no process runs;
// the synchronous ones may not return (the process switch).
void serve(unsigned index) {
  if (!pending(index)) return;
  acknowledge(index);
  RequestServer server = servers[index];
  if (!server) return;
  if (index >= unsigned(firstSyncRequest)) return server();
  ++servingDepth;
  server();
  if (serverReturnedHook) serverReturnedHook(servingDepth);
  --servingDepth;
}

bool indexOk(unsigned index) {
  vmAssert(index < MaxRequests);
  return index < MaxRequests;
}

}  // namespace

void setRequest(unsigned index) {
  if (!indexOk(index)) return;
  __atomic_fetch_add(&servReq[index], 1, __ATOMIC_SEQ_CST);
  anyReq.fetch_add(1);
  if (PageLimitLowerer lower = pageLimitLowerer) lower();
  setStackLimit(~q32(0));
}

void asyncSetRequest(unsigned index, void *cookie, bool force) {
  setRequest(index);
  if (auto wake = pdWakeupHook) wake(cookie, force);
}

bool isRequested(unsigned index) { return indexOk(index) && pending(index); }

void clearRequest(unsigned index) {
  if (indexOk(index)) acknowledge(index);
}

bool anyAsyncRequests() {
  for (unsigned i = 0; i < unsigned(firstSyncRequest); i++)
    if (pending(i)) return true;
  return false;
}

bool anyRequestPending() { return anyAsyncRequests() || anySynchronousRequests(); }

void handleAsyncRequests() {
  // A synchronous request stays visible in the summary: only handleRequests
  // serves it, at the next trap.
  if (requestsPosted() && !anySynchronousRequests()) levelSummary();
  static const RequestIndex order[] = {IORequest,      ChildStatusRequest,   TimerRequest,
                                       UserPollRequest, ThreadServiceRequest, SignalRequest};
  for (RequestIndex i : order) serve(i);
}

void handleRequests() {
  levelSummary();
  handleAsyncRequests();
  for (unsigned i = firstSyncRequest; i < MaxRequests; i++) serve(i);
  // A request posted during the pass keeps the summary raised, so the next
  // check serves it; that includes a synchronous one re-posted by its own
  // server (the scavenger re-posting a scavenge).
  if (!anyAsyncRequests() && !anySynchronousRequests()) levelSummary();
}

void setRequestServer(unsigned index, RequestServer server) {
  if (!indexOk(index)) return;
  servers[index] = index == UserPollRequest ? serveUserPoll : server;
  if (index == UserPollRequest) userPollHandler = server;
}

void setPageLimitLowerer(PageLimitLowerer lower) { pageLimitLowerer = lower; }

RequestServer requestServer(unsigned index) { return indexOk(index) ? servers[index] : nullptr; }

q32 requestPostCount(unsigned index) { return indexOk(index) ? loadWord(servReq[index]) : 0; }

void clearAllRequests() {
  for (unsigned i = 0; i < MaxRequests; i++) acknowledge(i);
  levelSummary();
}
