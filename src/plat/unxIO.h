// Standard streams on Unix: the debug log, the print routine of the error
// report and the system's error texts; the I/O primitives' registration.
#pragma once

#include <cstdio>

// The stream for debug output [n]: 1 standard output, 0 standard error, any
// other "debuglog.txt" opened for appending on first use.
FILE *pdDebugLog(int n);
// The system's text for an error number, or "unknown platform error".
const char *pdErrorString(int code);
// Writes [str] ("%s\n" when [nl]) to standard output, or with [detail] to
// standard error while stderrReady is set; flushes.
void pdPrint(bool detail, bool nl, const char *str);
extern bool stderrReady;

// Registers the I/O readiness primitives.
void initNewIO();
