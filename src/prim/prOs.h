// Services of the operating-system layer that the object memory and the
// start-up call: critical sections, debug streams, the clock, printing,
// named engine variables, hook variables and the registration routines of
// the operating-system primitives.  Until that layer is built the
// registration routines register nothing.
#pragma once
#include "mman/mmTypes.h"
#include <cstdio>

// Blocks the handled signals on this thread from the outermost begin to the
// matching end (nesting counted).
void pdBeginCritical();
void pdEndCritical();
// Nesting depth of critical sections (0 outside).
int pdCriticalDepth();

// The stream for debug output [n]: 1 standard output, 0 standard error, any
// other "debuglog.txt" opened for appending on first use.
FILE *pdDebugLog(int n);
// The system's text for an error number, or "unknown platform error".
const char *pdErrorString(int code);
// Microseconds since an arbitrary origin.
ulonglong pdMicrosecondClock();
// Writes [str] ("%s\n" when [nl]) to standard output, or with [detail] to
// standard error while stderrReady is set; flushes.
void pdPrint(bool detail, bool nl, const char *str);
extern bool stderrReady;

// Hook variables that bracket long computations; the defaults do nothing.
extern void (*pdStartLongComp)(int milliseconds);
extern void (*pdFinishLongComp)();
// Window-termination and herald hooks; the defaults do nothing.
extern void (*pdTerminateWindow)();
extern void (*pdHeraldScreen)(const char *herald);

// Disarms the interval timer.
void pdTerminateTimer();

// A named engine variable the image can read and set.
struct registeredNamedObject;
typedef oop (*registeredObjectSetter)(oop value, registeredNamedObject *record);
struct registeredNamedObject {
  const char *name;
  void *address;
  registeredObjectSetter setter;
  int nameLength;
  int type;
  int tag;
};
constexpr int maxRegisteredNamedObjects = 32;
// Appends [record]; a full table is the fatal "RegisteredObjectTable overflow".
void addRegisteredNamedObject(const registeredNamedObject &record);
// The record named [name], or null.
registeredNamedObject *findRegisteredNamedObject(const char *name);
int registeredNamedObjectCount();

// Registration of the operating-system primitives.
void initEnvironmentPrimitives();
void initNewIO();
void initScanCharPrimitives();
void initSignalPrimitives();
void initTime();
void initTimePrimitives();
void reserveOrLoadGUIPrimitives();
