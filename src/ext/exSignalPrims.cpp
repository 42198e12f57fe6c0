// The signal semaphores: the 11 named signal records, the delivery of the
// received signals to their semaphores, and the child-status semaphore of
// primitive 310.
#include "ext/exSignalPrims.h"

#include "ext/exEvents.h"
#include "ext/exNamedVars.h"
#include "mman/mmRegistry.h"
#include "mman/mmRestartRecord.h"
#include "plat/unxSignal.h"
#include "stack/fatal.h"
#include "stack/primCall.h"
#include "stack/processes.h"
#include "stack/requests.h"
#include "tran/nmPrimTable.h"

#include <csignal>
#include <cstdio>
#include <cstring>

int cdSemX = -1;

namespace {

q32 bitOf(int sig) { return q32(1) << (sig - 1); }

// The 11 signals the image may name, in table order, and the registry slot
// each one's semaphore lives in (0 until first registered).
struct NamedSignal {
  const char *name;
  int sig;
};
constexpr NamedSignal namedSignals[] = {
    {"SIGCHLD", SIGCHLD}, {"SIGCONT", SIGCONT}, {"SIGHUP", SIGHUP},   {"SIGINT", SIGINT},
    {"SIGIO", SIGIO},     {"SIGPIPE", SIGPIPE}, {"SIGQUIT", SIGQUIT}, {"SIGTERM", SIGTERM},
    {"SIGURG", SIGURG},   {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2}};
constexpr int numNamedSignals = sizeof namedSignals / sizeof namedSignals[0];
int namedSignalSlots[numNamedSignals];

// A signal that ends a process by default, whose registered semaphore is
// no longer one (re-classed since): nothing in the image can hear it, so
// it ends the engine as it would have ended a process without a handler.
void endAsSignalled(const NamedSignal &s) {
  if (!isEndingSignal(s.sig)) return;
  fprintf(stderr, "Error: %s arrived and the object registered for it is no Semaphore\n", s.name);
  vmExit(128 + s.sig);
}

// A terminating signal nothing in the image hears (no semaphore registered
// for it, or nil, and for SIGTERM no quit event asked for) ends the engine
// here, from C, with 128 + the signal: no method a program may replace (its
// System>>exit:, say) stands between the signal and the end.
bool heardAsQuitEvent(int sig) { return sig == SIGTERM && acceptQuitEvents; }

}  // namespace

void initSignalRegistration() {
  for (int i = 0; i < numNamedSignals; ++i) {
    namedSignalSlots[i] = 0;
    const NamedSignal &s = namedSignals[i];
    addRegisteredNamedObject({s.name, &namedSignalSlots[i], regSignalSem, int(strlen(s.name)),
                              namedSignalSemaphore, s.sig});
  }
}

oop regSignalSem(oop value, registeredNamedObject *record) {
  if (oop error = regSemaphoreOrNil(value, record)) return error;
  return registerSignal(record->tag) ? 0 : primErrorEntry(primErrUnsupported);
}

void signalSIGNALSemaphores(q32 signalledSet) {
  int unheardEnding = 0;
  for (int i = 0; i < numNamedSignals; ++i) {
    const NamedSignal &s = namedSignals[i];
    if (!(signalledSet & bitOf(s.sig))) continue;
    int slot = namedSignalSlots[i];
    oop semaphore = slot > 0 ? sysOop(slot) : nilOop();
    if (semaphore != nilOop()) {
      if (!asynchSignal(semaphore)) endAsSignalled(s);
    } else if (isEndingSignal(s.sig) && !heardAsQuitEvent(s.sig) && !unheardEnding) {
      unheardEnding = s.sig;
    }
  }
  if (unheardEnding) vmExit(128 + unheardEnding);
}

void SIGNALSemaphoreResponse() {
  q32 deliver = takeReceivedSignals();
  if (takeQuitReceived() && acceptQuitEvents) queueQuitEvent(SIGTERM);
  signalSIGNALSemaphores(deliver);
}

void signalChildStatusSemaphore() {
  if (cdSemX >= 0) {
    oop semaphore = sysOop(cdSemX);
    if (semaphore != nilOop()) asynchSignal(semaphore);
  }
}

namespace {

// Primitive 310: the semaphore signalled when a child changes state.
oop registerCSCsem(oop receiver, oop semaphore) {
  if (!objIsSemaphore(semaphore)) FAIL_PRIM(primErrBadArgument, 1);
  if (cdSemX < 0) {
    int slot = allocSysOopSlot();
    if (slot < 0) FAIL_PRIM(primErrNoMemory, 1);
    cdSemX = slot;
  }
  registerSysOop(semaphore, cdSemX);
  keepRegistration(kept_childStatus, receiver, {semaphore});
  return receiver;
}

bool wakesAProgram(int slot) { return slot > 0 && waitedOnBelowWatchers(sysOop(slot)); }

// A signal or a child's change of state with a semaphore a program's
// process waits on, or a SIGTERM that becomes a quit event, may wake one.
bool signalMayWake() {
  for (int slot : namedSignalSlots)
    if (wakesAProgram(slot)) return true;
  return wakesAProgram(cdSemX) || acceptQuitEvents;
}

}  // namespace

void initSignalPrimitives() {
  addWakeSource(signalMayWake);
  addCPrimitive(310, registerCSCsem, 1);
  setRequestServer(ChildStatusRequest, signalChildStatusSemaphore);
  setRequestServer(SignalRequest, SIGNALSemaphoreResponse);
}
