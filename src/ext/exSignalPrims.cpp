// The signal semaphores: the 11 named signal records, the delivery of the
// received signals to their semaphores, and the child-status semaphore of
// primitive 310.
#include "ext/exSignalPrims.h"

#include "ext/exEvents.h"
#include "ext/exNamedVars.h"
#include "mman/mmRegistry.h"
#include "mman/mmRestartRecord.h"
#include "plat/unxSignal.h"
#include "stack/primCall.h"
#include "stack/processes.h"
#include "stack/requests.h"
#include "tran/nmPrimTable.h"

#include <csignal>
#include <cstring>

int cdSemX = -1;

namespace {

// The registry slot each named signal's semaphore lives in (0 until first
// registered), in the order of namedSignals.
constexpr int numNamedSignals = int(sizeof namedSignals / sizeof namedSignals[0]);
int namedSignalSlots[numNamedSignals];

// A terminating signal nothing in the image hears (no semaphore registered
// for it, or nil, and for SIGTERM no quit event asked for, or a registered
// semaphore re-classed since) ends the engine from C (endOnSignal): no
// method a program may replace (its System>>exit:, say) stands between the
// signal and the end.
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
    if (!(signalledSet & signalBit(s.sig))) continue;
    int slot = namedSignalSlots[i];
    oop semaphore = slot > 0 ? sysOop(slot) : nilOop();
    if (semaphore != nilOop()) {
      if (!asynchSignal(semaphore) && isEndingSignal(s.sig))
        endOnSignal(s.sig, "arrived and the object registered for it is no Semaphore");
    } else if (isEndingSignal(s.sig) && !heardAsQuitEvent(s.sig) && !unheardEnding) {
      unheardEnding = s.sig;
    }
  }
  if (unheardEnding) endOnSignal(unheardEnding);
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
