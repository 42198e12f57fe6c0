// Debug and report output through the C library's streams.
#include "plat/unxIO.h"

#include <cstring>

bool stderrReady = false;

FILE *pdDebugLog(int n) {
  if (n == 1) return stdout;
  if (n == 0) return stderr;
  static FILE *logFile;
  if (logFile == nullptr) logFile = fopen("debuglog.txt", "a");
  return logFile ? logFile : stderr;
}

const char *pdErrorString(int code) {
  const char *s = strerror(code);
  return s ? s : "unknown platform error";
}

void pdPrint(bool detail, bool nl, const char *str) {
  FILE *out = detail ? stderr : stdout;
  if (detail && !stderrReady) return;
  fprintf(out, nl ? "%s\n" : "%s", str);
  fflush(out);
}

void initNewIO() {}
