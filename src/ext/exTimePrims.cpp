// The time primitives and the timer semaphore they set.
#include "ext/exTimePrims.h"

#include "mman/mmInteger.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmRestartRecord.h"
#include "mman/mmTypes.h"
#include "plat/unxTime.h"
#include "stack/primCall.h"
#include "stack/processes.h"
#include "tran/nmPrimTable.h"

void signalTimerSemaphore() {
  if (timerSemaphoreX < 0) return;
  oop semaphore = sysOop(timerSemaphoreX);
  if (semaphore == nilOop()) return;
  registerSysOop(nilOop(), timerSemaphoreX);
  asynchSignal(semaphore);
}

namespace {

// Primitive 351.
oop microseconds(oop) {
  oop answer = cUnsignedToOop(pdMicrosecondClock());
  if (!answer) FAIL_PRIM(primErrNoMemory, 0);
  return answer;
}

// Primitive 352: the time as a non-negative SmallInteger or a
// LargePositiveInteger of at most 8 bytes.
oop signalAtMicroseconds(oop, oop semaphore, oop time) {
  if (timerSemaphoreX < 0) FAIL_PRIM(primErrNotInitialised, 2);
  if (semaphore == nilOop()) {
    registerSysOop(nilOop(), timerSemaphoreX);
    return nilOop();
  }
  if (!objIsSemaphore(semaphore)) FAIL_PRIM(primErrBadArgument, 2);
  ulonglong when = 0;
  if (oopIsInt(time)) {
    if (oopIntVal(time) < 0) FAIL_PRIM(primErrBadArgument, 2);
    when = ulonglong(oopIntVal(time));
  } else if (oopIsObj(time) && objClass(time) == sysOop(largePositiveIntegerClassX) && objDataSize(time) <= 8) {
    const q8 *bytes = objBytePtr(time);
    for (q32 i = objDataSize(time); i-- > 0;) when = when << 8 | bytes[i];
  } else {
    FAIL_PRIM(primErrBadArgument, 2);
  }
  registerSysOop(semaphore, timerSemaphoreX);
  setAbsTimer(when, signalTimerSemaphore);
  return semaphore;
}

// The timer as the snapshot finds it, set again when the image starts
// again (a Delay waits on in the saved image): kept then rather than at
// every setting, which a Delay makes at every wait.
void keepTimerForRestart() {
  oop semaphore = timerSemaphoreX >= 0 ? sysOop(timerSemaphoreX) : nilOop();
  oop when = semaphore == nilOop() ? 0 : cUnsignedToOop(armedTimerTime());
  if (when) keepRegistration(kept_timer, nilOop(), {semaphore, when});
  else keepRegistration(kept_timer, nilOop(), {nilOop(), oopFromInt(0)});
}

}  // namespace

// A timer set for a semaphore (a Delay pending) wakes its waiter in time.
static bool timerMayWake() { return timerSemaphoreX >= 0 && waitedOnBelowWatchers(sysOop(timerSemaphoreX)); }

void initTimePrimitives() {
  timerDueHook = signalTimerSemaphore;
  addWakeSource(timerMayWake);
  addRestartKeeper(keepTimerForRestart);
  addCPrimitive(351, microseconds, 0);
  addCPrimitive(352, signalAtMicroseconds, 2);
}
