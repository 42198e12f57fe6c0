// The operating-system services the object memory needs now.  Signals are
// blocked for critical sections with pthread_sigmask over the set of
// signals the engine handles.
#include "prim/prOs.h"
#include "ext/exError.h"
#include <cerrno>
#include <initializer_list>
#include <csignal>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/time.h>

// Wraps POSIX calls for signal masking, a monotonic clock, output streams and the interval timer,
// and keeps a table of named records. Critical sections pair through a shared depth count and one
// saved mask. Records are appended to a fixed array that lookups scan by name. The hook pointers
// start at empty functions, so they can be called without a null test until replaced.
bool stderrReady = false;

static void noLongComp(int) {}
static void noFinishLongComp() {}
static void noTerminateWindow() {}
static void noHeraldScreen(const char *) {}
void (*pdStartLongComp)(int) = noLongComp;
void (*pdFinishLongComp)() = noFinishLongComp;
void (*pdTerminateWindow)() = noTerminateWindow;
void (*pdHeraldScreen)(const char *) = noHeraldScreen;

static int criticalDepth;
static sigset_t savedMask;

static sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGIO, SIGALRM, SIGCHLD, SIGPIPE, SIGINT, SIGUSR1, SIGUSR2, SIGURG})
    sigaddset(&set, s);
  return set;
}

void pdBeginCritical() {
  // Only the outermost begin saves the mask; a nested one would save the already blocked set, and
  // the last end would then leave the signals blocked.
  if (criticalDepth++ == 0) {
    sigset_t set = handledSignals();
    pthread_sigmask(SIG_BLOCK, &set, &savedMask);
  }
}

void pdEndCritical() {
  // An end without a begin is ignored, so the depth never goes negative.
  if (criticalDepth == 0) return;
  if (--criticalDepth == 0) pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
}

int pdCriticalDepth() { return criticalDepth; }

FILE *pdDebugLog(int n) {
  if (n == 1) return stdout;
  if (n == 0) return stderr;
  static FILE *logFile;
  // A failed open leaves the pointer null, so this call falls back to stderr and the next one
  // tries again.
  if (logFile == nullptr) logFile = fopen("debuglog.txt", "a");
  return logFile ? logFile : stderr;
}

const char *pdErrorString(int code) {
  const char *s = strerror(code);
  return s ? s : "unknown platform error";
}

ulonglong pdMicrosecondClock() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened before multiplying; 2 s and 3500 ns give 2000003.
  return ulonglong(ts.tv_sec) * 1000000u + ulonglong(ts.tv_nsec) / 1000u;
}

void pdPrint(bool detail, bool nl, const char *str) {
  FILE *out = detail ? stderr : stdout;
  if (detail && !stderrReady) return;
  fprintf(out, nl ? "%s\n" : "%s", str);
  fflush(out);
}

void pdTerminateTimer() {
  itimerval zero = {};
  if (setitimer(ITIMER_REAL, &zero, nullptr) != 0)
    doReportError("Unable to clear delay timer", 0x49000, __FILE__, __LINE__);
}

static registeredNamedObject namedObjects[maxRegisteredNamedObjects];
static int namedObjectCount;

void addRegisteredNamedObject(const registeredNamedObject &record) {
  if (namedObjectCount >= maxRegisteredNamedObjects) {
    doReportError("RegisteredObjectTable overflow", 0x400, __FILE__, __LINE__);
    return;
  }
  // The record is copied but its name is only a pointer, so that string must outlive the table.
  namedObjects[namedObjectCount++] = record;
}

registeredNamedObject *findRegisteredNamedObject(const char *name) {
  // With duplicate names the earliest registered record wins.
  for (int i = 0; i < namedObjectCount; ++i)
    if (strcmp(namedObjects[i].name, name) == 0) return &namedObjects[i];
  return nullptr;
}

int registeredNamedObjectCount() { return namedObjectCount; }

void initEnvironmentPrimitives() {}
void initNewIO() {}
void initScanCharPrimitives() {}
void initSignalPrimitives() {}
void initTime() {}
void initTimePrimitives() {}
void reserveOrLoadGUIPrimitives() {}
